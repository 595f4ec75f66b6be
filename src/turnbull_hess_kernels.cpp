// turnbull_hess_kernels.cpp -- the kernel of the dense Hessian's grouped
// rows (turnbull_derivs.cpp): suffix sums over a row's groups of columns,
// with the accumulators of a block of groups held in vector registers
// while the row's terms pass by in increasing order.
//
// Term x is hv[obs[x]], of group gid[col[x]]; acc[j] is the sum of the
// terms of the groups up to j, in increasing x, from +0.  The groups go in
// blocks from the top (every term reaches group q - 1) down; each block's
// terms are those that reach it, kept in order at the front of the scratch
// h and gj by the block above, so a term costs one visit of the block's
// lanes per block between its own group and q - 1.  A term
// whose group is at or below the block's lowest covers the whole block and
// is added to every lane as it is; only in its own block does a term start
// inside, and there the lanes below its group are left alone.
//
// Two kernels (turnbull_vec.h for the vectors):
//   wide      AVX-512: 64 groups in eight registers of eight, a term of its
//             own block added under a mask (the masked lanes are not
//             touched, as the plain loop adds nothing there);
//   portable  32 groups in eight vectors of four (AVX2 or the baseline),
//             a term of its own block adding +0 to the lanes below its
//             group: x + (+0) = x for every x but -0, and a sum from +0 is
//             never -0 (+0 + (-0) is +0, and otherwise a sum is -0 only
//             when both terms are), so those lanes keep their value.
// Either way every sum gets exactly the additions of the plain loop, in
// its order, whatever the values (signed zeros, infinities, NaN; where two
// NaN meet, which one's payload comes out is the compiler's choice of
// operand order, here as in the plain loop: IEEE 754 leaves it open, and
// the Hessian's terms -1/P_i^2 are never NaN).
#include "fp_env.h"
#include "turnbull_derivs.h"
#include "turnbull_vec.h"

#include <cstring>

#if defined(QORLAB_AVX512)
#include <immintrin.h>
#endif

namespace qorlab {
namespace tb {
namespace {

// Groups per block of the portable kernel: eight vectors of four lanes,
// eight independent chains of additions (enough to cover the latency of
// an addition on two adders), with room left in sixteen registers for the
// term and a mask.
const int kBlock = 32;

// Block [lo, lo + kBlock) of the groups, over the terms x in [0, len) (all
// with gj[x] < lo + kBlock): acc[j - lo] gets h[x] for every x with
// gj[x] <= j, in increasing x, from +0.  The terms whose group is below lo
// (those that reach the next block down) are moved, in order, to the front
// of h and gj; returns their number.  The move is in place: term x goes to
// a place at or before x, after x itself was read.
QORLAB_KERNEL int suffix_block(double* h, int* gj, int len, int lo, double* acc)
{
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    // Lanes >= s (0 <= s < kBlock) are on: ones at kBlock .. 2 kBlock - 1 of
    // this window, read from kBlock - s.
    static const long long window[2 * kBlock] = {
        0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
        0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    v4d s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0,
        s7 = s0;
    int kept = 0;
    for (int x = 0; x < len; x++) {
        const double v = h[x];
        const int j = gj[x];
        const v4d vv = {v, v, v, v};
        if (j <= lo) {
            // The whole block: most visits, without the masks.
            s0 = s0 + vv;
            s1 = s1 + vv;
            s2 = s2 + vv;
            s3 = s3 + vv;
            s4 = s4 + vv;
            s5 = s5 + vv;
            s6 = s6 + vv;
            s7 = s7 + vv;
        } else {
            // Lanes from j - lo on.
            const long long* on = window + kBlock - (j - lo);
            const v4di vb = (v4di)vv;
            v4di m0, m1, m2, m3, m4, m5, m6, m7;
            LOAD4(m0, on);
            LOAD4(m1, on + 4);
            LOAD4(m2, on + 8);
            LOAD4(m3, on + 12);
            LOAD4(m4, on + 16);
            LOAD4(m5, on + 20);
            LOAD4(m6, on + 24);
            LOAD4(m7, on + 28);
            s0 = s0 + (v4d)(vb & m0);
            s1 = s1 + (v4d)(vb & m1);
            s2 = s2 + (v4d)(vb & m2);
            s3 = s3 + (v4d)(vb & m3);
            s4 = s4 + (v4d)(vb & m4);
            s5 = s5 + (v4d)(vb & m5);
            s6 = s6 + (v4d)(vb & m6);
            s7 = s7 + (v4d)(vb & m7);
        }
        h[kept] = v;
        gj[kept] = j;
        kept += j < lo;
    }
    STORE4(acc, s0);
    STORE4(acc + 4, s1);
    STORE4(acc + 8, s2);
    STORE4(acc + 12, s3);
    STORE4(acc + 16, s4);
    STORE4(acc + 20, s5);
    STORE4(acc + 24, s6);
    STORE4(acc + 28, s7);
    return kept;
#else
    double s[kBlock];
    for (int L = 0; L < kBlock; L++)
        s[L] = 0.0;
    int kept = 0;
    for (int x = 0; x < len; x++) {
        const double v = h[x];
        const int j = gj[x];
        for (int L = j > lo ? j - lo : 0; L < kBlock; L++)
            s[L] = s[L] + v;
        h[kept] = v;
        gj[kept] = j;
        kept += j < lo;
    }
    for (int L = 0; L < kBlock; L++)
        acc[L] = s[L];
    return kept;
#endif
}

long long portable_sums(const double* hv, const int* obs, const int* gid, const int* col,
                        int len, int q, double* acc, double* h, int* gj)
{
    long long groups = 0;
    for (int x = 0; x < len; x++) {
        h[x] = hv[obs[x]];
        gj[x] = gid[col[x]];
        groups += gj[x];
    }
    double blk[kBlock];
    for (int hi = q; hi > 0; hi -= kBlock) {
        const int lo = hi - kBlock > 0 ? hi - kBlock : 0;
        len = suffix_block(h, gj, len, lo, blk);
        for (int L = 0; L < hi - lo; L++)
            acc[lo + L] = blk[L];
    }
    return groups;
}

} // namespace

// Four vectors of four lanes transposed a block of four columns at a time
// (moves only: the values are copied as they are).
QORLAB_KERNEL void mirror4(double* H, std::size_t m, int a0, int from, int to)
{
    const double* r0 = H + static_cast<std::size_t>(a0) * m;
    const double* r1 = r0 + m;
    const double* r2 = r1 + m;
    const double* r3 = r2 + m;
    int b = from;
#if defined(QORLAB_VECTORS)
#if defined(__clang__)
#define QORLAB_SHUFFLE4(a, b, i0, i1, i2, i3) __builtin_shufflevector(a, b, i0, i1, i2, i3)
#else
    typedef long long v4di __attribute__((vector_size(32)));
#define QORLAB_SHUFFLE4(a, b, i0, i1, i2, i3) __builtin_shuffle(a, b, v4di{i0, i1, i2, i3})
#endif
    for (; b + 4 <= to; b += 4) {
        v4d x0, x1, x2, x3;
        LOAD4(x0, r0 + b);
        LOAD4(x1, r1 + b);
        LOAD4(x2, r2 + b);
        LOAD4(x3, r3 + b);
        const v4d lo01 = QORLAB_SHUFFLE4(x0, x1, 0, 4, 2, 6);
        const v4d hi01 = QORLAB_SHUFFLE4(x0, x1, 1, 5, 3, 7);
        const v4d lo23 = QORLAB_SHUFFLE4(x2, x3, 0, 4, 2, 6);
        const v4d hi23 = QORLAB_SHUFFLE4(x2, x3, 1, 5, 3, 7);
        const v4d c0 = QORLAB_SHUFFLE4(lo01, lo23, 0, 1, 4, 5);
        const v4d c1 = QORLAB_SHUFFLE4(hi01, hi23, 0, 1, 4, 5);
        const v4d c2 = QORLAB_SHUFFLE4(lo01, lo23, 2, 3, 6, 7);
        const v4d c3 = QORLAB_SHUFFLE4(hi01, hi23, 2, 3, 6, 7);
        double* d = H + static_cast<std::size_t>(b) * m + a0;
        STORE4(d, c0);
        STORE4(d + m, c1);
        STORE4(d + 2 * m, c2);
        STORE4(d + 3 * m, c3);
    }
#undef QORLAB_SHUFFLE4
#endif
    for (; b < to; b++) {
        double* d = H + static_cast<std::size_t>(b) * m + a0;
        d[0] = r0[b];
        d[1] = r1[b];
        d[2] = r2[b];
        d[3] = r3[b];
    }
}

namespace {

#if defined(QORLAB_AVX512)

// Groups per block of the wide kernel: eight registers of eight lanes,
// eight chains (an addition's latency is covered), and with their eight
// lane numbers and the term 17 of the 32 registers.
const int kWide = 64;

// Block [lo, lo + width) (width <= 8 Z) of the groups over the terms x in
// [0, len), all of groups below lo + width: acc[j] for j in the block, as
// in suffix_block, the terms below lo moved to the front of h and gj
// (returned: their number).  The first block reads the terms through obs,
// gid and col (the loads are hidden behind the block's additions) and adds
// up their groups into *groups, the others read h and gj.  A term covering the whole block is added without
// a mask: the branch is mispredicted at the terms that start inside, but a
// mispredicted branch costs about what the masks of one visit cost, and
// most visits cover their block.
template <int Z, bool First>
QORLAB_AVX512_TARGET int wide_block(const double* hv, const int* obs, const int* gid,
                                    const int* col, double* h, int* gj, int len, int lo,
                                    int width, double* acc, long long* groups)
{
    __m512d s[Z];
    __m256i lane[Z];   // the group of each lane
    const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    QORLAB_UNROLL
    for (int r = 0; r < Z; r++) {
        s[r] = _mm512_setzero_pd();
        lane[r] = _mm256_add_epi32(_mm256_set1_epi32(lo + 8 * r), step);
    }
    int kept = 0;
    long long sum = 0;
    for (int x = 0; x < len; x++) {
        const double v = First ? hv[obs[x]] : h[x];
        const int j = First ? gid[col[x]] : gj[x];
        if (First) sum += j;
        const __m512d vb = _mm512_set1_pd(v);
        if (j <= lo) {
            QORLAB_UNROLL
            for (int r = 0; r < Z; r++)
                s[r] = _mm512_add_pd(s[r], vb);
        } else {
            // Lane g on when g >= j.
            const __m256i jb = _mm256_set1_epi32(j);
            QORLAB_UNROLL
            for (int r = 0; r < Z; r++)
                s[r] = _mm512_mask_add_pd(s[r], _mm256_cmpge_epi32_mask(lane[r], jb), s[r], vb);
        }
        h[kept] = v;
        gj[kept] = j;
        kept += j < lo;
    }
    QORLAB_UNROLL
    for (int r = 0; r + 1 < Z; r++)
        _mm512_storeu_pd(acc + lo + 8 * r, s[r]);
    const int rest = width - 8 * (Z - 1);
    _mm512_mask_storeu_pd(acc + lo + 8 * (Z - 1), static_cast<__mmask8>((1u << rest) - 1u),
                          s[Z - 1]);
    if (First) *groups = sum;
    return kept;
}

typedef int (*wide_fn)(const double*, const int*, const int*, const int*, double*, int*, int,
                       int, int, double*, long long*);

// The block of Z registers.
template <bool First>
wide_fn wide_for(int Z)
{
    switch (Z) {
    case 1: return &wide_block<1, First>;
    case 2: return &wide_block<2, First>;
    case 3: return &wide_block<3, First>;
    case 4: return &wide_block<4, First>;
    case 5: return &wide_block<5, First>;
    case 6: return &wide_block<6, First>;
    case 7: return &wide_block<7, First>;
    default: return &wide_block<8, First>;
    }
}

// The blocks of kWide groups from the top; the lowest has the registers
// its groups need.
long long wide_sums(const double* hv, const int* obs, const int* gid, const int* col, int len,
                    int q, double* acc, double* h, int* gj)
{
    long long groups = 0;
    for (int hi = q; hi > 0; hi -= kWide) {
        const int lo = hi - kWide > 0 ? hi - kWide : 0, width = hi - lo, Z = (width + 7) / 8;
        const wide_fn f = hi == q ? wide_for<true>(Z) : wide_for<false>(Z);
        len = f(hv, obs, gid, col, h, gj, len, lo, width, acc, &groups);
    }
    return groups;
}

#endif

} // namespace

long long group_suffix_sums(const double* hv, const int* obs, const int* gid, const int* col,
                            int len, int q, double* acc, double* h, int* gj)
{
#if defined(QORLAB_AVX512)
    if (qorlab_has_avx512())
        return wide_sums(hv, obs, gid, col, len, q, acc, h, gj);
#endif
    return portable_sums(hv, obs, gid, col, len, q, acc, h, gj);
}

bool group_suffix_sums_with(kernel_choice k, const double* hv, const int* obs, const int* gid,
                            const int* col, int len, int q, double* acc, double* h, int* gj)
{
    switch (k) {
    case kernel_choice::wide:
#if defined(QORLAB_AVX512)
        if (!qorlab_has_avx512())
            return false;
        wide_sums(hv, obs, gid, col, len, q, acc, h, gj);
        return true;
#else
        return false;
#endif
    case kernel_choice::portable:
        portable_sums(hv, obs, gid, col, len, q, acc, h, gj);
        return true;
    default:
        group_suffix_sums(hv, obs, gid, col, len, q, acc, h, gj);
        return true;
    }
}

} // namespace tb
} // namespace qorlab
