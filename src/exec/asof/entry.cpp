// The as-of join entry: resolves the named columns, picks the matcher for
// the strategy and the number of by keys, and assembles the output from its
// match list.
#include "blocks/leaf.h"
#include "exec/asof/detail.h"

namespace dravik {

using namespace asof_detail;

// The static is local to the function, so it is set up on first use and callers share it by
// reference. Storing true sends later joins to the grouped matcher whatever their shape.
std::atomic<bool>& asof_grouped_only() {
    static std::atomic<bool> on{false};
    return on;
}

// Counts leaves, not rows: three constant leaves of a thousand rows each and one plain cell give
// 3. A Null leaf counts as constant because it holds one value throughout, while a Sequence does
// not.
uint64_t count_constant_blocks(const CellRef& column) {
    std::vector<Leaf> leaves;
    vector_leaves(column.get(), leaves);
    uint64_t n = 0;
    for (const Leaf& l : leaves) {
        switch (l.tag) {
            case LeafTag::IntConst:
            case LeafTag::FloatConst:
            case LeafTag::BoolConst:
            case LeafTag::StrConst:
            case LeafTag::Null: ++n; break;
            case LeafTag::Cell: n += encoding_from_byte(l.cell()->encoding) == Encoding::Constant; break;
            case LeafTag::Sequence: break;
        }
    }
    return n;
}

// The threaded and by-keys matchers are called without a strategy, so any strategy but Backward
// has to go to Grouped. A right side of exactly RUN_INDEX_ROWS rows already goes there too, as do
// zero keys or three and more.
AsofMatcher asof_matcher_for(AsofStrategy strategy, uint64_t by_count, uint64_t right_rows) {
    if (strategy != AsofStrategy::Backward || right_rows >= RUN_INDEX_ROWS ||
        asof_grouped_only().load(std::memory_order_relaxed))
        return AsofMatcher::Grouped;
    if (by_count == 1) return AsofMatcher::Threaded;
    if (by_count == 2) return AsofMatcher::ByKeys;
    return AsofMatcher::Grouped;
}

namespace {

// With duplicate names the first position wins.
std::optional<size_t> find_name(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

}  // namespace

KernelResult<AsofJoined> asof_join(const std::vector<CellRef>& left_cols, const std::vector<std::string>& left_names,
                                   const std::vector<CellRef>& right_cols,
                                   const std::vector<std::string>& right_names, const NamePair& on,
                                   const std::vector<NamePair>& by, AsofStrategy strategy, AsofTolerance tolerance,
                                   QueryCtx& ctx) {
    auto resolve = [](const std::vector<std::string>& names, const std::vector<CellRef>& cols,
                      const std::string& name) -> std::optional<size_t> {
        auto i = find_name(names, name);
        // A name past the end of the column list counts as missing, so an index that comes back
        // can be used on cols without a further check.
        if (!i || *i >= cols.size()) return std::nullopt;
        return i;
    };
    const auto lon = resolve(left_names, left_cols, on.first);
    if (!lon) return fail(KernelError::type());
    const auto ron = resolve(right_names, right_cols, on.second);
    if (!ron) return fail(KernelError::type());
    // The two lists run in parallel: entry i of both comes from by[i]. The matchers pair left and
    // right keys by that position.
    std::vector<size_t> lby, rby;
    for (const NamePair& p : by) {
        auto i = resolve(left_names, left_cols, p.first);
        if (!i) return fail(KernelError::type());
        lby.push_back(*i);
    }
    for (const NamePair& p : by) {
        auto i = resolve(right_names, right_cols, p.second);
        if (!i) return fail(KernelError::type());
        rby.push_back(*i);
    }

    const AsofMatcher matcher = asof_matcher_for(strategy, by.size(), right_cols.empty() ? 0 : right_cols[0]->lanes);
    auto grouped = [&] {
        return asof_join_grouped(left_cols, right_cols, lby, rby, *lon, *ron, strategy, tolerance, ctx);
    };
    AsofMatches matches;
    if (matcher == AsofMatcher::Threaded) {
        // Index 0 exists here because Threaded is chosen for exactly one by key.
        matches = DV_TRY(asof_join_threaded(left_cols[lby[0]], right_cols[rby[0]], left_cols[*lon],
                                            right_cols[*ron], tolerance, ctx));
    } else if (matcher == AsofMatcher::ByKeys) {
        // The primary key is the one whose right column holds more constant blocks.
        const size_t p = count_constant_blocks(right_cols[rby[1]]) > count_constant_blocks(right_cols[rby[0]]) ? 1 : 0;
        // If the right columns hold 2 and 5 constant blocks, p is 1 and s is 0; a tie keeps the
        // given order. The same p and s index both sides, so the pairs stay together.
        const size_t s = 1 - p;
        auto r = asof_join_by_keys(left_cols[lby[p]], right_cols[rby[p]], left_cols[lby[s]], right_cols[rby[s]],
                                   left_cols[*lon], right_cols[*ron], tolerance, ctx);
        // An empty r means the by-keys matcher gave no answer, and the grouped one then does the
        // whole join. A filled r may still carry an error, which is returned and not retried.
        if (r)
            matches = DV_TRY(std::move(*r));
        else
            matches = DV_TRY(grouped());
    } else {
        matches = DV_TRY(grouped());
    }
    return asof_gather_output(left_cols, left_names, right_cols, right_names, on.second, by, matches);
}

}  // namespace dravik
