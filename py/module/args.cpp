// Argument conversions and small helpers shared by the binding classes: the
// type-check and note texts of our own conversions, the payload lock with its
// poison flag, durations, the ewm smoothing factor and integer attributes.

#include <cmath>
#include <cstring>
#include <string>

#include "binding.h"
#include "plan/expr.h"
#include "runtime/stop.h"
#include "temporal/temporal.h"

namespace dravik {

// ---- raising helpers ----

void throw_pending() {
    // Precondition: a Python error must already be set, since the exception thrown below takes its
    // type and message from the interpreter's pending error.
    DV_ASSERT_MSG(PyErr_Occurred() != nullptr, "a Python error is pending");
    throw nb::python_error();
}

void raise_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

void raise_type_error(const std::string& message) { raise_error(PyExc_TypeError, message); }
void raise_value_error(const std::string& message) { raise_error(PyExc_ValueError, message); }

std::string type_name_of(PyObject* obj) {
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
    std::string out;
    if (name && PyUnicode_Check(name)) {
        const char* s = PyUnicode_AsUTF8(name);
        if (s) out = s;
    }
    Py_XDECREF(name);
    if (out.empty()) {
        // An empty result means the lookup or the UTF-8 conversion failed. That error is dropped
        // because the callers here raise an error of their own next, and the static type name
        // stands in.
        PyErr_Clear();
        out = Py_TYPE(obj)->tp_name;
    }
    return out;
}

void raise_not_instance(PyObject* obj, const char* expected) {
    raise_type_error("'" + type_name_of(obj) + "' object is not an instance of '" + expected + "'");
}

// Takes the pending error out of the interpreter so that add_note can run with none set,
// normalizes it so that value is an exception instance with that method, then puts it back and
// throws. The traceback is attached by hand because fetching keeps it apart from the value.
void throw_pending_noted(const char* param) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    if (value) {
        std::string note = std::string("while processing '") + param + "'";
        PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        // When the note cannot be added the error is raised without it.
        if (r) Py_DECREF(r);
        else PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    throw nb::python_error();
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    debug_append_str(out, text);
    return out;
}

// ---- conversions ----

std::string text_of(PyObject* obj) {
    // Checked first so that bytes or numbers get the "not an instance" message. The length is
    // taken from Python, so text with embedded NUL bytes survives whole.
    if (!PyUnicode_Check(obj)) raise_not_instance(obj, "str");
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!s) throw_pending();
    return std::string(s, size_t(len));
}

// Accepts whatever supports __index__, so a float is refused. A negative or too large integer ends
// as Python's own overflow error.
uint64_t u64_of(PyObject* obj) {
    PyObject* index = PyNumber_Index(obj);
    if (!index) throw_pending();
    unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // The largest uint64, 18446744073709551615, equals the error marker, so only a pending error
    // tells failure from that value.
    if (v == (unsigned long long)-1 && PyErr_Occurred()) throw_pending();
    return uint64_t(v);
}

int64_t i64_of(PyObject* obj) {
    long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred()) throw_pending();
    return int64_t(v);
}

double f64_of(PyObject* obj) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw_pending();
    return v;
}

// Yields a value for Python and NumPy booleans and none for anything else, including the integers
// 0 and 1. NumPy's type is matched by name, so its headers are not needed.
std::optional<bool> as_truth_value(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    const char* tn = Py_TYPE(obj)->tp_name;
    if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
        int r = PyObject_IsTrue(obj);
        if (r < 0) throw_pending();
        return r == 1;
    }
    return std::nullopt;
}

bool bool_of(PyObject* obj) {
    auto v = as_truth_value(obj);
    if (!v) raise_not_instance(obj, "bool");
    return *v;
}

// The caught error must be restored first, because throw_pending_noted reads it from the
// interpreter. That call throws, so the wrapped functions need no return after the macro.
#define DV_NOTED(expr)                    \
    try {                                 \
        return expr;                      \
    } catch (nb::python_error & e) {      \
        e.restore();                      \
        throw_pending_noted(param);       \
    }

std::string text_arg(PyObject* obj, const char* param) { DV_NOTED(text_of(obj)) }
uint64_t u64_arg(PyObject* obj, const char* param) { DV_NOTED(u64_of(obj)) }
int64_t i64_arg(PyObject* obj, const char* param) { DV_NOTED(i64_of(obj)) }
double f64_arg(PyObject* obj, const char* param) { DV_NOTED(f64_of(obj)) }
bool bool_arg(PyObject* obj, const char* param) { DV_NOTED(bool_of(obj)) }

#undef DV_NOTED

int64_t int_attr(PyObject* obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj, name);
    if (!v) throw_pending();
    long long r = PyLong_AsLongLong(v);
    Py_DECREF(v);
    if (r == -1 && PyErr_Occurred()) throw_pending();
    return int64_t(r);
}

PyObject* abc_sequence_type() {
    // Looked up once; kept for the life of the process (guarded by the interpreter lock).
    static PyObject* cell = nullptr;
    if (cell) return cell;
    PyObject* mod = PyImport_ImportModule("collections.abc");
    if (!mod) throw_pending();
    PyObject* seq = PyObject_GetAttrString(mod, "Sequence");
    Py_DECREF(mod);
    if (!seq) throw_pending();
    // Stored only after both lookups succeed, so a failed import is tried again on the next call.
    cell = seq;
    return cell;
}

void check_sequence(PyObject* obj) {
    // A str also passes PySequence_Check and would be taken as a sequence of characters, so it is
    // refused first.
    if (PyUnicode_Check(obj))
        raise_type_error("expected a sequence of values, not a str");
    if (PySequence_Check(obj)) return;
    int r = PyObject_IsInstance(obj, abc_sequence_type());
    if (r < 0) throw_pending();
    if (r == 0) raise_not_instance(obj, "Sequence");
}

std::pair<std::string, std::string> text_pair_of(PyObject* obj) {
    if (!PyTuple_Check(obj)) raise_not_instance(obj, "tuple");
    Py_ssize_t n = PyTuple_GET_SIZE(obj);
    if (n != 2)
        raise_type_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
    return {text_of(PyTuple_GET_ITEM(obj, 0)), text_of(PyTuple_GET_ITEM(obj, 1))};
}

// ---- shared argument helpers ----

double ewm_alpha(bool span_given, int64_t span, bool alpha_given, double alpha) {
    if (span_given && !alpha_given) {
        if (span < 1) raise_value_error("ewm: span must be >= 1");
        // A span of 9 gives 2 / (9 + 1) = 0.2, and the smallest span, 1, gives an alpha of exactly
        // 1.
        return 2.0 / (double(uint64_t(span)) + 1.0);
    }
    if (alpha_given && !span_given) {
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (!(alpha > 0.0 && alpha <= 1.0)) raise_value_error("ewm: alpha must satisfy 0 < alpha <= 1");
        return alpha;
    }
    raise_value_error("ewm: pass exactly one of span or alpha");
}

void raise_invalid_duration(std::string_view text) {
    raise_value_error("invalid duration: " + debug_quoted(text) +
                      " (use e.g. \"250ms\", \"5m\", \"1h\", \"1d\")");
}

int64_t parse_duration(std::string_view text) {
    auto ns = parse_duration_ns(text);
    if (!ns) raise_invalid_duration(text);
    return *ns;
}

// ---- payload lock ----

std::mutex& PayloadLock::mutex() {
    std::mutex* m = mu_.load(std::memory_order_acquire);
    if (m) return *m;
    // The mutex is made on first use. If another thread wins the exchange, the failed call leaves
    // the winner's pointer in expected, so both threads lock the same mutex.
    auto* fresh = new std::mutex();
    std::mutex* expected = nullptr;
    if (mu_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread installed its lock first
    return *expected;
}

PayloadGuard::PayloadGuard(PayloadLock& lock) : lock_(&lock), exceptions_(std::uncaught_exceptions()) {
    lock.mutex().lock();
    if (lock.poisoned_) {
        // The destructor does not run when the constructor throws, so the mutex must be unlocked
        // here before raising.
        lock.mutex().unlock();
        raise_poisoned();
    }
}

// Compares with the count taken at construction, so a guard made while another exception is
// already unwinding does not poison the lock by itself. The flag is set before unlocking, so the
// next holder sees it.
PayloadGuard::~PayloadGuard() {
    // A stop unwinding through the holder leaves the payload suspect for good.
    if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_ = true;
    lock_->mutex().unlock();
}

void raise_poisoned() { raise_error(PyExc_RuntimeError, "a Dravik object lock was poisoned"); }

}  // namespace dravik
