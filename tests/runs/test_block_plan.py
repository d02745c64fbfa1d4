"""How nodes are grouped into blocks: the boxes and memberships of a plain per-block grouping."""

import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from tavrel.neuron_utilities.runs import cluster_blocks as blocks


def _plain_grouping(positions, shape, block_size, halo):
    """One block per occupied cube, built node group by node group."""
    zyx = positions[:, ::-1]
    finite = np.isfinite(zyx).all(axis=1)
    top = np.maximum(np.array(shape, dtype=np.float32) - 1, 0)
    voxel = np.floor(np.clip(np.where(finite[:, None], zyx, 0), 0, top)).astype(np.int64)
    flat = np.ravel_multi_index(tuple((voxel // block_size).T), [max(1, -(-n // block_size)) for n in shape])
    order = np.argsort(flat, kind="stable")
    planned = []
    for group in np.split(order, np.flatnonzero(np.diff(flat[order])) + 1):
        if group.size == 0:
            continue
        inside = group[finite[group]]
        core = voxel[inside] if inside.size else voxel[group]
        box = tuple(
            (max(0, int(core[:, a].min()) - halo[a]), min(shape[a], int(core[:, a].max()) + 1 + halo[a]))
            for a in range(3)
        )
        planned.append((group.tolist(), box))
    return planned


coordinates = st.one_of(
    st.floats(-20, 300, width=32),
    st.sampled_from([np.nan, np.inf, -np.inf, -0.0, 0.0, float(np.nextafter(np.float32(64), np.float32(0))), 64.0]),
)


@settings(max_examples=400, deadline=None)
@given(
    positions=st.tuples(st.sampled_from([np.float32, np.float64]), st.integers(1, 60)).flatmap(
        lambda kind: hnp.arrays(kind[0], (kind[1], 3), elements=coordinates)
    ),
    shape=st.tuples(st.integers(0, 260), st.integers(1, 260), st.integers(1, 260)),
    block_size=st.sampled_from([1, 7, 64, 128, 70000]),
    halo=st.tuples(st.integers(0, 9), st.integers(0, 9), st.integers(0, 9)),
)
def test_blocks_are_those_of_a_plain_grouping(positions, shape, block_size, halo):
    planned = blocks.plan_blocks(positions, shape, block_size, halo)
    assert [(block.indices.tolist(), block.box) for block in planned] == _plain_grouping(
        positions, shape, block_size, halo
    )
    assert all(block.indices.dtype == np.int64 and block.first == 0 for block in planned)


def _plain_positions(records):
    """Every record's length checked first, then fields 2, 3, 4 through float()."""
    for record in records:
        if len(record) < 5:
            count = len(record[2:5])
            raise ValueError(f"need more than {count} value{'' if count == 1 else 's'} to unpack")
    return np.array([[float(r[2]), float(r[3]), float(r[4])] for r in records]).astype(np.float32)


@pytest.mark.parametrize(
    "records",
    [
        [(1, 1, 2.0, 3.0, 4.0), (2, 1, 2.0, 3.0)],
        [(1, 1, "a", 3.0, 4.0), (2, 1, 2.0)],
        [(1,)],
        [(1, 1, "a", 3.0, 4.0)],
        [(1, 1, "1.5", 3.0, 4.0), (2, 1, np.float32(2.5), 3, True)],
        [(1, 1, 0.1, -0.0, 1e-50, 0), (2, 1, float("nan"), float("inf"), 7, 0)],
    ],
    ids=["short", "short-after-text", "no-fields", "text", "float-readable", "rounded"],
)
def test_positions_are_read_and_refused_as_plain_float_reads(records):
    try:
        expected = _plain_positions(records)
    except (TypeError, ValueError) as refused:
        with pytest.raises(type(refused), match=f"^{re.escape(str(refused))}$"):
            blocks.positions_of(records)
    else:
        np.testing.assert_array_equal(blocks.positions_of(records), expected)
        assert np.signbit(blocks.positions_of(records)).tolist() == np.signbit(expected).tolist()
