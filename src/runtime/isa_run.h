// The one call of a kernel family whose copies stop at AVX2: `run_narrow`
// runs the baseline or AVX2 copy of a body by `active_isa()`, for loops that
// wait on memory and gain nothing from 512-bit registers; `run_wide`
// (runtime/host.h) adds the AVX-512 copy.
#pragma once

#include "runtime/host.h"

namespace dravik {

template <class Body, class... A>
inline void run_narrow(A... args) {
    using Fn = void (*)(A...);
    static constexpr Fn copies[ISA_COUNT] = {&IsaClone<Isa::Base>::template run<Body, A...>,
                                             &IsaClone<Isa::Avx2>::template run<Body, A...>};
    copies[uint8_t(active_isa())](args...);
}

}  // namespace dravik
