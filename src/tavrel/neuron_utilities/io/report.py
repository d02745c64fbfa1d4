"""The per-file summaries (``core.summary.summarize``) as the command prints them and as report files."""

from __future__ import annotations

import csv
import io
import json
import os
from collections.abc import Iterable, Sequence

import numpy as np

from .files import atomic_writer
from .swc import columns

__all__ = ["format_summary", "write_report", "write_csv", "non_finite_ids", "shown_ids", "REPORT_SUFFIXES"]

REPORT_SUFFIXES = (".csv", ".json")
FLAG_TEXTS = {
    "radius_zero": "of radius 0.0",
    "radius_edge": "with the radius at the image's edge",
    "moved_beyond_window": "moved farther than the window's radius",
    "moved_to_other_structure": "moved onto another structure",
}


def format_summary(name: str, summary: dict, unit: str) -> str:
    """One line for stderr, e.g. "cells.swc: 120 nodes; moved (um) median 0.4, ...".

    ``summary`` is a result of :func:`summarize`; the line gives the figures it holds.
    """
    s = {key: "-" if value is None else f"{value:.4g}" for key, value in summary.items()}
    parts = [f"{name}: {summary['nodes']} nodes"]
    if "moved_max" in summary:
        parts.append(
            f"moved ({unit}) median {s['moved_median']}, 95th percentile {s['moved_p95']}, max {s['moved_max']}"
        )
    if "radius_max" in summary:
        parts.append(
            f"radius ({unit}) min {s['radius_min']}, quartiles {s['radius_q1']}/{s['radius_median']}/"
            f"{s['radius_q3']}, max {s['radius_max']}"
        )
    counts = [f"{summary['outside']} outside the image"]
    counts += [f"{summary[key]} {text}" for key, text in FLAG_TEXTS.items() if key in summary]
    return "; ".join([*parts, ", ".join(counts)]) + _fit_part(summary)


def _fit_part(summary: dict) -> str:
    """The fit's counts, for a summary that has them: "; fit flags: 2 edge, 1 no_contrast; 3 moved along"."""
    if "moved_along" not in summary:
        return ""
    flags = [f"{count} {key.removeprefix('flag_')}" for key, count in summary.items() if key.startswith("flag_")]
    flagged = ", ".join(text for text in flags if not text.startswith("0 ")) or "none"
    return f"; fit flags: {flagged}; {summary['moved_along']} moved along the neurite to restore the order"


def write_report(path: str | os.PathLike, rows: Sequence[dict], about: dict | None = None) -> None:
    """Write one row per file as CSV or JSON, chosen by the suffix of ``path``.

    CSV: a header line, then one line per row, an empty cell for None.  JSON:
    an object holding ``about`` (e.g. the tool's version and parameters) and
    ``files``, the list of rows.  Written atomically.
    """
    suffix = os.path.splitext(os.fspath(path))[1].lower()
    if suffix not in REPORT_SUFFIXES:
        raise ValueError(f"{os.fspath(path)}: a report is a .csv or .json file")
    if suffix == ".json":
        contents = json.dumps({**(about or {}), "files": list(rows)}, indent=2, allow_nan=False) + "\n"
    else:
        columns = list(rows[0]) if rows else []
        contents = _csv_text(columns, ([row.get(column) for column in columns] for row in rows))
    with atomic_writer(path) as stream:
        stream.write(contents)


def write_csv(path: str | os.PathLike, columns: Sequence[str], rows: Iterable[Sequence]) -> None:
    """Write a header line of ``columns``, then one line per row (an empty cell for None); atomically."""
    contents = _csv_text(columns, rows)
    with atomic_writer(path) as stream:
        stream.write(contents)


def _csv_text(columns: Sequence[str], rows: Iterable[Sequence]) -> str:
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(columns)
    writer.writerows(rows)  # None as an empty cell
    return buffer.getvalue()


def non_finite_ids(nodes: Sequence[tuple], fields: Sequence[int]) -> list:
    """Ids of the nodes whose ``fields`` include a value that is not a finite number."""
    finite = np.isfinite(columns(nodes, fields)).all(axis=1)
    return [nodes[row][0] for row in np.flatnonzero(~finite).tolist()]


def shown_ids(ids: Sequence, shown: int = 5) -> str:
    """The first ``shown`` ids, then how many more, e.g. "1, 2, 3, 4, 5 and 7 more"."""
    more = f" and {len(ids) - shown} more" if len(ids) > shown else ""
    return ", ".join(map(str, ids[:shown])) + more
