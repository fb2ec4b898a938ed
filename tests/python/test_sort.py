"""Sorting from Python: one row order on every route (radix codes, comparison
runs, parallel runs, a sort's slice), at one and at eight workers, progress
of the sort phase and the missing-column error."""

import math
import struct

import pytest

import dravik as dv
from dravik import DataFrame, QueryCtx, SchemaError, Series, col


def rows(n):
    ks = [(i * 7919) % 1009 for i in range(n)]
    return DataFrame([
        Series.int("a", [k % 13 if k % 17 else None for k in ks]),
        Series.string("b", [f"key-{k:06d}-long" if k % 5 else f"k{k}" for k in ks]),
        Series.float("c", [k / 3 if k % 7 else None for k in ks]),
        Series.int("row", list(range(n))),
    ])


def reference(d, keys, descending):
    """Stable reference order: nulls first ascending, last descending."""
    order = list(range(len(d["row"])))
    for key, desc in reversed(list(zip(keys, descending))):
        vals = d[key]
        present = [i for i in order if vals[i] is not None]
        nulls = [i for i in order if vals[i] is None]
        present.sort(key=lambda i: vals[i], reverse=desc)
        order = present + nulls if desc else nulls + present
    return order


@pytest.mark.parametrize("n", [1000, 300_000])
@pytest.mark.parametrize("keys,descending", [
    (["a"], [False]),
    (["a", "row"], [True, False]),
    (["b"], [False]),
    (["a", "b"], [False, True]),
    (["c"], [True]),
])
def test_row_order_on_every_route(n, keys, descending):
    df = rows(n)
    d = df.to_dict()
    order = reference(d, keys, descending)
    want = {name: [vals[i] for i in order] for name, vals in d.items()}
    lf = df.lazy().sort(keys, descending=descending)
    dv.set_workers(1)
    one = lf.collect().to_dict()
    dv.set_workers(8)
    eight = lf.collect().to_dict()
    dv.set_workers(0)
    assert one == want
    assert eight == want


def test_sort_slice_and_float_total_order():
    df = rows(2000)
    want = reference(df.to_dict(), ["b", "row"], [False, False])[300:310]
    got = df.lazy().sort(["b", "row"]).slice(300, 10).collect().to_dict()["row"]
    assert got == want
    f = DataFrame([Series.float("x", [float("nan"), 1.0, -0.0, 0.0, -float("nan")])])
    out = f.lazy().sort("x").collect().to_dict()["x"]
    assert math.isnan(out[0]) and math.copysign(1, out[0]) < 0
    assert math.copysign(1, out[1]) < 0 and out[1] == 0
    assert math.copysign(1, out[2]) > 0 and out[2] == 0
    assert out[3] == 1.0 and math.isnan(out[4])


def total_order(x):
    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return bits ^ 0x7FFFFFFFFFFFFFFF if bits < 0 else bits


NAN = float("nan")


@pytest.mark.parametrize("f", [
    [0.0, -0.0, 1.0],
    [0.0] * 2048 + [-0.0] * 5 + [1.0],
    [-1.0] * 2047 + [0.0, -0.0, 1.0],
    [NAN, -0.0, 0.0, -NAN, 1.0],
    [1.0] * 2048 + [-NAN, 2.0],
])
def test_signed_zeros_and_nans_sort_alike_on_every_route(f):
    """The order of -0.0 before +0.0 (and NaNs by sign) holds within a block
    and across a block bound, for one key, two keys and a sort's head."""
    want = sorted(range(len(f)), key=lambda i: total_order(f[i]))
    df = DataFrame([Series.float("f", f), Series.int("rid", list(range(len(f))))])
    try:
        for workers in (1, 8):
            dv.set_workers(workers)
            assert df.lazy().sort("f").collect().to_dict()["rid"] == want, workers
            assert df.lazy().sort(["f", "rid"]).collect().to_dict()["rid"] == want, workers
            assert df.lazy().sort("f").head(3).collect().to_dict()["rid"] == want[:3], workers
    finally:
        dv.set_workers(0)


def test_sort_progress_and_missing_column():
    df = DataFrame([Series.int("a", [3, 1, 2]), Series.int("b", [1, 2, 3]), Series.string("s", ["x", "y", "z"])])
    ctx = QueryCtx()
    out = df.lazy().sort(["a", "b"], descending=[False, True]).collect(ctx)
    assert out.to_dict()["a"] == [1, 2, 3]
    assert ctx.progress()[2:4] == (3, 3)
    with pytest.raises(SchemaError, match="^column 'nope' not found$"):
        df.lazy().sort("nope").collect()


def test_top_k_past_256_rows_is_the_sorts_head():
    df = rows(5000)
    d = df.to_dict()
    top = df.lazy().top_k(300, "a").collect().to_dict()["row"]
    bottom = df.lazy().bottom_k(300, "a").collect().to_dict()["row"]
    assert top == reference(d, ["a"], [True])[:300]
    assert bottom == reference(d, ["a"], [False])[:300]


def test_collect_to_native_of_a_sort_writes_rows_in_order(tmp_path, monkeypatch):
    """A plan ending in a sort streams its sorted rows into the table, at one
    and at eight workers, and beyond the memory budget through spilled runs
    that leave no spill directory behind."""
    from dravik._dravik import _testing

    monkeypatch.setenv("TMPDIR", str(tmp_path))
    src = str(tmp_path / "src")
    rows(50_000).write_native(src)
    lf = (dv.scan_native(src).filter(col("row") > 100)
          .with_columns([(col("row") * 2).alias("twice")])
          .sort(["a", "b"], descending=[False, True]))
    want = lf.collect().to_dict()
    assert want["row"] == [r for r in reference(rows(50_000).to_dict(), ["a", "b"], [False, True]) if r > 100]
    try:
        for workers in (1, 8):
            dv.set_workers(workers)
            out = str(tmp_path / f"sorted{workers}")
            assert lf.collect_to_native(out) is None
            assert DataFrame.read_native(out).to_dict() == want
        _testing.set_memory_budget(200_000)
        out = str(tmp_path / "external")
        lf.collect_to_native(out)
        assert DataFrame.read_native(out).to_dict() == want
        assert lf.collect().to_dict() == want
    finally:
        _testing.set_memory_budget(0)
        dv.set_workers(0)
    assert list(tmp_path.glob("dravik-spill-*")) == []
    # A sort followed by a slice goes through the in-memory route, same rows.
    sliced = str(tmp_path / "sliced")
    lf.slice(1000, 20).collect_to_native(sliced)
    assert DataFrame.read_native(sliced).to_dict() == lf.slice(1000, 20).collect().to_dict()
