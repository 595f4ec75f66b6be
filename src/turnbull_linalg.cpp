// turnbull_linalg.cpp -- the linear algebra of the Turnbull estimator: the
// element-wise kernels of the hot loops and the solvers of the Newton
// system H d = -g of the refinement.
//
// The system is solved by Gaussian elimination with partial pivoting in a
// fixed order of operations: Hmax = max |H_ab| and tau = 1e-14 Hmax; for
// each column c the pivot is the first row r >= c with the strictly largest
// |H_rc| (failure when it is not above tau), rows c and p are swapped, and
// every row r > c whose factor H_rc / H_cc is not exactly 0 gets
// H_rk -= H_ck * factor (k >= c) and rhs_r -= factor * rhs_c.  Back
// substitution sums H_rk d_k in increasing k from 0.
//
// Dense systems are eliminated in panels of 16 pivot columns with the
// updates right of a panel delayed and applied row by row, pivot by pivot:
// every element still gets its updates in increasing pivot order, each from
// the same values.  A panel is factored on a copy of its columns held by
// columns.  With a team the elimination goes by columns instead: blocks of
// 8 columns go round the threads, each thread keeps its columns in its own
// cache, and the blocks are factored and published one after the other
// while the others apply the published ones (see team_eliminate).
//
// Banded systems.  When H_ab = 0 for |a - b| > p, the elimination touches
// only what can become non-zero: at column c the rows below c + p have a
// zero in column c (they were never updated nor swapped), so their factor
// is exactly 0 and the plain elimination leaves them alone; a row's
// non-zeros right of the diagonal never reach past ext, the largest column
// of the pivot rows that updated it, which stays below c + 2p.  So row r is
// stored for columns r - p .. r + 2p and each step costs O(p^2).  What is
// skipped is an operation whose result is provably unchanged:
//   - H_rk - H_ck * f with H_ck a (structural) zero and f finite yields H_rk
//     except for the sign of a zero result.  Signed zeros never reach d:
//     a zero entry enters only |.| in a pivot search, a factor (±0 / pivot
//     is exactly 0: the row is left alone either way), another such
//     product, or a back-substitution term, and there a sum that starts at
//     +0 stays +0 when it adds ±0 (round to nearest) and is unchanged by
//     ±0 otherwise.  The same holds for a zero factor f and a finite H_ck,
//     so the column updates of the dense elimination skip the test for a
//     zero factor where the pivot row's entry is finite (never in d, whose
//     zeros are results).
//   - A factor is either finite with |f| <= 1 (partial pivoting) or NaN
//     (a NaN or an infinite entry met an infinite pivot).  A NaN factor
//     turns its row's diagonal to NaN, such a row never wins a pivot
//     search (comparisons with NaN are false) and never moves, and when its
//     own column comes its pivot value is NaN: the solve fails, in the
//     dense and the banded elimination alike, at the same column.  An
//     infinite entry in the initial H makes tau infinite and fails at once.
//   - In the back substitution a structural zero times a non-finite d_k is
//     NaN: once some d_k is not finite, the remaining rows sum over every
//     column, with 0 in place of the entries outside the band.
#include "fp_env.h"
#include "turnbull_impl.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace qorlab {
namespace tb {
namespace {

// Each element gets exactly the IEEE operations of the plain loop, four
// lanes at a time where the compiler has vector types (contraction is off,
// so a * b - c is never fused), and the elements are independent, so lanes
// change no bit.  On x86-64 Linux the kernels are also compiled for AVX2
// and the variant is chosen when the library is loaded; without AVX2 the
// four lanes run as two-lane SSE2 operations.
#if defined(__GNUC__)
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

QORLAB_KERNEL void add_const_long(double* y, double v, int len)
{
    int k = 0;
#if defined(QORLAB_VECTORS)
    const v4d vv = {v, v, v, v};
    for (; k + 4 <= len; k += 4) {
        v4d t;
        LOAD4(t, y + k);
        t = t + vv;
        STORE4(y + k, t);
    }
#endif
    for (; k < len; k++)
        y[k] = y[k] + v;
}

QORLAB_KERNEL void add_const4_long(double* y, double h0, double h1, double h2, double h3,
                                   int len)
{
    int k = 0;
#if defined(QORLAB_VECTORS)
    const v4d g0 = {h0, h0, h0, h0}, g1 = {h1, h1, h1, h1}, g2 = {h2, h2, h2, h2},
              g3 = {h3, h3, h3, h3};
    for (; k + 4 <= len; k += 4) {
        v4d t;
        LOAD4(t, y + k);
        t = (((t + g0) + g1) + g2) + g3;
        STORE4(y + k, t);
    }
#endif
    for (; k < len; k++)
        y[k] = (((y[k] + h0) + h1) + h2) + h3;
}

// y[k] = y[k] - x[k] * f for k in [0, len).
QORLAB_KERNEL void sub_scaled(double* y, const double* x, double f, int len)
{
    int k = 0;
#if defined(QORLAB_VECTORS)
    const v4d fv = {f, f, f, f};
    for (; k + 4 <= len; k += 4) {
        v4d t, u;
        LOAD4(t, y + k);
        LOAD4(u, x + k);
        u = u * fv;
        t = t - u;
        STORE4(y + k, t);
    }
#endif
    for (; k < len; k++)
        y[k] = y[k] - x[k] * f;
}

// y[k] = (((y[k] - x0[k] * f0) - x1[k] * f1) - x2[k] * f2) - x3[k] * f3 for
// k in [0, len): four row updates in sequence, with one load and store of y.
QORLAB_KERNEL void sub_scaled4(double* y, const double* x0, const double* x1, const double* x2,
                               const double* x3, double f0, double f1, double f2, double f3,
                               int len)
{
    int k = 0;
#if defined(QORLAB_VECTORS)
    const v4d g0 = {f0, f0, f0, f0}, g1 = {f1, f1, f1, f1}, g2 = {f2, f2, f2, f2},
              g3 = {f3, f3, f3, f3};
    for (; k + 4 <= len; k += 4) {
        v4d t, u;
        LOAD4(t, y + k);
        LOAD4(u, x0 + k);
        t = t - u * g0;
        LOAD4(u, x1 + k);
        t = t - u * g1;
        LOAD4(u, x2 + k);
        t = t - u * g2;
        LOAD4(u, x3 + k);
        t = t - u * g3;
        STORE4(y + k, t);
    }
#endif
    for (; k < len; k++)
        y[k] = (((y[k] - x0[k] * f0) - x1[k] * f1) - x2[k] * f2) - x3[k] * f3;
}

QORLAB_KERNEL void tile_sums_kernel(const tile_entry* ent, std::size_t x0, std::size_t x1,
                                    const double* val, const double* w, double nd, double* out)
{
    static_assert(kTile == 16, "four vectors of four lanes");
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    // lane j of an entry is on when a <= j < e: ones at 16 .. 31 of this
    // window, read from 16 - a (the lanes >= a) and from 32 - e (< e).
    static const long long window[48] = {
        0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
    v4d s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t x = x0; x < x1; x++) {
        const double v = val[ent[x].i];
        const v4d vv = {v, v, v, v};
        const int a = ent[x].a, e = ent[x].e;
        if (a == 0 && e == kTile) {
            s0 = s0 + vv;
            s1 = s1 + vv;
            s2 = s2 + vv;
            s3 = s3 + vv;
        } else {
            v4di g0, g1, g2, g3, l0, l1, l2, l3;
            const long long* ge = window + 16 - a;
            const long long* lt = window + 32 - e;
            std::memcpy(&g0, ge, sizeof g0);
            std::memcpy(&g1, ge + 4, sizeof g1);
            std::memcpy(&g2, ge + 8, sizeof g2);
            std::memcpy(&g3, ge + 12, sizeof g3);
            std::memcpy(&l0, lt, sizeof l0);
            std::memcpy(&l1, lt + 4, sizeof l1);
            std::memcpy(&l2, lt + 8, sizeof l2);
            std::memcpy(&l3, lt + 12, sizeof l3);
            const v4di vb = (v4di)vv;
            const v4di m0 = vb & g0 & l0, m1 = vb & g1 & l1, m2 = vb & g2 & l2,
                       m3 = vb & g3 & l3;
            s0 = s0 + (v4d)m0;
            s1 = s1 + (v4d)m1;
            s2 = s2 + (v4d)m2;
            s3 = s3 + (v4d)m3;
        }
    }
    const v4d nv = {nd, nd, nd, nd};
    v4d w0, w1, w2, w3;
    LOAD4(w0, w);
    LOAD4(w1, w + 4);
    LOAD4(w2, w + 8);
    LOAD4(w3, w + 12);
    s0 = s0 * w0 / nv;
    s1 = s1 * w1 / nv;
    s2 = s2 * w2 / nv;
    s3 = s3 * w3 / nv;
    STORE4(out, s0);
    STORE4(out + 4, s1);
    STORE4(out + 8, s2);
    STORE4(out + 12, s3);
#else
    double s[kTile];
    for (int j = 0; j < kTile; j++)
        s[j] = 0.0;
    for (std::size_t x = x0; x < x1; x++) {
        const double v = val[ent[x].i];
        for (int j = ent[x].a; j < ent[x].e; j++)
            s[j] = s[j] + v;
    }
    for (int j = 0; j < kTile; j++)
        out[j] = s[j] * w[j] / nd;
#endif
}

// The factors of a panel column: f[y] = f[y] / piv, and d[y] = d[y] - f[y] * dc
// where f[y] is not exactly 0 (those rows are left alone); returns the
// number of such rows.
QORLAB_KERNEL double panel_factors(double* f, double piv, double* d, double dc, int len)
{
    int y = 0;
    double nz = 0.0;
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    const v4d pv = {piv, piv, piv, piv}, dv = {dc, dc, dc, dc}, zero = {0.0, 0.0, 0.0, 0.0};
    for (; y + 4 <= len; y += 4) {
        v4d t, e;
        LOAD4(t, f + y);
        LOAD4(e, d + y);
        t = t / pv;
        STORE4(f + y, t);
        const v4di keep = t == zero;
        const v4d u = e - t * dv;
        const v4di r = ((v4di)e & keep) | ((v4di)u & ~keep);
        STORE4(d + y, r);
        nz += static_cast<double>(4 + keep[0] + keep[1] + keep[2] + keep[3]);
    }
#endif
    for (; y < len; y++) {
        const double t = f[y] / piv;
        f[y] = t;
        if (t == 0.0)
            continue;
        d[y] = d[y] - t * dc;
        nz += 1.0;
    }
    return nz;
}

// The factors alone: f[y] = f[y] / piv; returns the number that are not
// exactly 0.
QORLAB_KERNEL double panel_divide(double* f, double piv, int len)
{
    int y = 0;
    double nz = 0.0;
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    const v4d pv = {piv, piv, piv, piv}, zero = {0.0, 0.0, 0.0, 0.0};
    for (; y + 4 <= len; y += 4) {
        v4d t;
        LOAD4(t, f + y);
        t = t / pv;
        STORE4(f + y, t);
        const v4di keep = t == zero;
        nz += static_cast<double>(4 + keep[0] + keep[1] + keep[2] + keep[3]);
    }
#endif
    for (; y < len; y++) {
        const double t = f[y] / piv;
        f[y] = t;
        if (!(t == 0.0))
            nz += 1.0;
    }
    return nz;
}

// One column of a panel below its pivot: c[y] = c[y] - h * f[y] where f[y]
// is not exactly 0.
QORLAB_KERNEL void panel_column(double* c, const double* f, double h, int len)
{
    int y = 0;
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    const v4d hv = {h, h, h, h}, zero = {0.0, 0.0, 0.0, 0.0};
    for (; y + 4 <= len; y += 4) {
        v4d t, e;
        LOAD4(t, f + y);
        LOAD4(e, c + y);
        const v4di keep = t == zero;
        const v4d u = e - hv * t;
        const v4di r = ((v4di)e & keep) | ((v4di)u & ~keep);
        STORE4(c + y, r);
    }
#endif
    for (; y < len; y++) {
        const double t = f[y];
        if (!(t == 0.0))
            c[y] = c[y] - h * t;
    }
}

// c[y] = c[y] - h * f[y] where f[y] is not exactly 0; with h finite the
// test can go (see column_updates below).
inline void column_update(double* c, const double* f, double h, int len)
{
    if (std::isfinite(h))
        sub_scaled(c, f, h, len);
    else
        panel_column(c, f, h, len);
}

// The largest |y[k]| for k in [0, len) that is a number, 0 when there is
// none: a NaN never wins a comparison, so it is passed over, as in the
// running maximum; the maximum of a set does not depend on the order in
// which it is taken (|x| is never -0), so four lanes give the same value.
QORLAB_KERNEL double abs_max(const double* y, std::size_t len)
{
    std::size_t k = 0;
    double best = 0.0;
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    const v4di mag = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                      0x7fffffffffffffffLL};
    v4d m0 = {0.0, 0.0, 0.0, 0.0}, m1 = m0;
    for (; k + 8 <= len; k += 8) {
        v4d a, b;
        LOAD4(a, y + k);
        LOAD4(b, y + k + 4);
        a = (v4d)((v4di)a & mag);
        b = (v4d)((v4di)b & mag);
        m0 = a > m0 ? a : m0;
        m1 = b > m1 ? b : m1;
    }
    for (int j = 0; j < 4; j++) {
        if (m0[j] > best) best = m0[j];
        if (m1[j] > best) best = m1[j];
    }
#endif
    for (; k < len; k++)
        if (std::fabs(y[k]) > best) best = std::fabs(y[k]);
    return best;
}

// Running sums of two groups of eight lanes side by side: lane j of group
// g (w_g = wa or wb; without wb only group 0) adds w_g[j + t] at step t,
// for t in [0, steps), the sums starting from s and ending in s (sixteen).
// Event e asks for the sum of lane ev_lane[e] just after step ev_step[e]
// (steps non-decreasing, below steps): it goes to out[e].  Each lane is its
// own sequential sum; the eight lanes of a group and step are one load of
// w_g + t.
QORLAB_KERNEL void runs16(const double* wa, const double* wb, int steps, const int* ev_step,
                          const int* ev_lane, int nev, double* s, double* out)
{
#if defined(QORLAB_VECTORS)
    v4d a0, a1, b0, b1;
    LOAD4(a0, s);
    LOAD4(a1, s + 4);
    LOAD4(b0, s + 8);
    LOAD4(b1, s + 12);
    const double* wq = wb != nullptr ? wb : wa;   // group 1 runs along unread without wb
    int t = 0, e = 0;
    for (;;) {
        const int T = e < nev ? ev_step[e] + 1 : steps;
        for (; t < T; t++) {
            v4d x0, x1, y0, y1;
            LOAD4(x0, wa + t);
            LOAD4(x1, wa + t + 4);
            LOAD4(y0, wq + t);
            LOAD4(y1, wq + t + 4);
            a0 = a0 + x0;
            a1 = a1 + x1;
            b0 = b0 + y0;
            b1 = b1 + y1;
        }
        if (e == nev)
            break;
        double now[16];
        STORE4(now, a0);
        STORE4(now + 4, a1);
        STORE4(now + 8, b0);
        STORE4(now + 12, b1);
        for (; e < nev && ev_step[e] == T - 1; e++)
            out[e] = now[ev_lane[e]];
    }
    STORE4(s, a0);
    STORE4(s + 4, a1);
    if (wb != nullptr) {
        STORE4(s + 8, b0);
        STORE4(s + 12, b1);
    }
#else
    int e = 0;
    for (int t = 0; t < steps; t++) {
        for (int j = 0; j < 8; j++) {
            s[j] = s[j] + wa[j + t];
            if (wb != nullptr)
                s[8 + j] = s[8 + j] + wb[j + t];
        }
        for (; e < nev && ev_step[e] == t; e++)
            out[e] = s[ev_lane[e]];
    }
#endif
}

#undef LOAD4
#undef STORE4

const int kPanel = 16;
const int kColumns = 256;

// The delayed updates of one row r (below the panel c0 .. c1-1) for the
// columns k0 .. k0+len-1: every pivot of the panel with a non-zero factor,
// in increasing order.  The factor of row r for pivot c is kept in H_rc.
void panel_row_update(double* H, std::size_t mm, int r, int c0, int c1, int k0, int len)
{
    double* rr = H + static_cast<std::size_t>(r) * mm;
    const int cmax = r < c1 ? r : c1;
    int piv[kPanel];
    int np = 0;
    for (int c = c0; c < cmax; c++)
        if (!(rr[c] == 0.0))
            piv[np++] = c;
    int q = 0;
    for (; q + 4 <= np; q += 4) {
        const int a0 = piv[q], a1 = piv[q + 1], a2 = piv[q + 2], a3 = piv[q + 3];
        sub_scaled4(rr + k0, H + static_cast<std::size_t>(a0) * mm + k0,
                    H + static_cast<std::size_t>(a1) * mm + k0,
                    H + static_cast<std::size_t>(a2) * mm + k0,
                    H + static_cast<std::size_t>(a3) * mm + k0, rr[a0], rr[a1], rr[a2], rr[a3],
                    len);
    }
    for (; q < np; q++)
        sub_scaled(rr + k0, H + static_cast<std::size_t>(piv[q]) * mm + k0, rr[piv[q]], len);
}

// Dense: the factor of row r for pivot c is kept in H_rc (below the
// diagonal, where the plain elimination leaves a value that is never read
// again), so that it moves with its row when rows are swapped.
//
// The columns are eliminated in panels of kPanel.  Factoring a panel
// (columns c0 .. c1-1): pivots, swaps and the updates within the panel's
// columns.  It runs on B, a copy of the panel's columns of rows c0 .. m-1
// held by columns (B[j L + r - c0] = H_r,c0+j, L = m - c0), so that the
// pivot search and the updates of a column run over contiguous memory:
// column k of the rows below pivot c becomes H_rk - H_ck * f_r, each
// element with the operations of the row-by-row loop (a row whose factor
// f_r is exactly 0 keeps its values).  The columns outside the panel are
// not read meanwhile, so their row swaps are applied afterwards in the same
// order (panel_swaps).  Then the panel's own rows get their delayed updates
// right of it (panel_finish, in increasing row order, so that a pivot row's
// segment is final before it is used), and the rows below get theirs
// (below_cols).  Every element thus receives its updates in increasing
// pivot order, each from the same values as in the plain elimination.
//
// With a team, the next panel is factored ahead: once the rows below have
// the updates of the current panel in the next panel's columns, the
// calling thread factors the next panel while the others update the
// columns right of it; it joins them when it is done.

// The pivot of a column f from row x on (rows below `len`): the first row
// with the strictly largest |f[y]|, its magnitude in pv (NaN never wins).
inline int pivot_row(const double* f, int x, int len, double& pv)
{
    int p = x;
    pv = std::fabs(f[x]);
    for (int y = x + 1; y < len; y++) {
        const double v = std::fabs(f[y]);
        if (v > pv) {
            p = y;
            pv = v;
        }
    }
    return p;
}

// Copies of the panel c0 .. c1-1 between H and B (held by columns, rows
// c0 .. m-1), for the rows r0 .. r1-1.
void panel_in(int m, const double* H, int c0, int c1, int r0, int r1, double* B)
{
    const std::size_t mm = static_cast<std::size_t>(m), L = static_cast<std::size_t>(m - c0);
    for (int r = r0; r < r1; r++) {
        const double* rr = H + static_cast<std::size_t>(r) * mm + c0;
        for (int j = 0; j < c1 - c0; j++)
            B[static_cast<std::size_t>(j) * L + static_cast<std::size_t>(r - c0)] = rr[j];
    }
}

void panel_out(int m, double* H, int c0, int c1, int r0, int r1, const double* B)
{
    const std::size_t mm = static_cast<std::size_t>(m), L = static_cast<std::size_t>(m - c0);
    for (int r = r0; r < r1; r++) {
        double* rr = H + static_cast<std::size_t>(r) * mm + c0;
        for (int j = 0; j < c1 - c0; j++)
            rr[j] = B[static_cast<std::size_t>(j) * L + static_cast<std::size_t>(r - c0)];
    }
}

// Factors the panel c0 .. c1-1 held in B (copied in by the caller); false
// when a pivot is not above tau.  perm receives the pivot row of each
// column done (*done of them).  The caller copies the panel back.
bool panel_factor(int m, double* d, int c0, int c1, double tau, double& fl, double* B, int* perm,
                  int* done)
{
    const int L = m - c0, w = c1 - c0;
    // col(j)[x] is H_r,c0+j for the row r = c0 + x.
    auto col = [&](int j) { return B + static_cast<std::size_t>(j) * L; };
    bool ok = true;
    *done = 0;
    for (int c = c0; c < c1; c++) {
        const int x = c - c0;   // the pivot's row and column in B
        double* fc = col(x);
        double pv;
        const int p = pivot_row(fc, x, L, pv);
        if (!(pv > tau)) {
            ok = false;
            break;
        }
        perm[x] = c0 + p;
        *done = x + 1;
        if (p != x) {
            for (int j = 0; j < w; j++) {
                double* cj = col(j);
                const double t = cj[x];
                cj[x] = cj[p];
                cj[p] = t;
            }
            const double t = d[c];
            d[c] = d[c0 + p];
            d[c0 + p] = t;
        }
        if (c == m - 1)
            break;
        const double nz = panel_factors(fc + x + 1, fc[x], d + c + 1, d[c], L - x - 1);
        for (int j = x + 1; j < w; j++) {
            double* cj = col(j);
            column_update(cj + x + 1, fc + x + 1, cj[x], L - x - 1);
        }
        fl += 2.0 * (c1 - c) * nz;
    }
    return ok;
}

// The row swaps of the panel c0 .. c1-1 in the columns ka .. kb-1 outside it.
void panel_swaps(int m, double* H, int c0, int c1, const int* perm, int done, int ka, int kb)
{
    const std::size_t mm = static_cast<std::size_t>(m);
    for (int x = 0; x < done; x++) {
        const int c = c0 + x, p = perm[x];
        if (p == c)
            continue;
        double* rc = H + static_cast<std::size_t>(c) * mm;
        double* rp = H + static_cast<std::size_t>(p) * mm;
        auto swap_range = [&](int k0, int k1) {
            for (int k = k0; k < k1; k++) {
                const double t = rc[k];
                rc[k] = rp[k];
                rp[k] = t;
            }
        };
        swap_range(ka, kb < c0 ? kb : c0);
        swap_range(ka > c1 ? ka : c1, kb);
    }
}

// The delayed updates of the rows r0 .. r1-1 from the pivots of the panel
// c0 .. c1-1, in the columns ka .. kb-1 (right of the panel), in column
// tiles so that the pivot rows stay in cache.
void below_cols(int m, double* H, int c0, int c1, int r0, int r1, int ka, int kb)
{
    const std::size_t mm = static_cast<std::size_t>(m);
    for (int k0 = ka; k0 < kb; k0 += kColumns)
        for (int r = r0; r < r1; r++)
            panel_row_update(H, mm, r, c0, c1, k0, k0 + kColumns < kb ? kColumns : kb - k0);
}

// What follows the factoring of a panel, for the columns ka .. kb-1: its
// row swaps there, then its own rows' delayed updates there (right of it).
void panel_finish(int m, double* H, int c0, int c1, const int* perm, int done, int ka, int kb)
{
    panel_swaps(m, H, c0, c1, perm, done, ka, kb);
    const int a = ka > c1 ? ka : c1;
    if (a < kb)
        for (int r = c0 + 1; r < c1; r++)
            below_cols(m, H, c0, c1, r, r + 1, a, kb);
}

// With a team the elimination runs by columns.  Blocks of kBlock columns
// go round the threads (block k to thread k mod T); each thread works on
// its columns in a column-major array (H itself when it is symmetric, its
// rows being its columns; else a copy), where they stay in its cache for
// the whole elimination.  The right-hand side d is one more column, the
// last block's.  A block is factored by its owner once the pivots of every
// block left of it have been applied to it: the pivots, the swaps within
// the block and the updates of its columns, as in panel_factor; then it is
// published (a counter, release/acquire).  The others apply a published
// block to each column they own right of it: the block's row swaps first,
// then its pivots in increasing order, row c of the block getting the
// updates of the block's pivots above it before it serves as a pivot row
// (block_update).  So every element receives its updates in increasing
// pivot order, each from the same values as in the plain elimination; only
// the moment differs.  The factors stay in their block's columns, which
// nobody writes after publication, in the row order of the end of the
// block's swaps; later swaps move the rows of the columns right of them
// only, which are the only ones still updated.
//
// The critical path is the chain of blocks: each thread brings its next
// block up to date first, block by block as they are published, factors
// and publishes it, and only then catches up its other columns; a thread
// whose next block is more than two blocks ahead reads a block only once
// the next one is out too, so that the owner of the following block does
// not share the fresh block's cache lines with the whole team.  There is
// no barrier: tau = 1e-14 max |H| is known only at the end, so the pivot
// magnitudes are kept and compared with it then (a solve that fails thus
// runs to its end, with whatever values follow a pivot at or below tau,
// and is reported as failed all the same).
//
// The chain needs each block's owner to run: a thread that the system
// takes off its processor stalls the blocks behind its own.  Waiting
// threads therefore block after a short spin (giving their processors
// away), and a solve whose threads waited more than they worked makes the
// call go on with fewer threads (team.h).
const int kBlock = 8;
const int kLine = 16;   // ints or doubles a block's slot: a cache line or two

// y[i] -= h_c * f_c[i] for the pivots c = c0 .. c1-1 in increasing order,
// h_c = x[c], f_c = col(c) + off.  Where every h_c is finite this goes by
// four pivots a pass without the test for f_c[i] == 0: then h_c * f_c[i]
// is a zero and y[i] keeps its value but for the sign of a zero, which
// never reaches d (file comment); a non-finite h_c makes h_c * 0 a NaN, so
// then, and always for d (`masked`), the rows with a zero factor are
// passed over.
template <class Col>
void column_updates(double* y, const Col& col, int c0, int c1, const double* x, int off, int len,
                    bool masked)
{
    for (int c = c0; c < c1 && !masked; c++)
        if (!std::isfinite(x[c])) masked = true;
    if (masked) {
        for (int c = c0; c < c1; c++)
            panel_column(y, col(c) + off, x[c], len);
        return;
    }
    int c = c0;
    for (; c + 4 <= c1; c += 4)
        sub_scaled4(y, col(c) + off, col(c + 1) + off, col(c + 2) + off, col(c + 3) + off, x[c],
                    x[c + 1], x[c + 2], x[c + 3], len);
    for (; c < c1; c++)
        sub_scaled(y, col(c) + off, x[c], len);
}

// The updates of the published block of pivots c0 .. c1-1 (factors in the
// columns col(c0) .. col(c1-1), pivot rows in perm[0 .. c1-c0-1]) in the
// columns j0 .. j1-1 and, when it is given, in d.  The block's rows c0 ..
// c1-1 of these columns form a small tile in which row r gets the updates
// of the pivots above it, all columns side by side (a row whose factor is
// exactly 0 is left alone, as in the plain elimination); below the block
// each column goes on its own.
template <class Col>
void block_update(int m, const Col& col, const int* perm, int c0, int c1, int j0, int j1,
                  double* d)
{
    const int nc = j1 - j0, w = c1 - c0, nx = nc + (d ? 1 : 0);
    auto column = [&](int j) { return j < nc ? col(j0 + j) : d; };
    double tile[kBlock][kBlock + 1];
    for (int j = 0; j < nx; j++) {
        double* x = column(j);
        for (int c = c0; c < c1; c++) {
            const int p = perm[c - c0];
            if (p != c) {
                const double t = x[c];
                x[c] = x[p];
                x[p] = t;
            }
        }
        for (int r = 0; r < w; r++)
            tile[r][j] = x[c0 + r];
    }
    for (int r = 1; r < w; r++)
        for (int c = 0; c < r; c++) {
            const double f = col(c0 + c)[c0 + r];
            if (f == 0.0)
                continue;
            for (int j = 0; j < nx; j++)
                tile[r][j] = tile[r][j] - tile[c][j] * f;
        }
    for (int j = 0; j < nx; j++) {
        double* x = column(j);
        for (int r = 1; r < w; r++)
            x[c0 + r] = tile[r][j];
        if (c1 < m)
            column_updates(x + c1, col, c0, c1, x, c1, m - c1, j == nc);
    }
}

// Factors the block of columns c0 .. c1-1 (brought up to date) in place,
// column by column: column c first gets the block's pivots left of it (as
// block_update gives them to a column right of the block: the factors
// left of c have had the swaps of the pivots up to c - 1, as the column
// now gets them), then its pivot; a pivot's swap goes to the columns done
// so far, the later ones taking it in their turn.  With d (the last block)
// the whole block is applied to d at the end.  The pivot rows go to perm,
// the lowest pivot magnitude to `lowest` (NaN when one is NaN).
template <class Col>
void block_factor(int m, const Col& col, double* d, int c0, int c1, int* perm, double& lowest,
                  double& fl)
{
    for (int c = c0; c < c1; c++) {
        if (c > c0)
            block_update(m, col, perm, c0, c, c, c + 1, nullptr);
        double* fc = col(c);
        double pv;
        const int p = pivot_row(fc, c, m, pv);
        if (!std::isnan(lowest) && !(pv >= lowest))
            lowest = pv;
        perm[c - c0] = p;
        if (p != c)
            for (int j = c0; j <= c; j++) {
                double* cj = col(j);
                const double t = cj[c];
                cj[c] = cj[p];
                cj[p] = t;
            }
        if (c == m - 1)
            break;
        fl += 2.0 * (c1 - c) * panel_divide(fc + c + 1, fc[c], m - c - 1);
    }
    if (d)
        block_update(m, col, perm, c0, c1, c1, c1, d);
}

// Asks for the cache lines of y[0 .. len) ahead of their use.
inline void prefetch_lines(const double* y, int len)
{
#if defined(__GNUC__)
    for (int i = 0; i < len; i += 8)
        __builtin_prefetch(y + i);
#endif
}

// The elimination on a team of T threads (see above).  W: the column-major
// work array, ld >= m doubles a column (a copy of H), or H itself (ld = m)
// when H is symmetric.  perm and next: kLine ints a block (its pivot rows;
// the first block of pivots not yet applied to it); slots: kLine doubles
// per thread, then per block (a thread's max |H|; a block's flops and
// lowest pivot magnitude).  Slots of a cache line keep the threads from
// writing into each other's lines.  U (rows of ldu doubles, 64-byte
// aligned, ldu a multiple of 8) receives the upper triangle by rows, each
// piece as soon as it is final (rows of a block of pivots no longer change
// once that block has been applied), for the back substitution to read
// row by row.
bool team_eliminate(int m, double* H, double* d, const team& tm, int T, double* W,
                    std::size_t ld, int* perm, int* next, double* slots, double* U,
                    std::size_t ldu, row_source* src, std::atomic<int>* unit_done, double& fl)
{
    const int nb = (m + kBlock - 1) / kBlock;
    auto col = [W, ld](int j) { return W + static_cast<std::size_t>(j) * ld; };
    auto first = [](int k) { return k * kBlock; };
    auto end = [m](int k) { return k * kBlock + kBlock < m ? k * kBlock + kBlock : m; };
    std::atomic<int> published{0};
    std::atomic<bool> stop{false};
    // The units of the rows (none without src): handed out in order, each
    // marked done (release) once built; block k waits for the units up to
    // the one of its last row.
    const int nu = src ? src->units : 0;
    std::atomic<int> next_unit{0}, units_built{0};
    for (int u = 0; u < nu; u++)
        new (unit_done + u) std::atomic<int>(0);
    int nt_used = 1;
    // Thread t of a team of nt.
    auto body = [&](const int t, const int nt) {
        if (t == 0) nt_used = nt;
        const std::size_t mm = static_cast<std::size_t>(m);
        auto own = [next](int k) -> int& { return next[kLine * k]; };
        // A block's columns are copied (without symmetry) and scanned for
        // max |H| just before they are first touched.
        double big = 0.0;
        auto scan = [&](int k) {
            if (W != H)
                for (int r = 0; r < m; r++) {
                    const double* hr = H + static_cast<std::size_t>(r) * mm;
                    for (int j = first(k); j < end(k); j++)
                        col(j)[r] = hr[j];
                }
            for (int j = first(k); j < end(k); j++) {
                const double v = abs_max(col(j), mm);
                if (v > big) big = v;
            }
        };
        for (int k = t; k < nb; k += nt)
            own(k) = 0;
        // Builds the next unit of rows; false when none is left.
        auto help = [&]() {
            if (next_unit.load(std::memory_order_relaxed) >= nu)
                return false;
            const int u = next_unit.fetch_add(1, std::memory_order_relaxed);
            if (u >= nu)
                return false;
            src->build(src->ctx, u, t);
            unit_done[u].store(1, std::memory_order_release);
            if (units_built.fetch_add(1, std::memory_order_acq_rel) + 1 == nu && src->timed)
                src->done_at = now_seconds();
            tm.notify();
            return true;
        };
        int seen = 0;   // units 0 .. seen-1 are known to be done
        auto rows_ready = [&](int k) {
            int need = (end(k) - 1) / kUnitRows + 1;
            if (need > nu) need = nu;
            while (seen < need && unit_done[seen].load(std::memory_order_acquire))
                seen++;
            return seen >= need;
        };
        auto halt = [&] {
            stop.store(true, std::memory_order_relaxed);
            tm.notify();
        };
        // Waits until ready(), building rows meanwhile while may_help();
        // false when the call stops.  With nothing to build, the wait spins
        // and then blocks (team.h) until a block is published, a unit is
        // done or the call stops; thread 0 comes back to ask the host
        // every millisecond or so.
        auto wait_until = [&](auto ready, auto may_help) {
            while (!ready()) {
                if (stop.load(std::memory_order_relaxed))
                    return false;
                if (may_help() && help()) {
                    if (t == 0 && tm.poll()) halt();
                    continue;
                }
                if (t == 0 && tm.poll()) {
                    halt();
                    return false;
                }
                const double since = t == 0 ? team_clock() : 0.0;
                tm.wait(t, [&] {
                    return ready() || stop.load(std::memory_order_relaxed) ||
                           (may_help() && next_unit.load(std::memory_order_relaxed) < nu) ||
                           (t == 0 && team_clock() - since > 1e-3);
                });
            }
            return !stop.load(std::memory_order_relaxed);
        };
        // Until block q is published (and q + 1 as well when `lag`), for
        // the thread's block k: rows are built meanwhile while k is not
        // next but one in the chain.
        auto wait_for = [&](int q, bool lag, int k) {
            const int want = lag ? q + 2 : q + 1;
            return wait_until(
                [&] { return published.load(std::memory_order_acquire) >= want; },
                [&] { return published.load(std::memory_order_relaxed) + 2 < k; });
        };
        // Until the rows of block k are built.
        auto wait_rows = [&](int k) {
            return wait_until([&] { return rows_ready(k); }, [] { return true; });
        };
        // Rows r0 .. r1-1 of the block k, final, into U (by rows).
        auto final_rows = [&](int k, int r0, int r1) {
            for (int j = first(k); j < end(k); j++) {
                const double* x = col(j);
                for (int r = r0; r < r1 && r <= j; r++)
                    U[static_cast<std::size_t>(r) * ldu + j] = x[r];
            }
        };
        auto update = [&](int q, int k) {
            const int* pq = perm + kLine * q;
            block_update(m, col, pq, first(q), end(q), first(k), end(k),
                         k == nb - 1 ? d : nullptr);
            final_rows(k, first(q), end(q));
        };
        bool go = true;
        for (int k = t; k < nb && go; k += nt) {
            if (own(k) == 0) {
                if (!wait_rows(k)) {
                    go = false;
                    break;
                }
                scan(k);
            }
            for (int q = own(k); q < k; q++) {
                if (!wait_for(q, q + 2 < k, k)) {
                    go = false;
                    break;
                }
                update(q, k);
            }
            if (!go || (t == 0 && tm.poll())) {
                halt();
                break;
            }
            double* sk = slots + kLine * (nt + k);
            sk[0] = 0.0;
            sk[1] = kInf;
            block_factor(m, col, k == nb - 1 ? d : nullptr, first(k), end(k), perm + kLine * k,
                         sk[1], sk[0]);
            published.store(k + 1, std::memory_order_release);
            tm.notify();
            final_rows(k, first(k), end(k));
            for (int j = k + nt; j < nb; j += nt) {
                if (own(j) == 0) {
                    if (!rows_ready(j))
                        break;   // caught up when its turn comes
                    scan(j);
                }
                for (int q = own(j); q <= k; q++)
                    update(q, j);
                own(j) = k + 1;
            }
        }
        while (!stop.load(std::memory_order_relaxed) && help())
            if (t == 0 && tm.poll()) halt();
        slots[kLine * t] = big;
    };
    tm.run(T, body, worker_team::kElimination);
    if (stop.load() || published.load() < nb)
        return false;
    double hmax = 0.0;
    for (int u = 0; u < nt_used; u++)
        if (slots[kLine * u] > hmax) hmax = slots[kLine * u];
    const double tau = 1e-14 * hmax;
    for (int k = 0; k < nb; k++) {
        const double* sk = slots + kLine * (nt_used + k);
        if (!(sk[1] > tau))
            return false;
        fl += sk[0];
        if (end(k) < m) fl += 2.0 * kBlock * static_cast<double>(m - end(k)) * (m - end(k));
    }
    return true;
}

// Back substitution: d_r = (d_r - sum_{k > r} U_rk d_k) / U_rr, the sum in
// increasing k from +0, U_rk = at(r, k).  ahead(r) may ask for the data of
// row r in advance (the rows of U written by the team are in the other
// threads' caches; the sums themselves are a chain of dependent additions
// that leaves the time to fetch them).
template <class At, class Ahead>
void back_substitute(int m, const At& at, double* d, Ahead ahead)
{
    for (int r = m - 1; r >= 0; r--) {
        if (r >= 2) ahead(r - 2);
        double s = 0.0;
        for (int k = r + 1; k < m; k++)
            s = s + at(r, k) * d[k];
        d[r] = (d[r] - s) / at(r, r);
    }
}

// The team's dense solve (see team_eliminate); src, when given, builds the
// rows of the symmetric H meanwhile.
bool team_solve(int m, double* H, double* d, bool symmetric, const team& tm, int T,
                row_source* src, double* flops)
{
    const std::size_t mm = static_cast<std::size_t>(m);
    const std::size_t ld8 = (mm + 7) & ~static_cast<std::size_t>(7);
    const std::size_t ld = symmetric ? mm : ld8;
    const std::size_t nb = (mm + kBlock - 1) / kBlock;
    const std::size_t nu = src ? static_cast<std::size_t>(src->units) : 0;
    // Aligned: U, then (without symmetry) the copy, then the slots.
    scratch<double> W(8 + ld8 * mm + (symmetric ? 0 : ld * mm) +
                      kLine * (nb + static_cast<std::size_t>(T)));
    scratch<int> ints(2 * kLine * nb);
    scratch<std::atomic<int>> done(nu);
    if (!W.ok() || !ints.ok() || !done.ok())
        return false;
    double* U = W.get();
    while (reinterpret_cast<std::uintptr_t>(U) % 64 != 0)
        U++;
    double* w = symmetric ? H : U + ld8 * mm;
    double* slots = U + ld8 * mm + (symmetric ? 0 : ld * mm);
    double fl = 0.0;
    if (!team_eliminate(m, H, d, tm, T, w, ld, ints.get(), ints.get() + kLine * nb, slots, U,
                        ld8, src, done.get(), fl))
        return false;
    auto row = [U, ld8](int r) { return U + static_cast<std::size_t>(r) * ld8; };
    back_substitute(
        m, [row](int r, int k) { return row(r)[k]; }, d,
        [row, m](int r) { prefetch_lines(row(r) + r, m - r); });
    if (flops) *flops += fl + static_cast<double>(m) * m;
    return true;
}

int dense_threads(int m, const team& tm)
{
    return tm.for_work(static_cast<double>(m) * m * m / 3.0, 85000.0);
}

bool dense_solve(int m, double* H, double* d, bool symmetric, const team& tm, double* flops)
{
    const std::size_t mm = static_cast<std::size_t>(m);
    double fl = 0.0;
    const int T = dense_threads(m, tm);
    if (T > 1)
        return team_solve(m, H, d, symmetric, tm, T, nullptr, flops);
    const double hmax = abs_max(H, mm * mm);
    const double tau = 1e-14 * hmax;
    // The panel by columns.
    scratch<double> B(static_cast<std::size_t>(kPanel) * mm);
    if (!B.ok())
        return false;
    int perm[kPanel];
    int done = 0;
    bool ok = true;
    for (int c0 = 0; c0 < m && ok; c0 += kPanel) {
        const int c1 = c0 + kPanel < m ? c0 + kPanel : m;
        panel_in(m, H, c0, c1, c0, m, B.get());
        ok = !tm.poll() && panel_factor(m, d, c0, c1, tau, fl, B.get(), perm, &done);
        panel_out(m, H, c0, c1, c0, m, B.get());
        panel_finish(m, H, c0, c1, perm, done, 0, m);
        if (c1 < m) {
            fl += 2.0 * kPanel * static_cast<double>(m - c1) * (m - c1);
            if (ok)
                below_cols(m, H, c0, c1, c1, m, c1, m);
        }
    }
    if (!ok)
        return false;
    back_substitute(m, [H, mm](int r, int k) { return H[static_cast<std::size_t>(r) * mm + k]; },
                    d, [](int) {});
    if (flops) *flops += fl + static_cast<double>(m) * m;
    return true;
}

// Banded (see the file comment).  ext[r]: the last column that may be
// non-zero in the row now at position r.
bool band_solve(const newton_system& sys, double* d, int* ext, const team& tm, double* flops)
{
    const int m = sys.m, p = sys.p;
    const std::size_t W = static_cast<std::size_t>(3 * p + 1);
    double* H = sys.H;
    const double hmax = abs_max(H, static_cast<std::size_t>(m) * W);
    const double tau = 1e-14 * hmax;
    // Row r at column c: H[r W + c - r + p].
    auto row = [&](int r) { return H + static_cast<std::size_t>(r) * W + p - r; };
    for (int r = 0; r < m; r++)
        ext[r] = r + p < m ? r + p : m - 1;
    double fl = 0.0;
    for (int c = 0; c < m; c++) {
        if ((c & 1023) == 0 && tm.poll())
            return false;
        const int rl = c + p < m ? c + p : m - 1;
        int piv = c;
        double pv = std::fabs(row(c)[c]);
        for (int r = c + 1; r <= rl; r++) {
            const double v = std::fabs(row(r)[c]);
            if (v > pv) {
                piv = r;
                pv = v;
            }
        }
        if (!(pv > tau))
            return false;
        if (piv != c) {
            const int last = ext[c] > ext[piv] ? ext[c] : ext[piv];
            double* a = row(c);
            double* b = row(piv);
            for (int k = c; k <= last; k++) {
                const double t = a[k];
                a[k] = b[k];
                b[k] = t;
            }
            const int te = ext[c];
            ext[c] = ext[piv];
            ext[piv] = te;
            const double t = d[c];
            d[c] = d[piv];
            d[piv] = t;
        }
        if (c == m - 1)
            break;
        const double* rc = row(c);
        const int last = ext[c];
        for (int r = c + 1; r <= rl; r++) {
            double* rr = row(r);
            const double factor = rr[c] / rc[c];
            if (factor == 0.0)
                continue;
            for (int k = c + 1; k <= last; k++)
                rr[k] = rr[k] - rc[k] * factor;
            d[r] = d[r] - factor * d[c];
            if (last > ext[r]) ext[r] = last;
            fl += 2.0 * (last - c) + 2.0;
        }
    }
    bool finite = true;
    for (int r = m - 1; r >= 0; r--) {
        const double* rr = row(r);
        double s = 0.0;
        if (finite) {
            for (int k = r + 1; k <= ext[r]; k++)
                s = s + rr[k] * d[k];
        } else {
            const int wl = r + 2 * p < m - 1 ? r + 2 * p : m - 1;
            for (int k = r + 1; k < m; k++)
                s = s + (k <= wl ? rr[k] : 0.0) * d[k];
        }
        d[r] = (d[r] - s) / rr[r];
        if (!std::isfinite(d[r]))
            finite = false;
    }
    if (flops) *flops += fl;
    return true;
}

} // namespace

void tile_sums(const tile_entry* ent, std::size_t x0, std::size_t x1, const double* val,
               const double* w, double nd, double* out)
{
    tile_sums_kernel(ent, x0, x1, val, w, nd, out);
}

void running_sums16(const double* wa, const double* wb, int steps, const int* ev_step,
                    const int* ev_lane, int nev, double* s, double* out)
{
    runs16(wa, wb, steps, ev_step, ev_lane, nev, s, out);
}

void add_const(double* y, double v, int len)
{
    if (len >= 16) {
        add_const_long(y, v, len);
        return;
    }
    for (int k = 0; k < len; k++)
        y[k] = y[k] + v;
}

void add_const4(double* y, double h0, double h1, double h2, double h3, int len)
{
    add_const4_long(y, h0, h1, h2, h3, len);
}

bool dense_on_team(int m, const team& tm)
{
    return dense_threads(m, tm) > 1;
}

bool dense_build_solve(int m, double* H, double* d, row_source& src, const team& tm,
                       double* flops)
{
    return team_solve(m, H, d, true, tm, dense_threads(m, tm), &src, flops);
}

bool newton_solve(const newton_system& sys, double* d, int* ext, const team& tm, double* flops)
{
    if (sys.p < 0)
        return dense_solve(sys.m, sys.H, d, sys.symmetric, tm, flops);
    return band_solve(sys, d, ext, tm, flops);
}

} // namespace tb
} // namespace qorlab
