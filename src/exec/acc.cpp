// Accumulator creation, updates, merges and finishing, the distinct sets and
// the column-wise AccTable loops (one variant dispatch per column and block).
#include "exec/acc.h"

#include <bit>
#include <cstring>

#include "blocks/hash.h"
#include "runtime/stop.h"

namespace dravik {

// Folds column values into per-group accumulators, one variant alternative per aggregate function,
// and turns each into a final value or null. Single values enter through Acc::update and its typed
// siblings; whole columns enter through the acc_table_update functions, which pick the alternative
// once from the first group's cell and then run a tight loop over the rows. Partial results join
// through merge, and finish reads the answer out. Distinct counting rests on two open-addressing
// sets whose growth, like that of stored value lists, is added to the table's heap_bytes as rows
// arrive.
int str_order(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    // An empty string_view may carry a null data pointer, which memcmp must not receive even for
    // zero bytes.
    if (n) {
        // memcmp compares bytes as unsigned, so byte 0x80 sorts after 'z' whatever the signedness
        // of char. Only a full tie over the shared prefix falls through to the length test, which
        // puts "ab" before "abc".
        int c = std::memcmp(a.data(), b.data(), n);
        if (c) return c;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// ---- sets ----

bool U64Set::insert(uint64_t v) {
    // A slot holding 0 means empty, so the value 0 can never live in the table and is tracked by
    // has_zero_ instead. It is also not included in count_, which therefore measures table
    // occupancy alone.
    if (v == 0) {
        bool fresh = !has_zero_;
        has_zero_ = true;
        return fresh;
    }
    // Keeps the table at most half full: with 16 slots the ninth value sees (8 + 1) * 2 = 18 > 16
    // and doubles first. The guaranteed empty slot is what ends the probe loop below. The test
    // runs before the lookup, so a duplicate can trigger growth too.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    // Masking replaces a modulo and is right only while the slot count is a power of two, which
    // grow keeps by starting at 16 and doubling.
    const uint64_t mask = slots_.size() - 1;
    for (uint64_t i = word_hash(v) & mask;; i = (i + 1) & mask) {
        if (slots_[i] == v) return false;
        if (slots_[i] == 0) {
            slots_[i] = v;
            ++count_;
            return true;
        }
    }
}

// Rebuilds the table at twice the size, since each value's home slot depends on the mask. The old
// values are already distinct, so reinsertion looks only for an empty slot and leaves count_
// alone.
void U64Set::grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    const uint64_t mask = slots_.size() - 1;
    for (uint64_t v : old) {
        if (!v) continue;
        uint64_t i = word_hash(v) & mask;
        while (slots_[i]) i = (i + 1) & mask;
        slots_[i] = v;
    }
}

// Linear probing over slots that hold a hash, an offset and a length, while the text itself is
// appended to arena_. Offsets are stored rather than pointers because appending may move the
// arena's buffer.
bool TextValueSet::insert(std::string_view s) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const uint64_t h = str_hash(s);
    const uint64_t mask = slots_.size() - 1;
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        // Emptiness is marked by the offset, not by length or hash, so the empty string is an
        // ordinary member with length 0 and a real offset.
        if (slot.off == EMPTY) {
            // The arena size must be read before the append, as it is the offset where the new
            // bytes will begin.
            slot = Slot{h, arena_.size(), s.size()};
            arena_.insert(arena_.end(), s.begin(), s.end());
            ++count_;
            return true;
        }
        // The stored hash and length are compared first, so the bytes are read only for a probable
        // match. The byte comparison still decides, because different strings can share a hash.
        if (slot.hash == h && slot.len == s.size() && std::string_view(arena_.data() + slot.off, slot.len) == s)
            return false;
    }
}

// Moves the slot records only: the arena stays as it is, and the kept hash gives the new position
// without reading the text again.
void TextValueSet::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{0, EMPTY, 0});
    const uint64_t mask = slots_.size() - 1;
    for (const Slot& o : old) {
        if (o.off == EMPTY) continue;
        uint64_t i = o.hash & mask;
        while (slots_[i].off != EMPTY) i = (i + 1) & mask;
        slots_[i] = o;
    }
}

// ---- creation ----

Acc Acc::make(uint8_t fn, Kind input, double q) {
    switch (fn) {
        case agg_code::SUM:
            if (input == Kind::Int) return Acc{SumInt{}};
            if (input == Kind::Float) return Acc{SumFloat{}};
            stop("Sum only lowers over I64/F64 input, see schema::expr_kind");
        case agg_code::MIN: return Acc{Min{}};
        case agg_code::MAX: return Acc{Max{}};
        case agg_code::MEAN: return Acc{Mean{}};
        case agg_code::COUNT: return Acc{Count{}};
        case agg_code::FIRST: return Acc{First{}};
        case agg_code::LAST: return Acc{Last{}};
        case agg_code::STD: return Acc{Std{}};
        case agg_code::MEDIAN: return Acc{Median{}};
        case agg_code::NUNIQUE:
            if (input == Kind::Float) return Acc{NUniqueFloat{}};
            if (input == Kind::Str) return Acc{NUniqueStr{}};
            // Kinds other than Float and Str share the integer set; update stores a bool there as
            // 0 or 1.
            return Acc{NUniqueInt{}};
        case agg_code::VAR: return Acc{Var{}};
        case agg_code::QUANTILE: return Acc{Quantile{q, {}}};
        case agg_code::CORR: return Acc{Corr{}};
        default: stop_unreachable("aggregate function codes are 0..=12");
    }
}

// ---- min / max ----

void fold_min_max(OptVal& slot, OptVal cand, bool take_smaller) {
    // Null and NaN candidates are dropped before the slot is looked at. A NaN can thus never seed
    // the slot, where each later comparison against it would be false and it would stick; a column
    // of nothing but NaN leaves the slot null.
    if (!cand) return;
    if (auto* f = std::get_if<double>(&*cand); f && std::isnan(*f)) return;
    if (!slot) {
        slot = std::move(cand);
        return;
    }
    if (slot->index() != cand->index() || std::holds_alternative<bool>(*slot))
        stop("Min/Max operands always share one Val variant per column, see schema::expr_kind");
    int c;  // candidate against slot
    if (auto* a = std::get_if<int64_t>(&*cand)) {
        int64_t b = std::get<int64_t>(*slot);
        c = *a < b ? -1 : *a > b ? 1 : 0;
    } else if (auto* a = std::get_if<double>(&*cand)) {
        double b = std::get<double>(*slot);
        c = *a < b ? -1 : *a > b ? 1 : 0;
    } else {
        c = str_order(std::get<std::string>(*cand), std::get<std::string>(*slot));
    }
    // The comparison is strict, so on a tie the value already held stays. For doubles, 0.0 and
    // -0.0 tie, and the one seen first is kept.
    if (take_smaller ? c < 0 : c > 0) slot = std::move(cand);
}

namespace {

// Marked noreturn so that numeric can end in this call without a return value.
[[noreturn]] void numeric_only() { stop("numeric-only aggregate input, see schema::expr_kind"); }

// The value as f64 for the numeric-only variants (Int converted).
double numeric(const Val& v) {
    if (auto* i = std::get_if<int64_t>(&v)) return double(*i);
    if (auto* f = std::get_if<double>(&v)) return *f;
    numeric_only();
}

// The int64 form of fold_min_max, working on the held integer in place with no temporary Val.
// Index 0 is the int64 alternative of Val.
void fold_int(OptVal& slot, int64_t v, bool take_smaller) {
    if (!slot) {
        slot.emplace(std::in_place_index<0>, v);
        return;
    }
    auto* held = std::get_if<int64_t>(&*slot);
    if (!held) stop("Min/Max operands always share one Val variant per column, see schema::expr_kind");
    if (take_smaller ? v < *held : v > *held) *held = v;
}

// The string form of fold_min_max. It compares against the view and copies the bytes only when
// they win, with assign able to reuse the held string's buffer.
void fold_str(OptVal& slot, std::string_view s, bool take_smaller) {
    if (!slot) {
        slot.emplace(std::in_place_index<3>, s);
        return;
    }
    auto* held = std::get_if<std::string>(&*slot);
    if (!held) stop("Min/Max operands always share one Val variant per column, see schema::expr_kind");
    int c = str_order(s, *held);
    if (take_smaller ? c < 0 : c > 0) held->assign(s);
}

}  // namespace

// ---- updates ----

void Acc::update(OptVal value) {
    // Tested ahead of the null check, so a one-value update of a Corr stops even when the value is
    // null.
    if (std::holds_alternative<Corr>(v)) stop("Corr updates through update_pair");
    // Nulls leave here for the remaining variants. That makes Count a count of non-null values,
    // and makes First and Last mean the first and last non-null value.
    if (!value) return;
    // x refers into value, so the branches that move value away must not read x afterwards.
    Val& x = *value;
    std::visit(
        [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, SumInt>) {
                // Adding as unsigned makes overflow wrap, where signed overflow would be
                // undefined: INT64_MAX plus 1 becomes INT64_MIN. The other integer sum paths and
                // merge do the same, so results do not depend on the path taken. A value of
                // another type is ignored.
                if (auto* i = std::get_if<int64_t>(&x)) a.sum = int64_t(uint64_t(a.sum) + uint64_t(*i));
            } else if constexpr (std::is_same_v<T, SumFloat>) {
                // An integer reaching a float sum is ignored, not converted; Mean, Std and the
                // like convert it through numeric.
                if (auto* f = std::get_if<double>(&x)) a.sum += *f;
            } else if constexpr (std::is_same_v<T, Mean>) {
                if (std::holds_alternative<bool>(x) || std::holds_alternative<std::string>(x))
                    stop("Mean only lowers over numeric input, see schema::expr_kind");
                a.sum += numeric(x);
                ++a.count;
            } else if constexpr (std::is_same_v<T, Count>) {
                ++a.count;
            } else if constexpr (std::is_same_v<T, Min>) {
                fold_min_max(a.value, std::move(value), true);
            } else if constexpr (std::is_same_v<T, Max>) {
                fold_min_max(a.value, std::move(value), false);
            } else if constexpr (std::is_same_v<T, First>) {
                if (!a.value) a.value = std::move(value);
            } else if constexpr (std::is_same_v<T, Last>) {
                a.value = std::move(value);
            } else if constexpr (std::is_same_v<T, Std> || std::is_same_v<T, Var>) {
                a.m.add(numeric(x));
            } else if constexpr (std::is_same_v<T, Median> || std::is_same_v<T, Quantile>) {
                a.values.push_back(numeric(x));
            } else if constexpr (std::is_same_v<T, NUniqueInt>) {
                if (auto* i = std::get_if<int64_t>(&x)) a.set.insert(uint64_t(*i));
                else if (auto* b = std::get_if<bool>(&x)) a.set.insert(*b ? 1 : 0);
            } else if constexpr (std::is_same_v<T, NUniqueFloat>) {
                // Distinctness is by bit pattern: 0.0 and -0.0 count as two values, while NaNs
                // with identical bits count as one.
                if (auto* f = std::get_if<double>(&x)) a.set.insert(std::bit_cast<uint64_t>(*f));
            } else if constexpr (std::is_same_v<T, NUniqueStr>) {
                if (auto* s = std::get_if<std::string>(&x)) a.set.insert(*s);
            }
        },
        v);
}

// The case labels are positions in the variant's type list, shared by the typed updates and the
// table functions below, so reordering that list means renumbering all of them. Variants without a
// case go through update, which for Min and Max brings in the NaN handling of fold_min_max.
void Acc::update_f64(double x) {
    switch (v.index()) {
        case 1: std::get<SumFloat>(v).sum += x; return;
        case 2: {
            auto& m = std::get<Mean>(v);
            m.sum += x;
            ++m.count;
            return;
        }
        case 3: ++std::get<Count>(v).count; return;
        case 8: std::get<Std>(v).m.add(x); return;
        case 9: std::get<Var>(v).m.add(x); return;
        case 10: std::get<Median>(v).values.push_back(x); return;
        case 11: std::get<Quantile>(v).values.push_back(x); return;
        case 14: std::get<NUniqueFloat>(v).set.insert(std::bit_cast<uint64_t>(x)); return;
        // The fallback wraps x as a Val and takes the general path, where a SumInt ignores the
        // double and a Corr stops.
        default: update(Val{x});
    }
}

// The int64 counterpart of update_f64. Min and Max have direct cases here because integers have no
// NaN to filter; the numeric statistics convert to double, which rounds magnitudes above 2^53.
void Acc::update_i64(int64_t x) {
    switch (v.index()) {
        case 0: {
            auto& s = std::get<SumInt>(v);
            s.sum = int64_t(uint64_t(s.sum) + uint64_t(x));
            return;
        }
        case 2: {
            auto& m = std::get<Mean>(v);
            m.sum += double(x);
            ++m.count;
            return;
        }
        case 3: ++std::get<Count>(v).count; return;
        case 4: fold_int(std::get<Min>(v).value, x, true); return;
        case 5: fold_int(std::get<Max>(v).value, x, false); return;
        case 6: {
            auto& f = std::get<First>(v);
            if (!f.value) f.value.emplace(std::in_place_index<0>, x);
            return;
        }
        case 7: std::get<Last>(v).value.emplace(std::in_place_index<0>, x); return;
        case 8: std::get<Std>(v).m.add(double(x)); return;
        case 9: std::get<Var>(v).m.add(double(x)); return;
        case 10: std::get<Median>(v).values.push_back(double(x)); return;
        case 11: std::get<Quantile>(v).values.push_back(double(x)); return;
        case 13: std::get<NUniqueInt>(v).set.insert(uint64_t(x)); return;
        default: update(Val{x});
    }
}

// Takes a view and copies the text only where it has to be kept, so counting, a losing Min or Max
// candidate and a distinct value already seen need no std::string.
void Acc::update_str(std::string_view s) {
    switch (v.index()) {
        case 3: ++std::get<Count>(v).count; return;
        case 4: fold_str(std::get<Min>(v).value, s, true); return;
        case 5: fold_str(std::get<Max>(v).value, s, false); return;
        case 6: {
            auto& f = std::get<First>(v);
            if (!f.value) f.value.emplace(std::in_place_index<3>, s);
            return;
        }
        case 7: {
            auto& l = std::get<Last>(v);
            // Assigning into the string already held can reuse its buffer from row to row; emplace
            // would destroy it and build a new one each time.
            if (l.value && std::holds_alternative<std::string>(*l.value)) std::get<std::string>(*l.value).assign(s);
            else l.value.emplace(std::in_place_index<3>, s);
            return;
        }
        case 15: std::get<NUniqueStr>(v).set.insert(s); return;
        // Reached by variants that have no string form: the sums ignore the value, while Mean and
        // the other numeric ones stop.
        default: update(Val{std::string(s)});
    }
}

// The pair counts only when both sides are present. With rows (1, 2), (null, 5) and (3, 4), the
// moments receive two pairs.
void Acc::update_pair(OptVal x, OptVal y) {
    auto* c = std::get_if<Corr>(&v);
    if (!c) stop("update_pair only reaches pair accumulators");
    if (!x || !y) return;
    double a = numeric(*x), b = numeric(*y);
    c->m.add(a, b);
}

// ---- merge ----

void Acc::merge(Acc&& o) {
    // Matching indexes are what let std::get<T>(o.v) below succeed for the alternative the visit
    // lands on.
    if (v.index() != o.v.index()) stop("Acc::merge operands always share one variant, see Acc::new/AggSpec");
    std::visit(
        [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            T& b = std::get<T>(o.v);
            if constexpr (std::is_same_v<T, SumInt>) {
                a.sum = int64_t(uint64_t(a.sum) + uint64_t(b.sum));
            } else if constexpr (std::is_same_v<T, SumFloat>) {
                a.sum += b.sum;
            } else if constexpr (std::is_same_v<T, Mean>) {
                a.sum += b.sum;
                a.count += b.count;
            } else if constexpr (std::is_same_v<T, Count>) {
                a.count += b.count;
            } else if constexpr (std::is_same_v<T, Min>) {
                fold_min_max(a.value, std::move(b.value), true);
            } else if constexpr (std::is_same_v<T, Max>) {
                fold_min_max(a.value, std::move(b.value), false);
            } else if constexpr (std::is_same_v<T, First>) {
                if (!a.value) a.value = std::move(b.value);
            } else if constexpr (std::is_same_v<T, Last>) {
                // A null on the later side means it saw no non-null value, so it must not erase
                // the earlier one.
                if (b.value) a.value = std::move(b.value);
            } else if constexpr (std::is_same_v<T, Std> || std::is_same_v<T, Var> || std::is_same_v<T, Corr>) {
                a.m.merge(b.m);
            } else if constexpr (std::is_same_v<T, Median> || std::is_same_v<T, Quantile>) {
                // The raw values are concatenated because medians and quantiles cannot be derived
                // from two partial answers: {1, 2, 9} and {3} must be ranked together. A quantile
                // keeps this side's q.
                a.values.insert(a.values.end(), b.values.begin(), b.values.end());
            } else {
                // Reinserting through the set removes values both sides saw, so {1, 2} merged with
                // {2, 3} counts 3, where adding the sizes would give 4.
                b.set.for_each([&](auto e) { a.set.insert(e); });
            }
        },
        v);
}

// ---- finish ----

OptVal Acc::finish() && {
    return std::visit(
        [&](auto& a) -> OptVal {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, SumInt>) {
                return Val{a.sum};
            } else if constexpr (std::is_same_v<T, SumFloat>) {
                return Val{a.sum};
            } else if constexpr (std::is_same_v<T, Mean>) {
                // Without this test an empty group would compute 0.0 / 0.0 and report NaN where
                // null is meant.
                if (a.count == 0) return std::nullopt;
                return Val{a.sum / double(a.count)};
            } else if constexpr (std::is_same_v<T, Count>) {
                return Val{int64_t(a.count)};
            } else if constexpr (std::is_same_v<T, Min> || std::is_same_v<T, Max> || std::is_same_v<T, First> ||
                                 std::is_same_v<T, Last>) {
                return std::move(a.value);
            } else if constexpr (std::is_same_v<T, Var>) {
                auto var = a.m.variance();
                if (!var) return std::nullopt;
                return Val{*var};
            } else if constexpr (std::is_same_v<T, Std>) {
                auto var = a.m.variance();
                if (!var) return std::nullopt;
                return Val{std::sqrt(*var)};
            } else if constexpr (std::is_same_v<T, Median>) {
                auto m = median_of(a.values);
                if (!m) return std::nullopt;
                return Val{*m};
            } else if constexpr (std::is_same_v<T, Quantile>) {
                auto r = quantile_of(a.values, a.q);
                if (!r) return std::nullopt;
                return Val{*r};
            } else if constexpr (std::is_same_v<T, Corr>) {
                auto r = a.m.corr();
                if (!r) return std::nullopt;
                return Val{*r};
            } else {
                return Val{int64_t(a.set.size())};
            }
        },
        v);
}

// Memory owned outside the Acc object itself, measured by capacity and not by size. The table
// updates take the difference of two readings around a step, so a push that fits in spare capacity
// adds 0.
uint64_t Acc::heap_bytes() const {
    return std::visit(
        [](const auto& a) -> uint64_t {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, Min> || std::is_same_v<T, Max> || std::is_same_v<T, First> ||
                          std::is_same_v<T, Last>) {
                // A string capacity of 15 or less is treated as living inside the string object,
                // as libstdc++ does for short strings, and counts as 0; a capacity of 30 counts as
                // 30.
                if (a.value)
                    if (auto* s = std::get_if<std::string>(&*a.value)) return s->capacity() > 15 ? s->capacity() : 0;
                return 0;
            } else if constexpr (std::is_same_v<T, Median> || std::is_same_v<T, Quantile>) {
                return a.values.capacity() * sizeof(double);
            } else if constexpr (std::is_same_v<T, NUniqueInt> || std::is_same_v<T, NUniqueFloat> ||
                                 std::is_same_v<T, NUniqueStr>) {
                return a.set.bytes();
            } else {
                return 0;
            }
        },
        v);
}

// ---- column-wise updates ----

namespace {

// Only the lowest bit of each validity byte matters, so a byte of 2 is null and 3 is valid. The
// span must hold at least n entries, which check_spans has established for the callers here.
bool all_valid(std::span<const uint8_t> validity, uint64_t n) {
    for (uint64_t r = 0; r < n; ++r)
        if (!(validity[r] & 1)) return false;
    return true;
}

// One loop per (variant, validity): the variant's own state is reached with
// get_if, which also catches an accumulator of another variant.
template <class T, bool Masked, class V, class Step>
void table_loop(AccTable& t, uint64_t a, std::span<const uint32_t> gids, std::span<const V> values,
                std::span<const uint8_t> validity, Step step) {
    const uint64_t n = values.size();
    const uint64_t na = t.n_aggs;
    Acc* accs = t.accs.data();
    const uint64_t len = t.accs.size();
    // Rows are visited in order, which First and Last depend on.
    for (uint64_t r = 0; r < n; ++r) {
        if constexpr (Masked)
            if (!(validity[r] & 1)) continue;
        // Cells lie group by group, with n_aggs accumulators for each: with 3 aggregates, group 2
        // and aggregate 1 land on 2 * 3 + 1 = 7.
        const uint64_t at = uint64_t(gids[r]) * na + a;
        if (at >= len) [[unlikely]]
            stop_index(len, at);
        // The variant was chosen from the first group's cell only, so each row's cell is checked
        // to hold the same one.
        T* s = std::get_if<T>(&accs[at].v);
        if (!s) [[unlikely]]
            stop("internal error: entered unreachable code");
        step(*s, values[r]);
    }
}

// One scan of the validity column up front selects the loop, so a column without nulls runs with
// the per-row test compiled out.
template <class T, class V, class Step>
void table_run(AccTable& t, uint64_t a, std::span<const uint32_t> gids, std::span<const V> values,
               std::span<const uint8_t> validity, Step step) {
    if (all_valid(validity, values.size())) table_loop<T, false>(t, a, gids, values, validity, step);
    else table_loop<T, true>(t, a, gids, values, validity, step);
}

// Serves variants without a dedicated loop. It uses the same cell layout and null rule as
// table_loop, but hands over the whole Acc, so the variant is dispatched again for each row.
template <class V, class Fallback>
void table_generic(AccTable& t, uint64_t a, std::span<const uint32_t> gids, std::span<const V> values,
                   std::span<const uint8_t> validity, Fallback per_row) {
    const uint64_t na = t.n_aggs;
    for (uint64_t r = 0; r < values.size(); ++r) {
        if (!(validity[r] & 1)) continue;
        const uint64_t at = uint64_t(gids[r]) * na + a;
        if (at >= t.accs.size()) stop_index(t.accs.size(), at);
        per_row(t.accs[at], values[r]);
    }
}

// Requires n > 0, because n - 1 would wrap for 0; both callers return early on an empty column.
// The index reported is the last one needed: 5 group ids for 8 values stops with length 5 and
// index 7.
void check_spans(uint64_t n, uint64_t gids, uint64_t validity) {
    if (gids < n) stop_index(gids, n - 1);
    if (validity < n) stop_index(validity, n - 1);
}

}  // namespace

void acc_table_update_f64(AccTable& t, uint64_t a, std::span<const uint32_t> gids, std::span<const double> values,
                          std::span<const uint8_t> validity) {
    const uint64_t n = values.size();
    if (n == 0) return;
    check_spans(n, gids.size(), validity.size());
    // Testing against n_aggs matters even when the index is inside accs: with 3 aggregates, a = 4
    // would silently address aggregate 1 of group 1. The test against the cell count also guards
    // the read of accs[a] below, group 0's cell.
    if (a >= t.n_aggs || a >= t.accs.size()) stop_index(t.accs.size(), a);
    switch (t.accs[a].v.index()) {
        case 1: table_run<Acc::SumFloat>(t, a, gids, values, validity, [](auto& s, double x) { s.sum += x; }); return;
        case 2:
            table_run<Acc::Mean>(t, a, gids, values, validity, [](auto& s, double x) { s.sum += x, ++s.count; });
            return;
        case 3: table_run<Acc::Count>(t, a, gids, values, validity, [](auto& s, double) { ++s.count; }); return;
        case 8: table_run<Acc::Std>(t, a, gids, values, validity, [](auto& s, double x) { s.m.add(x); }); return;
        case 10:
            table_run<Acc::Median>(t, a, gids, values, validity, [&t](auto& s, double x) {
                // Capacity is read before and after the push, so only a reallocation is charged:
                // growing from 4 to 8 doubles adds 32 bytes to the table's total.
                const uint64_t b = s.values.capacity();
                s.values.push_back(x);
                t.heap_bytes += (s.values.capacity() - b) * sizeof(double);
            });
            return;
        case 14:
            table_run<Acc::NUniqueFloat>(t, a, gids, values, validity, [&t](auto& s, double x) {
                const uint64_t b = s.set.bytes();
                s.set.insert(std::bit_cast<uint64_t>(x));
                t.heap_bytes += s.set.bytes() - b;
            });
            return;
        // Min, Max, First, Last, Var and Quantile take this route for doubles, with heap use
        // measured on the whole accumulator around each update.
        default:
            table_generic(t, a, gids, values, validity, [&t](Acc& acc, double x) {
                const uint64_t b = acc.heap_bytes();
                acc.update_f64(x);
                t.heap_bytes += acc.heap_bytes() - b;
            });
    }
}

// Same shape as the f64 version, with the same span and aggregate checks before dispatch. Min,
// Max, First and Last get their own loops here, and their cells hold plain integers, so those
// steps have no heap use to record.
void acc_table_update_i64(AccTable& t, uint64_t a, std::span<const uint32_t> gids, std::span<const int64_t> values,
                          std::span<const uint8_t> validity) {
    const uint64_t n = values.size();
    if (n == 0) return;
    check_spans(n, gids.size(), validity.size());
    if (a >= t.n_aggs || a >= t.accs.size()) stop_index(t.accs.size(), a);
    switch (t.accs[a].v.index()) {
        case 0:
            table_run<Acc::SumInt>(t, a, gids, values, validity,
                                   [](auto& s, int64_t x) { s.sum = int64_t(uint64_t(s.sum) + uint64_t(x)); });
            return;
        case 2:
            table_run<Acc::Mean>(t, a, gids, values, validity,
                                 [](auto& s, int64_t x) { s.sum += double(x), ++s.count; });
            return;
        case 3: table_run<Acc::Count>(t, a, gids, values, validity, [](auto& s, int64_t) { ++s.count; }); return;
        case 4:
            table_run<Acc::Min>(t, a, gids, values, validity, [](auto& s, int64_t x) { fold_int(s.value, x, true); });
            return;
        case 5:
            table_run<Acc::Max>(t, a, gids, values, validity, [](auto& s, int64_t x) { fold_int(s.value, x, false); });
            return;
        case 6:
            table_run<Acc::First>(t, a, gids, values, validity, [](auto& s, int64_t x) {
                // Only the first valid row of a group fills the slot, including across successive
                // blocks, because the accumulator persists between calls.
                if (!s.value) s.value.emplace(std::in_place_index<0>, x);
            });
            return;
        case 7: table_run<Acc::Last>(t, a, gids, values, validity, [](auto& s, int64_t x) { s.value.emplace(std::in_place_index<0>, x); }); return;
        case 8:
            table_run<Acc::Std>(t, a, gids, values, validity, [](auto& s, int64_t x) { s.m.add(double(x)); });
            return;
        case 10:
            table_run<Acc::Median>(t, a, gids, values, validity, [&t](auto& s, int64_t x) {
                const uint64_t b = s.values.capacity();
                s.values.push_back(double(x));
                t.heap_bytes += (s.values.capacity() - b) * sizeof(double);
            });
            return;
        case 13:
            table_run<Acc::NUniqueInt>(t, a, gids, values, validity, [&t](auto& s, int64_t x) {
                const uint64_t b = s.set.bytes();
                s.set.insert(uint64_t(x));
                t.heap_bytes += s.set.bytes() - b;
            });
            return;
        // Var and Quantile arrive here and are converted to double by update_i64. A float sum
        // arrives too, and ignores the integers.
        default:
            table_generic(t, a, gids, values, validity, [&t](Acc& acc, int64_t x) {
                const uint64_t b = acc.heap_bytes();
                acc.update_i64(x);
                t.heap_bytes += acc.heap_bytes() - b;
            });
    }
}

}  // namespace dravik
