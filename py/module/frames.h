// The Python objects of frames and plans: `DataFrame` (a Frame behind the
// payload lock), `LazyFrame` (a LazyPlan), `GroupBy` (a plan and its keys)
// and `QueryCtx` (a shared handle to one query's record, no lock). Python code
// never runs while a payload lock is held: arguments are converted before the
// lock is taken and result objects are made after it is released.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "binding.h"
#include "frame/frame.h"
#include "pipeline/mod/ctx.h"
#include "plan/plan.h"

// The annotation of a parameter that `into_expr` converts.
#define DV_INTO_EXPR "Expr | int | float | bool | str | datetime.date | datetime.time"

namespace dravik {

struct PyDataFrame {
    PayloadLock lock;
    Frame frame;
    explicit PyDataFrame(Frame f) : frame(std::move(f)) {}
    // The last holder of a large table releases its blocks on the pool,
    // off the interpreter lock.
    ~PyDataFrame();
    PyDataFrame(const PyDataFrame&) = delete;
    PyDataFrame& operator=(const PyDataFrame&) = delete;
};

struct PyLazyFrame {
    PayloadLock lock;
    LazyPlan plan;
    explicit PyLazyFrame(LazyPlan p) : plan(std::move(p)) {}
};

struct PyGroupBy {
    PayloadLock lock;
    LazyPlan plan;
    std::vector<Expr> keys;
    PyGroupBy(LazyPlan p, std::vector<Expr> k) : plan(std::move(p)), keys(std::move(k)) {}
};

struct PyQueryCtx {
    std::shared_ptr<QueryCtx> ctx = std::make_shared<QueryCtx>();
};

// Runs a conversion and adds the note naming `param` to its failure.
template <class Fn>
auto noted(const char* param, Fn fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (nb::python_error& e) {
        e.restore();
        throw_pending_noted(param);
    }
}

// The value of an engine result, or its error raised as a Python exception.
template <class T>
T unwrap(Result<T> r) {
    if (!r) raise_engine_error(r.error());
    return std::move(*r);
}

nb::object wrap_data_frame(Frame frame);
nb::object wrap_data_frame(CellRef table);
nb::object wrap_lazy_frame(LazyPlan plan);
nb::object wrap_group_by(LazyPlan plan, std::vector<Expr> keys);

// The payload objects behind Python objects known to be of that class.
PyDataFrame& data_frame_of(PyObject* obj);
PyLazyFrame& lazy_frame_of(PyObject* obj);

// A copy of a LazyFrame's plan, taken under its lock.
LazyPlan lazy_plan_copy(PyObject* lazy_frame);
// A shared reference to a DataFrame's table, taken under its lock.
CellRef frame_table_ref(PyObject* data_frame);

// The `(name, column)` pair of each Series, each locked only while copied.
std::vector<NamedCell> collect_series_columns(const std::vector<PyObject*>& series);
// Each frame's plan, a stored error copied as a stored error.
std::vector<LazyPlan> collect_lazy_plans(const std::vector<PyObject*>& frames);

// Names of a "list of texts" argument: a str is refused, anything else must
// be a sequence of str. Errors carry no note (the caller adds it).
std::vector<std::string> text_list_of(PyObject* obj);

// The text of a DataFrame: terminal size, then the renderer under the lock.
std::string frame_text(PyObject* data_frame);
// The renderer itself: the table drawn to fit `columns` x `lines`.
Result<std::string> render_table(const CellRef& table, uint64_t columns, uint64_t lines);

void register_data_frame_class(nb::module_& m);
// DataFrame.write_csv, defined with the other file methods.
void define_csv_frame_methods(nb::class_<PyDataFrame>& cls);
void define_native_frame_methods(nb::class_<PyDataFrame>& cls);
void define_parquet_frame_methods(nb::class_<PyDataFrame>& cls);
void define_native_lazy_methods(nb::class_<PyLazyFrame>& cls);
// collect_on: the whole plan on one worker.
void define_net_lazy_methods(nb::class_<PyLazyFrame>& cls);
// serialize, deserialize and collect_distributed.
void define_remote_lazy_methods(nb::class_<PyLazyFrame>& cls);
void register_lazy_frame_class(nb::module_& m);
void register_group_by_class(nb::module_& m);
void register_query_ctx_class(nb::module_& m);

}  // namespace dravik
