"""Group routes that must agree: a frame sorted on its key (the sorted-key
sink) against the row-table sink; first and last values, and correlations,
on every route a grouping can be sent to at one and eight workers; and a
global select of combined aggregates against the same select grouped by a
constant key."""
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


# Every group route a query can be sent to: the route's own choice, the row
# table, the vectorised table, vectorised partitions, and the
# table-then-group drivers under a query budget (partitioned on several
# workers past 262,144 rows, serial otherwise).
ROUTES = [(0, 0), (1, 0), (2, 0), (3, 0), (0, 1 << 34)]


def _collect(lf, route, budget):
    ctx = dv.QueryCtx()
    _testing.set_query_budget(ctx, budget)
    _testing.set_group_route(route)
    try:
        return lf.collect(ctx).to_dict()
    finally:
        _testing.set_group_route(0)


@pytest.fixture(scope="module")
def paired_keys():
    """300,000 rows, each key (far outside a dense range) on two rows, v the row number."""
    n = 300_000
    perm = list(range(n))
    random.Random(45).shuffle(perm)
    keys = [(p // 2) * 7919 for p in perm]
    df = DataFrame([Series.int("k", keys), Series.int("v", list(range(n))),
                    Series.float("x", [None if i % 5 == 0 else i * 0.5 for i in range(n)])])
    first, last = {}, {}
    for i, key in enumerate(keys):
        first.setdefault(key, i)
        last[key] = i
    return df, first, last


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("route,budget", ROUTES)
def test_first_and_last_follow_input_order(paired_keys, route, budget, workers):
    df, first, last = paired_keys
    lf = df.lazy().group_by("k").agg([col("v").first().alias("f"), col("v").last().alias("l"),
                                      col("v").median().alias("m"), col("x").last().alias("xl")])
    dv.set_workers(workers)
    try:
        got = _collect(lf, route, budget)
    finally:
        dv.set_workers(0)
    assert len(got["k"]) == len(first)
    bad = 0
    for key, f, l, m, xl in zip(got["k"], got["f"], got["l"], got["m"], got["xl"]):
        a, b = first[key], last[key]
        want_xl = b * 0.5 if b % 5 else (a * 0.5 if a % 5 else None)
        bad += (f, l, m, xl) != (a, b, (a + b) / 2, want_xl)
    assert bad == 0


@pytest.mark.parametrize("workers", [1, 8])
def test_correlations_stay_within_one(workers):
    # Values near 1e9 of spread 2: the running moments round slightly past
    # |r| = 1 unless the finish clamps. 270,000 rows reach the partitioned
    # table-then-group driver on several workers.
    reps = 90_000
    x = [1e9, 1e9 + 1, 1e9 + 2] * reps
    df = DataFrame([Series.int("g", [i % 2 for i in range(3 * reps)]), Series.float("x", x),
                    Series.float("y", [1.0, 2.0, 3.0] * reps), Series.float("z", [3.0, 2.0, 1.0] * reps),
                    Series.int("s", [0] * (3 * reps))])
    aggs = [dv.corr(col("x"), col("y")).alias("r"), dv.corr(col("x"), col("z")).alias("rn")]
    dv.set_workers(workers)
    try:
        answers = [df.lazy().select(aggs).collect().to_dict()]
        for key in ("g", "s"):  # two groups; one sorted key (the sorted-key sink)
            for route, budget in ROUTES:
                answers.append(_collect(df.lazy().group_by(key).agg(aggs), route, budget))
    finally:
        dv.set_workers(0)
    for a in answers:
        for r in a["r"]:
            assert -1.0 <= r <= 1.0 and r == pytest.approx(1.0, abs=1e-9)
        for r in a["rn"]:
            assert -1.0 <= r <= 1.0 and r == pytest.approx(-1.0, abs=1e-9)


@pytest.mark.parametrize("workers", [1, 8])
def test_global_select_of_combined_aggregates_answers_as_one_group(workers):
    rng = random.Random(8)
    n = 5000
    df = DataFrame([
        Series.int("g", [0] * n),
        Series.float("x", [None if rng.random() < 0.1 else rng.uniform(-3, 3) for _ in range(n)]),
        Series.float("y", [rng.uniform(-3, 3) for _ in range(n)]),
        Series.int("v", [rng.randint(-50, 50) for _ in range(n)]),
    ])
    x, y, v = col("x"), col("y"), col("v")
    exprs = [
        dv.corr(x, y) ** 2,
        abs(x.sum()) + 1,
        -v.max(),
        (x.mean() * 3).clip(-1.0, 1.0),
        (v.sum() / v.count()).fill_null(0.0),
        (v.sum() * v.sum()).cast("float"),
        dv.if_else(x.max() > y.max(), x.max(), y.max()),
        x.std() ** 2 - x.var(),
    ]
    named = [e.alias(f"e{i}") for i, e in enumerate(exprs)]
    dv.set_workers(workers)
    try:
        got = df.lazy().select(named).collect().to_dict()
        grouped = df.lazy().group_by("g").agg(named).collect().to_dict()
    finally:
        dv.set_workers(0)
    assert list(got) == [f"e{i}" for i in range(len(exprs))]
    for name in got:
        assert len(got[name]) == 1
        assert got[name][0] == pytest.approx(grouped[name][0], rel=1e-12, abs=1e-12), name


@pytest.mark.parametrize("workers", [1, 8])
def test_a_budgeted_grouping_spills_on_any_worker_count(workers):
    # 50,000 groups over a budget that holds 5,000 of them: past 262,144 rows
    # eight workers start on the partitioned driver, outgrow the budget and
    # hand over to the spilling driver, as one worker's serial driver does.
    rng = random.Random(9)
    n = 300_000
    keys = [rng.randrange(50_000) for _ in range(n)]
    vals = [rng.randint(-1000, 1000) for _ in range(n)]
    df = DataFrame([Series.int("k", keys), Series.int("v", vals)])
    want = {}
    for k, v in zip(keys, vals):
        want[k] = want.get(k, 0) + v
    lf = df.lazy().group_by("k").agg([col("v").sum().alias("s")])
    dv.set_workers(workers)
    try:
        got = _collect(lf, 0, 360_000)
        # A budget too small for even one spill partition's groups fails alike.
        with pytest.raises(MemoryError, match="memory budget exhausted"):
            _collect(lf, 0, 1000)
    finally:
        dv.set_workers(0)
    assert dict(zip(got["k"], got["s"])) == want
