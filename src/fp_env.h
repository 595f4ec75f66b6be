// fp_env.h -- floating-point evaluation rules for every translation unit.
//
// Every routine of the library promises results that are bit-identical to a
// fixed order of IEEE double operations.  The promise covers the arithmetic
// the library does itself: lgamma, exp, log and log1p come from the
// platform's C library, whose last bits differ between implementations, so
// the results are bit-identical for a given libm (the native tests hold the
// routines against transcriptions that call the same functions).  Two
// compiler behaviours would break that promise silently:
//
//  * contraction of a*b + c into one fused multiply-add, which GCC does by
//    default (-ffp-contract=fast) whenever the target has FMA instructions
//    (aarch64, ppc64le, or x86-64 built with -mfma / -march=native);
//  * value-changing optimisations such as -ffast-math (reassociated sums,
//    reciprocal division, flushed subnormals, assumed absence of NaN).
//
// Contraction is switched off here in the code itself, so that no
// non-portable compiler flag is needed in src/Makevars.  Fast-math and excess
// precision cannot be undone from inside a translation unit, so a build that
// uses them stops with an error instead of producing numbers that differ
// from the documented ones.
#ifndef QORLAB_FP_ENV_H
#define QORLAB_FP_ENV_H

#include <cfloat>

#if defined(__FAST_MATH__)
#error "qorlab must not be compiled with -ffast-math or -Ofast: its results are defined bit for bit"
#endif

#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
#error "qorlab needs double arithmetic evaluated in double precision (FLT_EVAL_METHOD == 0; on 32-bit x86 use -msse2 -mfpmath=sse)"
#endif

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
