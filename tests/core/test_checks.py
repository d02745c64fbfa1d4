"""Nodes against the image's extent, and the tree's own consistency."""

from collections import Counter

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tavrel.neuron_utilities.checks import listed, outside_image, topology_problems
from tavrel.neuron_utilities.core import checks

SHAPE = (4, 6, 10)  # z, y, x


@pytest.mark.parametrize(
    "xyz, outside",
    [
        ((0.0, 0.0, 0.0), False),
        ((-0.5, -0.5, -0.5), False),  # the lower faces of voxel 0
        ((9.49, 5.49, 3.49), False),
        ((9.5, 0.0, 0.0), True),  # the upper face of the last voxel along x
        ((0.0, 5.5, 0.0), True),
        ((0.0, 0.0, 3.5), True),
        ((-0.51, 0.0, 0.0), True),
        ((np.nan, 1.0, 1.0), True),
        ((1.0, np.inf, 1.0), True),
    ],
)
def test_outside_image(xyz, outside):
    assert outside_image([xyz], SHAPE).tolist() == [outside]


def test_outside_image_per_row():
    xyz = np.array([(1, 1, 1), (1, 1, 7), (20, 1, 1)], np.float64)
    assert outside_image(xyz, SHAPE).tolist() == [False, True, True]


def node(node_id, parent):
    return (node_id, 3, 0.0, 0.0, 0.0, 1.0, parent)


@pytest.mark.parametrize(
    "nodes, problems",
    [
        ([node(1, -1), node(2, 1), node(3, 2)], []),
        ([node(1, -1), node(2, 1), node(2, 1)], ["duplicate node ids 2"]),
        ([node(1, -1), node(2, 7), node(3, 0)], ["nodes whose parent is not in the file: 2, 3"]),
        ([node(1, -1), node(2, 3), node(3, 4), node(4, 2), node(5, 2)], ["nodes on a cycle of parents: 2, 3, 4"]),
        ([node(1, 1)], ["nodes on a cycle of parents: 1"]),
        (
            [node(i, -1) for i in range(1, 9)] * 2,
            ["duplicate node ids 1, 2, 3, 4, 5 and 3 more (8 in all)"],
        ),
    ],
)
def test_topology_problems(nodes, problems):
    assert topology_problems(nodes) == problems


def test_listed_shows_a_few_then_a_count():
    assert listed([1, 2]) == "1, 2"
    assert listed(list(range(100))) == "0, 1, 2, 3, 4 and 95 more (100 in all)"


def reference_topology_problems(nodes: list) -> list[str]:
    """The checks record by record: a Counter of ids, a set of them, and the walk from every id always."""
    ids = [node[0] for node in nodes]
    problems = []
    duplicates = [node_id for node_id, count in Counter(ids).items() if count > 1]
    if duplicates:
        problems.append(f"duplicate node ids {listed(duplicates)}")
    dangling = [node[0] for node in nodes if node[6] >= 0 and node[6] not in set(ids)]
    if dangling:
        problems.append(f"nodes whose parent is not in the file: {listed(dangling)}")
    cycles = checks._nodes_on_cycles({node[0]: node[6] for node in reversed(nodes)})
    if cycles:
        problems.append(f"nodes on a cycle of parents: {listed(cycles)}")
    return problems


@settings(max_examples=300, deadline=None)
@given(
    st.lists(st.tuples(st.integers(-3, 12), st.integers(-3, 12)), max_size=14),
    st.sampled_from([0, 2**63, -(2**70)]),
)
def test_topology_problems_as_a_walk_from_every_node_finds_them(links, shift):
    nodes = [node(node_id + shift, parent + shift if parent >= 0 else parent) for node_id, parent in links]
    assert topology_problems(nodes) == reference_topology_problems(nodes)
