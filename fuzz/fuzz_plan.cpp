// Fuzz target of the plan wire form: every input goes through the checked
// decoding entry. A plan that comes out must encode again, decode again to
// the same bytes, type-check and render its explain text, and no prefix of it
// may decode; a refusal must be the one decoding error. An internal stop or a sanitizer report is a finding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dist/wire.h"
#include "plan/explain.h"

using namespace dravik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    Result<Plan> plan = deserialize_plan(in);
    if (!plan) {
        if (plan.error().variant() != EngineError::Variant::Type) std::abort();
        return 0;
    }
    auto bytes = encode_plan(*plan);
    if (!bytes) std::abort();
    Result<Plan> again = deserialize_plan(*bytes);
    if (!again) std::abort();
    auto twice = encode_plan(*again);
    if (!twice || *twice != *bytes) std::abort();
    if (!plan_schema(*plan)) std::abort();
    (void)explain_plan(*plan);
    // No strict prefix of an accepted plan is accepted (every node ends
    // where its own fields say).
    for (size_t n = 0; n < size; n += 1 + size / 64)
        if (deserialize_plan(in.first(n))) std::abort();
    return 0;
}
