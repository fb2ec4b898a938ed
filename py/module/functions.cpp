// The module functions of `_dravik`: the bodies that build expressions and set
// or report the worker count (the file readers and the Arrow import add
// theirs), and the builtin function objects that the start-up adds to every
// module object in registration order. None of them releases the interpreter
// lock or starts a thread.

#include <nanobind/nanobind.h>

#include <array>
#include <iterator>
#include <utility>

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

void define_function_bodies(nb::module_& m) {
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
          nb::sig("def set_workers(n: int) -> None"));
    module_add(m.ptr(), "set_workers", m.attr("set_workers").ptr());

    m.def("effective_workers", []() { return effective_workers(); }, nb::sig("def effective_workers() -> int"));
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

// The module's functions, in registration order, with their docstrings in the
// interpreter's text-signature form: the signature line, "--", an empty line,
// then the documentation text.
struct FunctionRecord {
    const char* name;
    const char* doc;
    bool no_args;
};

constexpr FunctionRecord FUNCTIONS[] = {
    {"col", "col(name)\n--\n\n", false},
    {"lit", "lit(value)\n--\n\n", false},
    {"scan_csv",
     "scan_csv(path, *, delimiter=\",\", has_header=True, infer_rows=1024, kind_overrides=None)\n--\n\n", false},
    {"csv_to_native",
     "csv_to_native(src, dst, *, delimiter=\",\", has_header=True, infer_rows=1024, kind_overrides=None)\n--\n\n",
     false},
    {"scan_native", "scan_native(path)\n--\n\n", false},
    {"scan_parquet", "scan_parquet(path)\n--\n\n", false},
    {"set_workers",
     "set_workers(n)\n--\n\nSet the engine worker-thread count; 0 restores automatic sizing\n"
     "(one worker per available core).",
     false},
    {"effective_workers", "effective_workers()\n--\n\nThe worker count queries will actually run with right now.",
     true},
    {"corr", "corr(a, b)\n--\n\n", false},
    {"if_else", "if_else(cond, then, otherwise)\n--\n\n", false},
    {"when", "when(cond)\n--\n\n", false},
    {"coalesce", "coalesce(exprs)\n--\n\n", false},
    {"time_lit", "time_lit(nanoseconds)\n--\n\n", false},
    {"concat", "concat(frames)\n--\n\n", false},
    {"from_arrow",
     "from_arrow(obj)\n--\n\nImports an Arrow object (anything implementing the Arrow PyCapsule\n"
     "Interface -- `__arrow_c_stream__` preferred, else\n"
     "`__arrow_c_array__`) into a `DataFrame`, copying every value out of\n"
     "the producer's buffers into fresh dravik columns.",
     false},
};
constexpr size_t FUNCTION_COUNT = std::size(FUNCTIONS);

// The bodies: binding-layer functions that match and convert the arguments,
// made once per process in a holder module that no user sees, and never
// released.
PyObject* g_bodies[FUNCTION_COUNT] = {};

template <size_t I>
PyObject* call_with_arguments(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyObject_Vectorcall(g_bodies[I], args, size_t(nargs), kwnames);
}

template <size_t I>
PyObject* call_without_arguments(PyObject*, PyObject*) {
    return PyObject_Vectorcall(g_bodies[I], nullptr, 0, nullptr);
}

template <size_t I>
PyMethodDef method_record() {
    if (FUNCTIONS[I].no_args)
        return {FUNCTIONS[I].name, call_without_arguments<I>, METH_NOARGS, FUNCTIONS[I].doc};
    return {FUNCTIONS[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_with_arguments<I>)),
            METH_FASTCALL | METH_KEYWORDS, FUNCTIONS[I].doc};
}

template <size_t... I>
std::array<PyMethodDef, FUNCTION_COUNT> method_table(std::index_sequence<I...>) {
    return {method_record<I>()...};
}

// The method records must outlive every function object made from them.
std::array<PyMethodDef, FUNCTION_COUNT> g_methods = method_table(std::make_index_sequence<FUNCTION_COUNT>());

void make_bodies() {
    nb::module_ holder = nb::steal<nb::module_>(PyModule_New("_dravik"));
    if (!holder.is_valid()) throw_pending();
    define_function_bodies(holder);
    for (size_t i = 0; i < FUNCTION_COUNT; ++i) g_bodies[i] = holder.attr(FUNCTIONS[i].name).inc_ref().ptr();
    holder.inc_ref();  // the bodies' scope lives as long as they do
}

}  // namespace

void register_functions(nb::module_& m) {
    static bool made = false;
    if (!made) {
        make_bodies();
        made = true;
    }
    // Builtin function objects, made anew for every module object: their
    // `__self__` is the module and their `__module__` its name, and their
    // docstrings give `__text_signature__` and `__doc__`.
    nb::object module_name = nb::steal(PyModule_GetNameObject(m.ptr()));
    if (!module_name.is_valid()) throw_pending();
    for (size_t i = 0; i < FUNCTION_COUNT; ++i) {
        nb::object fn = nb::steal(PyCMethod_New(&g_methods[i], m.ptr(), module_name.ptr(), nullptr));
        if (!fn.is_valid()) throw_pending();
        nb::object name = nb::steal(PyObject_GetAttrString(fn.ptr(), "__name__"));
        if (!name.is_valid()) throw_pending();
        if (!PyUnicode_Check(name.ptr())) raise_not_instance(name.ptr(), "str");
        const char* text = PyUnicode_AsUTF8(name.ptr());
        if (!text) throw_pending();
        module_add(m.ptr(), text, fn.ptr());
    }
}

}  // namespace dravik
