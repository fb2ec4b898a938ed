"""As-of joins from Python: strategies, tolerances, by keys with nulls, the
order the join requires instead of sorting, the output columns, and every
matcher against a brute-force reference at several worker counts."""

import bisect
import datetime as dt
import random

import pytest

import dravik as dv
from dravik import CancelledError, ComputeError, DataFrame, QueryCtx, SchemaError, Series

testing = dv._dravik._testing


@pytest.fixture(autouse=True)
def _usual_matchers():
    yield
    testing.set_asof_grouped_only(False)


def asof(left, right, on=("t", "t"), by=(), **kw):
    return left.lazy().join_asof(right.lazy(), on, list(by), **kw).collect().to_dict()


def ints(**cols):
    return DataFrame([Series.int(k, v) for k, v in cols.items()])


# ---- strategies and tolerances ----

@pytest.mark.parametrize("strategy,left,want", [
    ("backward", [2], ["c"]),
    ("forward", [2], ["b"]),
    ("forward", [3], [None]),
    ("nearest", [2], ["c"]),
    ("backward", [0, 1, 5], [None, "a", "c"]),
])
def test_strategies_pick_among_equal_right_values(strategy, left, want):
    right = DataFrame([Series.int("t", [1, 2, 2]), Series.string("v", ["a", "b", "c"])])
    got = asof(ints(t=left), right, strategy=strategy)
    assert got == {"t": left, "v": want}


def test_nearest_breaks_ties_backward():
    right = ints(t=[10, 20], v=[1, 2])
    assert asof(ints(t=[5, 15, 16, 25]), right, strategy="nearest")["v"] == [1, 1, 2, 2]


def test_integer_tolerance_is_inclusive():
    right = ints(t=[10], v=[7])
    assert asof(ints(t=[15, 16]), right, tolerance=5)["v"] == [7, None]
    assert asof(ints(t=[4, 5]), right, strategy="forward", tolerance=5)["v"] == [None, 7]


def test_timestamp_tolerance_within_one_second():
    base = dt.datetime(2024, 3, 1, 9, 30)
    s = dt.timedelta(seconds=1)
    right = DataFrame([Series.timestamp("t", [base]), Series.int("v", [1])])
    left = DataFrame([Series.timestamp("t", [base, base + s, base + s + dt.timedelta(microseconds=1)])])
    assert asof(left, right, tolerance="1s")["v"] == [1, 1, None]


def test_null_by_keys_match_each_other():
    right = DataFrame([Series.string("k", ["a", None]), Series.int("t", [1, 1]), Series.int("v", [10, 20])])
    left = DataFrame([Series.string("k", [None, "a", "b"]), Series.int("t", [2, 2, 2])])
    for grouped in (False, True):
        testing.set_asof_grouped_only(grouped)
        assert asof(left, right, by=[("k", "k")])["v"] == [20, 10, None]


# ---- the order the join requires ----

def test_interleaved_groups_that_rise_pass():
    right = DataFrame([Series.string("k", ["a", "b", "a", "b"]), Series.int("t", [1, 5, 2, 6]),
                       Series.int("v", [1, 2, 3, 4])])
    left = DataFrame([Series.string("k", ["b", "a", "b", "a"]), Series.int("t", [5, 1, 9, 9])])
    assert asof(left, right, by=[("k", "k")])["v"] == [2, 1, 4, 3]


@pytest.mark.parametrize("right", [
    # A group whose second run starts below the end of its first.
    DataFrame([Series.string("k", ["a", "a", "b", "a"]), Series.int("t", [1, 5, 0, 4])]),
    DataFrame([Series.string("k", ["a", "a"]), Series.int("t", [1, None])]),
    DataFrame([Series.string("k", ["a", "a"]), Series.float("t", [1.0, float("nan")])]),
])
@pytest.mark.parametrize("strategy", ["backward", "forward"])
def test_out_of_order_or_missing_on_keys_raise(right, strategy):
    kind = right.to_dict()["t"]
    left = DataFrame([Series.string("k", ["a"]),
                      (Series.float if isinstance(kind[0], float) else Series.int)("t", [3])])
    with pytest.raises(ComputeError, match="shape mismatch"):
        asof(left, right, by=[("k", "k")], strategy=strategy)
    with pytest.raises(ComputeError, match="shape mismatch"):
        asof(right, left, by=[("k", "k")], strategy=strategy)


# ---- output ----

def test_output_columns_and_unmatched_rows():
    left = DataFrame([Series.string("sym", ["x", "y"]), Series.int("t", [5, 5]), Series.float("price", [1.5, 2.5])])
    right = DataFrame([Series.int("t", [1]), Series.float("price", [9.0]), Series.string("sym", ["x"]),
                       Series.int("size", [3])])
    got = left.lazy().join_asof(right.lazy(), ("t", "t"), [("sym", "sym")]).collect()
    assert got.columns == ["sym", "t", "price", "price_right", "size"]
    assert got.to_dict() == {"sym": ["x", "y"], "t": [5, 5], "price": [1.5, 2.5],
                             "price_right": [9.0, None], "size": [3, None]}
    empty = left.lazy().filter(dv.col("t") > 100).join_asof(right.lazy(), ("t", "t"), [("sym", "sym")]).collect()
    assert empty.columns == got.columns and empty.shape == (0, 5)


def test_missing_column_is_raised_at_collect():
    lf = ints(t=[1]).lazy().join_asof(ints(t=[1]).lazy(), ("t", "t"), [("k", "k")])
    with pytest.raises(SchemaError, match="^column 'k' not found$"):
        lf.collect()


def test_cancelled_context_and_progress():
    left, right = ints(t=list(range(5000))), ints(t=list(range(0, 5000, 3)), v=list(range(1667)))
    ctx = QueryCtx()
    ctx.cancel()
    with pytest.raises(CancelledError, match="query cancelled"):
        left.lazy().join_asof(right.lazy(), ("t", "t")).collect(ctx)

    def rows_out(lf):
        ctx = QueryCtx()
        lf.collect(ctx)
        return ctx.progress()[4]

    inputs = rows_out(left.lazy()) + rows_out(right.lazy())
    assert rows_out(left.lazy().join_asof(right.lazy(), ("t", "t"))) - inputs >= 5000


# ---- every matcher against a brute-force reference ----

def reference(left, right, lby, rby, strategy, tol):
    """Scans each left row's group for the last right key at or below it, the
    first at or above it, or the nearer of the two (a tie goes backward)."""
    groups = {}
    for j in range(len(right["t"])):
        groups.setdefault(tuple(right[c][j] for c in rby), []).append(j)
    out = []
    for i, x in enumerate(left["t"]):
        rows = groups.get(tuple(left[c][i] for c in lby), [])
        back = [j for j in rows if right["t"][j] <= x]
        fwd = [j for j in rows if right["t"][j] >= x]
        b = back[-1] if back else None
        f = fwd[0] if fwd else None
        if strategy == "backward":
            m = b
        elif strategy == "forward":
            m = f
        elif b is None or f is None:
            m = b if f is None else f
        else:
            m = b if x - right["t"][b] <= right["t"][f] - x else f
        if m is not None and tol is not None and abs(x - right["t"][m]) > tol:
            m = None
        out.append(None if m is None else right["v"][m])
    return out


def make_side(rng, n, nby, layout, on_kind, groups, nulls):
    keys = [tuple(rng.choice(groups[c]) for c in range(nby)) for _ in range(n)]
    if layout == "clustered":
        keys.sort(key=lambda k: tuple((v is not None, v) for v in k))
    if on_kind == "str":
        vals = sorted(rng.choice(["", "a", "ab", "abc", "b", "ba", "c\x80", "zz"]) for _ in range(n))
    elif on_kind == "float":
        vals = sorted(rng.choice([-2.5, -1.0, 0.0, 0.5, 1.0, 3.25, 7.0]) + rng.randrange(3) for _ in range(n))
    else:
        vals = sorted(rng.randrange(-20, 40) for _ in range(n))
    # Each group's own values rise; sorting all values and dealing them out in row order keeps that.
    return keys, vals


def frames_for(rng, nby, layout, on_kind, nl, nr):
    groups = [[*(["a", "b", "c"] if c % 2 else [1, 2, 3]), None] for c in range(nby)]
    lk, lv = make_side(rng, nl, nby, layout, on_kind, groups, True)
    rk, rv = make_side(rng, nr, nby, layout, on_kind, groups, True)

    def by_series(keys, c):
        vals = [k[c] for k in keys]
        return (Series.string if c % 2 else Series.int)(f"k{c}", vals)

    def on_series(vals):
        if on_kind == "str":
            return Series.string("t", vals)
        if on_kind == "float":
            return Series.float("t", vals)
        if on_kind == "ts":
            return Series.timestamp("t", [dt.datetime(2024, 1, 1) + dt.timedelta(seconds=v) for v in vals])
        return Series.int("t", vals)

    left = DataFrame([*(by_series(lk, c) for c in range(nby)), on_series(lv)])
    right = DataFrame([*(by_series(rk, c) for c in range(nby)), on_series(rv),
                       Series.int("v", list(range(nr)))])
    plain_l = {"t": lv, **{f"k{c}": [k[c] for k in lk] for c in range(nby)}}
    plain_r = {"t": rv, "v": list(range(nr)), **{f"k{c}": [k[c] for k in rk] for c in range(nby)}}
    return left, right, plain_l, plain_r


CASES = [(nby, layout, on_kind)
         for nby in (0, 1, 2, 3)
         for layout in ("clustered", "interleaved")
         for on_kind in ("int", "float", "str", "ts")
         if not (nby == 0 and layout == "interleaved")]


@pytest.mark.parametrize("nby,layout,on_kind", CASES)
def test_matchers_equal_the_reference(nby, layout, on_kind):
    rng = random.Random(hash((nby, layout, on_kind)) & 0xffff)
    strategies = ["backward", "forward"] + ([] if on_kind == "str" else ["nearest"])
    for trial in range(2):
        left, right, pl, pr = frames_for(rng, nby, layout, on_kind, rng.randrange(0, 60), rng.randrange(0, 60))
        by = [(f"k{c}", f"k{c}") for c in range(nby)]
        names = [f"k{c}" for c in range(nby)]
        for strategy in strategies:
            tols = [None] + ([7] if on_kind in ("int", "ts") else [])
            for tol in tols:
                want = reference(pl, pr, names, names, strategy, tol)
                kw = {"strategy": strategy}
                if tol is not None:
                    kw["tolerance"] = f"{tol}s" if on_kind == "ts" else tol
                for grouped in (False, True):
                    testing.set_asof_grouped_only(grouped)
                    for workers in (1, 2, 8):
                        dv.set_workers(workers)
                        got = left.lazy().join_asof(right.lazy(), ("t", "t"), by, **kw).collect().to_dict()["v"]
                        assert got == want, (trial, strategy, tol, grouped, workers)


def test_threaded_and_two_key_paths_over_many_rows():
    """Over a hundred thousand rows the threaded matcher, the key-id runs and
    the output gather split their work; the answer equals the grouped
    matcher's and a bisect reference."""
    rng = random.Random(11)
    n, m = 150_000, 30_000
    lk = [rng.randrange(50) for _ in range(n)]
    lk2 = [rng.randrange(3) for _ in range(n)]
    lt = sorted(rng.randrange(10 * n) for _ in range(n))
    rk = [rng.randrange(50) for _ in range(m)]
    rk2 = [rng.randrange(3) for _ in range(m)]
    rt = sorted(rng.randrange(10 * n) for _ in range(m))
    left = ints(k=lk, k2=lk2, t=lt)
    right = ints(k=rk, k2=rk2, t=rt, v=list(range(m)))
    for by in ([("k", "k")], [("k", "k"), ("k2", "k2")]):
        cols = [a for a, _ in by]
        gl = {}
        rkeys = list(zip(*[{"k": rk, "k2": rk2}[c] for c in cols]))
        for j, key in enumerate(rkeys):
            gl.setdefault(key, ([], []))
            gl[key][0].append(rt[j])
            gl[key][1].append(j)
        lkeys = list(zip(*[{"k": lk, "k2": lk2}[c] for c in cols]))
        want = []
        for i, key in enumerate(lkeys):
            ts, rows = gl.get(key, ([], []))
            p = bisect.bisect_right(ts, lt[i])
            want.append(rows[p - 1] if p else None)
        for grouped, workers in ((False, 1), (False, 8), (True, 8)):
            testing.set_asof_grouped_only(grouped)
            dv.set_workers(workers)
            assert asof(left, right, by=by)["v"] == want, (by, grouped, workers)
