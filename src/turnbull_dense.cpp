// turnbull_dense.cpp -- the dense elimination of the Newton system H d = rhs
// of the refinement, on the calling thread, and the choice of solver.
//
// The system is solved by Gaussian elimination with partial pivoting in a
// fixed order of operations: Hmax = max |H_ab| and tau = 1e-14 Hmax; for
// each column c the pivot is the first row r >= c with the strictly largest
// |H_rc| (failure when it is not above tau), rows c and p are swapped, and
// every row r > c whose factor H_rc / H_cc is not exactly 0 gets
// H_rk -= H_ck * factor (k >= c) and rhs_r -= factor * rhs_c.  Back
// substitution sums H_rk d_k in increasing k from 0.
//
// Dense systems are eliminated in panels of kPanel pivot columns with the
// updates right of a panel delayed and applied, for four rows and eight
// columns at a time, pivot by pivot in registers (sub_scaled_tile): every
// element still gets its updates in increasing pivot order, each from the
// same values, and the trailing matrix passes through the cache once a
// panel rather than once a pivot.  A panel is factored on a copy of its columns held by
// columns.  With a team the elimination goes by columns instead
// (turnbull_team_dense.cpp); banded systems have their own elimination
// (turnbull_band.cpp).
#include "fp_env.h"
#include "turnbull_linalg.h"

#include <cmath>

namespace qorlab {
namespace tb {
namespace {

const int kColumns = 64;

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
bool panel_factor(int m, double* d, int c0, int c1, double tau, double& update_flops, double* B,
                  int* perm, int* done)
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
        const int nonzero = panel_factors(fc + x + 1, fc[x], d + c + 1, d[c], L - x - 1);
        for (int j = x + 1; j < w; j++) {
            double* cj = col(j);
            column_update(cj + x + 1, fc + x + 1, cj[x], L - x - 1);
        }
        update_flops += 2.0 * (c1 - c) * nonzero;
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

// True when the pivot rows c0 .. c1-1 are finite in the columns ka .. kb-1.
bool finite_rows(const double* H, std::size_t mm, int c0, int c1, int ka, int kb)
{
    for (int c = c0; c < c1; c++)
        for (int k = ka; k < kb; k++)
            if (!std::isfinite(H[static_cast<std::size_t>(c) * mm + k]))
                return false;
    return true;
}

// The delayed updates of the rows r0 .. r1-1 from the pivots of the panel
// c0 .. c1-1, in the columns ka .. kb-1 (right of the panel), in column
// tiles so that the pivot rows stay in cache.  Rows below the panel go
// four at a time through a register tile when the pivot rows are finite
// there: a zero factor then changes its row's values only in the sign of a
// zero, which never reaches d (turnbull_band.cpp's file comment), so every
// pivot of the panel is applied; the rows of the panel itself, and every
// row beside pivot rows with an infinity or a NaN, pass over their zero
// factors (panel_row_update).
void below_cols(int m, double* H, int c0, int c1, int r0, int r1, int ka, int kb)
{
    const std::size_t mm = static_cast<std::size_t>(m);
    const bool tiles = r0 >= c1 && r1 - r0 >= 4 && finite_rows(H, mm, c0, c1, ka, kb);
    const int w = c1 - c0;
    for (int k0 = ka; k0 < kb; k0 += kColumns) {
        const int len = k0 + kColumns < kb ? kColumns : kb - k0;
        int r = r0;
        if (tiles)
            for (; r + 4 <= r1; r += 4) {
                double* y = H + static_cast<std::size_t>(r) * mm;
                double h[4 * kPanel];
                for (int c = 0; c < w; c++)
                    for (int q = 0; q < 4; q++)
                        h[4 * c + q] = y[static_cast<std::size_t>(q) * mm + c0 + c];
                sub_scaled_tile(y + k0, y + mm + k0, y + 2 * mm + k0, y + 3 * mm + k0,
                                H + static_cast<std::size_t>(c0) * mm + k0, mm, h, w, len);
            }
        for (; r < r1; r++)
            panel_row_update(H, mm, r, c0, c1, k0, len);
    }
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

bool dense_solve(int m, double* H, double* d, bool symmetric, const fold_context& fc, double* flops)
{
    const std::size_t mm = static_cast<std::size_t>(m);
    double update_flops = 0.0;
    const int T = dense_threads(m, fc);
    if (T > 1)
        return team_solve(m, H, d, symmetric, fc, T, nullptr, flops);
    const double hmax = abs_max(H, mm * mm);
    const double tau = kPivotTolerance * hmax;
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
        ok = !fc.poll() && panel_factor(m, d, c0, c1, tau, update_flops, B.get(), perm, &done);
        panel_out(m, H, c0, c1, c0, m, B.get());
        panel_finish(m, H, c0, c1, perm, done, 0, m);
        if (c1 < m) {
            update_flops += 2.0 * kPanel * static_cast<double>(m - c1) * (m - c1);
            if (ok)
                below_cols(m, H, c0, c1, c1, m, c1, m);
        }
    }
    if (!ok)
        return false;
    back_substitute(m, [H, mm](int r, int k) { return H[static_cast<std::size_t>(r) * mm + k]; },
                    d, [](int) {});
    if (flops) *flops += update_flops + static_cast<double>(m) * m;
    return true;
}

} // namespace

int dense_threads(int m, const fold_context& fc)
{
    return fc.for_work(static_cast<double>(m) * m * m / 3.0, grain::kDenseElimination);
}

bool dense_on_team(int m, const fold_context& fc)
{
    return dense_threads(m, fc) > 1;
}

bool newton_solve(const newton_system& sys, double* d, int* ext, const fold_context& fc, double* flops)
{
    if (sys.p < 0)
        return dense_solve(sys.m, sys.H, d, sys.symmetric, fc, flops);
    return band_solve(sys, d, ext, fc, flops);
}

} // namespace tb
} // namespace qorlab
