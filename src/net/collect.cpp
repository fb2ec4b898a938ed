// Whole plans on one worker: encode, connect, one request, close.
#include "dist/wire.h"
#include "net/client.h"

namespace dravik {

namespace {

Result<CellRef> run_whole(std::string_view addr, const Plan& plan, QueryCtx* ctx, ProgressSink progress) {
    WireBuf bytes = DV_TRY_K(encode_plan(plan));
    return collect_encoded_on_worker(addr, bytes, ctx, progress);
}

}  // namespace

Result<CellRef> collect_on_worker(std::string_view addr, const Plan& plan, QueryCtx* ctx) {
    return run_whole(addr, plan, ctx, ignore_progress());
}

Result<CellRef> run_on_worker(std::string_view addr, const Plan& plan, QueryCtx& ctx) {
    return run_whole(addr, plan, &ctx, progress_to_ctx(ctx));
}

}  // namespace dravik
