// The aggregate accumulator: `Val`, the scalar that accumulators hold and
// produce, `Acc` with one variant per scalar aggregate, and the column-wise
// updates over an `AccTable` (group-major accumulators) that the hash
// group-by drivers feed block by block. The row table keeps the same states
// in row bytes (exec/rowtable.h); both finish with the same formulas.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "blocks/kinds.h"
#include "kernels/agg.h"

namespace dravik {

// Int (also Date, Timestamp, Time), Float, Bool, Str: the variant order is
// the column builders' order.
using Val = std::variant<int64_t, double, bool, std::string>;
using OptVal = std::optional<Val>;

// Aggregate function codes as the group-by specs carry them.
namespace agg_code {
inline constexpr uint8_t SUM = 0, MIN = 1, MAX = 2, MEAN = 3, COUNT = 4, FIRST = 5, LAST = 6, STD = 7, MEDIAN = 8,
                         NUNIQUE = 9, VAR = 10, QUANTILE = 11, CORR = 12;
}

// Unsigned byte-wise order, a proper prefix first: <0, 0, >0.
int str_order(std::string_view a, std::string_view b);

// Set of distinct 64-bit words (open addressing; the word 0 kept aside).
class U64Set {
public:
    // True when v was absent.
    bool insert(uint64_t v);
    uint64_t size() const { return count_ + (has_zero_ ? 1 : 0); }
    uint64_t bytes() const { return slots_.capacity() * sizeof(uint64_t); }
    template <class F>
    void for_each(F&& f) const {
        if (has_zero_) f(uint64_t(0));
        for (uint64_t s : slots_)
            if (s) f(s);
    }

private:
    void grow();
    std::vector<uint64_t> slots_;
    uint64_t count_ = 0;
    bool has_zero_ = false;
};

// Set of distinct byte strings, each copied in once.
class TextValueSet {
public:
    bool insert(std::string_view s);
    uint64_t size() const { return count_; }
    uint64_t bytes() const { return slots_.capacity() * sizeof(Slot) + arena_.capacity(); }
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.off != EMPTY) f(std::string_view(arena_.data() + s.off, s.len));
    }

private:
    struct Slot {
        uint64_t hash;
        uint64_t off;
        uint64_t len;
    };
    static constexpr uint64_t EMPTY = ~uint64_t(0);
    void grow();
    std::vector<Slot> slots_;
    std::vector<char> arena_;
    uint64_t count_ = 0;
};

struct Acc {
    struct SumInt { int64_t sum = 0; };
    struct SumFloat { double sum = 0.0; };
    struct Mean { double sum = 0.0; uint64_t count = 0; };
    struct Count { uint64_t count = 0; };
    struct Min { OptVal value; };
    struct Max { OptVal value; };
    struct First { OptVal value; };
    struct Last { OptVal value; };
    struct Std { Moments m; };
    struct Var { Moments m; };
    struct Median { std::vector<double> values; };
    struct Quantile { double q = 0.0; std::vector<double> values; };
    struct Corr { CoMoments m; };
    struct NUniqueInt { U64Set set; };
    struct NUniqueFloat { U64Set set; };
    struct NUniqueStr { TextValueSet set; };

    std::variant<SumInt, SumFloat, Mean, Count, Min, Max, First, Last, Std, Var, Median, Quantile, Corr, NUniqueInt,
                 NUniqueFloat, NUniqueStr>
        v;

    // A fresh accumulator for the function code over an input of the kind.
    static Acc make(uint8_t fn, Kind input, double q);

    void update(OptVal value);
    void update_f64(double x);
    void update_i64(int64_t x);
    void update_str(std::string_view s);
    void update_pair(OptVal x, OptVal y);
    // Folds in an accumulator of the same variant that saw later input.
    void merge(Acc&& other);
    OptVal finish() &&;
    // Heap bytes the accumulator owns beyond its own size.
    uint64_t heap_bytes() const;
};

// The comparison step of Min (take_smaller) and Max: NaN and absent
// candidates are dropped, ties keep the held value.
void fold_min_max(OptVal& slot, OptVal candidate, bool take_smaller);

struct AccTable {
    std::vector<Acc> accs;  // group g's aggregate a at g * n_aggs + a
    uint64_t n_aggs = 0;
    // Heap bytes the accumulators gained through the column-wise updates
    // (lists, sets and held strings), for the memory budget.
    uint64_t heap_bytes = 0;
};

// Column-wise updates of aggregate a: row r (validity bit 0 set) goes to the
// accumulator of group group_ids[r].
void acc_table_update_f64(AccTable& t, uint64_t a, std::span<const uint32_t> group_ids, std::span<const double> values,
                          std::span<const uint8_t> validity);
void acc_table_update_i64(AccTable& t, uint64_t a, std::span<const uint32_t> group_ids,
                          std::span<const int64_t> values, std::span<const uint8_t> validity);

}  // namespace dravik
