// The client side of the worker protocol: connect to a worker, run one
// request over the connection and build the result table from the column
// images it sends back, received straight into fresh mappings that the
// result's cells borrow. `collect_on_worker` runs a whole plan on one worker
// with no query context; `run_on_worker` does the same under a QueryCtx, with
// progress and cancellation; scatter-gather calls `worker_connect` and
// `worker_request` itself, one connection per worker.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "net/socket.h"
#include "pipeline/mod/ctx.h"

namespace dravik {

class Plan;

// Receives (blocks done, blocks total, rows out) of each Progress frame.
struct ProgressSink {
    void (*fn)(void* arg, uint64_t blocks_done, uint64_t blocks_total, uint64_t rows_out) = nullptr;
    void* arg = nullptr;
    void operator()(uint64_t done, uint64_t total, uint64_t rows) const {
        if (fn) fn(arg, done, total, rows);
    }
};
// Drops progress.
ProgressSink ignore_progress();
// Stores progress into the context: stage 0 of 1 and the three values.
ProgressSink progress_to_ctx(QueryCtx& ctx);

// Longest the client waits for the worker's answer once it has sent Cancel.
inline constexpr uint64_t CANCEL_GRACE_MS = 2000;

// Connects to "HOST:PORT", exchanges hellos and returns the connection.
// A set cancel flag (when given) ends the connect wait with Cancelled.
Result<Socket> worker_connect(std::string_view addr, const std::atomic<uint8_t>* cancel = nullptr);
// One Request with the encoded plan and its reply: the result table, or the
// failure. With a context, its cancel flag is watched (a Cancel frame is sent
// while the result is awaited) and progress goes to the sink. The connection
// must not be used again after a failure.
Result<CellRef> worker_request(Socket& s, std::span<const uint8_t> plan_bytes, QueryCtx* ctx, ProgressSink progress);

// Encodes the plan, runs it on the worker and closes the connection. With a
// context, its cancel flag is watched; progress is dropped either way.
Result<CellRef> collect_on_worker(std::string_view addr, const Plan& plan, QueryCtx* ctx = nullptr);
// As collect_on_worker, under the query's context (progress and cancel).
Result<CellRef> run_on_worker(std::string_view addr, const Plan& plan, QueryCtx& ctx);
// The same two on a plan already encoded.
Result<CellRef> collect_encoded_on_worker(std::string_view addr, std::span<const uint8_t> plan_bytes, QueryCtx* ctx,
                                          ProgressSink progress);

}  // namespace dravik
