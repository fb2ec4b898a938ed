// Join key words of both forms.
#include "exec/join/keywords.h"
#include "exec/join/workers.h"

#include <bit>

#include "blocks/layout.h"
#include "decode/decode.h"
#include "exec/join/keyruns.h"
#include "exec/keys.h"
#include "exec/parallel.h"
#include "pool/pool.h"
#include "runtime/host.h"

namespace dravik {

// Builds the words that joins compare as keys, in a 64-bit and a 128-bit form. key_words_u64 gives
// none for the whole side as soon as one key column has no 64-bit words. key_words_u128 makes its
// words from key ids kept through the thread's scratch, so the two sides of a join have to share
// that scratch state for their words to be comparable. On a lookup-only side,
// lookup_words_parallel may take over a large text column, and a false from it leads back to the
// serial path.
void join_key_index_stop() { stop("index out of range: join key word"); }

std::optional<KeyWords64> key_words_u64(std::span<const CellRef> columns, std::span<const uint64_t> keys) {
    KeyWords64 out;
    out.cols.reserve(keys.size());
    for (uint64_t k : keys) {
        if (k >= columns.size()) stop("index out of range: join key column");
        const Cell* c = columns[k].get();
        std::vector<uint64_t> words;
        std::vector<uint8_t> valid;
        switch (kind_from_byte(c->kind)) {
            case Kind::Bool: {
                Lanes<uint8_t> v = vector_into_bool(c);
                words.assign(v.values.begin(), v.values.end());
                valid = std::move(v.validity);
                break;
            }
            case Kind::Int:
            case Kind::Date:
            case Kind::Timestamp:
            case Kind::Time: {
                std::optional<KeyRuns> runs = collect_key_runs(c);
                if (!runs) return std::nullopt;
                KeyDecodeScratch s;
                decode_key_rows(*runs, 0, c->lanes, s, words, valid);
                break;
            }
            case Kind::Float: {
                Lanes<double> v = vector_into_float(c);
                words.resize(v.values.size());
                // Bit patterns, as in decode_key_runs, so that float words from either route
                // compare alike.
                for (size_t i = 0; i < words.size(); ++i) words[i] = std::bit_cast<uint64_t>(v.values[i]);
                valid = std::move(v.validity);
                break;
            }
            case Kind::Str: {
                std::optional<Sym8Keys> s = vector_into_sym8(c);
                // Columns already converted are dropped too: the form is chosen for the whole
                // side, not for each column.
                if (!s) return std::nullopt;
                words = std::move(s->keys);
                valid = std::move(s->validity);
                break;
            }
            case Kind::Table: return std::nullopt;
        }
        // The first column's bytes are taken over and later ones are ANDed in: 1, 1, 0 with 1, 0,
        // 1 leaves only the first row valid.
        if (out.cols.empty() || out.valid.empty()) {
            out.valid = std::move(valid);
        } else {
            const size_t n = std::min(out.valid.size(), valid.size());
            for (size_t i = 0; i < n; ++i) out.valid[i] &= valid[i];
        }
        out.cols.push_back(std::move(words));
    }
    return out;
}

namespace {

// A looked-up side of at least this many rows has its text key ids made in
// ranges of blocks on the pool.
constexpr uint64_t PARALLEL_LOOKUP_MIN_ROWS = uint64_t(1) << 18;

// The key words of a text column looked up against interned strings, made in
// ranges of its blocks on the pool: looking up only reads the interned
// strings, so every lane reads the calling thread's scratch. Taken only when
// no block reads a dictionary (whose ids the scratch caches), else false.
bool lookup_words_parallel(const Cell* c, VmScratch& scratch, std::vector<u128>& words) {
    if (c->kind_enum() != Kind::Str || c->enc() != Encoding::Directory || c->lanes < PARALLEL_LOOKUP_MIN_ROWS)
        return false;
    const uint64_t workers = join_worker_count();
    const std::span<Cell* const> kids = c->children();
    if (workers < 2 || kids.size() < 2) return false;
    // All blocks are checked before `words` is touched, so a refusal leaves nothing half filled
    // for the serial path.
    for (const Cell* k : kids) {
        const Encoding e = k->enc();
        if (e != Encoding::Constant && e != Encoding::Sym8 && e != Encoding::Sym8For && e != Encoding::Views)
            return false;
    }
    // at[b] is the first row of block b: blocks of 100, 50 and 70 lanes give 0, 100, 150, 220. The
    // last entry must equal the column's lanes, because the output is sized by those and written
    // without bounds checks.
    std::vector<uint64_t> at(kids.size() + 1, 0);
    for (size_t i = 0; i < kids.size(); ++i) at[i + 1] = at[i] + kids[i]->lanes;
    if (at.back() != c->lanes) stop_assert("a column's blocks hold its lanes");
    words.resize(c->lanes);
    const std::vector<uint64_t> sizes = split_balanced(kids.size(), std::min<uint64_t>(workers, kids.size()));
    // Parts are runs of whole blocks: sizes 3, 3, 2 give the bounds 0, 3, 6, 8.
    std::vector<uint64_t> first(sizes.size() + 1, 0);
    for (size_t k = 0; k < sizes.size(); ++k) first[k + 1] = first[k] + sizes[k];
    u128* out = words.data();
    global_pool().spawn_workers(sizes.size() - 1);
    parallel_for(sizes.size(), [&](uint64_t part) {
        KeyIdList ids;
        for (uint64_t b = first[part]; b < first[part + 1]; ++b) {
            ids.clear();
            leaf_key_ids(kids[b], scratch, ids);
            // A longer list would write into the rows of the next block, which another lane may be
            // filling.
            if (ids.size() != kids[b]->lanes) stop_assert("a block's key ids cover its lanes");
            // Each block owns its own stretch of rows, so the lanes write without locks.
            for (size_t i = 0; i < ids.size(); ++i) out[at[b] + i] = (u128(ids[i].tag) << 64) | u128(ids[i].word);
        }
    });
    return true;
}

}  // namespace

KeyWords128 key_words_u128(std::span<const CellRef> columns, std::span<const uint64_t> keys, bool lookup_only) {
    KeyWords128 out;
    out.reserve(keys.size());
    KeyIdList ids;
    for (uint64_t k : keys) {
        if (k >= columns.size()) stop("index out of range: join key column");
        {
            VmScratchBorrow scratch;
            // Cleared again however the pass ends, so no later user of the
            // thread's scratch looks up only.
            struct LookupOnly {
                VmScratch& s;
                ~LookupOnly() { s.lookup_only = false, s.lookup_dict_ids.clear(); }
            } mode{*scratch};
            // Set after the guard exists, so each way out of this block, the continue below
            // included, resets it. The guard is destroyed before the borrow, while the scratch is
            // still held.
            scratch->lookup_only = lookup_only;
            std::vector<u128> words;
            if (lookup_only && lookup_words_parallel(columns[k].get(), *scratch, words)) {
                out.push_back(std::move(words));
                continue;
            }
            // The serial path, used for the interning side and for columns the parallel lookup
            // declined.
            column_key_ids(columns[k], *scratch, ids);
        }
        std::vector<u128> words(ids.size());
        // The tag fills the high half, so equal words under different tags stay distinct: tag 1
        // and word 5 give 2^64 + 5.
        for (size_t i = 0; i < ids.size(); ++i) words[i] = (u128(ids[i].tag) << 64) | u128(ids[i].word);
        out.push_back(std::move(words));
    }
    return out;
}

std::vector<uint8_t> key_words_u128_valid(const KeyWords128& words, uint64_t rows) {
    std::vector<uint8_t> valid(rows, 1);
    for (const auto& col : words)
        for (uint64_t i = 0; i < rows && i < col.size(); ++i) valid[i] &= col[i] != 0;
    return valid;
}

}  // namespace dravik
