// Conditional selection: all three operands decoded once into flat buffers,
// one pass over the output lanes into the kind's builder (a one-lane operand
// is read at index 0, so broadcasting copies nothing).
#include "kernels/select.h"

#include <algorithm>

#include "builder/builder.h"
#include "decode/decode.h"

namespace dravik {

namespace {

// Calls push(t_index, e_index, pick_then) / push_null() per output lane.
template <class Push, class Null>
void select_lanes(uint64_t n, const std::vector<uint8_t>& cv, const std::vector<uint8_t>& cvalid, bool c1, Push&& push,
                  Null&& push_null) {
    for (uint64_t j = 0; j < n; ++j) {
        // A one-lane condition is folded to index 0 here, so its single value or null decides
        // every output lane.
        uint64_t c = c1 ? 0 : j;
        if (!cvalid[c]) {
            push_null();
            continue;
        }
        // The output lane is handed on unfolded, because the then and else sides may each be one
        // lane or n lanes independently of the condition.
        push(j, cv[c] != 0);
    }
}

}  // namespace

KernelResult<CellRef> if_else_kernel(const CellRef& cond, const CellRef& then_col, const CellRef& else_col) {
    if (kind_from_byte(cond->kind) != Kind::Bool) return fail(KernelError::type());
    // Kinds must match exactly, with no promotion: Int beside Float, or Date beside Int, is a type
    // error.
    Kind kt = kind_from_byte(then_col->kind), ke = kind_from_byte(else_col->kind);
    if (kt != ke) return fail(KernelError::type());
    // The longest operand sets the output length. Lane counts 1, 5, 1 give n = 5, while 5, 3, 1
    // fail because 3 is neither 5 nor 1. n is 0 only when all three operands are empty.
    uint64_t n = std::max({cond->lanes, then_col->lanes, else_col->lanes});
    for (const CellRef* c : {&cond, &then_col, &else_col})
        if ((*c)->lanes != n && (*c)->lanes != 1) return fail(KernelError::shape());
    if (n == 0) return cell_new_ref(kt, Encoding::Plain, 0);
    if (kt == Kind::Table) return fail(KernelError::type());
    auto [cv, cvalid] = vector_into_bool(cond.get());
    const bool c1 = cond->lanes == 1, t1 = then_col->lanes == 1, e1 = else_col->lanes == 1;
    // Folds the index for the side being read. With a one-lane then side and a four-lane else
    // side, output lane 3 reads then lane 0 or else lane 3.
    auto pick = [&](uint64_t j, bool then_side) { return then_side ? (t1 ? 0 : j) : (e1 ? 0 : j); };
    switch (kt) {
        case Kind::Str: {
            // Both sides are decoded in full before the loop, whichever one the condition goes on
            // to pick.
            auto [tv, tvalid] = vector_into_str(then_col.get());
            auto [ev, evalid] = vector_into_str(else_col.get());
            StrBuilder b = str_builder_new();
            select_lanes(
                n, cv, cvalid, c1,
                [&](uint64_t j, bool side) {
                    uint64_t i = pick(j, side);
                    // Only the picked side's validity counts, so a null in the other side has no
                    // effect on the output lane.
                    bool ok = side ? tvalid[i] : evalid[i];
                    if (ok) str_builder_push(b, side ? std::string_view(tv[i]) : std::string_view(ev[i]));
                    else str_builder_push_null(b);
                },
                [&] { str_builder_push_null(b); });
            return str_builder_finish(std::move(b));
        }
        case Kind::Bool: {
            auto [tv, tvalid] = vector_into_bool(then_col.get());
            auto [ev, evalid] = vector_into_bool(else_col.get());
            BoolBuilder b = bool_builder_new();
            select_lanes(
                n, cv, cvalid, c1,
                [&](uint64_t j, bool side) {
                    uint64_t i = pick(j, side);
                    if (side ? tvalid[i] : evalid[i]) bool_builder_push(b, side ? tv[i] : ev[i]);
                    else bool_builder_push_null(b);
                },
                [&] { bool_builder_push_null(b); });
            return bool_builder_finish(std::move(b));
        }
        case Kind::Float: {
            auto [tv, tvalid] = vector_into_float(then_col.get());
            auto [ev, evalid] = vector_into_float(else_col.get());
            FloatBuilder b = float_builder_new();
            select_lanes(
                n, cv, cvalid, c1,
                [&](uint64_t j, bool side) {
                    uint64_t i = pick(j, side);
                    if (side ? tvalid[i] : evalid[i]) float_builder_push(b, side ? tv[i] : ev[i]);
                    else float_builder_push_null(b);
                },
                [&] { float_builder_push_null(b); });
            return float_builder_finish(std::move(b));
        }
        // Int, Date, Timestamp and Time share this path, since Table has already returned above.
        // The builder is given kt so that a Date column, for example, comes out as Date and not as
        // Int.
        default: {
            auto [tv, tvalid] = vector_into_int(then_col.get());
            auto [ev, evalid] = vector_into_int(else_col.get());
            IntBuilder b = int_builder_new(kt);
            select_lanes(
                n, cv, cvalid, c1,
                [&](uint64_t j, bool side) {
                    uint64_t i = pick(j, side);
                    if (side ? tvalid[i] : evalid[i]) int_builder_push(b, side ? tv[i] : ev[i]);
                    else int_builder_push_null(b);
                },
                [&] { int_builder_push_null(b); });
            return int_builder_finish(std::move(b));
        }
    }
}

}  // namespace dravik
