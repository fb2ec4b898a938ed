// Symbol-table construction, lookup, coding and the table's serialised form.
#include "fsst/fsst.h"

#include <algorithm>
#include <cstring>

#include "runtime/stop.h"

namespace dravik {
namespace {

// Compresses strings by replacing frequent byte runs of 1 to 8 bytes with one-byte codes, and
// escaping bytes that no symbol covers. Each symbol is kept as a zero-padded 8-byte word, so
// matching is one word comparison and decoding one fixed-size copy. Training samples the input,
// refines a table over several passes by parsing the sample with the table of the pass before,
// then encodes the strings with the final table. A symbol's code is its position in the table, so
// writing and parsing must keep that order.
uint64_t symbol_word(const uint8_t* p, size_t len) {
    uint64_t w = 0;
    std::memcpy(&w, p, len);
    return w;
}

// Reads lengths[code] bytes at p, so the caller must first check that many remain.
bool symbol_matches(const FsstTable& t, uint8_t code, const uint8_t* p) {
    uint64_t w = 0;
    std::memcpy(&w, p, t.lengths[code]);
    return w == t.symbols[code];
}

}  // namespace

std::string FsstTable::symbol_bytes(size_t code) const {
    std::string s(lengths[code], '\0');
    std::memcpy(s.data(), &symbols[code], lengths[code]);
    return s;
}

// Symbols past FSST_MAX_SYMBOLS are dropped. Longer symbols are listed under their first two
// bytes, "ab" under 0x6261, and each list is sorted longest first so that the first match found is
// the longest; equal lengths keep code order.
FsstTable fsst_table_build(std::span<const std::string> symbols) {
    FsstTable t;
    size_t n = std::min<size_t>(symbols.size(), FSST_MAX_SYMBOLS);
    t.symbols.reserve(n);
    t.lengths.reserve(n);
    for (size_t c = 0; c < n; ++c) {
        const std::string& s = symbols[c];
        DV_ASSERT_MSG(!s.empty() && s.size() <= 8, "symbol length is 1..=8");
        const auto* p = reinterpret_cast<const uint8_t*>(s.data());
        t.symbols.push_back(symbol_word(p, s.size()));
        t.lengths.push_back(uint8_t(s.size()));
        if (s.size() == 1) {
            t.single_code[p[0]] = uint8_t(c);
            t.single_present[p[0]] = 1;
        } else {
            t.prefix_codes[uint16_t(p[0] | (p[1] << 8))].push_back(uint8_t(c));
        }
    }
    for (auto& [key, codes] : t.prefix_codes)
        std::stable_sort(codes.begin(), codes.end(),
                         [&](uint8_t a, uint8_t b) { return t.lengths[a] > t.lengths[b]; });
    return t;
}

// Symbols of two or more bytes are tried before the single-byte one. No match means the byte has
// to be escaped.
std::optional<std::pair<uint8_t, uint8_t>> fsst_find_longest(const FsstTable& t, const uint8_t* p, size_t len) {
    DV_ASSERT_MSG(len >= 1, "fsst_find_longest input is not empty");
    if (len >= 2 && !t.prefix_codes.empty()) {
        auto it = t.prefix_codes.find(uint16_t(p[0] | (p[1] << 8)));
        if (it != t.prefix_codes.end()) {
            for (uint8_t c : it->second) {
                if (t.lengths[c] <= len && symbol_matches(t, c, p)) return std::pair{c, t.lengths[c]};
            }
        }
    }
    if (t.single_present[p[0]]) return std::pair{t.single_code[p[0]], uint8_t(1)};
    return std::nullopt;
}

// Appends to out. With "ab" as code 0 and no symbol for c, "abc" becomes 0, FSST_ESCAPE, c; input
// without any match doubles in size.
void fsst_encode(const FsstTable& t, const uint8_t* p, size_t len, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < len) {
        if (auto m = fsst_find_longest(t, p + i, len - i)) {
            out.push_back(m->first);
            i += m->second;
        } else {
            out.push_back(FSST_ESCAPE);
            out.push_back(p[i]);
            i += 1;
        }
    }
}

// Appends to out. On a cut-off escape or an unknown code it returns false, and out keeps the bytes
// decoded up to there.
bool fsst_decode(const FsstTable& t, const uint8_t* codes, size_t len, std::vector<uint8_t>& out) {
    if (len == 0) return true;
    // Every code yields at most 8 bytes: size the output once for whole-symbol
    // stores and cut it back to what was written.
    size_t pos = out.size();
    out.resize(pos + 8 * len);
    uint8_t* dst = out.data();
    const size_t n_symbols = t.size();
    bool ok = true;
    size_t i = 0;
    while (i < len) {
        uint8_t c = codes[i];
        if (c == FSST_ESCAPE) {
            if (i + 1 == len) {
                ok = false;
                break;
            }
            dst[pos++] = codes[i + 1];
            i += 2;
        } else if (c >= n_symbols) {
            ok = false;
            break;
        } else {
            // Copies all 8 bytes but advances by the symbol's length, so the next store overwrites
            // the padding. It stays in bounds because each code read so far moved pos by at most
            // 8.
            std::memcpy(dst + pos, &t.symbols[c], 8);
            pos += t.lengths[c];
            i += 1;
        }
    }
    out.resize(pos);
    return ok;
}

// Layout: the symbol count, then a length byte and the bytes of each symbol in code order. "ab"
// and "c" take 1 + 3 + 2 = 6 bytes.
std::vector<uint8_t> fsst_table_write(const FsstTable& t) {
    std::vector<uint8_t> out;
    out.reserve(1 + 9 * t.size());
    out.push_back(uint8_t(t.size()));
    for (size_t c = 0; c < t.size(); ++c) {
        out.push_back(t.lengths[c]);
        const auto* p = reinterpret_cast<const uint8_t*>(&t.symbols[c]);
        out.insert(out.end(), p, p + t.lengths[c]);
    }
    return out;
}

std::optional<FsstTable> fsst_table_parse(const uint8_t* bytes, size_t len) {
    if (len == 0) return std::nullopt;
    size_t n = bytes[0];
    std::vector<std::string> symbols;
    symbols.reserve(n);
    size_t at = 1;
    while (symbols.size() < n) {
        if (at >= len) return std::nullopt;
        size_t l = bytes[at++];
        // at is at most len here, so len - at cannot wrap around.
        if (l < 1 || l > 8 || l > len - at) return std::nullopt;
        symbols.emplace_back(reinterpret_cast<const char*>(bytes + at), l);
        at += l;
    }
    return fsst_table_build(symbols);
}

std::vector<uint64_t> fsst_sample_indices(uint64_t n) {
    // Up to 16383 strings the stride is 1; at 16384 it becomes 2, and the indices spread over the
    // input instead of covering only its start.
    uint64_t stride = n > 16383 ? n >> 13 : 1;
    std::vector<uint64_t> idx;
    for (uint64_t i = 0; i < n && idx.size() < FSST_SAMPLE_MAX; i += stride) idx.push_back(i);
    return idx;
}

FsstTable fsst_construct(std::span<const std::string_view> sample) {
    uint64_t hist[256] = {};
    for (std::string_view s : sample)
        for (unsigned char b : s) ++hist[b];
    std::vector<int> bytes;
    for (int b = 0; b < 256; ++b)
        if (hist[b]) bytes.push_back(b);
    std::stable_sort(bytes.begin(), bytes.end(), [&](int a, int b) { return hist[a] > hist[b]; });
    std::vector<std::string> symbols;
    for (int b : bytes) symbols.emplace_back(1, char(b));
    FsstTable table = fsst_table_build(symbols);

    for (int pass = 0; pass < FSST_PASSES; ++pass) {
        std::unordered_map<std::string, uint64_t> gain;
        for (std::string_view s : sample) {
            const auto* p = reinterpret_cast<const uint8_t*>(s.data());
            size_t prev_start = 0;
            bool has_prev = false;
            size_t i = 0;
            while (i < s.size()) {
                size_t l = 1;
                // A byte without a symbol still counts as a piece of length 1, so it can earn a
                // place in the next table.
                if (auto m = fsst_find_longest(table, p + i, s.size() - i)) l = m->second;
                gain[std::string(s.substr(i, l))] += l;
                // The piece joined with the one before it is a candidate too, which is how symbols
                // grow. From single bytes, "abab" gives ab 4, and a, b and ba 2 each; the next
                // pass parses ab, ab and adds abab.
                if (has_prev && i + l - prev_start <= 8) {
                    size_t span = i + l - prev_start;
                    gain[std::string(s.substr(prev_start, span))] += span;
                }
                prev_start = i;
                has_prev = true;
                i += l;
            }
        }
        // The map's iteration order is unspecified; breaking ties by the distinct strings makes
        // the ranking, and so the codes, depend on the sample alone.
        std::vector<std::pair<std::string, uint64_t>> ranked(gain.begin(), gain.end());
        // std::string compares its bytes as unsigned, a prefix before any longer string.
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        if (ranked.size() > FSST_MAX_SYMBOLS) ranked.resize(FSST_MAX_SYMBOLS);
        symbols.clear();
        for (auto& [bytes_, g] : ranked) symbols.push_back(std::move(bytes_));
        table = fsst_table_build(symbols);
    }
    return table;
}

FsstTable fsst_learn(std::span<const std::string_view> strings) {
    std::vector<std::string_view> sample;
    for (uint64_t i : fsst_sample_indices(strings.size())) sample.push_back(strings[i]);
    return fsst_construct(sample);
}

FsstTrained fsst_train(std::span<const std::string_view> strings) {
    FsstTrained r{fsst_learn(strings), {}, {}};
    r.ends.reserve(strings.size());
    for (std::string_view s : strings) {
        fsst_encode(r.table, s, r.codes);
        // ends holds running totals: string i is codes from ends[i-1] to ends[i], and an empty
        // string repeats the previous end.
        r.ends.push_back(uint32_t(r.codes.size()));
    }
    return r;
}

FsstTrained fsst_train(std::span<const std::string> strings) {
    std::vector<std::string_view> views(strings.begin(), strings.end());
    return fsst_train(std::span<const std::string_view>(views));
}

}  // namespace dravik
