"""Expressions from Python: the text form of every node, the operators, the
methods' argument checks, and literals converted from Python values."""

import datetime as dt
import math

import numpy as np
import pytest

import dravik as dv
from dravik import col, lit, when, if_else, corr, coalesce, time_lit

a = col("a")

# One case per node form (and per window/aggregate/literal shape).
REPRS = [
    (a, 'Col("a")'),
    (lit(1), "Lit(Int(1))"),
    (a + 1, 'BinOp { op: Add, lhs: Col("a"), rhs: Lit(Int(1)) }'),
    (a == 1, 'Cmp { op: Eq, lhs: Col("a"), rhs: Lit(Int(1)) }'),
    (a & col("b"), 'BoolOp { op: And, lhs: Col("a"), rhs: Col("b") }'),
    (a | False, 'BoolOp { op: Or, lhs: Col("a"), rhs: Lit(Bool(false)) }'),
    (~a, 'Not(Col("a"))'),
    (a.cast("float"), 'Cast { to: Float, inner: Col("a") }'),
    (a.alias("b"), 'Alias { name: "b", inner: Col("a") }'),
    (a.sum(), 'Agg { op: Sum, inner: Col("a") }'),
    (col("x").quantile(0.5), 'Agg { op: Quantile { q: 0.5 }, inner: Col("x") }'),
    (corr(a, col("b")), 'AggPair { op: Corr, a: Col("a"), b: Col("b") }'),
    (a.is_in([]), 'IsIn { inner: Col("a"), set: [] }'),
    (a.is_in("ab"), 'IsIn { inner: Col("a"), set: [Str("a"), Str("b")] }'),
    (a.is_nan(), 'IsNan(Col("a"))'),
    (a.is_null(), 'IsNull(Col("a"))'),
    (-a, 'Neg(Col("a"))'),
    (abs(a), 'Abs(Col("a"))'),
    (a.sqrt(), 'Math { op: Sqrt, inner: Col("a") }'),
    (a ** 2, 'Pow { inner: Col("a"), exp: Int(2) }'),
    (a.clip(0, 1.5), 'Clip { inner: Col("a"), lo: Int(0), hi: Float(1.5) }'),
    (a.fill_null("x"), 'FillNull { inner: Col("a"), fill: Str("x") }'),
    (a.nan_to_null(), 'NanToNull(Col("a"))'),
    (a.recode({"a": 1, "b": 2}),
     'Recode { inner: Col("a"), pairs: [(Str("a"), Int(1)), (Str("b"), Int(2))], default: None }'),
    (a.recode([(1, 10)], default=0),
     'Recode { inner: Col("a"), pairs: [(Int(1), Int(10))], default: Some(Int(0)) }'),
    (a.str_contains("x+"), 'StrContains { inner: Col("a"), pat: "x+" }'),
    (a.str_len(), 'StrLen(Col("a"))'),
    (a.year(), 'Year(Col("a"))'),
    (a.ordinal_day(), 'Temporal { op: OrdinalDay, inner: Col("a") }'),
    (a.truncate("15m"), 'Truncate { every_ns: 900000000000, inner: Col("a") }'),
    (if_else(col("c"), 1, 0), 'IfElse { cond: Col("c"), then: Lit(Int(1)), otherwise: Lit(Int(0)) }'),
    (a.cum_sum(), 'Window { op: CumSum, inner: Col("a") }'),
    (a.shift(-1), 'Window { op: Shift(-1), inner: Col("a") }'),
    (a.rolling_mean(3, 1), 'Window { op: RollingMean { size: 3, min_samples: 1 }, inner: Col("a") }'),
    (a.ewm_var(alpha=0.25), 'Window { op: EwmVar { alpha: 0.25 }, inner: Col("a") }'),
    (a.rank("dense", descending=True),
     'Window { op: Rank { method: Dense, descending: true }, inner: Col("a") }'),
    (a.rolling_sum_by("t", "1h"),
     'RollingBy { op: Sum, inner: Col("a"), time: Col("t"), window_ns: 3600000000000 }'),
    (a.over(["k1", col("k2")]), 'Over { inner: Col("a"), partition_by: [Col("k1"), Col("k2")] }'),
    (a.is_not_null(), 'Not(IsNull(Col("a")))'),
    # literal forms
    (lit(2.0), "Lit(Float(2.0))"),
    (lit(1e20), "Lit(Float(1e20))"),
    (lit(0.00001), "Lit(Float(1e-5))"),
    (lit(0.0001), "Lit(Float(0.0001))"),
    (lit(float("nan")), "Lit(Float(NaN))"),
    (lit(-0.0), "Lit(Float(-0.0))"),
    (lit('a"b\nc'), r'Lit(Str("a\"b\nc"))'),
    (lit(True), "Lit(Bool(true))"),
    (lit("é\x01\u0301"), 'Lit(Str("é\\u{1}\\u{301}"))'),
    (lit(dt.date(1970, 1, 2)), "Lit(Date(1))"),
    (lit(dt.datetime(2000, 2, 29, 12, 0, 0, 5)), "Lit(Timestamp(951825600000005000))"),
    (lit(dt.time(23, 59, 59, 999999)), "Lit(Time(86399999999000))"),
    (time_lit(-5), "Lit(Time(-5))"),
]


@pytest.mark.parametrize("expr, text", REPRS, ids=[t for _, t in REPRS])
def test_repr_of_every_node_form(expr, text):
    assert repr(expr) == f"Expr({text})"


@pytest.mark.parametrize("expr, text", [
    (1 < a, 'Cmp { op: Gt, lhs: Col("a"), rhs: Lit(Int(1)) }'),
    (1 == a, 'Cmp { op: Eq, lhs: Col("a"), rhs: Lit(Int(1)) }'),
    (2 - a, 'BinOp { op: Sub, lhs: Lit(Int(2)), rhs: Col("a") }'),
    (2 / a, 'BinOp { op: Div, lhs: Lit(Int(2)), rhs: Col("a") }'),
    (2 * a, 'BinOp { op: Mul, lhs: Lit(Int(2)), rhs: Col("a") }'),
    ("x" + a, 'BinOp { op: Add, lhs: Lit(Str("x")), rhs: Col("a") }'),
    (a % 2, 'BinOp { op: Mod, lhs: Col("a"), rhs: Lit(Int(2)) }'),
    (a ** 0.5, 'Pow { inner: Col("a"), exp: Float(0.5) }'),
    (a ** (2 ** 70), 'Pow { inner: Col("a"), exp: Float(1.1805916207174113e21) }'),
    (a != "s", 'Cmp { op: Ne, lhs: Col("a"), rhs: Lit(Str("s")) }'),
    (a >= 1.5, 'Cmp { op: Ge, lhs: Col("a"), rhs: Lit(Float(1.5)) }'),
])
def test_operator_forms(expr, text):
    assert repr(expr) == f"Expr({text})"


@pytest.mark.parametrize("make", [
    lambda: 2 % a, lambda: True & a, lambda: False | a, lambda: 2 ** a,
])
def test_operators_without_reflection_raise_the_interpreters_error(make):
    with pytest.raises(TypeError, match="unsupported operand"):
        make()


def test_truth_value_is_undefined():
    msg = "the truth value of a Dravik expression is undefined; use &, |, and ~"
    for use in (lambda: bool(a), lambda: a and col("b"), lambda: 0 < a < 1):
        with pytest.raises(TypeError) as info:
            use()
        assert str(info.value) == msg


def test_expressions_are_unhashable():
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}


def test_operands_are_copied_not_changed():
    b = col("b")
    s = a + b
    t = a.alias("x").sum()
    assert repr(a) == 'Expr(Col("a"))' and repr(b) == 'Expr(Col("b"))'
    assert repr(a + b) == repr(s)
    assert repr(t) == 'Expr(Agg { op: Sum, inner: Alias { name: "x", inner: Col("a") } })'


LITERAL_ERROR = "expected an Expr or an int, float, bool, str, date, datetime, or time literal"
SCALAR_ERROR = "expected an int, float, bool, str, date, datetime, or time literal"
WHEN_ERROR = "a When builder must call .then() before it can be used as an expression"
WHEN_THEN_ERROR = "a WhenThen builder must call .otherwise() before it can be used as an expression"


@pytest.mark.parametrize("call, exc, text", [
    (lambda: a.quantile(float("nan")), ValueError, "quantile: q must be in [0, 1]"),
    (lambda: a.quantile(1.0000001), ValueError, "quantile: q must be in [0, 1]"),
    (lambda: a.quantile(-1e-9), ValueError, "quantile: q must be in [0, 1]"),
    (lambda: a.quantile(float("inf")), ValueError, "quantile: q must be in [0, 1]"),
    (lambda: a.pow(True), TypeError, "pow: exponent must be an int or float, not bool"),
    (lambda: a ** np.bool_(True), TypeError, "pow: exponent must be an int or float, not bool"),
    (lambda: a.pow("2"), TypeError, "pow: exponent must be an int or float"),
    (lambda: a ** col("b"), TypeError, "pow: exponent must be an int or float"),
    (lambda: pow(a, 2, 5), TypeError, "pow() with a modulo is not supported"),
    (lambda: a.truncate("0s"), ValueError,
     'invalid duration: "0s" (use e.g. "250ms", "5m", "1h", "1d")'),
    (lambda: a.truncate("1w"), ValueError,
     'invalid duration: "1w" (use e.g. "250ms", "5m", "1h", "1d")'),
    (lambda: a.rolling_mean_by("t", '5"x'), ValueError,
     'invalid duration: "5\\"x" (use e.g. "250ms", "5m", "1h", "1d")'),
    (lambda: a.rank("Dense"), ValueError,
     "rank: method must be 'average', 'min', 'max', 'dense', or 'ordinal', got \"Dense\""),
    (lambda: a.ewm_mean(), ValueError, "ewm: pass exactly one of span or alpha"),
    (lambda: a.ewm_mean(span=3, alpha=0.5), ValueError, "ewm: pass exactly one of span or alpha"),
    (lambda: a.ewm_std(span=0), ValueError, "ewm: span must be >= 1"),
    (lambda: a.ewm_std(span=-1), ValueError, "ewm: span must be >= 1"),
    (lambda: a.ewm_var(alpha=0.0), ValueError, "ewm: alpha must satisfy 0 < alpha <= 1"),
    (lambda: a.ewm_var(alpha=float("nan")), ValueError, "ewm: alpha must satisfy 0 < alpha <= 1"),
    (lambda: a.cast("i32"), TypeError, "unknown Dravik dtype: i32"),
    (lambda: a.cast("table"), TypeError, "unknown Dravik dtype: table"),
    (lambda: a.fill_null(None), TypeError, SCALAR_ERROR),
    (lambda: a.is_in([1, None]), TypeError, SCALAR_ERROR),
    (lambda: a.clip(a, 1), TypeError, SCALAR_ERROR),
    (lambda: a.recode({1: None}), TypeError, SCALAR_ERROR),
    (lambda: a.recode([(1, 2, 3)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (lambda: a.recode([1, 2]), TypeError, "'int' object is not an instance of 'tuple'"),
    (lambda: a.over(["k", 5]), TypeError, "expected an Expr or column name"),
    (lambda: a + object(), TypeError, LITERAL_ERROR),
    (lambda: object() + a, TypeError, LITERAL_ERROR),
    (lambda: a == None, TypeError, LITERAL_ERROR),  # noqa: E711
    (lambda: a + b"x", TypeError, LITERAL_ERROR),
    (lambda: a + dt.timedelta(1), TypeError, LITERAL_ERROR),
    (lambda: lit(10 ** 400), TypeError, LITERAL_ERROR),
    (lambda: lit("\ud800"), TypeError, LITERAL_ERROR),
    (lambda: a + when(a), TypeError, WHEN_ERROR),
    (lambda: a + when(a).then(1), TypeError, WHEN_THEN_ERROR),
    (lambda: lit(dt.datetime(2000, 1, 1, tzinfo=dt.timezone.utc)), TypeError,
     "timezone-aware values are not supported; dravik temporals are naive"),
    (lambda: lit(dt.time(1, tzinfo=dt.timezone.utc)), TypeError,
     "timezone-aware values are not supported; dravik temporals are naive"),
    (lambda: coalesce([]), ValueError, "coalesce requires at least one expression"),
    (lambda: coalesce("a"), TypeError,
     "coalesce: expected an expression or an iterable of expressions, got a str"),
    (lambda: when(a).then(None), TypeError, LITERAL_ERROR),
    (lambda: when(a).then(when(a)), TypeError, WHEN_ERROR),
])
def test_call_time_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == text
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("call, exc, param", [
    (lambda: col(1), TypeError, "name"),
    (lambda: a.alias(None), TypeError, "name"),
    (lambda: a.quantile("0.5"), TypeError, "q"),
    (lambda: a.shift(1.5), TypeError, "n"),
    (lambda: a.shift(None), TypeError, "n"),
    (lambda: a.rolling_sum(-1), OverflowError, "window_size"),
    (lambda: a.rolling_sum(3, min_samples=-1), OverflowError, "min_samples"),
    (lambda: a.rank(descending=1), TypeError, "descending"),
    (lambda: a.ewm_mean(span=1.5), TypeError, "span"),
    (lambda: time_lit(2 ** 63), OverflowError, "nanoseconds"),
    (lambda: dv.set_workers(-1), OverflowError, "n"),
    (lambda: dv.set_workers("3"), TypeError, "n"),
])
def test_converted_arguments_carry_the_note(call, exc, param):
    with pytest.raises(exc) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_text_conversion_names_both_types():
    with pytest.raises(TypeError) as info:
        col(1)
    assert str(info.value) == "'int' object is not an instance of 'str'"


def test_keyword_only_and_defaults():
    assert repr(a.shift()) == 'Expr(Window { op: Shift(1), inner: Col("a") })'
    assert repr(a.rank()) == 'Expr(Window { op: Rank { method: Average, descending: false }, inner: Col("a") })'
    assert repr(a.rank("min", descending=True)) == \
        'Expr(Window { op: Rank { method: Min, descending: true }, inner: Col("a") })'
    assert repr(a.rolling_sum(5)) == repr(a.rolling_sum(5, None)) == \
        'Expr(Window { op: RollingSum { size: 5, min_samples: 5 }, inner: Col("a") })'
    assert repr(a.rolling_sum(0, 2)) == 'Expr(Window { op: RollingSum { size: 0, min_samples: 2 }, inner: Col("a") })'
    assert repr(a.ewm_mean(span=3)) == 'Expr(Window { op: EwmMean { alpha: 0.5 }, inner: Col("a") })'
    assert repr(a.ewm_mean(span=1)) == 'Expr(Window { op: EwmMean { alpha: 1.0 }, inner: Col("a") })'
    assert repr(a.quantile(True)) == 'Expr(Agg { op: Quantile { q: 1.0 }, inner: Col("a") })'
    with pytest.raises(TypeError):
        a.rank("min", True)  # descending is keyword-only
    with pytest.raises(TypeError):
        a.ewm_mean(3)


def test_methods_and_slots_build_the_same_nodes():
    assert repr(abs(a)) == repr(a.abs())
    assert repr(~a) == repr(a.not_())
    assert repr(a ** 3) == repr(a.pow(3))


def test_recode_dict_and_pairs_agree():
    assert repr(a.recode({1: 10, 2: 20})) == repr(a.recode([(1, 10), (2, 20)]))


def test_cast_names_ignore_ascii_case():
    assert repr(a.cast("INT")) == repr(a.cast("i64")) == 'Expr(Cast { to: Int, inner: Col("a") })'
    assert repr(a.cast("TimeStamp")) == 'Expr(Cast { to: Timestamp, inner: Col("a") })'
    with pytest.raises(TypeError, match=r"^unknown Dravik dtype: Int64$"):
        a.cast("Int64")


@pytest.mark.parametrize("value, text", [
    (True, "Bool(true)"),
    (np.bool_(True), "Bool(true)"),
    (np.bool_(False), "Bool(false)"),
    (2 ** 63 - 1, "Int(9223372036854775807)"),
    (-2 ** 63, "Int(-9223372036854775808)"),
    (2 ** 63, "Float(9.223372036854776e18)"),
    (2 ** 70, "Float(1.1805916207174113e21)"),
    (np.int32(7), "Int(7)"),
    (np.float32(0.5), "Float(0.5)"),
    ("col", 'Str("col")'),
    (dt.datetime(1970, 1, 1), "Timestamp(0)"),
    (dt.datetime(2000, 2, 29, 12, 0, 0, 5), "Timestamp(951825600000005000)"),
    (dt.date(1969, 12, 31), "Date(-1)"),
    (dt.date(2000, 2, 29), "Date(11016)"),
    (dt.date(1, 1, 1), "Date(-719162)"),
    (dt.time(23, 59, 59, 999999), "Time(86399999999000)"),
])
def test_literal_conversions(value, text):
    assert repr(lit(value)) == f"Expr(Lit({text}))"
    # The same value as a method literal.
    assert repr(a.fill_null(value)) == f'Expr(FillNull {{ inner: Col("a"), fill: {text} }})'


def test_lit_of_an_expression_is_an_equal_copy():
    e = a + 1
    c = lit(e)
    assert c is not e and repr(c) == repr(e)
    assert repr(lit("a")) == 'Expr(Lit(Str("a")))'


@pytest.mark.parametrize("value", [
    dt.datetime(1677, 9, 21, 0, 12, 43, 145224),
    dt.datetime(2262, 4, 11, 23, 47, 16, 854776),
    dt.datetime(1, 1, 1),
    dt.datetime(9999, 12, 31, 23, 59, 59),
])
def test_datetimes_outside_nanosecond_range_are_refused(value):
    with pytest.raises(OverflowError, match="outside the range of nanosecond timestamps"):
        lit(value)


def test_datetimes_at_the_ends_of_the_range_convert():
    assert repr(lit(dt.datetime(1677, 9, 21, 0, 12, 43, 145225))) == \
        "Expr(Lit(Timestamp(-9223372036854775000)))"
    assert repr(lit(dt.datetime(2262, 4, 11, 23, 47, 16, 854775))) == \
        "Expr(Lit(Timestamp(9223372036854775000)))"


def test_when_chains():
    c1, c2 = col("c1"), col("c2")
    w = when(c1).then(1)
    assert repr(w.otherwise(0)) == \
        'Expr(IfElse { cond: Col("c1"), then: Lit(Int(1)), otherwise: Lit(Int(0)) })'
    chained = w.when(c2).then(col("r")).otherwise("d")
    assert repr(chained) == ('Expr(IfElse { cond: Col("c1"), then: Lit(Int(1)), otherwise: '
                             'IfElse { cond: Col("c2"), then: Col("r"), otherwise: Lit(Str("d")) } })')
    # w was not changed by continuing it, and closing twice gives equal trees.
    assert repr(w.otherwise(0)) == repr(w.otherwise(0))
    pending = when(c1)
    x, y = pending.then(1.5), pending.then("s")
    assert repr(x.otherwise(0)) == \
        'Expr(IfElse { cond: Col("c1"), then: Lit(Float(1.5)), otherwise: Lit(Int(0)) })'
    assert repr(y.otherwise(0)) == \
        'Expr(IfElse { cond: Col("c1"), then: Lit(Str("s")), otherwise: Lit(Int(0)) })'


def test_coalesce_forms():
    assert repr(coalesce(a)) == 'Expr(Col("a"))'
    assert repr(coalesce([a])) == 'Expr(Col("a"))'
    assert repr(coalesce([a, 0])) == \
        'Expr(IfElse { cond: Not(IsNull(Col("a"))), then: Col("a"), otherwise: Lit(Int(0)) })'
    assert repr(coalesce((x for x in [a, col("b"), "z"]))) == (
        'Expr(IfElse { cond: Not(IsNull(Col("a"))), then: Col("a"), otherwise: '
        'IfElse { cond: Not(IsNull(Col("b"))), then: Col("b"), otherwise: Lit(Str("z")) } })')
    with pytest.raises(TypeError, match="not iterable"):
        coalesce(5)


def test_expressions_arg_forms_through_over():
    assert repr(a.over("k")) == 'Expr(Over { inner: Col("a"), partition_by: [Col("k")] })'
    assert repr(a.over(())) == 'Expr(Over { inner: Col("a"), partition_by: [] })'
    assert repr(a.over({"k": 1})) == 'Expr(Over { inner: Col("a"), partition_by: [Col("k")] })'
    with pytest.raises(TypeError, match="not iterable"):
        a.over(5)


def test_is_in_iterates_any_iterable():
    assert repr(a.is_in(iter([1, 2.5]))) == 'Expr(IsIn { inner: Col("a"), set: [Int(1), Float(2.5)] })'
    with pytest.raises(TypeError, match="not iterable"):
        a.is_in(3)


def test_module_functions_convert_operands():
    assert repr(corr("a", 1)) == 'Expr(AggPair { op: Corr, a: Lit(Str("a")), b: Lit(Int(1)) })'
    assert repr(time_lit(86_400_000_000_000)) == "Expr(Lit(Time(86400000000000)))"
    with pytest.raises(TypeError, match=LITERAL_ERROR.replace("(", r"\(")):
        if_else(a, None, 1)


def test_workers_setting():
    dv.set_workers(3)
    assert dv.effective_workers() == 3
    with pytest.raises(OverflowError):
        dv.set_workers(-1)
    assert dv.effective_workers() == 3
    dv.set_workers(0)
    import os
    assert dv.effective_workers() == (os.cpu_count() or 1)
    assert dv.set_workers(2) is None
    with pytest.raises(TypeError):
        dv.effective_workers(1)


def test_too_deep_nesting_is_a_schema_error():
    e = a
    with pytest.raises(dv.SchemaError, match="expression nesting exceeds the limit"):
        for _ in range(5000):
            e = -e


@pytest.mark.parametrize("text, ns", [
    ("250ms", 250 * 1_000_000), ("5m", 5 * 60_000_000_000), ("1d", 86_400_000_000_000),
    ("1us", 1000), ("007s", 7_000_000_000), ("106751d", 106751 * 86_400_000_000_000),
    ("9223372036854775807ns", 2 ** 63 - 1),
])
def test_durations_accepted(text, ns):
    assert repr(a.truncate(text)) == f'Expr(Truncate {{ every_ns: {ns}, inner: Col("a") }})'
    assert repr(a.rolling_max_by("t", text)) == \
        f'Expr(RollingBy {{ op: Max, inner: Col("a"), time: Col("t"), window_ns: {ns} }})'


@pytest.mark.parametrize("text", [
    "106752d", "0s", "", "s", "10", "-5m", "+5m", " 5m", "5m ", "1.5h", "5M", "1h30m", "10 ms",
])
def test_durations_refused(text):
    msg = f'invalid duration: "{text}" (use e.g. "250ms", "5m", "1h", "1d")'
    for call in (lambda: a.truncate(text), lambda: a.rolling_std_by("t", text)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == msg


def test_str_extract_checks_the_pattern_subset():
    assert repr(a.str_extract("(\\d+)")) == 'Expr(StrExtract { inner: Col("a"), pat: "(\\\\d+)" })'
    with pytest.raises(ValueError) as info:
        a.str_extract("(a)(b)")
    assert str(info.value).startswith("format error: regex: ")
    assert repr(a.str_contains("(a)(b)")) == 'Expr(StrContains { inner: Col("a"), pat: "(a)(b)" })'


def test_str_extract_documents_its_rule():
    doc = col("a").str_extract.__doc__
    assert (
        "First regex match: the capture group's text when the pattern\n"
        "has one, the whole match otherwise; null on no match. The\n"
        "pattern validates eagerly so an unsupported construct raises\n"
        "here with the reason, not at collect"
    ) in doc


def test_an_iterator_that_raises_stops_the_collection():
    def items(*good):
        yield from good
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        coalesce(items(a, 1))
    with pytest.raises(KeyError, match="boom"):
        a.is_in(items(1, 2))
    with pytest.raises(KeyError, match="boom"):
        a.over(items("k", col("j")))
    with pytest.raises(KeyError, match="boom"):
        a.recode(items((1, 2)))
