"""Sorts and joins past the query's memory budget (spilled sort runs, grace
partitions) give the in-memory answers, in the same order, at one and at
eight workers, and leave no spill directory behind."""

import pytest

import dravik as dv
from dravik import DataFrame, QueryCtx, Series
from dravik._dravik import _testing

N = 150_000


def sort_frame(n=N):
    ks = [(i * 2654435761) % 100_003 for i in range(n)]
    return DataFrame([
        Series.int("i", [k % 5000 - 2500 if k % 23 else None for k in ks]),
        # Long texts share their first 16 bytes, so heads tie and the bytes decide.
        Series.string("s", [None if k % 31 == 0 else (f"shared-prefix-16-{k % 997:04d}" if k % 3 else f"t{k % 611}")
                            for k in ks]),
        Series.float("f", [k / 7 if k % 11 else None for k in ks]),
        Series.int("row", list(range(n))),
    ])


@pytest.fixture
def spill_tmp(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    yield tmp_path
    dv.set_workers(0)
    assert list(tmp_path.glob("dravik-spill-*")) == []


def budgeted(lf, budget):
    ctx = QueryCtx()
    _testing.set_query_budget(ctx, budget)
    return lf.collect(ctx).to_dict()


@pytest.mark.parametrize("keys,descending", [
    (["i"], [False]),
    (["s"], [True]),
    (["i", "s"], [True, False]),
])
def test_spilled_sort_equals_the_in_memory_sort(spill_tmp, keys, descending):
    lf = sort_frame().lazy().sort(keys, descending=descending)
    for workers in (1, 8):
        dv.set_workers(workers)
        want = lf.collect().to_dict()
        # 40 bytes a row: runs of 6,250 rows, and of 150 rows (a merge of 1,000 runs).
        for budget in (250_000, 6_000):
            assert budgeted(lf, budget) == want, (workers, budget)



def test_spilled_sort_of_large_runs_without_codes(spill_tmp):
    """Runs of 300,000 rows whose long text keys have no radix codes sort by
    the comparison sort; equal keys keep input order across the two runs."""
    lf = sort_frame(600_000).lazy().sort(["s", "i"], descending=[True, False])
    dv.set_workers(8)
    want = lf.collect().to_dict()
    assert budgeted(lf, 40 * 300_000) == want


def join_frames(nl=600_000, nr=300_000):
    # About 300 blocks a side, hashed on several pool lanes.
    lk = [None if i % 97 == 0 else (i * 7919) % 250_000 for i in range(nl)]
    rk = [None if i % 89 == 0 else (i * 104729) % 400_000 for i in range(nr)]
    left = DataFrame([Series.int("k", lk), Series.int("id", list(range(nl)))])
    right = DataFrame([Series.int("k", rk), Series.int("rid", list(range(nr)))])
    return left, right


@pytest.mark.parametrize("kind", ["inner_join", "left_join", "semi_join", "anti_join"])
def test_grace_join_equals_the_in_memory_join(spill_tmp, kind):
    left, right = join_frames()
    lf = getattr(left.lazy(), kind)(right.lazy(), [("k", "k")])
    graced = {}
    for workers in (1, 8):
        dv.set_workers(workers)
        want = lf.collect().to_dict()
        got = budgeted(lf, 1)
        assert got.keys() == want.keys()
        cols = list(want)
        assert sorted(zip(*(got[c] for c in cols)), key=repr) == sorted(zip(*(want[c] for c in cols)), key=repr)
        graced[workers] = got
    # The grace route's own order (partition by partition) holds at any worker count.
    assert graced[1] == graced[8]
