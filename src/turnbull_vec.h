// turnbull_vec.h -- the vector setup of the estimator's element-wise kernels
// (turnbull_kernels.cpp, turnbull_structured.cpp).
//
// Each element gets exactly the IEEE operations of the plain loop, four
// lanes at a time where the compiler has vector types (contraction is off,
// so a * b - c is never fused), and the elements are independent, so lanes
// change no bit.  On x86-64 Linux the kernels are also compiled for AVX2
// and the variant is chosen when the library is loaded; without AVX2 the
// four lanes run as two-lane SSE2 operations.
//
//   QORLAB_VECTORS   defined where v4d (four doubles) exists
//   LOAD4, STORE4    unaligned load and store of a v4d
//   QORLAB_KERNEL    on a kernel: its AVX2 and default variants
//   QORLAB_AVX512    defined where a kernel may also have an AVX-512
//                    variant: intrinsics in functions marked
//                    QORLAB_AVX512_TARGET, called only when
//                    qorlab_has_avx512() says the processor has them (a
//                    test per call, no resolver: the sanitizer builds run
//                    it too)
//
// With QORLAB_PORTABLE defined (the build option of that name) none of
// these is on: every kernel is its plain loop of scalar operations, as
// where the compiler has no vector types, so that those loops are built
// and tested too.
#ifndef QORLAB_TURNBULL_VEC_H
#define QORLAB_TURNBULL_VEC_H

#include <cstring>

#if defined(__GNUC__) && !defined(QORLAB_PORTABLE)
#define QORLAB_VECTORS 1
typedef double v4d __attribute__((vector_size(32)));
#define LOAD4(v, p) std::memcpy(&(v), (p), sizeof(v4d))
#define STORE4(p, v) std::memcpy((p), &(v), sizeof(v4d))
// (Not under the sanitizers: the variant resolvers run before their
// run-times are set up.)
#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QORLAB_KERNEL __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef QORLAB_KERNEL
#define QORLAB_KERNEL
#endif

// Before a loop over an array of vector registers with a trip count known
// at compile time: unrolled completely at every optimisation level, so that
// the array stays in registers.  Without it R's default -O2, which unrolls
// only loops that do not grow the code, keeps such an array in memory and
// the kernel loads and stores each register at every step.
#define QORLAB_UNROLL _Pragma("GCC unroll 16")

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(QORLAB_PORTABLE)
#define QORLAB_AVX512 1
#define QORLAB_AVX512_TARGET __attribute__((target("avx512f,avx512vl")))
// AVX-512 F and VL with the state enabled by the system (the check reads
// the processor's features as the run-time library found them at start).
inline bool qorlab_has_avx512()
{
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}
#endif

#endif
