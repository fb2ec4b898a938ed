"""Arrow interchange with real peers: export through the PyCapsule
interface to pyarrow, pandas and DuckDB, import from any stream or array
producer, malformed producer data refused, and every release run once."""

import ctypes
import datetime as dt
import gc
import threading

import numpy as np
import pyarrow as pa
import pytest

import dravik as dv
from dravik import _dravik

testing = _dravik._testing


def every_kind():
    return dv.DataFrame(
        [
            dv.Series.bool("b", [True, None, False]),
            dv.Series.int("i", [1, None, -(2**63)]),
            dv.Series.float("f", [1.5, None, float("-inf")]),
            dv.Series.string("s", ["", None, "ünïcödé and more than thirteen bytes"]),
            dv.Series.date("d", [dt.date(1969, 12, 31), None, dt.date(1970, 1, 1)]),
            dv.Series.timestamp("ts", [dt.datetime(2024, 1, 5, 10, 20, 30), None, dt.datetime(1970, 1, 1)]),
            dv.Series.time("t", [37230 * 10**9, None, 0]),
            dv.Series.int("nothing", [None, None, None]),
        ]
    )


def test_every_kind_round_trips_with_nulls():
    df = every_kind()
    t = pa.table(df)
    assert [str(f.type) for f in t.schema] == [
        "bool", "int64", "double", "string", "date32[day]", "timestamp[ns]", "time64[ns]", "int64",
    ]
    assert all(f.nullable for f in t.schema)
    assert t.column("nothing").null_count == 3
    assert dv.from_arrow(t).to_dict() == df.to_dict()


def test_stream_yields_one_batch_and_ignores_the_requested_schema():
    df = every_kind()
    reader = pa.RecordBatchReader.from_stream(df)
    batches = list(reader)
    assert len(batches) == 1 and batches[0].num_rows == 3
    for requested in (None, "anything", df.__arrow_c_schema__()):
        assert pa.table(pa.RecordBatchReader.from_stream(df, schema=None)).equals(pa.table(df))
        capsule = df.__arrow_c_stream__(requested)
        assert pa.RecordBatchReader._import_from_c_capsule(capsule).read_all().equals(pa.table(df))


@pytest.mark.parametrize("kind", ["bool", "int", "float", "string", "date", "timestamp", "time"])
def test_zero_rows_of_every_kind(kind):
    df = dv.DataFrame([getattr(dv.Series, kind)("x", [])])
    t = pa.table(df)
    assert t.num_rows == 0
    assert dv.from_arrow(t).to_dict() == {"x": []}


def test_empty_frames_both_ways():
    assert pa.table(dv.DataFrame([])).num_columns == 0
    assert dv.from_arrow(pa.table({})).shape == (0, 0)


def test_batches_slices_dictionaries_and_large_strings():
    schema = pa.schema([("x", pa.int64())])
    batches = [pa.record_batch([pa.array(list(range(a, b)))], schema=schema) for a, b in [(0, 3), (3, 3), (3, 8)]]
    reader = pa.RecordBatchReader.from_batches(schema, batches)
    assert dv.from_arrow(reader).to_dict() == {"x": list(range(8))}

    t = pa.table({"x": list(range(10)), "s": [str(i) for i in range(10)]})
    assert dv.from_arrow(t.slice(3, 5)).to_dict() == {"x": [3, 4, 5, 6, 7], "s": ["3", "4", "5", "6", "7"]}

    d = pa.DictionaryArray.from_arrays(pa.array([1, 0, None, 1], pa.int8()), pa.array(["a", "b"]))
    big = pa.array(["x", None, "yz", ""], pa.large_string())
    assert dv.from_arrow(pa.table({"d": d, "l": big})).to_dict() == {
        "d": ["b", "a", None, "b"],
        "l": ["x", None, "yz", ""],
    }


def test_many_mixed_rows_round_trip_exactly():
    n = 10**6
    rng = np.random.default_rng(7)
    nulls = rng.random(n) < 0.01
    t = pa.table(
        {
            "i": pa.array(rng.integers(-(10**12), 10**12, n), mask=nulls),
            "f": pa.array(rng.random(n), mask=nulls),
            "s": pa.array([f"v{k % 1000}" for k in range(n)], mask=nulls),
            "b": pa.array(rng.random(n) < 0.5, mask=nulls),
        }
    )
    assert pa.table(dv.from_arrow(t)).equals(t)


def test_pandas_and_duckdb_peers():
    pd = pytest.importorskip("pandas")
    duckdb = pytest.importorskip("duckdb")
    df = dv.DataFrame([dv.Series.int("x", [1, 2, None]), dv.Series.string("s", ["a", "c", "b"])])
    assert pd.DataFrame.from_arrow(df).equals(pa.table(df).to_pandas())

    pdf = pd.DataFrame(
        {
            "i": [1, 2],
            "f": [1.5, 2.5],
            "b": [True, False],
            "s": ["a", "b"],
            "ts": pd.to_datetime(["2024-01-05", "1970-01-01"]).astype("datetime64[ns]"),
        }
    )
    got = dv.from_arrow(pdf).to_dict()
    assert got["i"] == [1, 2] and got["f"] == [1.5, 2.5] and got["b"] == [True, False] and got["s"] == ["a", "b"]
    assert got["ts"] == [1704412800 * 10**9, 0]

    assert duckdb.sql("select count(*), sum(x), max(s) from df").fetchall() == [(3, 3, "c")]
    rel = duckdb.sql(
        "select 1::BIGINT as i, 2.5::DOUBLE as f, true as b, 'x'::VARCHAR as s, DATE '1970-01-02' as d"
    )
    assert dv.from_arrow(rel).to_dict() == {"i": [1], "f": [2.5], "b": [True], "s": ["x"], "d": [1]}


def test_fixed_width_columns_export_as_plain_numpy_buffers():
    df = dv.DataFrame([dv.Series.int("i", [1, 2, 3]), dv.Series.float("f", [0.5, 1.5, 2.5])])
    t = pa.table(df)
    assert t["i"].chunk(0).to_numpy(zero_copy_only=True).tolist() == [1, 2, 3]
    assert t["f"].chunk(0).to_numpy(zero_copy_only=True).tolist() == [0.5, 1.5, 2.5]


UNSUPPORTED = [
    (pa.array([1], pa.int32()), "unsupported Arrow type: i (Int32)"),
    (pa.array([1], pa.uint64()), "unsupported Arrow type: L (UInt64)"),
    (pa.array([1.0], pa.float32()), "unsupported Arrow type: f (Float32)"),
    (pa.array([None], pa.null()), "unsupported Arrow type: n (Null)"),
    (pa.array([1], pa.timestamp("us")), "unsupported Arrow type: tsu:"),
    (pa.array([1], pa.timestamp("ns", "UTC")), "timezone-aware timestamps are not supported (column format tsn:UTC)"),
    (pa.array([[1]]), "unsupported Arrow type: +l"),
    (pa.DictionaryArray.from_arrays(pa.array([0], pa.int8()), pa.array([5])), "unsupported Arrow type: dictionary<values=l>"),
]


@pytest.mark.parametrize("array, text", UNSUPPORTED)
def test_unsupported_types_are_type_errors(array, text):
    with pytest.raises(TypeError, match=text.replace("(", r"\(").replace(")", r"\)").replace("+", r"\+")):
        dv.from_arrow(pa.table({"x": array}))


def test_protocol_shape_errors():
    with pytest.raises(TypeError, match=r"from_arrow\(\) requires an object implementing __arrow_c_stream__"):
        dv.from_arrow(42)

    class Sliced:
        def __arrow_c_array__(self, requested_schema=None):
            return pa.StructArray.from_arrays([pa.array([1, 2, 3])], names=["x"]).slice(1).__arrow_c_array__()

    with pytest.raises(TypeError, match="from_arrow: sliced struct/table arrays are not supported"):
        dv.from_arrow(Sliced())

    class ListPair:
        def __arrow_c_array__(self, requested_schema=None):
            return list(pa.record_batch({"x": [1]}).__arrow_c_array__())

    with pytest.raises(TypeError, match=r"must return a \(schema_capsule, array_capsule\) pair"):
        dv.from_arrow(ListPair())


def test_dates_are_range_checked_on_valid_lanes_only():
    hidden = testing.frame_with_hidden_dates([5, 2**40, -7], [1, 0, 1])
    assert pa.table(hidden)["d"].to_pylist() == [dt.date(1970, 1, 6), None, dt.date(1969, 12, 25)]
    assert pa.table(hidden)["d"].chunk(0).buffers()[1].to_pybytes()[4:8] == b"\0\0\0\0"
    valid = testing.frame_with_hidden_dates([2**31 - 1, 2**31], [1, 1])
    with pytest.raises(dv.ComputeError, match="Arrow export: column d has a date outside the Date32"):
        pa.table(valid)


def test_export_errors():
    bad = dv.DataFrame([dv.Series.int("a\0b", [1])])
    with pytest.raises(dv.ComputeError, match="Arrow export: column name contains a NUL byte"):
        bad.__arrow_c_schema__()
    with pytest.raises(Exception, match="Arrow export: column name contains a NUL byte"):
        pa.RecordBatchReader.from_stream(bad)


MALFORMED = [
    (
        lambda: pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(np.array([0, 2, 1], np.int32)), pa.py_buffer(b"abcd")]),
        "Arrow import: malformed Utf8 array (offsets are not non-negative and non-decreasing)",
    ),
    (
        lambda: pa.Array.from_buffers(pa.string(), 1, [None, pa.py_buffer(np.array([0, 1], np.int32)), pa.py_buffer(b"\xff")]),
        "Arrow import: Utf8 array contains invalid UTF-8",
    ),
    (
        lambda: pa.DictionaryArray.from_buffers(
            pa.dictionary(pa.int8(), pa.string()), 1, [None, pa.py_buffer(np.array([5], np.int8))],
            pa.array(["a", "b", "c", "d", "e"]),
        ),
        "Arrow import: dictionary index out of range",
    ),
]


@pytest.mark.parametrize("make, text", MALFORMED)
def test_malformed_producer_data_is_a_compute_error(make, text):
    with pytest.raises(dv.ComputeError, match=text.replace("(", r"\(").replace(")", r"\)")):
        dv.from_arrow(pa.table({"x": make()}))


def test_pyarrow_memory_returns_to_its_start():
    before = pa.total_allocated_bytes()
    good = pa.RecordBatchReader.from_batches(
        pa.schema([("x", pa.int64())]), [pa.record_batch({"x": list(range(1000))}) for _ in range(3)]
    )
    dv.from_arrow(good)
    bad_schema = pa.schema([("s", pa.string())])
    bad = pa.RecordBatchReader.from_batches(
        bad_schema,
        [
            pa.record_batch({"s": ["ok"]}),
            pa.record_batch(
                [pa.Array.from_buffers(pa.string(), 1, [None, pa.py_buffer(np.array([0, 1], np.int32)), pa.py_buffer(b"\xff")])],
                schema=bad_schema,
            ),
        ],
    )
    with pytest.raises(dv.ComputeError):
        dv.from_arrow(bad)
    with pytest.raises(TypeError):
        dv.from_arrow(pa.table({"x": pa.array([1], pa.int32())}))
    del good, bad
    gc.collect()
    assert pa.total_allocated_bytes() == before


def test_export_records_are_freed_on_every_path():
    start = testing.arrow_live_exports()
    df = every_kind()
    t = pa.table(df)
    del t
    df.__arrow_c_schema__()  # dropped unconsumed
    df.__arrow_c_stream__()
    reader = pa.RecordBatchReader.from_stream(df)
    reader.close()  # released before its batch is fetched
    holder = [pa.RecordBatchReader.from_stream(df).read_next_batch()]
    assert testing.arrow_live_exports() > start
    dropper = threading.Thread(target=holder.clear)  # the batch is released on another thread
    dropper.start()
    dropper.join()
    gc.collect()
    assert testing.arrow_live_exports() == start


# ---- a producer pyarrow will not build: a ctypes stream that counts releases ----


class CSchema(ctypes.Structure):
    pass


class CArray(ctypes.Structure):
    pass


class CStream(ctypes.Structure):
    pass


SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(CSchema))
ARRAY_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(CArray))
GET_SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(CStream), ctypes.POINTER(CSchema))
GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(CStream), ctypes.POINTER(CArray))
GET_LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(CStream))
STREAM_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(CStream))

CSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64), ("children", ctypes.POINTER(ctypes.POINTER(CSchema))),
    ("dictionary", ctypes.POINTER(CSchema)), ("release", SCHEMA_RELEASE), ("private_data", ctypes.c_void_p),
]
CArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64), ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(CArray))), ("dictionary", ctypes.POINTER(CArray)),
    ("release", ARRAY_RELEASE), ("private_data", ctypes.c_void_p),
]
CStream._fields_ = [
    ("get_schema", GET_SCHEMA), ("get_next", GET_NEXT), ("get_last_error", GET_LAST_ERROR),
    ("release", STREAM_RELEASE), ("private_data", ctypes.c_void_p),
]

PyCapsule_New = ctypes.pythonapi.PyCapsule_New
PyCapsule_New.restype = ctypes.py_object
PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class CountingStream:
    """One Int64 column "x"; the fault names what goes wrong."""

    def __init__(self, fault=None):
        self.fault = fault
        self.releases = {"stream": 0, "schema": 0, "array": 0}
        self.keep = []
        self.sent = False

    def _schema_release(self, p):
        self.releases["schema"] += 1
        p.contents.release = SCHEMA_RELEASE()

    def _array_release(self, p):
        self.releases["array"] += 1
        p.contents.release = ARRAY_RELEASE()

    def _get_schema(self, stream, out):
        if self.fault == "schema":
            return 5
        child = CSchema(format=b"l", name=b"x", flags=2, release=self._cb_schema)
        self.keep.append(child)
        children = (ctypes.POINTER(CSchema) * 1)(ctypes.pointer(child))
        self.keep.append(children)
        out.contents.format = b"+s"
        out.contents.n_children = -1 if self.fault == "schema children" else 1
        out.contents.children = children
        out.contents.release = self._cb_schema
        return 0

    def _get_next(self, stream, out):
        if self.sent:
            out.contents.release = ARRAY_RELEASE()
            return 0
        self.sent = True
        values = (ctypes.c_int64 * 2)(7, 8)
        self.keep.append(values)
        n_buffers = 1 if self.fault == "buffers" else 2
        bufs = (ctypes.c_void_p * 2)(None, ctypes.cast(values, ctypes.c_void_p))
        child = CArray(length=2, n_buffers=n_buffers, buffers=bufs, release=self._cb_array)
        if self.fault == "negative":
            child.n_buffers = -1
        if self.fault == "overflow":
            child.offset = 2**63 - 1
        top_length = 2
        top_bufs = (ctypes.c_void_p * 1)(None)
        children = (ctypes.POINTER(CArray) * 1)(ctypes.pointer(child))
        self.keep += [bufs, child, top_bufs, children]
        out.contents.length = top_length
        out.contents.n_buffers = 1
        out.contents.buffers = top_bufs
        out.contents.n_children = 1
        out.contents.children = children
        out.contents.release = self._cb_array
        return 0

    def _get_last_error(self, stream):
        return None

    def _stream_release(self, stream):
        self.releases["stream"] += 1
        stream.contents.release = STREAM_RELEASE()

    def __arrow_c_stream__(self, requested_schema=None):
        self._cb_schema = SCHEMA_RELEASE(self._schema_release)
        self._cb_array = ARRAY_RELEASE(self._array_release)
        self.stream = CStream(
            get_schema=GET_SCHEMA(self._get_schema),
            get_next=GET_NEXT(self._get_next),
            get_last_error=GET_LAST_ERROR(self._get_last_error),
            release=STREAM_RELEASE(self._stream_release),
        )
        return PyCapsule_New(ctypes.addressof(self.stream), b"arrow_array_stream", None)


@pytest.mark.parametrize(
    "fault, error, text",
    [
        (None, None, None),
        ("schema", dv.ComputeError, "Arrow import: stream get_schema failed: unknown error"),
        ("buffers", dv.ComputeError, r"Arrow import: expected 2 buffer\(s\) for this column's type, array has 1"),
        ("negative", dv.ComputeError, r"Arrow import: malformed array \(bad buffer or child count\)"),
        ("schema children", dv.ComputeError, r"Arrow import: malformed schema \(bad child count\)"),
        ("overflow", dv.ComputeError, r"Arrow import: malformed array \(offset plus length overflows\)"),
        ("budget", MemoryError, "memory budget exhausted"),
    ],
)
def test_every_structure_is_released_exactly_once(fault, error, text):
    producer = CountingStream(fault)
    if fault == "budget":
        testing.set_memory_budget(8)
    try:
        run_import(producer, error, text)
    finally:
        testing.set_memory_budget(0)
    got_schema = fault != "schema"
    assert producer.releases == {"stream": 1, "schema": int(got_schema), "array": int(got_schema and fault != "schema children")}


def run_import(producer, error, text):
    if error is None:
        assert dv.from_arrow(producer).to_dict() == {"x": [7, 8]}
    else:
        with pytest.raises(error, match=text):
            dv.from_arrow(producer)
