// Per-operation counters of block evaluation. One record is shared by every
// lane of a pipeline run; each instruction that falls back to the whole-column
// path bumps the counter of its operation, and the predicate evaluator bumps
// "cmp_encoded" when it answers a conjunct on encoded lanes. The counters are
// statistics read after the run, so every update is a relaxed atomic add, to
// the calling thread's shard (pool/shard.h): the lanes bump them per block,
// and one shared line would be passed between every lane's core.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "pool/shard.h"

namespace dravik {

// Counter indexes, in the order the counters are listed.
enum class OpCounter : uint8_t {
    Col = 0,
    Lit,
    Arith,
    Cmp,
    Bool,
    Not,
    Cast,
    IsIn,
    IsNan,
    FillNull,
    NanToNull,
    Recode,
    StrContains,
    StrLen,
    IfElse,
    StrExtract,
    Year,
    IsNull,
    Neg,
    Abs,
    Math,
    Pow,
    Clip,
    Temporal,
    Truncate,
    CmpEncoded,
};

inline constexpr size_t OP_COUNTERS = 26;

// The counter names, by counter index.
inline constexpr std::array<std::string_view, OP_COUNTERS> OP_COUNTER_NAMES = {
    "col",     "lit",          "arith", "cmp",         "bool",      "not",    "cast",
    "is_in",   "is_nan",       "fill_null", "nan_to_null", "recode", "str_contains", "str_len",
    "if_else", "str_extract",  "year",  "is_null",     "neg",       "abs",    "math",
    "pow",     "clip",         "temporal", "truncate", "cmp_encoded",
};

class OpCounts {
public:
    OpCounts() = default;
    OpCounts(const OpCounts&) = delete;
    OpCounts& operator=(const OpCounts&) = delete;

    void bump(OpCounter c) { counters_.add(size_t(c), 1); }
    // k at once: a caller that counts per block adds once instead of once per event.
    void add(OpCounter c, uint64_t k) { counters_.add(size_t(c), k); }
    uint64_t get(OpCounter c) const { return counters_.get(size_t(c)); }

private:
    ShardedCounters<OP_COUNTERS> counters_;
};

// The 26 (name, count) pairs in counter order.
std::vector<std::pair<std::string_view, uint64_t>> op_usage_counts(const OpCounts& counts);

}  // namespace dravik
