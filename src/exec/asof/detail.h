// What the as-of matchers share: typed views of the two on-key readers for
// their merge loops, the exact tolerance test, the right run index and the
// progress step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exec/asof/asof.h"

namespace dravik::asof_detail {

// Right tables from this size are matched by the grouped matcher, whose row
// indexes are 64-bit; the run indexes of the other two hold 32-bit rows.
inline constexpr uint64_t RUN_INDEX_ROWS = uint64_t(1) << 32;

// The on values of both sides read as one type: integer-like keys as signed
// 64-bit, Float as double, Str as bytes.
template <SortKeyKind K>
struct OnKeys;

template <>
struct OnKeys<SortKeyKind::Int> {
    using Value = int64_t;
    const int64_t* l;
    const int64_t* r;
    OnKeys(const AsofKeyReader& left, const AsofKeyReader& right) : l(left.ints.data()), r(right.ints.data()) {}
    Value left(uint64_t row) const { return l[row]; }
    Value right(uint64_t row) const { return r[row]; }
    static bool le(Value a, Value b) { return a <= b; }
};

template <>
struct OnKeys<SortKeyKind::Float> {
    using Value = double;
    const double* l;
    const double* r;
    OnKeys(const AsofKeyReader& left, const AsofKeyReader& right)
        : l(left.floats.data()), r(right.floats.data()) {}
    Value left(uint64_t row) const { return l[row]; }
    Value right(uint64_t row) const { return r[row]; }
    static bool le(Value a, Value b) { return a <= b; }
};

template <>
struct OnKeys<SortKeyKind::Str> {
    // A text value; `key` may hold the bytes inline, so values are kept whole.
    struct Value {
        KeyStr key;
        std::string_view view() const { return key.view(); }
    };
    const SortKeyColumn* l;
    const SortKeyColumn* r;
    OnKeys(const AsofKeyReader& left, const AsofKeyReader& right) : l(&left.text), r(&right.text) {}
    static Value at(const SortKeyColumn& k, uint64_t row) {
        auto [b, lane] = locate_key_block(k, row);
        return Value{key_str_at(*std::get_if<StrKeyBlock>(&k.blocks[b].acc), lane)};
    }
    Value left(uint64_t row) const { return at(*l, row); }
    Value right(uint64_t row) const { return at(*r, row); }
    static bool le(const Value& a, const Value& b) { return a.view() <= b.view(); }
};

// Calls fn(OnKeys<K>) for the readers' common kind.
template <class Fn>
decltype(auto) with_on_keys(const AsofKeyReader& left, const AsofKeyReader& right, Fn&& fn) {
    if (left.kind != right.kind) stop_unreachable("asof on-key kinds match across sides");
    switch (left.kind) {
        case SortKeyKind::Int: return fn(OnKeys<SortKeyKind::Int>(left, right));
        case SortKeyKind::Float: return fn(OnKeys<SortKeyKind::Float>(left, right));
        case SortKeyKind::Str: return fn(OnKeys<SortKeyKind::Str>(left, right));
        case SortKeyKind::Bool: break;
    }
    stop_unreachable("asof on-key must be orderable, see Kind::is_orderable");
}

// |x - v| <= tolerance, computed exactly.
inline bool within_tolerance(int64_t x, int64_t v, int64_t tolerance) {
    __int128 d = __int128(x) - __int128(v);
    if (d < 0) d = -d;
    return d <= __int128(tolerance);
}

// The tolerance test of a candidate: integer-like keys only.
template <SortKeyKind K>
bool tolerance_keeps(const OnKeys<K>& keys, uint64_t left_row, uint64_t right_row, const AsofTolerance& tol) {
    if (!tol.given()) return true;
    if constexpr (K == SortKeyKind::Int) {
        return within_tolerance(keys.left(left_row), keys.right(right_row), tol.value);
    } else {
        stop_unreachable("i64 accessor used for a non-i64 asof on-key");
    }
}

// The progress step of a matcher's left walk: the walked rows count into the
// query's progress `every` rows at a time, and each count checks for cancel.
class AsofProgress {
public:
    AsofProgress(QueryCtx& ctx, uint64_t every) : ctx_(ctx), every_(every) {}
    // Counts `rows` more walked rows; false when the query is cancelled.
    bool step(uint64_t rows) {
        pending_ += rows;
        if (pending_ < every_) return true;
        ctx_.add_rows(pending_);
        pending_ = 0;
        return !ctx_.is_cancelled();
    }
    // Counts the rows not yet counted.
    void finish() { ctx_.add_rows(pending_); }

private:
    QueryCtx& ctx_;
    uint64_t every_;
    uint64_t pending_ = 0;
};

// One right run of the run index.
struct RunRef {
    uint32_t first;
    uint32_t count;
};

// The right runs of one key, in row order.
struct RightGroup {
    std::vector<RunRef> runs;
};

// From key to its group's position in `groups`: open addressing over
// (key, position) slots, looked up once per left run.
class RunIndex {
public:
    std::vector<RightGroup> groups;

    // The group's position, or UINT32_MAX.
    uint32_t position(const KeyId& id) const {
        if (slots_.empty()) return UINT32_MAX;
        const size_t mask = slots_.size() - 1;
        for (size_t at = mix(id) & mask;; at = (at + 1) & mask) {
            const Slot& s = slots_[at];
            if (s.pos == UINT32_MAX) return UINT32_MAX;
            if (s.id == id) return s.pos;
        }
    }
    // The group of the key, made when new.
    RightGroup& group(const KeyId& id) {
        if (2 * (groups.size() + 1) > slots_.size()) grow();
        const size_t mask = slots_.size() - 1;
        for (size_t at = mix(id) & mask;; at = (at + 1) & mask) {
            Slot& s = slots_[at];
            if (s.pos == UINT32_MAX) {
                s = Slot{id, uint32_t(groups.size())};
                return groups.emplace_back();
            }
            if (s.id == id) return groups[s.pos];
        }
    }

private:
    // Every bit of the key reaches the low bits the table uses.
    static size_t mix(const KeyId& id) {
        uint64_t x = id.word ^ (id.tag * 0x9e3779b97f4a7c15ull);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ull;
        return size_t(x ^ (x >> 33));
    }
    struct Slot {
        KeyId id;
        uint32_t pos;
    };
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<size_t>(16, old.size() * 2), Slot{KeyId{}, UINT32_MAX});
        const size_t mask = slots_.size() - 1;
        for (const Slot& o : old) {
            if (o.pos == UINT32_MAX) continue;
            size_t at = mix(o.id) & mask;
            while (slots_[at].pos != UINT32_MAX) at = (at + 1) & mask;
            slots_[at] = o;
        }
    }
    std::vector<Slot> slots_;
};

inline RunIndex build_run_index(const std::vector<KeyRun>& runs) {
    RunIndex idx;
    for (const KeyRun& r : runs) idx.group(r.id).runs.push_back(RunRef{uint32_t(r.start), uint32_t(r.len)});
    return idx;
}

// Proves one side's order along its runs: every run sorted, then the runs of
// each key in order. A column that is in order as a whole is in order along
// any runs, which spares the per-key check of time-ordered input.
inline KernelResult<void> prove_runs(const CellRef& on, const AsofKeyReader& key, const std::vector<KeyRun>& runs) {
    if (asof_column_sorted(on, key)) return {};
    const std::vector<BlockZone> zones = asof_block_zones(on);
    for (const KeyRun& r : runs) DV_TRY_VOID(asof_run_sorted(key, zones, r.start, r.len));
    return asof_runs_ordered(runs, key);
}

}  // namespace dravik::asof_detail
