// In-place changes of a frame: delete and update by a `where` predicate,
// append of another frame's rows, and the upsert of a batch by key. Each
// evaluates through the query path, rebuilds only the blocks it touches and
// commits one new table at the end; on any error the frame's table is the
// same cell as before.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blocks/error.h"
#include "frame/frame.h"
#include "plan/expr.h"

namespace dravik {

Result<void> delete_where(Frame& frame, Expr where);
// `set`: (column name, value expression) in the caller's order; a name that
// is no column is Shape, before anything is evaluated.
Result<void> update_where(Frame& frame, Expr where, std::vector<std::pair<std::string, Expr>> set);

// Same names in the same order (else Shape), same kinds (else Type).
Result<void> check_same_schema(const Frame& a, const Frame& b);
// Appends `other`'s rows; full leading blocks stay shared, the rest is
// re-encoded into full blocks and one last partial block.
Result<void> append_frame(Frame& frame, const Frame& other);

// Batch rows whose key occurs in the frame overwrite every frame row with that
// key (the last batch row of a key wins); the others are appended in order of
// their key's last batch occurrence.
Result<void> upsert_frame(Frame& frame, const Frame& batch, const std::vector<std::string>& on);

// The key bytes of rows start .. n-1 of the table over the named columns; with
// `nulls_are_errors` a null key value is Type. An unknown name is Type.
Result<KeyBytes> row_keys(const CellRef& table, const std::vector<std::string>& names, uint64_t start,
                          bool nulls_are_errors);
// The same keys one string each.
Result<std::vector<std::string>> row_key_bytes(const CellRef& table, const std::vector<std::string>& names,
                                               uint64_t start, bool nulls_are_errors);

namespace mutate_testing {
// Makes the next append step on this thread fail with Shape (tests only).
void fail_next_append();
}  // namespace mutate_testing

}  // namespace dravik
