// The physical plan: what lowering hands the pipeline driver. A source (with
// the columns, pushed-down conjuncts and row limit it applies) and the stages
// that run on its rows, in order. Row-wise expressions travel as compiled
// `Program`s against the column set each stage sees; only expressions that
// hold window functions stay `Expr` trees. Plain owned data: nothing here
// changes after lowering.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "exec/program.h"
#include "plan/expr.h"
#include "plan/ops.h"
#include "plan/plan.h"
#include "plan/schema.h"

namespace dravik {

struct PhysPlan;

// A bound of a pruning range: Date, Timestamp and Time literals become Int.
struct RangeBound {
    std::variant<int64_t, double, std::string> v;
    bool operator==(const RangeBound&) const = default;
};

// What every row a scan predicate keeps satisfies on one column.
struct ColumnRange {
    std::string name;
    std::optional<RangeBound> lower;
    std::optional<RangeBound> upper;
    std::optional<RangeBound> not_equal;
    bool operator==(const ColumnRange&) const = default;
};

struct SourceKind {
    struct Table {
        CellRef table;
    };
    struct Csv {
        std::optional<uint64_t> limit;  // applied by the reader itself
        std::string path;
        CsvOptions options;
        Schema schema;
    };
    struct NativeRange {
        uint64_t offset;
        uint64_t count;
    };
    struct Native {
        std::optional<NativeRange> range;
        std::string path;
        Schema schema;
    };
    struct Parquet {
        std::string path;
        Schema schema;
        std::vector<ColumnRange> ranges;
    };
    struct Dataset {
        std::string path;
        Schema schema;
        uint32_t column_index = 0;  // from the dataset manifest, handed on unchanged
        std::vector<ColumnRange> ranges;
    };
    struct Join {
        std::vector<NamePair> on;
        std::unique_ptr<PhysPlan> left;
        std::unique_ptr<PhysPlan> right;
        JoinKind kind;
    };
    struct JoinAsof {
        std::optional<int64_t> tolerance;
        std::string left_on;
        std::string right_on;
        std::vector<NamePair> by;
        std::unique_ptr<PhysPlan> left;
        std::unique_ptr<PhysPlan> right;
        AsofStrategy strategy;
    };
    struct Union {
        std::vector<PhysPlan> inputs;
    };
    // The order the driver and source materialisation switch on.
    std::variant<Table, Csv, Native, Parquet, Dataset, Join, JoinAsof, Union> v;
};

struct PhysSource {
    std::optional<uint64_t> limit;  // rows leaving the source, after the conjuncts
    SourceKind kind;
    std::vector<std::string> columns;
    // The scan predicate split on And, compiled against `columns`.
    std::vector<Program> conjuncts;
};

struct MapStep {
    struct Filter {
        Program predicate;
    };
    struct Project {
        std::vector<std::pair<std::string, Program>> exprs;
        bool select = false;  // true: the results are the new column set
    };
    std::variant<Filter, Project> v;
};

// One aggregate output for the aggregate sinks.
struct AggSpec {
    // An AggFn, or the pair aggregate (Corr).
    std::variant<AggFn, PairAggFn> agg;
    std::string name;
    Program input;
    std::optional<Program> second;  // the second input of the pair aggregate
    Kind kind;
};

struct Stage {
    struct WindowFilter {
        Expr predicate;
    };
    struct Window {
        std::vector<std::pair<std::string, Expr>> exprs;
        bool select = false;
    };
    struct Map {
        std::vector<MapStep> steps;
    };
    struct GroupAgg {
        std::vector<std::pair<std::string, Program>> keys;
        std::vector<AggSpec> aggs;
    };
    struct Sort {
        std::vector<SortKey> keys;
    };
    struct Slice {
        uint64_t offset;
        uint64_t len;
    };
    struct GlobalAgg {
        std::vector<AggSpec> aggs;
        // Final outputs from the aggregate columns (in the order of aggs).
        std::optional<std::vector<std::pair<std::string, Program>>> post;
    };
    std::variant<WindowFilter, Window, Map, GroupAgg, Sort, Slice, GlobalAgg> v;
};

struct PhysPlan {
    PhysSource source;
    std::vector<Stage> stages;
    Schema schema;
};

}  // namespace dravik
