// turnbull_hess_kernels.cpp -- the kernel of the dense Hessian's grouped
// rows (turnbull_derivs.cpp): suffix sums over a row's groups of columns,
// with the accumulators of 32 groups held in vector registers while the
// row's observations pass by in increasing order (turnbull_vec.h for the
// vectors).
#include "fp_env.h"
#include "turnbull_derivs.h"
#include "turnbull_vec.h"

#include <cstring>

namespace qorlab {
namespace tb {
namespace {

// Groups per block: eight vectors of four lanes, eight independent chains
// of additions (enough to cover the latency of an addition on two adders),
// with room left in sixteen registers for the term and a mask.
const int kBlock = 32;

// Block [lo, lo + kBlock) of the groups, over the terms x in [0, len) (all
// with gj[x] < lo + kBlock): acc[j - lo] gets h[x] for every x with
// gj[x] <= j, in increasing x, from +0.  A term whose group is above lo
// adds +0 to the lanes below its group, which changes no sum: a sum that
// starts at +0 is never -0 (see group_suffix_sums).  The terms whose group
// is below lo (those that reach the next block down) are moved, in order,
// to the front of h and gj; returns their number.  The move is in place:
// term x goes to a place at or before x, after x itself was read.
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
        // Lanes from j - lo on (all when j <= lo): without a branch, since
        // whether a term starts in this block follows no pattern.
        const int from = j > lo ? j - lo : 0;
        const long long* on = window + kBlock - from;
        const v4d vv = {v, v, v, v};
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

} // namespace

// The blocks from the top (every term reaches group q - 1) down: each
// block's terms are those that reach it, so a term costs one visit of
// kBlock lanes per block between its group and q - 1.  Every sum starts at
// +0 and gets its terms in increasing x, and a lane outside a term's
// groups gets +0 instead: x + (+0) = x for every x but -0, and a sum from
// +0 is never -0 (+0 + (-0) is +0, and otherwise a sum is -0 only when
// both terms are), so the sums are exactly those of the plain loop.
void group_suffix_sums(double* h, int* gj, int len, int q, double* acc)
{
    double blk[kBlock];
    for (int hi = q; hi > 0; hi -= kBlock) {
        const int lo = hi - kBlock > 0 ? hi - kBlock : 0;
        len = suffix_block(h, gj, len, lo, blk);
        for (int L = 0; L < hi - lo; L++)
            acc[lo + L] = blk[L];
    }
}

} // namespace tb
} // namespace qorlab
