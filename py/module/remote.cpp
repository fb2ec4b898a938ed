// The LazyFrame methods of remote execution that stay in this process:
// `serialize` and the static `deserialize` (the plan wire form) and
// `collect_distributed` (scatter-gather over worker addresses, merged here).

#include <nanobind/nanobind.h>

#include "dist/scatter.h"
#include "dist/wire.h"
#include "frames.h"
#include "wait.h"

namespace dravik {

namespace {

using namespace nb::literals;

// Encodes under the payload lock inside a lambda, so the guard is gone before an exception is
// raised or the Python bytes object is built. A plan that already carries an error returns that
// error instead of being encoded.
nb::bytes serialize_frame(nb::handle self) {
    PyLazyFrame& lf = lazy_frame_of(self.ptr());
    Result<WireBuf> bytes = [&]() -> Result<WireBuf> {
        PayloadGuard guard(lf.lock);
        if (lf.plan.is_error()) return fail(lf.plan.error());
        auto r = encode_plan(lf.plan.plan());
        if (!r) return fail(r.error().to_engine());
        return std::move(*r);
    }();
    WireBuf out = unwrap(std::move(bytes));
    return nb::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

nb::object deserialize_bytes(nb::handle bytes) {
    // The check comes first because the PyBytes macros below do not verify the type. The lambda's
    // int result is never produced; it only gives noted a return type.
    if (!PyBytes_Check(bytes.ptr())) noted("bytes", [&]() -> int { raise_not_instance(bytes.ptr(), "bytes"); });
    // This pointer borrows the bytes object's own buffer, which stays valid while the caller's
    // reference lives. The explicit size lets the data contain zero bytes.
    const char* data = PyBytes_AS_STRING(bytes.ptr());
    auto size = size_t(PyBytes_GET_SIZE(bytes.ptr()));
    Plan plan = unwrap(deserialize_plan({reinterpret_cast<const uint8_t*>(data), size}));
    return wrap_lazy_frame(LazyPlan(std::move(plan)));
}

}  // namespace

void define_remote_lazy_methods(nb::class_<PyLazyFrame>& cls) {
    cls.def("serialize", [](nb::handle self) { return serialize_frame(self); }, nb::sig("def serialize(self) -> bytes"),
            "The plan's versioned wire form; rebuild with\n`LazyFrame.deserialize`. Plans over in-memory frames do not\n"
            "serialize -- scan sources carry paths and schemas.");
    cls.def_static("deserialize", [](nb::handle bytes) { return deserialize_bytes(bytes); }, "bytes"_a.none(),
                   nb::sig("def deserialize(bytes: bytes) -> LazyFrame"));
    cls.def("collect_distributed", [](nb::handle self, nb::handle workers, nb::handle ctx) {
        // Worker addresses become C++ strings up front, so the distributed run needs no Python
        // object.
        std::vector<std::string> addrs = noted("workers", [&] { return text_list_of(workers.ptr()); });
        std::shared_ptr<QueryCtx> record;
        if (!ctx.is_none()) {
            if (!nb::isinstance<PyQueryCtx>(ctx))
                noted("ctx", [&]() -> int { raise_not_instance(ctx.ptr(), "QueryCtx"); });
            // Shares the caller's record instead of copying it, so progress() and cancel() on that
            // Python object act on this very run.
            record = nb::inst_ptr<PyQueryCtx>(ctx)->ctx;
        } else {
            record = std::make_shared<QueryCtx>();
        }
        // Works on a copy, which leaves the caller's frame usable afterwards.
        LazyPlan plan = lazy_plan_copy(self.ptr());
        // The lambda is mutable because it moves its captured plan into collect_distributed, and
        // so it can run only once. The same record goes to the waiting helper and to the query.
        Result<CellRef> r = run_interruptible(record, [plan = std::move(plan), addrs, record]() mutable {
            return collect_distributed(std::move(plan), addrs, *record);
        });
        return wrap_data_frame(unwrap(std::move(r)));
    }, "workers"_a.none(), "ctx"_a.none() = nb::none(),
       nb::sig("def collect_distributed(self, workers: typing.Sequence[str], ctx: QueryCtx | None = None) -> DataFrame"),
       "Scatter-gather collect across dravik-worker addresses; falls\nback to local execution when the plan does not "
       "decompose.");
}

}  // namespace dravik
