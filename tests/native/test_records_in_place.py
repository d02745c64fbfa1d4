"""Exact tuple records are read in place while a call runs no Python code; records of every other
type, and tuples once Python code may run, go through their working lists. Both ways give the
same result, and result tuples of atomic fields are left to no collection."""

import gc

import numpy as np
import pytest
import reference_radius as reference

from tavrel.neuron_utilities import profiling


class TupleSubclass(tuple):
    pass


class Record:
    """A record that is only iterable."""

    def __init__(self, *fields):
        self.fields = fields

    def __iter__(self):
        return iter(self.fields)


def collected_pair():
    """A tuple of atomic fields that the collector has already untracked."""
    pair = tuple([1.0, 2.0])
    gc.collect()
    assert not gc.is_tracked(pair)
    return pair


ATOMIC = (1, 3, 2.0, 3.0, 2.5, 1.0, -1, "extra")

# fields: whether the result tuple stays tracked
TRACKING = {
    "atomic fields": (ATOMIC, False),
    "a list field": ((*ATOMIC, []), True),
    "a tuple field holding a list": ((*ATOMIC, ([],)), True),
    "an untracked tuple field": ((*ATOMIC, collected_pair()), False),
}


@pytest.fixture
def small():
    return np.random.default_rng(5).uniform(0, 20, size=(6, 7, 8)).astype(np.float32)


@pytest.mark.parametrize("name", list(TRACKING))
def test_every_record_type_gives_the_same_result(small, name):
    fields, tracked = TRACKING[name]
    expected = reference.profile_radius([fields], small, False, 9.0)[0]
    for kind in (tuple, TupleSubclass, list):
        (result,) = profiling.profile_radius([kind(fields)], small, False, 9.0)
        assert type(result) is tuple and result == expected
        assert all(result[n] is fields[n] for n in range(len(fields)) if n != 5)
        assert gc.is_tracked(result) is tracked, kind


# trees in which records read in place meet records that are not
MIXED_TREES = {
    "a NumPy coordinate": [ATOMIC, (2, 3, np.float32(4.5), 2, 3.0, None, 1), ATOMIC],
    "a tuple subclass": [ATOMIC, TupleSubclass(ATOMIC), ATOMIC],
    "an iterable": [ATOMIC, Record(*ATOMIC), ATOMIC],
    "a list": [ATOMIC, list(ATOMIC), ATOMIC],
}


@pytest.mark.parametrize("name", list(MIXED_TREES))
@pytest.mark.parametrize("is2d", [False, 0], ids=["False", "0"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_records_read_in_place_among_others(small, name, is2d, dtype):
    tree = MIXED_TREES[name]
    before = [list(record) for record in tree]
    img = small.astype(dtype)
    result = profiling.profile_radius(tree, img, is2d, 9.0)
    assert [list(record) for record in tree] == before
    assert result == reference.profile_radius(before, img, bool(is2d), 9.0)
    for record, fields in zip(result, before, strict=True):
        assert type(record) is tuple and not gc.is_tracked(record)
        assert all(record[n] is fields[n] for n in range(len(fields)) if n != 5)
