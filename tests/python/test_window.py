"""Window expressions over collected tables: scans, ranks, rolling, exponentially
weighted and time-based windows, their frame placement and the filter route."""

import math
import random

import pytest

import dravik as dv
from dravik import ComputeError, DataFrame, SchemaError, Series, col


def one(series, expr):
    return DataFrame([series]).lazy().select(expr.alias("out")).collect().to_dict()["out"]


def same(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        if w is None or g is None:
            assert g is w
        elif isinstance(w, float) and math.isnan(w):
            assert math.isnan(g)
        elif isinstance(w, str):
            assert g == w
        else:
            assert g == pytest.approx(w, rel=1e-12, abs=1e-12)


NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize("series, expr, want", [
    (Series.int("x", [5, 7, None, 10, 11]), col("x").diff(), [None, 2, None, None, 1]),
    (Series.int("x", [2**63 - 1, 1]), col("x").cum_sum(), [2**63 - 1, -2**63]),
    (Series.bool("x", [True, None, True, False]), col("x").cum_sum(), [1, None, 2, 2]),
    (Series.int("x", [3, None, 1, 2]), col("x").cum_min(), [3, None, 1, 1]),
    (Series.string("x", [None, "a", None]), col("x").forward_fill(), [None, "a", "a"]),
    (Series.int("x", [None, 3, None, 4]), col("x").forward_fill(), [None, 3, 3, 4]),
    (Series.int("x", [1, 2, 3]), col("x").shift(3), [None, None, None]),
    (Series.string("x", ["a", None, "c"]), col("x").shift(1), [None, "a", None]),
    (Series.int("x", [1, 2, 3]), col("x").shift(0), [1, 2, 3]),
    (Series.float("x", [NAN, 1.0, NAN]), col("x").cum_max(), [None, 1.0, 1.0]),
    (Series.float("x", [None, 2.5, None]), col("x").row_number(), [1, 2, 3]),
])
def test_scans(series, expr, want):
    same(one(series, expr), want)


def test_negative_shift_is_a_type_mismatch_at_collect():
    lf = DataFrame([Series.int("x", [1, 2])]).lazy().select(col("x").shift(-1))
    with pytest.raises(SchemaError, match="type mismatch"):
        lf.collect()


RANKS = {
    "average": [1.5, 3.0, 1.5, None],
    "min": [1, 3, 1, None],
    "max": [2, 3, 2, None],
    "dense": [1, 2, 1, None],
    "ordinal": [1, 3, 2, None],
}


@pytest.mark.parametrize("method", list(RANKS))
def test_rank_methods(method):
    got = one(Series.int("x", [10, 20, 10, None]), col("x").rank(method))
    assert got == RANKS[method]


def test_rank_descending_and_float_total_order():
    x = Series.int("x", [10, 20, 10])
    assert one(x, col("x").rank("average", descending=True)) == [2.5, 1.0, 2.5]
    assert one(x, col("x").rank("ordinal", descending=True)) == [2, 1, 3]
    f = Series.float("x", [0.0, -0.0, NAN, 1.0])
    assert one(f, col("x").rank("ordinal")) == [2, 1, 4, 3]
    with pytest.raises(SchemaError):
        one(Series.string("x", ["a"]), col("x").rank())


@pytest.mark.parametrize("series, expr, want", [
    (Series.int("x", [1, 2, 3, 4]), col("x").rolling_sum(2, min_samples=1), [1, 3, 5, 7]),
    (Series.int("x", [1, 2, 3, 4]), col("x").rolling_mean(2, min_samples=1), [1.0, 1.5, 2.5, 3.5]),
    (Series.int("x", [5, 3, 4, 1, 2]), col("x").rolling_min(3), [None, None, 3, 1, 1]),
    (Series.int("x", [5, 3, 4, 1, 2]), col("x").rolling_max(3), [None, None, 5, 4, 4]),
    (Series.float("x", [1e20, 1, 1, 1]), col("x").rolling_sum(2), [None, 1e20, 2.0, 2.0]),
    (Series.float("x", [1, NAN, 1, 1]), col("x").rolling_sum(2), [None, NAN, NAN, 2.0]),
    (Series.float("x", [INF, 1, 1]), col("x").rolling_sum(2), [None, INF, 2.0]),
    (Series.float("x", [1e9, 1e9 + 1, 1e9 + 2, 1e9 + 3]), col("x").rolling_var(3), [None, None, 1.0, 1.0]),
    (Series.float("x", [3.0, NAN, 1.0, 2.0]), col("x").rolling_min(3, min_samples=1), [3.0, 3.0, 1.0, 1.0]),
    (Series.float("x", [3.0, NAN, 1.0, 2.0]), col("x").rolling_max(3, min_samples=1), [3.0, 3.0, 3.0, 2.0]),
    (Series.float("x", [NAN, NAN]), col("x").rolling_max(2, min_samples=1), [None, None]),
    (Series.int("x", [1, 2, 3]), col("x").rolling_sum(2**62, min_samples=1), [1, 3, 6]),
    (Series.float("x", [1.0, None, 3.0, 5.0]), col("x").rolling_std(2), [None, None, None, math.sqrt(2)]),
])
def test_rolling(series, expr, want):
    same(one(series, expr), want)


def test_rolling_size_zero_is_a_type_mismatch():
    with pytest.raises(SchemaError, match="type mismatch"):
        one(Series.int("x", [1]), col("x").rolling_sum(0))


@pytest.mark.parametrize("values, expr, want", [
    ([1, 2, 3, 4], lambda e: e.ewm_mean(alpha=0.5),
     [1, 1.6666666666666667, 2.4285714285714284, 3.2666666666666666]),
    ([1, None, 3], lambda e: e.ewm_mean(alpha=0.5), [1, None, 2.6]),
    ([1, None, 3], lambda e: e.ewm_var(alpha=0.5), [None, None, 2.0]),
    ([1, 2, 3], lambda e: e.ewm_var(alpha=1.0), [None, None, None]),
    ([INF, 1, 2], lambda e: e.ewm_mean(alpha=1.0), [INF, 1, 2]),
])
def test_ewm(values, expr, want):
    got = one(Series.float("x", values), expr(col("x")))
    same(got, want)


HUGE_THEN_SMALL = [1.0] * 3 + [1e155] + [float(i) for i in range(1, 400)]
OFFSET = [1e9 + math.sin(i) * 3 for i in range(600)]


@pytest.mark.parametrize("values, size", [
    (HUGE_THEN_SMALL, 100),
    ([0.0, 1e300, 1.0, 2.0, 3.0], 2),
    ([-1e300, 1e300, 5.0, 7.0, 1e-300, 2e-300, 4e-300], 3),
    (OFFSET, 50),
])
def test_rolling_variance_of_a_row_is_that_of_its_window(values, size):
    """numpy's two-pass variance of each window, taken over the window scaled
    by a power of two so that no square overflows on the way; inf only where
    the variance itself does. The time-window forms count partial windows too."""
    np = pytest.importorskip("numpy")

    def var_of(lo, hi):
        e = max(math.frexp(x)[1] for x in values[lo:hi])
        v = float(np.var([math.ldexp(x, -e) for x in values[lo:hi]], ddof=1))
        try:
            return math.ldexp(v, 2 * e)
        except OverflowError:
            return math.inf

    var = {"n": [var_of(i + 1 - size, i + 1) if i + 1 >= size else None for i in range(len(values))],
           "t": [var_of(max(0, i + 1 - size), i + 1) if i >= 1 else None for i in range(len(values))]}
    frame = DataFrame([Series.float("x", values), Series.int("ts", list(range(len(values))))]).lazy()
    frame = frame.with_columns(col("ts").cast("timestamp"))
    for fn in ("var", "std"):
        got = frame.select([getattr(col("x"), f"rolling_{fn}")(size).alias("n"),
                            getattr(col("x"), f"rolling_{fn}_by")("ts", f"{size}ns").alias("t")]).collect().to_dict()
        for route in ("n", "t"):
            for i, w in enumerate(var[route]):
                g = got[route][i]
                if w is None:
                    assert g is None, (fn, route, i)
                    continue
                if fn == "std":
                    w = math.sqrt(w)
                assert g is not None and (g == w if math.isinf(w) else math.isclose(g, w, rel_tol=1e-9, abs_tol=1e-300)), \
                    (fn, route, i, g, w)


def test_ewm_variance_far_from_zero():
    """10,000 values 1e9 + N(0, 1): lanes against a two-pass weighted reference
    over the values less 1e9 (exact), and every lane against pandas within its
    own rounding (its running mean keeps about eight digits of the spread)."""
    pd = pytest.importorskip("pandas")
    rng = random.Random(5)
    values = [1e9 + rng.gauss(0, 1) for _ in range(10_000)]
    alpha, keep = 0.1, 400  # 0.9 ** 400 is below 1e-18
    for fn in ("var", "std"):
        got = one(Series.float("x", values), getattr(col("x"), f"ewm_{fn}")(alpha=alpha))
        want = getattr(pd.Series(values).ewm(alpha=alpha), fn)().tolist()
        assert got[0] is None and math.isnan(want[0])
        assert max(abs(g - w) / w for g, w in zip(got[1:], want[1:])) < 1e-6, fn
        for t in list(range(1, 30)) + list(range(30, len(values), 97)):
            ws = [(1 - alpha) ** (t - k) for k in range(max(0, t - keep), t + 1)]
            ys = [values[k] - 1e9 for k in range(max(0, t - keep), t + 1)]
            wsum, vsum = math.fsum(ws), math.fsum(w * w for w in ws)
            m = math.fsum(w * y for w, y in zip(ws, ys)) / wsum
            var = wsum * math.fsum(w * (y - m) ** 2 for w, y in zip(ws, ys)) / (wsum * wsum - vsum)
            ref = var if fn == "var" else math.sqrt(var)
            assert math.isclose(got[t], ref, rel_tol=1e-12), (fn, t, got[t], ref)


def by_frame(times, values):
    return (DataFrame([Series.int("ts", times), Series.int("v", values)]).lazy()
            .with_columns(col("ts").cast("timestamp")))


@pytest.mark.parametrize("times, window, want", [
    ([0, 10, 20], "10ns", [1, 2, 3]),
    ([0, 10, 20], "11ns", [1, 3, 5]),
    ([0, 0], "1ns", [1, 3]),
])
def test_rolling_by_time(times, window, want):
    got = by_frame(times, [1, 2, 3][: len(times)]).select(col("v").rolling_sum_by("ts", window)).collect()
    assert got.to_dict()["v"] == want


@pytest.mark.parametrize("times", [[10, 0], [0, None]])
def test_rolling_by_unsorted_or_null_times(times):
    lf = by_frame(times, [1, 2]).select(col("v").rolling_sum_by("ts", "5ns"))
    with pytest.raises(ComputeError, match="shape mismatch"):
        lf.collect()


def test_frame_placement():
    df = DataFrame([Series.int("x", [1, 2, 3]), Series.int("y", [7, 8, 9])])
    got = df.lazy().with_columns([col("x").cum_sum(), (col("x") * 10).alias("z")]).collect().to_dict()
    assert list(got) == ["x", "y", "z"]
    assert got["x"] == [1, 3, 6] and got["z"] == [10, 20, 30]  # z sees the input x
    got = df.lazy().with_columns(col("x").cum_sum().max().alias("m")).collect().to_dict()
    assert got["m"] == [6, 6, 6]
    assert df.lazy().select(col("x").cum_sum().max().alias("m")).collect().to_dict() == {"m": [6]}
    got = df.lazy().select([(col("x") - col("x").mean()).cum_sum().alias("c")]).collect().to_dict()
    assert got["c"] == [-1.0, -1.0, 0.0]


@pytest.mark.parametrize("workers", [1, 8])
def test_filter_by_rank(workers):
    df = DataFrame([Series.int("x", [10, 20, 10, None]), Series.string("s", ["a", "b", "c", "d"])])
    dv.set_workers(workers)
    try:
        got = df.lazy().filter(col("x").rank("ordinal") <= 2).collect().to_dict()
    finally:
        dv.set_workers(0)
    assert got == {"x": [10, 10], "s": ["a", "c"]}


def test_deep_window_expression():
    e = col("x")
    for _ in range(300):
        e = e.cum_sum() if _ % 2 else e + 1
    assert one(Series.int("x", [0, 0]), e)[0] > 0
