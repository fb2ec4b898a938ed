"""Series from Python values: every constructor round-trips its values, the
refusals carry their texts, and readers see the column through the lock."""

import datetime as dt

import numpy as np
import pytest

import dravik as dv
from dravik import Series
from dravik._dravik import _testing


@pytest.mark.parametrize("ctor, values, dtype", [
    (Series.int, [1, None, 3], "int"),
    (Series.int, [], "int"),
    (Series.int, [5, 5, 5], "int"),
    (Series.int, [-2 ** 63, 2 ** 63 - 1, None], "int"),
    (Series.float, [1.5, None, -0.0, float("inf")], "float"),
    (Series.bool, [True, False, None], "bool"),
    (Series.string, ["a", None, "", "héllo wörld, a longer text"], "str"),
    (Series.time, [3_600_000_000_000, None, -1], "time"),
    (Series.date, [dt.date(1970, 1, 2), None, dt.date(1969, 12, 31)], "date"),
    (Series.timestamp, [dt.datetime(2000, 2, 29, 12, 0, 0, 5), None], "timestamp"),
])
def test_constructors_round_trip(ctor, values, dtype):
    s = ctor("c", values)
    assert s.dtype == dtype
    assert s.name == "c"
    assert len(s) == len(values)
    expected = [
        None if v is None
        else (v - dt.date(1970, 1, 1)).days if type(v) is dt.date
        else (v - dt.datetime(1970, 1, 1)) // dt.timedelta(microseconds=1) * 1000 if isinstance(v, dt.datetime)
        else v
        for v in values
    ]
    got = s.to_list()
    assert got == expected
    assert [type(g) for g in got] == [type(e) for e in expected]


def test_repr_name_and_dtype():
    s = Series.int("a", [1, None, 3])
    assert repr(s) == 'Series(name="a", dtype="int", len=3)'
    assert s.to_list() == [1, None, 3]
    assert repr(Series.string('q"\n', [])) == 'Series(name="q\\"\\n", dtype="str", len=0)'
    assert Series.bool("", []).name == ""


@pytest.mark.parametrize("n", [2047, 2048, 2049, 5000])
def test_long_columns_cross_block_borders(n):
    ints = [None if i % 7 == 3 else i * i - 1000 for i in range(n)]
    assert Series.int("x", ints).to_list() == ints
    floats = [None if i % 5 == 0 else i / 3 for i in range(n)]
    assert Series.float("x", floats).to_list() == floats
    bools = [None if i % 11 == 0 else i % 3 == 0 for i in range(n)]
    assert Series.bool("x", bools).to_list() == bools
    texts = [None if i % 13 == 0 else "s" * (i % 20) for i in range(n)]
    assert Series.string("x", texts).to_list() == texts
    runs = list(range(n))
    assert Series.int("x", runs).to_list() == runs
    assert len(Series.int("x", runs)) == n


def test_element_conversions():
    assert Series.int("a", [True, np.int64(4)]).to_list() == [1, 4]
    assert Series.float("a", [1, 2.5]).to_list() == [1.0, 2.5]
    assert Series.bool("a", [np.bool_(True), np.bool_(False)]).to_list() == [True, False]
    assert Series.int("a", (1, 2)).to_list() == [1, 2]
    assert Series.date("a", (d for d in [dt.date(1970, 1, 2)])).to_list() == [1]


@pytest.mark.parametrize("call, exc, text", [
    (lambda: Series.int("a", "123"), TypeError, None),
    (lambda: Series.int("a", {1, 2}), TypeError, "'set' object is not an instance of 'Sequence'"),
    (lambda: Series.int("a", [2 ** 64]), OverflowError, None),
    (lambda: Series.int("a", [1.5]), TypeError, None),
    (lambda: Series.float("a", ["x"]), TypeError, None),
    (lambda: Series.bool("a", [1]), TypeError, "'int' object is not an instance of 'bool'"),
    (lambda: Series.string("a", [1]), TypeError, "'int' object is not an instance of 'str'"),
    (lambda: Series.time("a", iter([1])), TypeError, "'list_iterator' object is not an instance of 'Sequence'"),
])
def test_sequence_constructor_refusals_are_noted(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert info.value.__notes__ == ["while processing 'values'"]
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("call, text", [
    (lambda: Series.date("a", [dt.datetime(2000, 1, 1)]),
     "Series.date takes datetime.date values or None; got datetime.datetime"),
    (lambda: Series.date("a", [1]), "Series.date takes datetime.date values or None"),
    (lambda: Series.date("a", "x"), "Series.date takes datetime.date values or None"),
    (lambda: Series.timestamp("a", [dt.date(2000, 1, 1)]),
     "Series.timestamp takes datetime.datetime values or None"),
    (lambda: Series.timestamp("a", [dt.datetime(2000, 1, 1, tzinfo=dt.timezone.utc)]),
     "timezone-aware values are not supported; dravik temporals are naive"),
])
def test_temporal_constructor_refusals(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text
    assert not getattr(info.value, "__notes__", None)


def test_timestamp_out_of_nanosecond_range():
    with pytest.raises(OverflowError, match="outside the range of nanosecond timestamps"):
        Series.timestamp("a", [dt.datetime(2300, 1, 1)])


def test_name_must_be_text():
    with pytest.raises(TypeError) as info:
        Series.int(1, [])
    assert info.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(TypeError):
        Series.date("a", 5)  # not iterable


def test_series_has_no_constructor_of_its_own():
    with pytest.raises(TypeError):
        Series()


def test_poisoned_lock_refuses_payload_readers():
    s = Series.int("a", [1, 2])
    other = Series.int("b", [3])
    with pytest.raises(dv._dravik.DravikInternalError, match="assertion failed"):
        _testing.stop_while_locked(s)
    for read in (s.to_list, lambda: repr(s), lambda: len(s), lambda: s.name, lambda: s.dtype):
        with pytest.raises(RuntimeError) as info:
            read()
        assert str(info.value) == "a Dravik object lock was poisoned"
    assert type(s) is Series
    assert other.to_list() == [3]


@pytest.mark.parametrize("values, encoding, has_nulls, blocks", [
    ([5, 5, 5], ("Constant", "Sequence"), False, []),
    ([5, None, 5], None, True, []),
    ([i * i for i in range(2048)], None, False, []),
    ([i * i for i in range(2049)], ("Directory",), False, [2048, 1]),
    ([], None, False, []),
])
def test_integer_builder_layout(values, encoding, has_nulls, blocks):
    enc, lanes, nulls, parts = _testing.column_layout(Series.int("a", values))
    assert lanes == len(values)
    assert nulls == has_nulls
    assert [n for _, n, _ in parts] == blocks
    if encoding:
        assert enc in encoding
    assert Series.int("a", values).to_list() == values


@pytest.mark.parametrize("ctor, values, wrong", [
    (Series.float, [1.0], "int"),
    (Series.timestamp, [dt.datetime(2000, 1, 1)], "int"),
    (Series.int, [1], "timestamp"),
    (Series.date, [dt.date(2000, 1, 1)], "time"),
    (Series.string, ["x"], "bool"),
    (Series.bool, [True], "str"),
    (Series.int, [1], "float"),
])
def test_extraction_of_another_kind_is_a_type_error(ctor, values, wrong):
    s = ctor("a", values)
    with pytest.raises(dv.SchemaError, match="^type mismatch$"):
        _testing.extract_as(s, wrong)
    assert _testing.extract_as(s, s.dtype) == len(values)
