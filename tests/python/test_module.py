"""What `import dravik` gives: the exception tree, the public names in start-up
order, errors mapped by variant, internal stops, and a quiet import."""

import importlib.util
import subprocess
import sys
import textwrap

import pytest

import dravik
from dravik import _dravik
from dravik._dravik import _testing

# The public names in the start-up order; later names arrive with the classes
# and functions that are built later, each at its place in this order.
START_UP_ORDER = [
    "DravikError", "SchemaError", "ComputeError", "CancelledError",
    "Expr", "When", "WhenThen", "Series", "DataFrame", "LazyFrame", "GroupBy", "QueryCtx",
    "col", "lit", "scan_csv", "csv_to_native", "scan_native", "scan_parquet", "set_workers",
    "effective_workers", "corr", "if_else", "when", "coalesce", "time_lit", "concat", "from_arrow",
]


def test_exception_tree():
    assert issubclass(dravik.DravikError, Exception)
    assert dravik.DravikError.__bases__ == (Exception,)
    for cls in (dravik.SchemaError, dravik.ComputeError, dravik.CancelledError):
        assert cls.__bases__ == (dravik.DravikError,)
    for cls in (dravik.DravikError, dravik.SchemaError, dravik.ComputeError, dravik.CancelledError):
        assert cls.__module__ == "_dravik"
        assert cls.__doc__ is None


def test_all_lists_present_names_in_start_up_order():
    names = _dravik.__all__
    assert len(names) == len(set(names))
    assert names == [n for n in START_UP_ORDER if n in names]
    for required in ("DravikError", "Expr", "When", "WhenThen", "Series", "col", "lit",
                     "set_workers", "effective_workers", "corr", "if_else", "when",
                     "coalesce", "time_lit"):
        assert required in names
    assert dravik.__all__ == names
    for name in names:
        assert getattr(dravik, name) is getattr(_dravik, name)


def test_classes_report_the_extension_module():
    for cls in (dravik.Expr, dravik.When, dravik.WhenThen, dravik.Series):
        assert cls.__module__ == "dravik._dravik"


def test_module_doc_is_empty():
    assert _dravik.__doc__ == ""


def test_second_module_object_shares_classes():
    spec = importlib.util.find_spec("dravik._dravik")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _dravik
    assert again.__all__ == _dravik.__all__
    for name in ("DravikError", "SchemaError", "ComputeError", "CancelledError",
                 "Expr", "When", "WhenThen", "Series"):
        assert getattr(again, name) is getattr(_dravik, name)
    assert repr(again.col("a")) == 'Expr(Col("a"))'
    # Functions are made anew for every module object and bound to it.
    for name in START_UP_ORDER[12:]:
        fn, first = getattr(again, name), getattr(_dravik, name)
        assert fn is not first and fn.__self__ is again and first.__self__ is _dravik
        assert fn.__text_signature__ == first.__text_signature__ and fn.__doc__ == first.__doc__
    assert again.effective_workers() == _dravik.effective_workers()


@pytest.mark.parametrize("variant, message, line, cls, text", [
    (0, "", 0, dravik.SchemaError, "type mismatch"),
    (1, "x", 0, dravik.SchemaError, "column 'x' not found"),
    (2, "", 0, dravik.ComputeError, "shape mismatch"),
    (3, "", 0, dravik.CancelledError, "query cancelled"),
    (4, "disk gone", 0, OSError, "io error: disk gone"),
    (5, "bad quote", 12, dravik.ComputeError, "csv parse error at line 12: bad quote"),
    (6, "bad magic", 0, dravik.ComputeError, "format error: bad magic"),
    (7, "", 0, MemoryError, "memory budget exhausted"),
    (8, "no such thing", 0, dravik.SchemaError, "no such thing"),
])
def test_engine_errors_map_by_variant(variant, message, line, cls, text):
    with pytest.raises(cls) as info:
        _testing.engine_error(variant, message, line)
    assert type(info.value) is cls
    assert str(info.value) == text
    assert info.value.args == (text,)
    assert isinstance(info.value, dravik.DravikError) == issubclass(cls, dravik.DravikError)


def test_internal_stop_is_not_an_exception():
    with pytest.raises(BaseException) as info:
        _testing.internal_stop("assertion failed: n <= BLOCK_LANES")
    assert type(info.value) is _dravik.DravikInternalError
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "assertion failed: n <= BLOCK_LANES"
    # An ordinary handler does not swallow it.
    with pytest.raises(_dravik.DravikInternalError):
        try:
            _testing.internal_stop("internal error: entered unreachable code: x")
        except Exception:
            pytest.fail("an internal stop was caught as an Exception")


def test_import_starts_no_thread():
    code = textwrap.dedent("""
        import os, threading
        before = len(os.listdir("/proc/self/task")), threading.active_count()
        import dravik
        dravik.col("a") + 1
        after = len(os.listdir("/proc/self/task")), threading.active_count()
        print(before == after, before, after)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("True"), out.stdout + out.stderr
