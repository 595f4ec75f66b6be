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

// The visit of one block's terms, the same for every kernel: block
// [lo, lo + width) of the groups over the terms x in [0, len), all of
// groups below lo + width.  A term covering the whole block (its group at
// or below lo) goes to a.all(v), one that starts inside (group j > lo) to
// a.from(v, j); the terms whose group is below lo (those that reach the
// next block down) are moved, in order, to the front of h and gj, and
// their number is returned.  The move is in place: term x goes to a place
// at or before x, after x itself was read.  The first block (First) reads
// the terms through obs, gid and col (the loads are hidden behind the
// block's additions) and adds up their groups into *groups; the others
// read h and gj.
template <bool First, class A>
__attribute__((always_inline)) inline int block_terms(const double* hv, const int* obs,
                                                      const int* gid, const int* col, double* h,
                                                      int* gj, int len, int lo,
                                                      long long* groups, A& a)
{
    int kept = 0;
    long long sum = 0;
    for (int x = 0; x < len; x++) {
        const double v = First ? hv[obs[x]] : h[x];
        const int j = First ? gid[col[x]] : gj[x];
        if (First) sum += j;
        if (j <= lo)
            a.all(v);   // most visits, without the masks
        else
            a.from(v, j);
        h[kept] = v;
        gj[kept] = j;
        kept += j < lo;
    }
    if (First) *groups = sum;
    return kept;
}

// Groups per block of the portable kernel: eight vectors of four lanes,
// eight independent chains of additions (enough to cover the latency of
// an addition on two adders), with room left in sixteen registers for the
// term and a mask.
const int kBlock = 32;

#if defined(QORLAB_VECTORS)
typedef long long v4di __attribute__((vector_size(32)));
// Lanes >= s (0 <= s < kBlock) are on: ones at kBlock .. 2 kBlock - 1 of
// this window, read from kBlock - s.
const long long kBlockWindow[2 * kBlock] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// The block's 32 sums in eight vectors of four; a term of its own block
// adds +0 to the lanes below its group.
struct quad_block {
    int lo;
    v4d s0, s1, s2, s3, s4, s5, s6, s7;
    __attribute__((always_inline)) explicit quad_block(int l) : lo(l)
    {
        const v4d z = {0.0, 0.0, 0.0, 0.0};
        s0 = s1 = s2 = s3 = s4 = s5 = s6 = s7 = z;
    }
    __attribute__((always_inline)) void all(double v)
    {
        const v4d vv = {v, v, v, v};
        s0 = s0 + vv;
        s1 = s1 + vv;
        s2 = s2 + vv;
        s3 = s3 + vv;
        s4 = s4 + vv;
        s5 = s5 + vv;
        s6 = s6 + vv;
        s7 = s7 + vv;
    }
    // Lanes from j - lo on.
    __attribute__((always_inline)) void from(double v, int j)
    {
        const v4d vv = {v, v, v, v};
        const long long* on = kBlockWindow + kBlock - (j - lo);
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
    __attribute__((always_inline)) void store(double* acc) const
    {
        STORE4(acc, s0);
        STORE4(acc + 4, s1);
        STORE4(acc + 8, s2);
        STORE4(acc + 12, s3);
        STORE4(acc + 16, s4);
        STORE4(acc + 20, s5);
        STORE4(acc + 24, s6);
        STORE4(acc + 28, s7);
    }
};
typedef quad_block portable_block;
#else
// The block's 32 sums one lane at a time; a term of its own block adds to
// the lanes from its group on.
struct scalar_block {
    int lo;
    double s[kBlock];
    explicit scalar_block(int l) : lo(l)
    {
        for (int L = 0; L < kBlock; L++)
            s[L] = 0.0;
    }
    void all(double v)
    {
        for (int L = 0; L < kBlock; L++)
            s[L] = s[L] + v;
    }
    void from(double v, int j)
    {
        for (int L = j - lo; L < kBlock; L++)
            s[L] = s[L] + v;
    }
    void store(double* acc) const
    {
        for (int L = 0; L < kBlock; L++)
            acc[L] = s[L];
    }
};
typedef scalar_block portable_block;
#endif

// One block of the portable kernel over the terms in h and gj, its sums to
// acc[lo .. lo + width).
QORLAB_KERNEL int portable_block_sums(double* h, int* gj, int len, int lo, int width,
                                      double* acc)
{
    portable_block a(lo);
    len = block_terms<false>(nullptr, nullptr, nullptr, nullptr, h, gj, len, lo, nullptr, a);
    if (width == kBlock) {
        a.store(acc + lo);
        return len;
    }
    double blk[kBlock];
    a.store(blk);
    for (int L = 0; L < width; L++)
        acc[lo + L] = blk[L];
    return len;
}

// The kernel R's blocks of R::kWidth groups from the top (every term
// reaches group q - 1) down, the lowest with the groups left; R::block<
// First>(..., width, ...) is one of them.  Returns the terms' groups
// added up.
template <class R>
long long suffix_blocks(const double* hv, const int* obs, const int* gid, const int* col,
                        int len, int q, double* acc, double* h, int* gj)
{
    long long groups = 0;
    for (int hi = q; hi > 0; hi -= R::kWidth) {
        const int lo = hi - R::kWidth > 0 ? hi - R::kWidth : 0;
        len = R::block(hi == q, hv, obs, gid, col, h, gj, len, lo, hi - lo, acc, &groups);
    }
    return groups;
}

// The portable kernel reads the terms into h and gj before its first
// block: its adds are quick enough that the dependent loads through obs,
// gid and col would hold them up.
struct portable_kernel {
    static constexpr int kWidth = kBlock;
    static int block(bool first, const double* hv, const int* obs, const int* gid,
                     const int* col, double* h, int* gj, int len, int lo, int width, double* acc,
                     long long* groups)
    {
        if (first) {
            long long sum = 0;
            for (int x = 0; x < len; x++) {
                h[x] = hv[obs[x]];
                gj[x] = gid[col[x]];
                sum += gj[x];
            }
            *groups = sum;
        }
        return portable_block_sums(h, gj, len, lo, width, acc);
    }
};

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

// The block's Z registers of eight lanes (Z <= 8): lane g is on for a
// term of group j when g >= j, the masked lanes left as they are.
template <int Z>
struct zmm_block {
    __m512d s[Z];
    __m256i lane[Z];   // the group of each lane
    QORLAB_AVX512_TARGET explicit zmm_block(int lo)
    {
        const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        QORLAB_UNROLL
        for (int r = 0; r < Z; r++) {
            s[r] = _mm512_setzero_pd();
            lane[r] = _mm256_add_epi32(_mm256_set1_epi32(lo + 8 * r), step);
        }
    }
    QORLAB_AVX512_TARGET void all(double v)
    {
        const __m512d vb = _mm512_set1_pd(v);
        QORLAB_UNROLL
        for (int r = 0; r < Z; r++)
            s[r] = _mm512_add_pd(s[r], vb);
    }
    QORLAB_AVX512_TARGET void from(double v, int j)
    {
        const __m512d vb = _mm512_set1_pd(v);
        const __m256i jb = _mm256_set1_epi32(j);
        QORLAB_UNROLL
        for (int r = 0; r < Z; r++)
            s[r] = _mm512_mask_add_pd(s[r], _mm256_cmpge_epi32_mask(lane[r], jb), s[r], vb);
    }
};

// Block [lo, lo + width) (width <= 8 Z) of the groups, its sums to acc[lo
// .. lo + width).  A term covering the whole block is added without a
// mask: the branch is mispredicted at the terms that start inside, but a
// mispredicted branch costs about what the masks of one visit cost, and
// most visits cover their block.  (flatten: the visit and the register
// steps compiled as one AVX-512 function.)
template <int Z, bool First>
QORLAB_AVX512_TARGET __attribute__((flatten)) int
wide_block(const double* hv, const int* obs, const int* gid, const int* col, double* h, int* gj,
           int len, int lo, int width, double* acc, long long* groups)
{
    zmm_block<Z> a(lo);
    const int kept = block_terms<First>(hv, obs, gid, col, h, gj, len, lo, groups, a);
    QORLAB_UNROLL
    for (int r = 0; r + 1 < Z; r++)
        _mm512_storeu_pd(acc + lo + 8 * r, a.s[r]);
    const int rest = width - 8 * (Z - 1);
    _mm512_mask_storeu_pd(acc + lo + 8 * (Z - 1), static_cast<__mmask8>((1u << rest) - 1u),
                          a.s[Z - 1]);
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

struct wide_kernel {
    static constexpr int kWidth = kWide;
    static int block(bool first, const double* hv, const int* obs, const int* gid,
                     const int* col, double* h, int* gj, int len, int lo, int width, double* acc,
                     long long* groups)
    {
        const int Z = (width + 7) / 8;
        const wide_fn f = first ? wide_for<true>(Z) : wide_for<false>(Z);
        return f(hv, obs, gid, col, h, gj, len, lo, width, acc, groups);
    }
};

#endif

} // namespace

long long group_suffix_sums(const double* hv, const int* obs, const int* gid, const int* col,
                            int len, int q, double* acc, double* h, int* gj)
{
#if defined(QORLAB_AVX512)
    if (qorlab_has_avx512())
        return suffix_blocks<wide_kernel>(hv, obs, gid, col, len, q, acc, h, gj);
#endif
    return suffix_blocks<portable_kernel>(hv, obs, gid, col, len, q, acc, h, gj);
}

bool group_suffix_sums_with(kernel_choice k, const double* hv, const int* obs, const int* gid,
                            const int* col, int len, int q, double* acc, double* h, int* gj)
{
    switch (k) {
    case kernel_choice::wide:
#if defined(QORLAB_AVX512)
        if (!qorlab_has_avx512())
            return false;
        suffix_blocks<wide_kernel>(hv, obs, gid, col, len, q, acc, h, gj);
        return true;
#else
        return false;
#endif
    case kernel_choice::portable:
        suffix_blocks<portable_kernel>(hv, obs, gid, col, len, q, acc, h, gj);
        return true;
    default:
        group_suffix_sums(hv, obs, gid, col, len, q, acc, h, gj);
        return true;
    }
}

} // namespace tb
} // namespace qorlab
