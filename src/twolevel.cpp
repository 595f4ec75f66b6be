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
// floored at 0.  All thresholds of a call are evaluated together at each
// grid point (upper_tails_at), so that each binomial term is formed once
// per grid point rather than once per threshold, and each threshold keeps
// its own sums: the bits are those of one threshold at a time.
//
// Interrupts.  A tail may take up to m + 1 terms at each of up to 2n + 3
// grid points, minutes when m is near 2^31; the term loops poll the stop
// check of the call every few thousand terms, and a stopped call returns
// with NaN in both outputs (the registered routine then hands the
// interrupt to R).  Polling only decides whether a loop goes on.
#include "fp_env.h"
#include "interval.h"
#include "numeric.h"
#include "qorlab.h"
#include "twolevel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace {

using qorlab::log_choose;
using qorlab::run_control;

// Binomial terms between two polls of the stop check (some 50 ns each
// without the table of log coefficients, a few with it).
constexpr int kPollTerms = 4096;

inline bool poll_due(long long t) { return (t & (kPollTerms - 1)) == kPollTerms - 1; }

// Term j of the binomial distribution with `trials` trials and success
// probability p (0 < p < 1):
//   exp(log choose(trials, j) + j log p + (trials - j) log1p(-p)),
// the exponent evaluated left to right; lc, when not null, holds
// log_choose(trials, j) for j = 0 .. trials.
struct binomial_term {
    binomial_term(int trials_, double p, const double* lc_)
        : trials(trials_), a(std::log(p)), b(std::log1p(-p)), lc(lc_) {}
    double operator()(int j) const
    {
        const double lcj = lc ? lc[j] : log_choose(trials, j);
        return std::exp(lcj + static_cast<double>(j) * a +
                        static_cast<double>(trials - j) * b);
    }
    int trials;
    double a, b;
    const double* lc;
};

// P(X >= r[u]) for X binomial with `trials` trials and success probability
// p, for every threshold of a call at once: r[0 .. U-1] distinct and
// ascending, T[u] the tail for r[u], each with the bits of its own
// evaluation.  Tests in this order: r <= 0 gives 1, r > trials gives 0,
// p <= 0 gives 0, p >= 1 gives 1; a NaN p passes them all and gives NaN.
// lc, when not null, holds log_choose(trials, j) for j = 0 .. trials: the
// same values, computed once per call of the routine instead of once per
// term.
//
// Below the mean (r <= p M, the complement side) a tail is 1 minus the sum of
// the terms j = 0 .. r - 1 added in increasing j from 0.0, which is the
// running sum of one fold from j = 0 after its r-th term: one pass up to the
// largest such r serves them all.  Above the mean (the direct side) each
// tail is its own sum from j = r up to M, and the partial sums of two
// thresholds have nothing in common; what they share are the terms, each
// formed once and added to the sum of every threshold r <= j, so that every
// threshold still adds t(r), t(r + 1), ..., t(M) in this order from 0.0.
// Since r ascends, the complement side is a prefix of the thresholds inside
// 1 .. M and the direct side the rest.  Each term is formed at most once
// here, so never more terms than the thresholds' own sums would take; the
// additions of the direct side stay one per term and threshold.
//
// The term loops poll the stop check of ctl; once it has stopped, the
// function returns and T is of no use.
void upper_tails_at(int trials, double p, const int* r, int U, const double* lc, double* T,
                    const run_control& ctl)
{
    int lo = 0, hi = U;
    while (lo < hi && r[lo] <= 0)
        T[lo++] = 1.0;
    while (hi > lo && r[hi - 1] > trials)
        T[--hi] = 0.0;
    if (lo == hi)
        return;
    if (p <= 0.0 || p >= 1.0) {
        const double v = p <= 0.0 ? 0.0 : 1.0;
        for (int u = lo; u < hi; u++)
            T[u] = v;
        return;
    }
    const binomial_term term(trials, p, lc);
    const double N = static_cast<double>(trials);
    int split = lo;
    while (split < hi && !(static_cast<double>(r[split]) > p * N))
        split++;

    // Complement side: 1 - (sum below r), floored at 0.
    double S = 0.0;
    int j = 0;
    long long terms = 0;
    for (int u = lo; u < split; u++) {
        for (; j < r[u]; j++) {
            if (poll_due(terms++) && ctl.poll())
                return;
            S = S + term(j);
        }
        const double d = 1.0 - S;
        T[u] = d < 0.0 ? 0.0 : d;
    }

    // Direct side: T[u] accumulates the sum from j = r[u] upward, capped at 1.
    if (split == hi)
        return;
    int active = split;
    for (j = r[split];; j++) {
        if (poll_due(terms++) && ctl.poll())
            return;
        while (active < hi && r[active] == j)
            T[active++] = 0.0;
        const double t = term(j);
        for (int u = split; u < active; u++)
            T[u] = T[u] + t;
        if (j == trials)
            break;   // trials may be INT_MAX: never step past it
    }
    for (int u = split; u < hi; u++)
        T[u] = 1.0 < T[u] ? 1.0 : T[u];
}

// Room for the thresholds of one pass over the grid.  Thresholds are
// independent of each other, so a call's thresholds may be taken in chunks
// of any size with the same bits: the whole call at once when its scratch
// can be had, otherwise chunks of kStackThresholds in buffers on the stack.
struct threshold_room {
    std::uint64_t* keys;
    int* distinct;
    int* slot;
    double *g, *h, *lo, *up;
    int cap;
};

constexpr int kStackThresholds = 64;

// lower[j] and upper[j] for the thresholds r[0 .. K-1], 0 < K <= room.cap:
// the thresholds sorted and without repeats (repeated thresholds share one
// evaluation; the results depend on r alone), every tail at one grid point
// formed for all of them at once (upper_tails_at), the grid taken in order,
// and each threshold with its own Stieltjes sums, so that it sees exactly
// the operations of a loop over the grid of its own.
void thresholds_pass(int M, const double* grid, int n_cell, const double* surv_lower,
                     const double* surv_upper, const double* table, const int* r, int K,
                     const threshold_room& room, double* lower, double* upper,
                     const run_control& ctl)
{
    std::uint64_t* const keys = room.keys;
    for (int j = 0; j < K; j++)
        keys[j] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(r[j]) ^ 0x80000000u)
                      << 32 |
                  static_cast<std::uint32_t>(j);
    std::sort(keys, keys + K);
    int U = 0;
    for (int p = 0; p < K; p++) {
        const int rj = static_cast<int>(static_cast<std::uint32_t>(keys[p] >> 32) ^ 0x80000000u);
        if (U == 0 || room.distinct[U - 1] != rj)
            room.distinct[U++] = rj;
        room.slot[static_cast<std::uint32_t>(keys[p])] = U - 1;
    }
    const int* rs = room.distinct;
    double* gp = room.g;
    double* hp = room.h;
    double* const lo = room.lo;
    double* const up = room.up;
    upper_tails_at(M, grid[0], rs, U, table, gp, ctl);
    for (int u = 0; u < U; u++) {
        lo[u] = 0.0;
        up[u] = 0.0;
    }
    for (int c = 0; c < n_cell; c++) {
        ctl.progress().step(c);
        upper_tails_at(M, grid[c + 1], rs, U, table, hp, ctl);
        if (ctl.stopped())
            return;
        for (int u = 0; u < U; u++) {
            lo[u] = lo[u] + surv_lower[c] * (hp[u] - gp[u]);
            up[u] = up[u] + (hp[u] - gp[u]) * surv_upper[c];
        }
        std::swap(gp, hp);   // g = h
    }
    upper_tails_at(M, 0.0, rs, U, table, hp, ctl);   // t0
    if (ctl.stopped())
        return;
    for (int u = 0; u < U; u++) {
        const double l = lo[u] + hp[u];
        const double v = hp[u] + up[u];
        lo[u] = l > 1.0 ? 1.0 : l;
        up[u] = v > 1.0 ? 1.0 : v;
    }
    for (int j = 0; j < K; j++) {
        lower[j] = lo[room.slot[j]];
        upper[j] = up[room.slot[j]];
    }
}

bool no_result(int K, double* lower, double* upper)
{
    qorlab::fill_nan(lower, K);
    qorlab::fill_nan(upper, K);
    return false;
}

} // namespace

namespace qorlab {

double binomial_upper_tail(int trials, int r, double p)
{
    double T;
    upper_tails_at(trials, p, &r, 1, nullptr, &T, run_control());
    return T;
}

bool twolevel(int nn, const double* left, const double* right, int M, const int* r, int K,
              bool close_right, double* lower, double* upper, const run_control& ctl)
{
    if (K <= 0)
        return true;   // nothing to write
    const std::size_t sn = nn > 0 ? static_cast<std::size_t>(nn) : 0;

    // Grid: 0, 1 and the endpoints strictly inside (0, 1).
    scratch<double> grid(2 * sn + 2);
    scratch<int> unit_exact(sn);
    scratch<double> unit_right(sn);
    if (!grid.ok() || !unit_exact.ok() || !unit_right.ok())
        return no_result(K, lower, upper);
    int count = 0;
    grid[count++] = 0.0;
    grid[count++] = 1.0;
    for (int i = 0; i < nn; i++) {
        if (0.0 < left[i] && left[i] < 1.0)
            grid[count++] = left[i];
        if (is_finite(right[i]) && 0.0 < right[i] && right[i] < 1.0)
            grid[count++] = right[i];
    }
    const int n_grid = sort_unique_doubles(grid.get(), count);
    const int n_cell = n_grid - 1;

    // The cell midpoints and the survival bounds there, one block.
    const std::size_t sc = static_cast<std::size_t>(n_cell);
    scratch<double> mid(sc), bounds(survival_outputs::count * sc);
    if (!mid.ok() || !bounds.ok())
        return no_result(K, lower, upper);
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
        else if (!is_finite(right[i]))
            unit_right[i] = 1.0;
        else
            unit_right[i] = right[i] < 1.0 ? right[i] : 1.0;
    }

    const survival_outputs sb = survival_outputs::in_block(bounds.get(), sc);
    const bool ok = survival_bounds(nn, left, unit_right.get(), unit_exact.get(), 0.0,
                                    close_right, n_cell, mid.get(), sb, ctl);
    if (!ok || ctl.stopped())
        return no_result(K, lower, upper);
    ctl.progress().stage(stage::twolevel, n_cell);

    // log choose(M, j) for j = 0 .. M, shared by every evaluation of the
    // tail in this call; when the table cannot be had the tail computes
    // each coefficient itself, with the same bits.
    // The table is kept to 2^22 entries (32 MiB); beyond that a threshold
    // costs millions of terms per grid point anyway.
    const bool want_table = M > 0 && M <= (1 << 22);
    scratch<double> lc(want_table ? static_cast<std::size_t>(M) + 1 : 0);
    const double* table = nullptr;
    if (want_table && lc.ok()) {
        for (int j = 0; j <= M; j++) {
            if (poll_due(j) && ctl.poll())
                return no_result(K, lower, upper);
            lc[j] = log_choose(M, j);
        }
        table = lc.get();
    }

    // All thresholds in one pass when their scratch can be had, otherwise
    // in chunks on the stack.
    const std::size_t sk = static_cast<std::size_t>(K);
    scratch<std::uint64_t> keys(sk);
    scratch<int> distinct(sk), slot(sk);
    scratch<double> g(sk), h(sk), lo(sk), up(sk);
    threshold_room room{keys.get(), distinct.get(), slot.get(), g.get(), h.get(),
                        lo.get(),   up.get(),       K};
    std::uint64_t s_keys[kStackThresholds];
    int s_distinct[kStackThresholds], s_slot[kStackThresholds];
    double s_g[kStackThresholds], s_h[kStackThresholds], s_lo[kStackThresholds],
        s_up[kStackThresholds];
    if (!keys.ok() || !distinct.ok() || !slot.ok() || !g.ok() || !h.ok() || !lo.ok() ||
        !up.ok())
        room = threshold_room{s_keys, s_distinct, s_slot, s_g, s_h, s_lo, s_up, kStackThresholds};
    for (int j0 = 0; j0 < K;) {
        const int k = K - j0 < room.cap ? K - j0 : room.cap;
        thresholds_pass(M, grid.get(), n_cell, sb[survival_outputs::surv_lower],
                        sb[survival_outputs::surv_upper], table, r + j0, k, room, lower + j0,
                        upper + j0, ctl);
        if (ctl.stopped())
            return no_result(K, lower, upper);
        j0 += k;
    }
    return true;
}

} // namespace qorlab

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
extern "C" void C_qor_twolevel(int* n, double* left, double* right, int* m, int* r, int* n_r,
                               int* close_right, double* lower, double* upper)
{
    qorlab::run_interruptible([&](const qorlab::run_control& ctl) {
        qorlab::twolevel(*n, left, right, *m, r, *n_r, *close_right != 0, lower, upper, ctl);
    });
}
