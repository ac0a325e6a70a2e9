// The fine reading's vector lanes and the copies of its vector loops per instruction set, shared
// by precise_frequency.cpp and precise_shares.cpp; internal to the measure library.
#pragma once

#include <cstdint>
#include <cstring>

// A vector loop built twice, for AVX2 and for any x86-64, the copy picked when the program loads
// (GCC on x86-64; elsewhere one copy). Not in sanitizer builds: the resolver that picks the copy
// runs while the program is being loaded, before a sanitizer's runtime is set up, and
// ThreadSanitizer's instrumentation of it crashes there. The AVX2 copy leaves out fused
// multiply-add, which GCC would otherwise put in for a·b + c: the fit's sums feed its nearly
// singular normal equations, whose rounding the uncertainty would take on. TIMBRALON_FMA_CLONE's
// copy, for the loops that can take it, has fused multiply-add as well (x86-64-v3).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TIMBRALON_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#define TIMBRALON_FMA_CLONE __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TIMBRALON_AVX2_CLONE
#define TIMBRALON_FMA_CLONE
#endif

namespace timbralon::precise {

// Four frames a step, each lane with its own sine and cosine turning by 4w a step; the compiler
// maps the four lanes to whatever vector registers the processor has.
using Lanes = double __attribute__((vector_size(32)));
inline constexpr std::int32_t kLanes = 4;

// The loops re-start their sine and cosine recurrence from the library's values this often, in
// pairs of frames (a multiple of the eight lanes), which keeps the recurrence's rounding far
// below anything the fit can see.
inline constexpr std::int32_t kRecurrencePairs = 2048;

// Both take the lanes by reference: a 32-byte vector passed by value would depend on whether the
// caller was compiled with AVX.
inline void LoadLanes(const double* at, Lanes& lanes) { std::memcpy(&lanes, at, sizeof lanes); }

inline double Total(const Lanes& lanes) { return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]); }

}  // namespace timbralon::precise
