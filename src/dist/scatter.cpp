// Scatter-gather planning: where a plan is cut, whether the cut's input
// divides into row slices of a dominant native table or key partitions of an
// Int-keyed join, and the copies of the input that each task runs. A division
// passes only through row-wise nodes (projections and filters without
// windows or aggregates, and joins), so every task computes exactly the rows
// of its slice or partition.
#include "dist/scatter.h"

#include "io/native/manifest.h"
#include "net/client.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// Decides how a query is spread over workers and drives the run from start to end.
// collect_distributed calls distribute_plan, which finds the cut with cut_walk, splits its
// aggregates, has divide_input make one input copy per task, and passes the encoded tasks on for
// execution and merging. Scans and joins chosen during the search are kept as pointers and
// recognised again by address while the plan is copied, so the original plan must stay alive and
// in place throughout. A Type error, such as the one made here, means falling back to a local run;
// other errors reach the caller.
std::unexpected<EngineError> run_locally() { return fail(EngineError::type()); }

// Windows and aggregates look at other rows, so their results over a slice would differ from those
// over the whole input. An empty list counts as row-wise.
bool row_wise(const std::vector<Expr>& exprs) {
    for (const Expr& e : exprs)
        if (expr_has_window(e) || expr_has_agg(e)) return false;
    return true;
}

// The row-wise node's expressions, or null for any other node kind.
const std::vector<Expr>* projection_exprs(const Plan& p) {
    // The expressions are not checked here; division_blocked and shuffle_joins use the result just
    // to recognise the node kind.
    if (const auto* s = p.as<Plan::Select>()) return &s->exprs;
    if (const auto* w = p.as<Plan::WithColumns>()) return &w->exprs;
    return nullptr;
}

// Select, WithColumns or Filter whose expressions are all row-wise: its input.
const Plan* row_wise_input(const Plan& p) {
    // Null can mean either another node kind or an expression that is not row-wise;
    // division_blocked tells the two apart.
    if (const auto* s = p.as<Plan::Select>()) return row_wise(s->exprs) ? &*s->input : nullptr;
    if (const auto* w = p.as<Plan::WithColumns>()) return row_wise(w->exprs) ? &*w->input : nullptr;
    if (const auto* f = p.as<Plan::Filter>())
        return expr_has_window(f->predicate) || expr_has_agg(f->predicate) ? nullptr : &*f->input;
    return nullptr;
}

// Whether the walk of a division from this input meets a node that is not
// row-wise: a projection or filter with a window or aggregate, or a group-by.
bool division_blocked(const Plan& p) {
    // Mirrors the path taken by candidates: through row-wise nodes, into the left side of a join,
    // and into the right side for inner joins alone.
    if (p.is<Plan::GroupBy>()) return true;
    if (projection_exprs(p) || p.is<Plan::Filter>()) {
        const Plan* in = row_wise_input(p);
        return !in || division_blocked(*in);
    }
    if (const auto* j = p.as<Plan::Join>())
        return division_blocked(*j->left) || (j->kind == JoinKind::Inner && division_blocked(*j->right));
    // Scans, unions and the other kinds end the walk without being blocked. An input may thus fail
    // to divide, for instance because no table dominates, and still not be blocked.
    return false;
}

// Row count from the table's manifest. A source that is not native or a manifest that cannot be
// read gives none, so such a scan is no candidate and adds nothing to the total.
std::optional<uint64_t> native_rows(const Plan::Scan& s) {
    const auto* n = s.source.as<ScanSource::Native>();
    if (!n) return std::nullopt;
    auto m = read_manifest(n->path);
    if (!m) return std::nullopt;
    return m->total_rows;
}

// Collects the native scans that could be sliced without changing the combined result. A node that
// is neither row-wise, a join nor a scan adds nothing, and nothing below it is looked at.
void candidates(const Plan& p, std::vector<DominantScan>& out) {
    if (const Plan* in = row_wise_input(p)) return candidates(*in, out);
    if (const auto* j = p.as<Plan::Join>()) {
        candidates(*j->left, out);
        // The right side is entered for inner joins only. Slicing the right side of a semi join
        // could let one left row match in several tasks and be returned more than once.
        if (j->kind == JoinKind::Inner) candidates(*j->right, out);
        return;
    }
    if (const auto* s = p.as<Plan::Scan>()) {
        // With a limit the scan may return fewer rows than the manifest states, so ranges computed
        // from that total would not fit it.
        if (s->limit) return;
        if (auto rows = native_rows(*s)) out.push_back({&p, *rows});
    }
}

bool divides(const Plan& input) { return dominant_native_scan(input) || find_shuffle_join(input); }

bool all_aggregates(const Plan::Select& s) {
    // Without this test an empty select would pass the loop and count as an aggregation.
    if (s.exprs.empty()) return false;
    for (const Expr& e : s.exprs) {
        const Expr* x = &e;
        if (const auto* a = x->as<Expr::Alias>()) x = &*a->inner;
        if (!x->is<Expr::Agg>()) return false;
    }
    return true;
}

// find_cut, also telling whether an aggregation was found whose input could
// not be divided because of a node that is not row-wise.
std::optional<Cut> cut_walk(const Plan& plan, bool& blocked) {
    Cut cut;
    blocked = false;
    for (const Plan* p = &plan;;) {
        switch (p->tag()) {
            case PlanTag::Sort:
                cut.stack.push_back(p);
                p = &*p->as<Plan::Sort>()->input;
                continue;
            case PlanTag::Slice:
                cut.stack.push_back(p);
                p = &*p->as<Plan::Slice>()->input;
                continue;
            case PlanTag::Select: {
                const auto& s = *p->as<Plan::Select>();
                if (all_aggregates(s)) {
                    if (divides(*s.input)) {
                        cut.node = p;
                        return cut;
                    }
                    blocked = division_blocked(*s.input);
                }
                // A select that is no usable cut is replayed locally, and the search goes on below
                // it. In a sum over the output of a group-by, the outer select is stacked here and
                // the group-by may become the cut.
                cut.stack.push_back(p);
                p = &*s.input;
                continue;
            }
            case PlanTag::GroupBy: {
                const Plan& input = *p->as<Plan::GroupBy>()->input;
                if (divides(input)) {
                    cut.node = p;
                    return cut;
                }
                // The search ends at a group-by that does not divide. The flag then decides in
                // distribute_plan between a local run and sending the whole plan to one worker.
                blocked = division_blocked(input);
                return std::nullopt;
            }
            // Other nodes, such as a filter above the aggregation, end the search, since
            // merge_plan could not replay them.
            default: return std::nullopt;
        }
    }
}

// A copy of the node whose inputs are f(original input); f sees the
// original children, so it can recognise a node by its address.
template <class F>
KernelResult<Plan> map_inputs(const Plan& p, F&& f) {
    // The node is copied first and its children are then replaced, so the fields that are not
    // inputs carry over unchanged.
    Plan::Node node = p.node();
    KernelResult<void> ok = std::visit(
        [&](auto& n) -> KernelResult<void> {
            using T = std::decay_t<decltype(n)>;
            // The copy n may hold its children at new addresses, so f is given those of the
            // original node, where the address comparisons hold.
            const T& orig = std::get<T>(p.node());
            if constexpr (requires { n.input; }) {
                // The branch is chosen by field name: one input, a left and right pair, or a
                // union's list. A node with none of these, such as a scan, stays a plain copy.
                n.input = PlanBox(DV_TRY(f(*orig.input)));
            } else if constexpr (requires { n.left; }) {
                n.left = PlanBox(DV_TRY(f(*orig.left)));
                n.right = PlanBox(DV_TRY(f(*orig.right)));
            } else if constexpr (std::is_same_v<T, Plan::Union>) {
                for (size_t k = 0; k < n.inputs.size(); ++k) n.inputs[k] = DV_TRY(f(orig.inputs[k]));
            }
            return {};
        },
        node);
    DV_TRY_VOID(ok);
    return Plan::make(std::move(node));
}

}  // namespace

// ---------------------------------------------------------------- the cut

std::optional<Cut> find_cut(const Plan& plan) {
    bool blocked = false;
    // The blocked flag is dropped; distribute_plan calls cut_walk directly to get it.
    return cut_walk(plan, blocked);
}

// Picks the largest sliceable scan and accepts it if it outweighs the other native tables together
// by at least eight to one. Each task reads the remaining tables in full, so these have to be
// small by comparison.
std::optional<DominantScan> dominant_native_scan(const Plan& plan) {
    std::vector<DominantScan> found;
    candidates(plan, found);
    if (found.empty()) return std::nullopt;
    DominantScan best = found.front();
    for (const DominantScan& c : found)
        if (c.rows >= best.rows) best = c;
    // The total also covers scans that are no candidates, such as limited ones or those on the
    // right of a semi join, so a large one of these can rule out slicing.
    uint64_t total = total_native_rows(plan);
    uint64_t rest = total > best.rows ? total - best.rows : 0;
    // M >= 8 (T - M), written without overflow.
    if (rest > best.rows / 8) return std::nullopt;
    return best;
}

uint64_t total_native_rows(const Plan& plan) {
    uint64_t total = 0;
    // The lambda receives itself as an argument because it cannot name itself in its own body.
    auto walk = [&](auto& self, const Plan& p) -> void {
        if (const auto* s = p.as<Plan::Scan>()) {
            if (auto rows = native_rows(*s)) total += *rows;
            // Tables behind a shared source are counted too, once for each place the source
            // appears.
            if (const auto* sh = s->source.as<ScanSource::Shared>()) self(self, *sh->plan);
            return;
        }
        std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                if constexpr (requires { n.input; }) {
                    self(self, *n.input);
                } else if constexpr (requires { n.left; }) {
                    self(self, *n.left);
                    self(self, *n.right);
                } else if constexpr (std::is_same_v<T, Plan::Union>) {
                    for (const Plan& in : n.inputs) self(self, in);
                }
            },
            p.node());
    };
    walk(walk, plan);
    return total;
}

bool join_key_is_int(const Plan& side, const std::string& key) {
    // If the schema cannot be derived, the key counts as not Int and the join is not partitioned.
    auto s = plan_schema(side);
    if (!s) return false;
    const SchemaEntry* e = s->find(key);
    return e && e->kind == Kind::Int;
}

// Returns the join's own node, since shuffle_joins later looks for that address. Both keys must be
// Int because partition_predicate computes remainders of them.
const Plan* find_shuffle_join(const Plan& plan) {
    const Plan* p = &plan;
    while (const Plan* in = row_wise_input(*p)) p = in;
    const auto* j = p->as<Plan::Join>();
    if (!j || (j->kind != JoinKind::Inner && j->kind != JoinKind::Semi) || j->on.size() != 1) return nullptr;
    if (!join_key_is_int(*j->left, j->on[0].first) || !join_key_is_int(*j->right, j->on[0].second)) return nullptr;
    return p;
}

// ---------------------------------------------------------------- division

KernelResult<Plan> slice_scan_plan(const Plan& plan, const Plan* scan, uint64_t offset, uint64_t len) {
    // Wraps the chosen scan in a slice; nodes above it are rebuilt by map_inputs, and other scans
    // are returned whole. Each task therefore joins its slice of the large table with the complete
    // small ones.
    if (&plan == scan) return Plan::make(Plan::Slice{PlanBox(plan), offset, len});
    if (plan.is<Plan::Scan>()) return plan;
    return map_inputs(plan, [&](const Plan& in) { return slice_scan_plan(in, scan, offset, len); });
}

// Selects the rows of partition i out of n as ((key % n) + n) % n == i. The added n brings
// negative remainders into the range 0 to n - 1: for key -4 and n = 3 the remainder -1 becomes 2,
// so the row belongs to partition 2.
KernelResult<Expr> partition_predicate(uint64_t n, uint64_t i, const std::string& key) {
    auto lit = [](uint64_t v) { return Expr::lit(Literal::int_(int64_t(v))); };
    Expr inner = DV_TRY(Expr::rem(Expr::col(key), lit(n)));
    Expr shifted = DV_TRY(Expr::add(std::move(inner), lit(n)));
    Expr part = DV_TRY(Expr::rem(std::move(shifted), lit(n)));
    return Expr::eq(std::move(part), lit(i));
}

KernelResult<Plan> shuffle_joins(const Plan& plan, const Plan* join, uint64_t i, uint64_t n) {
    if (&plan == join) {
        const auto* j = plan.as<Plan::Join>();
        if (!j) stop_unreachable("shuffle targets are joins");
        if (j->on.size() != 1) stop_unreachable("single-pair checked");
        // Both sides are filtered with the same n and i, so equal keys meet in the same task and
        // each pair is found once. Each task still evaluates both inputs before filtering them.
        Plan left = DV_TRY(Plan::filter(*j->left, DV_TRY(partition_predicate(n, i, j->on[0].first))));
        Plan right = DV_TRY(Plan::filter(*j->right, DV_TRY(partition_predicate(n, i, j->on[0].second))));
        return Plan::make(Plan::Join{j->on, PlanBox(std::move(left)), PlanBox(std::move(right)), j->kind});
    }
    // find_shuffle_join passed nothing but projections and filters on its way to the join, so
    // another kind here means that the join pointer does not belong to this plan.
    if (!projection_exprs(plan) && !plan.is<Plan::Filter>()) stop_unreachable("shuffle targets are joins");
    return map_inputs(plan, [&](const Plan& in) { return shuffle_joins(in, join, i, n); });
}

std::vector<std::pair<uint64_t, uint64_t>> slice_ranges(uint64_t rows, uint64_t workers) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // Aims at four ranges per worker, so that a fast worker can take more tasks while a slow one
    // is still busy.
    uint64_t u = 4 * workers;
    if (rows == 0 || u == 0) return out;
    // Rounds up without the overflow that adding u - 1 to rows could cause. With 2 workers u is 8,
    // and 100001 rows give 12500 plus 1.
    uint64_t c = rows / u + (rows % u != 0);
    // Rounding up to a multiple of BLOCK_LANES makes each range start on such a multiple.
    c = (c + BLOCK_LANES - 1) / BLOCK_LANES * BLOCK_LANES;
    // The rounding can use up the rows before u ranges are made, so there may be fewer; the last
    // one is shortened to the rows left.
    for (uint64_t k = 0; k < u && k * c < rows; ++k) out.emplace_back(k * c, std::min(c, rows - k * c));
    return out;
}

Result<std::vector<Plan>> divide_input(const Plan& input, uint64_t workers) {
    std::vector<Plan> out;
    // Slicing is tried first, since partitioning a join makes each task go through both of its
    // inputs.
    if (auto d = dominant_native_scan(input)) {
        for (auto [offset, len] : slice_ranges(d->rows, workers))
            out.push_back(DV_TRY_K(slice_scan_plan(input, d->scan, offset, len)));
        return out;
    }
    if (const Plan* j = find_shuffle_join(input)) {
        // One partition per worker address, unlike the several ranges per worker used for slices.
        for (uint64_t i = 0; i < workers; ++i) out.push_back(DV_TRY_K(shuffle_joins(input, j, i, workers)));
        return out;
    }
    return run_locally();
}

// ---------------------------------------------------------------- entry

Result<CellRef> distribute_plan(const Plan& plan, const std::vector<std::string>& addrs, QueryCtx& ctx) {
    if (addrs.empty()) return run_locally();
    // With a single worker there is nothing to merge, so the plan is sent whole and uncut.
    if (addrs.size() == 1) return run_on_worker(addrs[0], plan, ctx);
    bool blocked = false;
    std::optional<Cut> cut = cut_walk(plan, blocked);
    if (!cut) {
        if (blocked) return run_locally();
        // The encoding is made just to see whether the plan can be sent at all; its result is
        // discarded.
        if (!encode_plan(plan)) return run_locally();
        return run_on_worker(addrs[0], plan, ctx);
    }
    CutSplit split = DV_TRY(split_cut(*cut->node));
    // Refers into the caller's plan without copying, so the addresses found by divide_input match
    // during the rewrite.
    const Plan& input = cut->node->is<Plan::GroupBy>() ? *cut->node->as<Plan::GroupBy>()->input
                                                        : *cut->node->as<Plan::Select>()->input;
    std::vector<Plan> subs = DV_TRY(divide_input(input, addrs.size()));
    std::vector<WireBuf> tasks;
    tasks.reserve(subs.size());
    for (Plan& sub : subs) {
        Plan wp = DV_TRY(worker_plan(split, std::move(sub)));
        tasks.push_back(DV_TRY_K(encode_plan(wp)));
    }
    std::vector<CellRef> replies = DV_TRY(run_tasks_on_workers(addrs, tasks, ctx));
    Plan merge = DV_TRY(merge_plan(split, *cut, std::move(replies)));
    return LazyPlan::collect(LazyPlan(std::move(merge)));
}

Result<CellRef> collect_distributed(LazyPlan plan, const std::vector<std::string>& addrs, QueryCtx& ctx) {
    if (plan.is_error()) return fail(plan.error());
    // The plan is passed by reference and stays intact, so it can still be moved into the local
    // run below.
    Result<CellRef> r = distribute_plan(plan.plan(), addrs, ctx);
    // Success and errors other than Type are final. A Type error that comes from planning or
    // execution itself also leads to the local run, which then reports its own outcome.
    if (r || r.error().variant() != EngineError::Variant::Type) return r;
    return LazyPlan::collect_with(std::move(plan), ctx);
}

}  // namespace dravik
