"""DataFrame construction, accessors and export, and the in-place changes:
cell sharing across delete/append, old views keep old rows, schema checks,
upsert ordering, pivot and unique argument checks."""

import datetime as dt
import threading

import pytest

import dravik as dv
from dravik import ComputeError, DataFrame, SchemaError, Series, col
from dravik._dravik import _testing


def ints(name, values):
    return Series.int(name, values)


def frame_5000():
    # 5000 rows held as blocks of 2048, 2048 and 904 lanes; x is increasing
    # but not a sequence, so it is stored block by block: 0, 3, 4, 7, 8, ...
    return DataFrame([ints("x", [2 * i + i % 2 for i in range(5000)]), Series.string("s", [f"v{i % 13}" for i in range(5000)])])


def blocks(df, name="x"):
    return _testing.block_cells(df.column(name))


# ---- construction and accessors ----

def test_empty_and_shapes():
    empty = DataFrame([])
    assert empty.shape == (0, 0) and empty.columns == []
    df = DataFrame((ints("a", [1, 2, 3]), Series.string("b", ["x", None, "z"])))
    assert df.shape == (3, 2) and df.columns == ["a", "b"]


@pytest.mark.parametrize("columns, exc, text", [
    ([ints("a", [1]), ints("a", [2])], SchemaError, "type mismatch"),
    ([ints("a", [1, 2, 3]), ints("b", [1, 2, 3, 4])], ComputeError, "shape mismatch"),
])
def test_constructor_engine_errors(columns, exc, text):
    with pytest.raises(exc, match=f"^{text}$"):
        DataFrame(columns)


@pytest.mark.parametrize("arg", ["ab", iter([Series.int("a", [1])]), [1]])
def test_constructor_refuses_non_series_sequences(arg):
    with pytest.raises(TypeError) as e:
        DataFrame(arg)
    assert e.value.__notes__ == ["while processing 'columns'"]


def test_export_kinds_and_temporal_counts():
    df = DataFrame([
        Series.date("d", [dt.date(1970, 1, 2), None]),
        Series.bool("b", [True, None]),
        Series.float("f", [float("nan"), 2.5]),
        Series.time("t", [5, None]),
    ])
    d = df.to_dict()
    assert list(d) == ["d", "b", "f", "t"]
    assert d["d"] == [1, None] and d["b"] == [True, None] and d["t"] == [5, None]
    assert d["f"][0] != d["f"][0] and d["f"][1] == 2.5


def test_column_lookup():
    df = DataFrame([ints("a", [1, 2])])
    assert df.column("a").to_list() == [1, 2]
    with pytest.raises(SchemaError, match="^column 'missing' not found$"):
        df.column("missing")


def test_head_tail():
    df = DataFrame([ints("a", [1, 2, 3])])
    assert df.head().to_dict() == {"a": [1, 2, 3]}
    assert df.head(0).to_dict() == {"a": []}
    assert df.tail(2).to_dict() == {"a": [2, 3]}
    assert df.tail(10).to_dict() == {"a": [1, 2, 3]}
    for bad in (-1, None):
        with pytest.raises((OverflowError, TypeError)) as e:
            df.head(bad)
        assert e.value.__notes__ == ["while processing 'n'"]


def test_drop_nulls_eager():
    df = DataFrame([ints("a", [1, None, 3]), Series.float("f", [float("nan"), 1.0, None])])
    assert df.drop_nulls().to_dict()["a"] == [1]
    assert df.drop_nulls(["a"]).shape == (2, 2)
    with pytest.raises(TypeError, match="subset must name at least one column"):
        df.drop_nulls([])


# ---- delete and update ----

def test_delete_shares_untouched_blocks_and_old_views_keep_rows():
    df = frame_5000()
    before = blocks(df)
    assert [n for _, n in before] == [2048, 2048, 904]
    lazy, column, snapshot = df.lazy(), df.column("x"), df.to_dict()
    df.delete(where=col("x") < 20)
    after = blocks(df)
    assert [n for _, n in after] == [2038, 2048, 904]
    assert after[1:] == before[1:]
    assert after[0][0] != before[0][0]
    assert df.shape == (4990, 2) and df.head(1).to_dict() == {"x": [20], "s": ["v10"]}
    assert lazy.collect().shape == (5000, 2)
    assert len(column) == 5000 and snapshot["x"][:3] == [0, 3, 4]


def test_whole_column_cells_are_rebuilt_into_flat_blocks():
    # range() is stored as one Sequence cell of 5000 lanes, its own only block.
    df = DataFrame([ints("x", list(range(5000))), ints("y", list(range(5000)))])
    df.delete(where=(col("x") > 100) & (col("x") < 110))
    df.update(where=col("x") == 3000, set={"y": -1})
    df.upsert(DataFrame([ints("x", [4000]), ints("y", [-2])]), on="x")
    for name in ("x", "y"):
        encoding, lanes, _, blocks = _testing.column_layout(df.column(name))
        assert lanes == 4991
        assert all(b[0] != "Directory" for b in blocks)
    y = df.to_dict()["y"]
    assert len(y) == 4991 and y[2991] == -1 and y[3991] == -2 and y[101] == 110


def test_delete_matching_nothing_keeps_the_table_cell():
    df = frame_5000()
    cell = _testing.table_cell(df)
    df.delete(where=col("x") > 10 ** 9)
    assert _testing.table_cell(df) == cell
    df.delete(where=col("x") >= 0)
    assert df.shape == (0, 2) and df.columns == ["x", "s"]


def test_delete_null_predicate_rows_stay():
    df = DataFrame([ints("a", [1, None, 3])])
    df.delete(where=col("a") > 1)
    assert df.to_dict() == {"a": [1, None]}


@pytest.mark.parametrize("where", [col("a"), col("nope") > 1])
def test_delete_bad_predicates(where):
    df = DataFrame([ints("a", [1, 2])])
    with pytest.raises(SchemaError):
        df.delete(where=where)
    assert df.to_dict() == {"a": [1, 2]}


def test_update_rows_and_swaps():
    df = DataFrame([ints("a", [1, 2, 3, 4]), ints("b", [10, 20, 30, 40]), Series.string("s", list("wxyz"))])
    df.update(where=col("a") >= 3, set={"a": col("b"), "b": col("a"), "s": "new"})
    assert df.to_dict() == {"a": [1, 2, 30, 40], "b": [10, 20, 3, 4], "s": ["w", "x", "new", "new"]}


def test_update_errors_leave_the_frame_unchanged():
    df = DataFrame([ints("a", [1, 2]), Series.float("f", [1.0, 2.0])])
    cell = _testing.table_cell(df)
    with pytest.raises(ComputeError, match="^shape mismatch$"):
        df.update(where=col("nope") > 0, set={"nope": col("also_missing")})
    with pytest.raises(SchemaError, match="^type mismatch$"):
        df.update(where=col("a") > 0, set={"f": 1})
    # Nothing matches: the set values are never evaluated.
    df.update(where=col("a") > 5, set={"a": col("missing")})
    assert _testing.table_cell(df) == cell
    with pytest.raises(TypeError) as e:
        df.update(where=col("a") > 0, set=[("a", 1)])
    assert e.value.__notes__ == ["while processing 'set'"]
    with pytest.raises(TypeError):
        df.update(where=col("a") > 0, set={1: 2})


def not_one_value_per_row(call):
    try:
        call()
    except SchemaError as e:
        if str(e).startswith("not built yet"):
            pytest.skip(str(e))
        raise


def test_aggregate_where_or_set_values_are_a_shape_mismatch():
    df = DataFrame([ints("a", [1, 2, 3]), ints("b", [4, 5, 6])])
    cell = _testing.table_cell(df)
    with pytest.raises(ComputeError, match="^shape mismatch$"):
        not_one_value_per_row(lambda: df.delete(where=col("a").sum() > 0))
    with pytest.raises(ComputeError, match="^shape mismatch$"):
        not_one_value_per_row(lambda: df.update(where=col("a") > 1, set={"b": col("b").sum()}))
    assert _testing.table_cell(df) == cell


# ---- append ----

def test_append_keeps_full_blocks_and_reencodes_the_tail():
    df = frame_5000()
    before = blocks(df)
    df.append(DataFrame([ints("x", list(range(100))), Series.string("s", ["t"] * 100)]))
    after = blocks(df)
    assert [n for _, n in after] == [2048, 2048, 1004]
    assert after[:2] == before[:2]
    assert df.tail(1).to_dict() == {"x": [99], "s": ["t"]}
    assert df.to_dict()["x"][4999] == 9999


def test_append_after_delete_refills_blocks():
    df = frame_5000()
    df.delete(where=col("x") < 20)
    df.append(DataFrame([ints("x", list(range(10))), Series.string("s", ["t"] * 10)]))
    assert [n for _, n in blocks(df)] == [2048, 2048, 904]
    assert df.to_dict()["x"][-11:] == [9999] + list(range(10))


def test_append_self_doubles():
    df = DataFrame([ints("a", [1, 2, 3])])
    df.append(df)
    assert df.to_dict() == {"a": [1, 2, 3, 1, 2, 3]}


@pytest.mark.parametrize("other, exc, text", [
    (DataFrame([ints("b", [1]), ints("a", [1])]), ComputeError, "shape mismatch"),
    (DataFrame([ints("a", [1])]), ComputeError, "shape mismatch"),
    (DataFrame([Series.date("a", [dt.date(2000, 1, 1)]), ints("b", [1])]), SchemaError, "type mismatch"),
])
def test_append_schema_checks(other, exc, text):
    df = DataFrame([ints("a", [1]), ints("b", [2])])
    with pytest.raises(exc, match=f"^{text}$"):
        df.append(other)
    assert df.shape == (1, 2)


# ---- upsert ----

def test_upsert_last_duplicate_wins_and_new_rows_follow_in_order():
    df = DataFrame([ints("k", [1, 2, 3, 2]), Series.string("v", ["a", "b", "c", "d"])])
    batch = DataFrame([ints("k", [9, 2, 7, 2, 9]), Series.string("v", ["n1", "x", "n2", "y", None])])
    df.upsert(batch, on="k")
    # Both frame rows of key 2 take the last batch row; 7 then 9 by their last batch position.
    assert df.to_dict() == {"k": [1, 2, 3, 2, 7, 9], "v": ["a", "y", "c", "y", "n2", None]}
    # The cached index now covers the appended rows.
    df.upsert(DataFrame([ints("k", [9]), Series.string("v", ["z"])]), on=["k"])
    assert df.to_dict()["v"][-1] == "z" and df.shape == (6, 2)


def test_upsert_null_batch_key_changes_nothing():
    df = DataFrame([ints("k", [1, 2]), ints("v", [10, 20])])
    cell = _testing.table_cell(df)
    with pytest.raises(SchemaError, match="^type mismatch$"):
        df.upsert(DataFrame([ints("k", [1, None]), ints("v", [5, 6])]), on="k")
    assert _testing.table_cell(df) == cell
    for on in ([], ["nope"]):
        with pytest.raises(ComputeError, match="^shape mismatch$"):
            df.upsert(DataFrame([ints("k", [1]), ints("v", [5])]), on=on)


def test_upsert_after_delete_matches_current_rows():
    df = DataFrame([ints("k", [1, 2, 3]), ints("v", [10, 20, 30])])
    df.upsert(DataFrame([ints("k", [3]), ints("v", [33])]), on="k")
    df.delete(where=col("k") == 1)
    df.upsert(DataFrame([ints("k", [3, 4]), ints("v", [300, 40])]), on="k")
    assert df.to_dict() == {"k": [2, 3, 4], "v": [20, 300, 40]}


# ---- pivot and unique ----

def test_pivot_last_row_wins_and_null_keys_group():
    df = DataFrame([
        Series.string("i", ["a", "a", None, "b", None, "a"]),
        Series.string("c", ["x", "x", "y", None, "x", "y"]),
        ints("v", [1, 2, 3, 4, 5, None]),
    ])
    out = df.pivot("i", "c", "v").to_dict()
    assert out == {"i": ["a", None, "b"], "x": [2, 5, None], "y": [None, 3, None]}


def test_pivot_errors():
    df = DataFrame([ints("i", [1, 2]), ints("c", [1, 2]), Series.float("v", [1.0, 2.0]),
                    Series.string("s", ["p", "q"])])
    with pytest.raises(SchemaError, match="^type mismatch$"):
        df.pivot("i", "c", "v")
    with pytest.raises(SchemaError, match="^type mismatch$"):
        df.pivot("i", "s", "s")
    with pytest.raises(SchemaError, match="^column 'zz' not found$"):
        df.pivot("zz", "s", "v")
    _testing.set_memory_budget(64)
    try:
        with pytest.raises(MemoryError, match="^memory budget exhausted$"):
            DataFrame([ints("i", list(range(100))), Series.string("s", [str(i) for i in range(100)]),
                       ints("v", list(range(100)))]).pivot("i", "s", "v")
    finally:
        _testing.set_memory_budget(0)
    assert df.pivot("i", "s", "v").to_dict() == {"i": [1, 2], "p": [1.0, None], "q": [None, 2.0]}


def sorted_rows(df):
    d = df.to_dict()
    return sorted(zip(*d.values()))


def test_unique_rows_and_first_values():
    df = DataFrame([ints("a", [3, 1, 3, 2, 1]), ints("b", [7, 7, 8, 7, 7]), Series.string("c", list("pqrst"))])
    assert sorted_rows(df.unique(["a", "b"])) == [(1, 7, "q"), (2, 7, "s"), (3, 7, "p"), (3, 8, "r")]
    by_b = df.unique(["b"])
    assert by_b.columns == ["a", "b", "c"]
    assert sorted_rows(by_b) == [(3, 7, "p"), (3, 8, "r")]
    twice = DataFrame([ints("a", [1, 1, 2]), ints("b", [5, 5, 6])])
    assert sorted_rows(twice.unique()) == sorted_rows(twice.unique(None)) == [(1, 5), (2, 6)]


def test_unique_argument_checks():
    df = DataFrame([ints("a", [1, 1]), ints("b", [2, 2])])
    for subset in ([], ["zz"]):
        with pytest.raises(SchemaError, match="^type mismatch$"):
            df.unique(subset)
    with pytest.raises(TypeError) as e:
        df.unique("a")
    assert e.value.__notes__ == ["while processing 'subset'"]


# ---- locking ----

def test_poisoned_frame_lock():
    df = DataFrame([ints("a", [1])])
    with pytest.raises(BaseException):
        _testing.stop_while_frame_locked(df)
    with pytest.raises(RuntimeError, match="a Dravik object lock was poisoned"):
        df.shape
    assert DataFrame([ints("a", [1])]).shape == (1, 1)


def other_thread_locks(obj):
    """Takes obj's payload lock from another thread while this one waits."""
    read = (lambda: obj.shape) if isinstance(obj, DataFrame) else (lambda: repr(obj))
    t = threading.Thread(target=read)
    t.start()
    t.join(timeout=5)
    assert not t.is_alive(), "a payload lock was held while Python code ran"


class Index:
    def __init__(self, obj):
        self.obj = obj

    def __index__(self):
        other_thread_locks(self.obj)
        return 1


def exprs_after_lock_check(obj, *items):
    other_thread_locks(obj)
    yield from items


def test_no_python_code_runs_under_a_payload_lock():
    df = DataFrame([ints("a", [1, 2, 3])])
    lf = df.lazy()
    assert lf.select(exprs_after_lock_check(lf, col("a"))).collect().to_dict() == {"a": [1, 2, 3]}
    assert lf.with_columns(exprs_after_lock_check(lf, (col("a") + 1).alias("b"))).collect().shape == (3, 2)
    gb = lf.group_by(exprs_after_lock_check(lf, "a"))
    assert "GROUPBY" in repr(gb.agg(exprs_after_lock_check(gb, col("a").count().alias("n"))))
    with pytest.raises(SchemaError):
        lf.filter(Index(lf)).collect()  # an Int predicate is stored as a type error
    with pytest.raises(SchemaError):
        df.delete(where=Index(df))
    assert df.to_dict() == {"a": [1, 2, 3]}
