// The general as-of matcher: every strategy, any number of by keys. The
// right rows are indexed per by group; the left rows are walked once in runs
// of equal key, each group merged against its right rows with a backward and
// a forward cursor that only move forward.
#include <unordered_map>
#include <utility>

#include "exec/asof/detail.h"

namespace dravik {

using namespace asof_detail;

namespace {

// Row keys of the three shapes (and the single group of no by key); each
// gives a hashable key per row.
struct NoKey {
    using Key = uint8_t;
    using Hash = std::hash<uint8_t>;
    // Every row has the same key, so each side forms one run and one group, and the by-key loops
    // below serve a join without by keys unchanged.
    Key at(uint64_t) const { return 0; }
};
struct OneKey {
    using Key = KeyId;
    using Hash = KeyIdHash;
    // Borrowed from the caller's id list, which must outlive the merge.
    const KeyId* a;
    Key at(uint64_t row) const { return a[row]; }
};
struct TwoKeys {
    using Key = std::pair<KeyId, KeyId>;
    struct Hash {
        // Multiplication binds tighter than the xor, so the first hash is scaled before the second
        // is mixed in. Without the factor, (a, b) and (b, a) would hash alike, and (a, a) would
        // always give 0.
        size_t operator()(const Key& k) const { return KeyIdHash{}(k.first) * 31 ^ KeyIdHash{}(k.second); }
    };
    const KeyId* a;
    const KeyId* b;
    Key at(uint64_t row) const { return {a[row], b[row]}; }
};
struct ManyKeys {
    using Key = RowKey;
    using Hash = RowKeyHash;
    // Points to one id list per by column; a row's key is built from all of them on each call.
    const std::vector<KeyIdList>* ids;
    Key at(uint64_t row) const { return row_key(*ids, row); }
};

constexpr uint64_t PROGRESS_ROWS = 2048;

// Matches each left row to at most one right row of its group. Both sides must already be ordered
// by the on key within each group, as the caller proves, since the cursors never step back. The
// result has one entry per left row, in left order.
template <class Keys, SortKeyKind K>
KernelResult<AsofMatches> merge_groups(const Keys& lk, const Keys& rk, uint64_t left_rows, uint64_t right_rows,
                                       const OnKeys<K>& on, AsofStrategy strategy, const AsofTolerance& tol,
                                       QueryCtx& ctx) {
    using Key = typename Keys::Key;
    // Right index: one row list per group, rows ascending.
    std::unordered_map<Key, uint32_t, typename Keys::Hash> group_of;
    std::vector<std::vector<uint64_t>> groups;
    // Equal neighbours are taken as one run, so the map is looked up once per run. Right keys A A
    // B A give groups[0] = {0, 1, 3} and groups[1] = {2}.
    for (uint64_t i = 0; i < right_rows;) {
        const Key k = rk.at(i);
        uint64_t m = i + 1;
        while (m < right_rows && rk.at(m) == k) ++m;
        // The new position is the current group count, and it is ignored when the key is already
        // there. The list must be added right after a fresh insert so that the positions in the
        // map and in groups agree.
        auto [it, fresh] = group_of.try_emplace(k, uint32_t(groups.size()));
        if (fresh) groups.emplace_back();
        std::vector<uint64_t>& rows = groups[it->second];
        for (uint64_t r = i; r < m; ++r) rows.push_back(r);
        i = m;
    }

    AsofMatches out;
    out.reserve(left_rows);
    if (left_rows == 0) {
        ctx.add_rows(0);
        return out;
    }
    // Backward and forward cursor of each group, both from 0.
    std::vector<std::pair<uint64_t, uint64_t>> cursors(groups.size(), {0, 0});
    const bool forward = strategy != AsofStrategy::Backward;
    AsofProgress progress(ctx, PROGRESS_ROWS);
    for (uint64_t i = 0; i < left_rows;) {
        const Key k = lk.at(i);
        uint64_t m = i + 1;
        while (m < left_rows && lk.at(m) == k) ++m;
        // The cursors belong to the group and not to the run, so a key that comes back later on
        // the left goes on from where its last run stopped.
        auto it = group_of.find(k);
        if (it == group_of.end()) {
            // A key unknown on the right still needs one empty entry per left row, or later
            // matches would shift against the left rows.
            out.resize(out.size() + (m - i), AsofMatch{0, 0});
        } else {
            const std::vector<uint64_t>& R = groups[it->second];
            const uint64_t len = R.size();
            // back is the number of group rows with a key <= x, and fwd is the index of the first
            // one >= x. For right keys 3, 5, 5, 9 and x = 5, back is 3 and fwd is 1, so a backward
            // match takes the last 5 and a forward match the first.
            auto& [back, fwd] = cursors[it->second];
            for (uint64_t j = i; j < m; ++j) {
                const auto x = on.left(j);
                while (back < len && OnKeys<K>::le(on.right(R[back]), x)) ++back;
                bool has = false;
                uint64_t cand = 0;
                if (!forward) {
                    // back is a count, so the last row not above x sits at back - 1; a count of 0
                    // means that the whole group lies after x.
                    if (back > 0) has = true, cand = R[back - 1];
                } else {
                    while (fwd < len && !OnKeys<K>::le(x, on.right(R[fwd]))) ++fwd;
                    const bool has_b = back > 0, has_f = fwd < len;
                    if (strategy == AsofStrategy::Forward) {
                        if (has_f) has = true, cand = R[fwd];
                    } else if (has_b && has_f) {
                        has = true;
                        if constexpr (K == SortKeyKind::Int) {
                            // The distance between two 64-bit values can exceed 64 bits, as from
                            // the smallest to the largest, so it is taken in 128 bits. Both
                            // distances are >= 0 by the cursor rules.
                            const __int128 xb = __int128(x) - on.right(R[back - 1]);
                            const __int128 fx = __int128(on.right(R[fwd])) - x;
                            // A tie goes to the earlier side. With x = 10 and neighbours 7 and 13
                            // both distances are 3 and 7 is taken; with 7 and 12 the forward
                            // distance is 2 and 12 is taken.
                            cand = fx >= xb ? R[back - 1] : R[fwd];
                        } else if constexpr (K == SortKeyKind::Float) {
                            cand = x - on.right(R[back - 1]) <= on.right(R[fwd]) - x ? R[back - 1] : R[fwd];
                        } else {
                            stop_unreachable(
                                "Nearest on a Str on-key is rejected at build time, see Plan::join_asof_with");
                        }
                    } else if (has_b) {
                        has = true, cand = R[back - 1];
                    } else if (has_f) {
                        has = true, cand = R[fwd];
                    }
                }
                // The tolerance is applied to the chosen candidate alone. A row that fails it
                // stays unmatched, and no other row is tried.
                if (has && !tolerance_keeps(on, j, cand, tol)) has = false;
                out.push_back(AsofMatch{has ? 1u : 0u, has ? cand : 0});
            }
        }
        // Progress is reported and cancellation noticed once per left run, with the run's row
        // count. A cancelled join drops the matches found so far.
        if (!progress.step(m - i)) return fail(KernelError::cancelled());
        i = m;
    }
    progress.finish();
    return out;
}

}  // namespace

KernelResult<AsofMatches> asof_join_grouped(const std::vector<CellRef>& left_cols,
                                            const std::vector<CellRef>& right_cols,
                                            const std::vector<size_t>& left_by, const std::vector<size_t>& right_by,
                                            size_t left_on, size_t right_on, AsofStrategy strategy,
                                            AsofTolerance tolerance, QueryCtx& ctx) {
    DV_ASSERT_EQ(left_by.size(), right_by.size());
    // The checked at() here covers the plain indexing of the same columns further down.
    const AsofKeyReader lkey = asof_key_reader(left_cols.at(left_on));
    const AsofKeyReader rkey = asof_key_reader(right_cols.at(right_on));
    if (lkey.kind != rkey.kind) stop_unreachable("asof on-key kinds match across sides");

    reset_vm_scratch();
    std::vector<KeyIdList> lids(left_by.size()), rids(right_by.size());
    {
        // The scratch is borrowed for this block alone, so it is given back before the proofs and
        // the merge start.
        VmScratchBorrow scratch;
        for (size_t i = 0; i < left_by.size(); ++i) column_key_ids(left_cols.at(left_by[i]), *scratch, lids[i]);
        for (size_t i = 0; i < right_by.size(); ++i) column_key_ids(right_cols.at(right_by[i]), *scratch, rids[i]);
    }
    // These proofs are what lets the merge use forward-only cursors and take every on value as
    // present. A side that fails ends the join before any matching.
    DV_TRY_VOID(asof_group_sorted(left_cols[left_on], lkey, lids, lids.size()));
    DV_TRY_VOID(asof_group_sorted(right_cols[right_on], rkey, rids, rids.size()));

    const uint64_t ln = left_cols.empty() ? 0 : left_cols[0]->lanes;
    const uint64_t rn = right_cols.empty() ? 0 : right_cols[0]->lanes;
    // The on-key kind is settled here and the key shape in the switch, so the row loops are
    // compiled for one pair of types and do not branch on either per row.
    return with_on_keys(lkey, rkey, [&]<SortKeyKind K>(const OnKeys<K>& on) -> KernelResult<AsofMatches> {
        switch (lids.size()) {
            case 0: return merge_groups(NoKey{}, NoKey{}, ln, rn, on, strategy, tolerance, ctx);
            case 1:
                return merge_groups(OneKey{lids[0].data()}, OneKey{rids[0].data()}, ln, rn, on, strategy,
                                    tolerance, ctx);
            case 2:
                return merge_groups(TwoKeys{lids[0].data(), lids[1].data()}, TwoKeys{rids[0].data(), rids[1].data()},
                                    ln, rn, on, strategy, tolerance, ctx);
            default: return merge_groups(ManyKeys{&lids}, ManyKeys{&rids}, ln, rn, on, strategy, tolerance, ctx);
        }
    });
}

}  // namespace dravik
