// turnbull_linalg.h -- what the solvers of the Newton system share (private
// to turnbull_kernels.cpp, turnbull_dense.cpp, turnbull_team_dense.cpp and
// turnbull_band.cpp; the rest of the estimator calls newton_solve and
// dense_build_solve of turnbull_impl.h).
#ifndef QORLAB_TURNBULL_LINALG_H
#define QORLAB_TURNBULL_LINALG_H

#include "turnbull_impl.h"

#include <cmath>
#include <cstddef>

namespace qorlab {
namespace tb {

// --- turnbull_kernels.cpp: the elimination's kernels -------------------------

// y[k] = y[k] - x[k] * f for k in [0, len).
void sub_scaled(double* y, const double* x, double f, int len);
// y[k] = (((y[k] - x0[k] * f0) - x1[k] * f1) - x2[k] * f2) - x3[k] * f3 for
// k in [0, len): four row updates in sequence, with one load and store of y.
void sub_scaled4(double* y, const double* x0, const double* x1, const double* x2,
                 const double* x3, double f0, double f1, double f2, double f3, int len);
// A register tile of the trailing updates: for j = 0 .. 3 and k in [0, len),
// y_j[k] = y_j[k] - x_c[k] * h[4 c + j] for c = 0 .. w-1 in increasing c,
// x_c = x + c ldx.  Each element takes its w updates in that order, each a
// multiply and then a subtract, as from w calls of sub_scaled; the tile is
// loaded once and stored once.  Rows of the serial elimination (x_c the
// pivot rows, h their factors) and columns of the team's (x_c the factor
// columns, h the pivot rows' entries) alike.
void sub_scaled_tile(double* y0, double* y1, double* y2, double* y3, const double* x,
                     std::size_t ldx, const double* h, int w, int len);
// The factors of a panel column: f[y] = f[y] / piv, and d[y] = d[y] - f[y] * dc
// where f[y] is not exactly 0 (those rows are left alone); returns the
// number of such rows.
int panel_factors(double* f, double piv, double* d, double dc, int len);
// The factors alone: f[y] = f[y] / piv; returns the number that are not
// exactly 0.
int panel_divide(double* f, double piv, int len);
// One column of a panel below its pivot: c[y] = c[y] - h * f[y] where f[y]
// is not exactly 0.
void panel_column(double* c, const double* f, double h, int len);
// The largest |y[k]| for k in [0, len) that is a number, 0 when there is
// none (a NaN never wins a comparison).
double abs_max(const double* y, std::size_t len);


// c[y] = c[y] - h * f[y] where f[y] is not exactly 0; with h finite the
// test can go (see column_updates, turnbull_team_dense.cpp).
inline void column_update(double* c, const double* f, double h, int len)
{
    if (std::isfinite(h))
        sub_scaled(c, f, h, len);
    else
        panel_column(c, f, h, len);
}

// --- turnbull_dense.cpp: the serial elimination ------------------------------

const int kPanel = 32;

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

// The threads of the dense elimination of m entries (1: serial).
int dense_threads(int m, const fold_context& fc);

// --- turnbull_team_dense.cpp ---------------------------------------------------

// The dense solve on T threads of the team; src, when given, builds the
// rows of the symmetric H meanwhile.
bool team_solve(int m, double* H, double* d, bool symmetric, const fold_context& fc, int T,
                row_source* src, double* flops);

// --- turnbull_band.cpp -----------------------------------------------------------

// The banded solve of sys (p >= 0); ext (m) is scratch.
bool band_solve(const newton_system& sys, double* d, int* ext, const fold_context& fc, double* flops);

} // namespace tb
} // namespace qorlab

#endif
