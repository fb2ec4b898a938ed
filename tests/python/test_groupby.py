"""Grouped aggregation from Python: every aggregate over keys of every kind,
against a pure-Python reference, on one and eight workers and through the
route a query budget takes; key identity rules; the memory budget."""
import datetime as dt
import math
import random
import struct

import pytest

import dravik as dv
from dravik import DataFrame, QueryCtx, Series, col
from dravik._dravik import _testing


# ---- data and reference ----

def _bits(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def _key_of(v):
    """A hashable, orderable identity: floats by bit pattern, None first."""
    if v is None:
        return (0, 0)
    if isinstance(v, float):
        return (1, _bits(v))
    if isinstance(v, dt.date):  # to_dict gives Date lanes as days since 1970-01-01
        return (1, (v - dt.date(1970, 1, 1)).days)
    return (1, v)


def make_rows(n, seed):
    rng = random.Random(seed)
    long_words = ["a string of twenty-x" + str(i) for i in range(3)]  # 21+ bytes
    floats = [0.0, -0.0, 1.5, float("nan"), -2.25, None]
    rows = {
        "ki": [rng.choice([None, 1, 2, 3, -7]) for _ in range(n)],
        "kf": [rng.choice(floats) for _ in range(n)],
        "ks": [rng.choice([None, "", "a", "bb", "xyz"] + long_words) for _ in range(n)],
        "kb": [rng.choice([None, True, False]) for _ in range(n)],
        "kd": [rng.choice([None, dt.date(2020, 1, 1), dt.date(1969, 12, 31)]) for _ in range(n)],
        "x": [],
        "y": [],
    }
    for _ in range(n):
        r = rng.random()
        rows["x"].append(None if r < 0.1 else float("nan") if r < 0.12 else -0.0 if r < 0.15 else rng.uniform(-100, 100))
        rows["y"].append(None if rng.random() < 0.1 else rng.uniform(0, 50))
    return rows


def frame_of(rows):
    return DataFrame([
        Series.int("ki", rows["ki"]),
        Series.float("kf", rows["kf"]),
        Series.string("ks", rows["ks"]),
        Series.bool("kb", rows["kb"]),
        Series.date("kd", rows["kd"]),
        Series.float("x", rows["x"]),
        Series.float("y", rows["y"]),
    ])


AGGS = ["sum", "min", "max", "mean", "count", "first", "last", "std", "var", "median", "n_unique", "q25", "r", "m"]


def agg_exprs():
    x = col("x")
    return [
        x.sum().alias("sum"), x.min().alias("min"), x.max().alias("max"), x.mean().alias("mean"),
        x.count().alias("count"), x.first().alias("first"), x.last().alias("last"), x.std().alias("std"),
        x.var().alias("var"), x.median().alias("median"), x.n_unique().alias("n_unique"),
        x.quantile(0.25).alias("q25"), dv.corr(col("x"), col("y")).alias("r"),
        (x.sum() / x.count()).alias("m"),
    ]


def _sorted_total(vals):
    def order(v):
        b = _bits(v)
        return b ^ ((b >> 63) & 0x7FFFFFFFFFFFFFFF)
    return sorted(vals, key=order)


def _quantile(vals, q):
    if not vals:
        return None
    if len(vals) == 1:
        return vals[0]
    s = _sorted_total(vals)
    pos = q * (len(s) - 1)
    lo, hi = math.floor(pos), math.ceil(pos)
    if lo == hi:
        return s[lo]
    frac = pos - lo
    if frac == 0.5:
        return (s[lo] + s[hi]) * 0.5
    return s[lo] + frac * (s[hi] - s[lo])


def _var(vals):
    if len(vals) < 2:
        return None
    if any(math.isnan(v) for v in vals):
        return float("nan")
    mean = math.fsum(vals) / len(vals)
    return math.fsum((v - mean) ** 2 for v in vals) / (len(vals) - 1)


def _corr(pairs):
    if not pairs:
        return None
    if any(math.isnan(a) or math.isnan(b) for a, b in pairs):
        return float("nan")
    n = len(pairs)
    mx = math.fsum(a for a, _ in pairs) / n
    my = math.fsum(b for _, b in pairs) / n
    cxy = math.fsum((a - mx) * (b - my) for a, b in pairs)
    vx = math.fsum((a - mx) ** 2 for a, _ in pairs)
    vy = math.fsum((b - my) ** 2 for _, b in pairs)
    if vx * vy == 0:
        return float("nan")
    return cxy / math.sqrt(vx * vy)


def reference(rows, keys):
    groups = {}
    for i in range(len(rows["x"])):
        k = tuple(_key_of(rows[c][i]) for c in keys)
        g = groups.setdefault(k, {"key": tuple(rows[c][i] for c in keys), "x": [], "pairs": []})
        if rows["x"][i] is not None:
            g["x"].append(rows["x"][i])
            if rows["y"][i] is not None:
                g["pairs"].append((rows["x"][i], rows["y"][i]))
    out = {}
    for k, g in groups.items():
        xs = g["x"]
        finite = [v for v in xs if not math.isnan(v)]
        total = math.fsum(xs) if not any(math.isnan(v) for v in xs) else float("nan")
        var = _var(xs)
        out[k] = {
            "sum": total,
            "min": min(finite) if finite else None,
            "max": max(finite) if finite else None,
            "mean": (total / len(xs)) if xs else None,
            "count": len(xs),
            "first": xs[0] if xs else None,
            "last": xs[-1] if xs else None,
            "std": None if var is None else math.sqrt(var) if not math.isnan(var) else var,
            "var": var,
            "median": _quantile(xs, 0.5),
            "n_unique": len({_bits(v) for v in xs}),
            "q25": _quantile(xs, 0.25),
            "r": _corr(g["pairs"]),
            "m": (total / len(xs)) if xs else "any",
        }
    return out


def _same(a, b):
    if b == "any":
        return a is None or (isinstance(a, float) and math.isnan(a))
    if a is None or b is None:
        return a is None and b is None
    if isinstance(b, float):
        if math.isnan(b):
            return math.isnan(a)
        return math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-12)
    return a == b


def check_against_reference(result, rows, keys):
    got = result.to_dict()
    want = reference(rows, keys)
    n = len(got[AGGS[0]])
    seen = {}
    for i in range(n):
        k = tuple(_key_of(got[c][i]) for c in keys)
        assert k not in seen, f"group {k} appears twice"
        seen[k] = {a: got[a][i] for a in AGGS}
    assert set(seen) == set(want)
    for k, vals in want.items():
        for a in AGGS:
            assert _same(seen[k][a], vals[a]), (k, a, seen[k][a], vals[a])


# ---- the differential test ----

KEY_SETS = [["ki"], ["kf"], ["ks"], ["kb"], ["kd"], ["ki", "ks"], ["kf", "kd"], ["kb", "ks"]]


@pytest.mark.parametrize("route", ["workers1", "workers8", "budget"])
@pytest.mark.parametrize("keys", KEY_SETS, ids=lambda k: "+".join(k))
def test_group_by_matches_the_reference(route, keys):
    rows = make_rows(9000, seed=len(keys) * 31 + sum(map(ord, "".join(keys))))
    lf = frame_of(rows).lazy().group_by([col(k) for k in keys]).agg(agg_exprs())
    if route == "budget":
        dv.set_workers(4)
        ctx = QueryCtx()
        _testing.set_query_budget(ctx, 1 << 30)
        result = lf.collect(ctx)
    else:
        dv.set_workers(1 if route == "workers1" else 8)
        result = lf.collect()
    check_against_reference(result, rows, keys)


@pytest.mark.parametrize("route", ["workers1", "workers8", "budget"])
def test_distinct_counts_and_medians_over_many_groups(route):
    """Thousands of groups, so every worker's table holds most of them and the
    merge combines their distinct values: Int, Float (by bits: -0.0 and 0.0
    apart, NaN once), Bool and Str counts and Int medians against sets and
    sorts worked out here."""
    rng = random.Random(77)
    n = 30_000
    rows = {
        "g": [rng.randrange(3000) for _ in range(n)],
        "i": [None if rng.random() < 0.1 else rng.randrange(-20, 20) for _ in range(n)],
        "f": [None if rng.random() < 0.1 else rng.choice([0.0, -0.0, float("nan"), 1.5, rng.uniform(0, 3)])
              for _ in range(n)],
        "b": [None if rng.random() < 0.2 else rng.random() < 0.5 for _ in range(n)],
        "s": [None if rng.random() < 0.1 else rng.choice(["", "a", "bb", "a longer string past the inline bytes"])
              for _ in range(n)],
    }
    df = DataFrame([Series.int("g", rows["g"]), Series.int("i", rows["i"]), Series.float("f", rows["f"]),
                    Series.bool("b", rows["b"]), Series.string("s", rows["s"])])
    lf = df.lazy().group_by("g").agg([col("i").n_unique().alias("ni"), col("f").n_unique().alias("nf"),
                                       col("b").n_unique().alias("nb"), col("s").n_unique().alias("ns"),
                                       col("i").median().alias("mi"), col("i").quantile(0.3).alias("qi")])
    if route == "budget":
        dv.set_workers(4)
        ctx = QueryCtx()
        _testing.set_query_budget(ctx, 1 << 30)
        got = lf.collect(ctx).to_dict()
    else:
        dv.set_workers(1 if route == "workers1" else 8)
        got = lf.collect().to_dict()
    dv.set_workers(0)
    members = {}
    for r, g in enumerate(rows["g"]):
        members.setdefault(g, []).append(r)
    assert sorted(got["g"]) == sorted(members)
    for at, g in enumerate(got["g"]):
        rs = members[g]
        ints = [rows["i"][r] for r in rs if rows["i"][r] is not None]
        assert got["ni"][at] == len(set(ints)), g
        assert got["nf"][at] == len({_bits(rows["f"][r]) for r in rs if rows["f"][r] is not None}), g
        assert got["nb"][at] == len({rows["b"][r] for r in rs if rows["b"][r] is not None}), g
        assert got["ns"][at] == len({rows["s"][r] for r in rs if rows["s"][r] is not None}), g
        assert _same(got["mi"][at], _quantile([float(v) for v in ints], 0.5)), g
        assert _same(got["qi"][at], _quantile([float(v) for v in ints], 0.3)), g


def test_first_and_last_follow_input_order_on_eight_workers():
    dv.set_workers(8)
    n = 50_000
    df = DataFrame([Series.int("k", [i % 3 for i in range(n)]), Series.int("v", list(range(n)))])
    got = df.lazy().group_by("k").agg([col("v").first().alias("f"), col("v").last().alias("l"),
                                       col("v").median().alias("med")]).collect().to_dict()
    by_key = {k: (f, l, m) for k, f, l, m in zip(got["k"], got["f"], got["l"], got["med"])}
    for k in range(3):
        last = max(i for i in range(n - 3, n) if i % 3 == k)
        vals = list(range(k, n, 3))
        assert by_key[k] == (k, last, float(vals[len(vals) // 2]) if len(vals) % 2 else (vals[len(vals) // 2 - 1] + vals[len(vals) // 2]) / 2)


# ---- key identity ----

def test_key_identity_rules():
    df = DataFrame([
        Series.int("a", [1, None, None, 1, None]),
        Series.int("b", [None, 1, None, None, None]),
        Series.float("f", [0.0, -0.0, float("nan"), float("nan"), 0.0]),
        Series.string("s", ["", None, "same twenty bytes!!!", "same twenty bytes!!!", ""]),
        Series.int("v", [1, 2, 3, 4, 5]),
    ])
    for workers in (1, 8):
        dv.set_workers(workers)
        two = df.lazy().group_by(["a", "b"]).agg([col("v").sum().alias("n")]).collect().to_dict()
        assert sorted(zip(two["a"], two["b"], two["n"]), key=str) == sorted(
            [(1, None, 5), (None, 1, 2), (None, None, 8)], key=str)
        fl = df.lazy().group_by("f").agg([col("v").count().alias("n")]).collect().to_dict()
        assert sorted((_bits(f), n) for f, n in zip(fl["f"], fl["n"])) == sorted(
            [(_bits(0.0), 2), (_bits(-0.0), 1), (_bits(float("nan")), 2)])
        st = df.lazy().group_by("s").agg([col("v").count().alias("n")]).collect().to_dict()
        assert sorted(zip(st["s"], st["n"]), key=str) == sorted([("", 2), (None, 1), ("same twenty bytes!!!", 2)], key=str)


def test_equal_long_strings_from_different_blocks_form_one_group():
    dv.set_workers(8)
    n = 3 * 2048 + 5
    words = ["twenty byte key no %d" % (i % 4) for i in range(n)]
    df = DataFrame([Series.string("s", words), Series.int("v", [1] * n)])
    got = df.lazy().group_by("s").agg([col("v").sum().alias("n")]).collect().to_dict()
    assert dict(zip(got["s"], got["n"])) == {w: words.count(w) for w in set(words)}


def test_group_by_nothing_over_empty_input_gives_no_rows():
    empty = DataFrame([Series.int("v", [])])
    for budget in (False, True):
        ctx = QueryCtx()
        if budget:
            _testing.set_query_budget(ctx, 1 << 30)
        got = empty.lazy().group_by([]).agg([col("v").sum().alias("s")]).collect(ctx).to_dict()
        assert got == {"s": []}


# ---- budgets and cancellation ----

def test_query_budget_bounds_the_group_count(tmp_path, monkeypatch):
    # 1,388 groups fit 100,000 bytes; past that the group-by spills hash
    # partitions into a private directory, and splits again a partition that
    # holds more groups than the cap.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    def run(groups):
        ctx = QueryCtx()
        _testing.set_query_budget(ctx, 100_000)
        df = DataFrame([Series.int("k", list(range(groups)))])
        return df.lazy().group_by("k").agg([col("k").count().alias("n")]).collect(ctx)
    assert len(run(1388).to_dict()["k"]) == 1388
    got = run(1389).to_dict()
    assert sorted(got["k"]) == list(range(1389)) and set(got["n"]) == {1}
    many = run(100_000).to_dict()
    assert sorted(many["k"]) == list(range(100_000)) and set(many["n"]) == {1}
    assert list(tmp_path.glob("dravik-spill-*")) == []


def test_host_budget_exhaustion_raises_and_the_next_query_runs():
    df = DataFrame([Series.int("k", list(range(1_000_000)))])
    lf = df.lazy().group_by("k").agg([col("k").count().alias("n")])
    _testing.set_memory_budget(1 << 20)
    try:
        for workers in (1, 8):
            dv.set_workers(workers)
            with pytest.raises(MemoryError, match="^memory budget exhausted$"):
                lf.collect()
    finally:
        _testing.set_memory_budget(0)
    assert len(lf.collect().to_dict()["k"]) == 1_000_000


def test_cancelled_query_raises():
    ctx = QueryCtx()
    ctx.cancel()
    df = DataFrame([Series.int("k", [1, 2])])
    with pytest.raises(dv.CancelledError, match="^query cancelled$"):
        df.lazy().group_by("k").agg([col("k").count().alias("n")]).collect(ctx)
