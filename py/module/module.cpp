// Module start-up of `dravik._dravik`: the one exported entry, the execution
// slot that fills the module in its fixed order, the exception classes, and
// the mapping of engine errors and internal stops onto Python exceptions.
// Importing creates Python objects only: no engine thread starts here.

#include <nanobind/nanobind.h>

#include <string>

#include "binding.h"
#include "frames.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// Each exception class lives in its own process-wide cell. The cells are only
// read and written while the interpreter lock is held, and creating a class
// never releases it, so the lock itself makes the first use exclusive.
PyObject* exception_cell(PyObject*& cell, const char* qualified_name, PyObject* base) {
    if (cell) return cell;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified_name, nullptr, base, nullptr);
    if (!type) {
        PyErr_Clear();
        stop("Failed to initialize new exception type.");
    }
    cell = type;  // a strong reference kept for the life of the process
    return cell;
}

PyObject* g_dravik_error = nullptr;
PyObject* g_schema_error = nullptr;
PyObject* g_compute_error = nullptr;
PyObject* g_cancelled_error = nullptr;
PyObject* g_internal_stop = nullptr;

void translate_internal_stop(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const InternalStop& e) {
        PyErr_SetString(internal_stop_type(), e.what());
    }
}

}  // namespace

PyObject* dravik_error_type() {
    return exception_cell(g_dravik_error, "_dravik.DravikError", PyExc_Exception);
}
PyObject* schema_error_type() {
    return exception_cell(g_schema_error, "_dravik.SchemaError", dravik_error_type());
}
PyObject* compute_error_type() {
    return exception_cell(g_compute_error, "_dravik.ComputeError", dravik_error_type());
}
PyObject* cancelled_error_type() {
    return exception_cell(g_cancelled_error, "_dravik.CancelledError", dravik_error_type());
}
PyObject* internal_stop_type() {
    return exception_cell(g_internal_stop, "_dravik.DravikInternalError", PyExc_BaseException);
}

PyObject* engine_error_class(const EngineError& e) {
    using V = EngineError::Variant;
    switch (e.variant()) {
        case V::Type:
        case V::Column:
        case V::Schema:
            return schema_error_type();
        case V::Shape:
        case V::Csv:
        case V::Format:
            return compute_error_type();
        case V::Cancelled:
            return cancelled_error_type();
        case V::Io:
            return PyExc_OSError;
        case V::Memory:
            return PyExc_MemoryError;
    }
    stop_unreachable("engine error variants are 0..=8");
}

void raise_engine_error(const EngineError& e) { raise_error(engine_error_class(e), e.display()); }

void module_add(PyObject* module, const char* name, PyObject* value) {
    nb::handle mod(module);
    nb::object all;
    PyObject* existing = PyObject_GetAttrString(module, "__all__");
    if (!existing) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
        all = nb::steal(PyList_New(0));
        if (!all.is_valid()) throw_pending();
        if (PyObject_SetAttrString(module, "__all__", all.ptr()) != 0) throw_pending();
    } else {
        all = nb::steal(existing);
        if (!PyList_Check(all.ptr())) raise_not_instance(all.ptr(), "list");
    }
    nb::object key = nb::steal(PyUnicode_FromString(name));
    if (!key.is_valid()) throw_pending();
    if (PyList_Append(all.ptr(), key.ptr()) != 0) {
        PyErr_Clear();
        stop("could not append __name__ to __all__");
    }
    if (PyObject_SetAttr(mod.ptr(), key.ptr(), value) != 0) throw_pending();
}

namespace {

// The start-up steps in their fixed order; the first failure propagates.
void fill_module(PyObject* module) {
    if (!PyModule_Check(module)) raise_not_instance(module, "module");

    module_add(module, "DravikError", dravik_error_type());
    module_add(module, "SchemaError", schema_error_type());
    module_add(module, "ComputeError", compute_error_type());
    module_add(module, "CancelledError", cancelled_error_type());
    // The stop class is reachable as an attribute but is not part of the
    // public names: user code catches it only by asking for it.
    if (PyObject_SetAttrString(module, "DravikInternalError", internal_stop_type()) != 0)
        throw_pending();

    nb::module_ m = nb::borrow<nb::module_>(module);
    register_expr_class(m);
    register_when_classes(m);
    register_series_class(m);
    register_data_frame_class(m);
    register_lazy_frame_class(m);
    register_group_by_class(m);
    register_query_ctx_class(m);
    install_text_signatures(module);
    register_functions(m);
    register_testing(m);
}

int module_exec(PyObject* module) {
    static bool translator_installed = false;
    try {
        nb::detail::init(NB_DOMAIN_STR);
        if (!translator_installed) {
            nb::register_exception_translator(translate_internal_stop);
            translator_installed = true;
        }
        fill_module(module);
        return 0;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const InternalStop& e) {
        PyErr_SetString(internal_stop_type(), e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_dravik",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace dravik

extern "C" NB_EXPORT PyObject* PyInit__dravik(void) { return PyModuleDef_Init(&dravik::module_def); }
