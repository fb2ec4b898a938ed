// Block compute helpers shared by the evaluator's fast paths: flat operand
// views over a vector's lanes (`FlatInt`, `FlatNum`), Bool and short-string
// views, validity combinations, scalar arithmetic and math, truncation of
// frame-of-reference codes, the `if_else` selection helpers, builders of new
// string vectors, the small per-form lane kernels, and the comparison
// dispatcher `cmp_dispatch` that compares two vectors in the form in which
// they arrive. Everything here runs on the calling lane's thread and reads
// vectors in place; nothing here reports an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "pipeline/compute_kernels.h"
#include "pipeline/vector.h"
#include "plan/expr.h"
#include "plan/ops.h"
#include "strviews/strviews.h"

namespace dravik {

struct IsInSet;
struct RecodeMap;
struct CompiledPattern;

// ---- flat operands ----

// A read-only view of an integer-valued vector's lanes.
struct FlatInt {
    struct Plain { const int64_t* data; uint64_t len; };
    struct Const { bool present; int64_t value; };  // absent: the null constant
    struct Seq { int64_t start; int64_t step; };
    struct For { int64_t base; const ForCodes* codes; };
    struct Delta { const vec::Lanes::Delta* lanes; };
    struct Rle { const RleRuns* runs; };
    struct Dict { const uint8_t* codes; uint64_t len; const int64_t* values; uint64_t n_values; };
    std::variant<Plain, Const, Seq, For, Delta, Rle, Dict> v;
};

// The view for floating work: the integer forms read as doubles, plus plain
// doubles and a double constant.
struct FlatNum {
    struct PlainF64 { const double* data; uint64_t len; };
    struct ConstF64 { bool present; double value; };
    std::variant<PlainF64, ConstF64, FlatInt::Plain, FlatInt::Seq, FlatInt::For, FlatInt::Delta, FlatInt::Rle,
                 FlatInt::Dict>
        v;
};

// Kernel classes of a flat operand; None for forms read row by row.
enum class FlatClass : uint8_t { PlainF64, Plain, For8, For16, For32, Const, None };

std::optional<FlatInt> flat_int_of(const Vector& v);
std::optional<FlatNum> flat_num_of(const Vector& v);
// Row value (an absent constant reads 0; Seq wraps; reads are bounds-checked).
int64_t flat_int_at(const FlatInt& f, uint64_t row);
double flat_num_at(const FlatNum& f, uint64_t row);
FlatClass flat_class(const FlatInt& f);
FlatClass flat_class(const FlatNum& f);
// The generated-kernel lane form of an operand with a lane class (Plain, For*).
std::optional<IntLaneForm> int_lane_form(const FlatInt& f);
std::optional<NumLaneForm> num_lane_form(const FlatNum& f);

// ---- validity ----

bool is_null_const(const Vector& v);
// n zero bytes when either is the null constant; none when neither has
// validity; a copy of the one that has it; else the bytewise AND over the
// shorter length.
std::optional<std::vector<uint8_t>> binary_validity(const Vector& a, const Vector& b, uint64_t n);
// False for the null constant, true without validity bytes, else byte & 1.
bool lane_is_valid(const Vector& v, uint64_t row);

// ---- Bool and short-string views ----

struct BoolView {
    enum class Tag : uint8_t { Bytes = 0, Bits = 1, Const = 2, None = 3 };
    Tag tag = Tag::None;
    const uint8_t* bytes = nullptr;  // Bytes
    uint64_t len = 0;                // Bytes
    const Cell* bits = nullptr;      // Bits: a BoolBits cell
    uint8_t value = 0;               // Const: 0 false, 1 true, 2 null
};
BoolView bool_view_of(const Vector& v);
bool bool_at(const BoolView& view, uint64_t row);

// The short-string key of a row.
struct Sym8Answer {
    enum class Tag : uint8_t { Null = 0, Key = 1, NotSym8 = 2 };
    Tag tag;
    uint64_t key = 0;
};
Sym8Answer sym8_key_at(const Vector& v, uint64_t row);
bool is_sym8_operand(const Vector& v);

// ---- arithmetic and math ----

std::vector<int64_t> arith_int_rows(ArithOp op, const FlatInt& l, const FlatInt& r, uint64_t n);
// Add, Sub, Mul wrap; Mod gives 0 for b of 0 or -1, else the remainder with
// the sign of a; Div stops (it is lowered to floating arithmetic).
int64_t arith_int_scalar(ArithOp op, int64_t a, int64_t b);
// IEEE Add, Sub, Mul, Div; any other operator fmod.
double arith_float_scalar(ArithOp op, double a, double b);
double math_scalar(MathFn func, double x);

// ---- truncation ----

// Per code: 0 for a null row, else v - (v mod unit) with the Euclidean
// remainder, v = base + code. unit must be positive.
std::vector<int64_t> truncate_for_codes(int64_t base, const ForCodes& codes,
                                        const std::optional<std::vector<uint8_t>>& validity, int64_t unit);
// (ok, a rounded down to a multiple of unit); ok when neither a nor b
// overflows when rounded.
std::pair<bool, int64_t> truncate_pair(int64_t unit, int64_t a, int64_t b);

// ---- selection ----

struct ValidityDesc {
    enum class Tag : uint8_t { AllValid = 0, AllNull = 1, Bytes = 2 };
    Tag tag = Tag::AllValid;
    const uint8_t* bytes = nullptr;
    uint64_t len = 0;
};
std::optional<std::vector<uint8_t>> select_validity(std::span<const uint8_t> mask,
                                                    const std::optional<std::vector<uint8_t>>& mask_validity,
                                                    const ValidityDesc& then_v, const ValidityDesc& else_v,
                                                    uint64_t n);
std::optional<std::vector<uint8_t>> select_bool(std::span<const uint8_t> mask, uint64_t n, const BoolView& then_v,
                                                const BoolView& else_v);

// ---- string vectors ----

struct TextSpan {
    enum class Tag : uint8_t { Null = 0, Range = 1, End = 2 };
    Tag tag = Tag::Null;
    uint64_t start = 0;
    uint64_t end = 0;
};
// A Str vector of the spans' texts over one shared copy of the heap.
Vector text_vector_from_spans(std::vector<uint8_t> heap, std::span<const TextSpan> spans);
// The dictionary text with one more entry (the text, as its last code); none
// when values is not text or holds a null entry.
std::optional<VectorRc> dict_values_with_text(const VectorRc& values, std::string_view text);
void clone_storage_owners(std::vector<ViewOwner>& dst, const std::vector<ViewOwner>& src);
// The shared text of a string constant that string views point into: one
// copy of the bytes under an atomic count, and the owner entry that keeps it
// alive with the views. An empty text allocates nothing (null data).
struct SharedBytes {
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    ViewOwner owner;
};
SharedBytes shared_bytes_new(std::string_view text);

// ---- lane kernels (one value per row 0..n) ----

// min(max(v, lo), hi); hi < lo stops with "min > max. min = {lo}, max = {hi}".
int64_t clamp_int(int64_t v, int64_t lo, int64_t hi);
std::vector<int64_t> clamp_seq_lanes(const vec::Lanes::Seq& s, int64_t lo, int64_t hi, uint64_t n);
std::vector<int64_t> clamp_dict_lanes(const vec::Lanes::IntDict& d, int64_t lo, int64_t hi, uint64_t n);
std::vector<int64_t> clamp_i64_lanes(std::span<const int64_t> values, int64_t lo, int64_t hi, uint64_t n);
std::vector<int64_t> abs_seq_lanes(const vec::Lanes::Seq& s, uint64_t n);
std::vector<int64_t> bits_to_int(const Cell* bits, uint64_t n);
std::vector<int64_t> bytes_to_int(std::span<const uint8_t> bytes, uint64_t n);
std::vector<double> int_rows_to_float(const FlatInt& f, uint64_t n);
std::vector<uint8_t> gather_code_bytes(std::span<const uint32_t> codes, std::span<const uint8_t> table);
std::vector<int64_t> gather_code_ints(std::span<const uint32_t> codes, std::span<const uint64_t> table);
std::vector<int64_t> truncate_seq_lanes(const vec::Lanes::Seq& s, int64_t unit, uint64_t n);
std::vector<uint8_t> fill_bool_bytes(std::span<const uint8_t> bytes, const std::optional<std::vector<uint8_t>>& validity,
                                     uint8_t fill, uint64_t n);
std::vector<uint8_t> fill_bool_bits(const Cell* bits, const std::optional<std::vector<uint8_t>>& validity, uint8_t fill,
                                    uint64_t n);
std::vector<uint32_t> fill_codes(std::span<const uint32_t> codes, const std::optional<std::vector<uint8_t>>& validity,
                                 uint32_t fill_code);
RawVector<uint64_t> fill_sym8(const vec::Lanes::Sym8& keys, const std::optional<std::vector<uint8_t>>& validity,
                              uint64_t fill_key, uint64_t n);
// Members over I64 values, a sequence and an integer dictionary.
std::vector<double> unary_math_collect(std::span<const int64_t> values, MathFn func, uint64_t n);
std::vector<double> unary_math_collect(const vec::Lanes::Seq& s, MathFn func, uint64_t n);
std::vector<double> unary_math_collect(const vec::Lanes::IntDict& d, MathFn func, uint64_t n);
std::vector<int64_t> sign_lanes(std::span<const int64_t> values, uint64_t n);
std::vector<int64_t> sign_lanes(const vec::Lanes::Seq& s, uint64_t n);
std::vector<int64_t> sign_lanes(const vec::Lanes::IntDict& d, uint64_t n);

// ---- comparison dispatcher ----

// The text of one row: null, borrowed bytes, or a short-string key unpacked
// into `buf`.
struct TextLane {
    bool null = true;
    bool in_buf = false;  // the bytes are the unpacked key in buf
    const char* data = nullptr;
    uint64_t len = 0;
    char buf[8] = {};
    std::string_view view() const { return {in_buf ? buf : data, size_t(len)}; }
};
TextLane text_lane_at(const Vector& v, uint64_t row);

// Lane-wise and constant Bool results.
Vector bool_lanes_vector(std::vector<uint8_t> values, std::optional<std::vector<uint8_t>> validity);
Vector const_vector(Kind kind, uint64_t lanes, ConstValue value);

// left op right over n rows as a Bool vector, or none when the operands'
// kinds or forms are not handled here (the general path answers then).
std::optional<Vector> cmp_dispatch(CmpOp op, const Vector& left, const Vector& right, uint64_t n);

// ---- instruction fast paths ----
// Each computes one instruction over n rows from its operands' lanes, or
// answers none (the general path answers then, with the same values).

std::optional<Vector> arith_fast(ArithOp op, const Vector& l, const Vector& r, uint64_t n);
// Two arithmetic instructions in one pass: `inner = a op1 b`, where one of a
// and b is a present constant and the other plain lanes, feeding
// `inner op2 other` (or `other op2 inner` when `inner_on_left` is clear) over
// plain lanes; every operand Int (op1 and op2 Add, Sub or Mul) or every one
// Float (Add, Sub, Mul or Div) and none with nulls. With a and b both plain
// lanes, an Int inner step (Add, Sub, Mul) also feeds a Float outer one
// (Add to Div; other Int or Float), with no inner lanes written. The values, kind and
// validity of the second instruction's result, or none when the operands do
// not fit (the two instructions then run one after the other).
std::optional<Vector> arith_fused_fast(ArithOp op1, const Vector& a, const Vector& b, ArithOp op2, bool inner_on_left,
                                       const Vector& other, uint64_t n);
// The three-lane form of arith_fused_fast (a, b and other plain lanes of
// at least n rows) at the chosen rows alone: result lane i is the value at
// row sel[i], every index below n. None for the other forms or an empty
// selection (the caller then computes every row and gathers). An ascending
// selection (a block's pending one) is checked by its last index alone.
std::optional<Vector> arith_fused_kept(ArithOp op1, const Vector& a, const Vector& b, ArithOp op2, bool inner_on_left,
                                       const Vector& other, uint64_t n, Selection sel, bool ascending = false);
// Integer Add, Sub or Mul with frame-of-reference operands read straight
// from their block cells: each side is a For block cell of n lanes whose
// codes are still packed (widths 1 to 32), or a decoded vector (plain values
// or a present constant). The codes are unpacked a chunk of 256 lanes at a
// time into a buffer that stays in cache and read from there by the
// operation, never into a code vector; none when a side does not fit.
struct PackedArithSide {
    const Cell* packed = nullptr;
    const Vector* vec = nullptr;
};
// Whether a block cell can be a packed side over n lanes.
bool packed_arith_cell(const Cell* c, uint64_t n);
std::optional<Vector> arith_packed_fast(ArithOp op, const PackedArithSide& l, const PackedArithSide& r, uint64_t n);
// The fused pair of arith_fused_fast with packed sides: `inner = lanes op1 c`
// (`c op1 lanes` with `const_on_left`), a present Int constant and a side of
// the packed arithmetic, feeding `inner op2 other` (`other op2 inner` when
// `inner_on_left` is clear), op1 and op2 Add, Sub or Mul and at least one
// side packed; nulls as the two steps apart give them. None when a side does
// not fit.
std::optional<Vector> arith_packed_fused_fast(ArithOp op1, const PackedArithSide& lanes, int64_t c, bool const_on_left,
                                              ArithOp op2, bool inner_on_left, const PackedArithSide& other,
                                              uint64_t n);
std::optional<Vector> bool_fast(LogicOp op, const Vector& l, const Vector& r, uint64_t n);
std::optional<Vector> not_fast(const Vector& v, uint64_t n);
std::optional<Vector> if_else_fast(const Vector& mask, const Vector& then_v, const Vector& else_v, uint64_t n);
std::optional<Vector> neg_abs_fast(bool is_abs, const Vector& v, uint64_t n);
std::optional<Vector> math_fast(MathFn func, const Vector& v, uint64_t n);
std::optional<Vector> pow_fast(double exponent, const Vector& v, uint64_t n);
std::optional<Vector> clip_fast(const Literal& lo, const Literal& hi, const Vector& v, uint64_t n);
std::optional<Vector> nan_to_null_fast(const Vector& v, uint64_t n);
std::optional<Vector> is_nan_fast(const Vector& v, uint64_t n);
std::optional<Vector> is_null_fast(const Vector& v, uint64_t n);
// A same-kind cast is not answered here: the evaluator shares the operand.
std::optional<Vector> cast_fast(Kind to, const Vector& v, uint64_t n);
std::optional<Vector> year_fast(const Vector& v, uint64_t n);
std::optional<Vector> temporal_fast(TemporalPart part, const Vector& v, uint64_t n);
std::optional<Vector> truncate_fast(int64_t every, const Vector& v, uint64_t n);
std::optional<Vector> fill_null_fast(const Literal& fill, const Vector& v, uint64_t n);
std::optional<Vector> is_in_fast(const IsInSet& set, const Vector& v, uint64_t n);
// Whether an integer block cell of n lanes carries the zone map that
// is_in_zone_fast reads.
bool is_in_zone_cell(const Cell* c, uint64_t n);
// The membership of a small Int set (its members listed) in such a cell
// whose zone map holds no member between its least and largest value: every
// lane false, null lanes null, without a decode. None for any other set or
// cell, or where some member lies in the range.
std::optional<Vector> is_in_zone_fast(const IsInSet& set, const Cell* c, uint64_t n);
std::optional<Vector> str_contains_fast(std::string_view needle, const Vector& v, uint64_t n);
std::optional<Vector> str_len_fast(const Vector& v, uint64_t n);
std::optional<Vector> str_extract_fast(const CompiledPattern& pattern, const Vector& v, uint64_t n);
// The recode of a vector through a map; constants stay constants, a block's
// own dictionary is recoded once per entry and stays dictionary-coded.
std::optional<Vector> recode_vector(const Vector& v, const RecodeMap& map, uint64_t n);

// One temporal part of one value of a kind (Date days; Timestamp and Time
// nanoseconds). A clock part of a Date, or a date part of a Time, stops.
int64_t temporal_part_scalar(Kind kind, TemporalPart part, int64_t value);

}  // namespace dravik
