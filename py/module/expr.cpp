// The Python class `Expr`: its methods, each converting its arguments and
// calling one node builder on a copy of the receiver, its operator slots
// (comparisons, arithmetic, boolean combination, power, no truth value) and
// its text form "Expr(...)" over the tree's debug text.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cmath>

#include "binding.h"
#include "convert.h"
#include "regex/regex.h"

namespace dravik {

namespace {

using namespace nb::literals;

// The methods without parameters: each wraps the builder of the same name.
#define DV_EXPR_PLAIN_METHODS(X)                                                                        \
    X(sum) X(min) X(max) X(mean) X(count) X(first) X(last) X(std) X(var) X(median) X(n_unique) X(str_len) \
    X(year) X(month) X(day) X(hour) X(minute) X(second) X(weekday) X(week) X(quarter) X(ordinal_day)      \
    X(log) X(log1p) X(exp) X(sqrt) X(sign) X(round) X(floor) X(ceil) X(abs) X(not_) X(is_nan)            \
    X(is_null) X(is_not_null) X(nan_to_null) X(cum_sum) X(cum_min) X(cum_max) X(diff) X(forward_fill)     \
    X(row_number)

// The rolling windows over a row count and over a time column.
#define DV_EXPR_ROLLING_METHODS(X) \
    X(rolling_mean) X(rolling_sum) X(rolling_min) X(rolling_max) X(rolling_std) X(rolling_var)
// These take a time column and a duration text instead of a row count, so they have their own
// binding macro. Each listed name serves as both the Python method and the `Expr` builder, and
// must exist as a builder.
#define DV_EXPR_ROLLING_BY_METHODS(X) \
    X(rolling_sum_by) X(rolling_mean_by) X(rolling_min_by) X(rolling_max_by) X(rolling_std_by) X(rolling_var_by)
#define DV_EXPR_EWM_METHODS(X) X(ewm_mean) X(ewm_std) X(ewm_var)

// The two-operand operators: slot name, builder, whether a reflected form exists.
#define DV_EXPR_BINARY_OPS(X)                                                                    \
    X(__add__, add, __radd__) X(__sub__, sub, __rsub__) X(__mul__, mul, __rmul__)                 \
    X(__truediv__, div, __rtruediv__)
// No reflected slot is registered for these, so `e % 5` builds a node, while for `5 % e` Python
// finds no method on this class and raises TypeError.
#define DV_EXPR_FORWARD_ONLY_OPS(X) X(__mod__, rem) X(__and__, and_) X(__or__, or_)
// Comparisons need no reflected slots, because Python swaps them itself: `3 < e` calls
// `e.__gt__(3)` and builds e > 3.
#define DV_EXPR_CMP_OPS(X) X(__eq__, eq) X(__ne__, ne) X(__lt__, lt) X(__le__, le) X(__gt__, gt) X(__ge__, ge)

// Serves both `pow` and `**`. The exponent keeps its Python type: 2 is stored as an int literal
// and 2.0 as a float literal. An int beyond 64 bits fails the integer step and is stored as a
// float.
nb::object expr_pow(const PyExpr& self, PyObject* exponent) {
    Expr copy = self.tree;
    // Must come before the integer step, which would take True as the exponent 1.
    if (as_truth_value(exponent)) raise_type_error("pow: exponent must be an int or float, not bool");
    long long i = PyLong_AsLongLong(exponent);
    // -1 is a legitimate exponent, so it counts as a failure only when an error is pending.
    if (!(i == -1 && PyErr_Occurred())) return wrap_built(Expr::pow(std::move(copy), Literal::int_(int64_t(i))));
    PyErr_Clear();
    double f = PyFloat_AsDouble(exponent);
    if (!(f == -1.0 && PyErr_Occurred())) return wrap_built(Expr::pow(std::move(copy), Literal::float_(f)));
    PyErr_Clear();
    raise_type_error("pow: exponent must be an int or float");
}

// Takes any iterable and keeps order and duplicates; an empty one gives an empty list. The first
// element that is not a plain scalar raises, and no partial list is returned.
std::vector<Literal> literal_list(PyObject* values) {
    nb::object it = nb::steal(PyObject_GetIter(values));
    if (!it.is_valid()) throw_pending();
    std::vector<Literal> out;
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object owned = nb::steal(item);
        out.push_back(py_to_literal(owned.ptr()));
    }
    if (PyErr_Occurred()) throw_pending();
    return out;
}

// Accepts a dict or an iterable of pairs, so {1: "a", 2: "b"} and [(1, "a"), (2, "b")] give the
// same list. A mapping that is not a dict is iterated directly and yields its keys, not its items.
std::vector<LiteralPair> literal_pairs(PyObject* mapping) {
    nb::object source;
    if (PyDict_Check(mapping)) {
        source = nb::steal(PyObject_CallMethod(mapping, "items", nullptr));
        if (!source.is_valid()) throw_pending();
    } else {
        // Borrowing adds a reference, so `source` releases correctly on either branch.
        source = nb::borrow(mapping);
    }
    nb::object it = nb::steal(PyObject_GetIter(source.ptr()));
    if (!it.is_valid()) throw_pending();
    std::vector<LiteralPair> out;
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object owned = nb::steal(item);
        // The size and item macros below do no type checking, so this test has to come first. A
        // two-element list is refused as well.
        if (!PyTuple_Check(item)) raise_not_instance(item, "tuple");
        Py_ssize_t n = PyTuple_GET_SIZE(item);
        if (n != 2)
            raise_value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
        // Both items are borrowed from the tuple, which `owned` keeps alive until the pair is
        // stored.
        Literal key = py_to_literal(PyTuple_GET_ITEM(item, 0));
        Literal value = py_to_literal(PyTuple_GET_ITEM(item, 1));
        out.emplace_back(std::move(key), std::move(value));
    }
    if (PyErr_Occurred()) throw_pending();
    return out;
}

// The match is exact, unlike the case-folding in `parse_kind_name`: "Min" raises. The error quotes
// the name as given.
RankMethod rank_method(const std::string& name) {
    static constexpr std::pair<const char*, RankMethod> NAMES[] = {
        {"average", RankMethod::Average}, {"min", RankMethod::Min},         {"max", RankMethod::Max},
        {"dense", RankMethod::Dense},     {"ordinal", RankMethod::Ordinal},
    };
    for (const auto& [n, m] : NAMES)
        if (name == n) return m;
    raise_value_error("rank: method must be 'average', 'min', 'max', 'dense', or 'ordinal', got " + debug_quoted(name));
}

// None means a full window: `window_size` 3 without `min_samples` requires 3. An explicit 0 is not
// taken for None and goes through the normal check.
uint64_t min_samples_or(PyObject* min_samples, uint64_t window_size) {
    return min_samples == Py_None ? window_size : u64_arg(min_samples, "min_samples");
}

// The flags travel with the values because the 0 that stands in for an absent argument could also
// be a value the caller passed. Which combinations are acceptable is left to `ewm_alpha`.
double ewm_factor(PyObject* span, PyObject* alpha) {
    bool span_given = span != Py_None;
    bool alpha_given = alpha != Py_None;
    int64_t s = span_given ? i64_arg(span, "span") : 0;
    double a = alpha_given ? f64_arg(alpha, "alpha") : 0.0;
    return ewm_alpha(span_given, s, alpha_given, a);
}

void define_methods(nb::class_<PyExpr>& cls) {
// The one name gives both the Python method and the builder: X(sum) registers "sum" and calls
// Expr::sum on a copy of the receiver's tree. The receiver is never changed, so one expression can
// be reused in several others.
#define X(name) \
    cls.def(#name, [](const PyExpr& self) { return wrap_built(Expr::name(self.tree)); });
    DV_EXPR_PLAIN_METHODS(X)
#undef X

    cls.def("__abs__", [](const PyExpr& self) { return wrap_built(Expr::abs(self.tree)); });
    cls.def("__neg__", [](const PyExpr& self) { return wrap_built(Expr::neg(self.tree)); });
    // `~e` and `e.not_()` build the same node.
    cls.def("__invert__", [](const PyExpr& self) { return wrap_built(Expr::not_(self.tree)); });

    cls.def("alias", [](const PyExpr& self, nb::handle name) {
        std::string n = text_arg(name.ptr(), "name");
        return wrap_built(Expr::alias(self.tree, n));
    }, nb::arg("name").none());
    cls.def("cast", [](const PyExpr& self, nb::handle kind) {
        // The name is resolved now, so an unknown dtype raises at this call, and "i64" and "int"
        // give the same cast.
        Kind k = parse_kind_name(text_arg(kind.ptr(), "kind"));
        return wrap_built(Expr::cast(self.tree, k));
    }, nb::arg("kind").none());
    cls.def("quantile", [](const PyExpr& self, nb::handle q) {
        double v = f64_arg(q.ptr(), "q");
        // The condition is written as a negated success so that NaN, which fails each comparison,
        // is refused too. Both 0 and 1 are allowed.
        if (!(std::isfinite(v) && v >= 0.0 && v <= 1.0)) raise_value_error("quantile: q must be in [0, 1]");
        return wrap_built(Expr::quantile(self.tree, v));
    }, nb::arg("q").none());
    cls.def("str_contains", [](const PyExpr& self, nb::handle pat) {
        std::string p = text_arg(pat.ptr(), "pat");
        return wrap_built(Expr::str_contains(self.tree, p));
    }, nb::arg("pat").none());
    cls.def("str_extract", [](const PyExpr& self, nb::handle pat) {
        std::string p = text_arg(pat.ptr(), "pat");
        // Refused at construction: the engine's pattern subset is checked now,
        // the parsed form is dropped and the text is stored.
        if (auto parsed = parse_pattern(p); !parsed) raise_value_error(parsed.error().display());
        return wrap_built(Expr::str_extract(self.tree, p));
    }, nb::arg("pat").none(),
       "First regex match: the capture group's text when the pattern\n"
       "has one, the whole match otherwise; null on no match. The\n"
       "pattern validates eagerly so an unsupported construct raises\n"
       "here with the reason, not at collect");
    // The node stores the parsed duration, not its text.
    cls.def("truncate", [](const PyExpr& self, nb::handle every) {
        std::string text = text_arg(every.ptr(), "every");
        return wrap_built(Expr::truncate(self.tree, parse_duration(text)));
    }, nb::arg("every").none());
    cls.def("is_in", [](const PyExpr& self, nb::handle values) {
        // The values become literals at this point, so later changes to the caller's list do not
        // reach the expression.
        std::vector<Literal> set = literal_list(values.ptr());
        return wrap_built(Expr::is_in(self.tree, std::move(set)));
    }, nb::arg("values").none());
    cls.def("pow", [](const PyExpr& self, nb::handle exp) { return expr_pow(self, exp.ptr()); }, nb::arg("exp").none());
    // Both bounds pass through `py_to_literal`, so they are constants; a column or other
    // expression raises TypeError.
    cls.def("clip", [](const PyExpr& self, nb::handle lo, nb::handle hi) {
        Literal l = py_to_literal(lo.ptr());
        Literal h = py_to_literal(hi.ptr());
        return wrap_built(Expr::clip(self.tree, std::move(l), std::move(h)));
    }, nb::arg("lo").none(), nb::arg("hi").none());
    cls.def("fill_null", [](const PyExpr& self, nb::handle value) {
        return wrap_built(Expr::fill_null(self.tree, py_to_literal(value.ptr())));
    }, nb::arg("value").none());
    // The count is signed, so negative shifts reach the builder.
    cls.def("shift", [](const PyExpr& self, nb::handle n) {
        return wrap_built(Expr::shift(self.tree, i64_arg(n.ptr(), "n")));
    }, nb::arg("n").none() = 1);

// The window size is read first because it is also the default for `min_samples`.
#define X(name)                                                                                 \
    cls.def(#name, [](const PyExpr& self, nb::handle window_size, nb::handle min_samples) {     \
        uint64_t size = u64_arg(window_size.ptr(), "window_size");                              \
        uint64_t min = min_samples_or(min_samples.ptr(), size);                                 \
        return wrap_built(Expr::name(self.tree, size, min));                                    \
    }, nb::arg("window_size").none(), nb::arg("min_samples").none() = nb::none());
    DV_EXPR_ROLLING_METHODS(X)
#undef X

#define X(name)                                                                                 \
    cls.def(#name, [](const PyExpr& self, nb::handle span, nb::handle alpha) {                  \
        return wrap_built(Expr::name(self.tree, ewm_factor(span.ptr(), alpha.ptr())));          \
    }, nb::kw_only(), nb::arg("span").none() = nb::none(), nb::arg("alpha").none() = nb::none());
    DV_EXPR_EWM_METHODS(X)
#undef X

    cls.def("rank", [](const PyExpr& self, nb::handle method, nb::handle descending) {
        // Both arguments are read before the method name is matched, so a wrongly typed
        // `descending` is reported ahead of an unknown method.
        std::string name = text_arg(method.ptr(), "method");
        bool desc = bool_arg(descending.ptr(), "descending");
        return wrap_built(Expr::rank(self.tree, rank_method(name), desc));
    }, nb::arg("method").none() = "average", nb::kw_only(), nb::arg("descending").none() = false);

// `time_col` must be a column name; it is turned into a column node here, so an Expr is not
// accepted. The window is parsed to nanoseconds when the expression is built, not when it runs.
#define X(name)                                                                                 \
    cls.def(#name, [](const PyExpr& self, nb::handle time_col, nb::handle window) {             \
        std::string time = text_arg(time_col.ptr(), "time_col");                                \
        std::string text = text_arg(window.ptr(), "window");                                    \
        int64_t ns = parse_duration(text);                                                      \
        return wrap_built(Expr::name(self.tree, Expr::col(time), ns));                          \
    }, nb::arg("time_col").none(), nb::arg("window").none());
    DV_EXPR_ROLLING_BY_METHODS(X)
#undef X

    cls.def("over", [](const PyExpr& self, nb::handle partition_by) {
        // One Expr, one name or an iterable of them all end up as a list. An empty iterable passes
        // an empty list to the builder.
        std::vector<Expr> parts = expressions_arg(partition_by.ptr());
        return wrap_built(Expr::over(self.tree, std::move(parts)));
    }, nb::arg("partition_by").none());
    cls.def("recode", [](const PyExpr& self, nb::handle mapping, nb::handle default_) {
        std::vector<LiteralPair> pairs = literal_pairs(mapping.ptr());
        OptLiteral dflt;
        // None and a left-out default are the same thing: `dflt` stays empty. It therefore cannot
        // be used to ask for null as an explicit default.
        if (!default_.is_none()) dflt = OptLiteral(py_to_literal(default_.ptr()));
        return wrap_built(Expr::recode(self.tree, std::move(pairs), std::move(dflt)));
    }, nb::arg("mapping").none(), nb::arg("default").none() = nb::none());
}

// An operand that cannot be converted raises straight out of `into_expr` instead of yielding
// NotImplemented, so Python does not go on to try the other operand's method.
void define_operators(nb::class_<PyExpr>& cls) {
    // Forward forms convert the right operand and raise its failure; the
    // reflected forms convert the left operand the same way.
#define X(slot, builder, reflected)                                                             \
    cls.def(#slot, [](const PyExpr& self, nb::handle other) {                                   \
        Expr lhs = self.tree;                                                                   \
        return wrap_built(Expr::builder(std::move(lhs), into_expr(other.ptr())));               \
    }, nb::arg("other").none());                                                               \
    cls.def(#reflected, [](const PyExpr& self, nb::handle other) {                              \
        Expr lhs = into_expr(other.ptr());                                                      \
        return wrap_built(Expr::builder(std::move(lhs), self.tree));                            \
    }, nb::arg("other").none());
    // The reflected form puts the converted operand on the left, which matters for subtraction and
    // division: `10 - e` calls `e.__rsub__(10)` and builds 10 - e, not e - 10.
    DV_EXPR_BINARY_OPS(X)
#undef X

#define X(slot, builder)                                                                        \
    cls.def(#slot, [](const PyExpr& self, nb::handle other) {                                   \
        Expr lhs = self.tree;                                                                   \
        return wrap_built(Expr::builder(std::move(lhs), into_expr(other.ptr())));               \
    }, nb::arg("other").none());
    DV_EXPR_FORWARD_ONLY_OPS(X)
#undef X

    // Comparisons convert the other operand first, then copy the receiver;
    // there is no identity fallback for == and !=.
#define X(slot, builder)                                                                        \
    cls.def(#slot, [](const PyExpr& self, nb::handle other) {                                   \
        Expr rhs = into_expr(other.ptr());                                                      \
        return wrap_built(Expr::builder(self.tree, std::move(rhs)));                            \
    }, nb::arg("other").none());
    DV_EXPR_CMP_OPS(X)
#undef X

    cls.def("__pow__", [](const PyExpr& self, nb::handle exp, nb::handle mod) {
        // The `**` operator leaves `mod` at None; only the three-argument call, such as pow(e, 2,
        // 5), fills it.
        if (!mod.is_none()) raise_type_error("pow() with a modulo is not supported");
        return expr_pow(self, exp.ptr());
    }, nb::arg("exp").none(), nb::arg("mod").none() = nb::none());

    // Python asks for a truth value in `if e`, in `a and b` and in chained comparisons. `1 < e <
    // 3` means `(1 < e) and (e < 3)`; without this error it would quietly reduce to one of its
    // halves.
    cls.def("__bool__", [](const PyExpr&) -> bool {
        raise_type_error("the truth value of a Dravik expression is undefined; use &, |, and ~");
    });
    // Comparisons build expressions, so expressions cannot be hashed.
    cls.attr("__hash__") = nb::none();

    cls.def("__repr__", [](const PyExpr& self) { return "Expr(" + debug_text(self.tree) + ")"; });
}

}  // namespace

void register_expr_class(nb::module_& m) {
    // The class object is made once per process; a second module object gets the same one.
    static nb::handle type;
    // `type` is set only after all methods and operators are defined, so an exception on the way
    // leaves it null and no half-built class is handed out later.
    if (!type) {
        nb::class_<PyExpr> cls(m, "Expr");
        define_methods(cls);
        define_operators(cls);
        // A handle owns nothing, and `cls` drops its reference at the end of this block. The extra
        // reference keeps the class alive for the `static` handle for the rest of the process.
        type = cls.inc_ref();
    }
    // Runs on each call, including those that skip the block above, so every module object that
    // registers here exposes the same class.
    module_add(m.ptr(), "Expr", type.ptr());
}

}  // namespace dravik
