// Backward as-of matching with two by keys: the left runs of the primary key
// are merged against the primary group's right rows, and the latest right row
// of every secondary value is kept in a small map per primary key. It needs
// the on keys in order along each primary group; where they are not, it
// declines and the grouped matcher answers.
#include <algorithm>
#include <unordered_map>

#include "exec/asof/detail.h"
#include "exec/map_stage.h"

namespace dravik {

using namespace asof_detail;

namespace {

// Key ids of one column, decoded one block at a time on demand.
struct AsofKeyCursor {
    std::vector<CellRef> blocks;
    // Row number at which each block starts, ascending from 0; the lookup below searches it by
    // binary search.
    std::vector<uint64_t> first_rows;
    KeyIdList ids;
    // Index of the block that `ids` currently holds; all bits set means that nothing is decoded
    // yet.
    uint64_t cached = ~uint64_t(0);
};

AsofKeyCursor asof_key_cursor(const CellRef& column) {
    AsofKeyCursor c;
    c.blocks = compact_column(column);
    uint64_t first = 0;
    for (const CellRef& b : c.blocks) {
        c.first_rows.push_back(first);
        first += b->lanes;
    }
    return c;
}

// Rows near each other cost one decode per block: a row inside the cached block is answered
// directly, any other row replaces `ids`. The id is returned by value because the next call may
// overwrite the list.
KeyId asof_key_id_at(AsofKeyCursor& c, uint64_t row, VmScratch& scratch) {
    if (c.cached != ~uint64_t(0)) {
        const uint64_t f = c.first_rows[c.cached];
        if (row >= f && row < f + c.blocks[c.cached]->lanes) return c.ids[row - f];
    }
    // Finds the first block starting after `row` and steps back one. With blocks of 100 and 50
    // rows, `first_rows` is {0, 100}; row 120 gives block 1, lane 20.
    auto it = std::upper_bound(c.first_rows.begin(), c.first_rows.end(), row);
    if (it == c.first_rows.begin()) stop("index out of bounds: row before the column's first block");
    const uint64_t b = uint64_t(it - c.first_rows.begin() - 1);
    if (b != c.cached) {
        column_key_ids(c.blocks[b], scratch, c.ids);
        c.cached = b;
    }
    const uint64_t lane = row - c.first_rows[b];
    // The search accepts any row beyond the end as part of the last block, so the lane has to be
    // checked here.
    if (lane >= c.ids.size()) stop("index out of bounds: row past the column's last block");
    return c.ids[lane];
}

// Merge position within one primary group, kept across all left runs of that key. `latest` maps a
// secondary key to its last right row taken so far; `run` and `off` name the next right row to
// take.
struct PrimaryState {
    std::unordered_map<KeyId, uint64_t, KeyIdHash> latest;
    uint32_t run = 0, off = 0;
    bool made = false;
};

constexpr uint64_t PROGRESS_ROWS = 65536;

// Each right row enters its group's map at most once, since a later left run of the same key
// resumes where the earlier one stopped. Matches are appended in run order, so `lruns` must cover
// the left rows in ascending order.
template <SortKeyKind K>
KernelResult<AsofMatches> merge_primary(const std::vector<KeyRun>& lruns, const RunIndex& idx, const OnKeys<K>& on,
                                        AsofKeyCursor& lsec, AsofKeyCursor& rsec, const AsofTolerance& tol,
                                        QueryCtx& ctx) {
    uint64_t n = 0;
    for (const KeyRun& r : lruns) n += r.len;
    AsofMatches out;
    out.reserve(n);
    std::vector<PrimaryState> states(idx.groups.size());
    VmScratchBorrow scratch;
    AsofProgress progress(ctx, PROGRESS_ROWS);
    for (const KeyRun& run : lruns) {
        if (ctx.is_cancelled()) return fail(KernelError::cancelled());
        const uint32_t gpos = idx.groups.empty() ? UINT32_MAX : idx.position(run.id);
        // No right row has this primary key, so the whole run is unmatched, with one entry still
        // written per left row.
        if (gpos == UINT32_MAX) {
            out.resize(out.size() + run.len, AsofMatch{0, 0});
        } else {
            const RightGroup& g = idx.groups[gpos];
            const uint32_t nruns = uint32_t(g.runs.size());
            PrimaryState& st = states[gpos];
            st.made = true;
            for (uint64_t j = run.start; j < run.start + run.len; ++j) {
                const auto x = on.left(j);
                // Takes every right row whose on value is at most x, equal values included. For
                // right values 1, 3, 3, 7 and x = 3, three rows are taken and 7 waits for a later
                // left row.
                while (st.run < nruns) {
                    const RunRef& rr = g.runs[st.run];
                    const uint64_t r = uint64_t(rr.first) + st.off;
                    if (!OnKeys<K>::le(on.right(r), x)) break;
                    // Overwriting lets the later row win, so among equal on values the last right
                    // row is the match.
                    st.latest[asof_key_id_at(rsec, r, *scratch)] = r;
                    if (++st.off == rr.count) ++st.run, st.off = 0;
                }
                // Only the latest row needs the tolerance test: earlier ones with the same
                // secondary key are no nearer. With tolerance 5, x = 20 and a latest value of 14,
                // the distance 6 leaves the row unmatched.
                auto it = st.latest.find(asof_key_id_at(lsec, j, *scratch));
                if (it == st.latest.end() || !tolerance_keeps(on, j, it->second, tol))
                    out.push_back(AsofMatch{0, 0});
                else
                    out.push_back(AsofMatch{1, it->second});
            }
        }
        if (!progress.step(run.len)) return fail(KernelError::cancelled());
    }
    progress.finish();
    return out;
}

}  // namespace

std::optional<KernelResult<AsofMatches>> asof_join_by_keys(const CellRef& left_primary, const CellRef& right_primary,
                                                           const CellRef& left_secondary,
                                                           const CellRef& right_secondary, const CellRef& left_on,
                                                           const CellRef& right_on, AsofTolerance tolerance,
                                                           QueryCtx& ctx) {
    reset_vm_scratch();
    const std::vector<KeyRun> rruns = column_key_ids_par(right_primary);
    const std::vector<KeyRun> lruns = column_key_ids_par(left_primary);
    const AsofKeyReader lkey = asof_key_reader(left_on);
    const AsofKeyReader rkey = asof_key_reader(right_on);
    if (lkey.kind != rkey.kind) stop_unreachable("asof on-key kinds match across sides");
    // The merge never steps back, so both sides must be proven in order first. A failed proof is
    // not returned as an error but becomes nullopt.
    if (!prove_runs(right_on, rkey, rruns) || !prove_runs(left_on, lkey, lruns)) return std::nullopt;
    const RunIndex idx = build_run_index(rruns);
    // Each side has its own cursor because the merge alternates between them, and a shared one
    // would decode blocks again and again.
    AsofKeyCursor rsec = asof_key_cursor(right_secondary);
    AsofKeyCursor lsec = asof_key_cursor(left_secondary);
    return with_on_keys(lkey, rkey, [&]<SortKeyKind K>(const OnKeys<K>& on) {
        return merge_primary(lruns, idx, on, lsec, rsec, tolerance, ctx);
    });
}

}  // namespace dravik
