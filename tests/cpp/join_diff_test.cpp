// The hash join against a nested-loop reference: random keys of every kind
// (Float +-0 and NaN, short and long strings) in many block encodings, one
// to six key columns, duplicates and nulls, every join kind, with and
// without a row limit, one and eight workers, in memory and through grace.
// Outputs are compared as multisets of rows; in memory, Left, Semi and Anti
// keep the left rows' order.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "decode/decode.h"
#include "encode/encode.h"
#include "blocks/leaf.h"
#include "exec/join/driver.h"
#include "exec/join/keyruns.h"
#include "exec/join/runs_drivers.h"
#include "kernels/gather.h"
#include "kernels/permute.h"
#include "runtime/host.h"
#include "spill_runs.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

enum class KeyKind { Int, Date, Float, Bool, ShortStr, LongStr, MidStr };

struct Value {
    bool null = false;
    int64_t i = 0;  // Int, Date, Bool (0/1), or the Float's bits
    std::string s;
    bool operator==(const Value&) const = default;
    bool operator<(const Value& o) const { return std::tie(null, i, s) < std::tie(o.null, o.i, o.s); }
};

Value random_value(KeyKind k, std::mt19937_64& rng, uint64_t distinct = 4) {
    Value v;
    if (rng() % 9 == 0) {
        v.null = true;
        return v;
    }
    const uint64_t d = rng() % distinct;
    if (distinct > 4) {
        // Many distinct values: Int and Date keys past any dense span, short
        // strings of at most eight bytes, long ones past twelve.
        switch (k) {
            case KeyKind::Int: v.i = int64_t(d) * 1000003 - 2; break;
            case KeyKind::Date: v.i = int64_t(d) << 40; break;
            case KeyKind::Float: v.i = std::bit_cast<int64_t>(double(d) * 0.5); break;
            case KeyKind::Bool: v.i = int64_t(d & 1); break;
            case KeyKind::ShortStr: v.s = "k" + std::to_string(d); break;
            case KeyKind::LongStr: v.s = "a-key-longer-than-eight-" + std::to_string(d); break;
            case KeyKind::MidStr: v.s = std::string(d % 13, 'm') + std::to_string(d); break;
        }
        return v;
    }
    static const double floats[4] = {0.0, -0.0, std::nan(""), 1.5};
    switch (k) {
        case KeyKind::Int: v.i = int64_t(d) * 1000003 - 2; break;
        case KeyKind::Date: v.i = int64_t(d) + 18000; break;
        case KeyKind::Float: v.i = std::bit_cast<int64_t>(floats[d]); break;
        case KeyKind::Bool: v.i = int64_t(d & 1); break;
        case KeyKind::ShortStr: v.s = std::string(d, 'q') + "k"; break;
        case KeyKind::LongStr: v.s = "a-key-longer-than-eight-" + std::to_string(d); break;
        case KeyKind::MidStr: v.s = std::string(9 + d, 'm'); break;
    }
    return v;
}

Kind kind_of(KeyKind k) {
    switch (k) {
        case KeyKind::Int: return Kind::Int;
        case KeyKind::Date: return Kind::Date;
        case KeyKind::Float: return Kind::Float;
        case KeyKind::Bool: return Kind::Bool;
        default: return Kind::Str;
    }
}

// One block of the values in an encoding picked at random (a plain fallback
// when the encoding cannot hold them).
CellRef encode_values(KeyKind k, const std::vector<Value>& vals, std::mt19937_64& rng) {
    const uint64_t n = vals.size();
    std::vector<uint8_t> validity(n);
    bool nulls = false;
    for (uint64_t i = 0; i < n; ++i) validity[i] = !vals[i].null, nulls |= vals[i].null;
    std::vector<uint8_t> mask((n + 7) / 8 > MASK_BYTES ? (n + 7) / 8 : MASK_BYTES, 0);
    for (uint64_t i = 0; i < n; ++i)
        if (validity[i]) mask[i / 8] |= uint8_t(1) << (i % 8);
    MaskIn m = nulls ? MaskIn(mask) : NO_MASK;
    const uint64_t pick = rng() % 6;
    CellRef c;
    switch (k) {
        case KeyKind::Int:
        case KeyKind::Date: {
            std::vector<int64_t> v(n);
            for (uint64_t i = 0; i < n; ++i) v[i] = vals[i].null ? 0 : vals[i].i;
            switch (pick) {
                case 0: c = for_int_block(v, m); break;
                case 1: if (!nulls) c = delta_int_block(v, m); break;
                case 2: c = rle_int_block(v, m); break;
                case 3: c = dict_int_block(v, m); break;
                case 4: c = try_constant_int_block(v, m); break;
                default: break;
            }
            if (!c) c = plain_int_block(v, m);
            if (k == KeyKind::Date) c = set_cell_kind(std::move(c), Kind::Date);
            return c;
        }
        case KeyKind::Float: {
            std::vector<double> v(n);
            for (uint64_t i = 0; i < n; ++i) v[i] = vals[i].null ? 0 : std::bit_cast<double>(vals[i].i);
            if (pick == 0) c = try_constant_float_block(v, m);
            return c ? c : plain_float_block(v, m);
        }
        case KeyKind::Bool: {
            std::vector<uint8_t> v(n);
            for (uint64_t i = 0; i < n; ++i) v[i] = vals[i].null ? 0 : uint8_t(vals[i].i);
            if (pick == 0) c = try_constant_bool_block(v, m);
            return c ? c : boolbits_block(v, m);
        }
        default: {
            std::vector<std::string_view> v(n);
            for (uint64_t i = 0; i < n; ++i) v[i] = vals[i].s;
            switch (pick) {
                case 0: c = try_sym8_block(v, m); break;
                case 1:
                    if (k == KeyKind::ShortStr) {
                        std::vector<uint64_t> syms(n);
                        for (uint64_t i = 0; i < n; ++i) syms[i] = *pack_sym8(v[i]);
                        c = sym8for_block(syms, m);
                    }
                    break;
                case 2: c = try_dict_str_block(v, m); break;
                case 3: c = try_constant_str_block(v, m); break;
                default: break;
            }
            return c ? c : views_block(v, m);
        }
    }
}

// A column of n random values cut into blocks of random sizes.
CellRef random_column(KeyKind k, uint64_t n, std::mt19937_64& rng, std::vector<Value>& out, uint64_t distinct = 4) {
    out.clear();
    for (uint64_t i = 0; i < n; ++i) out.push_back(random_value(k, rng, distinct));
    std::vector<CellRef> blocks;
    for (uint64_t at = 0; at < n;) {
        const uint64_t len = std::min<uint64_t>(n - at, 1 + rng() % 700);
        blocks.push_back(encode_values(k, std::vector<Value>(out.begin() + at, out.begin() + at + len), rng));
        at += len;
    }
    if (blocks.empty()) {
        switch (kind_of(k)) {
            case Kind::Str: return strs({});
            case Kind::Float: return floats({});
            case Kind::Bool: return bools({});
            default: return ints({}, kind_of(k));
        }
    }
    if (blocks.size() == 1) return blocks[0];
    return dir(kind_of(k), std::move(blocks));
}

// The rendered lanes of a column.
std::vector<std::string> render(const CellRef& c) {
    std::vector<std::string> out;
    switch (c->kind_enum()) {
        case Kind::Str:
            for (auto& s : strings_of(c.get())) out.push_back(s ? "s" + *s : "null");
            break;
        case Kind::Float:
            for (auto& f : float_lanes(c)) out.push_back(f ? "f" + std::to_string(std::bit_cast<int64_t>(*f)) : "null");
            break;
        case Kind::Bool:
            for (int b : bool_ints(c)) out.push_back(b == NULL_BOOL ? "null" : "b" + std::to_string(b));
            break;
        default:
            for (auto& i : int_lanes(c)) out.push_back(i ? "i" + std::to_string(*i) : "null");
    }
    return out;
}
std::string render_value(KeyKind k, const Value& v) {
    if (v.null) return "null";
    switch (k) {
        case KeyKind::Float: return "f" + std::to_string(v.i);
        case KeyKind::Bool: return "b" + std::to_string(v.i);
        case KeyKind::ShortStr:
        case KeyKind::LongStr:
        case KeyKind::MidStr: return "s" + v.s;
        default: return "i" + std::to_string(v.i);
    }
}

struct Side {
    std::vector<KeyKind> kinds;
    std::vector<std::vector<Value>> keys;  // per key column
    std::vector<CellRef> cols;             // keys, then the row id
    std::vector<std::string> names;
    uint64_t rows = 0;
};

Side random_side(const std::vector<KeyKind>& kinds, uint64_t n, const char* prefix, std::mt19937_64& rng,
                 uint64_t distinct = 4) {
    Side s;
    s.kinds = kinds;
    s.rows = n;
    s.keys.resize(kinds.size());
    for (size_t j = 0; j < kinds.size(); ++j) {
        s.cols.push_back(random_column(kinds[j], n, rng, s.keys[j], distinct));
        s.names.push_back(std::string(prefix) + std::to_string(j));
    }
    std::vector<OI> id;
    for (uint64_t i = 0; i < n; ++i) id.push_back(int64_t(i));
    s.cols.push_back(ints(id));
    s.names.push_back(std::string(prefix) + "id");
    return s;
}

bool keys_match(const Side& l, uint64_t a, const Side& r, uint64_t b) {
    for (size_t j = 0; j < l.keys.size(); ++j) {
        const Value &x = l.keys[j][a], &y = r.keys[j][b];
        if (x.null || y.null || !(x == y)) return false;
    }
    return true;
}

using Rows = std::multiset<std::vector<std::string>>;

// Expected output rows: left columns, then (Inner, Left) the right row id.
Rows reference(const Side& l, const Side& r, JoinKind kind) {
    Rows out;
    for (uint64_t a = 0; a < l.rows; ++a) {
        std::vector<std::string> left;
        for (size_t j = 0; j < l.kinds.size(); ++j) left.push_back(render_value(l.kinds[j], l.keys[j][a]));
        left.push_back("i" + std::to_string(a));
        uint64_t matches = 0;
        for (uint64_t b = 0; b < r.rows; ++b) {
            if (!keys_match(l, a, r, b)) continue;
            ++matches;
            if (kind == JoinKind::Inner || kind == JoinKind::Left) {
                auto row = left;
                row.push_back("i" + std::to_string(b));
                out.insert(row);
            }
        }
        if (kind == JoinKind::Left && matches == 0) {
            auto row = left;
            row.push_back("null");
            out.insert(row);
        }
        if ((kind == JoinKind::Semi && matches) || (kind == JoinKind::Anti && !matches)) out.insert(left);
    }
    return out;
}

// The reference pairs (probe row, build row or -1) of a one-key Int join of
// `lk` against `rk`, sorted; a null key matches nothing.
std::vector<std::pair<int64_t, int64_t>> int_join_reference(const std::vector<OI>& lk, const std::vector<OI>& rk,
                                                            JoinKind kind) {
    std::map<int64_t, std::vector<int64_t>> by_key;
    for (size_t b = 0; b < rk.size(); ++b)
        if (rk[b]) by_key[*rk[b]].push_back(int64_t(b));
    const bool paired = kind == JoinKind::Inner || kind == JoinKind::Left;
    std::vector<std::pair<int64_t, int64_t>> want;
    for (size_t a = 0; a < lk.size(); ++a) {
        auto it = lk[a] ? by_key.find(*lk[a]) : by_key.end();
        const bool hit = it != by_key.end();
        if (paired) {
            if (hit)
                for (int64_t b : it->second) want.push_back({int64_t(a), b});
            else if (kind == JoinKind::Left)
                want.push_back({int64_t(a), -1});
        } else if (hit == (kind == JoinKind::Semi)) {
            want.push_back({int64_t(a), -1});
        }
    }
    std::sort(want.begin(), want.end());
    return want;
}

}  // namespace

TEST(JoinDifferential, EveryRouteEqualsNestedLoops) {
    std::mt19937_64 rng(20261217);
    const std::vector<KeyKind> all = {KeyKind::Int, KeyKind::Date, KeyKind::Float, KeyKind::Bool, KeyKind::ShortStr,
                                      KeyKind::LongStr};
    // Fewer rounds under the sanitizers keep the suite within seconds there.
    const int rounds = ADDRESS_SANITIZED ? 6 : 24;
    for (int round = 0; round < rounds; ++round) {
        const size_t nkeys = 1 + size_t(round % 6);
        std::vector<KeyKind> kinds;
        for (size_t j = 0; j < nkeys; ++j) kinds.push_back(all[rng() % all.size()]);
        const Side l = random_side(kinds, rng() % 400, "l", rng);
        const Side r = random_side(kinds, rng() % 300, "r", rng);
        std::vector<NamePair> on;
        for (size_t j = 0; j < nkeys; ++j) on.push_back({l.names[j], r.names[j]});
        for (JoinKind kind : {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti}) {
            const Rows want = reference(l, r, kind);
            for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
                WorkersGuard guard(workers);
                for (uint64_t budget : {uint64_t(0), uint64_t(1)}) {
                    for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(7)}) {
                        SCOPED_TRACE(testing::Message() << "round " << round << " kind " << int(kind) << " workers "
                                                        << workers << " budget " << budget << " limit "
                                                        << (limit ? int64_t(*limit) : -1));
                        // Grace through the entry on disk now and then, else over runs kept in memory.
                        if (budget == 1 && limit) continue;
                        const bool on_disk = round == 0 && workers == 1;
                        QueryCtx ctx;
                        ctx.memory_budget = budget;
                        MemoryRuns store;
                        JoinMemory mem;
                        auto got = budget == 1 && !on_disk
                                       ? grace_join(JoinSide{l.cols, l.names}, JoinSide{r.cols, r.names}, on, kind,
                                                    ctx, mem, store.io())
                                       : hash_join(JoinSide{l.cols, l.names}, JoinSide{r.cols, r.names}, on, kind,
                                                   limit, ctx);
                        ASSERT_TRUE(got) << got.error().display();
                        // The right key columns leave the output; the right id stays.
                        std::vector<std::vector<std::string>> cols;
                        for (const CellRef& c : got->columns) cols.push_back(render(c));
                        const uint64_t n = got->columns.empty() ? 0 : got->columns[0]->lanes;
                        Rows rows;
                        std::vector<int64_t> left_ids;
                        for (uint64_t i = 0; i < n; ++i) {
                            std::vector<std::string> row;
                            for (auto& c : cols) row.push_back(c[i]);
                            left_ids.push_back(std::stoll(row[nkeys].substr(1)));
                            rows.insert(row);
                        }
                        const bool limited = budget == 0 && limit.has_value();
                        if (limited) {
                            ASSERT_EQ(n, std::min<uint64_t>(*limit, want.size()));
                            for (const auto& row : rows) EXPECT_TRUE(want.count(row)) << row[0];
                        } else {
                            EXPECT_EQ(rows, want);
                        }
                        if (budget == 0 && kind != JoinKind::Inner)
                            EXPECT_TRUE(std::is_sorted(left_ids.begin(), left_ids.end()));
                    }
                }
            }
        }
    }
}

// One key column of each kind in every block encoding, a probe side past the
// parallel threshold and a small build side of many distinct keys (nulls and
// duplicates among them): the key-runs drivers, the flat one-word and text
// tables and, with the flat tables switched off, the partition tables and
// key-word routes, at one and eight workers (the flat tables' candidate pass
// also in its baseline copy), all give the reference's
// (left row, right row) pairs; Left, Semi and Anti keep the left order.
TEST(JoinDifferential, LargeOneKeyRoutesEqualReference) {
    std::mt19937_64 rng(20261218);
    const uint64_t nl = ADDRESS_SANITIZED ? 65600 : 70000;
    // Texts of one to sixteen bytes (MidStr) reach both the view-inline and
    // the heap lanes of the text probe.
    for (KeyKind key :
         {KeyKind::Int, KeyKind::Date, KeyKind::Float, KeyKind::ShortStr, KeyKind::LongStr, KeyKind::MidStr}) {
        const Side l = random_side({key}, nl, "l", rng, 2000);
        const Side r = random_side({key}, 300, "r", rng, 2000);
        // The reference through a map of the right rows by key.
        std::map<Value, std::vector<int64_t>> by_key;
        for (uint64_t b = 0; b < r.rows; ++b)
            if (!r.keys[0][b].null) by_key[r.keys[0][b]].push_back(int64_t(b));
        for (JoinKind kind : {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti}) {
            std::vector<std::pair<int64_t, int64_t>> want;
            for (uint64_t a = 0; a < l.rows; ++a) {
                const Value& v = l.keys[0][a];
                auto it = v.null ? by_key.end() : by_key.find(v);
                const bool hit = it != by_key.end();
                if (kind == JoinKind::Inner || kind == JoinKind::Left) {
                    if (hit)
                        for (int64_t b : it->second) want.push_back({int64_t(a), b});
                    else if (kind == JoinKind::Left)
                        want.push_back({int64_t(a), -1});
                } else if (hit == (kind == JoinKind::Semi)) {
                    want.push_back({int64_t(a), -1});
                }
            }
            std::sort(want.begin(), want.end());
            for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
                // Routes: the flat tables with the widest copies, the flat tables
                // with the baseline copies, no flat tables.
                for (int route : {0, 1, 2}) {
                    const bool flat = route != 2;
                    SCOPED_TRACE(testing::Message() << "key " << int(key) << " kind " << int(kind) << " workers "
                                                    << workers << " route " << route);
                    WorkersGuard guard(workers);
                    set_join_flat_route(flat);
                    force_baseline_isa(route == 1);
                    QueryCtx ctx;
                    auto got = hash_join(JoinSide{l.cols, l.names}, JoinSide{r.cols, r.names},
                                         std::vector<NamePair>{{l.names[0], r.names[0]}}, kind, std::nullopt, ctx);
                    force_baseline_isa(false);
                    set_join_flat_route(true);
                    ASSERT_TRUE(got) << got.error().display();
                    const std::vector<OI> lid = int_lanes(got->columns.at(1));
                    const bool paired = kind == JoinKind::Inner || kind == JoinKind::Left;
                    const std::vector<OI> rid = paired ? int_lanes(got->columns.at(2)) : std::vector<OI>(lid.size());
                    std::vector<std::pair<int64_t, int64_t>> pairs;
                    for (size_t i = 0; i < lid.size(); ++i) pairs.push_back({*lid[i], rid[i] ? *rid[i] : -1});
                    if (kind != JoinKind::Inner)
                        EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end(),
                                                   [](auto& x, auto& y) { return x.first < y.first; }));
                    std::sort(pairs.begin(), pairs.end());
                    EXPECT_TRUE(pairs == want) << pairs.size() << " rows, want " << want.size();
                }
            }
        }
    }
}

// The flat one-word table's filter pass in each instruction-set copy (the
// wide one steps eight rows at a time, so windows of every length reach its
// scalar tail): Plain probe blocks with and without nulls against right
// sides holding both INT64 ends, zero, duplicate keys and a null; one that
// no probe key matches; and one that every probe key matches. Every kind at
// one and eight workers gives the reference's pairs.
TEST(JoinDifferential, FlatKeyFilterCopiesEqualReference) {
    std::mt19937_64 rng(20261220);
    enum class Build { Ends, NoMatch, AllMatch };
    for (Build build : {Build::Ends, Build::NoMatch, Build::AllMatch}) {
        std::vector<OI> rk{INT64_MIN, INT64_MAX, 0, -1, std::nullopt};
        for (int i = 0; i < 300; ++i) rk.push_back(int64_t(rng()));
        rk.push_back(rk[7]), rk.push_back(INT64_MIN);  // keys of two rows
        // Odd right keys, even probe keys.
        if (build == Build::NoMatch)
            for (OI& k : rk)
                if (k) *k |= 1;
        std::vector<int64_t> present;
        for (const OI& k : rk)
            if (k) present.push_back(*k);
        std::vector<OI> lk;
        std::vector<CellRef> blocks;
        while (lk.size() < (ADDRESS_SANITIZED ? 66000u : 70000u)) {
            const uint64_t len = 1 + rng() % 2048;
            const bool nulls = rng() % 3 == 0;
            std::vector<int64_t> v(len);
            std::vector<uint8_t> mask(std::max<uint64_t>((len + 7) / 8, MASK_BYTES), 0);
            for (uint64_t i = 0; i < len; ++i) {
                if (build == Build::NoMatch) v[i] = int64_t(rng() & ~uint64_t(1));  // even: no right key
                else if (build == Build::AllMatch || rng() % 2) v[i] = present[rng() % present.size()];
                else v[i] = int64_t(rng());
                const bool valid = !nulls || rng() % 4;
                if (valid) mask[i / 8] |= uint8_t(1) << (i % 8);
                lk.push_back(valid ? OI(v[i]) : std::nullopt);
            }
            blocks.push_back(plain_int_block(v, nulls ? MaskIn(mask) : NO_MASK));
        }
        const uint64_t N = lk.size();
        std::vector<OI> lid(N), rid(rk.size());
        for (uint64_t i = 0; i < N; ++i) lid[i] = int64_t(i);
        for (size_t i = 0; i < rk.size(); ++i) rid[i] = int64_t(i);
        const std::vector<CellRef> lcols{dir(Kind::Int, std::move(blocks)), ints(lid)}, rcols{ints(rk), ints(rid)};
        const std::vector<std::string> lnames{"k", "id"}, rnames{"k", "rid"};
        for (JoinKind kind : {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti}) {
            const bool paired = kind == JoinKind::Inner || kind == JoinKind::Left;
            const std::vector<std::pair<int64_t, int64_t>> want = int_join_reference(lk, rk, kind);
            for (Isa isa : runnable_isas()) {
                for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
                    SCOPED_TRACE(testing::Message() << "build " << int(build) << " kind " << int(kind) << " isa "
                                                    << int(isa) << " workers " << workers);
                    WorkersGuard guard(workers);
                    force_isa_cap(isa);
                    QueryCtx ctx;
                    auto got = hash_join(JoinSide{lcols, lnames}, JoinSide{rcols, rnames},
                                         std::vector<NamePair>{{"k", "k"}}, kind, std::nullopt, ctx);
                    force_isa_cap(Isa::Avx512);
                    ASSERT_TRUE(got) << got.error().display();
                    const std::vector<OI> gl = int_lanes(got->columns.at(1));
                    const std::vector<OI> gr = paired ? int_lanes(got->columns.at(2)) : std::vector<OI>(gl.size());
                    std::vector<std::pair<int64_t, int64_t>> pairs;
                    for (size_t i = 0; i < gl.size(); ++i) pairs.push_back({*gl[i], gr[i] ? *gr[i] : -1});
                    std::sort(pairs.begin(), pairs.end());
                    EXPECT_TRUE(pairs == want) << pairs.size() << " rows, want " << want.size();
                }
            }
            if (build == Build::NoMatch && paired) EXPECT_EQ(want.size(), kind == JoinKind::Left ? N : 0u);
        }
    }
}

// Semi and anti joins against a right side of one narrow-range Int key (the
// dense membership route), with the range at either end of the 64-bit keys
// and left keys from the far end, nulls and near misses: the left rows the
// reference keeps, in order, at one and eight workers.
TEST(JoinDifferential, DenseSemiAndAntiKeepTheReferenceRows) {
    std::mt19937_64 rng(18122026);
    for (const int64_t lo : {int64_t(-5000), INT64_MIN, INT64_MAX - 2999}) {
        std::vector<OI> rk, lk;
        std::set<int64_t> in_right;
        for (int64_t i = 0; i < 3000; ++i)
            if (rng() % 3) {
                rk.push_back(lo + i);
                in_right.insert(lo + i);
            }
        rk.push_back(std::nullopt);
        const int64_t near[] = {lo, lo + 1, lo + 2999, INT64_MIN, INT64_MIN + 3, INT64_MAX, INT64_MAX - 7, 0, -1};
        constexpr uint64_t N = 70000;  // past the parallel threshold, many leaves
        for (uint64_t i = 0; i < N; ++i) {
            const uint64_t pick = rng() % 10;
            if (pick == 0) lk.push_back(std::nullopt);
            else if (pick < 4) lk.push_back(near[rng() % std::size(near)]);
            else {
                // Inside the right side's range, or just outside it (above it at
                // the bottom end of the keys, below it elsewhere).
                const int64_t at = int64_t(rng() % 3100);
                lk.push_back(at < 3000 || lo == INT64_MIN ? lo + at : lo - 1 - (at - 3000));
            }
        }
        std::vector<OI> ids(N);
        for (uint64_t i = 0; i < N; ++i) ids[i] = int64_t(i);
        const std::vector<CellRef> lcols{ints(lk), ints(ids)}, rcols{ints(rk)};
        const std::vector<std::string> lnames{"k", "id"}, rnames{"k"};
        for (JoinKind kind : {JoinKind::Semi, JoinKind::Anti}) {
            std::vector<OI> want;
            for (uint64_t i = 0; i < N; ++i)
                if ((lk[i] && in_right.count(*lk[i])) == (kind == JoinKind::Semi)) want.push_back(int64_t(i));
            for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
                SCOPED_TRACE(testing::Message() << "low key " << lo << " kind " << int(kind) << " workers " << workers);
                WorkersGuard guard(workers);
                QueryCtx ctx;
                auto got = hash_join(JoinSide{lcols, lnames}, JoinSide{rcols, rnames},
                                     std::vector<NamePair>{{"k", "k"}}, kind, std::nullopt, ctx);
                ASSERT_TRUE(got) << got.error().display();
                EXPECT_EQ(int_lanes(got->columns.at(1)), want);
            }
        }
    }
}

// A probe leaf is ruled out only when no build key lies within its bounds:
// constants, sequences (either direction), zone maps at the ends of the
// 64-bit keys and between listed keys, and a filter that keeps its range alone.
TEST(JoinZoneFilter, RulesOutOnlyLeavesThatHoldNoBuildKey) {
    const KeyZoneFilter few = key_zone_filter({INT64_MIN, -40, 7, 7, 100, INT64_MAX});
    std::vector<int64_t> many;
    for (int64_t i = 0; i < int64_t(ZONE_FILTER_KEYS) + 1; ++i) many.push_back(i * 10);
    const KeyZoneFilter ranged = key_zone_filter(many);
    EXPECT_TRUE(ranged.keys.empty());
    struct Case {
        const KeyZoneFilter* f;
        Leaf leaf;
        bool out;
    };
    std::vector<CellRef> keep;  // the cells the leaves borrow
    auto leaf_of_cell = [&](CellRef c) {
        keep.push_back(c);
        std::vector<Leaf> ls;
        vector_leaves(c.get(), ls);
        return ls.at(0);
    };
    auto seq = [&](int64_t a, int64_t step, uint64_t n) { return leaf_of_cell(int_sequence_vector(a, step, n)); };
    auto zone = [&](std::vector<int64_t> v) { return leaf_of_cell(for_int_block(v, NO_MASK)); };
    const Case cases[] = {
        {&few, leaf_of_cell(int_constant_vector(7, 5)), false},
        {&few, leaf_of_cell(int_constant_vector(8, 5)), true},
        {&few, zone({8, 99}), true},
        {&few, zone({8, 100}), false},
        {&few, zone({-41, -39}), false},
        {&few, zone({INT64_MIN + 1, -41}), true},
        {&few, zone({INT64_MIN, INT64_MIN + 3}), false},
        {&few, zone({INT64_MAX - 9, INT64_MAX - 1}), true},
        {&few, zone({101, INT64_MAX}), false},
        {&few, seq(99, -1, 92), true},  // 99 down to 8 holds no key; down to 7 holds 7
        {&few, seq(99, -1, 93), false},
        {&few, seq(101, 3, 50), true},
        {&ranged, zone({1, 9}), false},  // between listed keys, but only the range is kept
        {&ranged, zone({-9, -1}), true},
        {&ranged, zone({int64_t(ZONE_FILTER_KEYS) * 10 + 1, INT64_MAX}), true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].f->excludes(cases[i].leaf), cases[i].out);
    }
}

namespace {

// Every kind of join of lcols (key "k", then "id") with rcols (key "k", then
// "rid") at one and eight workers, the leaf skip and the flat route each on
// and off, against the reference's (id, rid) pairs of keys lk and rk; every
// kind but Inner keeps the left order.
void expect_zone_routes_match(const std::vector<CellRef>& lcols, const std::vector<CellRef>& rcols,
                              const std::vector<OI>& lk, const std::vector<OI>& rk, size_t build) {
    const std::vector<std::string> lnames{"k", "id"}, rnames{"k", "rid"};
    for (JoinKind kind : {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti}) {
        const bool paired = kind == JoinKind::Inner || kind == JoinKind::Left;
        const std::vector<std::pair<int64_t, int64_t>> want = int_join_reference(lk, rk, kind);
        for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
            for (int route = 0; route < 3; ++route) {
                const bool skip = route != 1, flat = route != 2;
                SCOPED_TRACE(testing::Message() << "build " << build << " kind " << int(kind) << " workers "
                                                << workers << " skip " << skip << " flat " << flat);
                WorkersGuard guard(workers);
                set_join_zone_skip(skip);
                set_join_flat_route(flat);
                QueryCtx ctx;
                auto got = hash_join(JoinSide{lcols, lnames}, JoinSide{rcols, rnames},
                                     std::vector<NamePair>{{"k", "k"}}, kind, std::nullopt, ctx);
                set_join_zone_skip(true);
                set_join_flat_route(true);
                ASSERT_TRUE(got) << got.error().display();
                const std::vector<OI> gl = int_lanes(got->columns.at(1));
                const std::vector<OI> gr = paired ? int_lanes(got->columns.at(2)) : std::vector<OI>(gl.size());
                std::vector<std::pair<int64_t, int64_t>> pairs;
                for (size_t i = 0; i < gl.size(); ++i) pairs.push_back({*gl[i], gr[i] ? *gr[i] : -1});
                if (kind != JoinKind::Inner)
                    EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end(),
                                               [](auto& x, auto& y) { return x.first < y.first; }));
                std::sort(pairs.begin(), pairs.end());
                EXPECT_TRUE(pairs == want) << pairs.size() << " rows, want " << want.size();
            }
        }
    }
}

}  // namespace

// Inner, left, semi and anti joins on one Int key whose probe leaves cluster
// (near build keys, between them, at both ends of the 64-bit keys, constant,
// sequence and null leaves, nulls inside leaves), against a build of few
// spread keys (flat table, keys listed), of more keys than a filter lists
// (range only) and of a narrow range (dense table and membership bitmap):
// the reference's (left row, right row) pairs with the leaf skip on and off,
// the flat tables on and off, at one and eight workers.
TEST(JoinDifferential, ZoneRuledOutProbeLeavesKeepTheReference) {
    std::mt19937_64 rng(20261219);
    auto clamp_add = [](int64_t a, int64_t d) {
        const __int128 v = __int128(a) + d;
        return int64_t(std::clamp<__int128>(v, INT64_MIN, INT64_MAX));
    };
    for (int build = 0; build < 3; ++build) {
        std::vector<OI> rk;
        if (build == 0) {
            rk = {INT64_MIN, INT64_MAX, INT64_MIN + 5, 0, std::nullopt};
            for (int i = 0; i < 40; ++i) rk.push_back(int64_t(rng()));
            rk.push_back(rk[6]);  // a key of two rows
        } else if (build == 1) {
            for (int i = 0; i < int(ZONE_FILTER_KEYS) + 2000; ++i) rk.push_back(int64_t(rng() % 2000000) - 1000000);
            rk.push_back(std::nullopt);
        } else {
            const int64_t lo = rng() % 2 ? int64_t(-1500) : INT64_MIN;
            for (int i = 0; i < 2000; ++i) rk.push_back(lo + int64_t(rng() % 3000));
        }
        std::vector<int64_t> present;
        for (const OI& k : rk)
            if (k) present.push_back(*k);
        // Probe blocks of up to 2048 rows, each a cluster of keys.
        std::vector<OI> lk;
        std::vector<CellRef> blocks;
        const uint64_t target = ADDRESS_SANITIZED ? 66000 : 90000;
        while (lk.size() < target) {
            const uint64_t len = 1 + rng() % 2048;
            const uint64_t pick = rng() % 7;
            std::vector<Value> vals(len);
            if (pick == 5) {
                blocks.push_back(null_block(Kind::Int, len));
                for (uint64_t i = 0; i < len; ++i) lk.push_back(std::nullopt);
                continue;
            }
            if (pick == 6) {
                const int64_t step = rng() % 2 ? 1 : -3;
                const int64_t a = clamp_add(present[rng() % present.size()], int64_t(rng() % 200) - 100);
                std::vector<int64_t> v(len);
                for (uint64_t i = 0; i < len; ++i) v[i] = clamp_add(a, step * int64_t(i));
                CellRef c = try_sequence_int_block(v, NO_MASK);
                blocks.push_back(c ? c : plain_int_block(v, NO_MASK));
                for (int64_t x : v) lk.push_back(x);
                continue;
            }
            const int64_t center = pick == 0 ? present[rng() % present.size()]
                                   : pick == 1 ? int64_t(rng())
                                   : pick == 2 ? INT64_MIN
                                   : pick == 3 ? INT64_MAX
                                               : int64_t(rng() % 2000000) - 1000000;
            const bool nulls = rng() % 3 == 0;
            for (uint64_t i = 0; i < len; ++i) {
                if (nulls && rng() % 5 == 0) {
                    vals[i].null = true;
                    lk.push_back(std::nullopt);
                    continue;
                }
                vals[i].i = clamp_add(center, int64_t(rng() % 41) - 20);
                lk.push_back(vals[i].i);
            }
            blocks.push_back(encode_values(KeyKind::Int, vals, rng));
        }
        const uint64_t N = lk.size();
        std::vector<OI> lid(N), rid(rk.size());
        for (uint64_t i = 0; i < N; ++i) lid[i] = int64_t(i);
        for (size_t i = 0; i < rk.size(); ++i) rid[i] = int64_t(i);
        const std::vector<CellRef> lcols{dir(Kind::Int, std::move(blocks)), ints(lid)}, rcols{ints(rk), ints(rid)};
        expect_zone_routes_match(lcols, rcols, lk, rk, build);
    }
}

// A probe side of many blocks of which the zone filter leaves only a few
// (so an inner join probes and gathers them on the calling thread), with a
// text column carried through: the reference's pairs and texts for the four
// kinds, the leaf skip on and off, at one and eight workers. Surviving blocks
// sit on build keys at both INT64 ends and in between, some with nulls.
TEST(JoinDifferential, FewSurvivingProbeBlocksKeepTheReference) {
    std::mt19937_64 rng(20261220);
    const std::vector<OI> rk{INT64_MIN, INT64_MAX, 5000, 5003, 5003, -7, std::nullopt, INT64_MIN + 9};
    std::vector<int64_t> centers;
    for (const OI& k : rk)
        if (k) centers.push_back(*k);
    auto clamp_add = [](int64_t a, int64_t d) {
        return int64_t(std::clamp<__int128>(__int128(a) + d, INT64_MIN, INT64_MAX));
    };
    const uint64_t blocks_n = 160;
    std::vector<OI> lk;
    std::vector<CellRef> blocks;
    for (uint64_t b = 0; b < blocks_n; ++b) {
        const bool hit = b % 23 == 5;
        const int64_t center = hit ? centers[(b / 23) % centers.size()] : int64_t(1000000 + 10000 * b);
        std::vector<Value> vals(BLOCK_LANES);
        for (uint64_t i = 0; i < BLOCK_LANES; ++i) {
            if (hit && b % 2 && rng() % 4 == 0) {
                vals[i].null = true;
                lk.push_back(std::nullopt);
                continue;
            }
            vals[i].i = clamp_add(center, int64_t(rng() % 9) - 4);
            lk.push_back(vals[i].i);
        }
        blocks.push_back(encode_values(KeyKind::Int, vals, rng));
    }
    const uint64_t N = lk.size();
    std::vector<OI> lid(N), rid(rk.size());
    std::vector<OS> ls(N);
    for (uint64_t i = 0; i < N; ++i) lid[i] = int64_t(i), ls[i] = "row text " + std::to_string(i);
    for (size_t i = 0; i < rk.size(); ++i) rid[i] = int64_t(i);
    const std::vector<CellRef> lcols{dir(Kind::Int, std::move(blocks)), ints(lid), strs(ls)},
        rcols{ints(rk), ints(rid)};
    const std::vector<std::string> lnames{"k", "id", "s"}, rnames{"k", "rid"};
    for (JoinKind kind : {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti}) {
        const bool paired = kind == JoinKind::Inner || kind == JoinKind::Left;
        const std::vector<std::pair<int64_t, int64_t>> want = int_join_reference(lk, rk, kind);
        ASSERT_FALSE(want.empty());
        for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
            for (bool skip : {true, false}) {
                SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " workers " << workers << " skip " << skip);
                WorkersGuard guard(workers);
                set_join_zone_skip(skip);
                QueryCtx ctx;
                auto got = hash_join(JoinSide{lcols, lnames}, JoinSide{rcols, rnames},
                                     std::vector<NamePair>{{"k", "k"}}, kind, std::nullopt, ctx);
                set_join_zone_skip(true);
                ASSERT_TRUE(got) << got.error().display();
                const std::vector<OI> gl = int_lanes(got->columns.at(1));
                const std::vector<OS> gs = strings_of(got->columns.at(2).get());
                const std::vector<OI> gr = paired ? int_lanes(got->columns.at(3)) : std::vector<OI>(gl.size());
                ASSERT_EQ(gs.size(), gl.size());
                std::vector<std::pair<int64_t, int64_t>> pairs;
                for (size_t i = 0; i < gl.size(); ++i) {
                    ASSERT_TRUE(gl[i] && gs[i]);
                    EXPECT_EQ(*gs[i], "row text " + std::to_string(*gl[i]));
                    pairs.push_back({*gl[i], gr[i] ? *gr[i] : -1});
                }
                std::sort(pairs.begin(), pairs.end());
                EXPECT_TRUE(pairs == want) << pairs.size() << " rows, want " << want.size();
            }
        }
    }
}

// A probe side of thousands of short blocks, so that the leaves the zone
// filter leaves in are listed by several pool items: surviving blocks stand
// alone, in runs of neighbours, across the items' edges and at both ends,
// against a sparse build side (the flat table) and a narrow one (the dense
// table). The reference's pairs for the four kinds, the leaf skip on and off,
// at one and eight workers.
TEST(JoinDifferential, ListedSurvivingLeavesAcrossItemsKeepTheReference) {
    std::mt19937_64 rng(20261221);
    const uint64_t blocks_n = 3000;
    std::vector<bool> hit(blocks_n, false);
    for (uint64_t b : {0, 1, 2, 1023, 1024, 1025, 2047, 2048, 2999}) hit[b] = true;
    for (uint64_t b = 0; b < blocks_n; ++b)
        if (rng() % 40 == 0) hit[b] = true;
    const std::vector<std::vector<OI>> builds{{3, 1000, 1000, 5000000, INT64_MIN, std::nullopt},
                                              {1, 2, 5, 9, 9, 17, 33, 40, std::nullopt}};
    for (size_t build = 0; build < builds.size(); ++build) {
        const std::vector<OI>& rk = builds[build];
        std::vector<int64_t> present;
        for (const OI& k : rk)
            if (k) present.push_back(*k);
        std::vector<OI> lk;
        std::vector<CellRef> blocks;
        for (uint64_t b = 0; b < blocks_n; ++b) {
            const uint64_t len = 1 + rng() % 120;
            const int64_t center = hit[b] ? present[rng() % present.size()] : int64_t(1000000000 + 1000 * b);
            std::vector<Value> vals(len);
            for (uint64_t i = 0; i < len; ++i) {
                if (hit[b] && rng() % 6 == 0) {
                    vals[i].null = true;
                    lk.push_back(std::nullopt);
                    continue;
                }
                vals[i].i = center == INT64_MIN ? center + int64_t(rng() % 3) : center + int64_t(rng() % 5) - 2;
                lk.push_back(vals[i].i);
            }
            blocks.push_back(encode_values(KeyKind::Int, vals, rng));
        }
        const uint64_t N = lk.size();
        ASSERT_GT(N, FUSED_SERIAL_ROWS);
        std::vector<OI> lid(N), rid(rk.size());
        for (uint64_t i = 0; i < N; ++i) lid[i] = int64_t(i);
        for (size_t i = 0; i < rk.size(); ++i) rid[i] = int64_t(i);
        const std::vector<CellRef> lcols{dir(Kind::Int, std::move(blocks)), ints(lid)}, rcols{ints(rk), ints(rid)};
        ASSERT_FALSE(int_join_reference(lk, rk, JoinKind::Inner).empty());
        expect_zone_routes_match(lcols, rcols, lk, rk, build);
    }
}

// A left join whose left rows come in runs: whole blocks unmatched, whole
// blocks matched, blocks of both and runs of unmatched rows within blocks,
// against a right side with Int, Float and Str columns holding nulls among
// matched rows. Every route at one and eight workers gives the reference's
// rows in left order, and each output block of a right column whose rows are
// all unmatched is the block a gather of that many absent rows makes.
TEST(JoinDifferential, LeftJoinUnmatchedRunsKeepValuesAndBlocks) {
    const uint64_t nr = 1000, L = BLOCK_LANES;
    std::vector<OI> rk(nr), ri(nr);
    std::vector<OF> rf(nr);
    std::vector<OS> rs(nr);
    for (uint64_t b = 0; b < nr; ++b) {
        rk[b] = int64_t(b * 3);
        ri[b] = b % 7 == 3 ? OI() : OI(int64_t(b) * 1'000'003);
        rf[b] = b % 5 == 1 ? OF() : OF(double(b) / 4);
        rs[b] = b % 6 == 2 ? OS() : OS(b % 2 ? "r" + std::to_string(b) : "a longer right string " + std::to_string(b));
    }
    // Left keys by block: unmatched, matched, alternating, runs of 300
    // unmatched and matched, unmatched, unmatched (a short last block).
    const uint64_t nl = 5 * L + 777;
    std::vector<OI> lk(nl), lid(nl);
    for (uint64_t a = 0; a < nl; ++a) {
        const uint64_t blk = a / L, j = a % L;
        const int64_t hit = int64_t((a * 7 % nr) * 3), miss = int64_t(a * 3 + 1);
        bool match = blk == 1 || (blk == 2 && j % 2 == 0) || (blk == 3 && (j / 300) % 2 == 1);
        lk[a] = blk == 2 && j % 11 == 5 ? OI() : OI(match ? hit : miss);
        lid[a] = int64_t(a);
    }
    const std::vector<CellRef> lcols{ints(lk), ints(lid)}, rcols{ints(rk), ints(ri), floats(rf), strs(rs)};
    const std::vector<std::string> lnames{"k", "id"}, rnames{"rk", "ri", "rf", "rs"};
    // The reference: each left row with its one match's right row, or none.
    std::vector<int64_t> want(nl, -1);
    for (uint64_t a = 0; a < nl; ++a)
        if (lk[a] && *lk[a] % 3 == 0 && *lk[a] / 3 < int64_t(nr)) want[a] = *lk[a] / 3;
    for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
        for (bool flat : {true, false}) {
            SCOPED_TRACE(testing::Message() << "workers " << workers << " flat " << flat);
            WorkersGuard guard(workers);
            set_join_flat_route(flat);
            QueryCtx ctx;
            auto got = hash_join(JoinSide{lcols, lnames}, JoinSide{rcols, rnames}, std::vector<NamePair>{{"k", "rk"}},
                                 JoinKind::Left, std::nullopt, ctx);
            set_join_flat_route(true);
            ASSERT_TRUE(got) << got.error().display();
            ASSERT_EQ(got->columns.size(), 5u);
            ASSERT_EQ(int_lanes(got->columns[1]), lid);
            const std::vector<OI> gi = int_lanes(got->columns[2]);
            auto [gf, gfok] = vector_into_float(got->columns[3].get());
            auto [gs, gsok] = vector_into_str(got->columns[4].get());
            for (uint64_t a = 0; a < nl; ++a) {
                const int64_t b = want[a];
                ASSERT_EQ(gi[a], b < 0 ? OI() : ri[b]) << a;
                ASSERT_EQ(gfok[a] ? OF(gf[a]) : OF(), b < 0 ? OF() : rf[b]) << a;
                ASSERT_EQ(gsok[a] ? OS(std::string(gs[a])) : OS(), b < 0 ? OS() : rs[b]) << a;
            }
            // Wholly unmatched output blocks against a gather of absent rows.
            for (size_t c = 2; c < 5; ++c) {
                const CellRef& col = got->columns[c];
                std::vector<Cell*> blocks;
                if (col->encoding == uint8_t(Encoding::Directory)) {
                    for (Cell* k : col->children()) blocks.push_back(k);
                } else {
                    blocks.push_back(col.get());
                }
                GatherSource src = gather_source_new(rcols[c - 1]);
                uint64_t at = 0, checked = 0;
                for (Cell* blk : blocks) {
                    const bool unmatched =
                        std::all_of(want.begin() + ptrdiff_t(at), want.begin() + ptrdiff_t(at + blk->lanes),
                                    [](int64_t b) { return b < 0; });
                    if (unmatched) {
                        std::vector<OptIndex> none(blk->lanes, OptIndex{0, 0});
                        auto fresh = gather_rows(src, GatherIndices::of_optional(none));
                        ASSERT_TRUE(fresh.has_value() && fresh->size() == 1);
                        const Cell* f = (*fresh)[0].get();
                        EXPECT_EQ(blk->encoding, f->encoding) << c << " at " << at;
                        EXPECT_EQ(blk->attrs, f->attrs) << c << " at " << at;
                        EXPECT_EQ(blk->child, f->child) << c << " at " << at;
                        ASSERT_EQ(blk->payload_len, f->payload_len) << c << " at " << at;
                        EXPECT_TRUE(std::equal(f->payload, f->payload + f->payload_len, blk->payload));
                        ++checked;
                    }
                    at += blk->lanes;
                }
                EXPECT_EQ(at, nl);
                EXPECT_GE(checked, 2u) << c;
            }
        }
    }
}

// A left join of distinct right keys spread too wide for a table indexed by
// value, over several probe ranges, with few
// matches (one row in 1,500), whole matched blocks, alternating blocks and
// null keys: the route that lists only the matched rows gives, at one and
// eight workers, the reference's rows and, block for block, the cells of the
// route that lists every pair. The right side holds Int and Float columns
// with nulls and repeated values, text of few distinct values and of many;
// one left column's blocks are not on 2048-row bounds.
TEST(JoinDifferential, LeftJoinMatchedRowsRouteKeepsBlocks) {
    const uint64_t nr = 4000, L = BLOCK_LANES;
    std::vector<OI> rk(nr), ri(nr);
    std::vector<OF> rf(nr);
    std::vector<OS> few(nr), many(nr);
    for (uint64_t b = 0; b < nr; ++b) {
        rk[b] = int64_t(b * 1'000'003);
        ri[b] = b % 7 == 3 ? OI() : OI(int64_t(b % 50) * 1'000'003);
        rf[b] = b % 5 == 1 ? OF() : OF(double(b % 10) / 4);
        few[b] = b % 6 == 2 ? OS() : OS("a longer right string " + std::to_string(b % 30));
        many[b] = b % 9 == 4 ? OS() : OS("r" + std::to_string(b * 11));
    }
    const uint64_t nl = 3 * PROBE_CHUNK_ROWS + 1500;
    std::vector<OI> lk(nl), lid(nl);
    std::vector<int64_t> want(nl, -1);
    for (uint64_t a = 0; a < nl; ++a) {
        const uint64_t blk = a / L, j = a % L, hit = a * 7 % nr;
        const bool match = a % 1500 == 0 || blk % 17 == 3 || (blk % 17 == 9 && j % 2 == 0);
        lk[a] = blk % 17 == 9 && j % 11 == 5 ? OI() : OI(int64_t(match ? hit * 1'000'003 : a * 3 + 1));
        if (lk[a] && match) want[a] = int64_t(hit);
        lid[a] = int64_t(a);
    }
    std::vector<CellRef> id_blocks;
    for (uint64_t a = 0; a < nl; a += 1000)
        id_blocks.push_back(ints(std::vector<OI>(lid.begin() + ptrdiff_t(a), lid.begin() + ptrdiff_t(std::min(nl, a + 1000)))));
    const std::vector<CellRef> lcols{ints(lk), dir(Kind::Int, std::move(id_blocks))};
    const std::vector<CellRef> rcols{ints(rk), ints(ri), floats(rf), strs(few), strs(many)};
    const std::vector<std::string> lnames{"k", "id"}, rnames{"rk", "ri", "rf", "few", "many"};
    auto blocks_of = [](const CellRef& c) {
        std::vector<const Cell*> out;
        if (c->encoding == uint8_t(Encoding::Directory)) {
            for (const Cell* k : c->children()) out.push_back(k);
        } else {
            out.push_back(c.get());
        }
        return out;
    };
    for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
        std::vector<std::vector<CellRef>> outs;
        for (bool hits : {true, false}) {
            SCOPED_TRACE(testing::Message() << "workers " << workers << " matched rows only " << hits);
            WorkersGuard guard(workers);
            set_join_left_hits(hits);
            QueryCtx ctx;
            auto got = hash_join(JoinSide{lcols, lnames}, JoinSide{rcols, rnames}, std::vector<NamePair>{{"k", "rk"}},
                                 JoinKind::Left, std::nullopt, ctx);
            set_join_left_hits(true);
            ASSERT_TRUE(got) << got.error().display();
            ASSERT_EQ(got->columns.size(), 6u);
            ASSERT_EQ(int_lanes(got->columns[1]), lid);
            const std::vector<OI> gi = int_lanes(got->columns[2]);
            const std::vector<OF> gf = float_lanes(got->columns[3]);
            const std::vector<OS> gfew = strings_of(got->columns[4].get()), gmany = strings_of(got->columns[5].get());
            for (uint64_t a = 0; a < nl; ++a) {
                const int64_t b = want[a];
                ASSERT_EQ(gi[a], b < 0 ? OI() : ri[b]) << a;
                ASSERT_EQ(gf[a], b < 0 ? OF() : rf[b]) << a;
                ASSERT_EQ(gfew[a], b < 0 ? OS() : few[b]) << a;
                ASSERT_EQ(gmany[a], b < 0 ? OS() : many[b]) << a;
            }
            outs.push_back(std::move(got->columns));
        }
        for (size_t c = 1; c < 6; ++c) {
            const std::vector<const Cell*> a = blocks_of(outs[0][c]), b = blocks_of(outs[1][c]);
            ASSERT_EQ(a.size(), b.size()) << c;
            for (size_t k = 0; k < a.size(); ++k) {
                SCOPED_TRACE(testing::Message() << "workers " << workers << " column " << c << " block " << k);
                EXPECT_EQ(a[k]->encoding, b[k]->encoding);
                EXPECT_EQ(a[k]->lanes, b[k]->lanes);
                EXPECT_EQ(a[k]->attrs, b[k]->attrs);
                EXPECT_EQ(a[k]->min, b[k]->min);
                EXPECT_EQ(a[k]->max, b[k]->max);
                if (a[k]->encoding != uint8_t(Encoding::GlobalDict)) EXPECT_EQ(a[k]->child, b[k]->child);
                ASSERT_EQ(a[k]->payload_len, b[k]->payload_len);
                EXPECT_TRUE(std::equal(a[k]->payload, a[k]->payload + a[k]->payload_len, b[k]->payload));
            }
        }
    }
}

// Grace partitions past the parallel threshold on one Int key (about 70,000
// rows each), whose row pairs come from their joined key words or straight
// from the key-runs probe: keys of wide range (the flat table), of narrow
// range (the dense table) and an inner join whose right side is over twice
// the left (the sides swapped, which the key words leave to the probe), nulls
// and duplicates among them, at one and eight workers. The key words of a
// wave of partitions (four at one worker, eight at eight) are gathered in one
// pass over each key column, with runs in memory and, joined side by side at
// eight workers, on disk. The output equals the in-memory join as a
// multiset, and equals, in order on every route, the same partitions joined
// through the in-memory join's gathered output.
TEST(JoinDifferential, GracePartitionPairsEqualTheGatheredJoin) {
    struct Case {
        uint64_t nl, nr, lmod, rmod;
        std::vector<JoinKind> kinds;
    };
    const std::vector<Case> cases = {
        {1'300'000, 1'000'000, 1'700'000, 2'100'000, {JoinKind::Inner, JoinKind::Left}},
        {1'300'000, 1'000'000, 4'000'000, 400'000, {JoinKind::Inner, JoinKind::Left}},
        {600'000, 1'700'000, 900'000, 1'100'000, {JoinKind::Inner}},
    };
    auto side = [](uint64_t n, uint64_t mod, uint64_t mul, uint64_t null_every, const std::string& id) {
        std::vector<int64_t> k(n), rows(n);
        std::vector<uint8_t> valid(n);
        for (uint64_t i = 0; i < n; ++i) {
            k[i] = int64_t((i * mul) % mod) - int64_t(mod / 3);
            valid[i] = i % null_every != 0;
            rows[i] = int64_t(i);
        }
        return std::pair{std::vector<CellRef>{int_column_of_lanes(Kind::Int, k.data(), valid.data(), n, 1),
                                              int_column_of_lanes(Kind::Int, rows.data(), nullptr, n, 1)},
                         std::vector<std::string>{"k", id}};
    };
    using Columns = std::vector<Lanes<int64_t>>;
    auto lanes = [](const JoinOutput& o) {
        Columns out;
        for (const CellRef& c : o.columns) out.push_back(vector_into_int(c.get()));
        return out;
    };
    // Rows as tuples of (valid, value) per column, sorted.
    auto sorted_rows = [](const Columns& cols) {
        std::vector<std::vector<int64_t>> rows(cols.empty() ? 0 : cols[0].values.size());
        for (const Lanes<int64_t>& c : cols)
            for (size_t i = 0; i < rows.size(); ++i) {
                const bool ok = c.validity[i] & 1;
                rows[i].push_back(ok);
                rows[i].push_back(ok ? c.values[i] : 0);
            }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    const auto before = spill_dirs_of_join();
    for (const Case& cs : cases) {
        auto [lcols, lnames] = side(cs.nl, cs.lmod, 7919, 97, "id");
        auto [rcols, rnames] = side(cs.nr, cs.rmod, 104729, 89, "rid");
        const std::vector<NamePair> on = {{"k", "k"}};
        for (JoinKind kind : cs.kinds) {
            for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
                SCOPED_TRACE(testing::Message() << "rows " << cs.nl << "x" << cs.nr << " mod " << cs.lmod << " kind "
                                                << int(kind) << " workers " << workers);
                WorkersGuard guard(workers);
                QueryCtx ctx;
                auto want = hash_join(JoinSide{lcols, lnames}, JoinSide{rcols, rnames}, on, kind, std::nullopt, ctx);
                ASSERT_TRUE(want) << want.error().display();
                // Route 0 joins the key words, 1 takes the key-runs probe's
                // pairs, 2 gathers the in-memory join's output, 3 is route 0
                // with its runs on disk.
                std::array<Columns, 4> got;
                for (int route : {0, 1, 2, 3}) {
                    set_grace_pairs_route(route != 2);
                    set_grace_words_route(route == 0 || route == 3);
                    MemoryRuns store;
                    JoinMemory mem;
                    auto g = grace_join(JoinSide{lcols, lnames}, JoinSide{rcols, rnames}, on, kind, ctx, mem,
                                        route == 3 ? native_spill_io() : store.io());
                    set_grace_pairs_route(true);
                    set_grace_words_route(true);
                    ASSERT_TRUE(g) << g.error().display();
                    ASSERT_EQ(g->names, want->names);
                    got[route] = lanes(*g);
                }
                for (int route : {0, 1, 3}) {
                    ASSERT_EQ(got[route].size(), got[2].size());
                    for (size_t c = 0; c < got[2].size(); ++c) {
                        EXPECT_EQ(got[route][c].validity, got[2][c].validity) << "route " << route << " column " << c;
                        EXPECT_EQ(got[route][c].values, got[2][c].values) << "route " << route << " column " << c;
                    }
                }
                EXPECT_EQ(sorted_rows(got[0]), sorted_rows(lanes(*want)));
            }
        }
    }
    EXPECT_EQ(spill_dirs_of_join(), before);
}
