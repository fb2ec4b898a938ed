"""Columnar interchange files written by pyarrow, read through the reader's
test hooks: footers against ``pq.read_metadata``, kinds and conversions,
statistics in engine units, PLAIN pages and dictionaries against the column,
summaries, refusals and the Snappy decoder."""

import datetime
import itertools
import os
import random
import struct

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import dravik
from dravik import _dravik

T = _dravik._testing

ROWS = 300
CODECS = {"none": 0, "snappy": 1, "zstd": 6}
FACTOR = {"s": 1_000_000_000, "ms": 1_000_000, "us": 1_000, "ns": 1}


def typed_columns(nulls):
    """Every mapped type, ROWS values; every 7th null when asked."""
    def arr(values, t):
        if nulls:
            values = [None if i % 7 == 3 else v for i, v in enumerate(values)]
        return pa.array(values, t)

    r = range(ROWS)
    return {
        "b": arr([i % 3 == 0 for i in r], pa.bool_()),
        "i8": arr([(i * 37) % 256 - 128 for i in r], pa.int8()),
        "i16": arr([(i * 997) % 65536 - 32768 for i in r], pa.int16()),
        "i32": arr([(i * 7919) - 1_000_000 for i in r], pa.int32()),
        "i64": arr([(i * 1_000_000_007) - 10**11 for i in r], pa.int64()),
        "u8": arr([(i * 37) % 256 for i in r], pa.uint8()),
        "u16": arr([(i * 997) % 65536 for i in r], pa.uint16()),
        "u32": arr([(i * 2_654_435_761) % 2**32 for i in r], pa.uint32()),
        "u64": arr([(i * 11_400_714_819_323_198_485) % 2**64 for i in r], pa.uint64()),
        "d": arr([i * 97 - 10_000 for i in r], pa.date32()),
        "t32": arr([(i * 123_457) % 86_400_000 for i in r], pa.time32("ms")),
        "t64": arr([(i * 123_456_791) % 86_400_000_000 for i in r], pa.time64("us")),
        "ts_ms": arr([i * 3_600_000 * 7 for i in r], pa.timestamp("ms")),
        "ts_us": arr([i * 3_600_000_000 - 10**12 for i in r], pa.timestamp("us")),
        "ts_ns": arr([i * 10**15 for i in r], pa.timestamp("ns")),
        "f32": arr([i * 0.25 - 7.5 for i in r], pa.float32()),
        "f64": arr([i * 1.0e3 / 7.0 for i in r], pa.float64()),
        # Few distinct values, so dictionary pages stay in use.
        "s": arr([["alpha", "b", "", "δέλτα", "a much longer text value"][i % 5] for i in r], pa.string()),
    }


MATRIX = list(itertools.product([False, True], ["none", "snappy", "zstd"], [False, True], ["1.0", "2.0"],
                                 [False, True]))


def matrix_id(p):
    nulls, codec, dic, ver, stats = p
    return f"{'nulls' if nulls else 'full'}-{codec}-{'dict' if dic else 'plain'}-v{ver[0]}-{'stats' if stats else 'nostats'}"


@pytest.fixture(scope="module")
def matrix_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("pqmatrix")
    out = {}
    for p in MATRIX:
        nulls, codec, dic, ver, stats = p
        path = str(d / (matrix_id(p) + ".parquet"))
        pq.write_table(pa.table(typed_columns(nulls)), path, compression=codec, use_dictionary=dic,
                       data_page_version=ver, write_statistics=stats, row_group_size=120, data_page_size=256)
        out[p] = path
    return out


def engine_values(arr):
    """A pyarrow array's values in engine units (None for nulls)."""
    t = arr.type
    if pa.types.is_timestamp(t):
        f = FACTOR[t.unit]
        return [None if v is None else v * f for v in arr.cast(pa.int64()).to_pylist()]
    if pa.types.is_time(t):
        f = FACTOR[t.unit]
        return [None if v is None else v * f for v in arr.cast(pa.int32() if t.bit_width == 32 else pa.int64()).to_pylist()]
    if pa.types.is_date32(t):
        return arr.cast(pa.int32()).to_pylist()
    if t == pa.uint64():
        return [None if v is None else (v - 2**64 if v >= 2**63 else v) for v in arr.to_pylist()]
    if t == pa.float32():
        return [None if v is None else struct.unpack("<f", struct.pack("<f", v))[0] for v in arr.to_pylist()]
    if pa.types.is_boolean(t):
        return [None if v is None else int(v) for v in arr.to_pylist()]
    return arr.to_pylist()


def engine_scalar(scalar, t):
    return engine_values(pa.array([scalar], t))[0]


@pytest.mark.parametrize("p", MATRIX, ids=matrix_id)
def test_matrix_against_pyarrow(matrix_files, p):
    path = matrix_files[p]
    _nulls, codec, dic, _ver, stats = p
    footer = T.parquet_footer(path)
    md = pq.read_metadata(path)
    pf = pq.ParquetFile(path)
    assert [c["name"] for c in footer["columns"]] == md.schema.names
    assert len(footer["row_groups"]) == md.num_row_groups > 1
    for g, rg in enumerate(footer["row_groups"]):
        prg = md.row_group(g)
        assert rg["num_rows"] == prg.num_rows
        table = pf.read_row_group(g)
        for c, (col, chunk) in enumerate(zip(footer["columns"], rg["columns"])):
            pc = prg.column(c)
            assert chunk["codec"] == CODECS[codec]
            assert chunk["data_page_offset"] == pc.data_page_offset
            assert chunk["total_compressed_size"] == pc.total_compressed_size
            if pc.has_dictionary_page:
                assert chunk["dictionary_page_offset"] == pc.dictionary_page_offset
            expected = engine_values(table.column(c).combine_chunks())
            if stats:
                assert chunk["null_count"] == pc.statistics.null_count
                st = pc.statistics
                if col["kind"] != "Bool" and col["name"] != "u64" and st.has_min_max:
                    t = table.schema.field(c).type
                    assert chunk["decoded_min"] == engine_scalar(st.min, t)
                    assert chunk["decoded_max"] == engine_scalar(st.max, t)
            else:
                assert chunk["null_count"] is None and chunk["decoded_min"] is None
            if col["name"] == "u64":
                assert chunk["decoded_min"] is None and chunk["decoded_max"] is None
            pages = T.parquet_chunk(path, g, c)
            present = [v for v in expected if v is not None]
            if all(pg["encoding"] == 0 for pg in pages["pages"]):
                levels = [lv for pg in pages["pages"] for lv in pg["levels"]]
                assert levels == [0 if v is None else 1 for v in expected]
                assert [v for pg in pages["pages"] for v in pg["values"]] == present
            if pages["dictionary"] is not None:
                assert dic
                assert sorted(set(pages["dictionary"])) == sorted(set(present))
            assert sum(pg["num_values"] for pg in pages["pages"]) == rg["num_rows"]


def test_kinds_and_conversions(matrix_files):
    cols = {c["name"]: c for c in T.parquet_footer(matrix_files[MATRIX[0]])["columns"]}
    expect = {
        "b": ("Bool", 0, 0), "i8": ("Int", 1, 0), "i64": ("Int", 2, 0), "u8": ("Int", 1, 1), "u16": ("Int", 1, 1),
        "u32": ("Int", 1, 1), "u64": ("Int", 2, 0), "d": ("Date", 1, 0), "t32": ("Time", 1, 2),
        "t64": ("Time", 2, 2), "ts_ms": ("Timestamp", 2, 2), "ts_us": ("Timestamp", 2, 2),
        "ts_ns": ("Timestamp", 2, 2), "f32": ("Float", 4, 3), "f64": ("Float", 5, 0), "s": ("Str", 6, 0),
    }
    for name, (kind, physical, conversion) in expect.items():
        c = cols[name]
        assert (c["kind"], c["physical_type"], c["conversion"]) == (kind, physical, conversion), name
    assert cols["ts_us"]["factor"] == 1_000
    assert cols["t32"]["factor"] == 1_000_000
    assert cols["ts_ns"]["factor"] == 1


def test_summary_against_pyarrow(tmp_path):
    path = str(tmp_path / "s.parquet")
    cols = typed_columns(True)
    pq.write_table(pa.table({"x": cols["i64"], "s": cols["s"], "f": cols["f64"]}), path, row_group_size=70)
    xs = [v for v in cols["i64"].to_pylist() if v is not None]
    got = T.parquet_summary(path, [("x", "Int"), ("s", "Str"), ("f", "Float")])
    assert got[0] == (True, len(xs), min(xs), max(xs))
    assert got[1][:2] == (True, len(xs))
    assert got[2][2:] == ("unavailable", "unavailable")
    # A directory of two files folds both.
    d = tmp_path / "ds"
    d.mkdir()
    pq.write_table(pa.table({"x": pa.array([4, 9], pa.int64())}), str(d / "a.parquet"))
    pq.write_table(pa.table({"x": pa.array([2, None], pa.int64())}), str(d / "b.parquet"))
    assert T.parquet_summary(str(d), [("x", "Int")]) == [(True, 3, 2, 9)]


def test_timestamp_out_of_nanosecond_range(tmp_path):
    path = str(tmp_path / "far.parquet")
    far = datetime.datetime(3000, 1, 1)
    pq.write_table(pa.table({"t": pa.array([far], pa.timestamp("ms"))}), path, use_dictionary=False)
    assert T.parquet_footer(path)["row_groups"][0]["columns"][0]["decoded_max"] is None
    with pytest.raises(dravik.ComputeError, match="^format error: value out of the nanosecond range$"):
        T.parquet_chunk(path, 0, 0)
    # The eager read of the same PLAIN page, after values in range.
    near = datetime.datetime(2000, 1, 1)
    pq.write_table(pa.table({"t": pa.array([near] * 5 + [far], pa.timestamp("ms"))}), path, use_dictionary=False)
    with pytest.raises(dravik.ComputeError, match="^format error: value out of the nanosecond range$"):
        dravik.DataFrame.read_parquet(path)


def test_uint64_statistics_unused(tmp_path):
    path = str(tmp_path / "u.parquet")
    pq.write_table(pa.table({"w": pa.array([1, 2**63 + 5], pa.uint64())}), path)
    chunk = T.parquet_footer(path)["row_groups"][0]["columns"][0]
    assert chunk["min"] is not None and chunk["decoded_min"] is None and chunk["decoded_max"] is None
    assert T.parquet_summary(path, [("w", "Int")])[0][2:] == ("unavailable", "unavailable")
    values = T.parquet_chunk(path, 0, 0)["pages"]
    assert [v for pg in values if pg["values"] for v in pg["values"]] in ([], [1, -(2**63) + 5])


def refuse(path):
    with pytest.raises(dravik.ComputeError) as e:
        T.parquet_footer(path)
    return str(e.value)


def test_refusals(tmp_path):
    p = str(tmp_path / "list.parquet")
    pq.write_table(pa.table({"l": pa.array([[1, 2], [3]], pa.list_(pa.int64()))}), p)
    assert refuse(p) == "format error: nested schemas are not supported"
    p = str(tmp_path / "fixed.parquet")
    pq.write_table(pa.table({"price": pa.array([b"abcd"], pa.binary(4))}), p)
    assert refuse(p) == "format error: column price: physical type 7 is not supported"
    p = str(tmp_path / "int96.parquet")
    pq.write_table(pa.table({"ts": pa.array([0], pa.timestamp("ns"))}), p, use_deprecated_int96_timestamps=True)
    assert refuse(p) == "format error: column ts: physical type 3 is not supported"
    p = str(tmp_path / "gzip.parquet")
    pq.write_table(pa.table({"x": pa.array([1, 2], pa.int64())}), p, compression="gzip")
    assert T.parquet_footer(p)["row_groups"][0]["columns"][0]["codec"] == 2
    with pytest.raises(dravik.ComputeError, match="^format error: compression codec 2 is not supported$"):
        T.parquet_chunk(p, 0, 0)
    good = tmp_path / "good.parquet"
    pq.write_table(pa.table({"x": pa.array([1], pa.int64())}), str(good))
    n = good.stat().st_size
    for name, data, message in [
        ("empty", b"", "empty file"),
        ("eleven", b"PAR1PAR1abc", "not a columnar interchange file"),
        ("zero_len", b"PAR1\0\0\0\0PAR1", "metadata truncated"),
        ("past", good.read_bytes()[:-8] + struct.pack("<I", n - 7) + b"PAR1", "metadata length runs past the file"),
    ]:
        p = tmp_path / name
        p.write_bytes(data)
        assert refuse(str(p)) == "format error: " + message
    # n - 8 passes the length check: what follows is the decoder's own answer.
    p = tmp_path / "whole"
    p.write_bytes(good.read_bytes()[:-8] + struct.pack("<I", n - 8) + b"PAR1")
    assert "metadata length runs past the file" not in refuse(str(p))


def test_directory_paths(tmp_path):
    for name in ["b.parquet", "a.parquet", "sub/c.parquet", "A.PARQUET"]:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        pq.write_table(pa.table({"x": [1]}), str(tmp_path / name))
    os.symlink(tmp_path, tmp_path / "sub" / "back")
    assert T.parquet_paths(str(tmp_path)) == [str(tmp_path / n) for n in ["a.parquet", "b.parquet", "sub/c.parquet"]]
    upper = tmp_path / "upper"
    upper.mkdir()
    pq.write_table(pa.table({"x": [1]}), str(upper / "B.PARQUET"))
    with pytest.raises(dravik.ComputeError, match=f"^format error: {upper}: no columnar files found$"):
        T.parquet_paths(str(upper))
    with pytest.raises(OSError):
        T.parquet_paths(str(tmp_path / "missing"))


def test_snappy_against_codec():
    codec = pa.Codec("snappy")
    # Back-references of every short period and length, next to literals
    # and at the very end of the output, where the copies' room runs out.
    rng = random.Random(8)
    mixed = bytearray()
    for period in range(1, 24):
        for reps in [1, 2, 3, 5, 9, 17, 40]:
            mixed += rng.randbytes(period) * reps
            mixed += rng.randbytes(rng.randrange(20))
    tails = [bytes(mixed[:k]) + b"xy" * n for k in [0, 5, 300] for n in [3, 8, 9, 33]]
    for data in [b"", b"a", bytes(range(256)) * 40, b"abcabcabc" * 5000, os.urandom(70_000), bytes(mixed),
                 *tails]:
        body = codec.compress(data, asbytes=True)
        assert T.snappy_decompress(body, len(data)) == data
    with pytest.raises(dravik.ComputeError, match="snappy length disagrees with the page header"):
        T.snappy_decompress(codec.compress(b"hello", asbytes=True), 6)
    # A long stream cut short is refused, not read past its end.
    body = codec.compress(bytes(mixed), asbytes=True)
    with pytest.raises(dravik.ComputeError, match="snappy chunk truncated|snappy output length disagrees"):
        T.snappy_decompress(body[:-7], len(mixed))


# ---- eager reads and scans ----

def engine_table(table):
    return {name: engine_values(table.column(name).combine_chunks()) for name in table.column_names}


def frame_values(df):
    """to_dict with temporals as day or nanosecond integers."""
    out = {}
    for name, values in df.to_dict().items():
        conv = []
        for v in values:
            if isinstance(v, datetime.datetime):
                delta = v - datetime.datetime(1970, 1, 1)
                v = (delta.days * 86_400 + delta.seconds) * 10**9 + delta.microseconds * 1_000
            elif isinstance(v, datetime.date):
                v = (v - datetime.date(1970, 1, 1)).days
            elif isinstance(v, datetime.time):
                v = ((v.hour * 60 + v.minute) * 60 + v.second) * 10**9 + v.microsecond * 1_000
            conv.append(v)
        out[name] = conv
    return out


@pytest.mark.parametrize("p", MATRIX, ids=matrix_id)
def test_read_parquet_matrix(matrix_files, p):
    path = matrix_files[p]
    want = engine_table(pq.read_table(path))
    assert frame_values(dravik.DataFrame.read_parquet(path)) == want


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("p", MATRIX[::7], ids=matrix_id)
def test_scan_parquet_matrix(matrix_files, p, workers):
    dravik.set_workers(workers)
    path = matrix_files[p]
    assert frame_values(dravik.scan_parquet(path).collect()) == engine_table(pq.read_table(path))
    got = dravik.scan_parquet(path).filter(dravik.col("i32") < -500_000).select(
        [dravik.col("i32"), dravik.col("s"), dravik.col("ts_ms")]).collect()
    want = pq.read_table(path, columns=["i32", "s", "ts_ms"], filters=[("i32", "<", -500_000)])
    assert frame_values(got) == engine_table(want)


def test_directory_reads_in_path_order(tmp_path):
    (tmp_path / "sub").mkdir()
    for name, values in [("b.parquet", [2]), ("a.parquet", [1]), ("sub/c.parquet", [3])]:
        pq.write_table(pa.table({"x": pa.array(values, pa.int64())}), str(tmp_path / name))
    assert dravik.DataFrame.read_parquet(str(tmp_path)).to_dict() == {"x": [1, 2, 3]}
    assert dravik.scan_parquet(str(tmp_path)).collect().to_dict() == {"x": [1, 2, 3]}


def encodings(df, name):
    enc, lanes, _, blocks = T.column_layout(df.column(name))
    return [(e, n) for e, n, _ in blocks] if blocks else [(enc, lanes)]


def test_forms_kept(tmp_path):
    p = str(tmp_path / "forms.parquet")
    pq.write_table(pa.table({
        "s3": pa.array([["x", "y", "z"][i % 3] for i in range(5000)]),
        "s257": pa.array([f"v{i % 257}" for i in range(5000)]),
    }), p, row_group_size=5000)
    df = dravik.DataFrame.read_parquet(p)
    assert encodings(df, "s3") == [("Dict", 2048), ("Dict", 2048), ("Dict", 904)]
    assert all(e != "Dict" for e, _ in encodings(df, "s257"))
    assert df.to_dict()["s257"][:3] == ["v0", "v1", "v2"]
    p = str(tmp_path / "for.parquet")
    values = [1000 + i % 100 for i in range(3000)]
    pq.write_table(pa.table({"i": pa.array(values, pa.int32())}), p, row_group_size=3000, use_dictionary=False)
    df = dravik.DataFrame.read_parquet(p)
    assert encodings(df, "i") == [("For", 2048), ("For", 952)]
    assert df.to_dict()["i"] == values
    pq.write_table(pa.table({"i": pa.array(values[:-1] + [None], pa.int32())}), p, row_group_size=3000,
                   use_dictionary=False)
    assert all(e != "For" for e, _ in encodings(dravik.DataFrame.read_parquet(p), "i"))


def test_whole_scan_keeps_the_read_encodings(tmp_path):
    # The encodings the reader chooses for a fixed table (recorded before the
    # whole-file scan was routed through the reader), and the same blocks and
    # values from a scan collected with nothing after it.
    n = 6000
    table = pa.table({
        "id1": pa.array([f"id{(i * 7) % 100:03d}" for i in range(n)]),
        "id3": pa.array([f"id{(i * 7919) % 5000:010d}" for i in range(n)]),
        "id4": pa.array([1 + (i * 13) % 100 for i in range(n)], pa.int64()),
        "id6": pa.array([1 + (i * 7919) % 100000 for i in range(n)], pa.int64()),
        "seq": pa.array(list(range(n)), pa.int64()),
        "v3": pa.array([round((i * 37 % 10000) / 100, 6) for i in range(n)], pa.float64()),
        "nul": pa.array([None if i % 5 == 0 else i % 9 for i in range(n)], pa.int32()),
        "b": pa.array([i % 3 == 0 for i in range(n)]),
    })
    p = str(tmp_path / "enc.parquet")
    pq.write_table(table, p, row_group_size=4000, compression="zstd")
    sizes = [2048, 1952, 2000]
    want = {"id1": "Dict", "id3": "Views", "id4": "For", "id6": "For", "seq": "For", "v3": "Plain", "nul": "Plain",
            "b": "BoolBits"}
    for workers in (1, 4):
        dravik.set_workers(workers)
        eager = dravik.DataFrame.read_parquet(p)
        scanned = dravik.scan_parquet(p).collect()
        for name, e in want.items():
            assert encodings(eager, name) == [(e, k) for k in sizes], name
            assert encodings(scanned, name) == encodings(eager, name), name
        assert frame_values(scanned) == engine_table(table)
        # A selection of bare columns, renamed or not, is read the same way.
        part = dravik.scan_parquet(p).select([dravik.col("id4"), dravik.col("id1"), dravik.col("v3").alias("w")]).collect()
        assert part.columns == ["id4", "id1", "w"]
        assert part.to_dict() == {"id4": table.column("id4").to_pylist(), "id1": table.column("id1").to_pylist(),
                                  "w": table.column("v3").to_pylist()}
        for name, e in [("id4", "id4"), ("id1", "id1"), ("w", "v3")]:
            assert encodings(part, name) == encodings(eager, e), name
    dravik.set_workers(0)


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("nulls,codec,dic,version", [(False, "snappy", True, "1.0"), (True, "zstd", True, "2.0"),
                                                     (True, "none", False, "1.0"), (False, "snappy", False, "2.0")])
def test_chunks_on_page_lanes_against_pyarrow(tmp_path, workers, nulls, codec, dic, version):
    # Every physical type over chunks of several pages (50 rows a page),
    # PLAIN and dictionary pages, with and without nulls: the eager read, the
    # whole scan and a filtered scan (the pipeline's own chunk reads) with the
    # pages read on the pool and one by one, against pyarrow; both routes
    # choose the same blocks.
    path = str(tmp_path / "paged.parquet")
    pq.write_table(pa.table(typed_columns(nulls)), path, compression=codec, use_dictionary=dic,
                   data_page_version=version, row_group_size=140, data_page_size=64, write_batch_size=50)
    md = pq.read_metadata(path)
    assert md.row_group(0).column(4).total_uncompressed_size > 3 * 140   # not one page
    table = pq.read_table(path)
    want = engine_table(table)
    keep = [i for i, v in enumerate(table.column("i32").to_pylist()) if v is not None and v % 3 != 0]
    dravik.set_workers(workers)
    layouts = {}
    try:
        for on in (True, False):
            T.set_parquet_page_lanes(on)
            eager = dravik.DataFrame.read_parquet(path)
            assert frame_values(eager) == want, on
            assert frame_values(dravik.scan_parquet(path).collect()) == want, on
            got = dravik.scan_parquet(path).filter(dravik.col("i32") % 3 != 0).collect()
            assert frame_values(got) == {c: [v[i] for i in keep] for c, v in want.items()}, on
            layouts[on] = {c: encodings(eager, c) for c in table.column_names}
            # One column alone leaves workers over for the chunks' own pages.
            for c in table.column_names:
                alone = dravik.scan_parquet(path).select(dravik.col(c)).collect()
                assert frame_values(alone) == {c: want[c]}, (c, on)
                layouts[on][c + "/alone"] = encodings(alone, c)
    finally:
        T.set_parquet_page_lanes(True)
        dravik.set_workers(0)
    assert layouts[True] == layouts[False]


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("version", ["1.0", "2.0"])
def test_small_text_dictionaries_across_pages_and_runs(tmp_path, workers, version):
    # Text chunks of 3, 23 and 200 dictionary entries (index widths 2, 5 and
    # 8) in pages of 699 rows, so block boundaries fall inside pages and
    # inside their runs (a run of 2,500 equal rows); one optional chunk has
    # nulls on one page only: pyarrow's values, and Dict blocks of 2048 lanes.
    n = 7000
    rng = random.Random(23)
    words = [f"w{i:03d}" for i in range(200)]
    schema = pa.schema([pa.field("s3", pa.string(), nullable=False), pa.field("s23", pa.string()),
                        pa.field("s200", pa.string()), pa.field("nulls", pa.string())])
    table = pa.table({
        "s3": [["x", "y", "z"][i // 2500 if i % 2500 < 2400 else rng.randrange(3)] for i in range(n)],
        "s23": [words[(i * 7919) % 23] for i in range(n)], "s200": [words[rng.randrange(200)] for _ in range(n)],
        "nulls": [None if 3000 <= i < 3400 and i % 3 == 0 else words[i % 50] for i in range(n)]}, schema=schema)
    path = str(tmp_path / "small.parquet")
    pq.write_table(table, path, compression="snappy", row_group_size=n, data_page_size=64, write_batch_size=699,
                   data_page_version=version)
    want = engine_table(table)
    dravik.set_workers(workers)
    try:
        for df in (dravik.DataFrame.read_parquet(path), dravik.scan_parquet(path).collect()):
            assert frame_values(df) == want
            for c in table.column_names:
                assert encodings(df, c) == [("Dict", 2048)] * 3 + [("Dict", 856)], c
    finally:
        dravik.set_workers(0)


@pytest.mark.parametrize("workers", [1, 8])
def test_text_dictionary_index_out_of_range_is_refused(tmp_path, workers):
    p = str(tmp_path / "idx.parquet")
    pq.write_table(pa.table({"s": pa.array([f"t{v}" for v in INTS])}), p, data_page_version="1.0",
                   compression="none")
    data = bytearray(open(p, "rb").read())
    dictionary_indexes_out_of_range(data)
    open(p, "wb").write(bytes(data))
    dravik.set_workers(workers)
    try:
        for read in (lambda: dravik.DataFrame.read_parquet(p), lambda: dravik.scan_parquet(p).collect()):
            with pytest.raises(dravik.ComputeError, match="^shape mismatch$"):
                read()
    finally:
        dravik.set_workers(0)


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("dic", [True, False])
@pytest.mark.parametrize("groups", [1, 6])
def test_text_pages_across_blocks_against_pyarrow(tmp_path, workers, dic, groups):
    # Text chunks of 900 distinct values (too many for a dictionary block) in
    # pages of 700 rows, which end inside 2048-lane blocks: a block holds rows
    # of pages without a null (of a required and of an optional column) and
    # of a page with nulls. Read with the pages on the pool and one by one; in
    # six row groups there is a chunk for every worker and each holds enough
    # of the work to be read on lanes of its own. The "mixed" texts, some
    # short enough to live in a view and some not, overflow a small
    # dictionary, so that dictionary-coded pages and the PLAIN pages after
    # them share blocks.
    n = 6000
    words = [f"word{i:04d}" for i in range(900)]
    mixed = [f"w{i:03d}" + "x" * (i % 17) for i in range(900)]
    schema = pa.schema([pa.field("req", pa.string(), nullable=False), pa.field("opt", pa.string()),
                        pa.field("mixed", pa.string(), nullable=False)])
    table = pa.table({
        "req": [words[(i * 7) % 900] for i in range(n)],
        "opt": [None if 2100 <= i < 2800 and i % 5 == 0 else words[(i * 11) % 900] for i in range(n)],
        "mixed": [mixed[(i * 13) % 900] for i in range(n)],
    }, schema=schema)
    path = str(tmp_path / "texts.parquet")
    pq.write_table(table, path, use_dictionary=dic, row_group_size=n // groups, data_page_size=64,
                   write_batch_size=700, dictionary_pagesize_limit=12000)
    assert pq.read_metadata(path).row_group(0).column(1).total_uncompressed_size > 8 * 700 // groups
    want = engine_table(pq.read_table(path))
    dravik.set_workers(workers)
    layouts = {}
    try:
        for on in (True, False):
            T.set_parquet_page_lanes(on)
            eager = dravik.DataFrame.read_parquet(path)
            assert frame_values(eager) == want, on
            assert frame_values(dravik.scan_parquet(path).collect()) == want, on
            layouts[on] = {c: encodings(eager, c) for c in table.column_names}
    finally:
        T.set_parquet_page_lanes(True)
        dravik.set_workers(0)
    assert layouts[True] == layouts[False]


def int_pages_table(n):
    """Integer-backed columns of many pages that walk every turn of the rule
    keeping 32-bit codes: PLAIN pages whose least value falls page by page,
    the whole INT32 range, dictionary pages that fall back to PLAIN pages
    below (or, for INT64, beside) the dictionary's range, an INT64 dictionary
    wider than 32 bits, one null on the last page, unsigned and date columns."""
    rng = random.Random(5)
    few = [rng.randrange(100, 120) for _ in range(n)]
    many = [rng.randrange(-5000, 99) for _ in range(n)]
    half = n // 3
    return pa.table({
        "down32": pa.array([10**6 - i * 97 for i in range(n)], pa.int32()),
        "wide32": pa.array([[-2**31, 2**31 - 1, 0][i % 3] if i > n // 2 else i for i in range(n)], pa.int32()),
        "fall32": pa.array(few[:half] + many[half:], pa.int32()),
        "fall64": pa.array(few[:half] + many[half:], pa.int64()),
        "span64": pa.array([[0, 2**33, 7, -3][i % 4] for i in range(n)], pa.int64()),
        "dict64": pa.array([10**12 + few[i] for i in range(n)], pa.int64()),
        "latenull": pa.array([None if i == n - 5 else i % 1000 for i in range(n)], pa.int32()),
        "u32": pa.array([(i * 2_654_435_761) % 2**32 for i in range(n)], pa.uint32()),
        "day": pa.array(few[:half] + [m + 20000 for m in many[half:]], pa.date32()),
    })


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("version", ["1.0", "2.0"])
def test_int_chunks_on_page_lanes_keep_their_forms(tmp_path, workers, version):
    # The page route replays the accumulator's rule for frame-of-reference
    # codes: the same blocks (For or not) and values as the accumulator route,
    # and pyarrow's values.
    n = 3000
    table = int_pages_table(n)
    path = str(tmp_path / "ints.parquet")
    pq.write_table(table, path, compression="snappy", row_group_size=2000, data_page_size=256,
                   write_batch_size=100, dictionary_pagesize_limit=400, data_page_version=version,
                   use_dictionary=["fall32", "fall64", "span64", "dict64", "day"])
    want = engine_table(table)
    dravik.set_workers(workers)
    layouts = {}
    try:
        for on in (True, False):
            T.set_parquet_page_lanes(on)
            df = dravik.DataFrame.read_parquet(path)
            assert frame_values(df) == want, on
            layouts[on] = {c: T.column_layout(df.column(c)) for c in table.column_names}
            # One column alone leaves workers over for the chunks' own pages.
            for c in table.column_names:
                alone = dravik.scan_parquet(path).select(dravik.col(c)).collect()
                assert frame_values(alone) == {c: want[c]}, (c, on)
                layouts[on][c + "/alone"] = T.column_layout(alone.column(c))
    finally:
        T.set_parquet_page_lanes(True)
        dravik.set_workers(0)
    assert layouts[True] == layouts[False]
    kinds = {c: {e for e, _, _ in layouts[True][c][3]} for c in table.column_names}
    assert kinds["down32"] == kinds["wide32"] == kinds["fall32"] == kinds["dict64"] == {"For"}
    assert "For" not in kinds["span64"] | kinds["u32"]
    assert layouts[True]["latenull"][3][-1][0] != "For" and layouts[True]["latenull"][3][0][0] == "For"


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("version", ["1.0", "2.0"])
def test_coded_int_chunks_in_the_pipeline_against_the_read(tmp_path, workers, version):
    # Dictionary-coded integer chunks without a null (required and optional
    # INT64, INT32, dates) in pages of 700 rows, which end inside blocks, read
    # by the pipeline's own chunk reads (a filter keeping every row, a sum, a
    # filter keeping some) with the page route on and off: pyarrow's values,
    # and the blocks of the whole chunk are those of the eager read.
    n = 6000
    few = [(i * 7919) % 45 for i in range(n)]
    schema = pa.schema([pa.field("req", pa.int64(), nullable=False), pa.field("opt", pa.int64()),
                        pa.field("i32", pa.int32()), pa.field("day", pa.date32()), pa.field("id", pa.int64())])
    table = pa.table({"req": [10**12 + v for v in few], "opt": [-3 * v for v in few], "i32": [v - 20 for v in few],
                      "day": [19000 + v for v in few], "id": list(range(n))}, schema=schema)
    path = str(tmp_path / "coded.parquet")
    pq.write_table(table, path, compression="snappy", row_group_size=5000, data_page_size=64, write_batch_size=700,
                   data_page_version=version, use_dictionary=["req", "opt", "i32", "day"])
    assert pq.read_metadata(path).row_group(0).column(0).encodings.count("RLE_DICTIONARY") == 1
    want = engine_table(table)
    coded = ["req", "opt", "i32", "day"]
    keep = [i for i in range(n) if few[i] % 4 != 1]
    dravik.set_workers(workers)
    try:
        for on in (True, False):
            T.set_parquet_page_lanes(on)
            eager = dravik.DataFrame.read_parquet(path)
            whole = dravik.scan_parquet(path).filter(dravik.col("req") >= 10**12).collect()
            assert frame_values(whole) == want, on
            for c in coded:
                assert encodings(whole, c) == encodings(eager, c), (c, on)
                assert {e for e, _ in encodings(eager, c)} == {"For"}, (c, on)
            sums = dravik.scan_parquet(path).select([dravik.col(c).sum() for c in ["req", "opt", "i32"]]).collect()
            assert sums.to_dict() == {c: [sum(want[c])] for c in ["req", "opt", "i32"]}, on
            some = dravik.scan_parquet(path).filter(dravik.col("req") % 4 != 1).collect()
            assert frame_values(some) == {c: [v[i] for i in keep] for c, v in want.items()}, on
    finally:
        T.set_parquet_page_lanes(True)
        dravik.set_workers(0)


def lane_order_sum(values):
    """Python's float additions one value at a time from 0.0, nulls left out."""
    s = 0.0
    for v in values:
        if v is not None:
            s += v
    return s


@pytest.mark.parametrize("workers", [1, 8])
def test_float_sums_keep_lane_order(tmp_path, workers):
    # Six Float sums beside an Int sum and a Float mean, over row groups of
    # several dictionary-coded and PLAIN pages, one column with nulls, one a
    # sum of an expression: the values span many magnitudes, so any other order of the
    # additions gives other bits. Each row group's sum is its lanes' sum in
    # order and, at one worker, the row groups' sums are added in file order;
    # the pages read on the pool and one by one agree.
    rng = random.Random(7)
    n, group = 12_000, 5_000
    def spread():
        return [rng.choice([1, -1]) * rng.random() * 10.0 ** rng.randint(-4, 12) for _ in range(n)]
    table = pa.table({
        "a": spread(), "b": [float(rng.randint(0, 40)) * 0.1 for _ in range(n)], "c": spread(),
        "d": [None if i % 11 == 0 else v for i, v in enumerate(spread())],
        "e": [rng.choice([0.1, 0.7, 1e9, -3.3]) for _ in range(n)], "f": spread(),
        "k": [rng.randint(-50, 50) for _ in range(n)],
    })
    path = str(tmp_path / "floats.parquet")
    pq.write_table(table, path, compression="snappy", row_group_size=group, data_page_size=4096,
                   use_dictionary=["b", "e"])
    cols = {c: table.column(c).to_pylist() for c in table.column_names}
    groups = [range(s, min(s + group, n)) for s in range(0, n, group)]
    def want(values):
        return lane_order_sum(lane_order_sum(values[i] for i in g) for g in groups)
    exprs = {c: dravik.col(c).sum().alias(c) for c in "abcdef"}
    exprs["k"] = dravik.col("k").sum().alias("k")
    exprs["m"] = dravik.col("c").mean().alias("m")
    exprs["a2"] = (dravik.col("a") * 2.0).sum().alias("a2")
    order = ["a", "k", "b", "m", "c", "d", "e", "a2", "f"]
    expected = {c: want(cols[c]) for c in "abcdef"}
    expected["a2"] = want([v * 2.0 for v in cols["a"]])
    # The spread columns' sums depend on the order of their additions.
    assert lane_order_sum(reversed(cols["a"])) != expected["a"]
    dravik.set_workers(workers)
    try:
        for on in (True, False):
            T.set_parquet_page_lanes(on)
            got = dravik.scan_parquet(path).select([exprs[c] for c in order]).collect().to_dict()
            assert got["k"] == [sum(cols["k"])], on
            if workers == 1:
                assert got["m"] == [expected["c"] / n], on
            else:
                assert got["m"][0] == pytest.approx(expected["c"] / n, rel=1e-12), on
            for c, total in expected.items():
                if workers == 1:
                    assert got[c] == [total], (c, on)
                else:
                    # The workers' row groups are added in the order they end.
                    assert got[c][0] == pytest.approx(total, rel=1e-12), (c, on)
    finally:
        T.set_parquet_page_lanes(True)
        dravik.set_workers(0)


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("version", ["1.0", "2.0"])
def test_coded_int_blocks_across_pages_and_runs_against_pyarrow(tmp_path, workers, version):
    # Dictionary-coded integer chunks of 7,000 rows in pages of 699 that end
    # inside blocks, whose bit-packed and repeated runs (a run of 2,500 equal
    # values) cross block boundaries at every offset, read eagerly and by a
    # whole scan: pyarrow's values, and the same blocks with the page route on
    # and off. A chunk with a null and one falling back to PLAIN mid-chunk
    # take the accumulator on both.
    n = 7000
    rng = random.Random(17)
    runs = [i // 2500 * 3 + (rng.randrange(5) if i % 2500 > 2400 else 0) for i in range(n)]
    wide = [rng.randrange(-2**20, 2**20) for _ in range(200)]
    schema = pa.schema([pa.field("req", pa.int64(), nullable=False), pa.field("runs", pa.int32()),
                        pa.field("wide", pa.int64()), pa.field("day", pa.date32()), pa.field("u8", pa.uint8()),
                        pa.field("null", pa.int32()), pa.field("fall", pa.int64())])
    table = pa.table({
        "req": [10**12 + (i * 7919) % 23 for i in range(n)], "runs": runs,
        "wide": [wide[rng.randrange(200)] for _ in range(n)], "day": [19000 + (i * 31) % 97 for i in range(n)],
        "u8": [(i * 13) % 256 for i in range(n)], "null": [None if i == 4321 else i % 50 for i in range(n)],
        "fall": [i % 40 if i < 3000 else i * 1000 for i in range(n)]}, schema=schema)
    path = str(tmp_path / "coded.parquet")
    pq.write_table(table, path, compression="snappy", row_group_size=n, data_page_size=64, write_batch_size=699,
                   data_page_version=version, dictionary_pagesize_limit=2000)
    encodings_of = pq.read_metadata(path).row_group(0)
    assert "PLAIN" in encodings_of.column(6).encodings and "RLE_DICTIONARY" in encodings_of.column(6).encodings
    want = engine_table(table)
    dravik.set_workers(workers)
    layouts = {}
    try:
        for on in (True, False):
            T.set_parquet_page_lanes(on)
            for how, read in [("eager", lambda: dravik.DataFrame.read_parquet(path)),
                              ("scan", lambda: dravik.scan_parquet(path).collect())]:
                df = read()
                assert frame_values(df) == want, (how, on)
                layouts[on, how] = {c: T.column_layout(df.column(c)) for c in table.column_names}
            # One column alone: at 8 workers its chunk is read on many lanes.
            for c in ["req", "runs"]:
                alone = dravik.scan_parquet(path).select(dravik.col(c)).collect()
                assert frame_values(alone) == {c: want[c]}, (c, on)
                layouts[on, c] = T.column_layout(alone.column(c))
    finally:
        T.set_parquet_page_lanes(True)
        dravik.set_workers(0)
    assert layouts[True, "eager"] == layouts[False, "eager"] == layouts[True, "scan"] == layouts[False, "scan"]
    assert all(layouts[on, c] == layouts[True, "eager"][c] for on in (True, False) for c in ["req", "runs"])
    kinds = {c: {e for e, _, _ in layouts[True, "eager"][c][3]} for c in table.column_names}
    assert kinds["req"] == kinds["runs"] == kinds["wide"] == kinds["day"] == {"For"}, kinds


@pytest.mark.parametrize("codec", ["none", "snappy", "zstd"])
@pytest.mark.parametrize("version", ["1.0", "2.0"])
def test_pages_of_large_buffers_against_pyarrow(tmp_path, codec, version):
    # Pages of about 300 KB and 900 KB (decoded into buffers of the large
    # mapping cache) and of 40 KB, read twice, so the second read decodes into
    # buffers the first gave back: pyarrow's values both times.
    n = 60_000
    rng = random.Random(31)
    table = pa.table({"f": [rng.random() for _ in range(n)], "s": [f"text{rng.randrange(10**9):09d}" for _ in range(n)],
                      "i": pa.array([rng.randrange(-2**40, 2**40) if i % 97 else None for i in range(n)])})
    want = engine_table(table)
    for page in (40_000, 300_000, 900_000):
        path = str(tmp_path / f"large_{page}.parquet")
        pq.write_table(table, path, compression=codec, data_page_version=version, data_page_size=page,
                       use_dictionary=False, row_group_size=n)
        for _ in range(2):
            assert frame_values(dravik.DataFrame.read_parquet(path)) == want, page
            assert frame_values(dravik.scan_parquet(path).collect()) == want, page


def corrupt_chunk(path, row_group, column):
    md = pq.read_metadata(path).row_group(row_group).column(column)
    start = md.dictionary_page_offset if md.has_dictionary_page else md.data_page_offset
    data = bytearray(open(path, "rb").read())
    data[start:start + md.total_compressed_size] = b"\xff" * md.total_compressed_size
    open(path, "wb").write(bytes(data))


def test_only_touched_chunks_are_read(tmp_path):
    p = str(tmp_path / "broken.parquet")
    pq.write_table(pa.table({"a": pa.array(range(100), pa.int64()), "b": pa.array(range(100), pa.int64())}), p,
                   row_group_size=50)
    corrupt_chunk(p, 0, 1)
    assert dravik.scan_parquet(p).select(dravik.col("a")).collect().to_dict()["a"] == list(range(100))
    with pytest.raises(dravik.ComputeError, match="^format error: "):
        dravik.scan_parquet(p).select(dravik.col("b")).collect()
    # A pruned row group is never read.
    corrupt_chunk(p, 0, 0)
    got = dravik.scan_parquet(p).filter(dravik.col("a") >= 60).select(dravik.col("a")).collect()
    assert got.to_dict()["a"] == list(range(60, 100))


def test_read_errors(tmp_path):
    with pytest.raises(OSError):
        dravik.scan_parquet(str(tmp_path / "missing")).collect()
    (tmp_path / "none").mkdir()
    with pytest.raises(dravik.ComputeError, match=f"^format error: {tmp_path / 'none'}: no columnar files found$"):
        dravik.DataFrame.read_parquet(str(tmp_path / "none"))
    d = tmp_path / "swap"
    d.mkdir()
    pq.write_table(pa.table({"a": [1], "b": ["x"]}), str(d / "1.parquet"))
    pq.write_table(pa.table({"b": ["x"], "a": [1]}), str(d / "2.parquet"))
    with pytest.raises(dravik.ComputeError,
                       match=f"^format error: {d / '2.parquet'}: schema disagrees with the first file$"):
        dravik.DataFrame.read_parquet(str(d))
    p = str(tmp_path / "far.parquet")
    pq.write_table(pa.table({"t": pa.array([datetime.datetime(3000, 1, 1)], pa.timestamp("ms"))}), p)
    with pytest.raises(dravik.ComputeError, match="^format error: value out of the nanosecond range$"):
        dravik.DataFrame.read_parquet(p)
    p = str(tmp_path / "bad.parquet")
    pq.write_table(pa.table({"s": pa.array([b"ok", b"\xff"], pa.binary())}), p, use_dictionary=False)
    with pytest.raises(dravik.ComputeError, match="^format error: text value is not valid utf-8$"):
        dravik.DataFrame.read_parquet(p)


def test_empty_file_and_fallback(tmp_path):
    p = str(tmp_path / "empty.parquet")
    pq.write_table(pa.table({"x": pa.array([], pa.int64()), "s": pa.array([], pa.string())}), p)
    assert dravik.DataFrame.read_parquet(p).to_dict() == {"x": [], "s": []}
    # A dictionary that overflows its page limit falls back to PLAIN pages.
    p = str(tmp_path / "fallback.parquet")
    values = [f"value-{i}" for i in range(3000)]
    pq.write_table(pa.table({"s": values}), p, dictionary_pagesize_limit=512, data_page_size=256)
    encs = {pg["encoding"] for pg in T.parquet_chunk(p, 0, 0)["pages"]}
    assert 0 in encs and encs - {0}
    assert dravik.DataFrame.read_parquet(p).to_dict()["s"] == values


def test_min_max_count_from_footers(tmp_path):
    p = str(tmp_path / "stats.parquet")
    xs = [None if i % 9 == 0 else (i * 37) % 1000 - 300 for i in range(500)]
    pq.write_table(pa.table({"x": pa.array(xs, pa.int64()), "s": pa.array([str(i) for i in range(500)])}), p,
                   row_group_size=100)
    for g in range(5):
        corrupt_chunk(p, g, 0)
    got = dravik.scan_parquet(p).select([dravik.col("x").min().alias("lo"), dravik.col("x").max().alias("hi"),
                                         dravik.col("x").count().alias("n")]).collect().to_dict()
    present = [v for v in xs if v is not None]
    assert got == {"lo": [min(present)], "hi": [max(present)], "n": [len(present)]}
    # Anything else reads the pages.
    with pytest.raises(dravik.ComputeError, match="^format error: "):
        dravik.scan_parquet(p).select(dravik.col("x").sum()).collect()


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("groups", [[100_000], [70_000, 5]], ids=["one_group", "large_and_small"])
def test_large_row_groups_match_the_eager_read(tmp_path, workers, groups):
    dravik.set_workers(workers)
    n = sum(groups)
    p = str(tmp_path / "large.parquet")
    table = pa.table({
        "k": pa.array([i % 13 for i in range(n)], pa.int64()),
        "v": pa.array([None if i % 11 == 0 else (i * 7919) % 100_003 for i in range(n)], pa.int64()),
        "s": pa.array([["a", "b", "c"][i % 3] for i in range(n)]),
    })
    with pq.ParquetWriter(p, table.schema) as w:
        start = 0
        for g in groups:
            w.write_table(table.slice(start, g), row_group_size=g)
            start += g
    c = dravik.col
    right = dravik.DataFrame.read_parquet(p).lazy().group_by("k").agg(c("v").max().alias("top"))
    queries = [
        lambda f: f.filter(c("v") > 50_000),
        lambda f: f.with_columns((c("v") * 2).alias("w")),
        lambda f: f.group_by(["k", "s"]).agg([c("v").sum().alias("t"), c("v").count().alias("n")]).sort(["k", "s"]),
        lambda f: f.sort(["v", "k"]),
        lambda f: f.top_k(7, "v"),
        lambda f: f.inner_join(right, [("k", "k")]).sort(["v", "k", "s"]),
        lambda f: f.with_columns(c("v").sum().over("k").alias("per_k")),
    ]
    eager = dravik.DataFrame.read_parquet(p)
    for q in queries:
        assert q(dravik.scan_parquet(p)).collect().to_dict() == q(eager.lazy()).collect().to_dict()
    out = tmp_path / "native"
    dravik.scan_parquet(p).filter(c("k") < 3).collect_to_native(str(out))
    assert dravik.DataFrame.read_native(str(out)).to_dict() == eager.lazy().filter(c("k") < 3).collect().to_dict()


def test_pruned_row_groups_are_not_read(tmp_path):
    p = str(tmp_path / "sorted.parquet")
    pq.write_table(pa.table({"x": pa.array(range(10_000), pa.int64()), "y": pa.array([str(i) for i in range(10_000)])}),
                   p, row_group_size=1000)
    ctx = dravik.QueryCtx()
    got = dravik.scan_parquet(p).filter(dravik.col("x") < 1500).collect(ctx=ctx)
    assert ctx.progress()[3] == 2
    assert got.to_dict() == pq.read_table(p, filters=[("x", "<", 1500)]).to_pydict()


@pytest.mark.parametrize("workers", [1, 4])
def test_streaming_routes_and_join_probe(tmp_path, capfd, monkeypatch, workers):
    # Row groups of 30,000 rows: blocks above 2048 rows reach the native
    # writer, the sort-to-file sink and the stream-join probe.
    dravik.set_workers(workers)
    n = 70_000
    p = str(tmp_path / "probe.parquet")
    pq.write_table(pa.table({"k": pa.array([i % 97 for i in range(n)], pa.int64()),
                             "v": pa.array([(i * 7919) % n for i in range(n)], pa.int64()),
                             "s": pa.array([["a", "b", "c"][i % 3] for i in range(n)])}), p, row_group_size=30_000)
    eager = dravik.DataFrame.read_parquet(p).lazy()
    c = dravik.col
    routes = {
        "head": lambda f: f.head(10),
        "map": lambda f: f.filter(c("k") < 5).select([c("v"), (c("k") * 2).alias("k2"), c("s")]),
        "sort": lambda f: f.filter(c("k") < 5).sort(["v"]),
    }
    for name, q in routes.items():
        out = tmp_path / name
        q(dravik.scan_parquet(p)).collect_to_native(str(out))
        assert dravik.DataFrame.read_native(str(out)).to_dict() == q(eager).collect().to_dict(), name
    keys = list(range(0, 97, 3))
    build = dravik.DataFrame([dravik.Series.int("k", keys), dravik.Series.string("w", [f"w{i}" for i in keys])]).lazy()
    monkeypatch.setenv("DVK_TRACE_STREAM", "1")
    capfd.readouterr()
    streamed = dravik.scan_parquet(p).filter(c("k") > 10).inner_join(build, [("k", "k")]).sort(["v", "k"]).collect()
    assert "[stream_join]" in capfd.readouterr().err
    ref = eager.filter(c("k") > 10).inner_join(build, [("k", "k")]).sort(["v", "k"]).collect()
    assert streamed.to_dict() == ref.to_dict()


# ---- decimals ----

@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("dictionary", [False, True], ids=["plain", "dict"])
@pytest.mark.parametrize("precision,step", [(7, 7), (15, 7_000_000_007), (18, 300_000_000_000_007)],
                         ids=["int32", "int64", "int64_beyond_2_53"])
def test_decimals_read_as_scaled_floats(tmp_path, workers, dictionary, precision, step):
    # Ascending values, so row groups hold disjoint ranges; every 11th null.
    from decimal import Decimal
    dravik.set_workers(workers)
    n = 3000
    unscaled = [None if i % 11 == 5 else (i - 1500) * step for i in range(n)]
    decimals = [None if u is None else Decimal(u).scaleb(-2) for u in unscaled]
    p = str(tmp_path / "dec.parquet")
    pq.write_table(pa.table({"x": pa.array(decimals, pa.decimal128(precision, 2)),
                             "k": pa.array([i % 100 for i in range(n)], pa.int64())}),
                   p, store_decimal_as_integer=True, use_dictionary=dictionary, row_group_size=500,
                   data_page_size=512)
    want = [None if d is None else float(d) for d in decimals]
    assert dravik.DataFrame.read_parquet(p).to_dict()["x"] == want
    assert dravik.scan_parquet(p).collect().to_dict()["x"] == want
    footer = T.parquet_footer(p)
    assert (footer["columns"][0]["kind"], footer["columns"][0]["physical_type"]) == \
        ("Float", 1 if precision <= 9 else 2)
    for g, rg in enumerate(footer["row_groups"]):
        present = [v for v in want[g * 500:(g + 1) * 500] if v is not None]
        assert (rg["columns"][0]["decoded_min"], rg["columns"][0]["decoded_max"]) == (min(present), max(present))
    # Float bounds prune by the scaled statistics.
    cut = want[2000]
    ctx = dravik.QueryCtx()
    got = dravik.scan_parquet(p).filter(dravik.col("x") > cut).select(dravik.col("x")).collect(ctx=ctx)
    assert got.to_dict()["x"] == [v for v in want if v is not None and v > cut]
    assert ctx.progress()[3] == 2
    # Few selected rows read only what they need.
    got = dravik.scan_parquet(p).filter(dravik.col("k") == 7).select(dravik.col("x")).collect()
    assert got.to_dict()["x"] == [want[i] for i in range(n) if i % 100 == 7]
    got = dravik.scan_parquet(p).filter(dravik.col("k") < 60).select(dravik.col("x")).collect()
    assert got.to_dict()["x"] == [want[i] for i in range(n) if i % 100 < 60]


def test_decimals_over_byte_arrays_are_refused(tmp_path):
    from decimal import Decimal
    p = str(tmp_path / "fixed.parquet")
    pq.write_table(pa.table({"price": pa.array([Decimal("1.25")], pa.decimal128(7, 2))}), p)
    message = "^format error: column price: decimal over physical type 7 is not supported$"
    with pytest.raises(dravik.ComputeError, match=message):
        dravik.DataFrame.read_parquet(p)
    with pytest.raises(dravik.ComputeError, match=message):
        dravik.scan_parquet(p).collect()


# ---- damaged files ----
#
# Files written by pyarrow and then damaged in place: an integer of a page
# header or of the footer rewritten in its own bytes, or a byte of a page
# body changed. Each is refused, or (where the format leaves nothing to check)
# reads what pyarrow reads.

def compact_ints(data, pos):
    """The integer fields of the compact-encoded struct at pos: (path, start, end, value)."""
    out = []

    def varint(p):
        v = s = 0
        while True:
            b = data[p]
            p += 1
            v |= (b & 0x7F) << s
            s += 7
            if not b & 0x80:
                return v, p

    def value(p, t, path):
        if t in (1, 2):
            return p
        if t == 3:
            return p + 1
        if t in (4, 5, 6):
            v, e = varint(p)
            out.append((path, p, e, (v >> 1) ^ -(v & 1)))
            return e
        if t == 7:
            return p + 8
        if t == 8:
            n, p = varint(p)
            return p + n
        if t in (9, 10):
            n, et = data[p] >> 4, data[p] & 15
            out.append((path + ("list",), p, p + 1, n))   # the list header byte
            p += 1
            if n == 15:
                n, p = varint(p)
            for i in range(n):
                p = p + 1 if et in (1, 2) else value(p, et, path + (i,))
            return p
        assert t == 12, t
        last = 0
        while data[p]:
            h = data[p]
            p += 1
            if h >> 4:
                fid = last + (h >> 4)
            else:
                v, p = varint(p)
                fid = (v >> 1) ^ -(v & 1)
            last = fid
            p = value(p, h & 15, path + (fid,))
        return p + 1

    end = value(pos, 12, ())
    return {f[0]: f for f in out}, end


def rewrite_int(data, field, new):
    """Writes `new` over an integer field in exactly its old byte count."""
    _, start, end, _ = field
    v = (new << 1) ^ (new >> 63)
    enc = bytearray()
    for _ in range(end - start - 1):
        enc.append(v & 0x7F | 0x80)
        v >>= 7
    assert v < 0x80, "value does not fit the field's bytes"
    enc.append(v)
    data[start:end] = enc


def footer_ints(data):
    n = struct.unpack("<I", data[-8:-4])[0]
    return compact_ints(data, len(data) - 8 - n)[0]


def first_page(data, offset=4):
    """The integers of the page header at offset (the file's first page by
    default) and where the page's body starts."""
    return compact_ints(data, offset)


# Seeded coin flips: short runs of both kinds.
_flips = random.Random(1)
BOOLS = [_flips.random() < 0.5 for _ in range(6000)]
INTS = [i % 37 for i in range(5000)]


def bool_rle_file(path, values=BOOLS):
    # Data page V2 booleans are RLE runs behind a four-byte length.
    pq.write_table(pa.table({"b": pa.array(values)}), path, data_page_version="2.0", compression="none")


def run_header_enlarged(d):
    hdr, body = first_page(d)
    runs = body + hdr[(8, 5)][3] + 4   # after the levels and the runs' length
    assert d[runs] & 1 and d[runs] < 0x7F
    d[runs] = 0x7F                     # a bit-packed run of 63 groups


def runs_length_cut(d):
    hdr, body = first_page(d)
    at = body + hdr[(8, 5)][3]
    d[at:at + 4] = struct.pack("<I", struct.unpack("<I", d[at:at + 4])[0] // 2)


def page_values(n):
    def damage(d):
        hdr, _ = first_page(d)
        rewrite_int(d, hdr.get((5, 1)) or hdr[(8, 1)], n)
    return damage


def footer_int(path, value):
    def damage(d):
        rewrite_int(d, footer_ints(d)[path], value)
    return damage


def row_group_list_emptied(d):
    header = footer_ints(d)[(4, "list")]
    d[header[1]] &= 0x0F   # a list of no row groups


def dictionary_values(d):
    hdr, _ = first_page(d)
    rewrite_int(d, hdr[(7, 1)], hdr[(7, 1)][3] - 7)


def dictionary_indexes_out_of_range(d):
    dict_hdr, dict_body = first_page(d)
    hdr, body = first_page(d, dict_body + dict_hdr[(3,)][3])
    width_at = body + 4 + struct.unpack("<I", d[body:body + 4])[0]   # past the levels
    assert d[width_at] == 6 and d[width_at + 1] & 1
    d[width_at + 2:width_at + 8] = b"\xff" * 6    # indexes 63 in a dictionary of 37


def uncompressed_size(delta):
    def damage(d):
        hdr, _ = first_page(d)
        rewrite_int(d, hdr[(2,)], hdr[(2,)][3] + delta)
    return damage


def body_size_past_chunk(d):
    hdr, _ = first_page(d)
    rewrite_int(d, hdr[(3,)], hdr[(3,)][3] + 1000)


def bool_run_value_two(d):
    hdr, body = first_page(d)
    runs = body + hdr[(8, 5)][3] + 4
    assert d[runs:runs + 3] == bytes([0xE0, 0x5D, 0x01])   # one repeated run of 6000 trues
    d[runs + 2] = 2


def write_ints(path, **kw):
    pq.write_table(pa.table({"x": pa.array(INTS, pa.int64())}), path, **kw)


RG = (4, 0, 3)                       # RowGroup.num_rows
CHUNK_VALUES = (4, 0, 1, 0, 3, 5)    # ColumnMetaData.num_values
DAMAGES = {
    "bool_run_swallows_later_runs": (bool_rle_file, run_header_enlarged, "run-length data runs past its value count"),
    "bool_runs_length_cut": (bool_rle_file, runs_length_cut, "run-length data truncated"),
    "page_values_fewer_v1": (lambda p: write_ints(p, use_dictionary=False), page_values(4000),
                             "column chunk row count disagrees with its row group"),
    "page_values_more_v2": (bool_rle_file, page_values(6100), "column chunk row count disagrees with its row group"),
    "row_group_rows_zero": (lambda p: write_ints(p, use_dictionary=False), footer_int(RG, 0),
                            "column chunk value count disagrees with its row group"),
    "row_group_rows_fewer": (bool_rle_file, footer_int(RG, 5000),
                             "column chunk value count disagrees with its row group"),
    "chunk_values_fewer": (bool_rle_file, footer_int(CHUNK_VALUES, 5000),
                           "column chunk value count disagrees with its row group"),
    "file_rows_fewer": (bool_rle_file, footer_int((3,), 5000), "file row count disagrees with its row groups"),
    "row_group_list_emptied": (lambda p: write_ints(p, row_group_size=1000), row_group_list_emptied,
                               "file row count disagrees with its row groups"),
    "dictionary_values_fewer": (write_ints, dictionary_values, "dictionary entry count disagrees with its page header"),
    "zstd_size_above_frame": (lambda p: write_ints(p, compression="zstd", use_dictionary=False),
                              uncompressed_size(8), "zstd output length disagrees with its header"),
    "page_body_past_chunk": (write_ints, body_size_past_chunk, "page body runs past its chunk"),
}


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("name", sorted(DAMAGES))
def test_damaged_files_are_refused(tmp_path, name, workers):
    dravik.set_workers(workers)
    write, damage, message = DAMAGES[name]
    p = str(tmp_path / f"{name}.parquet")
    write(p)
    data = bytearray(open(p, "rb").read())
    damage(data)
    open(p, "wb").write(bytes(data))
    # The same message whether the pages are read on the pool or one by one.
    name = "b" if write is bool_rle_file else "x"
    try:
        for on in (True, False):
            T.set_parquet_page_lanes(on)
            for read in (lambda: dravik.DataFrame.read_parquet(p), lambda: dravik.scan_parquet(p).collect(),
                         lambda: dravik.scan_parquet(p).filter(dravik.col(name).is_not_null()).collect()):
                with pytest.raises(dravik.ComputeError, match=f"^format error: {message}$"):
                    read()
    finally:
        T.set_parquet_page_lanes(True)


@pytest.mark.parametrize("workers", [1, 8])
def test_first_damaged_chunk_in_file_order_is_reported(tmp_path, workers):
    # Chunks are read largest first, yet of two damaged chunks the error of
    # the one first in the file is given: here the small chunk of row group
    # 0, column a, ahead of a larger chunk of row group 1, column s.
    p = str(tmp_path / "two.parquet")
    n = 4000
    pq.write_table(pa.table({"a": pa.array(range(n), pa.int64()),
                             "s": pa.array([f"a longer text value {i}" for i in range(n)])}),
                   p, compression="none", use_dictionary=False, row_group_size=n // 2)
    md = pq.read_metadata(p)
    small, large = md.row_group(0).column(0), md.row_group(1).column(1)
    assert small.total_compressed_size < large.total_compressed_size
    clean = open(p, "rb").read()

    def damaged(chunks):
        # The page type of each chunk's first page (thrift field 1, after
        # its one-byte field header) set to an unsupported kind.
        data = bytearray(clean)
        for chunk, kind in chunks:
            data[chunk.data_page_offset + 1] = 2 * kind
        open(p, "wb").write(bytes(data))

    dravik.set_workers(workers)
    try:
        for chunks, kind in (([(large, 9)], 9), ([(small, 7), (large, 9)], 7)):
            damaged(chunks)
            for read in (lambda: dravik.DataFrame.read_parquet(p), lambda: dravik.scan_parquet(p).collect()):
                with pytest.raises(dravik.ComputeError, match=f"^format error: page type {kind} is not supported$"):
                    read()
    finally:
        dravik.set_workers(0)


def test_dictionary_index_out_of_range_is_refused(tmp_path):
    p = str(tmp_path / "idx.parquet")
    write_ints(p, data_page_version="1.0", compression="none")
    data = bytearray(open(p, "rb").read())
    dictionary_indexes_out_of_range(data)
    open(p, "wb").write(bytes(data))
    try:
        for on in (True, False):
            T.set_parquet_page_lanes(on)
            for read in (lambda: dravik.DataFrame.read_parquet(p), lambda: dravik.scan_parquet(p).collect(),
                         lambda: dravik.scan_parquet(p).filter(dravik.col("x") > 30).collect(),
                         lambda: dravik.scan_parquet(p).select(dravik.col("x").sum()).collect()):
                with pytest.raises(dravik.ComputeError, match="^shape mismatch$"):
                    read()
    finally:
        T.set_parquet_page_lanes(True)


@pytest.mark.parametrize("write,damage", [
    (lambda p: bool_rle_file(p, [True] * 6000), bool_run_value_two),
    # An uncompressed page's stated size is not needed to read it.
    (lambda p: write_ints(p, compression="none", use_dictionary=False), uncompressed_size(8)),
], ids=["bool_run_value_two", "uncompressed_size_off"])
def test_damage_the_format_cannot_show_reads_as_pyarrow_does(tmp_path, write, damage):
    p = str(tmp_path / "d.parquet")
    write(p)
    data = bytearray(open(p, "rb").read())
    damage(data)
    open(p, "wb").write(bytes(data))
    want = engine_table(pq.read_table(p))
    assert frame_values(dravik.DataFrame.read_parquet(p)) == want
    assert frame_values(dravik.scan_parquet(p).collect()) == want


# ---- Float chunks decoded page by page on the pool ----

def float_bits(values):
    return [None if v is None else struct.pack("<d", v) for v in values]


def float_pages_table(n, nulls):
    """Float columns of many small pages: PLAIN doubles with -0.0, NaN and
    infinities, few distinct values (dictionary pages), a dictionary that
    falls back to PLAIN part way (many distinct values), single floats,
    required PLAIN doubles and PLAIN doubles whose last pages alone hold
    nulls."""
    rng = random.Random(7)
    plain = [rng.uniform(-1e6, 1e6) for _ in range(n)]
    plain[5:9] = [-0.0, float("nan"), float("inf"), -float("inf")]
    few = [[0.5, -2.0, 3.25, -0.0][(i * 7) % 4] for i in range(n)]
    fallback = [round(rng.uniform(0, 1e4), 2) for _ in range(n)]
    single = [i * 0.25 - 9.5 for i in range(n)]
    cols = {"p": plain, "q": few, "fb": fallback, "h": single}
    if nulls:
        cols = {k: [None if (i * 13 + len(k)) % 9 == 0 else v for i, v in enumerate(vs)] for k, vs in cols.items()}
    late = [None if nulls and i > n - 300 and i % 7 == 0 else v * 0.5 for i, v in enumerate(plain)]
    fields = [pa.field("id", pa.int64())] + [pa.field(k, pa.float32() if k == "h" else pa.float64()) for k in cols]
    fields += [pa.field("r", pa.float64(), nullable=False), pa.field("late", pa.float64())]
    return pa.table([list(range(n)), *cols.values(), [v * 3.0 for v in plain], late], schema=pa.schema(fields))


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("nulls,version,stats,codec", [
    (False, "1.0", True, "snappy"), (True, "1.0", True, "snappy"), (True, "2.0", False, "snappy"),
    (False, "2.0", False, "snappy"), (True, "1.0", True, "none"), (False, "2.0", False, "none")])
def test_float_chunks_by_pages_against_pyarrow(tmp_path, workers, nulls, version, stats, codec):
    # Whole chunks (every row kept), gathered ones (two rows in three) and
    # ones whose pages a dictionary comparison cached first, with the page
    # route on and off, against pyarrow's values bit for bit; a sum of the
    # PLAIN columns, whose null-free pages go straight into their rows.
    n = 6000
    table = float_pages_table(n, nulls)
    path = str(tmp_path / "floats.parquet")
    pq.write_table(table, path, compression=codec, row_group_size=2500, data_page_size=700,
                   use_dictionary=["q", "fb", "h"], dictionary_pagesize_limit=2000, data_page_version=version,
                   write_statistics=stats)
    names = ["p", "q", "fb", "h", "r", "late"]
    want = {c: table.column(c).to_pylist() for c in ["id"] + names}
    queries = [
        (dravik.col("id") >= 0, lambda i: True),
        (dravik.col("id") % 3 != 0, lambda i: i % 3 != 0),
        (dravik.col("q") > 0.0, lambda i: want["q"][i] is not None and want["q"][i] > 0.0),
    ]
    dravik.set_workers(workers)
    try:
        for pred, keep in queries:
            rows = [i for i in range(n) if keep(i)]
            expected = {c: float_bits([want[c][i] for i in rows]) for c in names}
            for on in (True, False):
                T.set_parquet_page_lanes(on)
                got = dravik.scan_parquet(path).filter(pred).select([dravik.col(c) for c in ["id"] + names]).collect()
                got = got.to_dict()
                assert got["id"] == rows
                assert {c: float_bits(got[c]) for c in names} == expected, (pred, on)
        # The eager read: one chunk on one lane at one worker, on many at 8.
        for on in (True, False):
            T.set_parquet_page_lanes(on)
            eager = dravik.DataFrame.read_parquet(path).to_dict()
            assert {c: float_bits(eager[c]) for c in names} == {c: float_bits(want[c]) for c in names}, on
        sums = {}
        for on in (True, False):
            T.set_parquet_page_lanes(on)
            got = dravik.scan_parquet(path).select([dravik.col(c).sum() for c in ["p", "r", "late"]]).collect()
            sums[on] = float_bits([v[0] for v in got.to_dict().values()])
        assert sums[True] == sums[False]
    finally:
        T.set_parquet_page_lanes(True)


FLOATS = [(i % 37) * 0.25 for i in range(5000)]


def write_floats(path, **kw):
    pq.write_table(pa.table({"x": pa.array(FLOATS, pa.float64())}), path, **kw)


@pytest.mark.parametrize("workers", [1, 8])
@pytest.mark.parametrize("write,damage,message", [
    (lambda p: write_floats(p, use_dictionary=False), page_values(4000),
     "format error: column chunk row count disagrees with its row group"),
    (write_floats, body_size_past_chunk, "format error: page body runs past its chunk"),
    (write_floats, dictionary_values, "format error: dictionary entry count disagrees with its page header"),
    (lambda p: write_floats(p, data_page_version="1.0", compression="none"), dictionary_indexes_out_of_range,
     "shape mismatch"),
    (lambda p: write_floats(p, compression="zstd", use_dictionary=False), uncompressed_size(8),
     "format error: zstd output length disagrees with its header"),
], ids=["rows", "body", "dictionary", "index", "zstd"])
def test_damaged_float_chunks_fail_alike_on_both_routes(tmp_path, workers, write, damage, message):
    dravik.set_workers(workers)
    p = str(tmp_path / "damaged.parquet")
    write(p)
    data = bytearray(open(p, "rb").read())
    damage(data)
    open(p, "wb").write(bytes(data))
    try:
        for on in (True, False):
            T.set_parquet_page_lanes(on)
            with pytest.raises(dravik.ComputeError, match=message):
                dravik.scan_parquet(p).select(dravik.col("x").sum()).collect()
            with pytest.raises(dravik.ComputeError, match=message):
                dravik.DataFrame.read_parquet(p)
    finally:
        T.set_parquet_page_lanes(True)
