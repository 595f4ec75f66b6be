// turnbull_band.cpp -- the banded elimination of the Newton system.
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
#include "turnbull_linalg.h"

#include <cmath>

namespace qorlab {
namespace tb {

// Banded (see the file comment).  ext[r]: the last column that may be
// non-zero in the row now at position r.
bool band_solve(const newton_system& sys, double* d, int* ext, const fold_context& fc, double* flops)
{
    const int m = sys.m, p = sys.p;
    const std::size_t W = static_cast<std::size_t>(3 * p + 1);
    double* H = sys.H;
    const double hmax = abs_max(H, static_cast<std::size_t>(m) * W);
    const double tau = kPivotTolerance * hmax;
    // Row r at column c: H[r W + c - r + p].
    auto row = [&](int r) { return H + static_cast<std::size_t>(r) * W + p - r; };
    for (int r = 0; r < m; r++)
        ext[r] = r + p < m ? r + p : m - 1;
    double update_flops = 0.0;
    for (int c = 0; c < m; c++) {
        if ((c & 1023) == 0 && fc.poll())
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
            update_flops += 2.0 * (last - c) + 2.0;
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
    if (flops) *flops += update_flops;
    return true;
}

} // namespace tb
} // namespace qorlab
