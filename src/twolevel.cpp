// twolevel.cpp -- lower and upper probabilities for future successes from
// two-level data.
//
// Each of n units carries an interval [left, right] within [0, 1] that
// holds its success probability (equal ends: known exactly).  For m future
// trials and a threshold r, the probability of at least r successes given a
// success probability p is the binomial upper tail T(p) = P(X >= r),
// X ~ Bin(m, p), which rises with p.  Integrating T against a distribution
// G of p gives
//
//   E[T(p)] = T(0) + integral of (1 - G) dT = T(0) + sum over grid cells of
//             P(p beyond the cell's point) (T(right of cell) - T(left of cell)),
//
// a Stieltjes sum over a grid.  The grid holds 0, 1 and every unit endpoint
// strictly inside (0, 1); on each cell the survival probability of p is
// bounded below and above by the interval-censored survival bounds at the
// cell's midpoint (the driver of the interval pipeline, run once on the
// units with unbounded or out-of-range right ends read as 1).  The two sums,
// capped at 1, are the lower and upper probabilities.
//
// T itself is summed on the side of the mean m p that keeps the terms
// small: from r upward when r > m p, otherwise 1 minus the sum below r,
// floored at 0.
#include "fp_env.h"
#include "interval.h"
#include "numeric.h"
#include "qorlab.h"
#include "twolevel.h"

#include <cmath>

namespace {

using qorlab::log_choose;
using qorlab::scratch;

// P(X >= r) for X binomial with `trials` trials and success probability p.
// Tests in this order: r <= 0 gives 1, r > trials gives 0, p <= 0 gives 0,
// p >= 1 gives 1; a NaN p passes them all and gives NaN.  Term j is
//   exp(log choose(trials, j) + j log p + (trials - j) log1p(-p)),
// the exponent evaluated left to right.  lc, when not null, holds
// log_choose(trials, j) for j = 0 .. trials: the same values, computed once
// per call of the routine instead of once per term.
double binomial_upper_tail_lc(int trials, int r, double p, const double* lc)
{
    if (r <= 0)
        return 1.0;
    if (r > trials)
        return 0.0;
    if (p <= 0.0)
        return 0.0;
    if (p >= 1.0)
        return 1.0;
    const double a = std::log(p);
    const double b = std::log1p(-p);
    auto term = [&](int j) {
        const double lcj = lc ? lc[j] : log_choose(trials, j);
        return std::exp(lcj + static_cast<double>(j) * a +
                        static_cast<double>(trials - j) * b);
    };
    const double N = static_cast<double>(trials);
    if (static_cast<double>(r) > p * N) {
        double S = 0.0;
        for (int j = r; j <= trials; j++) {
            S = S + term(j);
            if (j == trials)
                break;   // trials may be INT_MAX: never step past it
        }
        return 1.0 < S ? 1.0 : S;
    }
    double S = 0.0;
    for (int j = 0; j <= r - 1; j++)
        S = S + term(j);
    const double d = 1.0 - S;
    return d < 0.0 ? 0.0 : d;
}

} // namespace

double qorlab::binomial_upper_tail(int trials, int r, double p)
{
    return binomial_upper_tail_lc(trials, r, p, nullptr);
}

// C_qor_twolevel(n, left, right, m, r, n_r, close_right, lower, upper)
//   n            in   1    number of units (>= 0)
//   left         in   n    lower end of each unit's probability interval
//   right        in   n    upper end; not finite = unbounded, read as 1
//   m            in   1    number of future trials M
//   r            in   K    thresholds: at least r[j] successes in M trials
//   n_r          in   1    K, number of thresholds; K <= 0 writes nothing
//   close_right  in   1    handed on to tie-breaking
//   lower        out  K    lower probability per threshold
//   upper        out  K    upper probability per threshold
// Scratch memory that cannot be had: both outputs NaN.
namespace {

void twolevel(const int* n, const double* left, const double* right, const int* m,
              const int* r, const int* n_r, const int* close_right, double* lower,
              double* upper, const qorlab::run_control& ctl)
{
    const int nn = *n;
    const int K = *n_r;
    const int M = *m;
    const std::size_t sn = nn > 0 ? static_cast<std::size_t>(nn) : 0;

    // Grid: 0, 1 and the endpoints strictly inside (0, 1).
    scratch<double> grid(2 * sn + 2);
    scratch<int> unit_exact(sn);
    scratch<double> unit_right(sn);
    if (!grid.ok() || !unit_exact.ok() || !unit_right.ok()) {
        qorlab::fill_nan(lower, K);
        qorlab::fill_nan(upper, K);
        return;
    }
    int count = 0;
    grid[count++] = 0.0;
    grid[count++] = 1.0;
    for (int i = 0; i < nn; i++) {
        if (0.0 < left[i] && left[i] < 1.0)
            grid[count++] = left[i];
        if (qorlab::is_finite(right[i]) && 0.0 < right[i] && right[i] < 1.0)
            grid[count++] = right[i];
    }
    const int n_grid = qorlab::sort_unique_doubles(grid.get(), count);
    int n_cell = n_grid - 1;

    const std::size_t sc = static_cast<std::size_t>(n_cell);
    scratch<double> mid(sc);
    scratch<double> b0(sc), b1(sc), b2(sc), b3(sc), b4(sc), b5(sc), b6(sc), b7(sc), b8(sc),
        b9(sc);
    if (!mid.ok() || !b0.ok() || !b1.ok() || !b2.ok() || !b3.ok() || !b4.ok() || !b5.ok() ||
        !b6.ok() || !b7.ok() || !b8.ok() || !b9.ok()) {
        qorlab::fill_nan(lower, K);
        qorlab::fill_nan(upper, K);
        return;
    }
    for (int c = 0; c < n_cell; c++)
        mid[c] = (grid[c] + grid[c + 1]) * 0.5;

    // The derived interval sample: an exact unit keeps its value as both
    // ends; any other right end is capped at 1 (and read as 1 when it is
    // not finite).  The left ends are the caller's, unchanged.
    for (int i = 0; i < nn; i++) {
        const bool same = left[i] == right[i];
        unit_exact[i] = same ? 1 : 0;
        if (same)
            unit_right[i] = left[i];
        else if (!qorlab::is_finite(right[i]))
            unit_right[i] = 1.0;
        else
            unit_right[i] = right[i] < 1.0 ? right[i] : 1.0;
    }

    const double step = 0.0;
    const bool ok = qorlab::survival_bounds(n, left, unit_right.get(), unit_exact.get(), &step,
                                            close_right, &n_cell, mid.get(), b0.get(),
                                            b1.get(), b2.get(), b3.get(), b4.get(), b5.get(),
                                            b6.get(), b7.get(), b8.get(), b9.get(), ctl);
    if (!ok || ctl.stopped()) {
        qorlab::fill_nan(lower, K);
        qorlab::fill_nan(upper, K);
        return;
    }
    const double* surv_lower = b0.get();
    const double* surv_upper = b1.get();

    // log choose(M, j) for j = 0 .. M, shared by every evaluation of the
    // tail in this call; when the table cannot be had the tail computes
    // each coefficient itself, with the same bits.
    // The table is kept to 2^22 entries (32 MiB); beyond that a threshold
    // costs millions of terms per grid point anyway.
    const bool want_table = K > 0 && M > 0 && M <= (1 << 22);
    scratch<double> lc(want_table ? static_cast<std::size_t>(M) + 1 : 0);
    const double* table = nullptr;
    if (want_table && lc.ok()) {
        for (int j = 0; j <= M; j++)
            lc[j] = log_choose(M, j);
        table = lc.get();
    }

    for (int j = 0; j < K; j++) {
        const int rj = r[j];
        double g = binomial_upper_tail_lc(M, rj, grid[0], table);
        double lo = 0.0, up = 0.0;
        for (int c = 0; c < n_cell; c++) {
            const double h = binomial_upper_tail_lc(M, rj, grid[c + 1], table);
            lo = lo + surv_lower[c] * (h - g);
            up = up + (h - g) * surv_upper[c];
            g = h;
        }
        const double t0 = binomial_upper_tail_lc(M, rj, 0.0, table);
        const double l = lo + t0;
        const double u = t0 + up;
        lower[j] = l > 1.0 ? 1.0 : l;
        upper[j] = u > 1.0 ? 1.0 : u;
    }
}

} // namespace

extern "C" void C_qor_twolevel(int* n, double* left, double* right, int* m, int* r, int* n_r,
                               int* close_right, double* lower, double* upper)
{
    qorlab::run_interruptible([&](const qorlab::run_control& ctl) {
        twolevel(n, left, right, m, r, n_r, close_right, lower, upper, ctl);
    });
}
