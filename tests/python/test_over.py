"""Partitioned windows: `expr.over(keys)` evaluates within each partition and
puts the results back at their rows; every route gives the general route's
column, checked against evaluating each partition alone."""

import datetime
import math
import random

import pytest

import dravik as dv
from dravik import DataFrame, QueryCtx, Series, _dravik, col, lit

_testing = _dravik._testing


def frame(**cols):
    out = []
    for name, (maker, values) in cols.items():
        out.append(getattr(Series, maker)(name, values))
    return DataFrame(out)


def out_of(df, expr, ctx=None):
    lf = df.lazy().select(expr.alias("out"))
    got = lf.collect(ctx) if ctx is not None else lf.collect()
    return got.to_dict()["out"]


def route_of(df, expr):
    out_of(df, expr)
    return _testing.last_over_route()


KV = frame(k=("string", ["a", "b", "a", "b"]), v=("int", [1, 10, 2, 20]))
X5 = frame(k=("string", list("ababa")), x=("int", [10, 20, 10, None, 5]))


@pytest.mark.parametrize("df, expr, want", [
    (KV, col("v").cum_sum().over("k"), [1, 10, 3, 30]),
    (frame(k=("int", [1] * 4), v=("int", [1, 2, None, 4])), col("v").cum_sum().over("k"), [1, 3, None, 7]),
    (frame(k=("int", [1] * 3), v=("int", [5, None, 7])), col("v").diff().over("k"), [None, None, None]),
    (frame(k=("string", list("abababab")), v=("int", list(range(8)))), col("v").shift(2).over("k"),
     [None, None, None, None, 0, 1, 2, 3]),
    (KV, col("v").median().over("k"), [1.5, 15.0, 1.5, 15.0]),
    (KV, col("v").sum().over([]), [33] * 4),
    (frame(k=("string", [None, "a", None]), v=("int", [1, 2, 3])), col("v").sum().over("k"), [4, 2, 4]),
    (KV, col("v").cum_sum().over(lit(1)), [1, 11, 13, 33]),
    (KV, col("v").cum_sum().over(col("v").max()), [1, 11, 13, 33]),
    (frame(k=("string", list("aabb")), v=("int", [1, 2, 3, 4])), col("v").rolling_sum(2, min_samples=1).over("k"),
     [1, 3, 3, 7]),
    (frame(k=("string", list("abab")), v=("int", [5, 1, 3, 2])), col("v").rank("min").over("k"), [2, 1, 1, 2]),
    (KV, (col("v") - col("v").mean()).over("k"), [-0.5, -5.0, 0.5, 5.0]),
    (X5, col("x").cum_sum().max().over("k"), [25, 20, 25, 20, 25]),
    (X5, lit(1).row_number().over("k"), [1, 1, 2, 2, 3]),
    (X5, lit(1).rolling_sum(2).over("k"), [None, None, 2, 2, 2]),
])
def test_partition_results(df, expr, want):
    assert out_of(df, expr) == want


def test_shift_past_the_direct_limit_keeps_the_rule():
    df = frame(k=("string", ["a", "b"] * 70), v=("int", list(range(140))))
    try:
        for route, near_route, far_route in (("auto", "segmented", "segmented"), ("direct", "direct", "general")):
            _testing.set_over_route(route)
            near = out_of(df, col("v").shift(64).over("k"))
            assert _testing.last_over_route() == near_route
            far = out_of(df, col("v").shift(65).over("k"))
            assert _testing.last_over_route() == far_route
            assert near == [None] * 128 + list(range(12))
            assert far == [None] * 130 + list(range(10))
    finally:
        _testing.set_over_route("auto")


EMPTY = frame(k=("string", []), v=("int", []), s=("string", []), d=("date", []))


@pytest.mark.parametrize("expr, kind", [
    (lit(1).cum_sum().over("k"), "int"),
    (col("v").cum_sum().over(lit(1)), "int"),
    (col("v").mean().over("k"), "float"),
    (col("s").count().over("k"), "int"),
    (col("d").max().over("k"), "date"),
    (col("v").rank().over("k"), "float"),
])
def test_empty_table_gives_empty_columns(expr, kind):
    got = EMPTY.lazy().select(expr.alias("out")).collect()
    assert got.to_dict()["out"] == []
    assert got.column("out").dtype == kind


def test_aggregate_route_kinds_and_null_partitions():
    days = [datetime.date(2024, 1, d) for d in (3, 1, 2, 9)]
    df = frame(k=("string", list("abab")), v=("int", [1, None, 2, None]), s=("string", ["x", None, "y", "z"]),
               d=("date", days))
    assert out_of(df, col("v").mean().over("k")) == [1.5, None, 1.5, None]
    assert _testing.last_over_route() == "aggregate"
    assert out_of(df, col("s").count().over("k")) == [2, 1, 2, 1]
    got = df.lazy().select(col("d").max().over("k").alias("out")).collect()
    assert got.column("out").dtype == "date"
    epoch = datetime.date(1970, 1, 1)
    assert got.to_dict()["out"] == [(days[i] - epoch).days for i in (0, 3, 0, 3)]


def test_cancelled_query_raises_on_every_route():
    cases = [("aggregate", col("v").sum()), ("run_clustered", col("v").rank()), ("segmented", col("v").cum_sum()),
             ("direct", col("v").cum_sum()), ("general", col("v").rank())]
    df = frame(k=("string", list("aaabbb")), v=("int", [1, 2, 3, 4, 5, 6]))
    for route, inner in cases:
        ctx = QueryCtx()
        ctx.cancel()
        _testing.set_over_route(route)
        try:
            with pytest.raises(dv.CancelledError, match="^query cancelled$"):
                out_of(df, inner.over("k"), ctx)
        finally:
            _testing.set_over_route("auto")


# ---- the differential ----

def inner_exprs():
    v, f, b, d = col("v"), col("f"), col("b"), col("d")
    out = {
        "v_cum_sum": v.cum_sum(), "v_cum_min": v.cum_min(), "v_cum_max": v.cum_max(), "v_diff": v.diff(),
        "v_ffill": v.forward_fill(), "v_row_number": v.row_number(),
        "v_rolling_sum": v.rolling_sum(3), "v_rolling_mean": v.rolling_mean(5, min_samples=1),
        "v_rolling_min": v.rolling_min(4, min_samples=1), "v_rolling_max": v.rolling_max(4),
        "v_rolling_std": v.rolling_std(5, min_samples=2), "v_ewm_mean": v.ewm_mean(alpha=0.3),
        "v_ewm_var": v.ewm_var(alpha=0.5), "v_by_time": v.rolling_sum_by("ts", "50ns"),
        "f_cum_sum": f.cum_sum(), "f_cum_min": f.cum_min(), "f_cum_max": f.cum_max(), "f_diff": f.diff(),
        "f_shift": f.shift(2), "f_rank": f.rank("average"), "f_rolling_var": f.rolling_var(4, min_samples=2),
        "f_ewm_std": f.ewm_std(alpha=0.2), "b_cum_sum": b.cum_sum(), "b_shift": b.shift(1),
        "b_ffill": b.forward_fill(), "d_shift": d.shift(2), "d_ffill": d.forward_fill(),
        "centred": v - v.mean(),
        # Aggregates whose input is a window, another aggregate or an Over:
        # the input is the partition's own.
        "v_cum_sum_max": v.cum_sum().max(), "centred_sq_mean": ((v - v.mean()) ** 2).mean(),
        "v_rank_ordinal_max": v.rank("ordinal").max(), "v_rolling_sum_mean": v.rolling_sum(2).mean(),
        "v_diff_count": v.diff().count(), "f_ewm_mean_min": f.ewm_mean(alpha=0.5).min(),
        "nested_over_max": v.cum_sum().over("b").max(),
        # Inners that name no column.
        "lit_row_number": lit(1).row_number(), "lit_rolling_sum": lit(1).rolling_sum(2),
        "lit_ewm_mean": lit(1.5).ewm_mean(alpha=0.5), "lit_rank": lit(2).rank(),
    }
    for n in (0, 1, 3, 64, 70):
        out[f"v_shift_{n}"] = v.shift(n)
    for m in ("average", "min", "max", "dense", "ordinal"):
        out[f"v_rank_{m}"] = v.rank(m)
    for a in ("sum", "mean", "min", "max", "count", "first", "last", "std", "var", "median", "n_unique"):
        out[f"v_{a}"] = getattr(v, a)()
        out[f"f_{a}"] = getattr(f, a)()
    out["v_quantile"] = v.quantile(0.3)
    out["d_max"] = d.max()
    out["b_count"] = b.count()
    out["s_min"] = col("s").min()
    return out


def random_table(seed, rows, key_names, partitions):
    rng = random.Random(seed)
    keys = {}
    for name in key_names:
        if name == "ki":
            keys[name] = [None if rng.random() < 0.05 else rng.randrange(partitions) for _ in range(rows)]
        elif name == "ks":
            keys[name] = [None if rng.random() < 0.05 else f"p{rng.randrange(partitions)}" for _ in range(rows)]
        else:
            keys[name] = [None if rng.random() < 0.1 else rng.random() < 0.5 for _ in range(rows)]
    def maybe(x, p=0.1):
        return None if rng.random() < p else x
    cols = dict(keys)
    cols["v"] = [maybe(rng.randrange(-1000, 1000)) for _ in range(rows)]
    cols["f"] = [maybe(rng.choice([float("nan"), rng.uniform(-50, 50), rng.uniform(-50, 50), rng.uniform(-50, 50)]))
                 for _ in range(rows)]
    cols["b"] = [maybe(rng.random() < 0.5) for _ in range(rows)]
    cols["d"] = [maybe(datetime.date(2020, 1, 1) + datetime.timedelta(days=rng.randrange(3000))) for _ in range(rows)]
    cols["s"] = [maybe(rng.choice(["x", "yy", "zzz", ""])) for _ in range(rows)]
    cols["ts"] = list(range(0, rows * 7, 7))
    return cols


MAKERS = {"ki": "int", "ks": "string", "kb": "bool", "v": "int", "f": "float", "b": "bool", "d": "date",
          "s": "string", "ts": "int"}


def to_frame(cols, order):
    return DataFrame([getattr(Series, MAKERS[n])(n, [vals[i] for i in order]) for n, vals in cols.items()])


def with_ts(lf):
    return lf.with_columns(col("ts").cast("timestamp"))


def reference(cols, key_names, exprs):
    """Each partition alone through the whole-column path, results put back."""
    rows = len(cols["v"])
    parts = {}
    for r in range(rows):
        parts.setdefault(tuple(cols[k][r] for k in key_names), []).append(r)
    out = {name: [None] * rows for name in exprs}
    for members in parts.values():
        got = with_ts(to_frame(cols, members).lazy()).select(
            [e.alias(n) for n, e in exprs.items()]).collect().to_dict()
        for name in exprs:
            vals = got[name]
            if len(vals) == 1 and len(members) > 1:
                vals = vals * len(members)
            for r, x in zip(members, vals):
                out[name][r] = x
    return out


def close(got, want, name):
    """Int and other exact results equal, Float within a relative tolerance."""
    assert len(got) == len(want), name
    if got == want:
        return
    for i, (g, w) in enumerate(zip(got, want)):
        if w is None or g is None:
            assert g is w, (name, i, g, w)
        elif isinstance(w, float):
            assert math.isnan(g) if math.isnan(w) else math.isclose(g, w, rel_tol=1e-9, abs_tol=1e-9), (name, i, g, w)
        else:
            assert g == w, (name, i, g, w)


@pytest.mark.parametrize("seed, key_names, partitions", [
    (1, ["ks"], 12),
    (2, ["ki", "ks", "kb"], 2),
    (4, ["ki", "kb"], 30),
])
def test_every_route_matches_each_partition_alone(seed, key_names, partitions):
    rows = 20_000
    cols = random_table(seed, rows, key_names, partitions)
    exprs = inner_exprs()
    want = reference(cols, key_names, exprs)
    shuffled = list(range(rows))  # the keys are random in row order
    by_key = sorted(shuffled, key=lambda r: tuple((x is None, x) for x in (cols[k][r] for k in key_names)))
    keys = [col(k) for k in key_names]
    try:
        runs = [(shuffled, "auto", 1), (shuffled, "segmented", 8), (shuffled, "direct", 1), (shuffled, "direct", 8),
                (shuffled, "general", 1), (shuffled, "general", 8), (by_key, "auto", 8), (by_key, "run_clustered", 1)]
        for order, route, workers in runs:
            df = to_frame(cols, order)
            _testing.set_over_route(route)
            dv.set_workers(workers)
            got = with_ts(df.lazy()).select([e.over(keys).alias(n) for n, e in exprs.items()]).collect().to_dict()
            for name in exprs:
                close(got[name], [want[name][r] for r in order], f"{name} {route} {workers}")
    finally:
        _testing.set_over_route("auto")
        dv.set_workers(0)


def test_many_partitions_agree_across_routes():
    """Thousands of small partitions in random row order, so the general
    route's chunks each hold many partitions, at one and eight workers,
    against sums, shifts and dense ranks worked out here."""
    rows = 20_000
    cols = random_table(3, rows, ["ki"], 10_000)
    exprs = {"cs": col("v").cum_sum(), "sh": col("v").shift(3), "rk": col("v").rank("dense"),
             "sm": col("f").sum(), "md": col("v").median(), "rm": col("v").rolling_mean(2, min_samples=1),
             "ss": col("s").shift(1)}
    df = to_frame(cols, list(range(rows)))
    results = []
    try:
        for route, workers in (("auto", 1), ("segmented", 8), ("direct", 1), ("general", 1), ("general", 8)):
            _testing.set_over_route(route)
            dv.set_workers(workers)
            results.append(df.lazy().select([e.over("ki").alias(n) for n, e in exprs.items()]).collect().to_dict())
    finally:
        _testing.set_over_route("auto")
        dv.set_workers(0)
    for got in results[1:]:
        for name in exprs:
            close(got[name], results[0][name], name)
    members = {}
    for r, k in enumerate(cols["ki"]):
        members.setdefault(k, []).append(r)
    want = {"cs": [None] * rows, "sh": [None] * rows, "rk": [None] * rows, "ss": [None] * rows}
    for part in members.values():
        running = 0
        vals = sorted({cols["v"][r] for r in part if cols["v"][r] is not None})
        for i, r in enumerate(part):
            v = cols["v"][r]
            if v is not None:
                running += v
                want["cs"][r] = running
                want["rk"][r] = vals.index(v) + 1
            if i >= 3:
                want["sh"][r] = cols["v"][part[i - 3]]
            if i >= 1:
                want["ss"][r] = cols["s"][part[i - 1]]
    for got in results:
        for name, w in want.items():
            assert got[name] == w, name


@pytest.mark.parametrize("key", ["int", "skewed", "clustered", "wide", "string"])
@pytest.mark.parametrize("partitions", [50, 10_000_000])
def test_large_tables_agree_across_routes_and_workers(key, partitions):
    """Past the rows from which the segmented route decodes, groups, joins
    its partition bounds and builds its column on several threads (with a
    key counted, radix sorted or hashed, and more partitions than that row
    count; a skewed key puts half the rows in one partition, far more than
    one thread's step of rows; a clustered key puts most rows in a few
    partitions of nearby values and spreads the rest thinly, so buckets of
    many rows and buckets of a few rows among many codes are regrouped side
    by side), at eight workers against one, against the
    direct scans and, for few partitions, against the general route, those
    two at one and at eight workers (where they number the partitions in
    ranges of rows). Eight workers claim more row spans than there are
    workers, and a null-free input puts back its values without validity."""
    rows = 300_000
    rng = random.Random(partitions + len(key))
    ks = [None if rng.random() < 0.02 else rng.randrange(partitions) for _ in range(rows)]
    if key == "skewed":
        ks = [partitions // 3 if rng.random() < 0.5 else k for k in ks]
    if key == "clustered":
        ks = [rng.randrange(min(partitions, 5000)) if rng.random() < 0.6 else k for k in ks]
    if key == "wide":
        ks = [None if k is None else k * 1_000_003 - 2**40 for k in ks]
    if key == "string":
        ks = [None if k is None else f"p{k}" for k in ks]
    df = frame(k=("string" if key == "string" else "int", ks),
               v=("int", [None if rng.random() < 0.05 else rng.randrange(-1000, 1000) for _ in range(rows)]),
               f=("float", [None if rng.random() < 0.05 else rng.uniform(-50, 50) for _ in range(rows)]),
               w=("int", [rng.randrange(-1000, 1000) for _ in range(rows)]))
    v, f, w = col("v"), col("f"), col("w")
    # w has no nulls: its sums are all valid, its shifts null only where a partition starts.
    scans = {"cs": v.cum_sum(), "sh": v.shift(1), "fc": f.cum_sum(), "fd": f.diff(), "wc": w.cum_sum(),
             "ws": w.shift(1)}
    others = {"rk": v.rank("min"), "rm": v.rolling_mean(10), "fr": f.rolling_mean(3, min_samples=1)}
    def run(route, workers, exprs):
        _testing.set_over_route(route)
        dv.set_workers(workers)
        return df.lazy().select([e.over("k").alias(n) for n, e in exprs.items()]).collect().to_dict()
    try:
        both = {**scans, **others}
        got = run("segmented", 8, both)
        assert _testing.last_over_route() == "segmented"
        wants = [run("segmented", 1, both), run("direct", 1, scans), run("direct", 8, scans)]
        if partitions < 1000:
            wants += [run("general", 1, both), run("general", 8, both)]
    finally:
        _testing.set_over_route("auto")
        dv.set_workers(0)
    for want in wants:
        for name in want:
            close(got[name], want[name], f"{name} {key} {partitions}")


def test_segmented_route_edges_match_each_partition_alone():
    """The segment kernels over partitions of one row each, one partition of
    every row (a constant key and no key at all), a few partitions, and Int
    keys whose least (beside nulls) or largest value is on the first row
    only, with
    null, NaN, signed zero and infinite Float lanes and extreme Int lanes, at
    one and eight workers, against each partition through the whole-column
    path."""
    rng = random.Random(8)
    rows = 600
    pool = [float("nan"), -0.0, 0.0, float("inf"), -float("inf"), 1e300, -1e300]
    cols = random_table(8, rows, ["ki"], 7)
    cols["f"] = [None if rng.random() < 0.1 else (rng.choice(pool) if rng.random() < 0.3 else rng.uniform(-9, 9))
                 for _ in range(rows)]
    cols["v"] = [None if rng.random() < 0.1 else rng.choice([2**63 - 1, -2**63, rng.randrange(-50, 50)])
                 for _ in range(rows)]
    cols["each"] = list(range(rows))
    cols["one"] = [5] * rows
    # The least key only on the first row, one below the rest, beside null
    # keys; the largest only on the first row, with no null key.
    cols["edge"] = [-1] + [None if i % 9 == 0 else i % 5 for i in range(1, rows)]
    cols["top"] = [9] + [i % 5 for i in range(1, rows)]
    MAKERS.update({"each": "int", "one": "int", "edge": "int", "top": "int"})
    v, f = col("v"), col("f")
    exprs = {"v_cum_sum": v.cum_sum(), "v_cum_min": v.cum_min(), "v_cum_max": v.cum_max(), "v_diff": v.diff(),
             "v_shift": v.shift(2), "v_ffill": v.forward_fill(), "v_rolling_sum": v.rolling_sum(3),
             "v_rolling_mean": v.rolling_mean(4, min_samples=1), "v_rolling_min": v.rolling_min(3),
             "v_rolling_var": v.rolling_var(5, min_samples=2), "v_ewm_mean": v.ewm_mean(alpha=0.4),
             "v_rank": v.rank("dense"), "v_row_number": v.row_number(), "f_cum_sum": f.cum_sum(),
             "f_cum_min": f.cum_min(), "f_cum_max": f.cum_max(), "f_diff": f.diff(), "f_shift": f.shift(1),
             "f_ffill": f.forward_fill(), "f_rolling_mean": f.rolling_mean(3, min_samples=1),
             "f_rolling_max": f.rolling_max(4), "f_rolling_std": f.rolling_std(4, min_samples=2),
             "f_ewm_var": f.ewm_var(alpha=0.5), "f_rank_avg": f.rank("average"),
             "f_rank_ord": f.rank("ordinal", descending=True), "lit_cum_sum": lit(3).cum_sum()}
    df = to_frame(cols, list(range(rows)))
    try:
        for keys in (["each"], ["one"], [], ["ki"], ["edge"], ["top"]):
            want = reference(cols, keys or ["one"], exprs)
            for workers in (1, 8):
                dv.set_workers(workers)
                _testing.set_over_route("segmented")
                got = with_ts(df.lazy()).select(
                    [e.over([col(k) for k in keys]).alias(n) for n, e in exprs.items()]).collect().to_dict()
                for name in exprs:
                    close(got[name], want[name], f"{name} {keys} {workers}")
                for name in ("v_rank", "f_rolling_std", "lit_cum_sum"):
                    out_of(df, exprs[name].over([col(k) for k in keys]))
                    assert _testing.last_over_route() == "segmented", (name, keys)
    finally:
        _testing.set_over_route("auto")
        dv.set_workers(0)
        del MAKERS["each"], MAKERS["one"], MAKERS["edge"], MAKERS["top"]


def test_rank_comparisons_read_the_same_rows_on_every_route():
    """A filter that compares a partitioned Ordinal or Min rank with a number
    ranks each partition only up to that number: on the segmented route at
    one and eight workers it keeps the rows the general route's full ranks
    keep. Int values with many ties, Floats with NaNs, signed zeros and
    nulls, few and many partitions (and many spread over a wide range of
    values), both directions, each comparison and both sides of it."""
    rows = 30_000
    rng = random.Random(11)
    specials = [float("nan"), -float("nan"), 0.0, -0.0, float("inf"), None]
    cols = {"few": [rng.randrange(20) for _ in range(rows)],
            "many": [None if rng.random() < 0.05 else rng.randrange(8000) for _ in range(rows)],
            "t": [None if rng.random() < 0.1 else rng.randrange(4) for _ in range(rows)],
            "f": [rng.choice(specials) if rng.random() < 0.3 else float(rng.randrange(6)) for _ in range(rows)],
            "row": list(range(rows))}
    # Codes of many low bits with a few rows per top-bits bucket.
    cols["sparse"] = [None if k is None else k * 2039 for k in cols["many"]]
    df = DataFrame([Series.int(n, v) if n != "f" else Series.float(n, v) for n, v in cols.items()])
    # (the comparison, the same test of a full rank)
    tests = [(lambda r: r <= 2, lambda x: x <= 2), (lambda r: 3 > r, lambda x: 3 > x),
             (lambda r: r >= 3, lambda x: x >= 3), (lambda r: r == 1, lambda x: x == 1),
             (lambda r: 2 != r, lambda x: 2 != x), (lambda r: r <= 64, lambda x: x <= 64),
             (lambda r: r < 1, lambda x: x < 1)]
    try:
        for key in ("few", "many", "sparse"):
            for value in ("t", "f"):
                for method in ("ordinal", "min"):
                    for desc in (False, True):
                        rank = col(value).rank(method, descending=desc).over(key)
                        _testing.set_over_route("general")
                        dv.set_workers(1)
                        full = df.lazy().select(rank.alias("r")).collect().to_dict()["r"]
                        for i, (test, keep) in enumerate(tests):
                            want = [r for r, x in enumerate(full) if x is not None and keep(x)]
                            for route, workers in (("auto", 1), ("auto", 8), ("segmented", 8), ("general", 8)):
                                _testing.set_over_route(route)
                                dv.set_workers(workers)
                                got = df.lazy().filter(test(rank)).select(["row"]).collect().to_dict()["row"]
                                assert got == want, (key, value, method, desc, i, route, workers)
    finally:
        _testing.set_over_route("auto")
        dv.set_workers(0)


def test_window_filters_over_many_row_ranges_keep_the_rows_in_order():
    """A filter on a window, over a table cut into several row ranges at 8
    workers (a range ending inside a block, ranges with no kept rows, ranges
    that keep few rows and gather them beside ranges that keep many and
    filter them), keeps the rows a plain reference keeps, in row order, for
    every column kind."""
    rows = 300_000
    rng = random.Random(5)
    vals = list(range(rows))
    rng.shuffle(vals)
    k = [rng.randrange(1000) for _ in range(rows)]
    v = [None if i % 97 == 0 else x for i, x in enumerate(vals)]
    f = [None if i % 89 == 0 else x * 0.5 for i, x in enumerate(vals)]
    s = [None if i % 83 == 0 else f"t{x % 5000}" * (1 + x % 3) for i, x in enumerate(vals)]
    b = [None if i % 79 == 0 else x % 3 == 0 for i, x in enumerate(vals)]
    d = [None if i % 73 == 0 else datetime.date(2000, 1, 1) + datetime.timedelta(days=x % 9000)
         for i, x in enumerate(vals)]
    df = DataFrame([Series.int("k", k), Series.int("v", v), Series.float("f", f), Series.string("s", s),
                    Series.bool("b", b), Series.date("d", d)])
    days = [None if x is None else (x - datetime.date(1970, 1, 1)).days for x in d]  # as to_dict gives them
    best = {}
    for i in range(rows):
        if v[i] is not None:
            best.setdefault(k[i], []).append((-v[i], i))
    top = {i for lst in best.values() for _, i in sorted(lst)[:2]}
    sums, counts = {}, {}
    for i in range(rows):
        if v[i] is not None:
            sums[k[i]] = sums.get(k[i], 0) + v[i]
            counts[k[i]] = counts.get(k[i], 0) + 1
    late = rows - 1000
    cases = [(col("v").rank("ordinal", descending=True).over("k") <= 2, sorted(top)),
             (col("v") > col("v").mean().over("k"),
              [i for i in range(rows) if v[i] is not None and v[i] * counts[k[i]] > sums[k[i]]]),
             (lit(1).cum_sum().over(lit(0)) > late, list(range(late, rows))),
             (lit(1).cum_sum().over(lit(0)) > rows - 100_000, list(range(rows - 100_000, rows)))]
    try:
        for pred, want_rows in cases:
            want = {"k": [k[i] for i in want_rows], "v": [v[i] for i in want_rows],
                    "f": [f[i] for i in want_rows], "s": [s[i] for i in want_rows],
                    "b": [b[i] for i in want_rows], "d": [days[i] for i in want_rows]}
            for workers in (1, 8):
                dv.set_workers(workers)
                assert df.lazy().filter(pred).collect().to_dict() == want, (pred, workers)
    finally:
        dv.set_workers(0)


def test_one_worker_scans_group_int_keys_and_scan_text_keys_directly():
    """At one worker a cumulative scan or shift over Int key columns takes the
    segmented route (rows grouped by counting) and over a text key the
    direct scan, with the same answers."""
    df = frame(ki=("int", [3, 1, 3, 2, 1, 3]), ks=("string", ["c", "a", "c", "b", "a", "c"]),
               v=("int", [1, 2, 3, 4, 5, 6]))
    try:
        dv.set_workers(1)
        for expr, want in ((col("v").cum_sum(), [1, 2, 4, 4, 7, 10]), (col("v").shift(1), [None, None, 1, None, 2, 3])):
            assert out_of(df, expr.over("ki")) == want
            assert _testing.last_over_route() == "segmented"
            assert out_of(df, expr.over("ks")) == want
            assert _testing.last_over_route() == "direct"
    finally:
        dv.set_workers(0)


def test_route_record_belongs_to_the_thread_that_ran_the_query():
    """The route a thread reads back is the one its own latest query took,
    whatever queries other threads of the process ran meanwhile."""
    import threading

    df = frame(ki=("int", [3, 1, 3, 2]), ks=("string", ["c", "a", "c", "b"]), v=("int", [1, 2, 3, 4]))
    seen = []

    def other():
        out_of(df, col("v").cum_sum().over("ki"))
        seen.append(_testing.last_over_route())

    try:
        dv.set_workers(1)
        assert route_of(df, col("v").cum_sum().over("ks")) == "direct"
        t = threading.Thread(target=other)
        t.start()
        t.join()
        assert seen == ["segmented"]
        assert _testing.last_over_route() == "direct"
        df.lazy().select((col("v") + 1).alias("out")).collect()
        assert _testing.last_over_route() == "direct"
    finally:
        dv.set_workers(0)
