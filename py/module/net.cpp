// The LazyFrame method `collect_on`, which runs the whole plan on one worker
// over TCP with the interpreter lock released (Ctrl-C cancels it), and the test switches of the
// worker client (its idle time-out, a run under a QueryCtx, and the plain
// column images the test worker sends).

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "frames.h"
#include "io/native/record.h"
#include "io/native/storage.h"
#include "kernels/table.h"
#include "net/client.h"
#include "net/socket.h"
#include "wait.h"

namespace dravik {

namespace {

using namespace nb::literals;

// The plan of a LazyFrame and the run, with the interpreter lock released;
// Ctrl-C cancels the run through the record.
template <class Run>
nb::object run_remote(nb::handle self, std::shared_ptr<QueryCtx> ctx, Run run) {
    LazyPlan plan = lazy_plan_copy(self.ptr());
    Result<CellRef> r = run_interruptible(ctx, [plan = std::move(plan), run = std::move(run)]() -> Result<CellRef> {
        if (plan.is_error()) return fail(plan.error());
        return run(plan.plan());
    });
    return wrap_data_frame(unwrap(std::move(r)));
}

}  // namespace

void define_net_lazy_methods(nb::class_<PyLazyFrame>& cls) {
    cls.def("collect_on", [](nb::handle self, nb::handle addr) {
        std::string a = text_arg(addr.ptr(), "addr");
        // A record of its own: progress goes nowhere, only Ctrl-C cancels.
        auto ctx = std::make_shared<QueryCtx>();
        return run_remote(self, ctx, [a, ctx](const Plan& p) { return collect_on_worker(a, p, ctx.get()); });
    }, "addr"_a.none(), nb::sig("def collect_on(self, addr: str) -> DataFrame"),
       "Collect on a remote worker (`HOST:PORT` running dravik-worker).");
}

void register_net_testing(nb::module_& t) {
    // Sets the idle time-out of worker and object-fetch sockets in
    // milliseconds (0 restores the default); returns the previous one.
    t.def("set_net_timeout_ms", [](uint64_t ms) { return set_net_timeout_ms(ms); });
    // Runs the plan on one worker under the context (progress and cancel).
    t.def("run_on_worker", [](nb::handle lf, const std::string& addr, nb::handle ctx) {
        std::shared_ptr<QueryCtx> record = nb::inst_ptr<PyQueryCtx>(ctx)->ctx;
        return run_remote(lf, record, [addr, record](const Plan& p) { return run_on_worker(addr, p, *record); });
    });
    // (image, [(offset, lanes)]) of a frame's column as plain records: a
    // column file image without dictionary extents, for the test worker.
    t.def("plain_column_image", [](nb::handle df, const std::string& name) {
        CellRef table = frame_table_ref(df.ptr());
        const Cell* column = table_column(table.get(), name);
        if (!column) raise_engine_error(EngineError::column(name));
        std::vector<uint8_t> image;
        write_column_header(image);
        std::vector<RecordRef> records = write_column_records(column, image);
        nb::list recs;
        for (const RecordRef& r : records) recs.append(nb::make_tuple(r.offset, r.lanes));
        return nb::make_tuple(nb::bytes(reinterpret_cast<const char*>(image.data()), image.size()), recs);
    });
}

}  // namespace dravik
