// The plan wire form: a logical plan as a self-contained byte string ("DVKP",
// version 1, one tagged root node) and back. The worker client sends these
// bytes with every request, scatter-gather encodes one plan per task, and the
// Python `serialize` / `LazyFrame.deserialize` expose them.
//
// Decoding treats the bytes as outside input: every count is checked against
// the unread bytes before storage is reserved, nesting is bounded, and
// `deserialize_plan` rebuilds the decoded tree through the checked plan
// constructors, so only plans a user could have built come out of it. Every
// malformed input is the one error Type ("type mismatch").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/error.h"
#include "blocks/kinds.h"
#include "plan/expr.h"
#include "plan/plan.h"
#include "plan/schema.h"

namespace dravik {

inline constexpr uint8_t PLAN_WIRE_VERSION = 1;
inline constexpr char PLAN_WIRE_MAGIC[4] = {'D', 'V', 'K', 'P'};

using WireBuf = std::vector<uint8_t>;

// The decoder's cursor over borrowed input bytes. `plan_depth` and
// `expr_depth` count the nodes open on the decoder's own stack; past
// MAX_PLAN_DEPTH plan levels (shared sub-plans included) or MAX_EXPR_DEPTH
// expression levels the input is refused.
struct PlanReader {
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;
    uint64_t pos = 0;
    uint32_t plan_depth = 0;
    uint32_t expr_depth = 0;

    PlanReader(std::span<const uint8_t> in, uint64_t start = 0) : bytes(in.data()), length(in.size()), pos(start) {}
    uint64_t remaining() const { return pos < length ? length - pos : 0; }
};

// ---- primitives: writers append and cannot fail ----
void write_varint(WireBuf& out, uint64_t v);
void write_bytes(WireBuf& out, std::string_view bytes);
void write_opt_u64(WireBuf& out, std::optional<uint64_t> v);
void write_i64(WireBuf& out, int64_t v);
void write_f64(WireBuf& out, double v);

// ---- primitives: readers advance the position or fail with Type ----
KernelResult<uint8_t> read_byte(PlanReader& r);
// A flag: 0 or 1.
KernelResult<bool> read_flag(PlanReader& r);
KernelResult<int64_t> read_i64(PlanReader& r);
KernelResult<double> read_f64(PlanReader& r);
KernelResult<uint64_t> read_varint(PlanReader& r);
// A count: a varint no larger than the unread bytes.
KernelResult<uint64_t> read_len(PlanReader& r);
KernelResult<std::string> read_string(PlanReader& r);
KernelResult<Kind> read_kind(PlanReader& r);
KernelResult<std::optional<uint64_t>> read_opt_varint(PlanReader& r);
KernelResult<std::optional<uint64_t>> read_opt_u64(PlanReader& r);
KernelResult<std::optional<std::vector<std::string>>> read_opt_strings(PlanReader& r);

// ---- expressions ----
void encode_expr(WireBuf& out, const Expr& e);
void encode_literal(WireBuf& out, const Literal& lit);
KernelResult<Expr> decode_expr(PlanReader& r);
KernelResult<Literal> decode_literal(PlanReader& r);
KernelResult<WindowFn> decode_window_fn(PlanReader& r);
KernelResult<std::optional<Expr>> read_opt_expr(PlanReader& r);
KernelResult<OptLiteral> read_opt_literal(PlanReader& r);

// ---- plans ----
void write_schema(WireBuf& out, const Schema& s);
KernelResult<Schema> read_schema(PlanReader& r);
// The whole byte string; Type when the plan reads an in-memory table.
KernelResult<WireBuf> encode_plan(const Plan& plan);
KernelResult<void> encode_plan_node(WireBuf& out, const Plan& plan);
// One node as the grammar gives it, built without the plan checks.
KernelResult<Plan> decode_plan_node(PlanReader& r);
KernelResult<ScanSource> decode_scan_source(PlanReader& r);

// The decoded tree rebuilt through the checked constructors (names, kinds,
// join keys, tolerances, scan columns and predicates); Type when any check
// fails. Expects a tree within the depth bounds, as the decoder gives.
KernelResult<Plan> check_decoded_plan(const Plan& plan);

// Framing, root node, no trailing byte, then the checks above; every failure
// is EngineError Type. This is the body of `LazyPlan::deserialize`.
Result<Plan> deserialize_plan(std::span<const uint8_t> bytes);

}  // namespace dravik
