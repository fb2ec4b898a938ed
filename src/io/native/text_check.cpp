// Each payload is passed over once for the all-ASCII case; only payloads with
// other bytes are checked string by string.
#include "io/native/text_check.h"

#include <vector>

#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "blocks/utf8.h"

namespace dravik {

namespace {

// One scan of the whole heap settles all the longer strings when it finds only ASCII, since any
// slice of ASCII bytes is valid; otherwise each is checked at its own offset.
bool views_utf8_valid(const uint8_t* payload, uint64_t lanes, uint64_t heap_len) {
    const uint8_t* heap = payload + VIEW_BYTES * lanes;
    const bool heap_ascii = ascii_only(heap, heap_len);
    for (uint64_t i = 0; i < lanes; ++i) {
        const uint8_t* v = payload + VIEW_BYTES * i;
        const uint32_t len = load_le<uint32_t>(v);
        if (len <= VIEW_INLINE) {
            // The inline bytes, the ones past the length masked off.
            uint64_t a = load_le<uint64_t>(v + 4), b = load_le<uint32_t>(v + 12);
            // A length of 8 or more keeps all of a, which also avoids an undefined shift by 64.
            if (len < 8) a &= (uint64_t(1) << (8 * len)) - 1;
            // With len 10, a keeps its eight bytes and b is masked with 0xFFFF, keeping bytes 8
            // and 9.
            b = len <= 8 ? 0 : b & ((uint64_t(1) << (8 * (len - 8))) - 1);
            // A set high bit marks a non-ASCII byte, so pure ASCII strings skip the full check.
            if (((a | b) & 0x8080808080808080ull) && !utf8_valid(v + 4, len)) return false;
        } else if (!heap_ascii && !utf8_valid(heap + load_le<uint64_t>(v + 8), len)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool text_payload_valid(Encoding e, uint8_t attrs, uint64_t lanes, uint64_t child, uint64_t min, uint64_t max,
                        const uint8_t* payload) {
    // The bounds are tested before the switch, so they are covered for code encodings too.
    if ((attrs & attrs::HAS_ZONEMAP) && (!sym8_utf8_valid(min) || !sym8_utf8_valid(max))) return false;
    switch (e) {
        case Encoding::Constant: return utf8_valid(payload, child);
        case Encoding::Sym8: return sym8_array_utf8_valid(reinterpret_cast<const uint64_t*>(payload), lanes);
        case Encoding::Sym8For: {
            const uint64_t base = load_le<uint64_t>(payload);
            const uint32_t w = payload[8];
            // Width 0 stores no offsets: every lane equals the base.
            if (w == 0) return sym8_utf8_valid(base);
            std::vector<uint64_t> syms = unpack_to_vec(payload + FOR_HEADER, packed_len(lanes, w), w, lanes);
            // Only base plus offset is a symbol, so the check must follow this addition.
            for (uint64_t& s : syms) s += base;
            return sym8_array_utf8_valid(syms.data(), syms.size());
        }
        case Encoding::Views: return views_utf8_valid(payload, lanes, child);
        default: return true;
    }
}

}  // namespace dravik
