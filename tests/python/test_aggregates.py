"""Global aggregates from Python: a select of aggregates collects into one row
that equals a pure-Python reference, over every kind each aggregate takes,
with nulls, NaN and signed zeros, at one and eight workers, with and without
a filter; the empty input, sums of offsets and the numerically hard moments."""

import datetime
import math
import random
import struct

import pytest

import dravik as dv
from dravik import col, corr, lit

N = 5000  # three morsels, so several lanes each see rows


def _bits(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def _total_order(x):
    b = _bits(x)
    return b ^ ((b >> 63) & 0x7FFFFFFFFFFFFFFF)


def _data(seed=7):
    rng = random.Random(seed)
    ints, floats, grades, strs, bools, dates = [], [], [], [], [], []
    for i in range(N):
        ints.append(None if i % 11 == 3 else rng.randrange(-10**6, 10**6))
        r = rng.random()
        if i % 13 == 5:
            floats.append(None)
        elif r < 0.02:
            floats.append(float("nan"))
        elif r < 0.04:
            floats.append(-0.0 if r < 0.03 else 0.0)
        else:
            floats.append(rng.uniform(-1e3, 1e3))
        grades.append(None if i % 7 == 2 else rng.uniform(0, 10))
        strs.append(None if i % 9 == 4 else "".join(rng.choice("abcdef") for _ in range(rng.randrange(0, 16))))
        bools.append(None if i % 17 == 1 else rng.random() < 0.5)
        dates.append(None if i % 19 == 6 else datetime.date(2000, 1, 1) + datetime.timedelta(days=rng.randrange(9000)))
    return {"k": list(range(N)), "i": ints, "f": floats, "g": grades, "s": strs, "b": bools, "d": dates}


DATA = _data()
EPOCH = datetime.date(1970, 1, 1)


def _frame(data):
    return dv.DataFrame([
        dv.Series.int("k", data["k"]),
        dv.Series.int("i", data["i"]),
        dv.Series.float("f", data["f"]),
        dv.Series.float("g", data["g"]),
        dv.Series.string("s", data["s"]),
        dv.Series.bool("b", data["b"]),
        dv.Series.date("d", data["d"]),
    ])


# ---- the reference ----

def _present(vs):
    return [v for v in vs if v is not None]


def _extreme(vs, smaller):
    best = None
    for v in _present(vs):
        if isinstance(v, float) and math.isnan(v):
            continue
        if best is None or (v < best if smaller else v > best):
            best = v
    return best


def _moments(vs):
    xs = [float(v) for v in _present(vs)]
    if len(xs) < 2:
        return None
    m = math.fsum(xs) / len(xs)
    return math.fsum((x - m) ** 2 for x in xs) / (len(xs) - 1)


def _quantile(vs, q):
    xs = sorted((float(v) for v in _present(vs)), key=_total_order)
    if not xs:
        return None
    pos = q * (len(xs) - 1)
    lo, hi = math.floor(pos), math.ceil(pos)
    if lo == hi:
        return xs[lo]
    frac = pos - lo
    if frac == 0.5:
        return (xs[lo] + xs[hi]) * 0.5
    return xs[lo] + frac * (xs[hi] - xs[lo])


def _distinct(vs):
    return len({_bits(v) if isinstance(v, float) else v for v in _present(vs)})


def _corr(xs, ys):
    pairs = [(float(x), float(y)) for x, y in zip(xs, ys) if x is not None and y is not None]
    if not pairs:
        return None
    mx = math.fsum(p[0] for p in pairs) / len(pairs)
    my = math.fsum(p[1] for p in pairs) / len(pairs)
    cxy = math.fsum((x - mx) * (y - my) for x, y in pairs)
    sx = math.fsum((x - mx) ** 2 for x, _ in pairs)
    sy = math.fsum((y - my) ** 2 for _, y in pairs)
    return cxy / math.sqrt(sx * sy) if sx * sy else float("nan")


def _mean(vs):
    xs = [float(v) for v in _present(vs)]
    return math.fsum(xs) / len(xs) if xs else None


REFERENCE = {
    "sum": lambda vs: (math.fsum(_present(vs)) if any(isinstance(v, float) for v in _present(vs))
                       else sum(_present(vs))),
    "min": lambda vs: _extreme(vs, True),
    "max": lambda vs: _extreme(vs, False),
    "mean": _mean,
    "count": lambda vs: len(_present(vs)),
    "first": lambda vs: next(iter(_present(vs)), None),
    "last": lambda vs: next(iter(reversed(_present(vs))), None),
    "std": lambda vs: None if _moments(vs) is None else math.sqrt(_moments(vs)),
    "var": _moments,
    "median": lambda vs: _quantile(vs, 0.5),
    "n_unique": _distinct,
    "quantile": lambda vs: _quantile(vs, 0.3),
}

NUMERIC = ["sum", "min", "max", "mean", "count", "first", "last", "std", "var", "median", "n_unique", "quantile"]
ACCEPTS = {
    "i": NUMERIC,
    "f": NUMERIC,
    "s": ["min", "max", "count", "first", "last", "n_unique"],
    "b": ["count", "first", "last", "n_unique"],
    "d": ["min", "max", "count", "first", "last", "n_unique"],
}


def _expr(column, fn):
    e = col(column)
    return (e.quantile(0.3) if fn == "quantile" else getattr(e, fn)()).alias(f"{column}_{fn}")


def _engine_value(column, v):
    if column == "d" and isinstance(v, datetime.date):
        return (v - EPOCH).days
    return v


def _same(got, want):
    if want is None or got is None:
        return got is None and want is None
    if isinstance(want, float) or isinstance(got, float):
        if math.isnan(want):
            return math.isnan(got)
        if want == 0.0 and got == 0.0:
            return math.copysign(1.0, got) == math.copysign(1.0, want)
        return math.isclose(got, want, rel_tol=1e-9, abs_tol=1e-12)
    return got == want


def _check_all(frame, data):
    exprs = [_expr(c, fn) for c, fns in ACCEPTS.items() for fn in fns]
    exprs += [corr(col("i"), col("g")).alias("corr_ig"), corr(col("g"), col("f")).alias("corr_gf")]
    got = frame.select(exprs).collect().to_dict()
    assert all(len(v) == 1 for v in got.values())
    for c, fns in ACCEPTS.items():
        vs = [_engine_value(c, v) for v in data[c]]
        for fn in fns:
            want = REFERENCE[fn](vs)
            assert _same(got[f"{c}_{fn}"][0], want), (c, fn, got[f"{c}_{fn}"][0], want)
    assert _same(got["corr_ig"][0], _corr(data["i"], data["g"]))
    assert _same(got["corr_gf"][0], _corr(data["g"], data["f"]))


@pytest.mark.parametrize("workers", [1, 8])
def test_every_aggregate_matches_the_reference(workers, optimizer):
    dv.set_workers(workers)
    frame = _frame(DATA)
    _check_all(frame.lazy(), DATA)
    kept = {c: [v for k, v in zip(DATA["k"], vs) if k >= 1700] for c, vs in DATA.items()}
    _check_all(frame.lazy().filter(col("k") >= 1700), kept)


def test_sum_and_distinct_count_in_one_row(optimizer):
    frame = dv.DataFrame([dv.Series.int("v", [3, 1, None, 3, 7])])
    got = frame.lazy().select([col("v").sum().alias("s"), col("v").n_unique().alias("u")]).collect()
    assert got.to_dict() == {"s": [14], "u": [3]}
    assert frame.lazy().select(col("v").n_unique()).collect().to_dict() == {"v": [3]}


def test_empty_input_gives_one_row(optimizer):
    frame = _frame(DATA).lazy().filter(lit(False))
    got = frame.select([
        col("i").count().alias("c"), col("i").sum().alias("si"), col("f").sum().alias("sf"),
        col("i").mean().alias("m"), col("f").min().alias("mn"), col("s").max().alias("mx"),
        col("i").first().alias("fi"), col("g").std().alias("sd"), col("g").var().alias("v"),
        col("i").median().alias("md"), col("f").quantile(0.5).alias("q"), corr(col("i"), col("g")).alias("r"),
        col("s").n_unique().alias("u"),
    ]).collect().to_dict()
    assert got == {"c": [0], "si": [0], "sf": [0.0], "m": [None], "mn": [None], "mx": [None], "fi": [None],
                   "sd": [None], "v": [None], "md": [None], "q": [None], "r": [None], "u": [0]}
    assert isinstance(got["sf"][0], float)
    assert frame.select(col("s").n_unique()).collect().to_dict() == {"s": [0]}


@pytest.mark.parametrize("workers", [1, 8])
def test_sum_of_an_offset(workers, optimizer):
    dv.set_workers(workers)
    frame = _frame(DATA).lazy()
    got = frame.select([(col("i") + 5).sum().alias("s"), col("i").sum().alias("t"),
                        col("i").count().alias("n")]).collect().to_dict()
    assert got["s"][0] == got["t"][0] + 5 * got["n"][0]
    assert got["t"][0] == sum(_present(DATA["i"]))


def test_moments_keep_their_digits(optimizer):
    frame = dv.DataFrame([dv.Series.float("x", [1e9, 1e9 + 1, 1e9 + 2]), dv.Series.int("y", [1, 2, 3])])
    got = frame.lazy().select([col("x").std().alias("s"), corr(col("x"), col("y")).alias("r")]).collect().to_dict()
    assert got["s"][0] == pytest.approx(1.0, rel=1e-12)
    assert got["r"][0] == pytest.approx(1.0, rel=1e-12)


@pytest.mark.parametrize("values, lo, hi", [
    ([float("nan"), 2.0, -1.5], -1.5, 2.0),
    ([float("nan"), float("nan")], None, None),
    ([0.0, -0.0], 0.0, 0.0),
    ([-0.0, 0.0], -0.0, -0.0),
])
def test_float_extremes(values, lo, hi, optimizer):
    frame = dv.DataFrame([dv.Series.float("x", values)]).lazy()
    # The plain column takes the whole-column kernels, the computed one the block partials.
    for e in (col("x"), col("x") * 1.0):
        got = frame.select([e.min().alias("lo"), e.max().alias("hi")]).collect().to_dict()
        assert _same(got["lo"][0], lo) and _same(got["hi"][0], hi), (values, got)


def test_post_projection_over_aggregates(optimizer):
    frame = dv.DataFrame([dv.Series.int("v", [1, 2, 3, 3])]).lazy()
    got = frame.select([(col("v").sum() * 2).alias("a"), (col("v").n_unique() + 1).alias("b")]).collect()
    assert got.to_dict() == {"a": [18], "b": [4]}
    assert frame.select([(col("v").n_unique() * 10).alias("u")]).collect().to_dict() == {"u": [30]}


@pytest.mark.parametrize("workers", [1, 8])
def test_distinct_strings_over_many_rows(workers):
    dv.set_workers(workers)
    values = [f"key-{i % 300000:07d}" for i in range(330000)]
    frame = dv.DataFrame([dv.Series.string("s", values)]).lazy()
    assert frame.select(col("s").n_unique()).collect().to_dict() == {"s": [300000]}


@pytest.mark.parametrize("workers", [1, 8])
def test_left_join_counted_per_key(workers, optimizer):
    dv.set_workers(workers)
    left = dv.DataFrame([dv.Series.int("k", [10, 10, 11, None]), dv.Series.int("a", [1, 2, 3, 4])])
    # Dense counting over a small key range; sparse once the keys span 10^12.
    for keys, at_10 in (([10, 10, 12], 2), ([10, 10**12, 10], 4)):
        right = dv.DataFrame([dv.Series.int("k", keys), dv.Series.int("c", [1, None, 3])])
        got = left.lazy().left_join(right.lazy(), on=[("k", "k")]).group_by("k").agg(col("c").count().alias("n"))
        out = got.collect().to_dict()
        assert sorted(zip(out["k"], out["n"]), key=lambda r: (r[0] is None, r[0] or 0)) == [
            (10, at_10), (11, 0), (None, 0)]
