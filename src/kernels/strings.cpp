// The string kernels as one lane map with three operations. Output goes
// straight into the operation's builder, which flushes a block every 2048
// lanes; Sym8For blocks are walked from their packed codes.
#include "kernels/strings.h"

#include "builder/builder.h"
#include "encode/encode.h"
#include "kernels/strings_walk.h"
#include "scratch/leaf_str_visit.h"
#include "strviews/kernels.h"

namespace dravik {

// Maps a string column to a new column lane by lane, with the work per string supplied by an
// operation object. str_lane_map refuses other kinds, answers an empty column at once, runs the
// operation a single time for a Constant column without nulls, and otherwise walks the leaves in
// order into one builder. Sym8For leaves go to the operation's packed walk and the others through
// LaneVisitor, so both paths append to the same builder and must agree on the same string. The
// walk functions that the operations' sym8for members call are defined by this line.
DV_STR_SYM8_WALKS(DV_DEFINE_SYM8_WALK)

namespace {

// Counts characters, not bytes: the bytes C3 A9 are one character, since A9 is a continuation
// byte.
struct LenOp {
    using Builder = IntBuilder;
    static constexpr Kind OUT = Kind::Int;
    static Builder make() { return int_builder_new(Kind::Int); }
    void push(Builder& b, std::string_view s) const { int_builder_push(b, int64_t(utf8_char_count(s))); }
    static void push_null(Builder& b) { int_builder_push_null(b); }
    static CellRef finish(Builder&& b) { return int_builder_finish(std::move(b)); }
    CellRef constant(std::string_view s, uint64_t lanes) const { return int_constant_vector(int64_t(utf8_char_count(s)), lanes); }
    void sym8for(const Cell* block, Builder& b) const {
        StrLenSym8State st{{}, &b};
        // The walk and the step function must come from the same row of the member table, because
        // both work on this state type.
        run_sym8for_walk(block, st, unpack_each_str_len_sym8, str_len_sym8_value);
    }
};

struct ContainsOp {
    using Builder = BoolBuilder;
    static constexpr Kind OUT = Kind::Bool;
    // Borrowed from the kernel's caller and read only during the call. An empty needle is found in
    // every string that is not null.
    std::string_view needle;
    static Builder make() { return bool_builder_new(); }
    void push(Builder& b, std::string_view s) const { bool_builder_push(b, bytes_contain(s, needle) ? 1 : 0); }
    static void push_null(Builder& b) { bool_builder_push_null(b); }
    static CellRef finish(Builder&& b) { return bool_builder_finish(std::move(b)); }
    CellRef constant(std::string_view s, uint64_t lanes) const {
        return bool_constant_vector(bytes_contain(s, needle), lanes);
    }
    void sym8for(const Cell* block, Builder& b) const {
        StrContainsSym8State st{{}, &b, needle};
        run_sym8for_walk(block, st, unpack_each_str_contains_sym8, str_contains_sym8_value);
    }
};

// Holds references, so the pattern and the scratch must outlive the operation. The scratch is
// handed on to the packed walk too, so both paths share it.
struct ExtractOp {
    using Builder = StrBuilder;
    static constexpr Kind OUT = Kind::Str;
    const CompiledPattern& pattern;
    CaptureScratch& scratch;
    static Builder make() { return str_builder_new(); }
    void push(Builder& b, std::string_view s) const {
        auto got = regex_extract(pattern, s, scratch);
        // No extraction gives a null lane, while an extracted empty text is pushed as an empty
        // string.
        if (got) str_builder_push(b, *got);
        else str_builder_push_null(b);
    }
    static void push_null(Builder& b) { str_builder_push_null(b); }
    static CellRef finish(Builder&& b) { return str_builder_finish(std::move(b)); }
    // Empty when nothing is extracted and the column is too long for one null block.
    CellRef constant(std::string_view s, uint64_t lanes) const {
        auto got = regex_extract(pattern, s, scratch);
        // With 2048 lanes the nulls fit one block; with 2049 the empty reference sends
        // str_lane_map to its builder loop.
        if (!got) return lanes <= BLOCK_LANES ? null_block(Kind::Str, lanes) : CellRef();
        std::string_view one[1] = {*got};
        CellRef c = try_constant_str_block(std::span<const std::string_view>(one, 1), NO_MASK);
        // The block was made from one string, so the column's lane count is set here; the pattern
        // has run only once however long the column is.
        c.mut()->lanes = lanes;
        return c;
    }
    void sym8for(const Cell* block, Builder& b) const {
        StrExtractSym8State st{{}, &pattern, &scratch, &b};
        run_sym8for_walk(block, st, unpack_each_str_extract_sym8, str_extract_sym8_value);
    }
};

// The visitor handed to the string leaf walk.
template <class Op>
struct LaneVisitor {
    // The lane numbers are ignored: a result's place is the order of the calls, so the walk must
    // report its lanes in order, one call for each.
    const Op& op;
    typename Op::Builder& out;
    void on_str(uint64_t, const uint8_t* bytes, uint32_t len) {
        op.push(out, std::string_view(reinterpret_cast<const char*>(bytes), len));
    }
    void on_null(uint64_t) { Op::push_null(out); }
};

template <class Op>
KernelResult<CellRef> str_lane_map(const CellRef& column, const Op& op) {
    // The kind is tested before the length, so an empty column of another kind is still a type
    // error.
    if (kind_from_byte(column->kind) != Kind::Str) return fail(KernelError::type());
    const uint64_t lanes = column->lanes;
    if (lanes == 0) return cell_new_ref(Op::OUT, Encoding::Plain, 0);
    Encoding enc = encoding_from_byte(column->encoding);
    if (enc == Encoding::Constant && !(column->attrs & attrs::HAS_NULLS)) {
        // For a Constant string, child holds the byte length. It is compared with the payload's
        // length before a view of that many bytes is made.
        if (column->payload_len < column->child) [[unlikely]]
            stop_index(column->payload_len, column->child);
        std::string_view s(reinterpret_cast<const char*>(column->payload), column->child);
        if (CellRef c = op.constant(s, lanes)) return c;
        // Nothing extracted over more lanes than one block holds: nulls through the builder.
        typename Op::Builder b = Op::make();
        for (uint64_t i = 0; i < lanes; ++i) Op::push_null(b);
        return Op::finish(std::move(b));
    }
    typename Op::Builder b = Op::make();
    LaneVisitor<Op> visitor{op, b};
    std::vector<Leaf> leaves;
    vector_leaves(column.get(), leaves);
    std::vector<uint8_t> mask;
    for (const Leaf& leaf : leaves) {
        if (leaf.tag == LeafTag::Cell && encoding_from_byte(leaf.cell()->encoding) == Encoding::Sym8For) {
            op.sym8for(leaf.cell(), b);
            continue;
        }
        leaf_str_visit(leaf, leaf.lanes, mask, visitor);
    }
    return Op::finish(std::move(b));
}

}  // namespace

KernelResult<CellRef> str_len_kernel(const CellRef& column) { return str_lane_map(column, LenOp{}); }

KernelResult<CellRef> str_contains_kernel(const CellRef& column, std::string_view needle) {
    return str_lane_map(column, ContainsOp{needle});
}

KernelResult<CellRef> str_extract_kernel(const CellRef& column, const CompiledPattern& pattern) {
    // A scratch of its own for each call, alive until the whole column is mapped.
    CaptureScratch scratch;
    return str_lane_map(column, ExtractOp{pattern, scratch});
}

}  // namespace dravik
