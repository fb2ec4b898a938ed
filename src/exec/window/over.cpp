// The partitioned window driver and its routes. Each route either answers
// with the column of the table's rows or declines, and the driver goes on
// with the next one; the general route answers every Over node.
#include "exec/window/over.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "bitpack/walk.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "exec/map_stage.h"
#include "exec/mapops.h"
#include "exec/parallel.h"
#include "exec/sortcodes.h"
#include "exec/window/window.h"
#include "kernels/concat.h"
#include "kernels/permute.h"
#include "kernels/scan/scan.h"
#include "kernels/spread.h"
#include "kernels/take.h"
#include "pipeline/mod/ctx.h"
#include "plan/schema.h"
#include "pool/reaper.h"
#include "runtime/host.h"
#include "runtime/raw_vector.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

std::atomic<uint8_t> first_route{0};

// Set on the threads of a route's fan-out: a window evaluated there (a
// nested Over) starts no threads of its own.
thread_local bool in_chunk_thread = false;

uint64_t route_threads() { return in_chunk_thread ? 1 : effective_worker_count(host_resources()); }

bool route_enabled(OverRoute r) { return uint8_t(r) >= first_route.load(std::memory_order_relaxed); }

KernelResult<CellRef> answer(const QueryCtx& ctx, OverRoute r, KernelResult<CellRef> col) {
    ctx.over_route.store(uint8_t(r), std::memory_order_relaxed);
    return col;
}

struct View {
    const std::vector<CellRef>& columns;
    const std::vector<std::string>& names;
    uint64_t rows;
    const QueryCtx& ctx;
    KernelResult<CellRef> eval(const Expr& e) const { return eval_column_expr(e, columns, names, rows, ctx); }
};

// ---- partition keys ----

// Every key expression's column, stretched to the table's rows.
KernelResult<std::vector<CellRef>> key_columns(const std::vector<Expr>& partition_by, const View& v) {
    std::vector<CellRef> out;
    for (const Expr& k : partition_by) {
        CellRef c = DV_TRY(v.eval(k));
        out.push_back(DV_TRY(fit_rows(std::move(c), v.rows)));
    }
    return out;
}

// One key-id vector per key column, from a fresh key scratch.
std::vector<KeyIdList> key_ids(const std::vector<CellRef>& keys) {
    reset_vm_scratch();
    VmScratchBorrow scratch;
    std::vector<KeyIdList> ids(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) column_key_ids(keys[i], *scratch, ids[i]);
    return ids;
}

struct PairKey {
    KeyId a, b;
    bool operator==(const PairKey&) const = default;
};
struct PairKeyHash {
    size_t operator()(const PairKey& k) const { return KeyIdHash{}(k.a) * 31 + KeyIdHash{}(k.b); }
};
struct ManyKeyHash {
    size_t operator()(const std::vector<KeyId>& k) const {
        size_t h = k.size();
        for (const KeyId& id : k) h = h * 0x100000001b3ull ^ KeyIdHash{}(id);
        return h;
    }
};

// The key of one row in the table's three shapes.
struct OneShape {
    using Key = KeyId;
    using Hash = KeyIdHash;
    static Key at(const std::vector<KeyIdList>& ids, uint64_t r) { return ids[0][r]; }
};
struct TwoShape {
    using Key = PairKey;
    using Hash = PairKeyHash;
    static Key at(const std::vector<KeyIdList>& ids, uint64_t r) { return {ids[0][r], ids[1][r]}; }
};
struct ManyShape {
    using Key = std::vector<KeyId>;
    using Hash = ManyKeyHash;
    static Key at(const std::vector<KeyIdList>& ids, uint64_t r) {
        Key k(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) k[i] = ids[i][r];
        return k;
    }
};

// Keys numbered by first appearance in an open-addressing table of key
// indexes; the hash is finished with a multiply-shift so that the low bits
// of small integer keys spread.
template <class Key, class Hash>
class FirstSeenTable {
public:
    FirstSeenTable() : slots_(16, 0), mask_(15) {}
    uint64_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    // The key's number and whether it was new; none once 2^32 - 2 keys are held.
    std::optional<std::pair<uint32_t, bool>> find_or_add(const Key& k) {
        for (uint64_t i = slot_of(k);; i = (i + 1) & mask_) {
            const uint32_t s = slots_[i];
            if (s == 0) {
                if (keys_.size() >= std::numeric_limits<uint32_t>::max() - 1) return std::nullopt;
                keys_.push_back(k);
                slots_[i] = uint32_t(keys_.size());
                if (keys_.size() * 2 > slots_.size()) grow();
                return std::pair{uint32_t(keys_.size() - 1), true};
            }
            if (keys_[s - 1] == k) return std::pair{s - 1, false};
        }
    }
    const Key& key(uint32_t g) const { return keys_[g]; }

private:
    uint64_t slot_of(const Key& k) const {
        const uint64_t h = uint64_t(Hash{}(k)) * 0x9e3779b97f4a7c15ull;
        return (h ^ (h >> 29)) & mask_;
    }
    void grow() {
        slots_.assign(slots_.size() * 2, 0);
        mask_ = slots_.size() - 1;
        for (uint64_t g = 0; g < keys_.size(); ++g) {
            uint64_t i = slot_of(keys_[g]);
            while (slots_[i]) i = (i + 1) & mask_;
            slots_[i] = uint32_t(g + 1);
        }
    }
    std::vector<uint32_t> slots_;
    std::vector<Key> keys_;
    uint64_t mask_;
};

template <class F>
auto with_shape(size_t key_count, F&& f) {
    if (key_count == 1) return f(OneShape{});
    if (key_count == 2) return f(TwoShape{});
    return f(ManyShape{});
}

// Partition numbers by first appearance, one per row; none when the
// partitions would not fit 32-bit numbers. From PARALLEL_MIN_ROWS rows on
// `cpus` threads: each range of rows numbers its own keys by first
// appearance, the ranges' keys are numbered again in range order (which is
// the order of first appearance in the table), and each range renumbers its rows.
struct PartitionIds {
    std::vector<uint32_t> pid;
    uint64_t count = 0;
};
std::optional<PartitionIds> partition_ids(const std::vector<KeyIdList>& ids, uint64_t n, uint64_t cpus = 1) {
    PartitionIds out;
    out.pid.resize(n);
    if (ids.empty()) {
        out.count = n ? 1 : 0;
        return out;
    }
    const uint64_t parts = sort_phase_threads(n, cpus);
    const bool ok = with_shape(ids.size(), [&](auto shape) {
        using S = decltype(shape);
        using Table = FirstSeenTable<typename S::Key, typename S::Hash>;
        std::vector<Table> local(parts);
        std::vector<uint8_t> fits(parts, 1);
        uint32_t* pid = out.pid.data();
        const uint64_t used = for_each_range(n, parts, [&](uint64_t k, uint64_t lo, uint64_t hi) {
            for (uint64_t r = lo; r < hi; ++r) {
                const auto got = local[k].find_or_add(S::at(ids, r));
                if (!got) {
                    fits[k] = 0;
                    return;
                }
                pid[r] = got->first;
            }
        });
        if (std::find(fits.begin(), fits.end(), uint8_t(0)) != fits.end()) return false;
        if (used == 1) {
            out.count = local[0].size();
            return true;
        }
        Table global;
        std::vector<std::vector<uint32_t>> renumber(used);
        for (uint64_t k = 0; k < used; ++k) {
            renumber[k].resize(local[k].size());
            for (uint64_t g = 0; g < local[k].size(); ++g) {
                const auto got = global.find_or_add(local[k].key(uint32_t(g)));
                if (!got) return false;
                renumber[k][g] = got->first;
            }
            local[k] = Table{};
        }
        for_each_range(n, parts, [&](uint64_t k, uint64_t lo, uint64_t hi) {
            const uint32_t* to = renumber[k].data();
            for (uint64_t r = lo; r < hi; ++r) pid[r] = to[pid[r]];
        });
        out.count = global.size();
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

// ---- referenced columns ----

struct Referenced {
    std::vector<std::string> names;
    std::vector<CellRef> columns;
};
KernelResult<Referenced> referenced_columns(const Expr& inner, const View& v) {
    Referenced out;
    expr_referenced_columns(inner, out.names);
    std::sort(out.names.begin(), out.names.end());
    out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
    for (const std::string& name : out.names) {
        size_t at = 0;
        while (at < v.names.size() && v.names[at] != name) ++at;
        if (at >= v.names.size() || at >= v.columns.size()) return fail(KernelError::type());
        out.columns.push_back(v.columns[at]);
    }
    return out;
}

// ---- the whole-table output buffer ----

struct LaneBuffer {
    Kind kind = Kind::Int;
    std::vector<int64_t> ints;
    std::vector<double> floats;
    std::vector<uint8_t> bools;
    std::vector<std::string> strs;
    std::vector<uint8_t> valid;

    static KernelResult<LaneBuffer> make(Kind kind, uint64_t n) {
        LaneBuffer b;
        b.kind = kind;
        b.valid.assign(n, 0);
        switch (kind) {
            case Kind::Int:
            case Kind::Date:
            case Kind::Timestamp:
            case Kind::Time: b.ints.assign(n, 0); break;
            case Kind::Float: b.floats.assign(n, 0.0); break;
            case Kind::Bool: b.bools.assign(n, 0); break;
            case Kind::Str: b.strs.assign(n, {}); break;
            case Kind::Table: return fail(KernelError::type());
        }
        return b;
    }

    template <class T>
    static void scatter(std::vector<T>& dst, std::vector<uint8_t>& valid, Lanes<T>&& src,
                        std::span<const uint64_t> rows, bool broadcast) {
        if (!broadcast && src.values.size() < rows.size()) stop_assert("scatter reads lanes the column has");
        for (size_t i = 0; i < rows.size(); ++i) {
            const size_t s = broadcast ? 0 : i;
            if (rows[i] >= dst.size()) stop_assert("scatter writes rows the buffer has");
            if constexpr (std::is_same_v<T, std::string>)
                dst[rows[i]] = broadcast ? src.values[s] : std::move(src.values[s]);
            else
                dst[rows[i]] = src.values[s];
            valid[rows[i]] = src.validity[s];
        }
    }

    // Writes the column's lanes to the listed rows, or its one lane to each.
    KernelResult<void> put(const CellRef& col, std::span<const uint64_t> rows, bool broadcast) {
        if (col->kind_enum() != kind) return fail(KernelError::type());
        if (broadcast && col->lanes == 0) stop_assert("a broadcast column has one lane");
        switch (kind) {
            case Kind::Float: scatter(floats, valid, vector_into_float(col.get()), rows, broadcast); break;
            case Kind::Bool: scatter(bools, valid, vector_into_bool(col.get()), rows, broadcast); break;
            case Kind::Str: scatter(strs, valid, vector_into_str(col.get()), rows, broadcast); break;
            case Kind::Table: return fail(KernelError::type());
            default: scatter(ints, valid, vector_into_int(col.get()), rows, broadcast); break;
        }
        return {};
    }

    CellRef finish() && {
        switch (kind) {
            case Kind::Float: {
                FloatBuilder b = float_builder_new();
                float_builder_extend(b, floats, valid);
                return float_builder_finish(std::move(b));
            }
            case Kind::Bool: {
                BoolBuilder b = bool_builder_new();
                bool_builder_extend(b, bools, valid);
                return bool_builder_finish(std::move(b));
            }
            case Kind::Str: {
                StrBuilder b = str_builder_new();
                for (size_t i = 0; i < strs.size(); ++i) {
                    if (valid[i])
                        str_builder_push(b, strs[i]);
                    else
                        str_builder_push_null(b);
                }
                return str_builder_finish(std::move(b));
            }
            default: {
                IntBuilder b = int_builder_new(kind);
                int_builder_extend(b, ints, valid);
                return int_builder_finish(std::move(b));
            }
        }
    }
};

// ---- the direct scans ----

bool int_laned(Kind k) { return k == Kind::Int || k == Kind::Date || k == Kind::Timestamp || k == Kind::Time; }

// Shift by at most 64 within one partition: the last k entries.
template <class T>
struct ShiftRing {
    uint64_t pushed = 0;
    std::vector<std::pair<T, uint8_t>> slots;
    // The entry k pushes back, if any.
    std::optional<std::pair<T, uint8_t>> push(uint64_t k, T v, uint8_t ok) {
        if (k == 0) return std::pair{v, ok};
        if (slots.size() < k) {
            slots.emplace_back(v, ok);
            return std::nullopt;
        }
        auto& slot = slots[pushed % k];
        const auto out = slot;
        slot = {v, ok};
        ++pushed;
        return out;
    }
};

template <class T>
void direct_walk(WindowFn fn, const std::vector<uint32_t>& pid, uint64_t parts, const Lanes<T>& in,
                 std::vector<T>& out, std::vector<uint8_t>& ok) {
    const uint64_t n = pid.size();
    out.assign(n, T{});
    ok.assign(n, 0);
    constexpr bool is_float = std::is_floating_point_v<T>;
    switch (fn.code) {
        case WindowFn::CumSum: {
            std::vector<T> acc(parts, T{});
            for (uint64_t r = 0; r < n; ++r) {
                T& a = acc[pid[r]];
                if (in.validity[r]) {
                    if constexpr (is_float)
                        a += in.values[r];
                    else
                        a = int64_t(uint64_t(a) + uint64_t(in.values[r]));
                }
                out[r] = a;
                ok[r] = in.validity[r];
            }
            break;
        }
        case WindowFn::CumMin:
        case WindowFn::CumMax: {
            // A NaN counts as seen but never decides; a prefix of NaNs only is null.
            const bool is_min = fn.code == WindowFn::CumMin;
            std::vector<T> acc(parts, T{});
            std::vector<uint8_t> have(parts, 0);
            for (uint64_t r = 0; r < n; ++r) {
                if (!in.validity[r]) continue;
                const uint32_t p = pid[r];
                const T x = in.values[r];
                bool number = true;
                if constexpr (is_float) number = !std::isnan(x);
                if (number) {
                    if (!have[p] || (is_min ? x < acc[p] : x > acc[p])) acc[p] = x;
                    have[p] = 1;
                }
                out[r] = acc[p];
                ok[r] = have[p];
            }
            break;
        }
        case WindowFn::Shift: {
            const uint64_t k = uint64_t(fn.n);
            std::vector<ShiftRing<T>> rings(parts);
            for (uint64_t r = 0; r < n; ++r)
                if (auto back = rings[pid[r]].push(k, in.values[r], in.validity[r])) {
                    out[r] = back->first;
                    ok[r] = back->second;
                }
            break;
        }
        case WindowFn::Diff: {
            std::vector<T> prev(parts, T{});
            std::vector<uint8_t> prev_ok(parts, 0), seen(parts, 0);
            for (uint64_t r = 0; r < n; ++r) {
                const uint32_t p = pid[r];
                if constexpr (is_float)
                    out[r] = in.values[r] - prev[p];
                else
                    out[r] = int64_t(uint64_t(in.values[r]) - uint64_t(prev[p]));
                ok[r] = seen[p] && prev_ok[p] && in.validity[r];
                prev[p] = in.values[r];
                prev_ok[p] = in.validity[r];
                seen[p] = 1;
            }
            break;
        }
        default: stop_unreachable("direct scans are cumulative, shift and diff");
    }
}

// The functions the direct route scans: cumulative scans, diff and shifts
// of up to 64 rows forward.
bool direct_scan(const WindowFn& fn) {
    const WindowFn::Code c = fn.code;
    return c == WindowFn::CumSum || c == WindowFn::CumMin || c == WindowFn::CumMax || c == WindowFn::Diff ||
           (c == WindowFn::Shift && fn.n >= 0 && fn.n <= 64);
}

// None when the route declines.
KernelResult<std::optional<CellRef>> direct_route(const Expr::Window& w, const std::vector<Expr>& partition_by,
                                                  const View& v) {
    const WindowFn& fn = w.op;
    if (!direct_scan(fn)) return std::optional<CellRef>{};
    CellRef input = DV_TRY(v.eval(*w.inner));
    input = DV_TRY(fit_rows(std::move(input), v.rows));
    const Kind kind = input->kind_enum();
    const bool shift = fn.code == WindowFn::Shift;
    // Kinds the whole-column kernel refuses are left to it, so no answer
    // depends on the route.
    const bool takes = kind == Kind::Int || kind == Kind::Float || (kind == Kind::Bool && fn.code != WindowFn::Diff) ||
                       (int_laned(kind) && shift);
    if (!takes) return std::optional<CellRef>{};
    std::vector<CellRef> keys = DV_TRY(key_columns(partition_by, v));
    std::vector<KeyIdList> ids = key_ids(keys);
    keys.clear();
    if (v.ctx.is_cancelled()) return fail(KernelError::cancelled());
    std::optional<PartitionIds> pids = partition_ids(ids, v.rows, route_threads());
    if (!pids) return std::optional<CellRef>{};
    std::vector<uint8_t> ok;
    if (kind == Kind::Float) {
        std::vector<double> out;
        direct_walk(fn, pids->pid, pids->count, vector_into_float(input.get()), out, ok);
        FloatBuilder b = float_builder_new();
        float_builder_extend(b, out, ok);
        return std::optional<CellRef>(float_builder_finish(std::move(b)));
    }
    std::vector<int64_t> out;
    if (kind == Kind::Bool) {
        const Lanes<uint8_t> b = vector_into_bool(input.get());
        Lanes<int64_t> wide{std::vector<int64_t>(b.values.begin(), b.values.end()), b.validity};
        direct_walk(fn, pids->pid, pids->count, wide, out, ok);
        if (shift) {
            std::vector<uint8_t> bits(out.begin(), out.end());
            for (auto& x : bits) x = x != 0;
            BoolBuilder bb = bool_builder_new();
            bool_builder_extend(bb, bits, ok);
            return std::optional<CellRef>(bool_builder_finish(std::move(bb)));
        }
    } else {
        direct_walk(fn, pids->pid, pids->count, vector_into_int(input.get()), out, ok);
    }
    IntBuilder b = int_builder_new(shift ? kind : Kind::Int);
    int_builder_extend(b, out, ok);
    return std::optional<CellRef>(int_builder_finish(std::move(b)));
}

// ---- run-clustered partitions ----

struct BlockedColumn {
    std::vector<CellRef> blocks;
    std::vector<uint64_t> starts;
    Kind kind = Kind::Int;
};
BlockedColumn blocked_column(const CellRef& col) {
    BlockedColumn b;
    b.kind = col->kind_enum();
    b.blocks = compact_column(col);
    uint64_t at = 0;
    for (const CellRef& c : b.blocks) {
        b.starts.push_back(at);
        at += c->lanes;
    }
    return b;
}

struct RowRange {
    uint64_t start, len;
};

// Finishes a list of blocks of one kind into a column.
CellRef chunk_list_finish(Kind kind, std::vector<CellRef> blocks) {
    if (blocks.empty()) return cell_new_ref(kind, Encoding::Plain, 0);
    if (blocks.size() == 1) return std::move(blocks[0]);
    uint64_t lanes = 0;
    bool nulls = false;
    for (const CellRef& b : blocks) {
        lanes += b->lanes;
        nulls = nulls || b->has(attrs::HAS_NULLS);
    }
    return directory_cell(kind, std::move(blocks), lanes, nulls);
}

// The rows of one range, whole blocks shared and the two ends cut.
KernelResult<CellRef> range_slice_column(const BlockedColumn& c, RowRange r) {
    std::vector<CellRef> pieces;
    const uint64_t end = r.start + r.len;
    size_t b = size_t(std::upper_bound(c.starts.begin(), c.starts.end(), r.start) - c.starts.begin());
    b = b ? b - 1 : 0;
    for (; b < c.blocks.size() && c.starts[b] < end; ++b) {
        const uint64_t bs = c.starts[b], be = bs + c.blocks[b]->lanes;
        if (be <= r.start) continue;
        if (bs >= r.start && be <= end) {
            pieces.push_back(c.blocks[b]);
            continue;
        }
        const uint64_t lo = std::max(r.start, bs) - bs, hi = std::min(be, end) - bs;
        std::vector<uint64_t> idx(hi - lo);
        for (uint64_t i = 0; i < idx.size(); ++i) idx[i] = lo + i;
        pieces.push_back(DV_TRY(take(c.blocks[b], idx)));
    }
    return chunk_list_finish(c.kind, std::move(pieces));
}

// Sets a thread flag for a scope and puts the old value back.
struct FlagScope {
    bool& flag;
    bool old;
    explicit FlagScope(bool& f) : flag(f), old(f) { f = true; }
    ~FlagScope() { flag = old; }
};

struct WindowChunk {
    std::vector<RowRange> ranges;
};
struct ChunkInputs {
    const QueryCtx& ctx;
    const Expr& inner;
    const std::vector<std::string>& names;
    const std::vector<BlockedColumn>& columns;
};

KernelResult<CellRef> window_eval_chunk(const ChunkInputs& in, WindowChunk&& chunk) {
    if (chunk.ranges.empty()) stop_assert("chunks are never empty");
    const FlagScope chunk_flag(in_chunk_thread), eval_flag(on_eval_thread);
    std::vector<CellRef> blocks;
    std::optional<Kind> kind;
    std::vector<CellRef> sliced(in.columns.size());
    for (const RowRange& r : chunk.ranges) {
        if (in.ctx.is_cancelled()) return fail(KernelError::cancelled());
        for (size_t i = 0; i < in.columns.size(); ++i) sliced[i] = DV_TRY(range_slice_column(in.columns[i], r));
        CellRef res = DV_TRY(eval_column_expr(in.inner, sliced, in.names, r.len, in.ctx));
        res = DV_TRY(fit_rows(std::move(res), r.len));
        if (!kind) kind = res->kind_enum();
        if (res->kind_enum() != *kind) return fail(KernelError::type());
        for (CellRef& b : compact_column(res)) blocks.push_back(std::move(b));
    }
    return chunk_list_finish(*kind, std::move(blocks));
}

// The maximal runs of equal row keys, or none past `bound` runs.
std::optional<std::vector<KeyRun>> row_key_runs(const std::vector<KeyIdList>& ids, uint64_t n, uint64_t bound) {
    std::vector<KeyRun> runs;
    return with_shape(ids.size(), [&](auto shape) -> std::optional<std::vector<KeyRun>> {
        using S = decltype(shape);
        uint64_t start = 0;
        for (uint64_t r = 1; r <= n; ++r) {
            if (r < n && S::at(ids, r) == S::at(ids, start)) continue;
            if (runs.size() == bound) return std::nullopt;
            runs.push_back(KeyRun{KeyId{}, start, r - start});
            start = r;
        }
        return runs;
    });
}

// With `segmentable` (the segmented route takes the inner) the runs must be
// longer: past some hundreds of rows, keys of fewer than 16 rows per run go
// to that route, and counting the runs stops that much sooner.
KernelResult<std::optional<CellRef>> run_route(const Expr& inner, const std::vector<CellRef>& keys, const View& v,
                                               bool segmentable) {
    const uint64_t n = v.rows;
    const uint64_t bound = segmentable && n >= 1024 ? n / 16 : n - n / 2 - 1;
    if (bound == 0) return std::optional<CellRef>{};
    std::vector<KeyRun> runs;
    std::vector<KeyIdList> ids;
    if (keys.size() == 1 && !in_chunk_thread) {
        if (key_runs_surely_more(keys[0], bound, route_threads()) || !key_runs_at_most(keys[0], bound))
            return std::optional<CellRef>{};
        reset_vm_scratch();
        runs = column_key_ids_par(keys[0]);
    } else {
        ids = key_ids(keys);
        std::optional<std::vector<KeyRun>> r = row_key_runs(ids, n, bound);
        if (!r) return std::optional<CellRef>{};
        runs = std::move(*r);
    }
    // Each key must have one run.
    auto one_run_each = [&](auto shape) {
        using S = decltype(shape);
        std::unordered_set<typename S::Key, typename S::Hash> seen;
        for (const KeyRun& run : runs) {
            typename S::Key k;
            if constexpr (std::is_same_v<S, OneShape>)
                k = ids.empty() ? run.id : ids[0][run.start];
            else
                k = S::at(ids, run.start);
            if (!seen.insert(std::move(k)).second) return false;
        }
        return true;
    };
    if (!with_shape(keys.size(), one_run_each)) return std::optional<CellRef>{};
    Referenced ref = DV_TRY(referenced_columns(inner, v));
    const uint64_t cpus = route_threads();
    const uint64_t target = std::max<uint64_t>((n + cpus - 1) / cpus, 1);
    std::vector<WindowChunk> chunks;
    WindowChunk cur;
    uint64_t total = 0;
    for (const KeyRun& run : runs) {
        cur.ranges.push_back({run.start, run.len});
        total += run.len;
        if (total >= target) {
            chunks.push_back(std::move(cur));
            cur = {};
            total = 0;
        }
    }
    if (!cur.ranges.empty()) chunks.push_back(std::move(cur));
    std::vector<BlockedColumn> blocked;
    for (const CellRef& c : ref.columns) blocked.push_back(blocked_column(c));
    const ChunkInputs inputs{v.ctx, inner, ref.names, blocked};
    std::vector<CellRef> cols = DV_TRY(claimed_map(std::move(chunks), cpus, inputs, window_eval_chunk));
    if (cols.empty()) return std::optional<CellRef>{};
    auto joined = kernels::concat(std::move(cols));
    if (!joined) return fail(KernelError::shape());
    return std::optional<CellRef>(std::move(*joined));
}

// ---- rows grouped by partition, in parallel ----

// The table's rows grouped by partition, each row's value lane carried
// along: partition p's rows, ascending, are rows[first[p] .. first[p + 1]),
// and values/valid hold their lanes in that order. Rows are spread over
// buckets by the hash of their key (keys and lanes moved with them, so every
// later pass reads in order), then each bucket numbers its own keys by first
// appearance and sorts its rows by number in cache; partitions come in
// bucket order. That order depends on the hash, so only a route whose
// partitions cannot fail apart (no result and no error depends on which one
// goes first) uses it.
struct RowSpan {
    uint64_t lo, hi;
};

// A row spread by its code's top bits: its number, its code's low bits, its
// validity and its lane, in one record so the spread writes one stream per bucket.
template <class T>
struct SpreadRow {
    uint32_t row;
    uint16_t low;
    uint8_t valid;
    T value;
};

// A counting grouping stopped after its first move, kept so that each
// bucket is regrouped, evaluated and put back in cache by the one thread
// that takes it, and the results go back to row order by that move
// reversed: each span of rows spread its rows by their codes' top bits to
// the bucket's next place (`span_at` holds each span's first place per
// bucket). Without low bits the spread wrote the lanes in partition order
// (one code per bucket); with them it wrote records, each bucket's rows
// in row order.
template <class T>
struct CountedMoves {
    bool kept = false;
    RawVector<uint64_t> codes;
    uint32_t low_bits = 0;
    std::vector<uint64_t> slot_first;  // each bucket's first place, n after the last
    std::vector<RowSpan> spans;
    std::vector<std::vector<uint64_t>> span_at;
    RawVector<SpreadRow<T>> spread;
};

// With kept moves, rows and first are empty, and values and valid too when
// the spread wrote records.
template <class T>
struct GroupedLanes {
    RawVector<uint64_t> rows;
    RawVector<uint64_t> first;
    RawVector<T> values;
    RawVector<uint8_t> valid;
    CountedMoves<T> moves;
};

// A column's lanes and validity bytes, every row written by the decode.
template <class T>
struct RawLanes {
    RawVector<T> values;
    RawVector<uint8_t> validity;
};

// The lists joined in order into out[at ..], each list copied on a scoped
// thread of `cpus` (the lists are in row order, so a list's place is the
// sum of the earlier ones' sizes).
void join_lists(const std::vector<std::vector<uint64_t>>& lists, RawVector<uint64_t>& out, uint64_t at,
                uint64_t cpus) {
    std::vector<uint64_t> place(lists.size() + 1, at);
    for (size_t i = 0; i < lists.size(); ++i) place[i + 1] = place[i] + lists[i].size();
    out.resize(place.back());
    for_each_range(lists.size(), sort_phase_threads(place.back() - at, cpus), [&](uint64_t, uint64_t lo, uint64_t hi) {
        for (uint64_t i = lo; i < hi; ++i) std::copy(lists[i].begin(), lists[i].end(), out.begin() + place[i]);
    });
}

// Spans a pass over rows is cut into per thread, claimed one at a time, so
// a thread the loaded machine slows takes fewer (each span at least
// SPAN_MIN_ROWS rows).
inline constexpr uint64_t SPANS_PER_THREAD = 4;
inline constexpr uint64_t SPAN_MIN_ROWS = 16384;

// Rows [0, n) cut into SPANS_PER_THREAD spans per cpu (one on one cpu), empty spans dropped.
std::vector<RowSpan> row_spans(uint64_t n, uint64_t cpus) {
    const uint64_t count =
        cpus <= 1 ? 1 : std::max<uint64_t>(std::min(cpus * SPANS_PER_THREAD, n / SPAN_MIN_ROWS), cpus);
    std::vector<RowSpan> spans;
    for (uint64_t lo = 0, i = 0; i < count; ++i) {
        const uint64_t hi = n * (i + 1) / count;
        if (hi > lo) spans.push_back({lo, hi});
        lo = hi;
    }
    return spans;
}

// Each span's bucket counts become the span's first write position per
// bucket: buckets in order, spans in order within a bucket, so a bucket's
// rows stay ascending. Returns each bucket's first row, with n after the last.
std::vector<uint64_t> span_bucket_starts(std::vector<std::vector<uint64_t>>& at, uint64_t buckets, uint64_t n) {
    std::vector<uint64_t> first(buckets + 1, 0);
    for (uint64_t b = 0, sum = 0; b < buckets; ++b) {
        first[b] = sum;
        for (std::vector<uint64_t>& c : at) {
            const uint64_t k = c[b];
            c[b] = sum;
            sum += k;
        }
    }
    first[buckets] = n;
    return first;
}

template <class S, class T>
struct GroupPass {
    const std::vector<KeyIdList>& ids;
    const RawLanes<T>& in;
    uint32_t bits;
    RawVector<uint16_t>& bucket;                // per row
    RawVector<typename S::Key>& keys;           // spread over buckets
    RawVector<uint64_t>& rows;
    RawVector<T>& values;
    RawVector<uint8_t>& valid;
};

template <class S>
uint16_t bucket_of(const typename S::Key& k, uint32_t bits) {
    return uint16_t((uint64_t(typename S::Hash{}(k)) * 0x9e3779b97f4a7c15ull) >> (64 - bits));
}

// One bucket's rows (ascending) regrouped by the bucket's own partition
// numbers from [lo, hi) of the spread arrays into the same range of `out`;
// appends each partition's size.
template <class S, class T>
void group_bucket(const GroupPass<S, T>& g, uint64_t lo, uint64_t hi, GroupedLanes<T>& out,
                  std::vector<uint32_t>& local, std::vector<uint64_t>& sizes) {
    FirstSeenTable<typename S::Key, typename S::Hash> table;
    local.resize(hi - lo);
    const size_t base = sizes.size();
    for (uint64_t i = lo; i < hi; ++i) {
        const auto got = table.find_or_add(g.keys[i]);
        if (!got) stop_assert("a bucket has fewer than 2^32 - 1 partitions");
        if (got->second) sizes.push_back(0);
        local[i - lo] = got->first;
        ++sizes[base + got->first];
    }
    std::vector<uint64_t> at(table.size());
    for (uint64_t p = 0, sum = lo; p < table.size(); ++p) {
        at[p] = sum;
        sum += sizes[base + p];
    }
    for (uint64_t i = lo; i < hi; ++i) {
        const uint64_t to = at[local[i - lo]]++;
        out.rows[to] = g.rows[i];
        out.values[to] = g.values[i];
        out.valid[to] = g.valid[i];
    }
}

template <class S, class T>
GroupedLanes<T> group_lanes_of(const std::vector<KeyIdList>& ids, const RawLanes<T>& in, uint64_t n, uint64_t cpus) {
    // Buckets of some thousands of rows keep each bucket's table in cache.
    uint32_t bits = 0;
    while (bits < 10 && (n >> bits) > 8192) ++bits;
    const uint64_t nb = uint64_t(1) << bits;
    RawVector<uint16_t> bucket(bits ? n : 0);
    RawVector<typename S::Key> keys(n);
    RawVector<uint64_t> rows(n);
    RawVector<T> values(n);
    RawVector<uint8_t> valid(n);
    const GroupPass<S, T> pass{ids, in, bits, bucket, keys, rows, values, valid};
    std::vector<RowSpan> spans = row_spans(n, cpus);
    std::vector<std::vector<uint64_t>> at = claimed_map(spans, cpus, pass, [](const GroupPass<S, T>& g, RowSpan&& sp) {
        std::vector<uint64_t> counts(uint64_t(1) << g.bits, 0);
        if (g.bits == 0) {
            counts[0] = sp.hi - sp.lo;
            return counts;
        }
        for (uint64_t r = sp.lo; r < sp.hi; ++r) {
            const uint16_t b = bucket_of<S>(S::at(g.ids, r), g.bits);
            g.bucket[r] = b;
            ++counts[b];
        }
        return counts;
    });
    const std::vector<uint64_t> bucket_first = span_bucket_starts(at, nb, n);
    struct Part {
        RowSpan span;
        std::vector<uint64_t> at;
    };
    std::vector<Part> parts;
    for (size_t i = 0; i < spans.size(); ++i) parts.push_back({spans[i], std::move(at[i])});
    claimed_map(std::move(parts), cpus, pass, [](const GroupPass<S, T>& g, Part&& p) {
        for (uint64_t r = p.span.lo; r < p.span.hi; ++r) {
            const uint64_t to = p.at[g.bits ? g.bucket[r] : 0]++;
            g.keys[to] = S::at(g.ids, r);
            g.rows[to] = r;
            g.values[to] = g.in.values[r];
            g.valid[to] = g.in.validity[r];
        }
        return uint8_t(1);
    });
    // Buckets in near-equal row shares, each share grouped on one thread.
    std::vector<RowSpan> shares;  // bucket ranges
    const uint64_t share_count = cpus <= 1 ? 1 : cpus * SPANS_PER_THREAD;
    for (uint64_t b = 0, start = 0; b < nb; ++b) {
        if (bucket_first[b + 1] >= n * (shares.size() + 1) / share_count || b + 1 == nb) {
            shares.push_back({start, b + 1});
            start = b + 1;
        }
    }
    GroupedLanes<T> out;
    out.rows.resize(n);
    out.values.resize(n);
    out.valid.resize(n);
    struct Regroup {
        const GroupPass<S, T>& pass;
        const std::vector<uint64_t>& bucket_first;
        GroupedLanes<T>& out;
    };
    const Regroup rg{pass, bucket_first, out};
    // Each share's partition ends (its sizes summed from the share's first row).
    std::vector<std::vector<uint64_t>> ends = claimed_map(std::move(shares), cpus, rg, [](const Regroup& g, RowSpan&& sh) {
        std::vector<uint64_t> part_ends;
        std::vector<uint32_t> local;
        for (uint64_t b = sh.lo; b < sh.hi; ++b)
            group_bucket(g.pass, g.bucket_first[b], g.bucket_first[b + 1], g.out, local, part_ends);
        for (uint64_t i = 0, sum = g.bucket_first[sh.lo]; i < part_ends.size(); ++i) sum = part_ends[i] += sum;
        return part_ends;
    });
    out.first.assign(1, 0);
    join_lists(ends, out.first, 1, cpus);
    if (out.first.back() != n) stop_assert("the partitions cover the table's rows");
    return out;
}

template <class T>
GroupedLanes<T> group_lanes(const std::vector<KeyIdList>& ids, RawLanes<T>&& in, uint64_t n, uint64_t cpus) {
    if (ids.empty()) {
        GroupedLanes<T> out;
        out.rows.resize(n);
        for_each_range(n, sort_phase_threads(n, cpus), [&](uint64_t, uint64_t lo, uint64_t hi) {
            for (uint64_t r = lo; r < hi; ++r) out.rows[r] = r;
        });
        out.first = {0, n};
        out.values = std::move(in.values);
        out.valid = std::move(in.validity);
        return out;
    }
    return with_shape(ids.size(), [&](auto shape) {
        return group_lanes_of<decltype(shape), T>(ids, in, n, std::max<uint64_t>(cpus, 1));
    });
}

// Keys of integer lanes (and Bool) whose sort codes fit one word group by
// one stable radix sort of the codes: equal keys have equal codes, so the
// sorted rows are the partitions, each ascending, in key order; none for
// other keys.
bool code_groupable(Kind k) { return int_laned(k) || k == Kind::Bool; }

template <class T>
struct CodeGather {
    const RawVector<uint64_t>& codes;
    const RawVector<uint64_t>& order;
    const RawLanes<T>& in;
    GroupedLanes<T>& out;
};

// Codes of few bits are counted instead. Each span of rows counts its
// codes' top bits and scatters its rows and lanes to the top bits' next
// place, spans in order, so rows stay ascending; each top-bits bucket (a few
// thousand rows) is later regrouped by its low bits in cache by the thread
// that evaluates it (CountedMoves). Partitions come in code order.
inline constexpr uint32_t COUNT_TOP_BITS = 10;
inline constexpr uint32_t COUNT_LOW_BITS = 14;
inline constexpr uint32_t COUNTING_MAX_BITS = COUNT_TOP_BITS + COUNT_LOW_BITS;

template <class T>
struct CountPass {
    const RawVector<uint64_t>& codes;
    const RawLanes<T>& in;
    uint32_t low_bits;
    uint64_t slots;
    // Spread by top bits: the final arrays when there are no low bits, else the records.
    GroupedLanes<T>& out;
    RawVector<SpreadRow<T>>& spread;
    const std::atomic<uint8_t>* cancel;
    bool list_rows;  // into out.rows
    bool cancelled() const { return cancel->load(std::memory_order_relaxed) != 0; }
};

// One span's rows spread as records to their buckets' next places (`at`,
// each bucket's first place on entry) through the line-buffered spread.
// Stops part way when the query is cancelled.
template <class T>
void spread_records(const CountPass<T>& g, RowSpan span, uint64_t* at) {
    using Row = SpreadRow<T>;
    static_assert(sizeof(Row) == 16 && alignof(Row) <= 16, "four records fill a cache line");
    const uint64_t mask = (uint64_t(1) << g.low_bits) - 1;
    LineSpread<Row> spread(g.slots, at, g.spread.data());
    const uint32_t shift = g.low_bits;
    for (uint64_t lo = span.lo; lo < span.hi && !g.cancelled(); lo += CHUNK_CANCEL_ROWS) {
        const uint64_t hi = std::min(span.hi, lo + CHUNK_CANCEL_ROWS);
        for (uint64_t r = lo; r < hi; ++r) {
            const uint64_t c = g.codes[r];
            spread.put(c >> shift, Row{uint32_t(r), uint16_t(c & mask), g.in.validity[r], g.in.values[r]});
        }
    }
    spread.finish(at);
}

// Each pass of the counting sort runs over its rows in strides of
// CHUNK_CANCEL_ROWS, looking at the flag before each; a pass that saw it set
// stops part way and the grouping answers Cancelled. The grouping stops
// after the spread and keeps its moves (CountedMoves, taking the codes with
// them), listing the rows only where the spread wrote lanes and `kept_rows`
// asks for them.
template <class T>
KernelResult<GroupedLanes<T>> group_lanes_by_count(SortCodes& codes, const RawLanes<T>& in, uint64_t n,
                                                   uint64_t cpus, const std::atomic<uint8_t>& cancel,
                                                   bool kept_rows) {
    auto cancelled = [&cancel] { return cancel.load(std::memory_order_relaxed) != 0; };
    const uint32_t low_bits = codes.bits > COUNT_TOP_BITS ? codes.bits - COUNT_TOP_BITS : 0;
    const uint64_t slots = uint64_t(1) << (codes.bits - low_bits);
    GroupedLanes<T> out;
    const bool list_rows = kept_rows && !low_bits;
    if (list_rows) out.rows.resize(n);
    if (!low_bits) {
        out.values.resize(n);
        out.valid.resize(n);
    }
    // Row numbers fit the records: sort codes are built for fewer than 2^32 rows.
    if (n >= (uint64_t(1) << 32)) stop_assert("grouped rows fit 32-bit numbers");
    RawVector<SpreadRow<T>> spread;
    if (low_bits) spread.resize(n);
    const CountPass<T> pass{codes.codes, in, low_bits, slots, out, spread, &cancel, list_rows};
    std::vector<RowSpan> spans = row_spans(n, cpus);
    std::vector<std::vector<uint64_t>> at = claimed_map(spans, cpus, pass, [](const CountPass<T>& g, RowSpan&& sp) {
        std::vector<uint64_t> counts(g.slots, 0);
        for (uint64_t lo = sp.lo; lo < sp.hi && !g.cancelled(); lo += CHUNK_CANCEL_ROWS)
            for (uint64_t r = lo, hi = std::min(sp.hi, lo + CHUNK_CANCEL_ROWS); r < hi; ++r)
                ++counts[g.codes[r] >> g.low_bits];
        return counts;
    });
    if (cancelled()) return fail(KernelError::cancelled());
    std::vector<uint64_t> slot_first = span_bucket_starts(at, slots, n);
    out.moves.span_at = at;
    struct Part {
        RowSpan span;
        std::vector<uint64_t> at;
    };
    std::vector<Part> parts;
    for (size_t i = 0; i < spans.size(); ++i) parts.push_back({spans[i], std::move(at[i])});
    claimed_map(std::move(parts), cpus, pass, [](const CountPass<T>& g, Part&& p) {
        if (g.low_bits) {
            spread_records(g, p.span, p.at.data());
            return uint8_t(1);
        }
        for (uint64_t lo = p.span.lo; lo < p.span.hi && !g.cancelled(); lo += CHUNK_CANCEL_ROWS) {
            const uint64_t hi = std::min(p.span.hi, lo + CHUNK_CANCEL_ROWS);
            if (!g.list_rows) {
                for (uint64_t r = lo; r < hi; ++r) {
                    const uint64_t to = p.at[g.codes[r]]++;
                    g.out.values[to] = g.in.values[r];
                    g.out.valid[to] = g.in.validity[r];
                }
            } else {
                for (uint64_t r = lo; r < hi; ++r) {
                    const uint64_t to = p.at[g.codes[r]]++;
                    g.out.rows[to] = r;
                    g.out.values[to] = g.in.values[r];
                    g.out.valid[to] = g.in.validity[r];
                }
            }
        }
        return uint8_t(1);
    });
    if (cancelled()) return fail(KernelError::cancelled());
    out.moves.kept = true;
    out.moves.codes = std::move(codes.codes);
    out.moves.low_bits = low_bits;
    out.moves.slot_first = std::move(slot_first);
    out.moves.spans = std::move(spans);
    out.moves.spread = std::move(spread);
    return out;
}

// One Int-laned key of a range below 2^COUNTING_MAX_BITS - 1 codes each row
// as its distance from the least value plus one (0 for a null): the key's
// lanes decoded and their least and largest value found on the workers, each
// leaf's while it is in cache, with no byte survey or packing. None for another key.
std::optional<SortCodes> small_range_codes(const std::vector<CellRef>& keys, uint64_t n, uint64_t cpus) {
    if (keys.size() != 1 || !int_laned(keys[0]->kind_enum()) || keys[0]->lanes != n) return std::nullopt;
    RawVector<uint64_t> codes(n);
    RawVector<uint8_t> valid(n);
    int64_t* v = reinterpret_cast<int64_t*>(codes.data());
    int64_t mn = 0, mx = 0;
    (void)decode_lanes_bounds(keys[0].get(), v, valid.data(), cpus, mn, mx);
    const uint64_t P = sort_phase_threads(n, cpus), parts = claimed_parts(P);
    if (mn > mx) mn = mx = 0;  // every key null
    const uint64_t span = uint64_t(mx) - uint64_t(mn);
    if (span >= (uint64_t(1) << COUNTING_MAX_BITS) - 1) return std::nullopt;
    for_each_range(n, parts, P, [&](uint64_t, uint64_t lo, uint64_t hi) {
        for (uint64_t i = lo; i < hi; ++i) codes[i] = valid[i] ? uint64_t(v[i]) - uint64_t(mn) + 1 : 0;
    });
    SortCodes out;
    out.bits = std::max<uint32_t>(1, uint32_t(std::bit_width(span + 1)));
    out.codes = std::move(codes);
    return out;
}

template <class T>
KernelResult<std::optional<GroupedLanes<T>>> group_lanes_by_codes(const std::vector<CellRef>& keys, RawLanes<T>& in,
                                                                  uint64_t n, uint64_t cpus, const QueryCtx& ctx,
                                                                  bool kept_rows) {
    if (std::optional<SortCodes> small = small_range_codes(keys, n, cpus)) {
        if (ctx.is_cancelled()) return fail(KernelError::cancelled());
        return std::optional<GroupedLanes<T>>(
            DV_TRY(group_lanes_by_count(*small, in, n, cpus, ctx.cancelled, kept_rows)));
    }
    std::vector<SortCodeKey> ck;
    for (const CellRef& k : keys) {
        if (!code_groupable(k->kind_enum())) return std::optional<GroupedLanes<T>>{};
        ck.push_back(SortCodeKey{&k, 0});
    }
    std::optional<SortCodes> codes = build_sort_codes(ck, n, cpus, nullptr, &ctx.cancelled);
    if (ctx.is_cancelled()) return fail(KernelError::cancelled());
    if (!codes) return std::optional<GroupedLanes<T>>{};
    if (codes->bits <= COUNTING_MAX_BITS)
        return std::optional<GroupedLanes<T>>(
            DV_TRY(group_lanes_by_count(*codes, in, n, cpus, ctx.cancelled, kept_rows)));
    RadixOrder order = DV_TRY(radix_sort_codes(codes->codes, codes->bits, ctx, cpus));
    if (order.order.size() != n) stop_assert("the radix order holds every row");
    GroupedLanes<T> out;
    out.values.resize(n);
    out.valid.resize(n);
    std::vector<RowSpan> spans = row_spans(n, cpus);
    const CodeGather<T> cg{codes->codes, order.order, in, out};
    // Each span gathers its lanes and lists the positions where a new code starts.
    std::vector<std::vector<uint64_t>> starts = claimed_map(spans, cpus, cg, [](const CodeGather<T>& g, RowSpan&& sp) {
        std::vector<uint64_t> at;
        const uint64_t* ord = g.order.data();
        uint64_t prev = sp.lo ? g.codes[ord[sp.lo - 1]] : ~g.codes[ord[0]];
        for (uint64_t j = sp.lo; j < sp.hi; ++j) {
            const uint64_t r = ord[j];
            g.out.values[j] = g.in.values[r];
            g.out.valid[j] = g.in.validity[r];
            const uint64_t c = g.codes[r];
            if (c != prev) at.push_back(j);
            prev = c;
        }
        return at;
    });
    join_lists(starts, out.first, 0, cpus);
    out.first.push_back(n);
    if (out.first.front() != 0) stop_assert("the first row starts a partition");
    out.rows = std::move(order.order);
    return std::optional<GroupedLanes<T>>(std::move(out));
}

// ---- the segmented route ----

// A window function of a column (or a literal) over every partition: the
// input's lanes are grouped by partition with the rows, each chunk of whole
// partitions runs the segment kernel over its stretch of them in one pass
// and writes its lanes back at their rows.
struct SegmentChunk {
    uint64_t p0, p1;
};

// The output lanes, every row written by the one chunk that holds it.
struct SegmentOut {
    RawVector<int64_t> ints;
    RawVector<double> floats;
    RawVector<uint8_t> ok;
    bool all_valid = false;  // every row valid: ok was left unwritten
};

template <class T>
struct SegmentInputs {
    const QueryCtx& ctx;
    const WindowFn& fn;
    Kind kind;
    const GroupedLanes<T>& g;
    SegmentOut& out;  // chunks write disjoint rows
    uint64_t rank_cap;  // not 0: ranks exact up to it (segment_top_ranks)
};

// Rows ahead of the written row whose lane and validity places are fetched early.
constexpr uint64_t SCATTER_PREFETCH = 32;

// out[rows[j]] = vals[j] and ok[rows[j]] = valid[j] for j < m in one pass,
// the places of row j + SCATTER_PREFETCH fetched for writing first.
template <class V>
void scatter_back(const uint64_t* rows, uint64_t m, const V* vals, const uint8_t* valid, V* out, uint8_t* ok) {
    const uint64_t ahead = m > SCATTER_PREFETCH ? m - SCATTER_PREFETCH : 0;
    for (uint64_t j = 0; j < ahead; ++j) {
        const uint64_t r = rows[j + SCATTER_PREFETCH];
        __builtin_prefetch(out + r, 1);
        __builtin_prefetch(ok + r, 1);
        out[rows[j]] = vals[j], ok[rows[j]] = valid[j];
    }
    for (uint64_t j = ahead; j < m; ++j) out[rows[j]] = vals[j], ok[rows[j]] = valid[j];
}

// A chunk's partitions go through the segment kernel in steps of about this
// many rows, so the step's results are still in cache when they are written
// back and the result buffers are reused from step to step.
constexpr uint64_t SEGMENT_STEP_ROWS = 16384;

template <class T>
KernelResult<uint8_t> segment_chunk(const SegmentInputs<T>& in, SegmentChunk&& c) {
    if (in.ctx.is_cancelled()) return fail(KernelError::cancelled());
    const uint64_t* first = in.g.first.data();
    std::vector<uint64_t> bounds;
    std::vector<TopRank> top;
    SegmentLanes res;
    for (uint64_t p0 = c.p0; p0 < c.p1;) {
        // Whole partitions up to the step's rows (at least one).
        const uint64_t lo = first[p0];
        uint64_t p1 = p0 + 1;
        while (p1 < c.p1 && first[p1 + 1] - lo <= SEGMENT_STEP_ROWS) ++p1;
        const uint64_t m = first[p1] - lo;
        const uint64_t* rows = in.g.rows.data() + lo;
        const std::span<const T> vals(in.g.values.data() + lo, m);
        const std::span<const uint8_t> valid(in.g.valid.data() + lo, m);
        bounds.resize(p1 - p0 + 1);
        for (uint64_t p = p0; p <= p1; ++p) bounds[p - p0] = first[p] - lo;
        p0 = p1;
        if (in.rank_cap) {
            // Every row was set to rank past the cap with the input's validity;
            // only the rows ranked up to it are written.
            if constexpr (std::is_same_v<T, double>)
                segment_top_ranks(in.fn, in.kind, {}, vals, valid, bounds, in.rank_cap, top);
            else
                segment_top_ranks(in.fn, in.kind, vals, {}, valid, bounds, in.rank_cap, top);
            for (const TopRank& t : top) in.out.ints[rows[t.lane]] = t.rank;
            continue;
        }
        if constexpr (std::is_same_v<T, double>)
            segment_window(in.fn, in.kind, {}, vals, valid, bounds, res);
        else
            segment_window(in.fn, in.kind, vals, {}, valid, bounds, res);
        if (!res.floats.empty())
            scatter_back(rows, m, res.floats.data(), res.ok.data(), in.out.floats.data(), in.out.ok.data());
        else
            scatter_back(rows, m, res.ints.data(), res.ok.data(), in.out.ints.data(), in.out.ok.data());
    }
    return uint8_t(1);
}

// Whole partitions in near-equal row shares: share k ends after the first
// partition that reaches row n * (k + 1) / shares (found by bisection, a
// partition that passes several such rows ending one share).
std::vector<SegmentChunk> partition_shares(const RawVector<uint64_t>& first, uint64_t n, uint64_t shares) {
    const uint64_t parts = first.size() - 1;
    std::vector<SegmentChunk> chunks;
    uint64_t start = 0;
    for (uint64_t k = 0; k < shares && start < parts; ++k) {
        const uint64_t target = k + 1 == shares ? n : n * (k + 1) / shares;
        // The first p >= start with first[p + 1] >= target.
        const uint64_t p =
            uint64_t(std::lower_bound(first.begin() + start + 1, first.end(), target) - first.begin()) - 1;
        const uint64_t end = std::min(parts, std::max(p, start) + 1);
        chunks.push_back({start, end});
        start = end;
    }
    if (start < parts) chunks.push_back({start, parts});
    return chunks;
}

// Whole top-bits buckets of a counting grouping that kept its moves, in
// steps of about SEGMENT_STEP_ROWS rows claimed by the threads one at a
// time. A step's buckets are regrouped by their low bits into buffers of
// the step's rows, evaluated there, and their results put back in the order
// the rows were spread in; then each span of rows takes its results from
// the buckets' places in row order, as it spread them. Capped ranks write
// their few ranked rows by row number instead.
struct BucketStep {
    uint64_t b0, b1;
};

template <class T, class V>
struct BucketSegment {
    const QueryCtx& ctx;
    const WindowFn& fn;
    Kind kind;
    const GroupedLanes<T>& g;
    const std::vector<BucketStep>& steps;
    std::atomic<uint64_t>& next;
    V* spread_vals;  // results at their spread places
    uint8_t* spread_ok;
    uint64_t rank_cap;  // not 0: ranks exact up to it, written to rank_out
    int64_t* rank_out;
};

// A bucket with fewer rows than 1 / SPARSE_BUCKET_RATIO of its low-bits
// counters sorts its rows by their low bits instead of counting them, so a
// bucket's regrouping costs in proportion to its rows (its offsets then fit
// 16 bits, as the counters are at most 2^COUNT_LOW_BITS).
constexpr uint64_t SPARSE_BUCKET_RATIO = 4;
static_assert((uint64_t(1) << COUNT_LOW_BITS) / SPARSE_BUCKET_RATIO <= (uint64_t(1) << 16));

// Sorts words of (low bits << 16 | offset), given in offset order, by their
// low bits, keeping offset order among equal ones: two stable counting passes
// of at most 2^7 counters each, the lower half of the low bits first.
inline void radix_low_halves(std::vector<uint32_t>& keys, std::vector<uint32_t>& tmp, uint32_t low_bits) {
    const uint32_t b1 = low_bits / 2, b2 = low_bits - b1;
    std::array<uint32_t, 128> c1{}, c2{};
    static_assert(COUNT_LOW_BITS <= 14, "each half of the low bits fits 128 counters");
    const uint32_t m1 = (1u << b1) - 1;
    for (const uint32_t k : keys) ++c1[(k >> 16) & m1], ++c2[k >> (16 + b1)];
    for (uint32_t c = 0, s1 = 0, s2 = 0; c < (1u << b2); ++c) {
        const uint32_t k1 = c1[c], k2 = c2[c];
        c1[c] = s1, c2[c] = s2;
        s1 += k1, s2 += k2;
    }
    tmp.resize(keys.size());
    for (const uint32_t k : keys) tmp[c1[(k >> 16) & m1]++] = k;
    for (const uint32_t k : tmp) keys[c2[k >> (16 + b1)]++] = k;
}

// Returns 0 when cancelled, else 1, with bit 2 set when a result lane was null.
template <class T, class V>
uint8_t segment_bucket_steps(const BucketSegment<T, V>& in) {
    const CountedMoves<T>& mv = in.g.moves;
    const std::vector<uint64_t>& slot_first = mv.slot_first;
    std::vector<uint64_t> bounds;
    std::vector<uint32_t> count(mv.low_bits ? uint64_t(1) << mv.low_bits : 0);
    std::vector<uint32_t> place;  // each spread row's place in the step's buffers
    std::vector<T> vals;
    std::vector<uint8_t> valid;
    std::vector<uint32_t> rows;  // capped ranks: each buffer place's row
    std::vector<uint32_t> keyed, keyed_tmp;  // a sparse bucket's low bits above its row offsets
    std::vector<TopRank> top;
    SegmentLanes res;
    bool nulls = false;
    for (uint64_t s; (s = in.next.fetch_add(1, std::memory_order_relaxed)) < in.steps.size();) {
        if (in.ctx.is_cancelled()) return 0;
        const BucketStep step = in.steps[s];
        const uint64_t lo = slot_first[step.b0], hi = slot_first[step.b1];
        if (lo == hi) continue;
        const uint64_t m = hi - lo;
        bounds.assign(1, 0);
        std::span<const T> lanes;
        std::span<const uint8_t> lane_ok;
        if (!mv.low_bits) {
            // One code per bucket: each bucket that holds rows is a partition.
            for (uint64_t b = step.b0; b < step.b1; ++b)
                if (slot_first[b + 1] != slot_first[b]) bounds.push_back(slot_first[b + 1] - lo);
            lanes = {in.g.values.data() + lo, m};
            lane_ok = {in.g.valid.data() + lo, m};
        } else {
            const SpreadRow<T>* sp = mv.spread.data();
            place.resize(m);
            vals.resize(m);
            valid.resize(m);
            if (in.rank_cap) rows.resize(m);
            for (uint64_t b = step.b0; b < step.b1; ++b) {
                const uint64_t blo = slot_first[b], bhi = slot_first[b + 1];
                if (blo == bhi) continue;
                if ((bhi - blo) * SPARSE_BUCKET_RATIO < count.size()) {
                    // Few rows for the counters: the bucket's (low bits, offset)
                    // pairs sorted by two stable counting passes over half the
                    // low bits each, instead of clearing and summing them all.
                    keyed.resize(bhi - blo);
                    for (uint64_t i = blo; i < bhi; ++i) keyed[i - blo] = uint32_t(sp[i].low) << 16 | uint32_t(i - blo);
                    radix_low_halves(keyed, keyed_tmp, mv.low_bits);
                    uint64_t to = blo - lo;
                    for (uint64_t j = 0; j < keyed.size(); ++j, ++to) {
                        if (j && (keyed[j] >> 16) != (keyed[j - 1] >> 16)) bounds.push_back(to);
                        const SpreadRow<T>& x = sp[blo + (keyed[j] & 0xffff)];
                        place[blo + (keyed[j] & 0xffff) - lo] = uint32_t(to);
                        vals[to] = x.value;
                        valid[to] = x.valid;
                        if (in.rank_cap) rows[to] = x.row;
                    }
                    bounds.push_back(to);
                    continue;
                }
                std::fill(count.begin(), count.end(), 0);
                for (uint64_t i = blo; i < bhi; ++i) ++count[sp[i].low];
                for (uint64_t c = 0, sum = blo - lo; c < count.size(); ++c) {
                    const uint32_t k = count[c];
                    count[c] = uint32_t(sum);
                    sum += k;
                    if (k) bounds.push_back(sum);
                }
                for (uint64_t i = blo; i < bhi; ++i) {
                    const SpreadRow<T>& x = sp[i];
                    const uint32_t to = count[x.low]++;
                    place[i - lo] = to;
                    vals[to] = x.value;
                    valid[to] = x.valid;
                    if (in.rank_cap) rows[to] = x.row;
                }
            }
            lanes = {vals.data(), m};
            lane_ok = {valid.data(), m};
        }
        if (in.rank_cap) {
            if constexpr (std::is_same_v<T, double>)
                segment_top_ranks(in.fn, in.kind, {}, lanes, lane_ok, bounds, in.rank_cap, top);
            else
                segment_top_ranks(in.fn, in.kind, lanes, {}, lane_ok, bounds, in.rank_cap, top);
            for (const TopRank& t : top)
                in.rank_out[mv.low_bits ? rows[t.lane] : in.g.rows[lo + t.lane]] = t.rank;
            continue;
        }
        if constexpr (std::is_same_v<T, double>)
            segment_window(in.fn, in.kind, {}, lanes, lane_ok, bounds, res);
        else
            segment_window(in.fn, in.kind, lanes, {}, lane_ok, bounds, res);
        const V* rv;
        if constexpr (std::is_same_v<V, double>)
            rv = res.floats.data();
        else
            rv = res.ints.data();
        const uint8_t* rok = res.ok.data();
        nulls = nulls || std::memchr(rok, 0, m) != nullptr;
        V* out = in.spread_vals + lo;
        uint8_t* ok = in.spread_ok + lo;
        if (!mv.low_bits) {
            std::memcpy(out, rv, m * sizeof(V));
            std::memcpy(ok, rok, m);
            continue;
        }
        for (uint64_t i = 0; i < m; ++i) {
            const uint32_t j = place[i];
            out[i] = rv[j];
            ok[i] = rok[j];
        }
    }
    return nulls ? 3 : 1;
}

template <class T, class V>
KernelResult<void> segment_buckets(const QueryCtx& ctx, const WindowFn& fn, Kind kind, const GroupedLanes<T>& g,
                                   uint64_t n, uint64_t cpus, uint64_t rank_cap, V* out, uint8_t* ok,
                                   bool& all_valid) {
    const CountedMoves<T>& mv = g.moves;
    const uint64_t buckets = mv.slot_first.size() - 1;
    std::vector<BucketStep> steps;
    for (uint64_t b = 0; b < buckets;) {
        uint64_t e = b + 1;
        while (e < buckets && mv.slot_first[e + 1] - mv.slot_first[b] <= SEGMENT_STEP_ROWS) ++e;
        steps.push_back({b, e});
        b = e;
    }
    RawVector<V> spread_vals(rank_cap ? 0 : n);
    RawVector<uint8_t> spread_ok(rank_cap ? 0 : n);
    std::atomic<uint64_t> next{0};
    int64_t* rank_out = nullptr;
    if constexpr (std::is_same_v<V, int64_t>) rank_out = rank_cap ? out : nullptr;
    const BucketSegment<T, V> bs{ctx,  fn, kind, g, steps, next, spread_vals.data(), spread_ok.data(), rank_cap,
                                 rank_out};
    const uint64_t threads = std::min<uint64_t>(cpus, steps.size());
    std::vector<uint64_t> workers(threads);
    const std::vector<uint8_t> ran = claimed_map(std::move(workers), threads, bs, [](const BucketSegment<T, V>& b, uint64_t&&) {
        return segment_bucket_steps(b);
    });
    if (ctx.is_cancelled()) return fail(KernelError::cancelled());
    if (rank_cap) return {};
    // With no null result only the values go back to row order.
    all_valid = std::none_of(ran.begin(), ran.end(), [](uint8_t r) { return (r & 2) != 0; });
    // Each span takes its rows' results in row order from the buckets' places.
    std::vector<uint64_t> span_ids(mv.spans.size());
    for (uint64_t i = 0; i < span_ids.size(); ++i) span_ids[i] = i;
    struct Back {
        const CountedMoves<T>& mv;
        const V* vals;
        const uint8_t* valid;
        V* out;
        uint8_t* ok;
    };
    const Back back{mv, spread_vals.data(), spread_ok.data(), out, all_valid ? nullptr : ok};
    (void)claimed_map(std::move(span_ids), cpus, back, [](const Back& b, uint64_t&& s) {
        std::vector<uint64_t> at = b.mv.span_at[s];
        const uint64_t* codes = b.mv.codes.data();
        const uint32_t shift = b.mv.low_bits;
        // A row's bucket is read one result at a time, so each bucket's
        // next line is fetched as the row that opens a line is read: the
        // buckets' lines are far too many streams for the processor's own
        // prefetch, and each would otherwise wait on memory.
        constexpr uint64_t per_line = 64 / sizeof(V);
        if (!b.ok) {
            for (uint64_t r = b.mv.spans[s].lo; r < b.mv.spans[s].hi; ++r) {
                const uint64_t p = at[codes[r] >> shift]++;
                if (p % per_line == 0) __builtin_prefetch(b.vals + p + per_line);
                b.out[r] = b.vals[p];
            }
            return uint8_t(1);
        }
        for (uint64_t r = b.mv.spans[s].lo; r < b.mv.spans[s].hi; ++r) {
            const uint64_t p = at[codes[r] >> shift]++;
            if (p % per_line == 0) __builtin_prefetch(b.vals + p + per_line);
            if (p % 64 == 0) __builtin_prefetch(b.valid + p + 64);
            b.out[r] = b.vals[p];
            b.ok[r] = b.valid[p];
        }
        return uint8_t(1);
    });
    return {};
}

template <class T>
KernelResult<void> segment_all(const View& v, const WindowFn& fn, Kind kind, const std::vector<CellRef>& keys,
                               RawLanes<T>&& in, uint64_t cpus, uint64_t rank_cap, SegmentOut& out) {
    const uint64_t n = v.rows;
    std::optional<GroupedLanes<T>> by_codes;
    // Capped ranks write their few ranked rows by row number.
    if (!keys.empty()) by_codes = DV_TRY(group_lanes_by_codes(keys, in, n, cpus, v.ctx, rank_cap != 0));
    if (!by_codes) {
        std::vector<KeyIdList> ids = key_ids(keys);
        by_codes = group_lanes(ids, std::move(in), n, cpus);
    }
    const GroupedLanes<T>& g = *by_codes;
    if (g.moves.kept) {
        { const RawLanes<T> grouped = std::move(in); }  // its lanes are not read again
        if (!out.floats.empty())
            return segment_buckets(v.ctx, fn, kind, g, n, cpus, rank_cap, out.floats.data(), out.ok.data(),
                                   out.all_valid);
        return segment_buckets(v.ctx, fn, kind, g, n, cpus, rank_cap, out.ints.data(), out.ok.data(), out.all_valid);
    }
    // A few chunks per thread.
    std::vector<SegmentChunk> chunks = partition_shares(g.first, n, cpus == 1 ? 1 : cpus * 4);
    const SegmentInputs<T> si{v.ctx, fn, kind, g, out, rank_cap};
    DV_TRY(claimed_map(std::move(chunks), cpus, si, segment_chunk<T>));
    return {};
}

// The column's lanes, its leaves decoded on pool lanes.
template <class T>
RawLanes<T> decode_raw_lanes(const CellRef& col, uint64_t cpus) {
    RawLanes<T> out;
    out.values.resize(col->lanes);
    out.validity.resize(col->lanes);
    (void)decode_lanes_into(col.get(), out.values.data(), out.validity.data(), cpus);
    return out;
}

// None when the route declines. A rank cap (not 0) asks for ranks exact up
// to it only (segment_top_ranks).
KernelResult<std::optional<CellRef>> segmented_route(const Expr::Window& w, const std::vector<Expr>& partition_by,
                                                     const View& v, uint64_t rank_cap = 0) {
    const uint64_t n = v.rows;
    if (n == 0 || n >= (uint64_t(1) << 32)) return std::optional<CellRef>{};
    CellRef input = DV_TRY(v.eval(*w.inner));
    input = DV_TRY(fit_rows(std::move(input), n));
    const Kind kind = input->kind_enum();
    const std::optional<Kind> out_kind = segment_window_kind(w.op, kind);
    if (!out_kind) return std::optional<CellRef>{};
    const std::vector<CellRef> keys = DV_TRY(key_columns(partition_by, v));
    if (v.ctx.is_cancelled()) return fail(KernelError::cancelled());
    const uint64_t cpus = route_threads();
    SegmentOut out;
    out.ok.resize(n);
    if (*out_kind == Kind::Float)
        out.floats.resize(n);
    else
        out.ints.resize(n);
    // Capped ranks: each row ranks past the cap, or is null with its input,
    // until its chunk writes it.
    auto preset = [&](const auto& lanes) {
        if (!rank_cap) return;
        const uint64_t P = sort_phase_threads(n, cpus);
        for_each_range(n, claimed_parts(P), P, [&](uint64_t, uint64_t lo, uint64_t hi) {
            std::fill(out.ints.data() + lo, out.ints.data() + hi, int64_t(rank_cap) + 1);
            std::memcpy(out.ok.data() + lo, lanes.validity.data() + lo, hi - lo);
        });
    };
    if (kind == Kind::Float) {
        RawLanes<double> lanes = decode_raw_lanes<double>(input, cpus);
        input.reset();
        preset(lanes);
        DV_TRY_VOID(segment_all(v, w.op, kind, keys, std::move(lanes), cpus, rank_cap, out));
    } else {
        RawLanes<int64_t> lanes = decode_raw_lanes<int64_t>(input, cpus);
        input.reset();
        preset(lanes);
        DV_TRY_VOID(segment_all(v, w.op, kind, keys, std::move(lanes), cpus, rank_cap, out));
    }
    const uint8_t* ok = out.all_valid ? nullptr : out.ok.data();
    CellRef built = *out_kind == Kind::Float ? float_column_of_lanes(out.floats.data(), ok, n, cpus)
                                             : int_column_of_lanes(*out_kind, out.ints.data(), ok, n, cpus);
    return std::optional<CellRef>(std::move(built));
}

// ---- the general route ----

// The rows of partitions [p0, p1) in partition order: one gather per
// referenced column, then each partition evaluated as a run of its own.
struct GeneralChunk {
    uint64_t p0, p1;
};
// An Int or Float column's lanes and validity bytes, decoded once, so that
// each chunk gathers its rows from plain arrays.
struct FlatColumn {
    bool flat = false;
    Kind kind = Kind::Int;
    RawVector<int64_t> ints;
    RawVector<double> floats;
    RawVector<uint8_t> valid;
};

// The listed rows of a flat column as a column of its kind.
template <class T>
CellRef gather_flat(const T* values, const uint8_t* valid, std::span<const uint64_t> rows, Kind kind) {
    const uint64_t m = rows.size();
    RawVector<T> v(m);
    RawVector<uint8_t> ok(m);
    for (uint64_t i = 0; i < m; ++i) v[i] = values[rows[i]], ok[i] = valid[rows[i]];
    if constexpr (std::is_same_v<T, double>)
        return float_column_of_lanes(v.data(), ok.data(), m, 1);
    else
        return int_column_of_lanes(kind, v.data(), ok.data(), m, 1);
}
struct GeneralInputs {
    const QueryCtx& ctx;
    const Expr& inner;
    const std::vector<std::string>& names;
    const std::vector<CellRef>& columns;
    const std::vector<uint64_t>& rows;   // rows grouped by partition
    const std::vector<uint64_t>& first;  // partition p's rows start at first[p]
    // A rank of one column: each chunk ranks its partitions in one call.
    const Expr::Window* rank = nullptr;
    // Beside each column: its lanes when decoded once.
    const std::vector<FlatColumn>* flat = nullptr;
};

// Column i's rows, from its lanes when they were decoded.
KernelResult<CellRef> general_rows(const GeneralInputs& in, size_t i, std::span<const uint64_t> rows) {
    if (in.flat && (*in.flat)[i].flat) {
        const FlatColumn& f = (*in.flat)[i];
        for (uint64_t r : rows)
            if (r >= f.valid.size()) stop_index(f.valid.size(), r);
        if (f.kind == Kind::Float) return gather_flat(f.floats.data(), f.valid.data(), rows, f.kind);
        return gather_flat(f.ints.data(), f.valid.data(), rows, f.kind);
    }
    return take(in.columns.at(i), rows);
}

KernelResult<CellRef> general_chunk(const GeneralInputs& in, GeneralChunk&& c) {
    if (in.ctx.is_cancelled()) return fail(KernelError::cancelled());
    const uint64_t lo = in.first[c.p0], hi = in.first[c.p1];
    const std::span<const uint64_t> rows(in.rows.data() + lo, hi - lo);
    std::vector<BlockedColumn> blocked;
    blocked.reserve(in.columns.size());
    if (in.rank) {
        CellRef gathered = DV_TRY(general_rows(in, 0, rows));
        std::vector<uint64_t> bounds;
        bounds.reserve(c.p1 - c.p0 + 1);
        for (uint64_t p = c.p0; p <= c.p1; ++p) bounds.push_back(in.first[p] - lo);
        return rank_segments_kernel(gathered, in.rank->op.method, in.rank->op.descending, bounds);
    }
    for (size_t i = 0; i < in.columns.size(); ++i) blocked.push_back(blocked_column(DV_TRY(general_rows(in, i, rows))));
    WindowChunk w;
    w.ranges.reserve(c.p1 - c.p0);
    for (uint64_t p = c.p0; p < c.p1; ++p) w.ranges.push_back({in.first[p] - lo, in.first[p + 1] - in.first[p]});
    return window_eval_chunk(ChunkInputs{in.ctx, in.inner, in.names, blocked}, std::move(w));
}

// Partitions are grouped by a counting sort of their rows, cut into chunks
// of whole partitions, evaluated on pool lanes and scattered back.
KernelResult<CellRef> general_route(const Expr& inner, const std::vector<KeyIdList>& ids, const View& v) {
    const uint64_t n = v.rows;
    Referenced ref = DV_TRY(referenced_columns(inner, v));
    if (n == 0) {
        std::vector<CellRef> empty;
        for (const CellRef& c : ref.columns) empty.push_back(DV_TRY(take(c, {})));
        CellRef out = DV_TRY(eval_column_expr(inner, empty, ref.names, 0, v.ctx));
        return fit_rows(std::move(out), 0);
    }
    if (v.ctx.is_cancelled()) return fail(KernelError::cancelled());
    const uint64_t cpus = route_threads();
    std::optional<PartitionIds> pids = partition_ids(ids, n, cpus);
    if (!pids) stop_assert("partition numbers fit 32 bits");
    // Row lists by partition, rows ascending: each range of rows counts its
    // partitions and places its rows after the earlier ranges' (on threads
    // while the counts take no more room than the rows).
    const uint64_t parts = pids->count * sort_phase_threads(n, cpus) <= n ? sort_phase_threads(n, cpus) : 1;
    std::vector<uint64_t> first;
    std::vector<uint64_t> rows(n);
    {
        const uint32_t* pid = pids->pid.data();
        std::vector<std::vector<uint64_t>> at(parts);
        const uint64_t used = for_each_range(n, parts, [&](uint64_t k, uint64_t lo, uint64_t hi) {
            at[k].assign(pids->count, 0);
            for (uint64_t r = lo; r < hi; ++r) ++at[k][pid[r]];
        });
        at.resize(used);
        first = span_bucket_starts(at, pids->count, n);
        for_each_range(n, parts, [&](uint64_t k, uint64_t lo, uint64_t hi) {
            uint64_t* to = at[k].data();
            for (uint64_t r = lo; r < hi; ++r) rows[to[pid[r]]++] = r;
        });
    }
    pids.reset();
    const uint64_t target = std::max<uint64_t>((n + cpus - 1) / cpus, 1);
    std::vector<GeneralChunk> chunks;
    for (uint64_t p = 0, start = 0; p < first.size() - 1; ++p) {
        if (first[p + 1] - first[start] >= target || p + 2 == first.size()) {
            chunks.push_back({start, p + 1});
            start = p + 1;
        }
    }
    const Expr* body = &inner;
    while (const auto* al = body->as<Expr::Alias>()) body = &*al->inner;
    const auto* rank = body->as<Expr::Window>();
    if (!rank || rank->op.code != WindowFn::Rank || !rank->inner->is<Expr::Col>() || ref.columns.size() != 1)
        rank = nullptr;
    // Int and Float columns are decoded once on the workers; the chunks'
    // random reads then go to plain arrays.
    std::vector<FlatColumn> flat(ref.columns.size());
    if (cpus > 1 && n >= PARALLEL_MIN_ROWS) {
        for (size_t i = 0; i < ref.columns.size(); ++i) {
            const Cell* c = ref.columns[i].get();
            const Kind k = c->kind_enum();
            if ((k != Kind::Int && k != Kind::Float) || c->lanes != n) continue;
            FlatColumn& f = flat[i];
            f.flat = true;
            f.kind = k;
            f.valid.resize(n);
            if (k == Kind::Float) {
                f.floats.resize(n);
                decode_lanes_into(c, f.floats.data(), f.valid.data(), cpus);
            } else {
                f.ints.resize(n);
                decode_lanes_into(c, f.ints.data(), f.valid.data(), cpus);
            }
        }
    }
    const GeneralInputs inputs{v.ctx, inner, ref.names, ref.columns, rows, first, rank, &flat};
    std::vector<CellRef> cols = DV_TRY(claimed_map(std::move(chunks), cpus, inputs, general_chunk));
    LaneBuffer buf = DV_TRY(LaneBuffer::make(cols.front()->kind_enum(), n));
    struct Scatter {
        LaneBuffer& buf;
        const std::vector<uint64_t>& rows;
    };
    struct Piece {
        CellRef col;
        uint64_t lo;
    };
    std::vector<Piece> pieces;
    uint64_t at = 0;
    for (CellRef& c : cols) {
        const uint64_t lanes = c->lanes;
        pieces.push_back({std::move(c), at});
        at += lanes;
    }
    if (at != n) stop_assert("the chunks cover the table's rows");
    // Chunks write disjoint rows of the buffer.
    const Scatter sc{buf, rows};
    DV_TRY(claimed_map(std::move(pieces), cpus, sc, [](const Scatter& s, Piece&& piece) -> KernelResult<uint8_t> {
        const std::span<const uint64_t> to(s.rows.data() + piece.lo, piece.col->lanes);
        DV_TRY_VOID(s.buf.put(piece.col, to, false));
        return uint8_t(1);
    }));
    return std::move(buf).finish();
}

// ---- the aggregate broadcast ----

// The aggregates this route folds with the accumulator, by input kind; the
// others (and Median, Quantile) are left to the general route.
bool acc_takes(uint8_t fn, Kind k) {
    switch (fn) {
        case agg_code::SUM: return k == Kind::Int || k == Kind::Float;
        case agg_code::MEAN:
        case agg_code::STD:
        case agg_code::VAR: return k == Kind::Int || k == Kind::Float;
        case agg_code::MIN:
        case agg_code::MAX:
        case agg_code::FIRST:
        case agg_code::LAST:
        case agg_code::COUNT:
        case agg_code::NUNIQUE: return k != Kind::Table;
        default: return false;
    }
}

Kind agg_output_kind(uint8_t fn, Kind input) {
    switch (fn) {
        case agg_code::MEAN:
        case agg_code::STD:
        case agg_code::VAR: return Kind::Float;
        case agg_code::COUNT:
        case agg_code::NUNIQUE: return Kind::Int;
        default: return input;
    }
}

struct GroupChunk {
    std::vector<uint32_t> global_of_local;
    std::vector<uint32_t> gids;
};
struct GroupInputs {
    Kind kind;
    const std::vector<OptVal>& values;
    // Looked at every CHUNK_CANCEL_ROWS rows: once set, the chunk's column
    // stops short and is not to be used.
    const std::atomic<uint8_t>* cancel;
};

CellRef broadcast_group_vals(const GroupInputs& in, GroupChunk&& chunk) {
    ColumnBuilder b = kind_builder(in.kind);
    for (size_t i = 0; i < chunk.gids.size(); ++i) {
        if (i % CHUNK_CANCEL_ROWS == 0 && in.cancel->load(std::memory_order_relaxed)) break;
        const uint32_t g = chunk.gids[i];
        if (g >= chunk.global_of_local.size()) stop_assert("local group numbers have a global number");
        const uint32_t global = chunk.global_of_local[g];
        if (global >= in.values.size()) stop_assert("global group numbers have a value");
        if (const OptVal& val = in.values[global])
            builder_push_val(b, *val);
        else
            builder_push_null(b);
    }
    return builder_finish(std::move(b));
}

// Groups merged between two looks at the cancel flag.
constexpr uint64_t OVER_MERGE_CANCEL_GROUPS = 4096;
// Groups from which the broadcast's keys and states are freed off the call.
constexpr uint64_t OVER_RELEASE_MIN_GROUPS = 65536;

KernelResult<std::optional<CellRef>> aggregate_route(const Expr::Agg& a, const std::vector<Expr>& partition_by,
                                                     const View& v) {
    const uint8_t fn = uint8_t(a.op.code);
    const uint64_t n = v.rows;
    CellRef input = DV_TRY(v.eval(*a.inner));
    if (input->lanes != n) {
        auto fitted = fit_rows(std::move(input), n);
        if (!fitted) return fail(fitted.error());
        input = std::move(*fitted);
    }
    const Kind kind = input->kind_enum();
    if (!acc_takes(fn, kind)) return std::optional<CellRef>{};
    std::vector<CellRef> keys = DV_TRY(key_columns(partition_by, v));
    std::vector<KeyIdList> ids = key_ids(keys);
    keys.clear();
    const Kind out_kind = agg_output_kind(fn, kind);
    if (n == 0) return std::optional<CellRef>(builder_finish(kind_builder(out_kind)));
    SortKeyColumn values = sort_key_encode(input);
    const uint64_t cpus = route_threads();
    const uint64_t c = std::max<uint64_t>((n + cpus - 1) / cpus, 1);
    const uint64_t m = (n + c - 1) / c;
    std::vector<PartitionAggTask> tasks;
    for (uint64_t i = 0; i < m; ++i)
        tasks.push_back(PartitionAggTask{fn, a.op.q, &ids, &values, i * c, std::min((i + 1) * c, n), kind,
                                         &v.ctx.cancelled});
    std::vector<ChunkGroups> parts;
    // Merge by key in chunk order: global numbers follow first appearance.
    std::unordered_map<std::vector<KeyId>, uint32_t, ManyKeyHash> table;
    std::vector<Acc> global;
    std::vector<GroupChunk> groups;
    // The chunks' keys and states are millions of small allocations whose
    // free takes as long as the merge: a cancelled broadcast, or one of many
    // groups, leaves them to the release thread.
    ReleaseOnCancel release(&v.ctx.cancelled, parts, table, global, groups, ids, values, input);
    parts = claimed_map(std::move(tasks), m, [](PartitionAggTask&& t) { return aggregate_chunk_groups(t); });
    if (v.ctx.is_cancelled()) return fail(KernelError::cancelled());
    for (ChunkGroups& part : parts) {
        GroupChunk g;
        g.global_of_local.reserve(part.keys.size());
        for (size_t l = 0; l < part.keys.size(); ++l) {
            // One thread merges every chunk's groups: it looks at the flag
            // every few thousand of them.
            if (l % OVER_MERGE_CANCEL_GROUPS == 0 && v.ctx.is_cancelled()) return fail(KernelError::cancelled());
            auto [it, fresh] = table.try_emplace(std::move(part.keys[l]), uint32_t(global.size()));
            if (fresh) {
                if (global.size() >= std::numeric_limits<uint32_t>::max()) return std::optional<CellRef>{};
                global.push_back(std::move(part.accs[l]));
            } else {
                global[it->second].merge(std::move(part.accs[l]));
            }
            g.global_of_local.push_back(it->second);
        }
        g.gids = std::move(part.gids);
        groups.push_back(std::move(g));
    }
    if (global.size() >= OVER_RELEASE_MIN_GROUPS) release.hand_over();
    std::vector<OptVal> finals;
    finals.reserve(global.size());
    for (Acc& acc : global) finals.push_back(std::move(acc).finish());
    const GroupInputs gin{out_kind, finals, &v.ctx.cancelled};
    std::vector<CellRef> cols = claimed_map(std::move(groups), cpus, gin, broadcast_group_vals);
    if (v.ctx.is_cancelled()) return fail(KernelError::cancelled());
    auto joined = kernels::concat(std::move(cols));
    if (!joined) return fail(KernelError::shape());
    return std::optional<CellRef>(std::move(*joined));
}

}  // namespace

// ---- chunk-local partition aggregation ----

int64_t window_int_at(IntCursor& cur, const SortKeyColumn& values, uint64_t row) {
    const auto& starts = values.block_starts;
    uint64_t b = cur.block;
    while (b + 1 < starts.size() && starts[b + 1] <= row) ++b;
    cur.block = b;
    const uint64_t l = row - starts[b];
    const IntKeyBlock& blk = std::get<IntKeyBlock>(values.blocks[b].acc);
    if (blk.tag != IntKeyBlock::Tag::Delta) return key_int_at(blk, l);
    int64_t v;
    if (cur.delta_block == b && cur.delta_lane != ~uint64_t(0) && l == cur.delta_lane + 1) {
        const uint64_t code =
            blk.width == 0 ? 0
                           : read_bits(blk.codes.data(), blk.codes.size(), blk.width, width_mask(blk.width),
                                       (l - 1) * blk.width);
        v = int64_t(uint64_t(cur.delta_value) + uint64_t(blk.b) + code);
    } else {
        v = key_int_at(blk, l);
    }
    cur.delta_block = b;
    cur.delta_lane = l;
    cur.delta_value = v;
    return v;
}

namespace {

enum class ValueKind : uint8_t { Int, Float, Bool, Str };

// Folds row r's lane of block b into the accumulator.
template <ValueKind V>
struct ValueFold {
    IntCursor cur;
    void fold(const SortKeyColumn& values, uint64_t b, uint64_t r, Acc& acc) {
        const KeyBlock& blk = values.blocks[b];
        const uint64_t l = r - values.block_starts[b];
        if constexpr (V == ValueKind::Int) {
            acc.update_i64(window_int_at(cur, values, r));
        } else if constexpr (V == ValueKind::Float) {
            const FloatKeyBlock& f = std::get<FloatKeyBlock>(blk.acc);
            acc.update_f64(f.constant ? f.value : f.values[l]);
        } else if constexpr (V == ValueKind::Bool) {
            const BoolKeyBlock& f = std::get<BoolKeyBlock>(blk.acc);
            acc.update(Val(f.constant ? f.value != 0 : ((f.bits[l >> 3] >> (l & 7)) & 1) != 0));
        } else {
            const KeyStr s = key_str_at(std::get<StrKeyBlock>(blk.acc), l);
            acc.update_str(s.view());
        }
    }
};

// One of the 24 row loops: key shape, value kind and null mode fixed.
template <class S, ValueKind V, bool NoNulls>
ChunkGroups fold_chunk(const PartitionAggTask& t) {
    ChunkGroups out;
    out.gids.reserve(t.end - t.start);
    FirstSeenTable<typename S::Key, typename S::Hash> table;
    const SortKeyColumn& values = *t.values;
    const auto& starts = values.block_starts;
    uint64_t b = 0;
    if (!starts.empty()) b = uint64_t(std::upper_bound(starts.begin(), starts.end(), t.start) - starts.begin()) - 1;
    ValueFold<V> fold;
    fold.cur.block = b;
    const std::vector<KeyIdList>& ids = *t.keys;
    for (uint64_t r = t.start; r < t.end; ++r) {
        if ((r - t.start) % CHUNK_CANCEL_ROWS == 0 && t.cancel && t.cancel->load(std::memory_order_relaxed)) break;
        const typename S::Key key = ids.empty() ? typename S::Key{} : S::at(ids, r);
        const auto got = table.find_or_add(key);
        if (!got) stop_assert("a chunk has fewer than 2^32 - 1 partitions");
        const uint32_t g = got->first;
        if (got->second) {
            if constexpr (std::is_same_v<S, OneShape>)
                out.keys.push_back({key});
            else if constexpr (std::is_same_v<S, TwoShape>)
                out.keys.push_back({key.a, key.b});
            else
                out.keys.push_back(key);
            out.accs.push_back(Acc::make(t.agg, t.kind, t.q));
        }
        out.gids.push_back(g);
        while (b + 1 < starts.size() && starts[b + 1] <= r) ++b;
        if constexpr (!NoNulls) {
            if (!values.blocks[b].valid(r - starts[b])) continue;
        }
        fold.fold(values, b, r, out.accs[g]);
    }
    return out;
}

template <class S, ValueKind V>
ChunkGroups fold_chunk_nulls(const PartitionAggTask& t) {
    return t.values->no_nulls ? fold_chunk<S, V, true>(t) : fold_chunk<S, V, false>(t);
}

template <class S>
ChunkGroups fold_chunk_kind(const PartitionAggTask& t) {
    switch (t.values->kind) {
        case SortKeyKind::Int: return fold_chunk_nulls<S, ValueKind::Int>(t);
        case SortKeyKind::Float: return fold_chunk_nulls<S, ValueKind::Float>(t);
        case SortKeyKind::Bool: return fold_chunk_nulls<S, ValueKind::Bool>(t);
        case SortKeyKind::Str: return fold_chunk_nulls<S, ValueKind::Str>(t);
    }
    stop_unreachable("window input kinds are Int, Float, Bool and Str");
}

}  // namespace

ChunkGroups aggregate_chunk_groups(const PartitionAggTask& t) {
    if (t.start > t.end) stop_assert("start <= end");
    if (t.end > t.values->rows()) stop_assert("the window input covers the chunk");
    for (const KeyIdList& k : *t.keys)
        if (k.size() < t.end) stop_assert("the key ids cover the chunk");
    ChunkGroups out = with_shape(t.keys->size(), [&](auto shape) { return fold_chunk_kind<decltype(shape)>(t); });
    return out;
}

// ---- the driver ----

void set_over_first_route(OverRoute first) { first_route.store(uint8_t(first), std::memory_order_relaxed); }
bool over_chunk_thread() { return in_chunk_thread; }

OverRoute last_over_route(const QueryCtx& ctx) { return OverRoute(ctx.over_route.load(std::memory_order_relaxed)); }

KernelResult<CellRef> eval_over(const Expr::Over& node, const std::vector<CellRef>& columns,
                                const std::vector<std::string>& names, uint64_t rows, const QueryCtx& ctx) {
    const View v{columns, names, rows, ctx};
    const Expr* inner = &*node.inner;
    while (const auto* al = inner->as<Expr::Alias>()) inner = &*al->inner;
    // The broadcast folds an input evaluated over the whole table, which is
    // each partition's own input only when every row of it depends on that
    // row alone: an input holding a window or another aggregate is left to
    // the routes that evaluate it per partition.
    if (const auto* a = inner->as<Expr::Agg>(); a && a->op.code != AggFn::Median && a->op.code != AggFn::Quantile &&
                                                !holds_whole_column_node(*a->inner) &&
                                                route_enabled(OverRoute::Aggregate)) {
        std::optional<CellRef> col = DV_TRY(aggregate_route(*a, node.partition_by, v));
        if (col) return answer(ctx, OverRoute::Aggregate, std::move(*col));
    }
    const auto* window = inner->as<Expr::Window>();
    const bool segmentable = window && (window->inner->is<Expr::Col>() || window->inner->is<Expr::Lit>()) &&
                             route_enabled(OverRoute::Segmented);
    // On one thread the direct scans' single pass beats grouping the rows
    // by hashed keys first; the segmented route is then left to the other
    // functions (unless a test asks for it). Keys that are Int-laned columns
    // group by counting, which beats the direct scans.
    auto int_column_keys = [&] {
        if (node.partition_by.empty()) return false;
        for (const Expr& k : node.partition_by) {
            const auto* c = k.as<Expr::Col>();
            if (!c) return false;
            auto at = std::find(names.begin(), names.end(), c->name);
            if (at == names.end() || !int_laned(columns[size_t(at - names.begin())]->kind_enum())) return false;
        }
        return true;
    };
    const bool direct_first = segmentable && first_route.load(std::memory_order_relaxed) == 0 &&
                              route_threads() == 1 && direct_scan(window->op) && !int_column_keys();
    if (!node.partition_by.empty() && rows > 0 && route_enabled(OverRoute::RunClustered)) {
        std::vector<CellRef> keys = DV_TRY(key_columns(node.partition_by, v));
        std::optional<CellRef> col = DV_TRY(run_route(*inner, keys, v, segmentable));
        if (col) return answer(ctx, OverRoute::RunClustered, std::move(*col));
    }
    if (segmentable && !direct_first) {
        std::optional<CellRef> col = DV_TRY(segmented_route(*window, node.partition_by, v));
        if (col) return answer(ctx, OverRoute::Segmented, std::move(*col));
    }
    if (const auto* w = inner->as<Expr::Window>(); w && route_enabled(OverRoute::Direct)) {
        if (w->inner->is<Expr::Col>() || w->inner->is<Expr::Lit>()) {
            std::optional<CellRef> col = DV_TRY(direct_route(*w, node.partition_by, v));
            if (col) return answer(ctx, OverRoute::Direct, std::move(*col));
        }
    }
    std::vector<CellRef> keys = DV_TRY(key_columns(node.partition_by, v));
    const std::vector<KeyIdList> ids = key_ids(keys);
    keys.clear();
    return answer(ctx, OverRoute::General, general_route(*node.inner, ids, v));
}

KernelResult<std::optional<CellRef>> eval_over_top_ranks(const Expr::Over& node, uint64_t cap,
                                                         const std::vector<CellRef>& columns,
                                                         const std::vector<std::string>& names, uint64_t rows,
                                                         const QueryCtx& ctx) {
    const Expr* inner = &*node.inner;
    while (const auto* al = inner->as<Expr::Alias>()) inner = &*al->inner;
    const auto* w = inner->as<Expr::Window>();
    if (!w || w->op.code != WindowFn::Rank ||
        (w->op.method != RankMethod::Ordinal && w->op.method != RankMethod::Min) || cap < 1 ||
        cap > TOP_RANK_MAX_CAP || !(w->inner->is<Expr::Col>() || w->inner->is<Expr::Lit>()) ||
        !route_enabled(OverRoute::Segmented))
        return std::optional<CellRef>{};
    const View v{columns, names, rows, ctx};
    std::optional<CellRef> col = DV_TRY(segmented_route(*w, node.partition_by, v, cap));
    if (!col) return std::optional<CellRef>{};
    return std::optional<CellRef>(DV_TRY(answer(ctx, OverRoute::Segmented, std::move(*col))));
}

}  // namespace dravik
