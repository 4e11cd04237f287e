// Instruction sets past the build's baseline, asked of the processor once,
// for kernels that keep a portable form beside a vector one.
#pragma once

// A function compiled twice, for AVX2 and for the baseline, the better one
// chosen when the library loads (GCC on x86-64; elsewhere the baseline
// alone). AVX2 brings no fused multiply-add, so plain arithmetic gives the
// same bits in both.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KORVANE_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KORVANE_WIDE_CLONES
#endif

namespace korvane::platform {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

// AVX2 (without fused multiply-add, which the kernels never use).
inline bool cpu_has_avx2() {
    static const bool ok = __builtin_cpu_supports("avx2");
    return ok;
}

// AVX-512 on doubles and 32-bit lanes, at every vector length.
inline bool cpu_has_avx512f_vl() {
    static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    return ok;
}

// The same, with byte and 16-bit lanes.
inline bool cpu_has_avx512bw_vl() {
    static const bool ok = cpu_has_avx512f_vl() && __builtin_cpu_supports("avx512bw");
    return ok;
}

#endif

}  // namespace korvane::platform
