"""The dock widget's summary table: the figures the command line prints for a file (``core.summary.summarize``)."""

from __future__ import annotations

__all__ = ["summary_rows"]

LABELS = {
    "nodes": "nodes",
    "moved_median": "moved: median",
    "moved_p95": "moved: p95",
    "moved_max": "moved: max",
    "radius_min": "radius: min",
    "radius_q1": "radius: q1",
    "radius_median": "radius: median",
    "radius_q3": "radius: q3",
    "radius_max": "radius: max",
    "outside": "outside the image",
    "radius_zero": "radius 0.0",
    "radius_edge": "radius at the edge",
}


def summary_rows(summary: dict, unit: str) -> list[tuple[str, str]]:
    """(label, value) rows of a ``core.summary.summarize`` result; distances and radii are in ``unit``.

    Only the figures the summary holds: those of what the run computed.
    """
    return [("unit", unit), *((label, _shown(summary[key])) for key, label in LABELS.items() if key in summary)]


def _shown(value) -> str:
    """Counts in full, distances and radii to four digits as the command prints them, "-" for none."""
    if value is None:
        return "-"
    return str(value) if isinstance(value, int) else f"{value:.4g}"
