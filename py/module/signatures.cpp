// Text signatures of the class methods. The binding layer's function objects
// carry no `__text_signature__` and nothing `inspect.signature` can read, so
// call hints in notebooks and editors would find no parameters. This layer
// keeps one table of the methods' signature lines, in the interpreter's own
// text-signature notation, and gives the binding layer's function types two
// attributes that read it:
// - `__text_signature__` on function and method objects, "($self, n=5)" as
//   a builtin method would give it, or None for a function not in the table
//   (another extension's, say);
// - `__signature__` on static functions and bound methods, which the
//   interpreter's `inspect` does not otherwise ask for the text signature;
//   it is parsed by `inspect` itself from a builtin function that carries the
//   same docstring, so the result is what a builtin method would show.
// Methods reached through their class go through `inspect`'s builtin path,
// which reads `__text_signature__`.

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "binding.h"
#include "convert.h"

namespace dravik {

namespace {

struct MethodLine {
    const char* cls;
    const char* line;  // "name(parameters)"; "$self" marks the receiver
};

// Operator and type slots other than `__init__` keep the interpreter's own
// slot behaviour and are not listed.
constexpr MethodLine METHOD_LINES[] = {
    {"Expr", "sum($self)"}, {"Expr", "min($self)"}, {"Expr", "max($self)"}, {"Expr", "mean($self)"},
    {"Expr", "count($self)"}, {"Expr", "first($self)"}, {"Expr", "last($self)"}, {"Expr", "std($self)"},
    {"Expr", "var($self)"}, {"Expr", "median($self)"}, {"Expr", "n_unique($self)"}, {"Expr", "str_len($self)"},
    {"Expr", "year($self)"}, {"Expr", "month($self)"}, {"Expr", "day($self)"}, {"Expr", "hour($self)"},
    {"Expr", "minute($self)"}, {"Expr", "second($self)"}, {"Expr", "weekday($self)"}, {"Expr", "week($self)"},
    {"Expr", "quarter($self)"}, {"Expr", "ordinal_day($self)"}, {"Expr", "log($self)"}, {"Expr", "log1p($self)"},
    {"Expr", "exp($self)"}, {"Expr", "sqrt($self)"}, {"Expr", "sign($self)"}, {"Expr", "round($self)"},
    {"Expr", "floor($self)"}, {"Expr", "ceil($self)"}, {"Expr", "abs($self)"}, {"Expr", "not_($self)"},
    {"Expr", "is_nan($self)"}, {"Expr", "is_null($self)"}, {"Expr", "is_not_null($self)"},
    {"Expr", "nan_to_null($self)"}, {"Expr", "cum_sum($self)"}, {"Expr", "cum_min($self)"},
    {"Expr", "cum_max($self)"}, {"Expr", "diff($self)"}, {"Expr", "forward_fill($self)"},
    {"Expr", "row_number($self)"},
    {"Expr", "alias($self, name)"},
    {"Expr", "cast($self, kind)"},
    {"Expr", "quantile($self, q)"},
    {"Expr", "str_contains($self, pat)"},
    {"Expr", "str_extract($self, pat)"},
    {"Expr", "truncate($self, every)"},
    {"Expr", "is_in($self, values)"},
    {"Expr", "pow($self, exp)"},
    {"Expr", "clip($self, lo, hi)"},
    {"Expr", "fill_null($self, value)"},
    {"Expr", "shift($self, n=1)"},
    {"Expr", "rolling_mean($self, window_size, min_samples=None)"},
    {"Expr", "rolling_sum($self, window_size, min_samples=None)"},
    {"Expr", "rolling_min($self, window_size, min_samples=None)"},
    {"Expr", "rolling_max($self, window_size, min_samples=None)"},
    {"Expr", "rolling_std($self, window_size, min_samples=None)"},
    {"Expr", "rolling_var($self, window_size, min_samples=None)"},
    {"Expr", "ewm_mean($self, *, span=None, alpha=None)"},
    {"Expr", "ewm_std($self, *, span=None, alpha=None)"},
    {"Expr", "ewm_var($self, *, span=None, alpha=None)"},
    {"Expr", "rank($self, method=\"average\", *, descending=False)"},
    {"Expr", "rolling_sum_by($self, time_col, window)"},
    {"Expr", "rolling_mean_by($self, time_col, window)"},
    {"Expr", "rolling_min_by($self, time_col, window)"},
    {"Expr", "rolling_max_by($self, time_col, window)"},
    {"Expr", "rolling_std_by($self, time_col, window)"},
    {"Expr", "rolling_var_by($self, time_col, window)"},
    {"Expr", "over($self, partition_by)"},
    {"Expr", "recode($self, mapping, default=None)"},
    {"When", "then($self, value)"},
    {"WhenThen", "when($self, cond)"},
    {"WhenThen", "otherwise($self, default)"},
    {"Series", "int(name, values)"},
    {"Series", "float(name, values)"},
    {"Series", "bool(name, values)"},
    {"Series", "string(name, values)"},
    {"Series", "time(name, values)"},
    {"Series", "date(name, values)"},
    {"Series", "timestamp(name, values)"},
    {"Series", "to_list($self)"},
    {"DataFrame", "__init__($self, columns)"},
    {"DataFrame", "column($self, name)"},
    {"DataFrame", "head($self, n=5)"},
    {"DataFrame", "tail($self, n=5)"},
    {"DataFrame", "lazy($self)"},
    {"DataFrame", "to_dict($self)"},
    {"DataFrame", "append($self, other)"},
    {"DataFrame", "delete($self, *, where)"},
    {"DataFrame", "update($self, *, where, set)"},
    {"DataFrame", "upsert($self, other, on)"},
    {"DataFrame", "unique($self, subset=None)"},
    {"DataFrame", "pivot($self, index, columns, values)"},
    {"DataFrame", "drop_nulls($self, subset=None)"},
    {"DataFrame", "write_csv($self, path)"},
    {"DataFrame", "write_native($self, path)"},
    {"DataFrame", "append_native($self, path)"},
    {"DataFrame", "read_native(path)"},
    {"DataFrame", "read_parquet(path)"},
    {"DataFrame", "__arrow_c_schema__($self)"},
    {"DataFrame", "__arrow_c_stream__($self, requested_schema=None)"},
    {"LazyFrame", "collect($self, ctx=None)"},
    {"LazyFrame", "collect_to_native($self, path)"},
    {"LazyFrame", "collect_on($self, addr)"},
    {"LazyFrame", "serialize($self)"},
    {"LazyFrame", "deserialize(bytes)"},
    {"LazyFrame", "collect_distributed($self, workers, ctx=None)"},
    {"LazyFrame", "explain($self)"},
    {"LazyFrame", "head($self, n=5)"},
    {"LazyFrame", "limit($self, n)"},
    {"LazyFrame", "slice($self, offset, length)"},
    {"LazyFrame", "sort($self, columns, descending=None)"},
    {"LazyFrame", "top_k($self, k, by)"},
    {"LazyFrame", "bottom_k($self, k, by)"},
    {"LazyFrame", "filter($self, predicate)"},
    {"LazyFrame", "select($self, expressions)"},
    {"LazyFrame", "with_columns($self, expressions)"},
    {"LazyFrame", "drop_nulls($self, subset)"},
    {"LazyFrame", "group_by($self, keys)"},
    {"LazyFrame", "group_by_bar($self, time_col, every)"},
    {"LazyFrame", "inner_join($self, other, on)"},
    {"LazyFrame", "left_join($self, other, on)"},
    {"LazyFrame", "semi_join($self, other, on)"},
    {"LazyFrame", "anti_join($self, other, on)"},
    {"LazyFrame", "join_asof($self, other, on, by=..., *, strategy=..., tolerance=None)"},
    {"GroupBy", "agg($self, expressions)"},
    {"QueryCtx", "__init__($self)"},
    {"QueryCtx", "progress($self)"},
    {"QueryCtx", "cancel($self)"},
    {"QueryCtx", "is_cancelled($self)"},
};

struct Entry {
    std::string name;  // "head"
    std::string text;  // "($self, n=5)"
    std::string doc;   // "head($self, n=5)\n--\n\n"
    PyMethodDef def{};
    PyObject* signature = nullptr;        // inspect's reading, kept once made
    PyObject* bound_signature = nullptr;  // the same without the receiver
};

// Keyed by the function object; filled once with the interpreter lock held
// and only read afterwards. Class attributes live as long as the process.
std::unordered_map<PyObject*, Entry>& entries() {
    static auto* map = new std::unordered_map<PyObject*, Entry>();
    return *map;
}

PyTypeObject* g_bound_method_type = nullptr;

PyObject* never_called(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_RuntimeError, "a signature carrier is not callable");
    return nullptr;
}

PyObject* text_signature_get(PyObject* self, void*) {
    auto it = entries().find(self);
    if (it == entries().end()) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(it->second.text.data(), Py_ssize_t(it->second.text.size()));
}

// inspect.signature of a builtin function carrying the entry's docstring.
PyObject* parse_signature(Entry& e) {
    nb::object carrier = nb::steal(PyCFunction_NewEx(&e.def, nullptr, nullptr));
    if (!carrier.is_valid()) return nullptr;
    nb::object inspect = nb::steal(PyImport_ImportModule("inspect"));
    if (!inspect.is_valid()) return nullptr;
    return PyObject_CallMethod(inspect.ptr(), "signature", "O", carrier.ptr());
}

// The signature without its first parameter, as a bound method shows it.
PyObject* without_receiver(PyObject* signature) {
    nb::object params = nb::steal(PyObject_GetAttrString(signature, "parameters"));
    if (!params.is_valid()) return nullptr;
    nb::object values = nb::steal(PyObject_CallMethod(params.ptr(), "values", nullptr));
    if (!values.is_valid()) return nullptr;
    nb::object list = nb::steal(PySequence_List(values.ptr()));
    if (!list.is_valid()) return nullptr;
    if (PyList_GET_SIZE(list.ptr()) > 0 && PySequence_DelItem(list.ptr(), 0) != 0) return nullptr;
    nb::object replace = nb::steal(PyObject_GetAttrString(signature, "replace"));
    if (!replace.is_valid()) return nullptr;
    nb::object args = nb::steal(PyTuple_New(0));
    nb::object kwargs = nb::steal(Py_BuildValue("{s:O}", "parameters", list.ptr()));
    if (!args.is_valid() || !kwargs.is_valid()) return nullptr;
    return PyObject_Call(replace.ptr(), args.ptr(), kwargs.ptr());
}

PyObject* signature_get(PyObject* self, void*) {
    bool bound = Py_TYPE(self) == g_bound_method_type;
    nb::object func = bound ? nb::steal(PyObject_GetAttrString(self, "__func__")) : nb::borrow(self);
    if (!func.is_valid()) return nullptr;
    auto it = entries().find(func.ptr());
    if (it == entries().end()) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    Entry& e = it->second;
    if (!e.signature && !(e.signature = parse_signature(e))) return nullptr;
    if (!bound) {
        Py_INCREF(e.signature);
        return e.signature;
    }
    if (!e.bound_signature && !(e.bound_signature = without_receiver(e.signature))) return nullptr;
    Py_INCREF(e.bound_signature);
    return e.bound_signature;
}

PyGetSetDef g_text_signature_def = {"__text_signature__", text_signature_get, nullptr, nullptr, nullptr};
PyGetSetDef g_signature_def = {"__signature__", signature_get, nullptr, nullptr, nullptr};

// Straight into the type's dict: setting the attribute through the type
// would meet the read-only `__text_signature__` of `type` itself.
void add_getset(PyTypeObject* type, PyGetSetDef* def) {
    nb::object descr = nb::steal(PyDescr_NewGetSet(type, def));
    if (!descr.is_valid()) throw_pending();
    if (PyDict_SetItemString(type->tp_dict, def->name, descr.ptr()) != 0) throw_pending();
    PyType_Modified(type);
}

// The function object that a class holds under `name`, from its own dict.
PyObject* class_member(PyObject* module, const char* cls, std::string_view name) {
    nb::object type = nb::steal(PyObject_GetAttrString(module, cls));
    if (!type.is_valid()) throw_pending();
    nb::object dict = nb::steal(PyObject_GetAttrString(type.ptr(), "__dict__"));
    if (!dict.is_valid()) throw_pending();
    nb::object member = nb::steal(PyMapping_GetItemString(dict.ptr(), std::string(name).c_str()));
    if (!member.is_valid()) throw_pending();
    return member.ptr();  // the class keeps it alive
}

}  // namespace

void install_text_signatures(PyObject* module) {
    static bool installed = false;
    if (installed) return;
    PyTypeObject* function_type = nullptr;
    PyTypeObject* method_type = nullptr;
    for (const MethodLine& m : METHOD_LINES) {
        std::string_view line = m.line;
        std::string_view name = line.substr(0, line.find('('));
        PyObject* fn = class_member(module, m.cls, name);
        bool is_method = line.find("($self") != std::string_view::npos;
        (is_method ? method_type : function_type) = Py_TYPE(fn);
        Entry& e = entries()[fn];
        e.name = std::string(name);
        e.text = std::string(line.substr(name.size()));
        e.doc = std::string(line) + "\n--\n\n";
        e.def = {e.name.c_str(), never_called, METH_VARARGS, e.doc.c_str()};
    }
    nb::object receiver = wrap_expr(Expr::col(""));
    nb::object bound = nb::steal(PyObject_GetAttrString(receiver.ptr(), "sum"));
    if (!bound.is_valid()) throw_pending();
    g_bound_method_type = Py_TYPE(bound.ptr());
    add_getset(method_type, &g_text_signature_def);
    add_getset(function_type, &g_text_signature_def);
    add_getset(function_type, &g_signature_def);
    add_getset(g_bound_method_type, &g_signature_def);
    installed = true;
}

}  // namespace dravik
