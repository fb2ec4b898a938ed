// Join key words of both forms.
#include "exec/join/keywords.h"

#include <bit>

#include "decode/decode.h"
#include "exec/join/keyruns.h"
#include "exec/keys.h"

namespace dravik {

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
                for (size_t i = 0; i < words.size(); ++i) words[i] = std::bit_cast<uint64_t>(v.values[i]);
                valid = std::move(v.validity);
                break;
            }
            case Kind::Str: {
                std::optional<Sym8Keys> s = vector_into_sym8(c);
                if (!s) return std::nullopt;
                words = std::move(s->keys);
                valid = std::move(s->validity);
                break;
            }
            case Kind::Table: return std::nullopt;
        }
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
                ~LookupOnly() { s.lookup_only = false; }
            } mode{*scratch};
            scratch->lookup_only = lookup_only;
            column_key_ids(columns[k], *scratch, ids);
        }
        std::vector<u128> words(ids.size());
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
