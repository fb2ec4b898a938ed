"""Lazy plans from Python: builders store their errors, collect runs through the
engine with progress and cancellation, concat, and the module's public names."""

import threading
import time

import pytest

import dravik as dv
from dravik import CancelledError, DataFrame, LazyFrame, QueryCtx, SchemaError, Series, col, concat


def frame(n, seed=7):
    xs = [(i * 7919 + seed) % 100003 for i in range(n)]
    return DataFrame([
        Series.int("x", xs),
        Series.float("f", [x / 7 if x % 11 else None for x in xs]),
        Series.string("s", [f"k{x % 17}" for x in xs]),
    ])


def test_filter_collects_rows():
    df = DataFrame([Series.int("x", [1, 2, None, 4])])
    assert df.lazy().filter(col("x") > 1).collect().to_dict() == {"x": [2, 4]}


def test_worker_counts_agree():
    lf = (frame(100_000).lazy()
          .filter((col("x") % 3 == 1) & col("f").is_not_null())
          .with_columns([(col("x") * 2 + 1).alias("y"), (col("f") * col("x")).alias("g")])
          .select(["x", "y", "g", "s"]))
    dv.set_workers(1)
    one = lf.collect().to_dict()
    dv.set_workers(8)
    eight = lf.collect().to_dict()
    assert one == eight
    assert len(one["x"]) > 20_000
    assert all(y == 2 * x + 1 for x, y in zip(one["x"], one["y"]))


def test_public_names_in_start_up_order():
    names = dv.__all__
    assert names[:12] == ["DravikError", "SchemaError", "ComputeError", "CancelledError", "Expr", "When",
                          "WhenThen", "Series", "DataFrame", "LazyFrame", "GroupBy", "QueryCtx"]
    order = ["col", "lit", "scan_csv", "csv_to_native", "scan_native", "scan_parquet", "set_workers",
             "effective_workers", "corr", "if_else", "when", "coalesce", "time_lit", "concat", "from_arrow"]
    present = [n for n in order if n in names]
    assert names[12:] == present
    assert "concat" in names


# ---- collect and QueryCtx ----

def test_collect_ctx_argument():
    lf = frame(10).lazy()
    with pytest.raises(TypeError) as e:
        lf.collect(5)
    assert "QueryCtx" in str(e.value) and e.value.__notes__ == ["while processing 'ctx'"]
    assert lf.collect(None).shape == lf.collect().shape == (10, 3)


def test_query_ctx_progress_and_cancel():
    ctx = QueryCtx()
    assert ctx.progress() == (0, 0, 0, 0, 0) and not ctx.is_cancelled()
    out = frame(5000).lazy().filter(col("x") > 50_000).collect(ctx)
    assert ctx.progress() == (0, 1, 3, 3, out.shape[0])
    ctx.cancel()
    ctx.cancel()
    assert ctx.is_cancelled()
    with pytest.raises(CancelledError, match="^query cancelled$"):
        frame(10).lazy().collect(ctx)
    with pytest.raises(TypeError):
        QueryCtx(1)


def test_cancel_from_another_thread():
    df = frame(100_000)
    for _ in range(7):
        df.append(df)  # 12.8 million rows
    lf = df.lazy().with_columns([(col("x") * col("f") + col("x") % 7).alias(f"c{i}") for i in range(6)])
    lf = lf.filter(col("c0") > 0)
    ctx = QueryCtx()
    outcome = []

    def run():
        try:
            lf.collect(ctx)
            outcome.append("finished")
        except CancelledError as e:
            outcome.append(str(e))

    dv.set_workers(1)
    t = threading.Thread(target=run)
    t.start()
    while t.is_alive() and ctx.progress()[2] == 0:
        pass
    ctx.cancel()
    t.join()
    assert outcome == ["query cancelled"]


@pytest.mark.parametrize("workers", [1, 8])
def test_cancel_midway_never_returns_a_partial_result(workers):
    # A grouped distinct count of text and a window broadcast and rank,
    # cancelled at points through their run: each collect either raises
    # CancelledError or returns the whole answer, and the engine answers the
    # next query in full.
    n = 300_000
    keys = [(i * 7919) % (n // 4) for i in range(n)]
    df = DataFrame([Series.int("k", keys), Series.int("v", [(i * 31) % n for i in range(n)]),
                    Series.string("s", [f"s{(i * 31) % n}" for i in range(n)])])
    lf = df.lazy()
    queries = [lf.group_by("k").agg([col("s").n_unique().alias("u")]).sort("k"),
               lf.select([col("k"), col("v").sum().over("k").alias("w"), col("v").rank().over("k").alias("r")])]
    dv.set_workers(workers)
    for q in queries:
        want = q.collect().to_dict()
        t0 = time.monotonic()
        q.collect()
        full = time.monotonic() - t0
        for frac in (0.1, 0.3, 0.6, 0.9):
            ctx = QueryCtx()
            timer = threading.Timer(full * frac, ctx.cancel)
            timer.start()
            try:
                got = q.collect(ctx).to_dict()
                assert got == want
            except CancelledError as e:
                assert str(e) == "query cancelled"
            timer.join()
        assert q.collect().to_dict() == want


# ---- stored errors ----

def test_stored_errors_travel_and_show():
    lf = frame(10).lazy().select([col("zz") + 1])
    assert repr(lf) == "LazyFrame(error=SchemaError: column 'zz' not found)"
    later = lf.filter(col("x") > 1).sort("x").head(2)
    with pytest.raises(SchemaError, match="^column 'zz' not found$"):
        later.collect()
    with pytest.raises(SchemaError, match="^column 'zz' not found$"):
        later.explain()


def test_poisoned_lazy_frame_renders_its_error():
    from dravik._dravik import _testing

    lf = frame(3).lazy()
    with pytest.raises(BaseException) as e:
        _testing.stop_while_lazy_locked(lf)
    assert not isinstance(e.value, Exception)
    assert repr(lf) == "LazyFrame(error=RuntimeError: a Dravik object lock was poisoned)"
    for use in (lf.collect, lf.explain, lambda: lf.head(1), lambda: concat([lf])):
        with pytest.raises(RuntimeError, match="a Dravik object lock was poisoned"):
            use()


def test_agg_of_missing_column_raises_only_when_needed():
    gb = frame(10).lazy().group_by("s")
    lf = gb.agg([col("nope").sum()])
    with pytest.raises(SchemaError, match="^column 'nope' not found$"):
        lf.explain()
    # A missing key column is reported before a missing aggregate column.
    with pytest.raises(SchemaError, match="^column 'k0' not found$"):
        frame(10).lazy().group_by([col("k0")]).agg(col("nope").sum()).explain()
    assert "GROUPBY" in gb.agg(col("x").count()).explain()


@pytest.mark.parametrize("build", [
    lambda lf: lf.sort("zz"),
    lambda lf: lf.top_k(3, "zz"),
    lambda lf: lf.drop_nulls(["x", "zz"]),
    lambda lf: lf.inner_join(lf, [("x", "zz")]),
    lambda lf: lf.join_asof(lf, ("zz", "x")),
])
def test_missing_columns_are_stored(build):
    lf = build(frame(10).lazy())
    assert isinstance(lf, LazyFrame)
    with pytest.raises(SchemaError, match="^column 'zz' not found$"):
        lf.explain()


def test_first_error_wins():
    lf = frame(10).lazy()
    left, right = lf.select("zz"), lf.select("yy")
    with pytest.raises(SchemaError, match="'zz'"):
        left.inner_join(right, [("x", "x")]).explain()
    with pytest.raises(SchemaError, match="'lk'"):
        lf.left_join(lf, [("lk", "rk")]).explain()
    with pytest.raises(SchemaError, match="'zz'"):
        left.select("x").filter(col("qq") > 1).explain()
    with pytest.raises(SchemaError, match="'zz'"):
        lf.select([col("zz") + col("yy")]).explain()


def test_builder_shapes():
    lf = frame(10).lazy()
    assert lf.top_k(0, "x").explain() == lf.top_k(0, ["x"]).explain()
    assert "SORT" in lf.top_k(2, "x").explain() and "SLICE" in lf.bottom_k(2, "x").explain()
    assert lf.drop_nulls(["f"]).collect().shape[0] < 10
    assert lf.slice(2, 3).collect().to_dict()["x"] == lf.collect().to_dict()["x"][2:5]
    assert lf.head().collect().shape == (5, 3)


@pytest.mark.parametrize("call, exc, text", [
    (lambda lf: lf.sort(["x", "f"], [True]), TypeError, "descending list must match the sort column count"),
    (lambda lf: lf.drop_nulls([]), TypeError, "drop_nulls: subset must name at least one column"),
    (lambda lf: lf.group_by_bar("x", "5min"), ValueError, 'invalid duration: 5min (use e.g. "250ms"'),
    (lambda lf: lf.join_asof(lf, ("x", "x"), strategy="Backward"), ValueError,
     "strategy must be 'backward', 'forward', or 'nearest', got Backward"),
    (lambda lf: lf.join_asof(lf, ("x", "x"), tolerance="1s"), ValueError, "requires a Timestamp on-key"),
    (lambda lf: lf.join_asof(lf, ("x", "x"), tolerance=0), ValueError, "tolerance must be positive"),
    (lambda lf: lf.join_asof(lf, ("x", "x"), tolerance=1.5), ValueError, "a duration string or an int"),
    (lambda lf: lf.join_asof(lf, ("zz", "x"), tolerance=1), SchemaError, "join_asof: no column zz"),
])
def test_call_time_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call(frame(10).lazy())
    assert text in str(e.value)


@pytest.mark.parametrize("on", ["x", ["x"], [("x",)]])
def test_join_keys_must_be_pairs(on):
    lf = frame(10).lazy()
    with pytest.raises(TypeError) as e:
        lf.inner_join(lf, on)
    assert e.value.__notes__ == ["while processing 'on'"]


# ---- concat ----

def test_concat():
    a, b = frame(3, seed=1), frame(4, seed=2)
    out = concat([a.lazy(), b.lazy()]).collect().to_dict()
    assert out["x"] == a.to_dict()["x"] + b.to_dict()["x"]
    assert concat((a.lazy(),)).collect().shape == (3, 3)
    with pytest.raises(SchemaError, match="^type mismatch$"):
        concat([]).collect()
    for bad in ((lf for lf in [a.lazy()]), [a], "ab"):
        with pytest.raises(TypeError) as e:
            concat(bad)
        assert e.value.__notes__ == ["while processing 'frames'"]
    # The earliest stored error wins.
    err2 = a.lazy().select("zz")
    err3 = a.lazy().select("yy")
    with pytest.raises(SchemaError, match="'zz'"):
        concat([a.lazy(), err2, err3]).collect()
