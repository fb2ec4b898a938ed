// The logical plan: scan sources, the ten plan node kinds, the lazy plan (a
// plan or the error that stopped building it), output schemas, the checked
// constructors behind the lazy-frame methods and the group-by construction.
//
// A plan is a value: every node owns its children (one heap node per child),
// copies are deep except for a Table source's cell and a Shared source's plan
// handle, which are shared by count. Like expressions, plan nodes carry their
// nesting depth and refuse to nest past MAX_PLAN_DEPTH, so the recursive walks
// of the optimizer, lowering and explain text stay within a worker's stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/kinds.h"
#include "plan/expr.h"
#include "plan/ops.h"
#include "plan/schema.h"

namespace dravik {

// The deepest plan a constructor accepts (a scan has depth 1).
inline constexpr uint32_t MAX_PLAN_DEPTH = 1000;

struct SortKey {
    std::string name;
    bool descending = false;
    bool operator==(const SortKey&) const = default;
};

// Options of a CSV scan; the defaults are those of the Python scan_csv.
struct CsvOptions {
    uint8_t delimiter = ',';
    bool has_header = true;
    uint64_t infer_rows = 1024;
    std::vector<std::pair<std::string, Kind>> kind_overrides;
    bool operator==(const CsvOptions&) const = default;
};

using NamePair = std::pair<std::string, std::string>;

class Plan;
class LazyPlan;
struct QueryCtx;

// Where the rows of a Scan come from.
struct ScanSource {
    struct Table { CellRef table; };
    struct Csv { std::string path; CsvOptions options; Schema schema; };
    struct Native { std::string path; Schema schema; };
    struct Parquet { std::string path; Schema schema; };
    struct Dataset { std::string path; Schema schema; uint32_t column_index = 0; };
    // A sub-plan that occurs more than once in a query, computed once.
    struct Shared { std::shared_ptr<const Plan> plan; uint64_t id = 0; };

    std::variant<Table, Csv, Native, Parquet, Dataset, Shared> v;

    template <class T>
    const T* as() const { return std::get_if<T>(&v); }
    // "table", "csv", "native", "parquet", "dataset" or "shared#{id}".
    std::string display() const;
};

// Owning pointer to one child plan; copies deeply. Null only after a move.
class PlanBox {
public:
    explicit PlanBox(Plan p);
    PlanBox(const PlanBox& o);
    PlanBox(PlanBox&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PlanBox& operator=(const PlanBox& o);
    PlanBox& operator=(PlanBox&& o) noexcept;
    ~PlanBox();

    const Plan& operator*() const { return *p_; }
    const Plan* operator->() const { return p_; }
    const Plan& get() const { return *p_; }
    Plan take() &&;

private:
    // Frees a detached plan with an explicit work list instead of recursion.
    static void release_tree(Plan* root);
    Plan* p_;
};

enum class PlanTag : uint8_t { Scan = 0, Select, WithColumns, Filter, GroupBy, Sort, Slice, Join, JoinAsof, Union };

class Plan {
public:
    struct Scan {
        std::optional<uint64_t> limit;
        Schema schema;
        std::optional<std::vector<std::string>> columns;
        ScanSource source;
        std::optional<Expr> predicate;
    };
    struct Select { std::vector<Expr> exprs; PlanBox input; };
    struct WithColumns { std::vector<Expr> exprs; PlanBox input; };
    struct Filter { Expr predicate; PlanBox input; };
    struct GroupBy { std::vector<Expr> keys; std::vector<Expr> aggs; PlanBox input; };
    struct Sort { std::vector<SortKey> keys; PlanBox input; };
    struct Slice { PlanBox input; uint64_t offset; uint64_t len; };
    struct Join { std::vector<NamePair> on; PlanBox left; PlanBox right; JoinKind kind; };
    struct JoinAsof {
        std::optional<int64_t> tolerance;
        std::string left_on;
        std::string right_on;
        std::vector<NamePair> by;
        PlanBox left;
        PlanBox right;
        AsofStrategy strategy;
    };
    struct Union { std::vector<Plan> inputs; };

    // Alternative index == PlanTag.
    using Node = std::variant<Scan, Select, WithColumns, Filter, GroupBy, Sort, Slice, Join, JoinAsof, Union>;

    // Deep copy with one small frame per level; children are released without
    // recursion (see PlanBox).
    Plan(const Plan& o);
    Plan(Plan&&) noexcept = default;
    Plan& operator=(const Plan& o) {
        if (this != &o) *this = Plan(o);
        return *this;
    }
    Plan& operator=(Plan&&) noexcept = default;
    ~Plan() = default;

    PlanTag tag() const { return PlanTag(node_.index()); }
    const Node& node() const { return node_; }
    template <class T>
    const T* as() const { return std::get_if<T>(&node_); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(node_); }
    uint32_t depth() const { return depth_; }
    Node into_node() && { return std::move(node_); }

    // Wraps a node without type checks (optimizer, decoder, table scans);
    // fails only when it would nest deeper than MAX_PLAN_DEPTH.
    static KernelResult<Plan> make(Node node);
    // A Scan with no limit, projection or predicate.
    static KernelResult<Plan> scan(Schema schema, ScanSource source);
    // A CSV file scan with the schema inferred from its header and first
    // records; the reader's error is kept in the lazy plan.
    static LazyPlan scan_csv(std::string_view path, CsvOptions options);
    // A native table or dataset scan with the schema of its manifest; a failed
    // read is kept in the lazy plan.
    static LazyPlan scan_native(std::string_view path);
    // A columnar interchange scan with the schema of the path's first file;
    // a failed read is kept in the lazy plan.
    static LazyPlan scan_parquet(std::string_view path);

    // ---- checked constructors: inputs are taken over; Type on a bad plan ----
    static KernelResult<Plan> select(Plan input, std::vector<Expr> exprs);
    static KernelResult<Plan> with_columns(Plan input, std::vector<Expr> exprs);
    static KernelResult<Plan> filter(Plan input, Expr predicate);
    static KernelResult<Plan> sort(Plan input, std::vector<SortKey> keys);
    static KernelResult<Plan> slice(Plan input, uint64_t offset, uint64_t len);
    static KernelResult<Plan> union_(std::vector<Plan> inputs);
    static KernelResult<Plan> join(Plan left, Plan right, std::vector<NamePair> on, JoinKind kind);
    static KernelResult<Plan> join_asof_with(Plan left, Plan right, NamePair on, std::vector<NamePair> by,
                                             AsofStrategy strategy, std::optional<int64_t> tolerance);
    // The GroupBy node (or a Select over it when aggregates are combined with
    // arithmetic); validation failures are Column(message).
    static KernelResult<Plan> group_by(Plan input, std::vector<Expr> keys, std::vector<Expr> aggs);

private:
    friend class PlanBox;
    Plan(Node node, uint32_t depth) : node_(std::move(node)), depth_(depth) {}
    Node node_;
    uint32_t depth_;
};

// The payload of a lazy frame: a plan, or the engine error that stopped
// building it (kept through every later builder, first error winning).
class LazyPlan {
public:
    LazyPlan(Plan p) : state_(std::move(p)) {}
    LazyPlan(EngineError e) : state_(std::unexpected(std::move(e))) {}
    // A constructor result, its KernelError converted by the fixed mapping.
    static LazyPlan from(KernelResult<Plan> r) {
        if (r) return LazyPlan(std::move(*r));
        return LazyPlan(r.error().to_engine());
    }

    bool is_error() const { return !state_.has_value(); }
    const Plan& plan() const { return *state_; }

    // ---- lazy-frame operations (plan/lazy.cpp): builders store their errors,
    // a stored error passes through unchanged, the first error winning ----
    static LazyPlan select(LazyPlan plan, std::vector<Expr> exprs);
    static LazyPlan with_columns(LazyPlan plan, std::vector<Expr> exprs);
    static LazyPlan filter(LazyPlan plan, Expr predicate);
    static LazyPlan agg(LazyPlan plan, std::vector<Expr> keys, std::vector<Expr> aggs);
    static LazyPlan sort(LazyPlan plan, std::vector<SortKey> keys);
    static LazyPlan top_k(LazyPlan plan, uint64_t k, const std::vector<std::string_view>& by);
    static LazyPlan bottom_k(LazyPlan plan, uint64_t k, const std::vector<std::string_view>& by);
    static LazyPlan slice(LazyPlan plan, uint64_t offset, uint64_t len);
    static LazyPlan join(LazyPlan left, LazyPlan right, std::vector<NamePair> on, JoinKind kind);
    static LazyPlan join_asof(LazyPlan left, LazyPlan right, NamePair on, std::vector<NamePair> by,
                              AsofStrategy strategy, std::optional<int64_t> tolerance);
    static LazyPlan concat(std::vector<LazyPlan> frames);
    static LazyPlan drop_nulls(LazyPlan plan, const std::vector<std::string_view>& subset);
    // Optimise and run: with a fresh all-zero context, or the caller's record.
    static Result<CellRef> collect(LazyPlan plan);
    static Result<CellRef> collect_with(LazyPlan plan, QueryCtx& ctx);
    // The optimised plan's explain text; the receiver is only read.
    static Result<std::string> explain(const LazyPlan& plan);
    const EngineError& error() const { return state_.error(); }
    const Result<Plan>& result() const { return state_; }
    Result<Plan> into_result() && { return std::move(state_); }

private:
    Result<Plan> state_;
};

// The message of a plan built past MAX_PLAN_DEPTH (KernelError Column).
std::string plan_depth_message();

// ---- output schemas ----
KernelResult<Schema> plan_schema(const Plan& plan);

// Borrowed names, hashed for membership tests.
using KeySet = std::unordered_set<std::string_view>;
// The right name of every on pair.
KeySet join_right_key_set(const std::vector<NamePair>& on);
// Left columns, then the right columns that are not keys, a right name that the
// left schema has suffixed "_right"; Type when an output name repeats.
KernelResult<Schema> join_output_schema(const Schema& left, const Schema& right, const KeySet& keys);
// (output name, right column name) of every kept right column, in right order.
std::vector<NamePair> join_right_output_names(const Schema& left, const Schema& right, const KeySet& keys);

// Debug text of a sort key: SortKey { name: "a", descending: false }.
void debug_append(std::string& out, const SortKey& key);

}  // namespace dravik
