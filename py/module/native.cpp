// The native storage entries of the module: `scan_native`, the DataFrame
// methods `write_native`, `append_native` and the static `read_native`, and
// `LazyFrame.collect_to_native`. File work runs with the interpreter lock
// released. Scanning reads only the manifest; reading a manifest or a table
// may fetch it over the network, so those waits, and the run to a native
// table, are ended by Ctrl-C.
#include <nanobind/nanobind.h>

#include "binding.h"
#include "convert.h"
#include "exec/query.h"
#include "frames.h"
#include "io/native/append.h"
#include "io/native/reader.h"
#include "io/native/writer.h"
#include "opt/optimize.h"
#include "plan/plan.h"
#include "wait.h"

namespace dravik {

namespace {
using namespace nb::literals;
}  // namespace

void register_native_functions(nb::module_& m) {
    m.def("scan_native", [](nb::handle path) {
        std::string p = text_arg(path.ptr(), "path");
        // The scan's result goes into the new frame without being unwrapped, so no error is raised
        // for it here. The path is captured by value, so the closure needs no Python object while
        // it runs.
        return wrap_lazy_frame(run_interruptible(std::make_shared<QueryCtx>(), [p] { return Plan::scan_native(p); }));
    }, "path"_a.none(), nb::sig("def scan_native(path: str) -> LazyFrame"),
       "A lazy scan of a native table or dataset directory.");
    // m.def has already bound the function; this also lists its name in __all__.
    module_add(m.ptr(), "scan_native", m.attr("scan_native").ptr());
}

void define_native_frame_methods(nb::class_<PyDataFrame>& cls) {
    cls.def("write_native", [](nb::handle self, nb::handle path) {
        std::string p = text_arg(path.ptr(), "path");
        // This reference keeps the table alive while other Python threads can run during the
        // write.
        CellRef table = frame_table_ref(self.ptr());
        Result<void> r;
        {
            // The inner block ends the release before the result is examined, since raising an
            // exception needs the interpreter lock. No QueryCtx is involved, so a Ctrl-C does not
            // cancel the write.
            nb::gil_scoped_release unlocked;
            r = write_table_dir(table.get(), p);
            // If this was the last reference, the table is freed here, while other Python threads
            // can still run.
            table.reset();
        }
        if (!r) raise_engine_error(r.error());
    }, "path"_a.none(), nb::sig("def write_native(self, path: str) -> None"),
       "Write the frame as a native table directory, replacing the table there.");
    cls.def("append_native", [](nb::handle self, nb::handle path) {
        std::string p = text_arg(path.ptr(), "path");
        CellRef table = frame_table_ref(self.ptr());
        Result<void> r;
        {
            // Follows the same order as write_native: append and drop the reference unlocked, then
            // raise with the interpreter lock held again.
            nb::gil_scoped_release unlocked;
            r = append_native_table(p, table.get());
            table.reset();
        }
        if (!r) raise_engine_error(r.error());
    }, "path"_a.none(), nb::sig("def append_native(self, path: str) -> None"),
       "Append the frame's rows to the native table at the path.");
    cls.def_static("read_native", [](nb::handle path) {
        std::string p = text_arg(path.ptr(), "path");
        // The fresh record serves the interruptible wait and is not passed to the reader. The path
        // is normalised inside the closure, as part of the same wait.
        Result<CellRef> r =
            run_interruptible(std::make_shared<QueryCtx>(), [p] { return read_native_table(normalize_table_dir(p)); });
        if (!r) raise_engine_error(r.error());
        return wrap_data_frame(std::move(*r));
    }, "path"_a.none(), nb::sig("def read_native(path: str) -> DataFrame"), "Read a native table directory.");
}

void define_native_lazy_methods(nb::class_<PyLazyFrame>& cls) {
    cls.def("collect_to_native", [](nb::handle self, nb::handle path) {
        std::string p = text_arg(path.ptr(), "path");
        LazyPlan plan = lazy_plan_copy(self.ptr());
        // The closure below dereferences into_result() without a check, so a plan carrying an
        // error must be turned away here.
        if (plan.is_error()) raise_engine_error(plan.error());
        auto ctx = std::make_shared<QueryCtx>();
        // The closure holds its own share of the record, the same one the wait uses, so a cancel
        // reaches the run. It is mutable because the plan is moved out, which allows one call
        // only.
        Result<void> r = run_interruptible(ctx, [plan = std::move(plan), p, ctx]() mutable {
            Plan optimised = optimize_plan(*std::move(plan).into_result());
            return run_plan_to_native(optimised, p, *ctx);
        });
        if (!r) raise_engine_error(r.error());
    }, "path"_a.none(), nb::sig("def collect_to_native(self, path: str) -> None"),
       "Run the plan and write its result as a native table at the path.");
}

}  // namespace dravik
