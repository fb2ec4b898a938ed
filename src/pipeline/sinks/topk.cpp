// Top-k: the candidate order, key lanes, the streaming sink's push and
// finish, and the top-k of a resident table.
#include "pipeline/sinks/topk.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <numeric>

#include "bitpack/bitpack.h"
#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "builder/builder.h"
#include "exec/acc.h"
#include "exec/sort.h"
#include "kernels/concat.h"
#include "kernels/take.h"
#include "pipeline/mod/dispatch.h"
#include "pipeline/mod/run.h"
#include "pipeline/vector.h"

namespace dravik {

namespace {

// Uses only operator<, so two values that are both "not less" count as equal. A NaN would
// therefore tie with everything, which is why callers map doubles to their total-order image
// first.
template <class T>
inline int8_t cmp3(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Reached when two non-null values for the same key hold different variant alternatives, or when a
// lane's class disagrees with the stored candidate. It stops the run rather than inventing an
// order between kinds.
[[noreturn]] void kind_not_fixed() {
    stop("internal error: entered unreachable code: a sort key's kind is fixed across the run");
}

// The float a total-order image stands for (the mapping is its own inverse).
inline double float_of_order(int64_t o) { return std::bit_cast<double>(float_total_order(std::bit_cast<double>(o))); }

// Null is variant alternative 0 and ranks below every value; two nulls tie. The result is the
// ascending one, and topk_compare flips it for a descending key, which is what moves nulls to the
// end.
int8_t value_compare(const TopkKeyValue& a, const TopkKeyValue& b) {
    const bool an = a.index() == 0, bn = b.index() == 0;
    if (an) return bn ? 0 : -1;
    if (bn) return 1;
    if (a.index() != b.index()) kind_not_fixed();
    switch (a.index()) {
        case 1: return cmp3(std::get<int64_t>(a), std::get<int64_t>(b));
        // Comparing images separates -0.0 from +0.0 and gives NaN a fixed place, so the order
        // stays transitive, as std::sort and the heap require.
        case 2: return cmp3(float_total_order(std::get<double>(a)), float_total_order(std::get<double>(b)));
        case 3: return cmp3(std::get<TopkBool>(a).v, std::get<TopkBool>(b).v);
        default: {
            const int c = str_order(std::get<std::string>(a), std::get<std::string>(b));
            return int8_t(c < 0 ? -1 : c > 0 ? 1 : 0);
        }
    }
}

// Ignores the descending flags: the earlier morsel, then the earlier row, wins in both directions.
// It returns 0 only for the same morsel and row, so distinct rows never tie.
inline int8_t tie_break(uint64_t ma, uint32_t ra, uint64_t mb, uint32_t rb) {
    if (ma != mb) return ma < mb ? -1 : 1;
    return cmp3(ra, rb);
}

}  // namespace

// A positive result means a comes later in the output, so it is the worse candidate. With a
// descending key and values 5 and 9, value_compare gives -1, the flip gives 1, and 5 ranks behind
// 9. The loop length comes from the flags, and a candidate with fewer keys than flags stops the
// run.
int8_t topk_compare(const TopkCandidate& a, const TopkCandidate& b, std::span<const uint8_t> descending) {
    for (size_t i = 0; i < descending.size(); ++i) {
        if (i >= a.keys.size()) stop_index(a.keys.size(), i);
        if (i >= b.keys.size()) stop_index(b.keys.size(), i);
        int8_t c = value_compare(a.keys[i], b.keys[i]);
        if (descending[i]) c = int8_t(-c);
        if (c) return c;
    }
    return tie_break(a.morsel, a.row, b.morsel, b.row);
}

// ---- key lanes ----

namespace {

template <class T>
void ord_from(const T* values, uint64_t n, std::vector<int64_t>& ord) {
    ord.resize(n);
    for (uint64_t i = 0; i < n; ++i) ord[i] = int64_t(values[i]);
}

// Without a validity the output stays empty, which KeyLanes reads as "every lane valid". Only bit
// 0 of a validity byte counts, and a validity shorter than n stops instead of being read past its
// end.
void copy_validity(const Vector& v, uint64_t n, KeyLanes& out) {
    if (!v.validity) return;
    if (v.validity->size() < n) stop_index(v.validity->size(), n);
    out.valid.resize(n);
    for (uint64_t i = 0; i < n; ++i) out.valid[i] = (*v.validity)[i] & 1;
}

// Text lanes of packed short strings: bytes most significant first,
// without the trailing zero bytes.
template <class Sym>
void text_from_symbols(uint64_t n, Sym&& sym_at, KeyLanes& out) {
    // The buffer gets its full size before any view is taken, because a later resize could move
    // the bytes and leave earlier views dangling. Each lane owns a fixed slot of 8 bytes, so lane
    // 3 writes at bytes 24 to 31.
    out.sym_bytes.resize(8 * n);
    out.text.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t* dst = reinterpret_cast<uint8_t*>(out.sym_bytes.data() + 8 * i);
        const uint32_t len = sym8_bytes(sym_at(i), dst);
        out.text[i] = std::string_view(out.sym_bytes.data() + 8 * i, len);
    }
}

}  // namespace

// Expands any lane encoding into the flat form the push compares. Cases that end in break take
// their nulls from the vector's validity through copy_validity at the bottom; cases that return
// have settled validity themselves, or leave it empty to mean all valid.
void key_lanes_of(const Vector& v, KeyLanes& out) {
    using L = vec::Lanes;
    // The push reuses one KeyLanes per key across blocks, so contents left from the previous block
    // must go, above all an old validity that would mark lanes of this block null. clear keeps the
    // capacity for reuse.
    out.ord.clear();
    out.text.clear();
    out.valid.clear();
    const uint64_t n = v.size();
    out.lanes = n;
    switch (v.lanes.tag()) {
        case L::Tag::I64: {
            const auto& a = std::get<L::I64>(v.lanes.v).values;
            out.cls = KeyLanes::Class::Int;
            out.ord.assign(a.begin(), a.end());
            break;
        }
        case L::Tag::F64: {
            const auto& a = std::get<L::F64>(v.lanes.v).values;
            out.cls = KeyLanes::Class::Float;
            out.ord.resize(a.size());
            // The image orders as a signed integer, so from here on float keys are compared with
            // the same integer comparison as Int keys.
            for (size_t i = 0; i < a.size(); ++i) out.ord[i] = float_total_order(a[i]);
            break;
        }
        case L::Tag::Bool: {
            const auto& a = std::get<L::Bool>(v.lanes.v).values;
            out.cls = KeyLanes::Class::Bool;
            out.ord.resize(a.size());
            for (size_t i = 0; i < a.size(); ++i) out.ord[i] = a[i] ? 1 : 0;
            break;
        }
        case L::Tag::BoolBits: {
            const Cell* c = std::get<L::BoolBits>(v.lanes.v).cell.get();
            // Lanes are packed eight to a byte, rounded up: 9 lanes need 2 bytes. The length is
            // checked once here so the loop can read without a test per lane.
            if (c->payload_len < (c->lanes + 7) / 8) stop_index(c->payload_len, (c->lanes + 7) / 8);
            out.cls = KeyLanes::Class::Bool;
            out.ord.resize(c->lanes);
            // Bits are taken lowest first: lane 10 is bit 2 of byte 1.
            for (uint64_t i = 0; i < c->lanes; ++i) out.ord[i] = (c->payload[i >> 3] >> (i & 7)) & 1;
            break;
        }
        case L::Tag::IntDict: {
            const auto& a = std::get<L::IntDict>(v.lanes.v);
            const Cell* c = a.cell.get();
            // Codes are one byte per lane, so the payload must hold at least as many bytes as
            // there are lanes.
            if (c->payload_len < c->lanes) stop_index(c->payload_len, c->lanes);
            out.cls = KeyLanes::Class::Int;
            out.ord.resize(c->lanes);
            for (uint64_t i = 0; i < c->lanes; ++i) {
                const uint8_t code = c->payload[i];
                // A code is data from the cell and may exceed the dictionary, so it is checked
                // before it indexes the values.
                if (code >= a.values.size()) stop_index(a.values.size(), code);
                out.ord[i] = a.values[code];
            }
            break;
        }
        case L::Tag::Str: {
            const StrViews& sv = std::get<L::Str>(v.lanes.v).views;
            out.cls = KeyLanes::Class::Text;
            out.text.resize(sv.views.size());
            out.valid.assign(sv.views.size(), 0);
            for (size_t i = 0; i < sv.views.size(); ++i) {
                const View& w = sv.views[i];
                // A long view without its address reads as null.
                const bool ok = i < sv.validity.size() && sv.validity[i] && (w.is_inline() || w.address());
                // A lane past the end of the views' validity counts as null. Its text stays an
                // empty view, which is harmless because comparisons test validity before they look
                // at text.
                out.valid[i] = ok;
                if (ok) out.text[i] = w.bytes();
            }
            return;  // the views' own validity decides
        }
        case L::Tag::Sym8: {
            const auto& a = std::get<L::Sym8>(v.lanes.v);
            out.cls = KeyLanes::Class::Text;
            if (!a.cell) {
                text_from_symbols(a.symbols.size(), [&](uint64_t i) { return a.symbols[i]; }, out);
            } else {
                const Cell* c = a.cell.get();
                if (c->enc() == Encoding::Sym8For) {
                    // The header must be present before for_view reads the base and width out of
                    // it.
                    if (c->payload_len < FOR_HEADER) stop_index(c->payload_len, FOR_HEADER);
                    const ForView h = for_view(c);
                    // The walk hands symbols to a callback while text_from_symbols asks for them
                    // by index, so they are unpacked into a temporary array in between.
                    std::vector<uint64_t> syms(c->lanes);
                    sym8for_each(h.base, h.width, h.codes, c->lanes, [&](uint64_t lane, uint64_t s) { syms[lane] = s; });
                    text_from_symbols(c->lanes, [&](uint64_t i) { return syms[i]; }, out);
                } else {
                    // Any other encoding here is read as 8 little-endian bytes per lane, and the
                    // payload length is checked up front for all of them.
                    if (c->payload_len < 8 * c->lanes) stop_index(c->payload_len, 8 * c->lanes);
                    text_from_symbols(c->lanes, [&](uint64_t i) { return load_le<uint64_t>(c->payload + 8 * i); }, out);
                }
            }
            break;
        }
        case L::Tag::DictText: {
            const auto& a = std::get<L::DictText>(v.lanes.v);
            const L::Str* s = a.values ? a.values->lanes.as<L::Str>() : nullptr;
            if (!s) stop("internal error: entered unreachable code: dictionaries hold text values");
            const StrViews& dict = s->views;
            out.cls = KeyLanes::Class::Text;
            const uint64_t m = a.codes.size();
            out.text.resize(m);
            out.valid.assign(m, 1);
            for (uint64_t i = 0; i < m; ++i) {
                // Validity is tested before the code, so the code under a null lane is neither
                // range-checked nor followed. A lane beyond the end of the validity counts as
                // null.
                if (v.validity && (i >= v.validity->size() || !((*v.validity)[i] & 1))) {
                    out.valid[i] = 0;
                    continue;
                }
                const uint32_t c = a.codes[i];
                if (c >= dict.views.size()) stop_index(dict.views.size(), c);
                // A valid code can still point at a null dictionary entry, and the lane is then
                // null too.
                const bool ok = c < dict.validity.size() && dict.validity[c];
                out.valid[i] = ok;
                if (ok) out.text[i] = dict.views[c].bytes();
            }
            return;
        }
        case L::Tag::Const: {
            const auto& c = std::get<L::Const>(v.lanes.v);
            switch (c.value.tag) {
                case ConstValue::Tag::Int:
                    out.cls = KeyLanes::Class::Int;
                    out.ord.assign(c.lanes, c.value.i);
                    break;
                case ConstValue::Tag::Float:
                    out.cls = KeyLanes::Class::Float;
                    out.ord.assign(c.lanes, float_total_order(c.value.f));
                    break;
                case ConstValue::Tag::Bool:
                    out.cls = KeyLanes::Class::Bool;
                    out.ord.assign(c.lanes, c.value.b ? 1 : 0);
                    break;
                case ConstValue::Tag::Str:
                    out.cls = KeyLanes::Class::Text;
                    out.text.assign(c.lanes, std::string_view(*c.value.s));
                    break;
                // Neither ord nor text is filled for a null constant. That is fine because
                // is_valid returns false for class Null before anything indexes them.
                case ConstValue::Tag::Null: out.cls = KeyLanes::Class::Null; break;
            }
            return;  // a constant is never tested against a validity
        }
        case L::Tag::Seq: {
            const auto& s = std::get<L::Seq>(v.lanes.v);
            out.cls = KeyLanes::Class::Int;
            out.ord.resize(s.lanes);
            // The sum is done in unsigned arithmetic, where wrapping is defined, while signed
            // overflow would not be. Start 10 and step -2 give 4 at lane 3.
            for (uint64_t i = 0; i < s.lanes; ++i) out.ord[i] = int64_t(uint64_t(s.start) + i * uint64_t(s.step));
            return;  // never null
        }
        case L::Tag::For: {
            const auto& a = std::get<L::For>(v.lanes.v);
            out.cls = KeyLanes::Class::Int;
            std::visit([&](const auto& codes) {
                out.ord.resize(codes.size());
                // Each lane is the base plus its unsigned code, so base 1000 and code 5 give 1005.
                // Unsigned addition again lets the sum wrap without undefined behaviour.
                for (size_t i = 0; i < codes.size(); ++i) out.ord[i] = int64_t(uint64_t(a.base) + uint64_t(codes[i]));
            }, a.codes.codes);
            break;
        }
        case L::Tag::Delta: {
            const auto& d = std::get<L::Delta>(v.lanes.v);
            out.cls = KeyLanes::Class::Int;
            // The first value is stored apart from the codes, so n codes describe n + 1 lanes.
            out.ord.resize(d.codes.size() + 1);
            uint64_t cur = uint64_t(d.first);
            out.ord[0] = int64_t(cur);
            std::visit([&](const auto& codes) {
                // Each step adds the smallest delta plus the code to a running value. First 100,
                // min_delta 2 and codes 0 and 3 give 100, 102, 107.
                for (size_t i = 0; i < codes.size(); ++i) out.ord[i + 1] = int64_t(cur += uint64_t(d.min_delta) + uint64_t(codes[i]));
            }, d.codes.codes);
            return;  // never null
        }
        case L::Tag::Rle: {
            const auto& r = std::get<L::Rle>(v.lanes.v).runs;
            out.cls = KeyLanes::Class::Int;
            out.ord.resize(r.total);
            // The lane counter carries on from run to run, since ends are exclusive positions in
            // the whole vector and not run lengths. Values 7 and 9 with ends 2 and 5 give 7, 7, 9,
            // 9, 9. The second loop test keeps a run end beyond total from writing past ord.
            uint64_t lane = 0;
            for (size_t j = 0; j < r.values.size(); ++j)
                for (; lane < r.ends[j] && lane < r.total; ++lane) out.ord[lane] = r.values[j];
            break;
        }
    }
    // The lane count comes from whichever array the class filled: text for Text, ord for the rest.
    copy_validity(v, out.cls == KeyLanes::Class::Text ? out.text.size() : out.ord.size(), out);
}

// The variant alternative chosen here must match the index lane_compare expects for the class.
// Floats are turned back from their image into the double, and text is copied into an owned
// string, so a stored candidate does not depend on the block's memory.
TopkKeyValue key_lanes_value(const KeyLanes& k, uint64_t lane) {
    if (lane >= k.lanes) stop_index(k.lanes, lane);
    if (!k.is_valid(lane)) return std::monostate{};
    switch (k.cls) {
        case KeyLanes::Class::Int: return k.ord[lane];
        case KeyLanes::Class::Float: return float_of_order(k.ord[lane]);
        case KeyLanes::Class::Bool: return TopkBool{uint8_t(k.ord[lane] ? 1 : 0)};
        case KeyLanes::Class::Text: return std::string(k.text[lane]);
        case KeyLanes::Class::Null: break;
    }
    return std::monostate{};
}

// Expands the whole vector to read one lane, so the cost grows with the vector's length. A caller
// that needs many lanes should call key_lanes_of once and read from the result.
TopkKeyValue lane_key_value(const Vector& v, uint64_t lane) {
    KeyLanes k;
    key_lanes_of(v, k);
    return key_lanes_value(k, lane);
}

// ---- lane state and push ----

TopkState topk_state_new(const TopkSpec& spec) {
    TopkState st;
    // The state keeps a pointer to the spec, so the spec must stay alive and in place for as long
    // as the state is pushed to.
    st.spec = &spec;
    st.keys.resize(spec.key_columns.size());
    return st;
}

namespace {

// Lane i of the key lanes against a stored candidate, under the top-k order.
int8_t lane_compare(const std::vector<KeyLanes>& keys, uint64_t lane, uint64_t morsel, uint32_t row,
                    const TopkCandidate& c, std::span<const uint8_t> desc) {
    // Gives the same answer as building the candidate and calling topk_compare, but without
    // allocating keys for a lane that will be rejected. The two must stay in step, because the
    // heap is ordered by topk_compare and filtered by this.
    for (size_t j = 0; j < keys.size(); ++j) {
        const KeyLanes& k = keys[j];
        const TopkKeyValue& cv = c.keys[j];
        const bool ln = !k.is_valid(lane), cn = cv.index() == 0;
        int8_t r;
        if (ln) {
            r = cn ? 0 : -1;
        } else if (cn) {
            r = 1;
        } else {
            switch (k.cls) {
                case KeyLanes::Class::Int:
                    // The indices 1 to 4 are the positions of Int, Float, Bool and Text in
                    // TopkKeyValue. Reordering that variant would break these checks and the ones
                    // in value_compare.
                    if (cv.index() != 1) kind_not_fixed();
                    r = cmp3(k.ord[lane], std::get<int64_t>(cv));
                    break;
                case KeyLanes::Class::Float:
                    if (cv.index() != 2) kind_not_fixed();
                    // The lane already holds its image while the candidate stores the plain
                    // double, so only the stored side is converted.
                    r = cmp3(k.ord[lane], float_total_order(std::get<double>(cv)));
                    break;
                case KeyLanes::Class::Bool:
                    if (cv.index() != 3) kind_not_fixed();
                    r = cmp3(k.ord[lane], int64_t(std::get<TopkBool>(cv).v));
                    break;
                case KeyLanes::Class::Text: {
                    if (cv.index() != 4) kind_not_fixed();
                    const int s = str_order(k.text[lane], std::get<std::string>(cv));
                    r = int8_t(s < 0 ? -1 : s > 0 ? 1 : 0);
                    break;
                }
                default: kind_not_fixed();
            }
        }
        // The flip comes after the null cases, so it also reverses their -1 and 1 and puts nulls
        // last in a descending key.
        if (desc[j]) r = int8_t(-r);
        if (r) return r;
    }
    return tie_break(morsel, row, c.morsel, c.row);
}

// A view over the state's candidate vector that keeps the worst candidate at index 0. That is the
// one a new row must beat, so most decisions need a single comparison.
struct Heap {
    std::vector<TopkCandidate>& v;
    std::span<const uint8_t> desc;
    bool above(size_t a, size_t b) const { return topk_compare(v[a], v[b], desc) > 0; }
    // Restores the order after an append at i. Index 4 is compared with its parent 1, then 1 with
    // 0, stopping as soon as the parent is at least as bad.
    void sift_up(size_t i) {
        while (i > 0) {
            const size_t p = (i - 1) / 2;
            if (!above(i, p)) break;
            std::swap(v[i], v[p]);
            i = p;
        }
    }
    void sift_down(size_t i) {
        // Restores the order after the root was replaced, when both subtrees are still valid
        // heaps.
        const size_t n = v.size();
        for (;;) {
            const size_t l = 2 * i + 1, r = l + 1;
            if (l >= n) return;
            // The worse child has to move up: lifting the other one would place it above a sibling
            // that ranks worse. The children of index 1 are 3 and 4, and the right one may not
            // exist.
            const size_t c = r < n && above(r, l) ? r : l;
            if (!above(c, i)) return;
            std::swap(v[c], v[i]);
            i = c;
        }
    }
};

// The key column of a block restricted to its selection, without decoding
// for an empty one.
Result<VectorRc> selected_key_vector(const BlockColumn& col, Selection sel) {
    // The result is compact: its lane i is the i-th selected row, not block row i. The push relies
    // on this and maps i back through the selection when it records a row.
    if (const VectorRc* v = col.vector()) return VectorRc::make(vector_take(**v, sel.data(), sel.size()));
    const LaneSourceRc& s = *col.source();
    if (sel.empty()) return VectorRc::make(empty_vector(s->kind()));
    return VectorRc::make(DV_TRY(s->to_vector_selected(sel)));
}

// What the lane keeps of one block column for the candidate rows.
Result<RetainedColumn> kept_column(const BlockColumn& col, const std::vector<uint32_t>& rows) {
    RetainedColumn rc;
    if (const LaneSourceRc* s = col.source()) {
        // When the source offers a decoder, nothing is decoded now and rc.rows stays empty; the
        // finish decodes just the winning rows. Otherwise the candidate rows are materialised
        // here.
        rc.reader = (*s)->selection_decoder();
        if (rc.reader) return rc;
        Vector v = DV_TRY((*s)->to_vector_selected(rows));
        rc.cell = vector_to_cell(v);
    } else {
        rc.cell = vector_to_cell(vector_take(**col.vector(), rows.data(), rows.size()));
    }
    // The list tells the finish which block row each position of the cell stands for. It must be
    // ascending, because the finish searches it by bisection.
    rc.rows = rows;
    return rc;
}

// Whether a block's statistics prove every lane strictly worse than the
// heap's root under one key, so that none can enter. Ascending, nulls come
// first and so can enter; descending they come last and cannot. A Float
// range's zero bounds are read as -0.0 (min) and +0.0 (max), since a range
// taken with the ordinary comparison does not tell the two apart.
bool block_cannot_enter(const ColumnStats& s, const TopkKeyValue& root, bool descending) {
    if (!descending && !s.all_valid) return false;
    int64_t lo, hi, r;
    // Statistics are used only when their kind matches the root's value. A null root matches
    // neither test, so the block is then examined lane by lane.
    if (s.tag == ColumnStats::Tag::IntRange && root.index() == 1) {
        lo = s.int_min, hi = s.int_max, r = std::get<int64_t>(root);
    } else if (s.tag == ColumnStats::Tag::FloatRange && root.index() == 2) {
        // A NaN bound does not describe a usable range, so nothing is proved and the block is
        // read.
        if (std::isnan(s.float_min) || std::isnan(s.float_max)) return false;
        lo = float_total_order(s.float_min == 0 ? -0.0 : s.float_min);
        hi = float_total_order(s.float_max == 0 ? 0.0 : s.float_max);
        r = float_total_order(std::get<double>(root));
    } else {
        return false;
    }
    // The comparison is strict because a lane equal to the root may still win on morsel and row.
    // Ascending with root 50, a block spanning 60 to 90 is skipped, while one spanning 50 to 90 is
    // read.
    return descending ? hi < r : lo > r;
}

}  // namespace

Result<void> topk_push(TopkState& st, uint64_t morsel, Block block) {
    const TopkSpec& spec = *st.spec;
    // With k 0 the heap stays empty, and the code below would read a root that does not exist.
    if (spec.k == 0) return {};
    // A full heap and one key: a block whose zone map shuts it out is not decoded.
    if (st.heap.size() >= spec.k && spec.key_columns.size() == 1 && !spec.descending.empty()) {
        const uint64_t c = spec.key_columns[0];
        if (c >= block.columns.size()) stop_index(block.columns.size(), c);
        if (const LaneSourceRc* src = block.columns[c].source())
            if (block_cannot_enter((*src)->stats(), st.heap[0].keys[0], spec.descending[0] != 0)) return {};
    }
    const bool has_sel = block.selection.has_value();
    // n counts rows that survive the selection. The loop variable i below indexes the key lanes in
    // that same numbering.
    const uint64_t n = has_sel ? block.selection->size() : block.rows;
    for (size_t j = 0; j < spec.key_columns.size(); ++j) {
        const uint64_t c = spec.key_columns[j];
        if (c >= block.columns.size()) stop_index(block.columns.size(), c);
        VectorRc kv = has_sel ? DV_TRY(selected_key_vector(block.columns[c], *block.selection))
                              : DV_TRY(block_column_vector(block.columns[c]));
        key_lanes_of(*kv, st.keys[j]);
        // Checked once per key so that the loop can index lanes up to n without further tests.
        if (st.keys[j].lanes < n) stop_index(st.keys[j].lanes, n);
    }
    const std::span<const uint8_t> desc(spec.descending);
    Heap heap{st.heap, desc};
    // Builds an owned candidate from key lane i. The row is passed separately because with a
    // selection it differs from i: selection 4, 9 gives i = 1 but row 9.
    auto candidate = [&](uint64_t i, uint32_t row) {
        TopkCandidate c;
        c.keys.reserve(st.keys.size());
        for (const KeyLanes& k : st.keys) c.keys.push_back(key_lanes_value(k, i));
        c.morsel = morsel;
        c.row = row;
        return c;
    };
    // One numeric key: runs of lanes strictly worse than the root are
    // skipped on the ordered words alone.
    const KeyLanes* one = st.keys.size() == 1 && st.keys[0].cls != KeyLanes::Class::Text &&
                                  st.keys[0].cls != KeyLanes::Class::Null
                              ? &st.keys[0]
                              : nullptr;
    // The variant index the root must have for the fast skip: 1 Int, 2 Float, 3 Bool, and 0 when
    // the skip does not apply.
    const size_t one_tag = !one ? 0 : one->cls == KeyLanes::Class::Int ? 1 : one->cls == KeyLanes::Class::Float ? 2 : 3;
    bool placed = false;
    for (uint64_t i = 0; i < n; ++i) {
        // Until k candidates are held every row is accepted, with no comparison against the root.
        if (st.heap.size() < spec.k) {
            const uint32_t row = has_sel ? (*block.selection)[i] : uint32_t(i);
            st.heap.push_back(candidate(i, row));
            heap.sift_up(st.heap.size() - 1);
            placed = true;
            continue;
        }
        // A null root fails this test and the lane goes to lane_compare. The threshold t is read
        // again on each pass because an accepted row changes the root.
        if (one && st.heap[0].keys[0].index() == one_tag) {
            const TopkKeyValue& rv = st.heap[0].keys[0];
            const int64_t t = one_tag == 1   ? std::get<int64_t>(rv)
                              : one_tag == 2 ? float_total_order(std::get<double>(rv))
                                             : int64_t(std::get<TopkBool>(rv).v);
            const int64_t* o = one->ord.data();
            const uint8_t* ok = one->valid.empty() ? nullptr : one->valid.data();
            // Ascending, the skip must halt at a null lane, since nulls rank first and may enter.
            if (!desc[0]) {
                if (!ok) while (i < n && o[i] > t) ++i;
                else while (i < n && ok[i] && o[i] > t) ++i;
            } else {
                // Descending, null lanes are skipped too, because they rank last and the root here
                // is not null. In both directions equality ends the run so that the tie-break can
                // decide: descending with root 50, lanes 20, 30, 50 stop at the third.
                if (!ok) while (i < n && o[i] < t) ++i;
                else while (i < n && (!ok[i] || o[i] < t)) ++i;
            }
            if (i >= n) break;
        }
        const uint32_t row = has_sel ? (*block.selection)[i] : uint32_t(i);
        if (lane_compare(st.keys, i, morsel, row, st.heap[0], desc) >= 0) continue;
        // Read before the root is overwritten, since it tells which morsel loses a candidate.
        const uint64_t displaced = st.heap[0].morsel;
        st.heap[0] = candidate(i, row);
        // The current morsel has no retained entry yet; its live count is taken from the heap
        // after the loop. For an earlier morsel the count drops by one, and at 0 its column data
        // is freed, which bounds memory by the morsels still in the heap.
        if (displaced != morsel)
            if (auto it = st.retained.find(displaced); it != st.retained.end() && --it->second.live == 0)
                st.retained.erase(it);
        heap.sift_down(0);
        placed = true;
    }
    // Positions mode needs just morsel and row, which the candidates already carry, so no column
    // data is kept.
    if (!placed || spec.row_stride) return {};
    std::vector<uint32_t> rows;
    // Rows are collected from the final heap and not while placing them, because a row accepted
    // early in the block may have been pushed out by a later one.
    for (const TopkCandidate& c : st.heap)
        if (c.morsel == morsel) rows.push_back(c.row);
    if (rows.empty()) return {};
    // Heap order is not row order; kept_column and the search in topk_finish need ascending rows.
    std::sort(rows.begin(), rows.end());
    RetainedMorsel rm;
    rm.live = rows.size();
    rm.columns.reserve(block.columns.size());
    for (const BlockColumn& col : block.columns) rm.columns.push_back(DV_TRY(kept_column(col, rows)));
    // Stored last, so a decoding error above returns without leaving a partly filled entry.
    st.retained[morsel] = std::move(rm);
    return {};
}

// ---- finish ----

Result<std::vector<CellRef>> topk_finish(const TopkSpec& spec, std::vector<TopkState> states, QueryCtx& ctx) {
    std::vector<TopkCandidate> all;
    std::unordered_map<uint64_t, RetainedMorsel> retained;
    for (TopkState& s : states) {
        for (TopkCandidate& c : s.heap) all.push_back(std::move(c));
        // emplace keeps the first entry for a morsel, so this relies on a morsel having been
        // pushed to a single lane.
        for (auto& [m, r] : s.retained) retained.emplace(m, std::move(r));
        s.heap.clear();
        s.retained.clear();
    }
    const std::span<const uint8_t> desc(spec.descending);
    // Lanes may have received morsels in any order, but morsel and row are part of the comparison,
    // so the sorted result does not depend on how the work was spread.
    std::sort(all.begin(), all.end(),
              [&](const TopkCandidate& a, const TopkCandidate& b) { return topk_compare(a, b, desc) < 0; });
    const uint64_t n = all.size();
    // Both ends are clamped to the candidates found: offset 5, len 10 and n 8 give the window 5 to
    // 8 and 3 winners. The saturating sum keeps a huge len from wrapping to a small end.
    const uint64_t start = std::min(spec.offset, n);
    const uint64_t end = std::min(saturating_add(spec.offset, spec.len), n);
    const uint64_t winners = end > start ? end - start : 0;

    if (spec.row_stride) {
        ctx.start_phase(spec.stage, spec.stages, 1);
        IntBuilder b = int_builder_new(Kind::Int);
        // Positions come out in sorted order, not in row order. With a stride of 1000, row 7 of
        // morsel 3 becomes 3007.
        for (uint64_t i = start; i < end; ++i) int_builder_push(b, int64_t(all[i].morsel * *spec.row_stride + all[i].row));
        std::vector<CellRef> out;
        out.push_back(int_builder_finish(std::move(b)));
        ctx.add_blocks(1);
        ctx.add_rows(winners);
        return out;
    }

    // An ordered map, because the loop that computes firsts and the loop that gathers columns must
    // visit morsels in the same sequence for the positions in perm to be right.
    std::map<uint64_t, std::vector<uint32_t>> by_morsel;
    for (uint64_t i = start; i < end; ++i) by_morsel[all[i].morsel].push_back(all[i].row);
    for (auto& [m, rows] : by_morsel) std::sort(rows.begin(), rows.end());
    ctx.start_phase(spec.stage, spec.stages, std::max<uint64_t>(by_morsel.size(), 1));
    const size_t ncols = spec.kinds.size();
    std::vector<CellRef> out;
    if (winners == 0) {
        // An empty result still carries one cell of the right kind per column.
        for (Kind k : spec.kinds) out.push_back(cell_new_ref(k, Encoding::Plain, 0));
        ctx.add_blocks(1);
        return out;
    }

    // Winner i sits at its morsel's first gathered position plus its rank
    // among that morsel's winner rows.
    std::map<uint64_t, uint64_t> firsts;
    // Example: winners (2, row 9), (0, row 4), (2, row 1) are gathered as 0:4, 2:1, 2:9. So firsts
    // is 0 for morsel 0 and 1 for morsel 2, and perm becomes 2, 0, 1.
    uint64_t pos = 0;
    for (const auto& [m, rows] : by_morsel) {
        firsts[m] = pos;
        pos += rows.size();
    }
    std::vector<uint64_t> perm;
    perm.reserve(winners);
    for (uint64_t i = start; i < end; ++i) {
        auto f = firsts.find(all[i].morsel);
        auto r = by_morsel.find(all[i].morsel);
        if (f == firsts.end() || r == by_morsel.end()) stop("no entry found for key");
        auto it = std::lower_bound(r->second.begin(), r->second.end(), all[i].row);
        if (it == r->second.end() || *it != all[i].row) stop("winner rows were collected above");
        perm.push_back(f->second + uint64_t(it - r->second.begin()));
    }

    std::vector<std::vector<CellRef>> lists(ncols);
    for (const auto& [m, rows] : by_morsel) {
        // Tested once per morsel, before its decoding work starts.
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        auto it = retained.find(m);
        if (it == retained.end()) stop("no entry found for key");
        RetainedMorsel& rm = it->second;
        if (rm.columns.size() != ncols) stop_index(rm.columns.size(), ncols);
        for (size_t j = 0; j < ncols; ++j) {
            RetainedColumn& rc = rm.columns[j];
            if (rc.reader) {
                Vector v = DV_TRY(rc.reader->decode(Selection(rows)));
                lists[j].push_back(vector_to_cell(v));
                continue;
            }
            // The cell holds every candidate row kept at push time, of which the winners are a
            // subset. Kept rows 3, 8, 20 and winners 8, 20 give positions 1, 2.
            std::vector<uint64_t> idx;
            idx.reserve(rows.size());
            for (uint32_t r : rows) {
                auto k = std::lower_bound(rc.rows.begin(), rc.rows.end(), r);
                if (k == rc.rows.end() || *k != r) stop("winners were candidates at push time");
                idx.push_back(uint64_t(k - rc.rows.begin()));
            }
            lists[j].push_back(DV_TRY_K(take(rc.cell, idx)));
        }
        ctx.add_blocks(1);
    }
    for (size_t j = 0; j < ncols; ++j) {
        // The pieces are joined in morsel order, and a single piece needs no concat. Taking perm
        // afterwards puts the rows into the sorted order.
        CellRef joined = lists[j].size() == 1 ? std::move(lists[j][0]) : DV_TRY_K(kernels::concat(std::move(lists[j])));
        out.push_back(DV_TRY_K(take(joined, perm)));
    }
    ctx.add_rows(winners);
    return out;
}

// ---- the segment ----

RouteResult<SegmentOutput> topk_segment(SegmentRun& run, TopkSpec spec) {
    auto cols = parallel_run<TopkSinkKind>(run.source, run.stages, spec, run.workers, run.ctx);
    // A failed run is passed on as an error inside the route, which differs from the empty route
    // that topk_resident uses to say it does not apply.
    if (!cols) return Result<SegmentOutput>(std::unexpected(std::move(cols).error()));
    return Result<SegmentOutput>(SegmentOutput{std::move(*cols), run.out.names});
}

// ---- top-k of a resident table ----

RouteResult<std::vector<CellRef>> topk_resident(std::span<const CellRef> columns, std::span<const std::string> names,
                                               std::span<const SortKey> keys, uint64_t offset, uint64_t len) {
    std::vector<uint64_t> key_cols;
    for (const SortKey& k : keys) {
        uint64_t i = 0;
        while (i < names.size() && names[i] != k.name) ++i;
        // An empty route, not an error: the caller can still answer the query another way. When
        // names repeat, the first match is the key.
        if (i >= names.size() || i >= columns.size()) return std::nullopt;
        key_cols.push_back(i);
    }
    const uint64_t rows = columns.empty() ? 0 : columns[0]->lanes;
    // Row indices below are 32 bits wide, so a larger table cannot be numbered.
    if (rows >= (uint64_t(1) << 32)) return std::nullopt;
    const uint64_t end = saturating_add(offset, len);
    const uint64_t k = std::min(rows, end);
    std::vector<SortKeyColumn> acc;
    acc.reserve(keys.size());
    for (size_t j = 0; j < keys.size(); ++j) {
        acc.push_back(sort_key_encode(columns[key_cols[j]]));
        acc.back().descending = keys[j].descending ? 1 : 0;
    }
    std::vector<uint32_t> idx(rows);
    std::iota(idx.begin(), idx.end(), uint32_t(0));
    // The row index settles ties. Neither nth_element nor std::sort is stable, and this makes
    // their result equal to that of a stable sort.
    auto before = [&](uint32_t a, uint32_t b) {
        const int8_t c = compare_rows(acc, a, b);
        return c < 0 || (c == 0 && a < b);
    };
    // Moves the k first rows to the front in no particular order, so the sort below handles k rows
    // and not the whole table. It is skipped when all rows are wanted, and for k 0, where k - 1
    // would point before the start.
    if (end < rows && k > 0) std::nth_element(idx.begin(), idx.begin() + int64_t(k - 1), idx.end(), before);
    if (k >= 2) std::sort(idx.begin(), idx.begin() + int64_t(k), before);
    // With 100 rows, offset 5 and len 10, k is 15 and the window is sorted positions 5 to 14. An
    // offset past the end makes start equal k and the window empty.
    const uint64_t start = std::min(offset, k);
    std::vector<uint64_t> window(idx.begin() + int64_t(start), idx.begin() + int64_t(k));
    std::vector<CellRef> out;
    out.reserve(columns.size());
    for (const CellRef& c : columns) {
        auto t = take(c, window);
        if (!t) return Result<std::vector<CellRef>>(std::unexpected(t.error().to_engine()));
        out.push_back(std::move(*t));
    }
    return Result<std::vector<CellRef>>(std::move(out));
}

Result<SegmentOutput> topk_after_group(SegmentRun& run, SegmentOutput grouped) {
    if (grouped.consumed_next || run.index + 1 >= run.count()) return grouped;
    const Segment& next = run.segments[run.index + 1];
    const auto* sort = next.breaker.as<Breaker::Sort>();
    // The shortcut covers just the sort and its slice. If the next segment also has map steps, the
    // grouped result goes back unchanged so that they are not lost.
    if (!sort || !sort->slice || next.has_map_steps()) return grouped;
    if (saturating_add(sort->slice->offset, sort->slice->len) > TOPK_STREAM_MAX) return grouped;
    auto r = topk_resident(grouped.columns, grouped.names, sort->keys, sort->slice->offset, sort->slice->len);
    // When the resident route does not apply, consumed_next stays unset and the sort is still to
    // be done.
    if (!r) return grouped;
    grouped.columns = DV_TRY(std::move(*r));
    // Set only after the sorted columns have replaced the grouped ones, so the flag tells the
    // caller that the next segment's work is already in this output.
    grouped.consumed_next = true;
    return grouped;
}

}  // namespace dravik
