// Conversions of Python operands and scalars into expression trees and
// literals, with the naive temporal rules: dates count days, datetimes and
// times count nanoseconds, and time zones are refused.

#include "convert.h"

#include <cstdio>

#include "runtime/stop.h"
#include "temporal/temporal.h"

namespace dravik {

// ---- wrapping ----

ExprObject wrap_expr(Expr tree) { return ExprObject(nb::cast(PyExpr{std::move(tree)}, nb::rv_policy::move)); }

// Turns a builder's failure into a Python exception, so the move below runs only on a result that
// holds a tree.
Expr unwrap_built(KernelResult<Expr> built) {
    if (!built) raise_engine_error(built.error().to_engine());
    return std::move(*built);
}

ExprObject wrap_built(KernelResult<Expr> built) { return wrap_expr(unwrap_built(std::move(built))); }

// Both parts arrive by value and are moved twice, into the payload and then into the new Python
// instance, so no tree is copied here.
WhenObject wrap_when(WhenThen chain, Expr pending) {
    return WhenObject(nb::cast(PyWhen{std::move(chain), std::move(pending)}, nb::rv_policy::move));
}

WhenThenObject wrap_when_then(WhenThen chain) {
    return WhenThenObject(nb::cast(PyWhenThen{std::move(chain)}, nb::rv_policy::move));
}

// The pointer points into the Python object and owns nothing. It is valid only while the caller
// holds `obj`, which is why callers copy `tree` out of it.
const PyExpr* as_py_expr(PyObject* obj) {
    if (!nb::isinstance<PyExpr>(obj)) return nullptr;
    return nb::inst_ptr<PyExpr>(obj);
}

// ---- datetime classes, looked up once per process ----

namespace {

// Holds strong references that are never released. A null `datetime` also marks the struct as not
// yet filled.
struct DatetimeClasses {
    PyObject* datetime = nullptr;
    PyObject* date = nullptr;
    PyObject* time = nullptr;
};

const DatetimeClasses& datetime_classes() {
    // Filled once under the interpreter lock and kept for the life of the process.
    static DatetimeClasses cls;
    if (cls.datetime) return cls;
    PyObject* mod = PyImport_ImportModule("datetime");
    if (!mod) {
        PyErr_Clear();
        stop("the standard datetime module imports");
    }
    // The lookups go into a local first, so `cls` never holds a partly filled set that the early
    // return above would take for complete.
    DatetimeClasses found;
    found.datetime = PyObject_GetAttrString(mod, "datetime");
    found.date = PyObject_GetAttrString(mod, "date");
    found.time = PyObject_GetAttrString(mod, "time");
    // Each attribute lookup returned its own reference, so the classes outlive this release of the
    // module.
    Py_DECREF(mod);
    if (!found.datetime || !found.date || !found.time) {
        PyErr_Clear();
        stop("the standard datetime module has datetime, date and time");
    }
    cls = found;
    return cls;
}

// Subclasses count as instances. A result of -1 means the check itself raised, and that Python
// error is passed on rather than read as a no.
bool instance_of(PyObject* obj, PyObject* cls) {
    int r = PyObject_IsInstance(obj, cls);
    if (r < 0) throw_pending();
    return r == 1;
}

// Nanoseconds of the clock fields; cannot overflow for real clock values,
// but subclasses may report anything, so the arithmetic is checked.
bool clock_ns(int64_t hour, int64_t minute, int64_t second, int64_t micro, int64_t& out) {
    // The chain stops at the first overflow, so `out` means something only when the result is
    // true. For 01:02:03.000004 the sum is 3,600, 120 and 3 seconds in nanoseconds plus 4,000,
    // which is 3,723,000,004,000.
    int64_t a = 0, b = 0, c = 0, d = 0;
    return !__builtin_mul_overflow(hour, NANOS_PER_HOUR, &a) &&
           !__builtin_mul_overflow(minute, NANOS_PER_MINUTE, &b) &&
           !__builtin_mul_overflow(second, NANOS_PER_SECOND, &c) &&
           !__builtin_mul_overflow(micro, int64_t(1000), &d) && !__builtin_add_overflow(a, b, &out) &&
           !__builtin_add_overflow(out, c, &out) && !__builtin_add_overflow(out, d, &out);
}

}  // namespace

// These three return borrowed pointers to the cached classes; a caller must not release them.
PyObject* datetime_type() { return datetime_classes().datetime; }
PyObject* date_type() { return datetime_classes().date; }
PyObject* time_type() { return datetime_classes().time; }

void reject_tzinfo(PyObject* obj) {
    PyObject* tz = PyObject_GetAttrString(obj, "tzinfo");
    if (!tz) throw_pending();
    bool naive = tz == Py_None;
    Py_DECREF(tz);
    if (!naive) raise_type_error("timezone-aware values are not supported; dravik temporals are naive");
}

// 1970-01-01 gives 0 and 1970-01-02 gives 1. Only the date fields are read, so a datetime passed
// here would lose its clock part; `temporal_literal` keeps those away by its order of tests.
int64_t date_to_days(PyObject* obj) {
    int64_t year = int_attr(obj, "year");
    int64_t month = int_attr(obj, "month");
    int64_t day = int_attr(obj, "day");
    return days_from_civil(year, uint32_t(month), uint32_t(day));
}

// The zone is refused before any field is read, because the fields of an aware value describe
// local time and the count below has no place for an offset.
int64_t datetime_to_ns(PyObject* obj) {
    reject_tzinfo(obj);
    int64_t year = int_attr(obj, "year");
    int64_t month = int_attr(obj, "month");
    int64_t day = int_attr(obj, "day");
    int64_t hour = int_attr(obj, "hour");
    int64_t minute = int_attr(obj, "minute");
    int64_t second = int_attr(obj, "second");
    int64_t micro = int_attr(obj, "microsecond");
    int64_t days = days_from_civil(year, uint32_t(month), uint32_t(day));
    int64_t clock = 0;
    // Outside about 1677-09-21 .. 2262-04-11 the count does not fit 64 bits;
    // refuse it rather than wrap into a wrong instant. The day part alone may
    // pass the range on the first and last day, so the sum is taken in 128 bits.
    bool clock_ok = clock_ns(hour, minute, second, micro, clock);
    // 1677-09-21 is day -106752, and its midnight is -9,223,372,800,000,000,000, already below the
    // 64-bit minimum. At 00:12:44 the clock adds 764,000,000,000, which brings the sum to
    // -9,223,372,036,000,000,000, and that fits.
    __int128 total = __int128(days) * NANOS_PER_DAY + clock;
    // A failed clock sum leaves no usable `clock`, so `total` counts only when `clock_ok` is true.
    // Both 64-bit limits themselves are accepted.
    if (!clock_ok || total < INT64_MIN || total > INT64_MAX) {
        // Fields from an unusual subclass can print far more digits than the format expects;
        // snprintf then cuts the message short instead of writing past the buffer.
        char buf[160];
        snprintf(buf, sizeof buf,
                 "datetime %04lld-%02lld-%02lld %02lld:%02lld:%02lld.%06lld is outside the range of "
                 "nanosecond timestamps (1677-09-21 to 2262-04-11)",
                 (long long)year, (long long)month, (long long)day, (long long)hour, (long long)minute,
                 (long long)second, (long long)micro);
        raise_error(PyExc_OverflowError, buf);
    }
    return int64_t(total);
}

// Midnight gives 0 and 23:59:59.999999 gives 86,399,999,999,000. The overflow error can arise only
// from a subclass that reports extreme fields.
int64_t time_to_ns(PyObject* obj) {
    reject_tzinfo(obj);
    int64_t hour = int_attr(obj, "hour");
    int64_t minute = int_attr(obj, "minute");
    int64_t second = int_attr(obj, "second");
    int64_t micro = int_attr(obj, "microsecond");
    int64_t ns = 0;
    if (!clock_ns(hour, minute, second, micro, ns)) raise_error(PyExc_OverflowError, "time is out of range");
    return ns;
}

// Absent means the object belongs to none of the three classes. A datetime or time that carries a
// zone, or a datetime out of range, raises here and does not fall through to the scalar tests.
std::optional<Literal> temporal_literal(PyObject* obj) {
    const DatetimeClasses& cls = datetime_classes();
    // A datetime is also a date, so it is tested first.
    if (instance_of(obj, cls.datetime)) return Literal::timestamp(datetime_to_ns(obj));
    if (instance_of(obj, cls.date)) return Literal::date(date_to_days(obj));
    if (instance_of(obj, cls.time)) return Literal::time(time_to_ns(obj));
    return std::nullopt;
}

namespace {

// Steps shared by into_expr and py_to_literal after the temporal test: bool,
// then a 64-bit integer, then a float, then a text. Failed steps leave no error.
std::optional<Literal> scalar_literal(PyObject* obj) {
    // Python's bool is a subclass of int, so this must come before the integer step, which would
    // read True as 1.
    if (auto b = as_truth_value(obj)) return Literal::bool_(*b);
    // -1 is both a valid value and the error marker, so only a pending error tells them apart. An
    // int beyond 64 bits fails here and goes on to the float step: 2**63 becomes the float
    // 9223372036854775808.0.
    long long i = PyLong_AsLongLong(obj);
    if (!(i == -1 && PyErr_Occurred())) return Literal::int_(int64_t(i));
    PyErr_Clear();
    // An int too large even for a double fails here as well and ends as absent, which the callers
    // report as a TypeError.
    double f = PyFloat_AsDouble(obj);
    if (!(f == -1.0 && PyErr_Occurred())) return Literal::float_(f);
    PyErr_Clear();
    if (PyUnicode_Check(obj)) {
        Py_ssize_t len = 0;
        // The bytes belong to the str object. Text that has no UTF-8 form, such as a lone
        // surrogate, fails here; its error is cleared and the result is absent.
        const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
        if (s) return Literal::str(std::string_view(s, size_t(len)));
        PyErr_Clear();
    }
    return std::nullopt;
}

}  // namespace

// Unfinished when/then builders are caught before the literal tests so that the message names the
// missing call instead of listing the accepted types.
Expr into_expr(PyObject* obj) {
    if (const PyExpr* e = as_py_expr(obj)) return e->tree;
    if (nb::isinstance<PyWhen>(obj))
        raise_type_error("a When builder must call .then() before it can be used as an expression");
    if (nb::isinstance<PyWhenThen>(obj))
        raise_type_error("a WhenThen builder must call .otherwise() before it can be used as an expression");
    if (auto t = temporal_literal(obj)) return Expr::lit(std::move(*t));
    if (auto v = scalar_literal(obj)) return Expr::lit(std::move(*v));
    raise_type_error("expected an Expr or an int, float, bool, str, date, datetime, or time literal");
}

// Applies the same literal tests as `into_expr` but has no branch for expressions, for places
// where a node stores constants.
Literal py_to_literal(PyObject* obj) {
    if (auto t = temporal_literal(obj)) return std::move(*t);
    if (auto v = scalar_literal(obj)) return std::move(*v);
    raise_type_error("expected an int, float, bool, str, date, datetime, or time literal");
}

// "I64" is lowered to "i64" and gives Kind::Int. The table kind has no entry, so "table" is
// refused although `dtype_name` can return it. The error shows the name as the caller spelled it.
Kind parse_kind_name(const std::string& name) {
    std::string low = name;
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    static constexpr std::pair<const char*, Kind> NAMES[] = {
        {"bool", Kind::Bool},   {"int", Kind::Int},         {"i64", Kind::Int},   {"float", Kind::Float},
        {"f64", Kind::Float},   {"str", Kind::Str},         {"string", Kind::Str}, {"date", Kind::Date},
        {"time", Kind::Time},   {"timestamp", Kind::Timestamp},
    };
    for (const auto& [n, k] : NAMES)
        if (low == n) return k;
    raise_type_error("unknown Dravik dtype: " + name);
}

// The views point at string literals and stay valid for good. Apart from "table", each name
// returned is accepted by `parse_kind_name` and gives the same kind back.
std::string_view dtype_name(Kind kind) {
    switch (kind) {
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Str: return "str";
        case Kind::Table: return "table";
        case Kind::Date: return "date";
        case Kind::Timestamp: return "timestamp";
        case Kind::Time: return "time";
    }
    stop_unreachable("valid kind");
}

// Unlike in `into_expr`, a str here names a column and is not a text literal, and numbers are
// refused.
Expr expr_or_name(PyObject* obj) {
    if (const PyExpr* e = as_py_expr(obj)) return e->tree;
    if (PyUnicode_Check(obj)) return Expr::col(text_of(obj));
    raise_type_error("expected an Expr or column name");
}

std::vector<Expr> expressions_arg(PyObject* obj) {
    std::vector<Expr> out;
    // A str is itself iterable, so it must be caught here; otherwise "ab" would turn into the
    // columns a and b.
    if (as_py_expr(obj) || PyUnicode_Check(obj)) {
        out.push_back(expr_or_name(obj));
        return out;
    }
    nb::object it = nb::steal(PyObject_GetIter(obj));
    if (!it.is_valid()) throw_pending();
    // `owned` takes over the item's reference at once, so it is released even when the conversion
    // throws. An empty iterable gives an empty list.
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object owned = nb::steal(item);
        out.push_back(expr_or_name(owned.ptr()));
    }
    // PyIter_Next returns null both at the end and on failure; only the pending error tells a
    // finished loop from a broken one.
    if (PyErr_Occurred()) throw_pending();
    return out;
}

}  // namespace dravik
