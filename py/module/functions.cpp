// The module functions of `_dravik` that build expressions and set or report
// the worker count, registered in start-up order. None of them releases the
// interpreter lock or starts a thread.

#include <nanobind/nanobind.h>

#include "arrow.h"
#include "binding.h"
#include "convert.h"
#include "frames.h"
#include "runtime/host.h"

namespace dravik {

namespace {

using namespace nb::literals;

nb::object coalesce_body(PyObject* exprs) {
    if (PyUnicode_Check(exprs))
        raise_type_error("coalesce: expected an expression or an iterable of expressions, got a str");
    std::vector<Expr> list;
    if (as_py_expr(exprs)) {
        list.push_back(into_expr(exprs));
    } else {
        nb::object it = nb::steal(PyObject_GetIter(exprs));
        if (!it.is_valid()) throw_pending();
        while (PyObject* item = PyIter_Next(it.ptr())) {
            nb::object owned = nb::steal(item);
            list.push_back(into_expr(owned.ptr()));
        }
        if (PyErr_Occurred()) throw_pending();
    }
    auto built = Expr::coalesce(std::move(list));
    if (!built) raise_engine_error(built.error().to_engine());
    if (!*built) raise_value_error("coalesce requires at least one expression");
    return wrap_expr(std::move(**built));
}

// The frames of a sequence of LazyFrames, each plan copied under its own lock.
nb::object concat_body(PyObject* frames) {
    std::vector<PyObject*> members;
    std::vector<nb::object> keep;
    try {
        if (PyUnicode_Check(frames)) raise_type_error("expected a sequence of LazyFrame, not a str");
        if (!PySequence_Check(frames)) raise_not_instance(frames, "Sequence");
        nb::object it = nb::steal(PyObject_GetIter(frames));
        if (!it.is_valid()) throw_pending();
        while (PyObject* item = PyIter_Next(it.ptr())) {
            nb::object owned = nb::steal(item);
            if (!nb::isinstance<PyLazyFrame>(item)) raise_not_instance(item, "LazyFrame");
            members.push_back(item);
            keep.push_back(std::move(owned));
        }
        if (PyErr_Occurred()) throw_pending();
    } catch (nb::python_error& e) {
        e.restore();
        throw_pending_noted("frames");
    }
    return wrap_lazy_frame(LazyPlan::concat(collect_lazy_plans(members)));
}

}  // namespace

void register_functions(nb::module_& m) {
    // Function objects are made anew for every module object.
    m.def("col", [](nb::handle name) { return wrap_expr(Expr::col(text_arg(name.ptr(), "name"))); },
          nb::arg("name").none(), nb::sig("def col(name: str) -> Expr"));
    module_add(m.ptr(), "col", m.attr("col").ptr());

    m.def("lit", [](nb::handle value) { return wrap_expr(into_expr(value.ptr())); }, nb::arg("value").none(),
          nb::sig("def lit(value: " DV_INTO_EXPR ") -> Expr"));
    module_add(m.ptr(), "lit", m.attr("lit").ptr());

    register_csv_functions(m);
    // scan_native, then scan_parquet: registered here by the native storage
    // and Parquet readers.
    register_native_functions(m);
    register_parquet_functions(m);

    m.def("set_workers", [](nb::handle n) { set_workers(u64_arg(n.ptr(), "n")); }, nb::arg("n").none(),
          nb::sig("def set_workers(n: int) -> None"),
          "Set the engine worker-thread count; 0 restores automatic sizing\n"
          "(one worker per available core).");
    module_add(m.ptr(), "set_workers", m.attr("set_workers").ptr());

    m.def("effective_workers", []() { return effective_workers(); }, nb::sig("def effective_workers() -> int"),
          "The worker count queries will actually run with right now.");
    module_add(m.ptr(), "effective_workers", m.attr("effective_workers").ptr());

    m.def("corr", [](nb::handle a, nb::handle b) {
        Expr x = into_expr(a.ptr());
        Expr y = into_expr(b.ptr());
        return wrap_built(Expr::corr(std::move(x), std::move(y)));
    }, nb::arg("a").none(), nb::arg("b").none(), nb::sig("def corr(a: " DV_INTO_EXPR ", b: " DV_INTO_EXPR ") -> Expr"));
    module_add(m.ptr(), "corr", m.attr("corr").ptr());

    m.def("if_else", [](nb::handle cond, nb::handle then, nb::handle otherwise) {
        Expr c = into_expr(cond.ptr());
        Expr t = into_expr(then.ptr());
        Expr o = into_expr(otherwise.ptr());
        return wrap_built(Expr::if_else(std::move(c), std::move(t), std::move(o)));
    }, nb::arg("cond").none(), nb::arg("then").none(), nb::arg("otherwise").none(), nb::sig("def if_else(cond: " DV_INTO_EXPR ", then: " DV_INTO_EXPR ", otherwise: " DV_INTO_EXPR ") -> Expr"));
    module_add(m.ptr(), "if_else", m.attr("if_else").ptr());

    m.def("when", [](nb::handle cond) { return wrap_when(WhenThen{}, into_expr(cond.ptr())); }, nb::arg("cond").none(),
          nb::sig("def when(cond: " DV_INTO_EXPR ") -> When"));
    module_add(m.ptr(), "when", m.attr("when").ptr());

    m.def("coalesce", [](nb::handle exprs) { return coalesce_body(exprs.ptr()); }, nb::arg("exprs").none(),
          nb::sig("def coalesce(exprs: " DV_INTO_EXPR " | typing.Iterable[" DV_INTO_EXPR "]) -> Expr"));
    module_add(m.ptr(), "coalesce", m.attr("coalesce").ptr());

    m.def("time_lit", [](nb::handle nanoseconds) {
        return wrap_expr(Expr::lit(Literal::time(i64_arg(nanoseconds.ptr(), "nanoseconds"))));
    }, nb::arg("nanoseconds").none(), nb::sig("def time_lit(nanoseconds: int) -> Expr"));
    module_add(m.ptr(), "time_lit", m.attr("time_lit").ptr());

    m.def("concat", [](nb::handle frames) { return concat_body(frames.ptr()); }, nb::arg("frames").none(),
          nb::sig("def concat(frames: typing.Sequence[LazyFrame]) -> LazyFrame"));
    module_add(m.ptr(), "concat", m.attr("concat").ptr());

    register_arrow_functions(m);
}

}  // namespace dravik
