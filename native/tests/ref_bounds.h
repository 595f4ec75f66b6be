// ref_bounds.h -- plain transcriptions of the survival bounds driver and of
// the two-level bounds: the registered stages called one after another on
// freshly allocated arrays, every formula written out term by term.
#ifndef QORLAB_REF_BOUNDS_H
#define QORLAB_REF_BOUNDS_H

#include "interval.h"
#include "numeric.h"
#include "pipeline_settings.h"
#include "qorlab.h"

#include <cmath>
#include <vector>

namespace ref {

// The ten outputs, one vector each, in the order of qorlab::survival_outputs.
struct SurvivalBounds {
    // Even columns hold lower values and the odd ones after them the upper: 0/1 the combined pair,
    // 2/3 from C_qor_mbounds, 4/5 from the Turnbull masses, 6/7 from plain counts, 8/9 the
    // unscaled Turnbull sums.
    std::vector<double> out[qorlab::survival_outputs::count];

    // Every column `rows` long, filled with `fill`.
    void assign(std::size_t rows, double fill)
    {
        for (auto& v : out) v.assign(rows, fill);
    }
    // The pointers refer to this object's own vectors, so they hold only until a column is resized
    // or the object goes away.
    qorlab::survival_outputs view()
    {
        qorlab::survival_outputs o{};
        for (int k = 0; k < qorlab::survival_outputs::count; k++) o.col[k] = out[k].data();
        return o;
    }
};

// C_qor_bounds with its outputs in `o`.
inline void call_bounds(int n, double* left, double* right, int* exact, double step,
                        int close_right, int n_query, double* query,
                        const qorlab::survival_outputs& o)
{
    C_qor_bounds(&n, left, right, exact, &step, &close_right, &n_query, query, o[0], o[1], o[2],
                 o[3], o[4], o[5], o[6], o[7], o[8], o[9]);
}

// The vectors are taken by value because NaN right ends are overwritten below and the stages take
// mutable pointers.
inline SurvivalBounds bounds(int n, std::vector<double> left, std::vector<double> right,
                             std::vector<int> exact, double step, int close_right,
                             std::vector<double> query)
{
    const int Q = static_cast<int>(query.size());
    SurvivalBounds res;
    for (auto& v : res.out) v.assign(Q > 0 ? Q : 0, 0.0);
    for (auto& x : right)
        if (std::isnan(x)) x = HUGE_VAL;
    // The extra element keeps every array non-empty when n is 0.
    std::vector<double> ul(n + 1), ur(n + 1), mass(n + 1), pl(2 * n + 1), pr(2 * n + 1),
        pm(2 * n + 1), tl(n + 1), tr(n + 1), tm(n + 1);
    double tol = qorlab::pipeline::kTieTolerance;
    int strict = qorlab::pipeline::kStrict ? 1 : 0, max_iter = qorlab::pipeline::kMaxIter,
        n_place = 0, n_tb = 0;
    double em_tol = qorlab::pipeline::kEmTol;
    // Must run first: every later stage and the counts below read the working ends ul and ur, not
    // the raw ones.
    C_qor_untie(&n, left.data(), right.data(), exact.data(), &step, &close_right, &tol,
                ul.data(), ur.data());
    C_qor_share(&n, ul.data(), ur.data(), exact.data(), mass.data());
    C_qor_place(&n, ul.data(), ur.data(), exact.data(), mass.data(), &n_place, pl.data(),
                pr.data(), pm.data());
    int q_count = Q;
    if (Q > 0)
        C_qor_mbounds(&n_place, pl.data(), pr.data(), pm.data(), &strict, &q_count,
                      query.data(), res.out[2].data(), res.out[3].data());
    // Works from the untied ends directly, independently of the shared and placed masses.
    C_qor_turnbull(&n, ul.data(), ur.data(), &max_iter, &em_tol, &n_tb, tl.data(), tr.data(),
                   tm.data());
    const double N = n, D = N + 1.0;
    for (int i = 0; i < Q; i++) {
        const double q = query[i];
        // An interval adds to TL only when it lies wholly beyond q, and to TR as soon as its right
        // end does, so an unbounded one counts in TR for every finite q.
        double TL = 0.0, TR = 0.0;
        for (int j = 0; j < n_tb; j++) {
            if (tl[j] > q) TL = TL + tm[j];
            if (tr[j] > q) TR = TR + tm[j];
        }
        res.out[8][i] = TL;
        res.out[9][i] = TR;
        // With n = 4, TL = 0.5 and TR = 0.75 this gives 2/5 and (3 + 1)/5.
        res.out[4][i] = (TL * N) / D;
        res.out[5][i] = (TR * N + 1) / D;
        int CL = 0, CR = 0;
        for (int j = 0; j < n; j++) {
            if (ul[j] > q) CL = CL + 1;
            if (ur[j] > q) CR = CR + 1;
        }
        res.out[6][i] = static_cast<double>(CL) / D;
        res.out[7][i] = (static_cast<double>(CR) + 1) / D;
        // The combined pair is the wider envelope of columns 2/3 and 4/5; the counts in 6/7 take
        // no part.
        res.out[0][i] = res.out[2][i] < res.out[4][i] ? res.out[2][i] : res.out[4][i];
        res.out[1][i] = res.out[3][i] > res.out[5][i] ? res.out[3][i] : res.out[5][i];
    }
    return res;
}

// P(X >= r) for X binomial(trials, p). The tests on r come first, so r <= 0 gives 1 even at p = 0;
// the tests on p keep log(0) out of the sums.
inline double binomial_upper_tail(int trials, int r, double p)
{
    if (r <= 0) return 1.0;
    if (r > trials) return 0.0;
    if (p <= 0) return 0.0;
    if (p >= 1) return 1.0;
    const double a = std::log(p), b = std::log1p(-p);
    auto t = [&](int j) {
        return std::exp(qorlab::log_choose(trials, j) + static_cast<double>(j) * a +
                        static_cast<double>(trials - j) * b);
    };
    const double N = trials;
    // Sums the side away from the mean, so that a small tail is not lost in 1 - S: for 10 trials
    // and p = 0.3, r = 4 adds j = 4..10, while r = 3 adds j = 0..2 and subtracts.
    if (static_cast<double>(r) > p * N) {
        double S = 0.0;
        for (int j = r; j <= trials; j++) S = S + t(j);
        return 1 < S ? 1.0 : S;
    }
    double S = 0.0;
    for (int j = 0; j <= r - 1; j++) S = S + t(j);
    const double d = 1 - S;
    return d < 0 ? 0.0 : d;
}

// Weights the survival bounds on each cell of [0, 1] by the growth of the binomial tail across
// that cell; lower and upper need r.size() entries.
inline void twolevel(int n, std::vector<double> left, std::vector<double> right, int M,
                     const std::vector<int>& r, int close_right, double* lower, double* upper)
{
    // Seeding both ends guarantees at least one cell and grid[0] = 0.
    std::vector<double> grid = {0.0, 1.0};
    for (int i = 0; i < n; i++) {
        if (0 < left[i] && left[i] < 1) grid.push_back(left[i]);
        if (std::isfinite(right[i]) && 0 < right[i] && right[i] < 1) grid.push_back(right[i]);
    }
    // Only the first n_grid entries are used from here on. Ends 0.2, 0.5, 0.2 give the grid 0,
    // 0.2, 0.5, 1 and the midpoints 0.1, 0.35, 0.75.
    const int n_grid = qorlab::sort_unique_doubles(grid.data(), static_cast<int>(grid.size()));
    const int n_cell = n_grid - 1;
    std::vector<double> mid(n_cell);
    for (int c = 0; c < n_cell; c++) mid[c] = (grid[c] + grid[c + 1]) * 0.5;
    std::vector<int> ue(n + 1);
    std::vector<double> ur(n + 1);
    for (int i = 0; i < n; i++) {
        ue[i] = left[i] == right[i] ? 1 : 0;
        // Equality is tested first, so an exact value above 1 stays as it is; other right ends,
        // infinite and NaN ones included, are capped at 1.
        if (left[i] == right[i]) ur[i] = left[i];
        else if (!std::isfinite(right[i])) ur[i] = 1.0;
        else if (right[i] < 1.0) ur[i] = right[i];
        else ur[i] = 1.0;
    }
    const SurvivalBounds sb = bounds(n, left, std::vector<double>(ur.begin(), ur.begin() + n),
                                     std::vector<int>(ue.begin(), ue.begin() + n), 0.0,
                                     close_right, mid);
    for (std::size_t j = 0; j < r.size(); j++) {
        const int rj = r[j];
        double g = binomial_upper_tail(M, rj, grid[0]);
        double lo = 0, up = 0;
        // g carries the tail at the cell's left edge, so the weights telescope. For M = 2, rj = 1
        // and a cut at 0.5 they are 0.75 and 0.25; lower bounds 0.6 and 0.2 then give 0.45 + 0.05
        // = 0.5.
        for (int c = 0; c < n_cell; c++) {
            const double h = binomial_upper_tail(M, rj, grid[c + 1]);
            lo = lo + sb.out[0][c] * (h - g);
            up = up + (h - g) * sb.out[1][c];
            g = h;
        }
        // The tail at 0 is 1 for rj <= 0, where all weights vanish, and 0 otherwise.
        const double t0 = binomial_upper_tail(M, rj, 0.0);
        lower[j] = lo + t0;
        upper[j] = t0 + up;
        if (lower[j] > 1) lower[j] = 1;
        if (upper[j] > 1) upper[j] = 1;
    }
}

} // namespace ref

#endif
