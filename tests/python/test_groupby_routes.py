"""Group routes that must agree: a frame sorted on its key (the sorted-key
sink) against the row-table sink; first and last values, and correlations,
on every route a grouping can be sent to at one and eight workers; and a
global select of combined aggregates against the same select grouped by a
constant key."""
import math
import struct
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


@pytest.mark.parametrize("text", [False, True])
@pytest.mark.parametrize("workers", [1, 8])
def test_a_budgeted_grouping_spills_on_any_worker_count(workers, text):
    # 50,000 groups over a budget that holds 5,000 of them: past 262,144 rows
    # eight workers start on the partitioned driver, outgrow the budget and
    # hand over to the spilling driver, as one worker's serial driver does.
    # A budget of 200 groups splits every spill partition again, and its
    # parts again. Text keys are long, and some are null.
    rng = random.Random(9)
    n = 300_000
    keys = [rng.randrange(50_000) for _ in range(n)]
    if text:
        keys = [None if k % 4999 == 7 else f"a key text past the inline length {k}" for k in keys]
    vals = [rng.randint(-1000, 1000) for _ in range(n)]
    df = DataFrame([Series.string("k", keys) if text else Series.int("k", keys), Series.int("v", vals)])
    want = {}
    for k, v in zip(keys, vals):
        want[k] = want.get(k, 0) + v
    lf = df.lazy().group_by("k").agg([col("v").sum().alias("s")])
    dv.set_workers(workers)
    try:
        got = _collect(lf, 0, 360_000)
        tight = _collect(lf, 0, 14_400)
    finally:
        dv.set_workers(0)
    assert dict(zip(got["k"], got["s"])) == want
    assert len(tight["k"]) == len(want)
    assert dict(zip(tight["k"], tight["s"])) == want


# ---- holistic aggregates on every route ----

def _bits64(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def _total_sorted(vals):
    return sorted(vals, key=lambda v: _bits64(v) ^ ((_bits64(v) >> 63) & 0x7FFFFFFFFFFFFFFF))


def _ref_quantile(vals, q):
    if not vals:
        return None
    s = _total_sorted(vals)
    if len(s) == 1:
        return s[0]
    pos = q * (len(s) - 1)
    lo, hi = math.floor(pos), math.ceil(pos)
    if lo == hi:
        return s[lo]
    frac = pos - lo
    if frac == 0.5:
        return (s[lo] + s[hi]) * 0.5
    return s[lo] + frac * (s[hi] - s[lo])


def _holistic_frame(shape, rng):
    """(frame, rows) of one shape: many groups over 270,000 rows (past the
    partitioned driver's threshold), one group, or every row its own group;
    group 0 of the many-group shape holds only nulls."""
    n = {"many": 270_000, "one": 20_000, "distinct": 20_000}[shape]
    groups = {"many": 3000, "one": 1, "distinct": n}[shape]
    g = list(range(n)) if shape == "distinct" else [rng.randrange(groups) for _ in range(n)]
    words = ["", "a", "bb", "twelve bytes", "a longer text than the inline bytes #1",
             "a longer text than the inline bytes #2"]
    floats = [0.0, -0.0, float("nan"), -float("nan"), float("inf"), -float("inf"), 2.5]

    def pick(i, f):
        return None if g[i] == 0 and shape == "many" else f()

    rows = {
        "g": g,
        "i": [pick(i, lambda: None if rng.random() < 0.1 else rng.randrange(-30, 30)) for i in range(n)],
        "f": [pick(i, lambda: None if rng.random() < 0.1 else
                   rng.choice(floats) if rng.random() < 0.4 else round(rng.uniform(-9, 9), 1)) for i in range(n)],
        "b": [pick(i, lambda: None if rng.random() < 0.2 else rng.random() < 0.5) for i in range(n)],
        "s": [pick(i, lambda: None if rng.random() < 0.1 else rng.choice(words) + (str(rng.randrange(5)) if rng.random() < 0.5 else ""))
              for i in range(n)],
    }
    df = DataFrame([Series.int("g", rows["g"]), Series.int("i", rows["i"]), Series.float("f", rows["f"]),
                    Series.bool("b", rows["b"]), Series.string("s", rows["s"])])
    return df, rows


def _holistic_aggs(vectorised_only=False):
    i, f = col("i"), col("f")
    aggs = [i.median().alias("mi"), i.quantile(0.3).alias("qi"), f.median().alias("mf"),
            f.quantile(0.9).alias("qf"), i.n_unique().alias("ni"), f.n_unique().alias("nf"),
            col("b").n_unique().alias("nb")]
    if not vectorised_only:
        aggs.append(col("s").n_unique().alias("ns"))
    return aggs


def _holistic_reference(rows):
    members = {}
    for r, key in enumerate(rows["g"]):
        members.setdefault(key, []).append(r)
    out = {}
    for key, rs in members.items():
        ints = [float(rows["i"][r]) for r in rs if rows["i"][r] is not None]
        fl = [rows["f"][r] for r in rs if rows["f"][r] is not None]
        out[key] = {
            "mi": _ref_quantile(ints, 0.5), "qi": _ref_quantile(ints, 0.3),
            "mf": _ref_quantile(fl, 0.5), "qf": _ref_quantile(fl, 0.9),
            # Distinct valid values, Floats by their bits (-0.0 apart from 0.0).
            "ni": len(set(ints)), "nf": len({_bits64(v) for v in fl}),
            "nb": len({rows["b"][r] for r in rs} - {None}), "ns": len({rows["s"][r] for r in rs} - {None}),
        }
    return out


def _agrees(got, want):
    if want is None or got is None:
        return got is None and want is None
    if isinstance(want, float):
        if math.isnan(want):
            return isinstance(got, float) and math.isnan(got)
        return got == want or math.isclose(got, want, rel_tol=1e-12, abs_tol=1e-12)
    return got == want


@pytest.fixture(scope="module", params=["many", "one", "distinct"])
def holistic_case(request):
    df, rows = _holistic_frame(request.param, random.Random(61))
    return df, _holistic_reference(rows)


@pytest.mark.parametrize("vectorised_only", [False, True])
@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("route,budget", ROUTES)
def test_medians_quantiles_and_distinct_counts_agree_on_every_route(holistic_case, route, budget, workers,
                                                                   vectorised_only):
    """Int and Float medians and quantiles (nulls, both NaNs, signed zeros,
    infinities, a group of nulls only) and Int, Float, Bool and Str distinct
    counts against sorts and sets worked out here, on every group route; the
    one-group shape also as a global select. Without the Str distinct count
    the vectorised sinks hold every aggregate."""
    df, want = holistic_case
    aggs = _holistic_aggs(vectorised_only)
    dv.set_workers(workers)
    try:
        got = _collect(df.lazy().group_by("g").agg(aggs), route, budget)
        glob = df.lazy().select(aggs).collect().to_dict() if len(want) == 1 else None
    finally:
        dv.set_workers(0)
    assert sorted(got["g"]) == sorted(want)
    bad = []
    for at, key in enumerate(got["g"]):
        for name, w in want[key].items():
            if name not in got:
                assert vectorised_only and name == "ns"
                continue
            if not _agrees(got[name][at], w):
                bad.append((key, name, got[name][at], w))
    if glob is not None:
        for name, w in want[0].items():
            if name not in glob:
                continue
            if not _agrees(glob[name][0], w):
                bad.append(("global", name, glob[name][0], w))
    assert bad[:10] == []


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("route", [1, 2, 3])
def test_std_beside_a_median_of_its_input_keeps_its_bits(holistic_case, route, workers):
    """A Std or Var beside a median or quantile of the same input (folded
    from the values held for it) is bit for bit the Std or Var the route
    gives on its own: nulls, NaNs, infinities and signed zeros, groups of
    every size down to one row, the Std listed before and after its median,
    and a Std of another input folded row by row beside them."""
    df, _ = holistic_case
    f, i = col("f"), col("i")
    alone = [f.std().alias("sf"), f.var().alias("vf"), i.std().alias("si"), (f * 2.0).std().alias("s2")]
    beside = [f.std().alias("sf"), f.median().alias("mf"), f.var().alias("vf"), i.quantile(0.3).alias("qi"),
              i.std().alias("si"), (f * 2.0).std().alias("s2")]
    dv.set_workers(workers)
    try:
        want = _collect(df.lazy().group_by("g").agg(alone), route, 0)
        got = _collect(df.lazy().group_by("g").agg(beside), route, 0)
    finally:
        dv.set_workers(0)
    want_at = {k: r for r, k in enumerate(want["g"])}
    assert sorted(got["g"]) == sorted(want_at)
    bad = []
    for at, key in enumerate(got["g"]):
        for name in ("sf", "vf", "si", "s2"):
            x, y = got[name][at], want[name][want_at[key]]
            if (x is None) != (y is None) or (x is not None and _bits64(x) != _bits64(y)):
                bad.append((key, name, x, y))
    assert bad[:10] == []


DENSE_TABLE = 4


@pytest.fixture(scope="module")
def dense_held_case():
    """60,000 rows keyed by two small Ints (nulls among both; a2 and b2 are
    the same keys with no nulls): groups of every size from one row up, even
    and odd, and Float values with nulls, NaNs of both signs, signed zeros,
    infinities and repeats, Int values with nulls. Rows come in an order that
    puts every group's rows on many lanes."""
    rng = random.Random(71)
    n = 60_000
    a, b = [], []
    for r in range(n):
        if r % 97 == 0:
            # Pairs of the upper keys seen once or a few times: one-row and tiny groups.
            a.append(40 + (r // 97) % 20), b.append((r // 97) % 29 - 5)
            continue
        a.append(None if rng.random() < 0.02 else int(rng.random() ** 2 * 40))
        b.append(None if rng.random() < 0.02 else rng.randrange(-5, 24))
    specials = [0.0, -0.0, float("nan"), -float("nan"), float("inf"), -float("inf")]
    f = [None if rng.random() < 0.1 else rng.choice(specials) if rng.random() < 0.05 else round(rng.uniform(-9, 9), 2)
         for _ in range(n)]
    i = [None if rng.random() < 0.1 else rng.randrange(-40, 40) for _ in range(n)]
    a2 = [-1 if x is None else x for x in a]
    b2 = [-7 if x is None else x for x in b]
    df = DataFrame([Series.int("a", a), Series.int("b", b), Series.float("f", f), Series.int("i", i),
                    Series.int("a2", a2), Series.int("b2", b2)])
    return df, {"a": a, "b": b, "f": f, "i": i, "a2": a2, "b2": b2}


@pytest.mark.parametrize("workers", [1, 3, 8])
@pytest.mark.parametrize("keys", [["a", "b"], ["a2", "b2"], ["a"]])
def test_held_values_on_the_dense_table_match_a_reference(dense_held_case, keys, workers):
    """Medians, quantiles and distinct counts of the dense table route (one
    key with its null group, and two keys with and without nulls) against sorts and sets worked out
    here; a Std and Var beside the median of their input, at any worker
    count, bit for bit those of the same Std and Var alone on that route at
    one worker (a fold over the rows in order), and close to a fold here."""
    df, rows = dense_held_case
    f, i = col("f"), col("i")
    held = [f.median().alias("mf"), f.quantile(0.25).alias("qf"), i.median().alias("mi"),
            f.n_unique().alias("nf"), i.n_unique().alias("ni"), f.std().alias("sf"), f.var().alias("vf")]
    alone = [f.std().alias("sf"), f.var().alias("vf")]
    try:
        dv.set_workers(1)
        lone = _collect(df.lazy().group_by(keys).agg(alone), DENSE_TABLE, 0)
        dv.set_workers(workers)
        got = _collect(df.lazy().group_by(keys).agg(held), DENSE_TABLE, 0)
    finally:
        dv.set_workers(0)
    members = {}
    for r in range(len(rows["a"])):
        members.setdefault(tuple(rows[k][r] for k in keys), []).append(r)
    got_keys = list(zip(*[got[k] for k in keys]))
    assert sorted(got_keys, key=repr) == sorted(members, key=repr)
    lone_at = {k: r for r, k in enumerate(zip(*[lone[k] for k in keys]))}
    bad = []
    for at, key in enumerate(got_keys):
        fl = [rows["f"][r] for r in members[key] if rows["f"][r] is not None]
        ints = [float(rows["i"][r]) for r in members[key] if rows["i"][r] is not None]
        m = v = 0.0
        for c, x in enumerate(fl, 1):
            d = x - m
            m += d / c
            v += d * (x - m)
        var = v / (len(fl) - 1) if len(fl) > 1 else None
        want = {"mf": _ref_quantile(fl, 0.5), "qf": _ref_quantile(fl, 0.25), "mi": _ref_quantile(ints, 0.5),
                "nf": len({_bits64(x) for x in fl}), "ni": len(set(ints)), "vf": var,
                "sf": None if var is None else math.sqrt(var) if not math.isnan(var) else var}
        for name, w in want.items():
            if not _agrees(got[name][at], w) and not (name in ("sf", "vf") and w is not None and
                                                        math.isclose(got[name][at], w, rel_tol=1e-9)):
                bad.append((key, name, got[name][at], w))
        for name in ("sf", "vf"):
            x, y = got[name][at], lone[name][lone_at[key]]
            if (x is None) != (y is None) or (x is not None and _bits64(x) != _bits64(y)):
                bad.append((key, name + " alone", x, y))
    assert bad[:10] == []
    assert any(len(ms) % 2 == 0 for ms in members.values()) and any(len(ms) % 2 for ms in members.values())
    assert len(keys) == 1 or any(len(ms) == 1 for ms in members.values())


@pytest.mark.parametrize("keys", [["a", "b"], ["a2", "b2"], ["a"]])
def test_order_statistics_and_moments_agree_at_any_worker_count(dense_held_case, keys):
    """Medians, quantiles, and a Std and Var beside them, of the dense
    table route, whose lanes may take the input in any order: bit for bit
    the same answers at 1, 3 and 8 workers and in every run, groups in one
    order at any number of workers past one, the medians those of a sort
    here and the Std and Var those of a one-worker fold of the rows alone."""
    df, rows = dense_held_case
    f, i = col("f"), col("i")
    aggs = [f.median().alias("mf"), f.std().alias("sf"), i.quantile(0.3).alias("qi"), f.var().alias("vf"),
            i.median().alias("mi"), i.std().alias("si")]

    def run(workers):
        dv.set_workers(workers)
        try:
            return _collect(df.lazy().group_by(keys).agg(aggs), DENSE_TABLE, 0)
        finally:
            dv.set_workers(0)

    def by_key(out):
        return {k: {name: _bits64(out[name][r]) if isinstance(out[name][r], float) else out[name][r]
                    for name in out if name not in keys}
                for r, k in enumerate(zip(*[out[k] for k in keys]))}

    dv.set_workers(1)
    try:
        lone = by_key(_collect(df.lazy().group_by(keys).agg([f.std().alias("sf"), f.var().alias("vf"),
                                                              i.std().alias("si")]), DENSE_TABLE, 0))
    finally:
        dv.set_workers(0)
    one = run(1)
    want = by_key(one)
    many = [run(w) for w in (3, 8, 3, 8)]
    assert [by_key(m) == want for m in many] == [True] * 4
    orders = [list(zip(*[m[k] for k in keys])) for m in many]
    assert all(o == orders[0] for o in orders[1:])
    members = {}
    for r in range(len(rows["a"])):
        members.setdefault(tuple(rows[k][r] for k in keys), []).append(r)
    bad = []
    for key, got in want.items():
        fl = [rows["f"][r] for r in members[key] if rows["f"][r] is not None]
        ints = [float(rows["i"][r]) for r in members[key] if rows["i"][r] is not None]
        for name, w in (("mf", _ref_quantile(fl, 0.5)), ("qi", _ref_quantile(ints, 0.3)),
                        ("mi", _ref_quantile(ints, 0.5))):
            x = one[name][list(want).index(key)]
            if not _agrees(x, w):
                bad.append((key, name, x, w))
        for name in ("sf", "vf", "si"):
            if got[name] != lone[key][name]:
                bad.append((key, name, got[name], lone[key][name]))
    assert bad[:10] == []


@pytest.mark.parametrize("workers", [1, 3, 8])
@pytest.mark.parametrize("keys", [["a2"], ["a2", "b2"]])
def test_a_lone_median_of_floats_without_nulls_on_the_dense_table(dense_held_case, keys, workers):
    """A median alone over a Float column with no null (NaNs of both signs,
    signed zeros, infinities and repeats), on the dense table's binned
    values, whose lanes take the input in any order: every group's median,
    from groups of thousands of rows (one key: the selection's bracket) down
    to one row, is that of a sort here."""
    df, rows = dense_held_case
    full = [0.5 if x is None else x for x in rows["f"]]
    frame = DataFrame([Series.int("a2", rows["a2"]), Series.int("b2", rows["b2"]), Series.float("x", full)])
    dv.set_workers(workers)
    try:
        got = _collect(frame.lazy().group_by(keys).agg([col("x").median().alias("m")]), DENSE_TABLE, 0)
    finally:
        dv.set_workers(0)
    members = {}
    for r in range(len(full)):
        members.setdefault(tuple(rows[k][r] for k in keys), []).append(full[r])
    got_keys = list(zip(*[got[k] for k in keys]))
    assert sorted(got_keys) == sorted(members)
    bad = [(k, got["m"][at], _ref_quantile(members[k], 0.5)) for at, k in enumerate(got_keys)
           if not _agrees(got["m"][at], _ref_quantile(members[k], 0.5))]
    assert bad[:10] == []
    assert max(len(v) for v in members.values()) > (2048 if len(keys) == 1 else 256)
    assert len(keys) == 1 or min(len(v) for v in members.values()) == 1


@pytest.fixture(scope="module")
def wide_floats():
    """400,000 rows in 40 groups of Floats spanning sixteen orders of
    magnitude (so a sum's last bits hang on the order its values are folded
    in), with nulls."""
    rng = random.Random(17)
    n = 400_000
    g = [rng.randrange(40) for _ in range(n)]
    x = [None if rng.random() < 0.05 else rng.uniform(-1, 1) * 10.0 ** rng.randrange(-8, 9) for _ in range(n)]
    return DataFrame([Series.int("g", g), Series.float("x", x)])


def _bits_by_key(got):
    names = [n for n in got if n != "g"]
    return {k: tuple(None if got[n][r] is None else _bits64(got[n][r]) for n in names)
            for r, k in enumerate(got["g"])}


@pytest.mark.parametrize("route,budget", ROUTES)
def test_float_aggregates_keep_their_bits_from_run_to_run(wide_floats, route, budget):
    """Float sums, means, Std and Var (one Std beside a median of its input)
    give the same bits and the same group order every time one query runs at
    eight workers; on the partitioned routes also the bits of one worker."""
    x = col("x")
    lf = wide_floats.lazy().group_by("g").agg([
        x.sum().alias("s"), x.mean().alias("m"), x.var().alias("v"), (x * 3.0).std().alias("sd"),
        x.std().alias("sm"), x.median().alias("md")])
    dv.set_workers(8)
    try:
        runs = [_collect(lf, route, budget) for _ in range(6)]
    finally:
        dv.set_workers(0)
    first = _bits_by_key(runs[0])
    assert len(first) == 40
    for r in runs[1:]:
        assert r["g"] == runs[0]["g"]
        assert _bits_by_key(r) == first
    if route == 3:
        dv.set_workers(1)
        try:
            one = _collect(lf, route, budget)
        finally:
            dv.set_workers(0)
        assert _bits_by_key(one) == first


@pytest.mark.parametrize("workers", [1, 8])
def test_text_distinct_counts_in_partitions_around_the_packed_lengths(workers):
    """Str distinct counts on the partitioned vectorised sink: texts of 0, 7,
    8, 14, 15 and 16 bytes, pairs differing only in their last byte (within
    the first word, the second word and past 15 bytes), a trailing NUL byte
    and nulls, against a set per group."""
    rng = random.Random(29)
    base = ["", "abcdefg", "abcdefgh", "abcdefgi", "abcdefgh\x00", "fourteen bytes", "fourteen byteZ",
            "fifteen bytes!!", "fifteen bytes!?", "sixteen bytes!!!", "sixteen bytes!!?",
            "a text well past the packed bytes, ending 1", "a text well past the packed bytes, ending 2", "é" * 7]
    n = 40_000
    g = [rng.randrange(700) for _ in range(n)]
    s = [None if rng.random() < 0.1 else rng.choice(base) for _ in range(n)]
    df = DataFrame([Series.int("g", g), Series.string("s", s)])
    want = {}
    for key, text in zip(g, s):
        want.setdefault(key, set())
        if text is not None:
            want[key].add(text)
    dv.set_workers(workers)
    try:
        got = _collect(df.lazy().group_by("g").agg(col("s").n_unique().alias("ns")), 3, 0)
    finally:
        dv.set_workers(0)
    assert dict(zip(got["g"], got["ns"])) == {k: len(v) for k, v in want.items()}


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("route", [2, 3])
def test_text_distinct_counts_over_dictionary_and_symbol_blocks(tmp_path, route, workers):
    """Str distinct counts whose blocks are dictionary-coded (two row groups,
    so two local dictionaries with entries in other orders), short-symbol
    coded, and both in one plan, against a set per group: texts of 0 to 40
    bytes, pairs differing only in their last byte, and nulls."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = random.Random(83)
    long_words = ["", "abcdefg", "abcdefgh", "abcdefgi", "fifteen bytes!!", "fifteen bytes!?", "sixteen bytes!!!",
                  "a text well past the packed bytes, ending 1", "a text well past the packed bytes, ending 2"]
    short_words = ["", "a", "ab", "abc", "abcdefg", "abcdefgh", "zz"]
    n = 9000
    dict_rows = {"g": [rng.randrange(300) for _ in range(n)],
                 "s": [None if rng.random() < 0.1 else rng.choice(long_words) for _ in range(n)]}
    # The second row group lists its dictionary in another order.
    dict_rows["s"][n // 2:] = [None if rng.random() < 0.1 else rng.choice(long_words[::-1]) for _ in range(n - n // 2)]
    path = str(tmp_path / "texts.parquet")
    pq.write_table(pa.table({"g": pa.array(dict_rows["g"]), "s": pa.array(dict_rows["s"])}), path,
                   row_group_size=n // 2)
    coded = DataFrame.read_parquet(path)
    sym_rows = {"g": [rng.randrange(300) for _ in range(n)],
                "s": [None if rng.random() < 0.1 else rng.choice(short_words) for _ in range(n)]}
    symbols = DataFrame([Series.int("g", sym_rows["g"]), Series.string("s", sym_rows["s"])])
    forms = {name: {e for e, _, _ in _testing.column_layout(df.column("s"))[3]}
             for name, df in (("coded", coded), ("symbols", symbols))}
    assert forms == {"coded": {"Dict"}, "symbols": {"Sym8"}}

    def want(*parts):
        out = {}
        for rows in parts:
            for key, text in zip(rows["g"], rows["s"]):
                out.setdefault(key, set())
                if text is not None:
                    out[key].add(text)
        return {k: len(v) for k, v in out.items()}

    plans = [(coded.lazy(), want(dict_rows)), (symbols.lazy(), want(sym_rows)),
             (dv.concat([coded.lazy(), symbols.lazy(), coded.lazy()]), want(dict_rows, sym_rows))]
    dv.set_workers(workers)
    try:
        for plan, expected in plans:
            got = _collect(plan.group_by("g").agg(col("s").n_unique().alias("ns")), route, 0)
            assert dict(zip(got["g"], got["ns"])) == expected
    finally:
        dv.set_workers(0)


@pytest.mark.parametrize("workers", [1, 8])
def test_dense_table_groups_come_in_order_of_first_appearance(workers):
    """Two Int keys without nulls on the dense table route, new pairs
    arriving in every block (several to a block, in no order of their keys)
    and late in the input: each group's sum and median against a reference
    worked out here, and at one worker the groups in the order their first
    rows come (the merge of several lanes lays them out by key)."""
    rng = random.Random(52)
    n = 40_000
    a, b = [], []
    for r in range(n):
        if r % 613 == 0:
            # A pair not seen before, far into the input.
            a.append(30 + (r // 613) % 10), b.append(20 + (r // 613) // 10)
        else:
            a.append(rng.randrange(0, 30)), b.append(rng.randrange(0, 20))
    v = [float(rng.randrange(-500, 500)) for _ in range(n)]
    df = DataFrame([Series.int("a", a), Series.int("b", b), Series.float("v", v)])
    members = {}
    for r in range(n):
        members.setdefault((a[r], b[r]), []).append(v[r])
    try:
        dv.set_workers(workers)
        got = _collect(df.lazy().group_by(["a", "b"]).agg([col("v").sum().alias("s"), col("v").median().alias("m")]),
                       DENSE_TABLE, 0)
    finally:
        dv.set_workers(0)
    keys = list(zip(got["a"], got["b"]))
    if workers == 1:
        assert keys == list(members)
    assert dict(zip(keys, zip(got["s"], got["m"]))) == {
        k: (sum(x), _ref_quantile(x, 0.5)) for k, x in members.items()}
