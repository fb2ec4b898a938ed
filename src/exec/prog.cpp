// The column of a literal.
#include "exec/prog.h"

#include <string_view>
#include <vector>

#include "encode/encode.h"

namespace dravik {

// Picks a builder by the literal's tag: a non-null value becomes one constant cell spanning all
// lanes, and a null may need several blocks.
CellRef const_column(const Literal& lit, uint64_t len) {
    DV_ASSERT(len >= 1);
    switch (lit.tag()) {
        case Literal::Tag::Int: return int_constant_vector(lit.as_int(), len);
        case Literal::Tag::Float: return float_constant_vector(len, lit.as_float());
        case Literal::Tag::Bool: return bool_constant_vector(lit.as_bool(), len);
        case Literal::Tag::Date:
        case Literal::Tag::Timestamp:
        case Literal::Tag::Time: return set_cell_kind(int_constant_vector(lit.as_int(), len), lit.kind());
        case Literal::Tag::Str: {
            std::string_view s = lit.as_str();
            CellRef c = try_constant_str_block(std::span<const std::string_view>(&s, 1), NO_MASK);
            if (!c) stop("single-lane constant str never conflicts");
            // The block was built from a single string, so the lane count is overwritten to
            // stretch that one value over the column.
            c.mut()->lanes = len;
            return c;
        }
        case Literal::Tag::Null: {
            Kind kind = lit.null_kind();
            if (len <= BLOCK_LANES) return null_block(kind, len);
            std::vector<CellRef> blocks;
            // Rounds up to whole blocks: with 2048 lanes a block, 5000 lanes reserve 3, and the
            // loop fills them with 2048, 2048 and 904.
            blocks.reserve((len + BLOCK_LANES - 1) / BLOCK_LANES);
            for (uint64_t at = 0; at < len; at += BLOCK_LANES) blocks.push_back(null_block(kind, std::min(BLOCK_LANES, len - at)));
            return directory_cell(kind, std::move(blocks), len, true);
        }
    }
    stop_unreachable("literal tags are the eight variants");
}

}  // namespace dravik
