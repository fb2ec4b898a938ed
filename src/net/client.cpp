// The worker client: the hello exchange, one request's frames in the order the
// protocol allows, and the decoding of received column images through the
// same record validation as column files read from disk.
#include "net/client.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "alloc/mapping.h"
#include "blocks/kinds.h"
#include "io/native/mapfile.h"
#include "io/native/record.h"
#include "kernels/table.h"
#include "net/protocol.h"
#include "plan/plan.h"

namespace dravik {

namespace {

void store_progress(void* arg, uint64_t done, uint64_t total, uint64_t rows) {
    auto* ctx = static_cast<QueryCtx*>(arg);
    ctx->stage.store(0, std::memory_order_relaxed);
    ctx->stages.store(1, std::memory_order_relaxed);
    ctx->blocks_done.store(done, std::memory_order_relaxed);
    ctx->blocks_total.store(total, std::memory_order_relaxed);
    ctx->rows_out.store(rows, std::memory_order_relaxed);
}

EngineError worker_error(std::string message) { return EngineError::io_msg("worker: " + message); }
EngineError unexpected_frame() { return EngineError::io_msg("unexpected frame"); }

bool allowed_kind(uint8_t b) {
    switch (b) {
        case uint8_t(Kind::Bool):
        case uint8_t(Kind::Int):
        case uint8_t(Kind::Float):
        case uint8_t(Kind::Str):
        case uint8_t(Kind::Date):
        case uint8_t(Kind::Timestamp):
        case uint8_t(Kind::Time): return true;
        default: return false;
    }
}

// The Progress frame's five varints; the last three go to the sink.
Result<void> apply_progress(std::span<const uint8_t> body, ProgressSink progress) {
    BodyReader r(body, 1);
    uint64_t v[5];
    for (uint64_t& x : v) x = DV_TRY(r.varint());
    progress(v[2], v[3], v[4]);
    return {};
}

// Receives the m image bytes into a fresh mapping and decodes the records
// the list locates; the cells keep the mapping alive through their borrows.
Result<CellRef> decode_column_image(FrameReader& fr, uint64_t m, std::span<const RecordRef> records, Kind kind,
                                    uint64_t rows) {
    MappingGuard fresh(DV_TRY(alloc_image_mapping(m)));
    DV_TRY_VOID(fr.read_into(const_cast<uint8_t*>(fresh.get().start), m));
    Mapping map = fresh.release();
    mapping_register(map.start, map.length);
    struct Borrow {
        const uint8_t* start;
        ~Borrow() { mapping_release(start); }
    } borrow{map.start};
    DV_TRY_VOID(check_column_header(map.bytes()));
    ColumnImage image{map.start, map.length, map.start, kind, "the worker's reply"};
    return read_record_table(image, records, kind, rows, nullptr);
}

// One Column frame, checked field by field in order.
Result<CellRef> read_column_frame(Socket& s, const std::string& expected, const WaitWatch& watch) {
    const uint32_t length = DV_TRY(read_frame_length(s, watch));
    FrameReader fr(s, length, transfer_watch(watch, length));
    const uint8_t tag = DV_TRY(fr.byte());
    if (tag == uint8_t(FrameTag::Error)) return fail(worker_error(DV_TRY(fr.string())));
    if (tag != uint8_t(FrameTag::Column)) return fail(unexpected_frame());
    std::string name = DV_TRY(fr.string());
    if (name != expected) return fail(EngineError::io_msg("column order mismatch"));
    const uint8_t kind_byte = DV_TRY(fr.byte());
    if (!allowed_kind(kind_byte)) return fail(EngineError::io_msg("bad column kind"));
    const Kind kind = Kind(kind_byte);
    const uint64_t rows = DV_TRY(fr.varint());
    const uint64_t r = DV_TRY(fr.varint());
    // Each pair takes at least two bytes of the frame; the list grows with
    // the pairs that arrive, not with the announced count.
    if (r > fr.left() / 2) return fail(EngineError::io_msg("truncated frame"));
    std::vector<RecordRef> records;
    for (uint64_t i = 0; i < r; ++i) {
        RecordRef rr;
        rr.offset = DV_TRY(fr.varint());
        rr.lanes = DV_TRY(fr.varint());
        records.push_back(rr);
    }
    const uint64_t m = DV_TRY(fr.varint());
    if (m != fr.left()) return fail(EngineError::io_msg("column image length disagrees with frame"));
    CellRef column = DV_TRY(decode_column_image(fr, m, records, kind, rows));
    if (fr.left() != 0) return fail(EngineError::io_msg("trailing bytes in column frame"));
    return column;
}

bool is_cancel(const EngineError& e) { return e.variant() == EngineError::Variant::Cancelled; }

// A failure while a request is under way: after a cancel the stream is left
// mid-frame, so the connection is shut down before Cancelled is returned.
EngineError end_request(Socket& s, EngineError e) {
    if (is_cancel(e)) s.shutdown_both();
    return e;
}

// Waits for the next frame after a Cancel was sent: Progress still counts,
// anything else ends the request as Cancelled. The whole wait is bounded by
// the grace period: a worker that stays silent, drips a frame or keeps
// sending Progress past it is given up the same way.
Result<CellRef> await_after_cancel(Socket& s, ProgressSink progress) {
    const uint64_t grace_ms = std::min(CANCEL_GRACE_MS, net_timeout_ms());
    const WaitWatch grace{nullptr, grace_ms, NetClock::now() + std::chrono::milliseconds(grace_ms)};
    const EngineError timed_out = timed_out_error();
    for (;;) {
        if (DV_TRY(wait_readable(s, grace)) != WaitResult::Ready) break;
        Result<std::vector<uint8_t>> body = read_frame(s, grace);
        if (!body) {
            // Giving up at the end of the grace period is the cancel's doing.
            if (body.error().message() == timed_out.message()) break;
            return fail(body.error());
        }
        if (body->empty() || (*body)[0] != uint8_t(FrameTag::Progress)) break;
        DV_TRY_VOID(apply_progress(*body, progress));
    }
    s.shutdown_both();
    return fail(EngineError::cancelled());
}

}  // namespace

ProgressSink ignore_progress() { return ProgressSink{}; }
ProgressSink progress_to_ctx(QueryCtx& ctx) { return ProgressSink{store_progress, &ctx}; }

Result<Socket> worker_connect(std::string_view addr, const std::atomic<uint8_t>* cancel) {
    WaitWatch watch{cancel, 0};
    Socket s = DV_TRY(tcp_connect_addr(addr, watch));
    DV_TRY_VOID(send_all(s, hello_frame(), watch));
    std::vector<uint8_t> reply = DV_TRY(read_frame(s, watch));
    DV_TRY_VOID(check_hello(reply));
    return s;
}

Result<CellRef> worker_request(Socket& s, std::span<const uint8_t> plan_bytes, QueryCtx* ctx, ProgressSink progress) {
    if (ctx && ctx->is_cancelled()) return fail(EngineError::cancelled());
    if (plan_bytes.size() >= uint64_t(std::numeric_limits<uint32_t>::max()))
        return fail(EngineError::io_msg("frame too large"));
    // Every wait of the request watches the cancel flag in short slices, and
    // every frame must arrive within its transfer deadline.
    const WaitWatch watched{ctx ? &ctx->cancelled : nullptr, 0};
    {
        std::vector<uint8_t> body;
        body.reserve(plan_bytes.size() + 1);
        body.push_back(uint8_t(FrameTag::Request));
        body.insert(body.end(), plan_bytes.begin(), plan_bytes.end());
        const std::vector<uint8_t> frame = frame_bytes(body);
        Result<void> sent = send_all(s, frame, transfer_watch(watched, frame.size()));
        if (!sent) return fail(end_request(s, sent.error()));
    }

    // Await the Header: Progress frames update the sink; a cancel seen while
    // waiting sends the one Cancel frame, a cancel seen inside a frame ends
    // the request at once.
    std::vector<uint8_t> header;
    for (;;) {
        WaitResult w = DV_TRY(wait_readable(s, watched));
        if (w == WaitResult::TimedOut) return fail(timed_out_error());
        if (w == WaitResult::Cancelled) {
            (void)send_all(s, cancel_frame(), WaitWatch{nullptr, CANCEL_GRACE_MS});
            return await_after_cancel(s, progress);
        }
        Result<std::vector<uint8_t>> read = read_frame(s, watched);
        if (!read) return fail(end_request(s, read.error()));
        std::vector<uint8_t> body = std::move(*read);
        if (body.empty()) return fail(EngineError::io_msg("truncated body"));
        switch (FrameTag(body[0])) {
            case FrameTag::Progress: DV_TRY_VOID(apply_progress(body, progress)); continue;
            case FrameTag::Error: {
                BodyReader r(body, 1);
                return fail(worker_error(DV_TRY(r.string())));
            }
            case FrameTag::Header: header = std::move(body); break;
            default: return fail(unexpected_frame());
        }
        break;
    }

    BodyReader hr(header, 1);
    const uint64_t n = DV_TRY(hr.varint());
    // Every name takes at least its length byte; names and columns grow with
    // what arrives.
    if (n > hr.left()) return fail(EngineError::io_msg("truncated body"));
    std::vector<std::string> names;
    for (uint64_t i = 0; i < n; ++i) names.push_back(DV_TRY(hr.string()));

    std::vector<CellRef> columns;
    for (const std::string& name : names) {
        if (ctx && ctx->is_cancelled()) {
            s.shutdown_both();
            return fail(EngineError::cancelled());
        }
        Result<CellRef> col = read_column_frame(s, name, watched);
        if (!col) return fail(end_request(s, col.error()));
        columns.push_back(std::move(*col));
    }

    Result<std::vector<uint8_t>> done = read_frame(s, watched);
    if (!done) return fail(end_request(s, done.error()));
    if (done->empty() || (*done)[0] != uint8_t(FrameTag::Done)) return fail(EngineError::io_msg("missing done frame"));
    return DV_TRY_K(table_from_columns(names, std::move(columns)));
}

Result<CellRef> collect_encoded_on_worker(std::string_view addr, std::span<const uint8_t> plan_bytes, QueryCtx* ctx,
                                          ProgressSink progress) {
    if (ctx && ctx->is_cancelled()) return fail(EngineError::cancelled());
    Socket s = DV_TRY(worker_connect(addr, ctx ? &ctx->cancelled : nullptr));
    return worker_request(s, plan_bytes, ctx, progress);
}

}  // namespace dravik
