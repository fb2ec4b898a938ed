"""Group routes that must agree: a frame sorted on its key (the sorted-key
sink) against the row-table sink, and a large table grouped under a query
budget (the partitioned drivers) against the same grouping unbudgeted."""
import math
import random

import pytest

import dravik as dv
from dravik import DataFrame, Series, col
from dravik._dravik import _testing

ROW_TABLE = 1


def _rows(result):
    d = result.to_dict()
    names = list(d)
    return names, sorted(zip(*[d[n] for n in names]), key=lambda r: (r[0] is None, r[0]))


def _same(a, b):
    assert a[0] == b[0]
    assert len(a[1]) == len(b[1])
    for ra, rb in zip(a[1], b[1]):
        for x, y in zip(ra, rb):
            if isinstance(x, float) and isinstance(y, float):
                assert (math.isnan(x) and math.isnan(y)) or math.isclose(x, y, rel_tol=1e-9, abs_tol=1e-9)
            else:
                assert x == y


def _aggs():
    v, x = col("v"), col("x")
    return [v.sum().alias("s"), x.mean().alias("m"), v.count().alias("n"), v.min().alias("lo"),
            x.max().alias("hi"), x.std().alias("sd"), dv.corr(col("v"), col("x")).alias("r")]


@pytest.mark.parametrize("key", ["int", "str"])
@pytest.mark.parametrize("workers", [1, 8])
def test_sorted_frames_group_as_the_hash_route(key, workers):
    rng = random.Random(5)
    n = 30000
    if key == "int":
        k = Series.int("k", sorted(rng.randint(-500, 500) for _ in range(n)))
    else:
        k = Series.string("k", sorted(rng.choice(["", "a", "ab", "abc", "b", "q", "zz", "zzzzzzzz"]) for _ in range(n)))
    df = DataFrame([
        k,
        Series.int("v", [None if rng.random() < 0.1 else rng.randint(-99, 99) for _ in range(n)]),
        Series.float("x", [None if rng.random() < 0.1 else rng.uniform(-5, 5) for _ in range(n)]),
    ])
    dv.set_workers(workers)
    try:
        got = _rows(df.lazy().group_by("k").agg(_aggs()).collect())
        _testing.set_group_route(ROW_TABLE)
        want = _rows(df.lazy().group_by("k").agg(_aggs()).collect())
    finally:
        _testing.set_group_route(0)
        dv.set_workers(0)
    _same(got, want)
