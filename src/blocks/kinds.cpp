// Names and checked conversions of kinds and encodings.
#include "blocks/kinds.h"

#include "runtime/stop.h"

namespace dravik {

// Gives display names for kind and encoding codes and turns stored bytes back into enums. An
// unknown code gets an empty name, but the byte conversions stop on it.
std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::Bool: return "Bool";
        case Kind::Int: return "Int";
        case Kind::Float: return "Float";
        case Kind::Str: return "Str";
        case Kind::Table: return "Table";
        case Kind::Date: return "Date";
        case Kind::Timestamp: return "Timestamp";
        case Kind::Time: return "Time";
    }
    return "";
}

std::string_view encoding_name(Encoding e) {
    // Indexed by the enum's value, so the order must follow the codes in Encoding.
    static constexpr std::string_view names[] = {
        "Plain", "Constant", "Sequence", "BoolBits", "For",        "Delta",  "Dict",
        "Rle",   "Sym8",     "Views",    "Directory", "GlobalDict", "Sym8For"};
    auto i = static_cast<unsigned>(e);
    return i < 13 ? names[i] : std::string_view{};
}

Kind kind_from_byte(uint8_t b) {
    // The codes have a gap: 5 to 15 are refused, and so is KIND_NONE (19).
    if (b <= 4 || (b >= 16 && b <= 18)) return static_cast<Kind>(b);
    stop("valid kind");
}

Encoding encoding_from_byte(uint8_t b) {
    if (b <= 12) return static_cast<Encoding>(b);
    stop("valid encoding");
}

}  // namespace dravik
