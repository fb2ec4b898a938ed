// The Python class `QueryCtx`: a shared handle on one query's record. Progress
// is read and the cancel flag set with single atomic accesses, so these methods
// take no lock and never wait for a running query.

#include <nanobind/nanobind.h>

#include "frames.h"

namespace dravik {

void register_query_ctx_class(nb::module_& m) {
    static nb::handle type;
    if (!type) {
        nb::class_<PyQueryCtx> cls(m, "QueryCtx",
                                   "QueryCtx()\n--\n\n"
                                   "A live query's shared context: progress counters the engine updates\n"
                                   "at block boundaries and a cancel flag it honors at the next one --\n"
                                   "for local, remote, and fleet-wide collects alike.");
        cls.def(nb::init<>(), nb::sig("def __init__(self) -> None"));
        cls.def("progress", [](const PyQueryCtx& self) {
            QueryProgress p = self.ctx->progress();
            return nb::make_tuple(p.stage, p.stages, p.blocks_done, p.blocks_total, p.rows_out);
        }, nb::sig("def progress(self) -> tuple[int, int, int, int, int]"),
           "(stage, stages, blocks_done, blocks_total, rows_out)");
        cls.def("cancel", [](PyQueryCtx& self) { self.ctx->cancel(); }, nb::sig("def cancel(self) -> None"));
        cls.def("is_cancelled", [](const PyQueryCtx& self) { return self.ctx->is_cancelled(); },
                nb::sig("def is_cancelled(self) -> bool"));
        type = cls.inc_ref();
    }
    module_add(m.ptr(), "QueryCtx", type.ptr());
}

}  // namespace dravik
