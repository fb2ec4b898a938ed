// Null and NaN tests over whole-column decodes, finished 2048 lanes at a time.
#include "kernels/null_tests.h"

#include <cmath>
#include <vector>

#include "decode/decode.h"
#include "kernels/isin.h"

namespace dravik {

namespace {

// Turns null and NaN tests into Bool columns by decoding the input to one byte per lane. The null
// test needs just the validity bytes, fetched by the decoder that fits the kind, while the NaN
// test needs the values as well.
std::vector<uint8_t> validity_of(const Cell* c, Kind kind) {
    switch (kind) {
        case Kind::Bool: return vector_into_bool(c).validity;
        case Kind::Float: return vector_into_float(c).validity;
        case Kind::Str: return vector_into_str(c).validity;
        default: return vector_into_int(c).validity;
    }
}

}  // namespace

KernelResult<CellRef> is_null_kernel(const CellRef& column) {
    const Kind kind = kind_from_byte(column->kind);
    if (kind == Kind::Table) return fail(KernelError::type());
    std::vector<uint8_t> values = validity_of(column.get(), kind);
    for (uint8_t& v : values) v = uint8_t(1 - (v & 1));
    // The answer itself is known for each lane, so the result's validity is all ones.
    std::vector<uint8_t> all_valid(values.size(), 1);
    return bool_column_from_bytes(values, all_valid);
}

KernelResult<CellRef> is_nan_kernel(const CellRef& column) {
    if (kind_from_byte(column->kind) != Kind::Float) return fail(KernelError::type());
    Lanes<double> lanes = vector_into_float(column.get());
    std::vector<uint8_t> values(lanes.values.size());
    // NaN is the only double unequal to itself. A null lane's answer is hidden by the validity
    // passed below.
    for (size_t i = 0; i < values.size(); ++i) values[i] = lanes.values[i] != lanes.values[i];
    return bool_column_from_bytes(values, lanes.validity);
}

}  // namespace dravik
