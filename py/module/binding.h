// Shared pieces of the Python binding: the module's exception classes and the
// mapping of engine errors onto them, the argument conversions with their
// "while processing '{}'" notes, the payload lock of binding objects, and the
// registration helper that keeps `__all__` in start-up order.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "blocks/error.h"

namespace nb = nanobind;

namespace dravik {

// ---- exception classes (process-wide, created on first use) ----

PyObject* dravik_error_type();
PyObject* schema_error_type();
PyObject* compute_error_type();
PyObject* cancelled_error_type();
// The class an internal stop becomes at the boundary; derives from BaseException
// so that handlers for Exception never swallow a broken invariant.
PyObject* internal_stop_type();

// The Python class and the text an engine error is raised as.
PyObject* engine_error_class(const EngineError& e);
// Raises the engine error as its Python exception.
[[noreturn]] void raise_engine_error(const EngineError& e);

// ---- raising helpers: each sets the Python error and throws nb::python_error ----

[[noreturn]] void throw_pending();
[[noreturn]] void raise_error(PyObject* type, const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
// TypeError "'{}' object is not an instance of '{}'".
[[noreturn]] void raise_not_instance(PyObject* obj, const char* expected);
// Adds the note "while processing '{param}'" to the pending error and throws it.
[[noreturn]] void throw_pending_noted(const char* param);

// The short name of an object's type ("int", "Expr").
std::string type_name_of(PyObject* obj);
// A text in its quoted debug form: double quotes, with escapes.
std::string debug_quoted(std::string_view text);

// ---- single-argument conversions ----
// The `*_arg` forms add the note naming `param` to a failure; the `*_of` forms
// raise the conversion's own error unchanged.

std::string text_of(PyObject* obj);
uint64_t u64_of(PyObject* obj);
int64_t i64_of(PyObject* obj);
double f64_of(PyObject* obj);
bool bool_of(PyObject* obj);

std::string text_arg(PyObject* obj, const char* param);
uint64_t u64_arg(PyObject* obj, const char* param);
int64_t i64_arg(PyObject* obj, const char* param);
double f64_arg(PyObject* obj, const char* param);
bool bool_arg(PyObject* obj, const char* param);

// A Python bool, or NumPy's boolean scalar read through its truth slot; absent
// (no error set) for anything else.
std::optional<bool> as_truth_value(PyObject* obj);
// Reads an integer attribute through PyLong_AsLong semantics.
int64_t int_attr(PyObject* obj, const char* name);

// The sequence rule of the list-taking arguments: a str is refused, anything
// else must pass the sequence protocol or be a collections.abc.Sequence.
// Raises TypeError on failure (no note; the caller adds it).
void check_sequence(PyObject* obj);
// A tuple of exactly two texts; TypeError "expected tuple of length 2, but got
// tuple of length {}" for another length.
std::pair<std::string, std::string> text_pair_of(PyObject* obj);
// collections.abc.Sequence, looked up once per process.
PyObject* abc_sequence_type();

// ---- argument helpers shared by several classes ----

// The smoothing factor of the exponentially weighted windows.
double ewm_alpha(bool span_given, int64_t span, bool alpha_given, double alpha);
// A duration text in nanoseconds; ValueError "invalid duration: ..." otherwise.
int64_t parse_duration(std::string_view text);
[[noreturn]] void raise_invalid_duration(std::string_view text);

// ---- the payload lock of binding objects ----

// A mutex created on first use and installed by compare-and-exchange, with a
// poison flag that an internal stop unwinding through a holder sets for good.
class PayloadLock {
public:
    PayloadLock() = default;
    PayloadLock(const PayloadLock&) = delete;
    PayloadLock& operator=(const PayloadLock&) = delete;
    ~PayloadLock() { delete mu_.load(std::memory_order_acquire); }

    std::mutex& mutex();
    bool poisoned_ = false;  // read and written under the mutex

private:
    std::atomic<std::mutex*> mu_{nullptr};
};

class PayloadGuard {
public:
    // Blocks until the lock is free (the interpreter lock stays held).
    explicit PayloadGuard(PayloadLock& lock);
    PayloadGuard(const PayloadGuard&) = delete;
    PayloadGuard& operator=(const PayloadGuard&) = delete;
    ~PayloadGuard();
    // Whether the thread was already unwinding a stop when it took the lock.
    bool was_unwinding() const { return exceptions_ > 0; }

private:
    PayloadLock* lock_;
    int exceptions_;
};

// Taking the lock (`lock_payload`): constructing a PayloadGuard locks the
// payload; a poisoned lock is released again at once and raises RuntimeError
// "a Dravik object lock was poisoned". Callers never run Python code while the
// guard lives.
[[noreturn]] void raise_poisoned();

// ---- module registration ----

// Appends `name` to the module's `__all__` (creating the list) and sets the attribute.
void module_add(PyObject* module, const char* name, PyObject* value);

// Registration of the class families, called by the start-up in its order.
void register_expr_class(nb::module_& m);
void register_when_classes(nb::module_& m);
void register_series_class(nb::module_& m);
// DataFrame, LazyFrame, GroupBy and QueryCtx: declared in frames.h.
void register_functions(nb::module_& m);
// Gives the binding layer's function objects the text signatures of the class
// methods (once per process, after the classes are registered).
void install_text_signatures(PyObject* module);
// scan_csv (and csv_to_native), called by register_functions in module order.
void register_csv_functions(nb::module_& m);
void register_native_functions(nb::module_& m);
void register_parquet_functions(nb::module_& m);
void register_testing(nb::module_& m);
// The columnar interchange hooks of `_testing`.
void register_parquet_testing(nb::module_& t);
void register_net_testing(nb::module_& t);

}  // namespace dravik
