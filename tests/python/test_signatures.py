"""Text signatures and docstrings: every module function and the class methods
carry their signature line, `inspect.signature` reads it wherever a call hint
would ask (the module function, the method through its class, the bound
method, the static method), and the module functions are builtin functions
bound to their module."""

import inspect

import pytest

import dravik as dv
from dravik import _dravik

FUNCTIONS = {
    "col": "(name)",
    "lit": "(value)",
    "scan_csv": '(path, *, delimiter=",", has_header=True, infer_rows=1024, kind_overrides=None)',
    "csv_to_native": '(src, dst, *, delimiter=",", has_header=True, infer_rows=1024, kind_overrides=None)',
    "scan_native": "(path)",
    "scan_parquet": "(path)",
    "set_workers": "(n)",
    "effective_workers": "()",
    "corr": "(a, b)",
    "if_else": "(cond, then, otherwise)",
    "when": "(cond)",
    "coalesce": "(exprs)",
    "time_lit": "(nanoseconds)",
    "concat": "(frames)",
    "from_arrow": "(obj)",
}

# A sample of methods over every class, as their signature lines read.
METHODS = [
    ("Expr", "alias", "($self, name)"),
    ("Expr", "sum", "($self)"),
    ("Expr", "shift", "($self, n=1)"),
    ("Expr", "rolling_mean", "($self, window_size, min_samples=None)"),
    ("Expr", "ewm_var", "($self, *, span=None, alpha=None)"),
    ("Expr", "rank", '($self, method="average", *, descending=False)'),
    ("Expr", "recode", "($self, mapping, default=None)"),
    ("When", "then", "($self, value)"),
    ("WhenThen", "otherwise", "($self, default)"),
    ("Series", "to_list", "($self)"),
    ("DataFrame", "head", "($self, n=5)"),
    ("DataFrame", "update", "($self, *, where, set)"),
    ("DataFrame", "unique", "($self, subset=None)"),
    ("DataFrame", "__arrow_c_stream__", "($self, requested_schema=None)"),
    ("LazyFrame", "collect", "($self, ctx=None)"),
    ("LazyFrame", "collect_distributed", "($self, workers, ctx=None)"),
    ("LazyFrame", "sort", "($self, columns, descending=None)"),
    ("LazyFrame", "join_asof", "($self, other, on, by=..., *, strategy=..., tolerance=None)"),
    ("GroupBy", "agg", "($self, expressions)"),
    ("QueryCtx", "progress", "($self)"),
]

STATIC = [("Series", kind, "(name, values)")
          for kind in ("int", "float", "bool", "string", "time", "date", "timestamp")] + [
    ("DataFrame", "read_native", "(path)"),
    ("DataFrame", "read_parquet", "(path)"),
    ("LazyFrame", "deserialize", "(bytes)"),
]

CLASSES = ["Expr", "When", "WhenThen", "Series", "DataFrame", "LazyFrame", "GroupBy", "QueryCtx"]


def expected(text, *, receiver):
    """The signature a Python function written with these parameters has;
    `receiver` keeps the leading self (positional-only, as for a builtin
    method reached through its class) or drops it (a bound method)."""
    params = text[1:-1].replace("$self", "self")
    namespace = {}
    exec(f"def f({params}): pass", namespace)
    sig = inspect.signature(namespace["f"])
    ps = list(sig.parameters.values())
    if text.startswith("($self"):
        ps = [ps[0].replace(kind=inspect.Parameter.POSITIONAL_ONLY)] + ps[1:] if receiver else ps[1:]
    return sig.replace(parameters=ps)


@pytest.mark.parametrize("name, text", FUNCTIONS.items())
def test_module_functions(name, text):
    fn = getattr(dv, name)
    assert fn.__text_signature__ == text
    assert inspect.signature(fn) == expected(text, receiver=False)
    assert inspect.isbuiltin(fn)
    assert fn.__self__ is _dravik
    assert fn.__module__ == _dravik.__name__ == "dravik._dravik"
    assert fn.__name__ == fn.__qualname__ == name


def test_module_function_docstrings():
    assert dv.set_workers.__doc__ == ("Set the engine worker-thread count; 0 restores automatic sizing\n"
                                      "(one worker per available core).")
    assert dv.effective_workers.__doc__ == "The worker count queries will actually run with right now."
    assert dv.from_arrow.__doc__.startswith("Imports an Arrow object (anything implementing the Arrow PyCapsule\n")
    assert dv.col.__doc__ is None and dv.scan_csv.__doc__ is None


def test_module_functions_match_arguments_as_their_signatures_say(tmp_path):
    with pytest.raises(TypeError, match="takes no arguments"):
        dv.effective_workers(1)
    with pytest.raises(TypeError):
        dv.col()
    with pytest.raises(TypeError):
        dv.col("a", name="b")
    assert repr(dv.col(name="a")) == 'Expr(Col("a"))'
    path = tmp_path / "a.csv"
    path.write_text("a;b\n1;x\n")
    frame = dv.scan_csv(path=str(path), delimiter=";", kind_overrides={"a": "float"}).collect()
    assert frame.to_dict() == {"a": [1.0], "b": ["x"]}
    with pytest.raises(TypeError):
        dv.scan_csv(str(path), ";")  # delimiter is keyword-only


@pytest.mark.parametrize("cls, name, text", METHODS)
def test_methods(cls, name, text):
    method = getattr(getattr(dv, cls), name)
    assert method.__text_signature__ == text
    assert inspect.signature(method) == expected(text, receiver=True)


def test_bound_methods_show_their_parameters_without_the_receiver():
    frame = dv.DataFrame([dv.Series.int("a", [1])])
    cases = [(frame.head, "($self, n=5)"), (frame.lazy().join_asof, METHODS[17][2]),
             (dv.col("a").rank, METHODS[5][2]), (dv.when(True).then, "($self, value)"),
             (dv.QueryCtx().cancel, "($self)")]
    for bound, text in cases:
        assert bound.__text_signature__ == text
        assert inspect.signature(bound) == expected(text, receiver=False)


@pytest.mark.parametrize("cls, name, text", STATIC)
def test_static_methods(cls, name, text):
    fn = getattr(getattr(dv, cls), name)
    assert fn.__text_signature__ == text
    assert inspect.signature(fn) == expected(text, receiver=False)


@pytest.mark.parametrize("cls", CLASSES)
def test_every_public_method_has_a_text_signature(cls):
    members = {name: value for name, value in vars(getattr(dv, cls)).items()
               if callable(value) and not name.startswith("_")}
    assert members
    missing = [name for name, value in members.items() if not getattr(value, "__text_signature__", None)]
    assert missing == []
    for name, value in members.items():
        inspect.signature(value)


def test_constructors():
    assert dv.QueryCtx.__text_signature__ == "()"
    assert dv.QueryCtx.__doc__.startswith("A live query's shared context: progress counters")
    assert inspect.signature(dv.DataFrame) == inspect.Signature(
        [inspect.Parameter("columns", inspect.Parameter.POSITIONAL_OR_KEYWORD)])
    assert inspect.signature(dv.QueryCtx) == inspect.Signature([])
