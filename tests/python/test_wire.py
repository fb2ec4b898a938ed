"""The plan wire form from Python: LazyFrame.serialize and LazyFrame.deserialize
round-trip plans over every file source byte for byte (same explain text,
same result), and refuse malformed, truncated, trailing and too-deep input
with SchemaError "type mismatch"."""
import struct

import pytest

import dravik as dv
from dravik import DataFrame, Series, col


def _frame(n=50):
    return DataFrame([
        Series.int("k", [i % 5 for i in range(n)]),
        Series.float("x", [i * 0.5 for i in range(n)]),
        Series.string("s", [f"v{i % 7}" for i in range(n)]),
    ])


def _write_dataset(root, frame):
    """A dataset of two segments keyed on column 0 ("k")."""
    root.mkdir()
    halves = [(0, 2), (3, 4)]
    cols = [("k", 1), ("x", 2), ("s", 3)]
    for i, (lo, hi) in enumerate(halves):
        part = frame.lazy().filter((col("k") >= lo) & (col("k") <= hi)).collect()
        part.write_native(str(root / f"seg{i}"))
    b = b"dvkset\0\0" + struct.pack("<HII", 1, 0, len(cols))
    for name, kind in cols:
        b += struct.pack("<I", len(name)) + name.encode() + bytes([kind, 0])
    b += struct.pack("<I", len(halves))
    for i, (lo, hi) in enumerate(halves):
        d = f"seg{i}".encode()
        b += struct.pack("<I", len(d)) + d + struct.pack("<Qqq", 0, lo, hi)
    (root / "dataset.dvk").write_bytes(b)


@pytest.fixture
def sources(tmp_path):
    df = _frame()
    out = {}
    p = str(tmp_path / "t.csv")
    df.write_csv(p)
    out["csv"] = lambda: dv.scan_csv(p)
    n = str(tmp_path / "native")
    df.write_native(n)
    out["native"] = lambda: dv.scan_native(n)
    _write_dataset(tmp_path / "ds", df)
    out["dataset"] = lambda: dv.scan_native(str(tmp_path / "ds"))
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
        q = str(tmp_path / "t.parquet")
        pq.write_table(pa.table(df.to_dict()), q)
        out["parquet"] = lambda: dv.scan_parquet(q)
    except ImportError:
        pass
    return out


def _queries(scan):
    yield scan().select([col("k"), (col("x") * 2).alias("y")])
    yield scan().filter((col("x") > 3.0) & col("s").str_contains("^v[12]")).sort("x", descending=True).slice(1, 6)
    yield scan().group_by("k").agg([col("x").sum().alias("sx"), col("x").mean().alias("m"), col("s").n_unique()])
    yield scan().inner_join(scan().select([col("k"), col("s").alias("s2")]).head(3), [("k", "k")])
    yield dv.concat([scan().head(4), scan().filter(col("k") == 1)]).with_columns([col("x").cum_sum().alias("c")])


@pytest.mark.parametrize("source", ["csv", "native", "parquet", "dataset"])
def test_plans_round_trip_byte_for_byte(sources, source):
    if source not in sources:
        pytest.skip("pyarrow is not installed")
    for lf in _queries(sources[source]):
        b = lf.serialize()
        assert b[:5] == b"DVKP\x01"
        back = dv.LazyFrame.deserialize(b)
        assert back.serialize() == b
        assert back.explain() == lf.explain()
        assert back.collect().to_dict() == lf.collect().to_dict()


def test_the_select_example_bytes(tmp_path):
    p = str(tmp_path / "t")
    DataFrame([Series.int("a", [1, 2])]).write_native(p)
    b = dv.scan_native(p).select([col("a")]).serialize()
    path = p.encode()
    assert b == (b"DVKP\x01\x01\x00\x02" + bytes([len(path)]) + path + b"\x01\x01a\x01\x01\x01a\x01\x00\x00\x00"
                 + b"\x01\x00\x01a")


def test_refusals(tmp_path):
    p = str(tmp_path / "t")
    _frame().write_native(p)
    good = dv.scan_native(p).filter(col("k") > 1).serialize()
    scan = dv.scan_native(p).serialize()[5:]
    bad = [
        b"DVKP",
        b"DVK",
        b"DVKP\x02" + good[5:],
        good + b"\x00",
        good[:-1],
        b"XVKP" + good[4:],
        # a million nested Not tags where the predicate goes
        b"DVKP\x01\x03" + scan + b"\x05" * 1_000_000 + b"\x00\x01k",
        # a plan that decodes but names a column the scan does not have
        good.replace(b"\x00\x01k\x01", b"\x00\x01q\x01"),
    ]
    for b in bad:
        with pytest.raises(dv.SchemaError, match="^type mismatch$"):
            dv.LazyFrame.deserialize(b)
    with pytest.raises(TypeError):
        dv.LazyFrame.deserialize(bytearray(good))

    class Sub(bytes):
        pass
    assert dv.LazyFrame.deserialize(Sub(good)).serialize() == good


def test_in_memory_frames_and_stored_errors_do_not_serialize(tmp_path):
    with pytest.raises(dv.SchemaError, match="^type mismatch$"):
        _frame().lazy().serialize()
    p = str(tmp_path / "t")
    _frame().write_native(p)
    with pytest.raises(dv.SchemaError, match="not found"):
        dv.scan_native(p).select([col("nope")]).serialize()
