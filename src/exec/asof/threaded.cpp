// Backward as-of matching with one by key, on threads: both sides are proven
// run by run, the right runs indexed per key, and the left runs cut into
// contiguous partitions of about equal row counts, each matched on its own
// scoped thread with a forward-only cursor per key.
#include <algorithm>
#include <memory>
#include <unordered_map>

#include "exec/asof/detail.h"
#include "exec/parallel.h"
#include "runtime/host.h"

namespace dravik {

using namespace asof_detail;

std::vector<uint64_t> asof_partition_runs(const std::vector<KeyRun>& runs, uint64_t threads) {
    uint64_t n = 0;
    for (const KeyRun& r : runs) n += r.len;
    const uint64_t t = std::max<uint64_t>(threads, 1);
    const uint64_t target = std::max<uint64_t>(1, n / t + (n % t != 0));
    std::vector<uint64_t> parts;
    uint64_t count = 0, rows = 0;
    for (const KeyRun& r : runs) {
        ++count;
        rows += r.len;
        if (rows >= target) {
            parts.push_back(count);
            count = rows = 0;
        }
    }
    if (count) parts.push_back(count);
    return parts;
}

namespace {

// Where a thread stands in one key's right runs: just past the last right row
// known to be <= the current left value.
struct Cursor {
    uint32_t run;
    uint32_t off;
};
constexpr uint64_t UNPLACED = ~uint64_t(0);

// Each thread's cursors by group position: a flat array while the groups are
// few, a map otherwise.
class Cursors {
public:
    explicit Cursors(uint64_t groups, uint64_t threads) {
        if (groups * std::max<uint64_t>(threads, 1) <= (uint64_t(1) << 24)) flat_.assign(groups, UNPLACED);
    }
    uint64_t* find(uint32_t g) {
        if (!flat_.empty()) return &flat_[g];
        auto [it, fresh] = map_.try_emplace(g, UNPLACED);
        return &it->second;
    }

private:
    std::vector<uint64_t> flat_;
    std::unordered_map<uint32_t, uint64_t> map_;
};

inline uint64_t pack(Cursor c) { return uint64_t(c.run) << 32 | c.off; }
inline Cursor unpack(uint64_t w) { return Cursor{uint32_t(w >> 32), uint32_t(w)}; }

struct Partition {
    uint64_t run_lo, run_hi;  // left runs
    uint64_t row_lo, rows;    // slice of the match list
};

// First placement of a cursor: the number of the group's right rows <= x,
// as (run, offset) with offset inside the run.
template <SortKeyKind K>
Cursor place(const RightGroup& g, const OnKeys<K>& on, const typename OnKeys<K>::Value& x) {
    const auto& runs = g.runs;
    // The last run whose first value is <= x: every earlier row is <= x and
    // every later run starts above it.
    auto it = std::partition_point(runs.begin(), runs.end(),
                                   [&](const RunRef& r) { return OnKeys<K>::le(on.right(r.first), x); });
    if (it == runs.begin()) return Cursor{0, 0};
    const uint32_t r = uint32_t(it - runs.begin() - 1);
    const RunRef& run = runs[r];
    uint32_t lo = 1, hi = run.count;  // rows [first, first + lo) are <= x
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (OnKeys<K>::le(on.right(run.first + mid), x))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo == run.count ? Cursor{r + 1, 0} : Cursor{r, lo};
}

template <SortKeyKind K>
KernelResult<void> asof_partition_task(const std::vector<KeyRun>& runs, const Partition& part, const OnKeys<K>& on,
                                       AsofMatch* out, const RunIndex& idx, const AsofTolerance& tol,
                                       QueryCtx& ctx, uint64_t threads) {
    Cursors cursors(idx.groups.size(), threads);
    uint64_t pos = 0;
    for (uint64_t ri = part.run_lo; ri < part.run_hi; ++ri) {
        const KeyRun& run = runs[ri];
        if (ctx.is_cancelled()) return fail(KernelError::cancelled());
        const uint32_t gpos = idx.groups.empty() ? UINT32_MAX : idx.position(run.id);
        if (gpos == UINT32_MAX) {
            pos += run.len;
            continue;
        }
        const RightGroup& g = idx.groups[gpos];
        const uint32_t nruns = uint32_t(g.runs.size());
        uint64_t* slot = cursors.find(gpos);
        Cursor c = *slot == UNPLACED ? place(g, on, on.left(run.start)) : unpack(*slot);
        for (uint64_t j = run.start; j < run.start + run.len; ++j, ++pos) {
            const auto x = on.left(j);
            while (c.run < nruns) {
                const RunRef& rr = g.runs[c.run];
                if (!OnKeys<K>::le(on.right(rr.first + c.off), x)) break;
                if (++c.off == rr.count) ++c.run, c.off = 0;
            }
            uint64_t cand;
            if (c.off > 0)
                cand = uint64_t(g.runs[c.run].first) + c.off - 1;
            else if (c.run > 0)
                cand = uint64_t(g.runs[c.run - 1].first) + g.runs[c.run - 1].count - 1;
            else
                continue;
            if (tolerance_keeps(on, j, cand, tol)) out[pos] = AsofMatch{1, cand};
        }
        *slot = pack(c);
    }
    return {};
}

}  // namespace

KernelResult<AsofMatches> asof_join_threaded(const CellRef& left_by, const CellRef& right_by, const CellRef& left_on,
                                             const CellRef& right_on, AsofTolerance tolerance, QueryCtx& ctx) {
    reset_vm_scratch();
    const std::vector<KeyRun> rruns = column_key_ids_par(right_by);
    const std::vector<KeyRun> lruns = column_key_ids_par(left_by);
    const auto lkey = std::make_shared<const AsofKeyReader>(asof_key_reader(left_on));
    const auto rkey = std::make_shared<const AsofKeyReader>(asof_key_reader(right_on));
    if (lkey->kind != rkey->kind) stop_unreachable("asof on-key kinds match across sides");
    DV_TRY_VOID(prove_runs(right_on, *rkey, rruns));
    DV_TRY_VOID(prove_runs(left_on, *lkey, lruns));
    const RunIndex idx = build_run_index(rruns);

    const uint64_t threads = effective_workers();
    const std::vector<uint64_t> counts = asof_partition_runs(lruns, threads);
    std::vector<Partition> parts;
    uint64_t run = 0, row = 0;
    for (uint64_t c : counts) {
        uint64_t rows = 0;
        for (uint64_t i = run; i < run + c; ++i) rows += lruns[i].len;
        parts.push_back(Partition{run, run + c, row, rows});
        run += c;
        row += rows;
    }
    AsofMatches out(row, AsofMatch{0, 0});
    std::vector<KernelResult<void>> results(parts.size());
    with_on_keys(*lkey, *rkey, [&]<SortKeyKind K>(const OnKeys<K>& on) {
        auto body = [&](uint64_t k) {
            results[k] = asof_partition_task(lruns, parts[k], on, out.data() + parts[k].row_lo, idx, tolerance, ctx,
                                             threads);
        };
        if (parts.size() < 2)
            for (uint64_t k = 0; k < parts.size(); ++k) body(k);
        else
            detail::run_chunk_threads(parts.size(), body);
    });
    for (size_t k = 0; k < parts.size(); ++k) {
        if (!results[k]) return fail(results[k].error());
        ctx.add_rows(parts[k].rows);
    }
    return out;
}

}  // namespace dravik
