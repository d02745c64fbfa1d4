"""SWC records as napari layer data and back: nodes as Points, edges and moves as Vectors.

Layer data is in (z, y, x), the image's axis order; SWC records are (x, y, z).  A nodes
layer carries, as features, every record's ``id``, ``type``, ``parent`` and ``radius``
and its column texts as read (``swc_text``, so they follow points through deletions),
and, as metadata, the file's comment lines, a note (a run's header) and the fields a run
computed; a write puts them back.  Point sizes are the diameters (at least one unit), for display
only: the radius written is the ``radius`` feature.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Mapping

import numpy as np

from ..io.report import non_finite_ids, shown_ids
from .swc_adapter import integer_field

__all__ = [
    "FEATURE_COLUMNS",
    "edges_layer",
    "moves_layer",
    "nodes_layer",
    "positions_zyx",
    "records_from_layer",
    "swc_metadata",
    "type_colors",
    "writable_records",
]

FEATURE_COLUMNS = ("id", "type", "parent", "radius")
POSITION_AND_RADIUS_FIELDS = (2, 3, 4, 5)
TEXT_COLUMN = "swc_text"
METADATA_KEY = "swc"
# RGBA per SWC type: 0 undefined, 1 soma, 2 axon, 3 basal dendrite, 4 apical dendrite, then custom.
TYPE_COLORS = np.array(
    [
        (0.8, 0.8, 0.8, 1.0),
        (1.0, 0.3, 0.3, 1.0),
        (0.3, 0.6, 1.0, 1.0),
        (0.3, 1.0, 0.3, 1.0),
        (1.0, 0.3, 1.0, 1.0),
        (1.0, 0.85, 0.2, 1.0),
        (0.2, 1.0, 1.0, 1.0),
        (1.0, 0.6, 0.2, 1.0),
    ]
)
MOVE_COLOR = "yellow"


def type_colors(types) -> np.ndarray:
    """One RGBA row per SWC type; types beyond the table reuse it cyclically."""
    return TYPE_COLORS[np.asarray(types, dtype=np.int64) % len(TYPE_COLORS)]


def _colored_by_type(attribute: str, types) -> dict:
    """``attribute`` set to one colour per type; nothing for no types (napari refuses an empty colour array)."""
    return {attribute: type_colors(types).reshape(-1, 4)} if len(types) else {}


def positions_zyx(records: list[tuple]) -> np.ndarray:
    """The records' positions as an (N, 3) array in (z, y, x)."""
    return np.array([(r[4], r[3], r[2]) for r in records], dtype=np.float64).reshape(-1, 3)


def nodes_layer(
    records: list[tuple],
    texts: list[str],
    comments: list[str],
    name: str,
    note: str | list[str] | None = None,
    computed_fields=(),
    scale=None,
) -> tuple:
    """Layer data of a Points layer holding the records.

    ``note`` is written as more comment lines; ``computed_fields`` are the fields a run
    produced, written from their values whatever the texts say.
    """
    features = {
        "id": integer_field(records, 0),
        "type": integer_field(records, 1),
        "parent": integer_field(records, 6),
        "radius": np.array([r[5] for r in records], dtype=np.float64),
        TEXT_COLUMN: np.array(texts, dtype=object),
    }
    attributes = {
        "name": name,
        "features": features,
        "size": np.maximum(2.0 * features["radius"], 1.0),
        **_colored_by_type("face_color", features["type"]),
        "border_width": 0.0,
        "metadata": {
            METADATA_KEY: {"comments": list(comments), "note": note, "computed_fields": sorted(computed_fields)}
        },
    }
    if scale is not None:
        attributes["scale"] = tuple(scale)
    return positions_zyx(records), attributes, "points"


def edges_layer(records: list[tuple], name: str, scale=None) -> tuple:
    """Layer data of a Vectors layer: one vector from each parent to its child, coloured by the child's type.

    Parents that are not among the records (roots, or nodes of a partial file) draw no edge.
    """
    index = {record[0]: i for i, record in enumerate(records)}
    positions = positions_zyx(records)
    pairs = [(index[r[6]], i) for i, r in enumerate(records) if r[6] in index]
    parents = np.array([p for p, _ in pairs], dtype=np.int64)
    children = np.array([c for _, c in pairs], dtype=np.int64)
    vectors = np.stack([positions[parents], positions[children] - positions[parents]], axis=1).reshape(-1, 2, 3)
    attributes = {
        "name": name,
        **_colored_by_type("edge_color", [records[c][1] for c in children]),
        "edge_width": 0.5,
        "vector_style": "line",
    }
    if scale is not None:
        attributes["scale"] = tuple(scale)
    return vectors, attributes, "vectors"


def moves_layer(before_zyx: np.ndarray, after_zyx: np.ndarray, name: str, scale=None) -> tuple:
    """Layer data of a Vectors layer joining every node's old position to its new one."""
    vectors = np.stack([before_zyx, after_zyx - before_zyx], axis=1).reshape(-1, 2, 3)
    attributes = {
        "name": name,
        "edge_color": MOVE_COLOR,
        "edge_width": 0.4,
        "vector_style": "arrow",
    }
    if scale is not None:
        attributes["scale"] = tuple(scale)
    return vectors, attributes, "vectors"


def _require_columns(features: Mapping) -> None:
    missing = [column for column in FEATURE_COLUMNS if column not in features]
    if missing:
        raise ValueError(
            f"the points layer lacks the SWC feature(s) {', '.join(missing)}; "
            "it needs the features id, type, parent and radius (as a layer read from an SWC file has)"
        )


def records_from_layer(data: np.ndarray, features: Mapping) -> list[tuple]:
    """SWC records ``(id, type, x, y, z, radius, parent)`` from a nodes layer's data and features."""
    _require_columns(features)
    data = np.asarray(data, dtype=np.float64)
    if data.ndim != 2 or data.shape[1] != 3:
        raise ValueError(f"SWC nodes need 3-D points (z, y, x); the layer's points have {data.shape[-1]} coordinates")
    columns = [np.asarray(features[name]) for name in FEATURE_COLUMNS]
    return [
        (int(i), int(t), float(x), float(y), float(z), float(r), int(p))
        for (z, y, x), i, t, p, r in zip(data, *columns, strict=True)
    ]


def swc_metadata(metadata: Mapping) -> dict:
    """A nodes layer's SWC metadata, with the defaults of a layer that was not read from a file."""
    found = metadata.get(METADATA_KEY, {})
    return {
        "comments": list(found.get("comments", [])),
        "note": found.get("note"),
        "computed_fields": sorted(found.get("computed_fields", ())),
    }


def writable_records(data: np.ndarray, features: Mapping) -> tuple[list[tuple], list]:
    """Every point's record and column texts (None where the layer has none) for writing.

    Raises
    ------
    ValueError
        If the features lack an SWC column, node ids repeat (e.g. after adding points), or a
        position or radius is not a finite number (SWC readers refuse ``nan`` and ``inf``).
    """
    records = records_from_layer(data, features)
    _refuse_repeated_ids(records)
    _refuse_non_finite(records)
    texts = list(features[TEXT_COLUMN]) if TEXT_COLUMN in features else [None] * len(records)
    return records, texts


def _refuse_repeated_ids(records: list[tuple]) -> None:
    # Python ints, so that ids beyond int64 compare exactly
    repeated = sorted(i for i, count in Counter(r[0] for r in records).items() if count > 1)
    if repeated:
        shown = ", ".join(map(str, repeated[:10]))
        raise ValueError(f"node ids must be unique to write SWC; repeated: {shown}")


def _refuse_non_finite(records: list[tuple]) -> None:
    ids = non_finite_ids(records, POSITION_AND_RADIUS_FIELDS)
    if ids:
        raise ValueError(f"{len(ids)} nodes have positions or radii that are not finite numbers (ids {shown_ids(ids)})")
