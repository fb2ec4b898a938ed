// Constant folding: arithmetic, comparisons, logic, negation and casts over
// literals become literals (with the results the column kernels give at run
// time), a few identities drop a neutral operand, double negation goes, and a
// Filter whose predicate folds to true disappears. First pass of every round.
#pragma once

#include <optional>

#include "plan/expr.h"
#include "plan/plan.h"

namespace dravik {

// The input schema of the node whose expressions are folded, computed on first
// use: only the identities need it, to keep an expression's kind unchanged.
// Without a schema no identity applies.
class FoldSchema {
public:
    FoldSchema() = default;
    explicit FoldSchema(const Schema* schema) : schema_(schema) {}
    explicit FoldSchema(const Plan* input) : input_(input) {}
    const Schema* get();

private:
    const Schema* schema_ = nullptr;
    const Plan* input_ = nullptr;
    std::optional<Schema> computed_;
};

Expr fold_constants(Expr e, FoldSchema& schema);
inline Expr fold_constants(Expr e, const Schema& schema) {
    FoldSchema s(&schema);
    return fold_constants(std::move(e), s);
}
// Every expression of the plan folded; never fails.
Plan fold_plan_constants(Plan plan);

}  // namespace dravik
