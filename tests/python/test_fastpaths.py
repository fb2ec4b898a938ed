"""Projections and filters collected over columns of several value shapes
(wide random, narrow range, ascending, long runs, constant) and over short and
long strings give the values numpy computes from the same data, on one worker
and on several, both over the frame in memory (plain lanes) and over the same
frame read from a native table (frame-of-reference, delta, run-length and
dictionary blocks)."""

import numpy as np
import pytest

import dravik as dv
from dravik import DataFrame, Series, col, lit

N = 5000  # three blocks, the last one partial


def shapes():
    i = np.arange(N, dtype=np.int64)
    rng = np.random.default_rng(11)
    return {
        "plain": rng.integers(-(2**62), 2**62, N),
        "for": (i * 7919) % 1000 - 300,
        "delta": i * 3 + (i % 5),
        "rle": (i // 700) * 11 - 20,
        "const": np.full(N, 42, dtype=np.int64),
    }


@pytest.fixture(scope="module", params=[(shape, store) for shape in shapes() for store in ("memory", "native")],
                ids=lambda p: f"{p[0]}-{p[1]}")
def data(request, tmp_path_factory):
    shape, store = request.param
    x = shapes()[shape]
    y = ((np.arange(N) * 104729) % 2001 - 1000).astype(np.int64)
    f = ((np.arange(N) * 7) % 1000) / 8.0 - 40.0
    words = np.array(["ab", "b", "cd", "longer-than-eight", "ab"])[np.arange(N) % 5]
    df = DataFrame([Series.int("x", x.tolist()), Series.int("y", y.tolist()), Series.float("f", f.tolist()),
                    Series.string("s", words.tolist())])
    if store == "memory":
        source = df.lazy
    else:
        path = str(tmp_path_factory.mktemp("fast") / shape)
        df.write_native(path)
        source = lambda: dv.scan_native(path)
    return shape, source, x, y, f, words


def block_encodings(path):
    df = DataFrame.read_native(path)
    out = set()
    for name in ("x", "s"):
        enc, _, _, blocks = dv._dravik._testing.column_layout(df.column(name))
        out |= {b[0] for b in blocks} or {enc}
    return out


def test_native_tables_hold_encoded_blocks(tmp_path):
    seen = set()
    for shape, x in shapes().items():
        path = str(tmp_path / shape)
        words = np.array(["ab", "b", "cd"])[np.arange(N) % 3]
        DataFrame([Series.int("x", x.tolist()), Series.string("s", words.tolist())]).write_native(path)
        seen |= block_encodings(path)
    # The shapes reach the evaluator in encoded forms, not only as plain lanes.
    assert len(seen - {"Plain"}) >= 2, seen


@pytest.mark.parametrize("workers", [1, 4])
def test_projections_equal_numpy(data, workers):
    name, source, x, y, f, _ = data
    dv.set_workers(workers)
    out = source().with_columns([
        (col("x") + col("y")).alias("add"),
        (col("x") * 2 + col("y")).alias("mad"),
        (col("x") - lit(7)).alias("sub"),
        (col("x") % 3).alias("mod"),
        (col("y") % col("x")).alias("rmod"),
        (col("x") / 4).alias("div"),
        (col("x") + col("f")).alias("fadd"),
        col("x").abs().alias("abs"),
        col("x").clip(-100, 400).alias("clip"),
        dv.if_else(col("y") > 0, col("x"), col("y")).alias("sel"),
        col("x").is_in([42, 2, 5, 700, -20]).alias("isin"),
    ]).collect().to_dict()
    with np.errstate(all="ignore"):
        wrap = lambda a: list(a.astype(np.int64))
        assert out["add"] == wrap(x + y)
        assert out["mad"] == wrap(x * 2 + y)
        assert out["sub"] == wrap(x - 7)
        assert out["mod"] == list(np.fmod(x, 3))
        expect_rmod = [0 if b in (0, -1) else int(np.fmod(a, b)) for a, b in zip(y, x)]
        assert out["rmod"] == expect_rmod
        assert out["div"] == list(x / 4)
        assert out["fadd"] == list(x.astype(np.float64) + f)
        assert out["abs"] == list(np.abs(x))
        assert out["clip"] == list(np.clip(x, -100, 400))
        assert out["sel"] == list(np.where(y > 0, x, y))
        assert out["isin"] == list(np.isin(x, [42, 2, 5, 700, -20]))


@pytest.mark.parametrize("workers", [1, 4])
def test_filters_equal_numpy(data, workers):
    name, source, x, y, f, words = data
    dv.set_workers(workers)
    lo = int(np.sort(x)[N // 4])
    got = source().filter((col("x") >= lo) & (col("y") < 500) & (col("f") < 50.0)).collect().to_dict()
    keep = (x >= lo) & (y < 500) & (f < 50.0)
    assert got["x"] == list(x[keep])
    assert got["y"] == list(y[keep])
    got = source().filter((col("x") > lo) & (col("x") <= lo + 500)).collect().to_dict()
    assert got["x"] == list(x[(x > lo) & (x <= lo + 500)])
    got = source().filter(col("s") == "ab").collect().to_dict()
    assert got["x"] == list(x[words == "ab"])
    got = source().filter(col("s") != "longer-than-eight").collect().to_dict()
    assert got["x"] == list(x[words != "longer-than-eight"])
    got = source().filter(col("s").is_in(["cd", "b", "zzzzzzzzzz"])).collect().to_dict()
    assert got["x"] == list(x[np.isin(words, ["cd", "b"])])
    got = source().filter(col("x").is_in([int(x[3]), int(x[N - 1])])).collect().to_dict()
    assert got["x"] == list(x[np.isin(x, [x[3], x[N - 1]])])


@pytest.mark.parametrize("workers", [1, 8])
def test_single_condition_filters_equal_numpy(data, workers):
    # One condition alone takes a route of its own: under every operator, at
    # and beyond the column's extremes, the kept rows gathered, passed on to
    # a projection and counted.
    name, source, x, y, f, _ = data
    dv.set_workers(workers)
    ops = [("==", lambda a, b: a == b), ("!=", lambda a, b: a != b), ("<", lambda a, b: a < b),
           ("<=", lambda a, b: a <= b), (">", lambda a, b: a > b), (">=", lambda a, b: a >= b)]
    for v in (int(x[3]), int(np.sort(x)[N // 3]), int(x.min()) - 1, int(x.max())):
        for label, op in ops:
            keep = op(x, v)
            got = source().filter(op(col("x"), v)).collect().to_dict()
            assert got["x"] == list(x[keep]), (name, label, v)
            got = source().filter(op(col("x"), v)).select([(col("y") * 2).alias("z")]).collect().to_dict()
            assert got["z"] == list(y[keep] * 2), (name, label, v)
            got = source().filter(op(col("x"), v)).select([col("y").count().alias("n")]).collect().to_dict()
            assert got["n"] == [int(keep.sum())], (name, label, v)
    for label, op in ops:
        got = source().filter(op(col("f"), 2.5)).collect().to_dict()
        assert got["y"] == list(y[op(f, 2.5)]), (name, label)


def wrapped_sum(a):
    with np.errstate(all="ignore"):
        return int(np.sum(a, dtype=np.int64))


@pytest.mark.parametrize("workers", [1, 8])
def test_counts_and_folds_of_filtered_columns_equal_numpy(data, workers):
    # Counts alone are counted without listing the kept rows; sums and
    # extremes read the kept rows in place: every block narrowed, emptied or
    # kept whole.
    name, source, x, y, f, _ = data
    dv.set_workers(workers)
    lo = int(np.sort(x)[N // 2])
    cases = [
        (col("x") > lo, x > lo),
        (col("x") == int(x[3]), x == x[3]),
        (col("x") > int(x.max()), x > x.max()),
        (col("x") >= int(x.min()), x >= x.min()),
        ((col("x") >= lo) & (col("y") < 200), (x >= lo) & (y < 200)),
        (col("f") < 10.0, f < 10.0),
    ]
    for pred, keep in cases:
        got = source().filter(pred).select([col("x").count().alias("n"), col("y").count().alias("m")]).collect()
        assert got.to_dict() == {"n": [int(keep.sum())], "m": [int(keep.sum())]}, (name, keep.sum())
        got = source().filter(pred).select([
            col("y").sum().alias("ys"), col("x").min().alias("xmin"), col("x").max().alias("xmax"),
            col("f").min().alias("fmin"), col("f").max().alias("fmax"), col("f").sum().alias("fs"),
            col("x").count().alias("n")]).collect().to_dict()
        k = int(keep.sum())
        assert got["n"] == [k]
        assert got["ys"] == [wrapped_sum(y[keep])]
        assert got["xmin"] == [int(x[keep].min()) if k else None]
        assert got["xmax"] == [int(x[keep].max()) if k else None]
        assert got["fmin"] == [float(f[keep].min()) if k else None]
        assert got["fmax"] == [float(f[keep].max()) if k else None]
        assert got["fs"][0] == pytest.approx(float(f[keep].sum()), rel=1e-12, abs=1e-9)


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("store", ["memory", "native"])
def test_counts_and_folds_of_filtered_columns_skip_nulls(store, workers, tmp_path):
    i = np.arange(N)
    x = (i * 13) % 50
    # Every valid value lies above 0 (v) or below it (w), so a null lane read
    # as a stored zero would change the extremes.
    v = [None if j % 7 == 0 else int(j * 3 + 1000) for j in range(N)]
    w = [None if j % 3 == 0 else float(j % 11) - 20.0 for j in range(N)]
    df = DataFrame([Series.int("x", x.tolist()), Series.int("v", v), Series.float("w", w)])
    if store == "native":
        df.write_native(str(tmp_path / "t"))
        source = lambda: dv.scan_native(str(tmp_path / "t"))
    else:
        source = df.lazy
    dv.set_workers(workers)
    vv = [a for a, k in zip(v, x) if k > 20 and a is not None]
    ww = [a for a, k in zip(w, x) if k > 20 and a is not None]
    got = source().filter(col("x") > 20).select([
        col("v").count().alias("vn"), col("x").count().alias("xn"), col("v").sum().alias("vs"),
        col("v").min().alias("vmin"), col("w").max().alias("wmax"), col("w").count().alias("wn")]).collect().to_dict()
    assert got == {"vn": [len(vv)], "xn": [int((x > 20).sum())], "vs": [sum(vv)], "vmin": [min(vv)],
                   "wmax": [max(ww)], "wn": [len(ww)]}
    # Counts alone of a column with nulls, and a filter on the column with nulls.
    got = source().filter(col("x") > 20).select([col("v").count().alias("vn")]).collect().to_dict()
    assert got == {"vn": [len(vv)]}
    got = source().filter(col("v") > 0).select([col("x").count().alias("n"), col("v").count().alias("m")])
    pos = sum(1 for a in v if a is not None and a > 0)
    assert got.collect().to_dict() == {"n": [pos], "m": [pos]}


@pytest.mark.parametrize("store", ["memory", "native"])
def test_null_rows_never_pass_and_fill(store, tmp_path):
    vals = [None if i % 7 == 0 else (i * 13) % 50 for i in range(N)]
    df = DataFrame([Series.int("x", vals)])
    if store == "native":
        df.write_native(str(tmp_path / "t"))
        source = lambda: dv.scan_native(str(tmp_path / "t"))
    else:
        source = df.lazy
    got = source().filter(col("x") != 3).collect().to_dict()["x"]
    assert got == [v for v in vals if v is not None and v != 3]
    got = source().filter((col("x") >= 10) & (col("x") < 20)).collect().to_dict()["x"]
    assert got == [v for v in vals if v is not None and 10 <= v < 20]
    filled = source().with_columns([col("x").fill_null(-1).alias("z")]).collect().to_dict()["z"]
    assert filled == [-1 if v is None else v for v in vals]


@pytest.mark.parametrize("workers", [1, 4])
def test_filters_then_column_moves_equal_numpy(data, workers):
    # A filter followed only by selects and renames gathers the kept rows
    # after the moves, from the surviving columns: dense, one-in-five and
    # sparse (under one row in eight) selections.
    name, source, x, y, f, words = data
    dv.set_workers(workers)
    lo = int(np.sort(x)[N // 4])
    cases = [((col("x") >= lo) & (col("f") < 50.0), (x >= lo) & (f < 50.0)),
             (col("s") == "cd", words == "cd"),
             (col("y") < -900, y < -900)]
    for pred, keep in cases:
        got = (source().filter(pred).select([col("f"), col("x").alias("x2"), col("s")])
               .select([col("x2"), col("s"), col("x2").alias("x3")]).collect())
        assert got.columns == ["x2", "s", "x3"]
        assert got.to_dict() == {"x2": list(x[keep]), "s": list(words[keep]), "x3": list(x[keep])}


@pytest.mark.parametrize("workers", [1, 8])
def test_filters_then_rowwise_projections_equal_numpy(data, workers):
    # Rowwise projections after a filter, computed over every row and
    # gathered after, or over the gathered rows: every row kept, about 70%
    # and 40%, and 30% and 15% (gathered first whatever the setting), with a
    # bare column beside the computed ones.
    name, source, x, y, f, words = data
    dv.set_workers(workers)
    T = dv._dravik._testing
    cases = [(col("f") > -1e9, f > -1e9), (col("y") < 400, y < 400), (col("y") < -200, y < -200),
             (col("y") < -400, y < -400),
             (col("y") > 700, y > 700), ((col("s") == "cd") & (col("y") > 0), (words == "cd") & (y > 0))]
    with np.errstate(all="ignore"):
        want_all = {
            "x": x, "e": x * y + f, "g": x - y * 3, "c": (x > y) & (f < 20.0), "n": -x,
            "w": np.where(f > 0, x, y * 2),
        }
    try:
        for pred, keep in cases:
            want = {k: list(v[keep]) for k, v in want_all.items()}
            for on in (True, False):
                T.set_dense_projections(on)
                got = source().filter(pred).select([
                    col("x"), (col("x") * col("y") + col("f")).alias("e"), (col("x") - col("y") * 3).alias("g"),
                    ((col("x") > col("y")) & (col("f") < 20.0)).alias("c"), (-col("x")).alias("n"),
                    dv.if_else(col("f") > 0, col("x"), col("y") * 2).alias("w"),
                ]).collect().to_dict()
                assert got == want, (pred, on)
                # A second projection on the first one's results.
                got = (source().filter(pred).with_columns([(col("x") + col("y")).alias("t")])
                       .select([(col("t") * 2).alias("u"), col("s")]).collect().to_dict())
                assert got == {"u": list(((x + y) * 2)[keep]), "s": list(words[keep])}, (pred, on)
    finally:
        T.set_dense_projections(True)


@pytest.mark.parametrize("workers", [1, 8])
def test_filter_then_rowwise_projection_over_nulls(workers):
    vals = [None if i % 7 == 0 else i * 3 for i in range(N)]
    key = [(i * 104729) % 2001 for i in range(N)]
    dv.set_workers(workers)
    T = dv._dravik._testing
    df = DataFrame([Series.int("v", vals), Series.int("k", key)])
    try:
        for bound in (300, 1500):
            keep = [i for i in range(N) if key[i] < bound]
            want = {"a": [None if vals[i] is None else vals[i] + key[i] for i in keep],
                    "z": [-1 if vals[i] is None else vals[i] for i in keep],
                    "m": [vals[i] is None for i in keep]}
            for on in (True, False):
                T.set_dense_projections(on)
                got = df.lazy().filter(col("k") < bound).select([
                    (col("v") + col("k")).alias("a"), col("v").fill_null(-1).alias("z"),
                    col("v").is_null().alias("m")]).collect().to_dict()
                assert got == want, (bound, on)
    finally:
        T.set_dense_projections(True)


@pytest.mark.parametrize("workers", [1, 4])
def test_filter_then_select_keeps_nulls(workers, tmp_path):
    vals = [None if i % 7 == 0 else i * 3 for i in range(N)]
    key = [(i * 104729) % 2001 for i in range(N)]
    dv.set_workers(workers)
    df = DataFrame([Series.int("v", vals), Series.int("k", key)])
    for bound in (100, 1500):  # sparse and dense
        got = df.lazy().filter(col("k") < bound).select([col("v").alias("w")]).collect().to_dict()
        assert got == {"w": [v for v, k in zip(vals, key) if k < bound]}


# ---- arithmetic over exact runs whose values wrap ----
#
# Columns built from ranges and other exact steps are held as runs; arithmetic
# that carries a run past the 64-bit range gives the wrapped values numpy
# gives, and min/max see the true extremes, from every source, into every sink.

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
WRAPS = {
    "hash": (list(range(100000)), lambda x: x * 6364136223846793005),
    "add_max": (list(range(100000)), lambda x: x + I64_MAX),
    "mul_2_62": (list(range(100000)), lambda x: x * 2**62),
    "neg": ([I64_MIN, I64_MIN + 1, I64_MIN + 2], lambda x: -x),
    "abs": ([I64_MIN, I64_MIN + 1, I64_MIN + 2], lambda x: x.abs() if isinstance(x, dv.Expr) else np.abs(x)),
    "rsub": ([I64_MIN, I64_MIN + 127], lambda x: 7 - x),
    "double": ([-(2**62), 0, 2**62], lambda x: x + x),
    "affine": ([-(2**62), 0, 2**62], lambda x: x * 2 + 1),
    "max_end": ([2**63 - 2, 2**63 - 3, 2**63 - 4], lambda x: x + 2),
}


@pytest.fixture(scope="module", params=[(c, s) for c in WRAPS for s in ("memory", "native", "csv")],
                ids=lambda p: f"{p[0]}-{p[1]}")
def wrap_case(request, tmp_path_factory):
    case, store = request.param
    values, op = WRAPS[case]
    df = DataFrame([Series.int("x", values)])
    if store == "memory":
        source = df.lazy
    else:
        path = str(tmp_path_factory.mktemp("wrap") / f"{case}.{store}")
        if store == "native":
            df.write_native(path)
            source = lambda: dv.scan_native(path)
        else:
            df.write_csv(path)
            source = lambda: dv.scan_csv(path)
    with np.errstate(over="ignore"):
        want = op(np.array(values, dtype=np.int64)).astype(np.int64)
    return source, op, want


@pytest.mark.parametrize("workers", [1, 8])
def test_runs_that_wrap_give_the_wrapped_values(wrap_case, workers, optimizer, tmp_path):
    source, op, want = wrap_case
    dv.set_workers(workers)
    plan = source().select([op(col("x")).alias("h")])
    assert plan.collect().to_dict()["h"] == want.tolist()
    out = str(tmp_path / "out")
    plan.collect_to_native(out)
    assert DataFrame.read_native(out).to_dict()["h"] == want.tolist()
    got = source().select([op(col("x")).max().alias("hi"), op(col("x")).min().alias("lo")]).collect().to_dict()
    assert got == {"hi": [int(want.max())], "lo": [int(want.min())]}
