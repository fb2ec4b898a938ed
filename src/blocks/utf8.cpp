// Strict UTF-8 validation, shared by every reader of outside text.
#include "blocks/utf8.h"

#include <cstring>

#include "runtime/host.h"

namespace dravik {

namespace {
constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;

inline uint64_t word_at(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The OR of every byte (or word), in fixed steps the vectoriser widens, with
// an early stop at the first step that holds a top bit.
template <class T, uint64_t STEP>
struct HighBitBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const T* p, uint64_t n, bool* clean) {
        constexpr T TOP = T(HIGH_BITS);
        uint64_t i = 0;
        for (; i + STEP <= n; i += STEP) {
            T acc = 0;
            for (uint64_t j = 0; j < STEP; ++j) acc |= p[i + j];
            if (acc & TOP) {
                *clean = false;
                return;
            }
        }
        T acc = 0;
        for (; i < n; ++i) acc |= p[i];
        *clean = (acc & TOP) == 0;
    }
};

template <class T, uint64_t STEP>
bool no_high_bits(const T* p, uint64_t n) {
    using Fn = void (*)(const T*, uint64_t, bool*);
    static constexpr Fn FAMILY[ISA_COUNT] = {
        &IsaClone<Isa::Base>::template run<HighBitBody<T, STEP>, const T*, uint64_t, bool*>,
        &IsaClone<Isa::Avx2>::template run<HighBitBody<T, STEP>, const T*, uint64_t, bool*>,
    };
    bool clean = true;
    FAMILY[uint8_t(active_isa())](p, n, &clean);
    return clean;
}

}  // namespace

bool ascii_only(const uint8_t* p, uint64_t n) { return no_high_bits<uint8_t, 256>(p, n); }

bool sym8_utf8_valid(uint64_t sym) {
    if ((sym & HIGH_BITS) == 0) return true;
    // Byte 0 of the string sits in the top byte; the length leaves out the
    // trailing zero bytes.
    uint8_t bytes[8];
    uint32_t len = sym == 0 ? 0 : 8 - uint32_t(__builtin_ctzll(sym) / 8);
    for (uint32_t i = 0; i < 8; ++i) bytes[i] = uint8_t(sym >> (56 - 8 * i));
    return utf8_valid(bytes, len);
}

bool sym8_array_utf8_valid(const uint64_t* syms, uint64_t n) {
    if (no_high_bits<uint64_t, 32>(syms, n)) return true;
    for (uint64_t i = 0; i < n; ++i)
        if (!sym8_utf8_valid(syms[i])) return false;
    return true;
}

bool utf8_valid(const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
    while (i < n) {
        // Runs of ASCII 64 bytes, then eight bytes, at a time.
        while (n - i >= 64) {
            uint64_t acc = 0;
            for (int j = 0; j < 8; ++j) acc |= word_at(p + i + 8 * j);
            if (acc & HIGH_BITS) break;
            i += 64;
        }
        if (i == n) break;
        if (n - i >= 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        uint64_t len;
        uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (uint64_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace dravik
