// Stream joins: the chain builder (shape, worth-it test, build sides, level
// layout), the stream-join run over the join-probe sink, and the fused
// join-aggregate route over the group and global-aggregate sinks.
#include "pipeline/mod/streamjoin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "exec/group.h"
#include "exec/query.h"
#include "io/native/manifest.h"
#include "io/native/reader.h"
#include "kernels/table.h"
#include "pipeline/mod/dispatch.h"
#include "pipeline/mod/estimate.h"
#include "pipeline/mod/run.h"
#include "pipeline/sinks/globalagg.h"
#include "pipeline/sinks/group.h"
#include "pipeline/sinks/group_vec.h"
#include "pipeline/source/parquet.h"
#include "pipeline/source/table.h"
#include "plan/plan.h"

namespace dravik {

// Replaces a tree of joins with one pass: a single probe scan streams block by block through one
// level per build side, so joins along the probe path are not materialised one after another.
// `plan_join_chain` picks the scan and the steps, `build_join_chain` runs the build sides and lays
// out the levels, and `run_stream_join` or `run_join_aggregate` drives the lanes. An empty
// optional means the route does not apply, while a failure travels in the inner `Result`. The
// aggregate route may run first and leave its unused chain in a `ChainHandover`, which must happen
// before any morsel is loaded.
bool stream_trace_enabled() { return std::getenv("DVK_TRACE_STREAM") != nullptr; }

// ---- shape ----

namespace {

// A join node the chain may look through: no row limit, conjuncts or stages.
const SourceKind::Join* plain_join(const PhysPlan& p) {
    const auto* j = std::get_if<SourceKind::Join>(&p.source.kind.v);
    // A limit, filter or stage on the join's own output would have to run between two levels, and
    // a chain step carries only keys, build side and kind. Such a join therefore ends the search
    // on this path.
    if (!j || p.source.limit || !p.source.conjuncts.empty() || !p.stages.empty()) return nullptr;
    return j;
}

// A file scan that streams: native or Parquet, no row limit, and stages that
// only filter and project.
bool streaming_scan(const PhysPlan& p) {
    const auto& v = p.source.kind.v;
    if (!std::holds_alternative<SourceKind::Native>(v) && !std::holds_alternative<SourceKind::Parquet>(v)) return false;
    if (p.source.limit) return false;
    const std::vector<Segment> segs = split_segments(p.stages);
    // One segment without a breaker means the scan's stages are all map stages. `probe_stages`
    // relies on this when it takes `segs[0]` alone.
    return segs.size() == 1 && segs[0].breaker.is<Breaker::None>();
}

}  // namespace

// Walks down the probe side recursively, pushing one step per join, until it reaches a scan that
// streams. The steps come out outermost join first, and both they and the returned scan point into
// the given plans, which must outlive them. On a null result `steps` is as long as it was on
// entry.
const PhysPlan* plan_join_chain(const PhysPlan& left, const PhysPlan& right, const std::vector<NamePair>& keys,
                                JoinKind kind, std::vector<ChainStep>& steps) {
    if (keys.size() != 1 && keys.size() != 2) return nullptr;
    struct Candidate {
        const PhysPlan* probe;
        bool probe_is_left;
        const PhysPlan* build;
    };
    std::vector<Candidate> cands;
    // Only an inner join may swap its sides; for the other kinds the left input has to be the
    // probe. An inner join tries its larger input as the probe first, so the smaller one is built,
    // and falls back to the other. Equal sizes try the right input first.
    if (kind != JoinKind::Inner) {
        cands.push_back({&left, true, &right});
    } else if (largest_input_size(right) < largest_input_size(left)) {
        cands.push_back({&left, true, &right});
        cands.push_back({&right, false, &left});
    } else {
        cands.push_back({&right, false, &left});
        cands.push_back({&left, true, &right});
    }
    for (const Candidate& c : cands) {
        const size_t n = steps.size();
        if (const SourceKind::Join* j = plain_join(*c.probe)) {
            steps.push_back(ChainStep{keys, c.build, c.probe_is_left, kind});
            if (const PhysPlan* p = plan_join_chain(*j->left, *j->right, j->on, j->kind, steps)) return p;
            // The recursive call found no scan below this join, so the step is taken back before
            // the other candidate is tried.
            steps.resize(n);
        } else if (streaming_scan(*c.probe)) {
            steps.push_back(ChainStep{keys, c.build, c.probe_is_left, kind});
            return c.probe;
        }
    }
    return nullptr;
}

// Lists the row numbers of up to `count` whole morsels that lie `stride` morsels apart. With
// stride 3 and 7.5 morsels of rows, a count of 3 gives morsels 0, 3 and 6. With a stride of at
// least 1 only the last morsel listed can be short, which lets `estimate_probe_rows` cut the list
// back into morsels by length.
std::vector<uint64_t> sample_rows(uint64_t stride, uint64_t rows, uint64_t count) {
    std::vector<uint64_t> out;
    for (uint64_t s = 0; s < count; ++s) {
        // The product is taken in 128 bits so that a large stride cannot wrap round to a start
        // below `rows` and pass the test that follows.
        const unsigned __int128 start = (unsigned __int128)(s) * stride * BLOCK_LANES;
        if (start >= rows) break;
        const uint64_t end = std::min<uint64_t>(uint64_t(start) + BLOCK_LANES, rows);
        for (uint64_t r = uint64_t(start); r < end; ++r) out.push_back(r);
    }
    return out;
}

// ---- build sides ----

namespace {

Schema side_schema(const std::vector<std::string>& names, const std::vector<Kind>& kinds) {
    Schema s;
    for (size_t i = 0; i < names.size() && i < kinds.size(); ++i) s.push(names[i], kinds[i]);
    return s;
}

// A deferred join answers with the names of its joined output, so callers can look up keys without
// knowing whether the join was carried out. The reference lives only as long as the side.
const std::vector<std::string>& side_names(const BuildSide& s) {
    if (const auto* t = std::get_if<BuildSide::Table>(&s.v)) return t->names;
    return std::get<BuildSide::DeferredJoin>(s.v).names;
}
const std::vector<Kind>& side_kinds(const BuildSide& s) {
    if (const auto* t = std::get_if<BuildSide::Table>(&s.v)) return t->kinds;
    return std::get<BuildSide::DeferredJoin>(s.v).kinds;
}

}  // namespace

// Produces a build side either as a finished table or as a join left undone. A large one-key inner
// join with wide text inputs is deferred: its two inputs are run separately, and `add_build_side`
// later makes levels of them, so the joined text columns are not materialised here. The inputs may
// themselves be deferred, as the recursive calls pass `true`. Everything else runs as an ordinary
// pipeline, whose operator counts go into `usage`.
Result<BuildSide> run_build_side(const PhysPlan& plan, bool one_key_inner, QueryCtx& ctx, OpUsage& usage) {
    if (one_key_inner)
        if (const SourceKind::Join* j = plain_join(plan);
            j && j->on.size() == 1 && j->kind == JoinKind::Inner &&
            largest_input_size(plan) >= DEFERRED_BUILD_MIN_BYTES && has_wide_text_inputs(plan)) {
            auto left = std::make_unique<BuildSide>(DV_TRY(run_build_side(*j->left, true, ctx, usage)));
            auto right = std::make_unique<BuildSide>(DV_TRY(run_build_side(*j->right, true, ctx, usage)));
            // The output schema is worked out without joining anything. Its column order is what
            // later key positions refer to, so it has to agree with the position list that
            // `add_build_side` returns for a deferred join.
            Schema joined = DV_TRY_K(join_output_schema(side_schema(side_names(*left), side_kinds(*left)),
                                                        side_schema(side_names(*right), side_kinds(*right)),
                                                        join_right_key_set(j->on)));
            BuildSide::DeferredJoin d;
            for (const SchemaEntry& e : joined.entries) d.names.push_back(e.name), d.kinds.push_back(e.kind);
            d.left_key = j->on[0].first;
            d.right_key = j->on[0].second;
            d.left = std::move(left);
            d.right = std::move(right);
            return BuildSide{std::move(d)};
        }
    PipelineOutput out = DV_TRY(run_pipeline(plan, ctx));
    add_op_usage(out.op_usage, usage);
    BuildSide::Table t;
    for (const CellRef& c : out.columns) t.kinds.push_back(c->kind_enum());
    t.names = std::move(out.names);
    t.columns = std::move(out.columns);
    return BuildSide{std::move(t)};
}

// Appends the levels of one build side to `layout` and returns, for each of the side's output
// columns, its position there. Each pair is a column of the side and the layout position of the
// value it is matched with. An empty result can leave levels already appended, so the caller has
// to give up the whole layout.
std::optional<std::vector<uint64_t>> add_build_side(const BuildSide& side,
                                                    const std::vector<std::pair<uint64_t, uint64_t>>& pairs,
                                                    JoinKind kind, ChainLayout& layout) {
    if (const auto* t = std::get_if<BuildSide::Table>(&side.v)) {
        for (const auto& [b, p] : pairs) {
            if (b >= t->kinds.size() || p >= layout.kinds.size()) stop("index out of bounds: join key column");
            // Key columns must have the same kind on both sides, since nothing here converts them;
            // a mismatch means the chain does not apply.
            if (t->kinds[b] != layout.kinds[p]) return std::nullopt;
        }
        // Taken before the names are appended: it is the position of the side's first column, and
        // the positions returned count up from it.
        const uint64_t first = layout.names.size();
        layout.names.insert(layout.names.end(), t->names.begin(), t->names.end());
        layout.kinds.insert(layout.kinds.end(), t->kinds.begin(), t->kinds.end());
        layout.levels.push_back(LevelSpec{t->columns, pairs, kind, first});
        std::vector<uint64_t> out(t->columns.size());
        for (uint64_t i = 0; i < out.size(); ++i) out[i] = first + i;
        return out;
    }
    const auto& d = std::get<BuildSide::DeferredJoin>(side.v);
    if (pairs.size() != 1) return std::nullopt;
    const std::vector<std::string>& ln = side_names(*d.left);
    const std::vector<std::string>& rn = side_names(*d.right);
    auto lk = name_position(ln, d.left_key);
    auto rk = name_position(rn, d.right_key);
    if (!lk || !rk) return std::nullopt;
    const auto [b, p] = pairs[0];
    std::optional<std::vector<uint64_t>> pl, pr;
    // The input that owns the outer key becomes the first level, as only that key can be matched
    // with columns already laid out. The other input follows, matched through the deferred join's
    // own key, which the first level has just made available. Here the left input owns the key.
    if (b < ln.size()) {
        pl = add_build_side(*d.left, {{b, p}}, kind, layout);
        if (!pl) return std::nullopt;
        pr = add_build_side(*d.right, {{*rk, (*pl)[*lk]}}, kind, layout);
    } else {
        // The inner join drops the right key column from its output.
        uint64_t r = b - ln.size();
        // Turns an output position into a column of the right input by stepping over the dropped
        // key. With 3 left columns and right columns a, k, b, where k is the key at 1, output 3
        // gives r = 0, which is a, and output 4 gives r = 1, moved on to 2, which is b.
        if (r >= *rk) ++r;
        pr = add_build_side(*d.right, {{r, p}}, kind, layout);
        if (!pr) return std::nullopt;
        pl = add_build_side(*d.left, {{*lk, (*pr)[*rk]}}, kind, layout);
    }
    if (!pl || !pr) return std::nullopt;
    // Whichever input was laid out first, the positions are returned left columns first, then
    // right columns without the key, to match the names recorded by `run_build_side`.
    std::vector<uint64_t> out = *pl;
    for (uint64_t i = 0; i < pr->size(); ++i)
        if (i != *rk) out.push_back((*pr)[i]);
    return out;
}

// ---- the chain ----

namespace {

// The probe scan opened for streaming; not applicable for a native scan of a
// row range and for any scan this route cannot stream yet.
RouteResult<ProbeScan> open_probe_scan(const PhysPlan& scan) {
    const auto& v = scan.source.kind.v;
    if (const auto* n = std::get_if<SourceKind::Native>(&v)) {
        if (n->range) return std::nullopt;
        // Only the total row count is wanted from the manifest. The source stays null here and is
        // opened in `build_join_chain` once the cost test has let the chain through.
        Manifest m = DV_TRY(read_manifest(n->path, std::vector<std::string>{}));
        return Result<ProbeScan>(ProbeScan{nullptr, m.total_rows, true});
    }
    // A Parquet probe is bounded by the rows of the row groups its bounds keep.
    if (const auto* p = std::get_if<SourceKind::Parquet>(&v)) {
        auto fields = lookup_fields(scan.source.columns, p->schema);
        if (!fields) return Result<ProbeScan>(fail(std::move(fields).error()));
        auto src = parquet_source_new(p->path, *fields, p->ranges);
        if (!src) return Result<ProbeScan>(fail(std::move(src).error()));
        const uint64_t rows = (*src)->rows();
        return Result<ProbeScan>(ProbeScan{std::move(*src), rows, false});
    }
    return std::nullopt;
}

// The probe's block program: its pushed-down conjuncts and the map stages of
// its single segment over its projection.
std::unique_ptr<BlockStages> probe_stages(const PhysPlan& scan) {
    auto st = std::make_unique<BlockStages>();
    st->conjuncts = scan.source.conjuncts;
    std::vector<Segment> segs = split_segments(scan.stages);
    st->map_stages = std::move(segs[0].map_stages);
    st->column_names = scan.source.columns;
    // With map steps the kept rows are gathered for them; without any, the kept rows stay a
    // pending selection and the columns are not copied.
    st->gather_selection = st->has_map_steps();
    return st;
}

// Rows of the native probe estimated to pass its conjuncts: the bound scaled
// by the share of sampled rows that pass.
Result<uint64_t> estimate_probe_rows(const PhysPlan& scan, const SourceKind::Native& native, const Schema& fields,
                                     uint64_t bound) {
    // Without pushed-down conjuncts no sample is read and the bound itself is the estimate, even
    // if a map stage filters.
    if (scan.source.conjuncts.empty()) return bound;
    // Rounds up to whole morsels without adding to `bound` first, which could overflow. The stride
    // then spreads the sample over the scan: 100 morsels with 8 sampled would give stride 12 and
    // morsels 0, 12 and so on up to 84. The inner `max` avoids a division by zero when there are
    // no rows.
    const uint64_t m = bound / BLOCK_LANES + (bound % BLOCK_LANES != 0);
    const uint64_t n = std::min<uint64_t>(m, STREAM_JOIN_SAMPLE_MORSELS);
    const uint64_t stride = std::max<uint64_t>(m / std::max<uint64_t>(n, 1), 1);
    const std::vector<uint64_t> rows = sample_rows(stride, bound, n);
    if (rows.empty()) return bound;
    std::vector<RequestedColumn> req;
    for (const SchemaEntry& e : fields.entries) req.push_back(RequestedColumn{e.name, e.kind});
    // The sample has its own stages object, so the evaluations it counts stay out of the counters
    // of the real run.
    std::unique_ptr<BlockStages> st = probe_stages(scan);
    uint64_t out = 0;
    // One block per sampled morsel, so no block is longer than a morsel.
    for (size_t at = 0; at < rows.size(); at += BLOCK_LANES) {
        const size_t len = std::min<size_t>(BLOCK_LANES, rows.size() - at);
        std::vector<CellRef> cells =
            DV_TRY(scan_native_columns(native.path, req, std::span<const uint64_t>(rows.data() + at, len)));
        Block b;
        b.rows = len;
        for (const CellRef& c : cells) b.columns.push_back(BlockColumn::of(VectorRc::make(vector_from_cell(c.get()))));
        Block staged = DV_TRY(run_block_stages(*st, std::move(b)));
        out += block_live_rows(staged);
    }
    // Scales the sample up in 128 bits, as the product can exceed 64. If 600 of 4000 sampled rows
    // pass and the bound is 1000000, the estimate is 150000.
    return uint64_t((unsigned __int128)(out) * bound / rows.size());
}

// The current output of the laid-out joins: names, kinds and joined positions.
struct JoinedOutput {
    // The three lists run in parallel: entry i is the i-th column of the join output so far.
    // Positions are kept apart from names because a join may put build columns first or drop a
    // key, while columns in the layout never move.
    std::vector<std::string> names;
    std::vector<Kind> kinds;
    std::vector<uint64_t> positions;
};

}  // namespace

// Goes from cheap checks to costly ones: the plan's shape, the probe's row bound, the sampled cost
// test, and only then the build sides, which run whole pipelines. After that it lays out the
// levels, drops columns nobody reads, and builds each level.
RouteResult<StreamJoinPlan> build_join_chain(const PhysPlan& left, const PhysPlan& right,
                                             const std::vector<NamePair>& keys, JoinKind kind, QueryCtx& ctx,
                                             OpUsage& usage) {
    std::vector<ChainStep> steps;
    const PhysPlan* scan = plan_join_chain(left, right, keys, kind, steps);
    if (!scan) return std::nullopt;
    // Planning went from the outermost join inwards, but blocks must pass the innermost join
    // first, because later keys may come from columns it adds.
    std::reverse(steps.begin(), steps.end());

    const Schema* scan_schema = nullptr;
    if (const auto* n = std::get_if<SourceKind::Native>(&scan->source.kind.v)) scan_schema = &n->schema;
    else if (const auto* p = std::get_if<SourceKind::Parquet>(&scan->source.kind.v)) scan_schema = &p->schema;
    if (!scan_schema) return std::nullopt;
    Schema fields = DV_TRY(lookup_fields(scan->source.columns, *scan_schema));

    auto opened = open_probe_scan(*scan);
    if (!opened) return std::nullopt;
    ProbeScan probe = DV_TRY(std::move(*opened));
    if (probe.bound < STREAM_JOIN_MIN_PROBE_ROWS) return std::nullopt;

    std::unique_ptr<BlockStages> stages = probe_stages(*scan);
    std::vector<Kind> field_kinds;
    for (const SchemaEntry& e : fields.entries) field_kinds.push_back(e.kind);
    SegmentSchema probe_out = DV_TRY(segment_schema(field_kinds, scan->source.columns, stages->map_stages));

    const auto* native = std::get_if<SourceKind::Native>(&scan->source.kind.v);
    if (native) {
        std::optional<uint64_t> builds = 0;
        // Sums the estimated rows of the build sides whose columns are carried. A single unknown
        // estimate clears the sum, and the chain then goes ahead without the cost test or the
        // sample.
        for (const ChainStep& s : steps) {
            if (s.kind != JoinKind::Inner && s.kind != JoinKind::Left) continue;
            auto r = estimate_rows(*s.build);
            if (!r) {
                builds.reset();
                break;
            }
            *builds = saturating_add(*builds, *r);
        }
        if (builds) {
            const uint64_t estimate = DV_TRY(estimate_probe_rows(*scan, *native, fields, probe.bound));
            if (stream_trace_enabled())
                std::fprintf(stderr, "[chain] probe~%llu builds=%llu\n", (unsigned long long)estimate,
                             (unsigned long long)*builds);
            if (!stream_join_pays(*builds, estimate)) return std::nullopt;
        }
        probe.source = DV_TRY(source_native(*native, scan->source.columns));
    }

    // Lay out the levels: probe columns first, then each build side's.
    const uint64_t probe_cols = probe_out.names.size();
    ChainLayout layout;
    layout.names = probe_out.names;
    layout.kinds = probe_out.kinds;
    JoinedOutput cur{probe_out.names, probe_out.kinds, {}};
    for (uint64_t i = 0; i < probe_cols; ++i) cur.positions.push_back(i);
    for (const ChainStep& step : steps) {
        std::vector<std::pair<uint64_t, uint64_t>> pairs;
        std::vector<uint64_t> probe_pos;
        // The first name of a key pair belongs to the left input and the second to the right, so
        // `probe_is_left` decides which one is looked up in the output so far and which in the
        // build side.
        for (const NamePair& k : step.keys) {
            auto at = name_position(cur.names, step.probe_is_left ? k.first : k.second);
            if (!at) return std::nullopt;
            probe_pos.push_back(cur.positions[*at]);
        }
        BuildSide side = DV_TRY(run_build_side(*step.build, step.keys.size() == 1 && step.kind == JoinKind::Inner, ctx,
                                               usage));
        for (size_t i = 0; i < step.keys.size(); ++i) {
            auto at = name_position(side_names(side), step.probe_is_left ? step.keys[i].second : step.keys[i].first);
            if (!at) return std::nullopt;
            pairs.emplace_back(*at, probe_pos[i]);
        }
        auto positions = add_build_side(side, pairs, step.kind, layout);
        if (!positions) return std::nullopt;
        // Other kinds add a level but no columns, so the output so far stands unchanged for the
        // next step.
        if (step.kind != JoinKind::Inner && step.kind != JoinKind::Left) continue;
        const Schema probe_schema = side_schema(cur.names, cur.kinds);
        const Schema build_schema = side_schema(side_names(side), side_kinds(side));
        // Output order follows the join's left and right, not probe and build, so both the schemas
        // and the positions are put back in that order.
        const Schema& ls = step.probe_is_left ? probe_schema : build_schema;
        const Schema& rs = step.probe_is_left ? build_schema : probe_schema;
        const std::vector<uint64_t>& lp = step.probe_is_left ? cur.positions : *positions;
        const std::vector<uint64_t>& rp = step.probe_is_left ? *positions : cur.positions;
        const KeySet right_keys = join_right_key_set(step.keys);
        auto joined = join_output_schema(ls, rs, right_keys);
        if (!joined) return std::nullopt;  // the ordinary join reports it
        // Mirrors the column order of the joined schema: left positions, then right positions
        // without the keys. Left 0, 1 and right 2, 3, 4 with the key at 2 give 0, 1, 3, 4. `lp`
        // and `rp` may refer to `cur.positions`, so `cur` is replaced only after this list is
        // complete.
        std::vector<uint64_t> mapped = lp;
        for (size_t i = 0; i < rs.entries.size() && i < rp.size(); ++i)
            if (!right_keys.contains(rs.entries[i].name)) mapped.push_back(rp[i]);
        if (mapped.size() != joined->entries.size()) return std::nullopt;
        JoinedOutput next;
        for (const SchemaEntry& e : joined->entries) next.names.push_back(e.name), next.kinds.push_back(e.kind);
        next.positions = std::move(mapped);
        cur = std::move(next);
    }

    // Keep what the output or a later level's key needs, and renumber.
    std::vector<uint8_t> needed(layout.names.size(), 0);
    for (uint64_t p : cur.positions) needed.at(p) = 1;
    for (const LevelSpec& l : layout.levels)
        for (const auto& kp : l.key_pairs) needed.at(kp.second) = 1;
    // The largest value marks a column that is not carried. Probe columns all keep their
    // positions, and needed build columns close up behind them. With 2 probe columns and a level
    // at 2, 3, 4 whose column 3 is unneeded, 2 stays 2, 4 becomes 3, and the next level starts at
    // 4.
    std::vector<uint64_t> renumbered(layout.names.size(), UINT64_MAX);
    for (uint64_t i = 0; i < probe_cols; ++i) renumbered[i] = i;
    uint64_t next = probe_cols;
    std::vector<std::vector<uint64_t>> kept(layout.levels.size());
    for (size_t li = 0; li < layout.levels.size(); ++li) {
        const LevelSpec& l = layout.levels[li];
        if (l.kind != JoinKind::Inner && l.kind != JoinKind::Left) continue;
        for (uint64_t c = 0; c < l.columns.size(); ++c)
            if (needed.at(l.first_position + c)) {
                renumbered[l.first_position + c] = next++;
                // `kept` holds column numbers within the level, in the same order as the new
                // positions are given out; the two must stay in step.
                kept[li].push_back(c);
            }
    }
    auto chain = std::make_shared<JoinChain>();
    for (size_t li = 0; li < layout.levels.size(); ++li) {
        const LevelSpec& l = layout.levels[li];
        auto probe_key = [&](size_t k) {
            const uint64_t r = renumbered.at(l.key_pairs[k].second);
            // Catches a key that refers to a column no level carries, before the marker value
            // could be used as a position.
            if (r == UINT64_MAX) stop("assertion failed: a level's probe key is carried");
            return r;
        };
        // Two functions cover every level: `plan_join_chain` admits one or two keys per join, and
        // a deferred join adds levels of exactly one.
        LevelBuild built = l.key_pairs.size() == 1
                               ? joinprobe_build_k1(l.columns, l.key_pairs[0].first, kept[li], probe_key(0), l.kind)
                               : joinprobe_build_k2(l.columns, l.key_pairs[0].first, l.key_pairs[1].first, kept[li],
                                                    probe_key(0), probe_key(1), l.kind);
        if (std::holds_alternative<LevelNotEligible>(built)) return std::nullopt;
        if (auto* e = std::get_if<EngineError>(&built)) return Result<StreamJoinPlan>(fail(std::move(*e)));
        chain->levels.push_back(std::move(std::get<std::unique_ptr<JoinLevel>>(built)));
    }
    for (uint64_t p : cur.positions) {
        const uint64_t r = renumbered.at(p);
        if (r == UINT64_MAX) stop("assertion failed: an output column is carried");
        chain->output.push_back(r);
    }
    // Copied here because `cur.kinds` is moved into the plan a few lines below.
    chain->output_kinds = cur.kinds;
    StreamJoinPlan plan;
    plan.stages = std::move(stages);
    plan.chain = std::move(chain);
    plan.kinds = std::move(cur.kinds);
    plan.names = std::move(cur.names);
    plan.source = std::move(probe.source);
    return Result<StreamJoinPlan>(std::move(plan));
}

// ---- the stream-join run ----

namespace {

uint64_t first_column_rows(const std::vector<CellRef>& cols) { return cols.empty() ? 0 : cols[0]->lanes; }

}  // namespace

RouteResult<PipelineOutput> run_stream_join(const PhysPlan& left, const PhysPlan& right,
                                            const std::vector<NamePair>& keys, JoinKind kind, QueryCtx& ctx,
                                            uint64_t workers, OpUsage& usage, ChainHandover* handover) {
    StreamJoinPlan sj;
    // If `asked` is set, the aggregate route has already tried to build this chain. An empty plan
    // then means there is nothing to stream, and building again would repeat its work; otherwise
    // the plan is taken out and the slot cleared so it is used once.
    if (handover && handover->asked) {
        if (!handover->plan) return std::nullopt;
        sj = std::move(*handover->plan);
        handover->plan.reset();
    } else {
        auto built = build_join_chain(left, right, keys, kind, ctx, usage);
        if (!built) return std::nullopt;
        if (!*built) return Result<PipelineOutput>(fail(std::move(*built).error()));
        sj = std::move(**built);
    }
    if (stream_trace_enabled()) std::fprintf(stderr, "[stream_join] levels=%zu\n", sj.chain->levels.size());
    const std::shared_ptr<const JoinChain> chain = sj.chain;
    std::vector<CellRef> cols = DV_TRY(sink_joinprobe(*sj.source, *sj.stages, chain, workers, ctx));
    add_op_counts(sj.stages->op_counts, usage);
    ctx.add_rows(first_column_rows(cols));
    return Result<PipelineOutput>(PipelineOutput{std::move(cols), std::move(sj.names), {}});
}

// ---- the fused join-aggregate route ----

namespace {

// The fused sink kinds: each lane probes the chain with its blocks and feeds
// the joined rows to its aggregate state. `M` is the aggregate's row of the
// table below: its sink and lane state, and how a lane starts, takes a block
// and finishes. Contiguous morsel ranges: First and float sums follow the
// input order, so the same worker count gives the same result.
template <class M>
struct JoinAggSinkKind {
    // The chain is shared by all lanes through a pointer to const, while each lane's state holds
    // its own aggregate.
    struct Spec {
        typename M::Sink sink;
        std::shared_ptr<const JoinChain> chain;
    };
    using State = typename M::State;
    using Output = std::vector<CellRef>;
    static constexpr bool ordered = true;
    // The braces fill the lane state by member order: the aggregate first, a default value second,
    // the chain third. A state type used with this template has to keep that order.
    static State new_state(const Spec& s) { return State{M::new_agg(s.sink), {}, s.chain}; }
    static Result<void> push(State& s, uint64_t, Block b) { return M::push(s, std::move(b)); }
    static Result<Output> finish(const Spec& s, std::vector<State> states, QueryCtx& ctx) {
        return M::finish(s.sink, std::move(states), ctx);
    }
};

struct JoinGroupVec {
    using Sink = GroupVecSink;
    using State = GroupVecJoinState;
    static constexpr auto new_agg = group_vec_new_table_state;
    static constexpr auto push = joinprobe_group_vec_push;
    static constexpr auto finish = group_vec_finish_slots;
};
struct JoinGlobalAgg {
    using Sink = GlobalAggSink;
    using State = GlobalAggJoinState;
    static constexpr auto new_agg = globalagg_new_state;
    static constexpr auto push = joinprobe_globalagg_push;
    // Wrapped only to fit the common signature, since the global finish takes no query context.
    static Result<std::vector<CellRef>> finish(const GlobalAggSink& sink, std::vector<State> states, QueryCtx&) {
        return globalagg_finish_slots(sink, std::move(states));
    }
};
using JoinGroupVecSinkKind = JoinAggSinkKind<JoinGroupVec>;
using JoinGlobalAggSinkKind = JoinAggSinkKind<JoinGlobalAgg>;

}  // namespace

// Feeds joined rows straight into an aggregate, without materialising the join. It accepts a join
// followed by any number of map stages and then a group-by or global aggregate; stages after the
// aggregate run as a separate plan over its result.
RouteResult<PipelineOutput> run_join_aggregate(const PhysPlan& plan, const SourceKind::Join& join, QueryCtx& ctx,
                                               uint64_t workers, OpUsage& usage, ChainHandover* handover) {
    if (plan.source.limit || !plan.source.conjuncts.empty()) return std::nullopt;
    std::vector<std::vector<MapStep>> maps;
    size_t at = 0;
    for (; at < plan.stages.size(); ++at) {
        const auto* m = std::get_if<Stage::Map>(&plan.stages[at].v);
        if (!m) break;
        maps.push_back(m->steps);
    }
    if (at == plan.stages.size()) return std::nullopt;
    const auto* group = std::get_if<Stage::GroupAgg>(&plan.stages[at].v);
    const auto* global = std::get_if<Stage::GlobalAgg>(&plan.stages[at].v);
    // A group-by whose aggregates the vectorised table cannot hold declines
    // below, once the sink is asked for, and the chain goes to the stream join.
    if (!global && !group) return std::nullopt;
    // Under a query budget a group-by takes the route that spills.
    if (group && ctx.memory_budget.load(std::memory_order_relaxed) != 0) return std::nullopt;

    // Set before building, so that `run_stream_join` does not build again even if no chain comes
    // out. The returns above leave it clear, and that run then builds its own.
    if (handover) handover->asked = true;
    auto built = build_join_chain(*join.left, *join.right, join.on, join.kind, ctx, usage);
    if (!built) return std::nullopt;
    if (!*built) return Result<PipelineOutput>(fail(std::move(*built).error()));
    StreamJoinPlan sj = std::move(**built);
    // Declining from here on hands the chain, untouched, to the stream-join run.
    auto decline = [&]() -> RouteResult<PipelineOutput> {
        // The map stages belong to this aggregate alone; left in place they would also apply to
        // the stream join's output. A decline is possible only before `parallel_run`, because the
        // source hands out each morsel once.
        sj.chain->post_maps.clear();
        sj.chain->post_names.clear();
        if (handover) handover->plan = std::move(sj);
        return std::nullopt;
    };
    // The map stages and the aggregate were planned against the source's column list, so the chain
    // must deliver the same names in the same order.
    if (sj.names != plan.source.columns) return decline();
    auto schema = segment_schema(sj.kinds, sj.names, maps);
    if (!schema) return decline();
    // Set while the chain is still reachable through a non-const pointer; the lanes see it as
    // const.
    sj.chain->post_maps = maps;
    sj.chain->post_names = sj.names;
    const std::shared_ptr<const JoinChain> chain = sj.chain;

    std::vector<CellRef> cols;
    std::vector<std::string> names;
    if (global) {
        GroupKinds kinds = DV_TRY(group_kinds_for(schema->kinds, {}, global->aggs));
        auto sink = globalagg_sink_new(global->aggs, kinds.inputs, ctx);
        if (!sink) return decline();
        JoinGlobalAggSinkKind::Spec spec{std::move(*sink), chain};
        std::vector<CellRef> raw =
            DV_TRY(parallel_run<JoinGlobalAggSinkKind>(*sj.source, *sj.stages, spec, workers, ctx));
        add_op_counts(*spec.sink.counts, usage);
        for (const AggSpec& a : global->aggs) names.push_back(a.name);
        // A global aggregate carries its own closing projection, which runs here on the finished
        // values and may change both names and columns.
        NamedColumns out = DV_TRY(apply_map_stage(std::move(raw), std::move(names), global->post));
        cols = std::move(out.columns);
        names = std::move(out.names);
    } else {
        GroupKinds kinds = DV_TRY(group_kinds_for(schema->kinds, group->keys, group->aggs));
        auto sink = group_vec_sink_new(group->keys, group->aggs, kinds, true, query_memory_budget(ctx));
        if (!sink) return decline();
        JoinGroupVecSinkKind::Spec spec{std::move(*sink), chain};
        cols = DV_TRY(parallel_run<JoinGroupVecSinkKind>(*sj.source, *sj.stages, spec, workers, ctx));
        add_op_counts(*spec.sink.counts, usage);
        names = group_output_names(group->keys, group->aggs);
    }
    add_op_counts(sj.stages->op_counts, usage);
    add_op_counts(*chain->post_counts, usage);
    ctx.add_rows(first_column_rows(cols));
    if (at + 1 == plan.stages.size()) return Result<PipelineOutput>(PipelineOutput{std::move(cols), std::move(names), {}});

    CellRef table = DV_TRY_K(table_from_columns(names, std::move(cols)));
    PhysPlan rest;
    rest.source.kind.v = SourceKind::Table{std::move(table)};
    rest.source.columns = names;
    // Skips the map stages already run in the lanes and the aggregate itself. For Map, GroupAgg,
    // Map the aggregate is at 1, so only the last Map remains.
    rest.stages.assign(plan.stages.begin() + at + 1, plan.stages.end());
    rest.schema = plan.schema;
    PipelineOutput out = DV_TRY(run_pipeline(rest, ctx));
    add_op_usage(out.op_usage, usage);
    // These counts are in `usage` already, so the returned output carries none, as on this
    // function's other successful return.
    out.op_usage = {};
    return Result<PipelineOutput>(std::move(out));
}

}  // namespace dravik
