// The frame-of-reference members of the packed comparison for Lt and Le (see
// compare_packed.cpp): one file per pair of operators, so that their
// instances, most of the kernel's compile, build side by side.
#include "kernels/cmp_walk.h"

namespace dravik {

void unpack_chunks_cmp_lt_for(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, CmpForCtx& ctx) {
    for_cmp_walk<CmpOp::Lt>(codes, len, w, n, ctx);
}

void unpack_chunks_cmp_le_for(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, CmpForCtx& ctx) {
    for_cmp_walk<CmpOp::Le>(codes, len, w, n, ctx);
}

}  // namespace dravik
