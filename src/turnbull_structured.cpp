// turnbull_structured.cpp -- the refinement's path for right-censored data:
// O(n + m) memory, the bits of the general path.
//
// Shape.  A right-censored sample has observations of two kinds: an event
// [t, t] covers one candidate, a censored one [c, +Inf) every candidate from
// some k on.  On an active list that ascends in candidate order (the list
// of the first EM pass does; an addition appends and may break it) the
// entries an observation covers are the consecutive positions A_i .. B_i-1,
// found from the candidate range lo_i .. hi_i by counting the active
// entries below each candidate: O(n + count) per change of the list, no
// per-pair lists.  The list is suffix-structured when every observation
// covering two or more entries covers the last one (B_i = m); the path is
// taken when it is, and its band (the largest B_i - 1 - A_i) is too wide
// for the banded solver (2 (3p + 1) > m), which otherwise takes the
// system in O(m p^2) (exact data: p = 0).  The path is chosen from the
// coverage on every change of the list, not from how the data were
// entered.
//
// Sums, and their cost floors (the terms the defining sums must visit).
//   P_i   = w_{A_i} + ... + w_{B_i - 1} from +0: the list path's sum over the
//           same positions in the same order.  Suffix sums that start at
//           different positions share no partial sum, so the floor is the
//           covered pairs, sum_i (B_i - A_i) (about n_cens m / 2 for
//           censorings spread over the events).
//   g_a   = -n + sum of 1/P_i over the observations covering a, in
//           increasing i; D_a = H_aa = sum of h_i = -1/P_i^2 likewise: each
//           observation adds its value to a range of accumulators, in
//           increasing i (each accumulator gets its terms in the order of
//           the defining sum).  Floor: the covered pairs.
//   H_ab, a < b: the observations covering both are those with A_i <= a and
//           B_i > b; on a suffix-structured list that is A_i <= a and
//           B_i = m, the same set for every b > a, summed in the same
//           order, so H_ab = C_a, one number per row.  Floor: the pairs of
//           the observations that reach the last entry.  The m^2 / 2
//           distinct entries of the dense Hessian are never formed.
//   Scores (every candidate) are range additions as well (turnbull_refine).
//
// Elimination, operation by operation, on H = diag(D) + C_min(a,b).
//   Hmax is the largest |H_ab|: the largest of |D_a| and |C_a| (a < m-1),
//   order aside (a running maximum with strict > takes the same value in
//   any order, and NaN never enters), so tau = 1e-14 Hmax as in the dense
//   solve.
//   Column c, with the trailing block still of the form D'_j, C'_min:
//   the pivot search compares |H_cc| = |D'_c| with |H_rc| = |C'_c| for
//   every r > c, the same value: the pivot row moves (to c + 1) only when
//   |C'_c| > |D'_c|.  With P_i > 0 every h_i is negative, D'_c sums the
//   terms of C'_c and more, interleaved; by monotonic rounding a sum with
//   extra negative terms is never above the other at any prefix, so
//   |D_c| >= |C_c| at c = 0 and the search keeps row c.  After updates
//   that is no longer certain (and h_i may be -Inf), so the search is made
//   as the dense elimination makes it, and a swap hands the system to the general path:
//   after a swap of rows c and c + 1 the rows no longer share their
//   values.  The pivot test !(|D'_c| > tau) fails as the dense solve does
//   (every earlier step having been the same).
//   Every row r > c has the same factor f = H_rc / H_cc = C'_c / D'_c, bit
//   for bit.  f exactly 0 leaves every row alone.  Otherwise row r gets
//   H_rk - H_ck f for k >= c, with H_ck = C'_c for every k > c: so one
//   product E = C'_c f, and H_rk becomes C'_min(r,k) - E off the diagonal
//   (k > c, k != r) and D'_r - E on it; column c itself is never read
//   again.  The rows keep the form, with C''_j = C'_j - E, D''_j = D'_j - E
//   for j > c; the right-hand side gets rhs_j - F with F = f rhs_c.  So
//   the trailing block is 2 (m - c) numbers, and the factor U has row r
//   (D'_r, C'_r, ..., C'_r).  NaN factors and infinities go as in the
//   dense solve: each element gets the same operations.
//   Each trailing element gets the subtractions E_0, E_1, ... in order; the
//   rounded chains from different starting values share nothing, so the
//   elimination costs about m^2 subtractions (three streams, C, D and the
//   right-hand side, m^2 / 2 each), in O(m) memory.  They go in blocks of
//   32 pivots: the block's own entries first, then the block's E (and F)
//   applied to the rest in one pass, four vectors side by side, each
//   element still in pivot order (about 0.35 s at m = 66,600 on one core,
//   against 2 s for the back substitution).
//   Back substitution: d_r = (rhs_r - sum_{k>r} C'_r d_k) / D'_r, the sum in
//   increasing k from +0 as in the dense solve.  The products C'_r d_k
//   differ per row, so the sums share nothing: m^2 / 2 multiplications
//   and additions, and a dependent chain of additions whose first term
//   needs d_{r+1}; this is the cost floor of the defining order for this
//   structure (O(m log m) is not reachable with its bits).
//
// Left-censored data ([0, c]: prefixes) give H_ab = C_max(a,b), but the
// elimination runs from the first column: the factors H_rc / H_cc = C_r /
// D_c differ per row, and after one step the entries depend on both r and
// k.  The defining order leaves no O(m) form there, so such lists take the
// general path within its budget (turnbull_structured.h).
//
// Threads: the sums per observation and the range additions split by
// element (observations, or blocks of accumulators each walking every
// observation in increasing i), a chunk of observations at a time with a
// poll of the stop check between chunks; the elimination and the back
// substitution run on the calling thread, which polls every 256 columns
// or rows.
#include "fp_env.h"
#include "turnbull_structured.h"
#include "turnbull_vec.h"

#include <cmath>
#include <cstring>

namespace qorlab {
namespace tb {
namespace {

// y[j] = ((y[j] - e[0]) - e[1]) ... - e[ne-1] for j in [0, len): each
// element its subtractions in order, four elements to a vector.
QORLAB_KERNEL void sub_chain(double* y, const double* e, int ne, int len)
{
    int j = 0;
#if defined(QORLAB_VECTORS)
    // Four vectors side by side: independent chains hide the latency.
    for (; j + 16 <= len; j += 16) {
        v4d t0, t1, t2, t3;
        std::memcpy(&t0, y + j, sizeof t0);
        std::memcpy(&t1, y + j + 4, sizeof t1);
        std::memcpy(&t2, y + j + 8, sizeof t2);
        std::memcpy(&t3, y + j + 12, sizeof t3);
        for (int x = 0; x < ne; x++) {
            const v4d v = {e[x], e[x], e[x], e[x]};
            t0 = t0 - v;
            t1 = t1 - v;
            t2 = t2 - v;
            t3 = t3 - v;
        }
        std::memcpy(y + j, &t0, sizeof t0);
        std::memcpy(y + j + 4, &t1, sizeof t1);
        std::memcpy(y + j + 8, &t2, sizeof t2);
        std::memcpy(y + j + 12, &t3, sizeof t3);
    }
    for (; j + 4 <= len; j += 4) {
        v4d t;
        std::memcpy(&t, y + j, sizeof t);
        for (int x = 0; x < ne; x++) {
            const v4d v = {e[x], e[x], e[x], e[x]};
            t = t - v;
        }
        std::memcpy(y + j, &t, sizeof t);
    }
#endif
    for (; j < len; j++) {
        double t = y[j];
        for (int x = 0; x < ne; x++)
            t = t - e[x];
        y[j] = t;
    }
}

// The sum of c * d[k] for k in [0, len), in increasing k from +0.
QORLAB_KERNEL double scaled_sum(double c, const double* d, int len)
{
    double s = 0.0;
    for (int k = 0; k < len; k++)
        s = s + c * d[k];
    return s;
}

// Pivots whose updates of the trailing entries go in one pass.
const int kPivotBlock = 32;

} // namespace

bool build_ranges(const Coverage& cv, const int* active, int m, ActiveRanges& r)
{
    const int n = cv.n, count = cv.count;
    for (int a = 1; a < m; a++)
        if (!(active[a - 1] < active[a]))
            return false;
    const std::size_t nn = static_cast<std::size_t>(n), c1 = static_cast<std::size_t>(count) + 1;
    if (!r.A.reserve(nn, nn) || !r.B.reserve(nn, nn) || !r.Bc.reserve(nn, nn) ||
        !r.below.reserve(c1, c1))
        return false;
    int* below = r.below.get();
    for (int k = 0; k <= count; k++)
        below[k] = 0;
    for (int a = 0; a < m; a++)
        below[active[a] + 1] = 1;
    for (int k = 0; k < count; k++)
        below[k + 1] += below[k];
    bool suffix = true;
    long long pairs = 0;
    int band = 0;
    for (int i = 0; i < n; i++) {
        int a = 0, b = 0;
        if (cv.lo[i] < cv.hi[i]) {
            a = below[cv.lo[i]];
            b = below[cv.hi[i]];
        }
        r.A[static_cast<std::size_t>(i)] = a;
        r.B[static_cast<std::size_t>(i)] = b;
        r.Bc[static_cast<std::size_t>(i)] = b == m && a < m ? m - 1 : a;
        if (b - a >= 2 && b != m)
            suffix = false;
        pairs += b - a;
        if (b - 1 - a > band) band = b - 1 - a;
    }
    r.m = m;
    r.pairs = pairs;
    r.band = band;
    r.suffix = suffix;
    return true;
}

void range_sums(int n, const double* w, const ActiveRanges& r, double* s, const fold_context& fc)
{
    const int* A = r.A.get();
    const int* B = r.B.get();
    by_chunks(n, [&](int i) { return A[i] < B[i] ? B[i] - A[i] : 0; }, fc,
              [&](int c0, int c1, double work) {
                  parallel_blocks(fc, fc.for_work(work), c1 - c0, [&](int i0, int i1) {
                      for (int i = c0 + i0; i < c0 + i1; i++) {
                          double t = 0.0;
                          for (int a = A[i]; a < B[i]; a++)
                              t = t + w[a];
                          s[i] = t;
                      }
                  });
              });
}

void range_add(int n, const int* lo, const int* hi, const double* val, double init, double* out,
               int len, const fold_context& fc)
{
    double work = 0.0;
    for (int i = 0; i < n; i++)
        if (lo[i] < hi[i]) work += hi[i] - lo[i];
    const int T = fc.for_work(work + n);
    // Each thread walks every observation: the blocks pay for that only
    // when they are long against n.
    const int TT = T > 1 && work > 4.0 * n * T ? T : 1;
    for (int k = 0; k < len; k++)
        out[k] = init;
    by_chunks(n, [&](int i) { return lo[i] < hi[i] ? hi[i] - lo[i] : 0; }, fc,
              [&](int c0, int c1, double) {
                  parallel_blocks(fc, TT, len, [&](int k0, int k1) {
                      for (int i = c0; i < c1; i++) {
                          const int a = lo[i] > k0 ? lo[i] : k0;
                          const int b = hi[i] < k1 ? hi[i] : k1;
                          if (a < b)
                              add_const(out + a, val[i], b - a);
                      }
                  });
              });
}

void range_gradient(int n, const double* P, const ActiveRanges& r, double* g, double* hv,
                    double* ginv, const fold_context& fc)
{
    const int* A = r.A.get();
    const int* B = r.B.get();
    parallel_blocks(fc, fc.for_work(static_cast<double>(n)), n, [&](int i0, int i1) {
        for (int i = i0; i < i1; i++) {
            if (A[i] >= B[i])
                continue;
            ginv[i] = 1.0 / P[i];
            hv[i] = -1.0 / (P[i] * P[i]);
        }
    });
    range_add(n, A, B, ginv, -static_cast<double>(n), g, r.m, fc);
}

void range_hessian(int n, const double* hv, const ActiveRanges& r, double* D, double* C,
                   const fold_context& fc)
{
    const int m = r.m;
    const int* A = r.A.get();
    const int* B = r.B.get();
    range_add(n, A, B, hv, 0.0, D, m, fc);
    if (m < 2)
        return;
    // C[a] for a < m - 1: the observations with A_i <= a and B_i = m (the
    // others have an empty range; their hv is not read).
    range_add(n, A, r.Bc.get(), hv, 0.0, C, m - 1, fc);
}

structured_result structured_solve(int m, double* D, double* C, double* d, const fold_context& fc,
                                   double* flops)
{
    double hmax = 0.0;
    for (int a = 0; a < m; a++)
        if (std::fabs(D[a]) > hmax) hmax = std::fabs(D[a]);
    for (int a = 0; a + 1 < m; a++)
        if (std::fabs(C[a]) > hmax) hmax = std::fabs(C[a]);
    const double tau = kPivotTolerance * hmax;
    double Eb[kPivotBlock], Fb[kPivotBlock];
    double ops = 0.0;
    for (int c0 = 0; c0 < m; c0 += kPivotBlock) {
        if (c0 % 256 == 0 && fc.poll())
            return kFailed;
        const int c1 = c0 + kPivotBlock < m ? c0 + kPivotBlock : m;
        int ne = 0;
        for (int c = c0; c < c1; c++) {
            const double pv = std::fabs(D[c]);
            if (c + 1 < m && std::fabs(C[c]) > pv)
                return kSwap;
            if (!(pv > tau))
                return kFailed;
            if (c == m - 1)
                break;
            const double f = C[c] / D[c];
            if (f == 0.0)
                continue;
            const double E = C[c] * f, F = f * d[c];
            // The block's own later entries at once (they are the next
            // pivots); the rest after the block.
            for (int j = c + 1; j < c1; j++) {
                D[j] = D[j] - E;
                d[j] = d[j] - F;
                if (j + 1 < m) C[j] = C[j] - E;
            }
            Eb[ne] = E;
            Fb[ne] = F;
            ne++;
        }
        if (ne > 0 && c1 < m) {
            const int len = m - c1;
            sub_chain(D + c1, Eb, ne, len);
            sub_chain(d + c1, Fb, ne, len);
            sub_chain(C + c1, Eb, ne, len - 1);
            ops += 3.0 * ne * len;
        }
    }
    for (int r = m - 1; r >= 0; r--) {
        if ((m - 1 - r) % 256 == 0 && fc.poll())
            return kFailed;
        const double s = r + 1 < m ? scaled_sum(C[r], d + r + 1, m - 1 - r) : 0.0;
        d[r] = (d[r] - s) / D[r];
        ops += 2.0 * (m - 1 - r) + 2.0;
    }
    if (flops) *flops += ops;
    return kSolved;
}

} // namespace tb
} // namespace qorlab
