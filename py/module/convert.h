// Python values into engine values: operands into expression trees, scalars
// into literals, `datetime` objects into temporal counts, dtype names into
// kinds, and the Python wrappers of expressions and when/then chains.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding.h"
#include "plan/expr.h"

namespace dravik {

// ---- the Python objects that hold expression data (immutable, no lock) ----

struct PyExpr {
    Expr tree;
};
struct PyWhen {
    WhenThen chain;
    Expr pending;
};
struct PyWhenThen {
    WhenThen chain;
};

// A Python object of one binding class, so that signatures and the type stubs
// name the class ("Expr") instead of a bare object.
#define DV_CLASS_OBJECT(Type, PyName, Payload)                                          \
    class Type : public nb::object {                                                    \
        static bool is_instance(PyObject* o) { return nb::isinstance<Payload>(o); }     \
        NB_OBJECT_DEFAULT(Type, object, PyName, is_instance)                            \
        explicit Type(nb::object o) : nb::object(o.release(), nb::detail::steal_t{}) {} \
    };
DV_CLASS_OBJECT(ExprObject, "Expr", PyExpr)
DV_CLASS_OBJECT(WhenObject, "When", PyWhen)
DV_CLASS_OBJECT(WhenThenObject, "WhenThen", PyWhenThen)
#undef DV_CLASS_OBJECT

ExprObject wrap_expr(Expr tree);
// Raises a builder's failure (an expression nested too deep) as its engine error.
ExprObject wrap_built(KernelResult<Expr> built);
Expr unwrap_built(KernelResult<Expr> built);
WhenObject wrap_when(WhenThen chain, Expr pending);
WhenThenObject wrap_when_then(WhenThen chain);

// The object's PyExpr when it is an Expr instance (subclasses count), else null.
const PyExpr* as_py_expr(PyObject* obj);

// ---- conversions ----

// An operand: an Expr is copied, a date/datetime/time/bool/int/float/str
// becomes a literal; When, WhenThen and anything else raise TypeError.
Expr into_expr(PyObject* obj);
// A scalar as a literal; raises TypeError for anything that is not one.
Literal py_to_literal(PyObject* obj);
// A temporal literal of a date, datetime or time object; absent (no error)
// for any other object.
std::optional<Literal> temporal_literal(PyObject* obj);

PyObject* datetime_type();
PyObject* date_type();
PyObject* time_type();
// TypeError "timezone-aware values are not supported; dravik temporals are naive"
// unless the object's tzinfo is None.
void reject_tzinfo(PyObject* obj);
// Day number since 1970-01-01 of a date object.
int64_t date_to_days(PyObject* obj);
// Nanoseconds since 1970-01-01 00:00 of a naive datetime; OverflowError when
// the count does not fit a signed 64-bit integer.
int64_t datetime_to_ns(PyObject* obj);
// Nanoseconds since midnight of a naive time object.
int64_t time_to_ns(PyObject* obj);

// "bool", "int"/"i64", "float"/"f64", "str"/"string", "date", "timestamp",
// "time", compared after ASCII lower-casing; TypeError "unknown Dravik dtype: {}".
Kind parse_kind_name(const std::string& name);
// The dtype name a Python user sees for a kind: "bool", "int", "float", "str",
// "table", "date", "timestamp" or "time".
std::string_view dtype_name(Kind kind);

// An Expr is copied, a str becomes Col(name); TypeError "expected an Expr or column name".
Expr expr_or_name(PyObject* obj);
// One Expr, one column name, or an iterable of them.
std::vector<Expr> expressions_arg(PyObject* obj);

}  // namespace dravik
