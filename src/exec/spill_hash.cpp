// The spilling operators' partition hashes: SipHash-1-3 with both keys 0 over
// each row's key values, a word key's lanes or each row's message laid out in
// words hashed several rows a step, equal to the one-row stream's hashes.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "exec/group.h"
#include "exec/spill.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// The four words of SipHash's state with its compression and final rounds.
struct SipState {
    uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
             v3 = 0x7465646279746573ull;
    void round() {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    }
    void compress(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The hash once the last block (length byte on top) is compressed.
    uint64_t finish() {
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// SipHash-1-3 fed piece by piece: words and bytes go straight into the
// state, so a message is never assembled.
class SipStream {
public:
    void word(uint64_t w) {
        len_ += 8;
        if (fill_ == 0) return s_.compress(w);
        const unsigned sh = 8 * fill_;
        s_.compress(tail_ | (w << sh));
        tail_ = w >> (64 - sh);
    }
    // Whole words at any fill, then the last bytes at once.
    void bytes(const uint8_t* p, size_t n) {
        for (; n >= 8; n -= 8, p += 8) {
            uint64_t m;
            std::memcpy(&m, p, 8);
            word(m);
        }
        if (n == 0) return;
        uint64_t m = 0;
        std::memcpy(&m, p, n);
        part(m, unsigned(n));
    }
    uint64_t finish() {
        SipState s = s_;
        s.compress((len_ << 56) | tail_);
        return s.finish();
    }
    // The state after whole words only.
    const SipState& state() const {
        if (fill_ != 0) stop_unreachable("a stream's state is read after whole words");
        return s_;
    }
    uint64_t length() const { return len_; }

private:
    // The low n (1 to 7) bytes of m.
    void part(uint64_t m, unsigned n) {
        len_ += n;
        const unsigned sh = 8 * fill_;
        tail_ |= m << sh;
        fill_ += n;
        if (fill_ < 8) return;
        // The word filled; what is left of m (the fill was at least 1) starts the next.
        s_.compress(tail_);
        fill_ -= 8;
        tail_ = fill_ ? m >> (64 - sh) : 0;
    }
    SipState s_;
    uint64_t tail_ = 0;
    uint64_t len_ = 0;
    unsigned fill_ = 0;
};

// ---- eight lanes (AVX-512) and four lanes (AVX2) of the state ----

struct Sip8 {
    __m512i v0, v1, v2, v3;
    [[gnu::target(DV_AVX512_TARGET), gnu::always_inline]] inline void round() {
        v0 = _mm512_add_epi64(v0, v1), v1 = _mm512_rol_epi64(v1, 13), v1 = _mm512_xor_si512(v1, v0);
        v0 = _mm512_rol_epi64(v0, 32);
        v2 = _mm512_add_epi64(v2, v3), v3 = _mm512_rol_epi64(v3, 16), v3 = _mm512_xor_si512(v3, v2);
        v0 = _mm512_add_epi64(v0, v3), v3 = _mm512_rol_epi64(v3, 21), v3 = _mm512_xor_si512(v3, v0);
        v2 = _mm512_add_epi64(v2, v1), v1 = _mm512_rol_epi64(v1, 17), v1 = _mm512_xor_si512(v1, v2);
        v2 = _mm512_rol_epi64(v2, 32);
    }
    [[gnu::target(DV_AVX512_TARGET), gnu::always_inline]] inline void compress(__m512i m) {
        v3 = _mm512_xor_si512(v3, m);
        round();
        v0 = _mm512_xor_si512(v0, m);
    }
};

template <int N>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rotl4(__m256i x) {
    if constexpr (N == 32) return _mm256_shuffle_epi32(x, 0xb1);
    else if constexpr (N == 16)
        return _mm256_shuffle_epi8(x, _mm256_setr_epi8(6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13, 6, 7, 0,
                                                        1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13));
    else return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
}

struct Sip4 {
    __m256i v0, v1, v2, v3;
    [[gnu::target("avx2"), gnu::always_inline]] static inline Sip4 of(const SipState& s) {
        return Sip4{_mm256_set1_epi64x(int64_t(s.v0)), _mm256_set1_epi64x(int64_t(s.v1)),
                    _mm256_set1_epi64x(int64_t(s.v2)), _mm256_set1_epi64x(int64_t(s.v3))};
    }
    [[gnu::target("avx2"), gnu::always_inline]] inline void round() {
        v0 = _mm256_add_epi64(v0, v1), v1 = rotl4<13>(v1), v1 = _mm256_xor_si256(v1, v0), v0 = rotl4<32>(v0);
        v2 = _mm256_add_epi64(v2, v3), v3 = rotl4<16>(v3), v3 = _mm256_xor_si256(v3, v2);
        v0 = _mm256_add_epi64(v0, v3), v3 = rotl4<21>(v3), v3 = _mm256_xor_si256(v3, v0);
        v2 = _mm256_add_epi64(v2, v1), v1 = rotl4<17>(v1), v1 = _mm256_xor_si256(v1, v2), v2 = rotl4<32>(v2);
    }
    [[gnu::target("avx2"), gnu::always_inline]] inline void compress(__m256i m) {
        v3 = _mm256_xor_si256(v3, m);
        round();
        v0 = _mm256_xor_si256(v0, m);
    }
    // The lanes' hashes once their last blocks are compressed.
    [[gnu::target("avx2"), gnu::always_inline]] inline __m256i finish() {
        v2 = _mm256_xor_si256(v2, _mm256_set1_epi64x(0xff));
        round();
        round();
        round();
        return _mm256_xor_si256(_mm256_xor_si256(v0, v1), _mm256_xor_si256(v2, v3));
    }
};

// ---- one word key: a shared start, then one word a row ----

// The hash of the message `state` stands for (whole words, `len` bytes)
// followed by one more word, for each of the n words. The rows done.
[[gnu::target(DV_AVX512_TARGET)]] uint64_t last_words_avx512(const SipState& state, uint64_t len,
                                                             const uint64_t* words, uint64_t n, uint64_t* out) {
    const Sip8 start{_mm512_set1_epi64(int64_t(state.v0)), _mm512_set1_epi64(int64_t(state.v1)),
                     _mm512_set1_epi64(int64_t(state.v2)), _mm512_set1_epi64(int64_t(state.v3))};
    const __m512i fin = _mm512_set1_epi64(int64_t((len + 8) << 56)), ff = _mm512_set1_epi64(0xff);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Sip8 s = start;
        s.compress(_mm512_loadu_si512(words + i));
        s.compress(fin);
        s.v2 = _mm512_xor_si512(s.v2, ff);
        s.round();
        s.round();
        s.round();
        _mm512_storeu_si512(out + i, _mm512_xor_si512(_mm512_xor_si512(s.v0, s.v1), _mm512_xor_si512(s.v2, s.v3)));
    }
    return i;
}

[[gnu::target("avx2")]] uint64_t last_words_avx2(const SipState& state, uint64_t len, const uint64_t* words,
                                                 uint64_t n, uint64_t* out) {
    const Sip4 start = Sip4::of(state);
    const __m256i fin = _mm256_set1_epi64x(int64_t((len + 8) << 56));
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Sip4 s = start;
        s.compress(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i)));
        s.compress(fin);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), s.finish());
    }
    return i;
}

void last_words(const SipStream& stream, const uint64_t* words, uint64_t n, uint64_t* out) {
    const SipState& state = stream.state();
    const uint64_t len = stream.length();
    uint64_t i = 0;
    if (wide_isa() == Isa::Avx512) i = last_words_avx512(state, len, words, n, out);
    else if (active_isa() == Isa::Avx2) i = last_words_avx2(state, len, words, n, out);
    for (; i < n; ++i) {
        SipState s = state;
        s.compress(words[i]);
        s.compress((len + 8) << 56);
        out[i] = s.finish();
    }
}

// ---- any keys: each row's message laid out in words ----

// Rows a layout covers at most, so that it stays in the core's cache.
constexpr uint64_t MESSAGE_ROWS = 1024;

// Each row's message after the shared start (the words 0 and the key count,
// when counted) laid out in words, one row after another from a word of its
// own: per key its variant index as a word, then the value (8 bytes for an
// Int or Float, a byte for a Bool, a text's bytes and 0xff; nothing for a
// null). A row's last word is SipHash's last block: its last bytes, zeros
// after them, and the message's length in the top byte. Each row keeps two
// spare words, so a short text is copied as its view's twelve bytes.
struct RowMessages {
    std::vector<uint64_t> words;
    std::vector<uint64_t> first;   // per row, the index of its first word
    std::vector<uint64_t> count;   // per row, its words (the last block too)
    std::vector<uint32_t> length;  // per row, the bytes laid out
};

inline void put_word(uint8_t* p, uint64_t w) { std::memcpy(p, &w, 8); }

// The lengths of rows [from, from + n) of one key, added to `length`.
void message_lengths(const DecodedKey& key, uint64_t from, uint64_t n, uint32_t* length) {
    std::visit(
        [&](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, DecodedKey::Str>) {
                const View* v = d.views.views.data() + from;
                const uint8_t* ok = d.views.validity.data() + from;
                for (uint64_t i = 0; i < n; ++i) {
                    // A long view without address reads as the empty text.
                    const uint32_t len = v[i].is_inline() || v[i].address() ? v[i].len : 0;
                    length[i] += ok[i] ? 9 + len : 8;
                }
            } else {
                constexpr uint32_t with_value = std::is_same_v<D, DecodedKey::Bool> ? 9 : 16;
                const uint8_t* ok = d.validity.data() + from;
                for (uint64_t i = 0; i < n; ++i) length[i] += ok[i] ? with_value : 8;
            }
        },
        key.v);
}

// Rows [from, from + n) of one key written at each row's cursor, the cursors moved on.
void message_values(const DecodedKey& key, uint64_t from, uint64_t n, uint8_t* base, const uint64_t* first,
                    uint32_t* at) {
    auto put = [&](auto&& one) {
        for (uint64_t i = 0; i < n; ++i) at[i] += one(i, base + 8 * first[i] + at[i]);
    };
    std::visit(
        [&](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, DecodedKey::Str>) {
                const View* v = d.views.views.data() + from;
                const uint8_t* ok = d.views.validity.data() + from;
                put([&](uint64_t i, uint8_t* p) -> uint32_t {
                    if (!ok[i]) return put_word(p, 4), 8;
                    put_word(p, 3);
                    uint32_t len = v[i].len;
                    if (v[i].is_inline()) {
                        std::memcpy(p + 8, v[i].data, 12);
                    } else {
                        const uint8_t* src = v[i].address();
                        if (!src) len = 0;
                        else std::memcpy(p + 8, src, len);
                    }
                    p[8 + len] = 0xff;
                    return 9 + len;
                });
            } else {
                const uint8_t* ok = d.validity.data() + from;
                const auto* x = d.values.data() + from;
                if constexpr (std::is_same_v<D, DecodedKey::Bool>) {
                    put([&](uint64_t i, uint8_t* p) -> uint32_t {
                        if (!ok[i]) return put_word(p, 4), 8;
                        put_word(p, 2);
                        p[8] = x[i] != 0 ? 1 : 0;
                        return 9;
                    });
                } else {
                    constexpr uint64_t tag = std::is_same_v<D, DecodedKey::Float> ? 1 : 0;
                    put([&](uint64_t i, uint8_t* p) -> uint32_t {
                        if (!ok[i]) return put_word(p, 4), 8;
                        put_word(p, tag);
                        put_word(p + 8, std::bit_cast<uint64_t>(x[i]));
                        return 16;
                    });
                }
            }
        },
        key.v);
}

// Rows [from, from + n) laid out; `start` bytes (a multiple of 8) come before
// each message.
void lay_out_messages(std::span<const DecodedKey> keys, uint64_t from, uint64_t n, uint64_t start, RowMessages& m) {
    m.length.assign(n, 0);
    for (const DecodedKey& k : keys) message_lengths(k, from, n, m.length.data());
    m.first.resize(n);
    m.count.resize(n);
    uint64_t words = 0;
    for (uint64_t i = 0; i < n; ++i) {
        m.first[i] = words;
        m.count[i] = m.length[i] / 8 + 1;
        words += m.count[i] + 2;
    }
    m.words.resize(words);
    uint8_t* base = reinterpret_cast<uint8_t*>(m.words.data());
    std::vector<uint32_t>& at = m.length;  // counts up again as the values go in
    std::fill(at.begin(), at.end(), 0);
    for (const DecodedKey& k : keys) message_values(k, from, n, base, m.first.data(), at.data());
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t& last = m.words[m.first[i] + at[i] / 8];
        const unsigned tail = at[i] % 8;
        last = (tail ? last & ((uint64_t(1) << (8 * tail)) - 1) : 0) | (uint64_t(start + at[i]) << 56);
    }
}

// The rows' hashes four a step; the rows done.
[[gnu::target("avx2")]] uint64_t message_hashes_avx2(const SipState& state, const RowMessages& m, uint64_t n,
                                                     uint64_t* out) {
    const Sip4 start = Sip4::of(state);
    const long long* words = reinterpret_cast<const long long*>(m.words.data());
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint64_t* c = m.count.data() + i;
        const uint64_t lo = std::min(std::min(c[0], c[1]), std::min(c[2], c[3]));
        const uint64_t hi = std::max(std::max(c[0], c[1]), std::max(c[2], c[3]));
        __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m.first.data() + i));
        const __m256i one = _mm256_set1_epi64x(1);
        Sip4 s = start;
        uint64_t k = 0;
        for (; k < lo; ++k, at = _mm256_add_epi64(at, one)) s.compress(_mm256_i64gather_epi64(words, at, 8));
        if (k < hi) {
            // The lanes of longer rows go on; the others keep their state.
            const __m256i counts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
            for (; k < hi; ++k, at = _mm256_add_epi64(at, one)) {
                const __m256i live = _mm256_cmpgt_epi64(counts, _mm256_set1_epi64x(int64_t(k)));
                const __m256i w = _mm256_mask_i64gather_epi64(_mm256_setzero_si256(), words, at, live, 8);
                Sip4 t = s;
                t.compress(w);
                s.v0 = _mm256_blendv_epi8(s.v0, t.v0, live), s.v1 = _mm256_blendv_epi8(s.v1, t.v1, live);
                s.v2 = _mm256_blendv_epi8(s.v2, t.v2, live), s.v3 = _mm256_blendv_epi8(s.v3, t.v3, live);
            }
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), s.finish());
    }
    return i;
}

void message_hashes(const SipState& state, const RowMessages& m, uint64_t n, uint64_t* out) {
    uint64_t i = active_isa() == Isa::Avx2 ? message_hashes_avx2(state, m, n, out) : 0;
    for (; i < n; ++i) {
        SipState s = state;
        const uint64_t* w = m.words.data() + m.first[i];
        for (uint64_t k = 0; k < m.count[i]; ++k) s.compress(w[k]);
        out[i] = s.finish();
    }
}

// Whether one key of Int-laned or Float values without nulls: its rows'
// hashes then come from its lanes.
bool one_word_key(std::span<const DecodedKey> keys, uint64_t rows) {
    if (keys.size() != 1 || std::holds_alternative<DecodedKey::Str>(keys[0].v) ||
        std::holds_alternative<DecodedKey::Bool>(keys[0].v))
        return false;
    const std::vector<uint8_t>& ok = std::visit(
        [](const auto& d) -> const std::vector<uint8_t>& {
            if constexpr (std::is_same_v<std::decay_t<decltype(d)>, DecodedKey::Str>) return d.views.validity;
            else return d.validity;
        },
        keys[0].v);
    uint8_t all = 1;
    for (uint64_t r = 0; r < rows; ++r) all &= ok[r];
    return all != 0;
}

}  // namespace

uint64_t siphash13(std::span<const uint8_t> bytes) {
    SipStream s;
    s.bytes(bytes.data(), bytes.size());
    return s.finish();
}

namespace {

void message_put64(std::vector<uint8_t>& s, uint64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    s.insert(s.end(), b, b + 8);
}

}  // namespace

void append_key_val_message(std::vector<uint8_t>& s, const KeyVal& v) {
    message_put64(s, v.index());
    switch (v.index()) {
        case 0: message_put64(s, uint64_t(std::get<0>(v))); break;
        case 1: message_put64(s, std::bit_cast<uint64_t>(std::get<1>(v))); break;
        case 2: s.push_back(std::get<2>(v) ? 1 : 0); break;
        case 3: {
            const std::string& t = std::get<3>(v);
            s.insert(s.end(), t.begin(), t.end());
            s.push_back(0xff);
            break;
        }
        default: break;
    }
}

uint64_t group_spill_partition(std::span<const KeyVal> key) {
    std::vector<uint8_t> s;
    s.reserve(16 + 17 * key.size());
    message_put64(s, 0);
    message_put64(s, key.size());
    for (const KeyVal& v : key) append_key_val_message(s, v);
    return siphash13(s) % GROUP_SPILL_PARTITIONS;
}

void spill_row_hashes(std::span<const CellRef> keys, uint64_t rows, bool counted, std::vector<uint64_t>& hashes) {
    std::vector<CellRef> cols;
    cols.reserve(keys.size());
    for (const CellRef& k : keys) {
        if (k->lanes < rows) stop("a spill key has one value per row");
        if (kind_from_byte(k->kind) == Kind::Table) stop_unreachable("table columns never appear as group keys");
        cols.push_back(k);
    }
    const std::vector<DecodedKey> decoded = decode_key_columns(cols);
    spill_row_hashes(decoded, rows, counted, hashes);
}

void spill_row_hashes(std::span<const DecodedKey> keys, uint64_t rows, bool counted, std::vector<uint64_t>& hashes) {
    SipStream start;
    if (counted) start.word(0), start.word(keys.size());
    hashes.resize(rows);
    if (rows == 0) return;
    if (one_word_key(keys, rows)) {
        const SipStream tagged = [&] {
            SipStream s = start;
            s.word(std::holds_alternative<DecodedKey::Float>(keys[0].v) ? 1 : 0);
            return s;
        }();
        if (const auto* f = std::get_if<DecodedKey::Float>(&keys[0].v))
            last_words(tagged, reinterpret_cast<const uint64_t*>(f->values.data()), rows, hashes.data());
        else
            last_words(tagged, reinterpret_cast<const uint64_t*>(std::get<DecodedKey::Int>(keys[0].v).values.data()),
                       rows, hashes.data());
        return;
    }
    thread_local RowMessages m;
    for (uint64_t from = 0; from < rows; from += MESSAGE_ROWS) {
        const uint64_t n = std::min(MESSAGE_ROWS, rows - from);
        lay_out_messages(keys, from, n, start.length(), m);
        message_hashes(start.state(), m, n, hashes.data() + from);
    }
    // A thread keeps the room of one layout of short keys at most.
    if (m.words.capacity() > 64 * MESSAGE_ROWS) m = RowMessages();
}

}  // namespace dravik
