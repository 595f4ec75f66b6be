// turnbull.cpp -- Turnbull's nonparametric maximum-likelihood estimate of the
// distribution behind an interval-censored sample.
//
// Observation i is known to lie in [left_i, r_i], where r_i is its right end
// or, when that is not finite (+-Inf, NaN: unbounded above), the ceiling
// R = 3 M + 1 with M the largest of 0, every left end and every finite right
// end.  The estimate lives on the candidate intervals (Turnbull's innermost
// intervals): a pair (f, g) of a distinct left end f and the smallest
// distinct working right end g >= f, kept when no left end lies in (f, g]
// and some observation contains [f, g].  The candidates are disjoint and
// ascending in both ends, at most one per distinct left end, so there are
// at most n of them.  Observation i covers candidate k when
// left_i <= tb_left_k and tb_right_k <= r_i.
//
// The masses w_k maximise  sum_i log P_i  with  P_i = sum_{k covered by i} w_k,
// over w >= 0 with sum w = 1, in three stages:
//
//   1. EM (the self-consistency step  w_k <- w_k (1/n) sum_{i covers k} 1/P_i,
//      then renormalised) from uniform masses, at most min(max_iter, 2000)
//      updates, stopping once no mass moves by 1e-10 or more;
//   2. a Newton refinement over an active set of candidates on the
//      Lagrangian  sum_i log P_i - n sum_a w_a  (see turnbull_refine);
//   3. only when the refinement gives up: EM again from the masses of
//      stage 1, at most max_iter updates, stopping below em_tol.
//
// Finally unbounded candidates (right end at the ceiling) get +Inf as their
// right end.
//
// Exactness.  The order of every floating-point operation is fixed: every
// sum runs in increasing index order from 0 (the gradient from -n), every
// running maximum or minimum replaces its value only when the new one is
// strictly greater or smaller.  For speed the covering relation is held as
// one contiguous range of candidates per observation (the candidates are
// disjoint and ascending, so the candidates an observation covers are
// consecutive), and the refinement keeps, per observation, the active-list
// positions that it covers, in ascending order.  Sums over "the candidates
// that i covers" and "the observations that cover k" then visit exactly the
// same terms in the same order as the plain double loops with their
// covering tests; the native test suite compares the two bit for bit.
// The Hessian is built in small units of rows and the elimination delays
// the updates right of each panel of pivots (on a team: goes by blocks of
// columns, each block eliminated once the rows that write it are built);
// both keep, for every element, the same operations in the same order.  The parts:
// turnbull_kernels.cpp (kernels), turnbull_dense.cpp,
// turnbull_team_dense.cpp and turnbull_band.cpp (solvers), turnbull_em.cpp
// (EM), turnbull_active.cpp, turnbull_derivs.cpp, turnbull_structured.cpp
// and turnbull_refine.cpp (refinement); this file selects the candidates
// and runs the stages.
//
// Threads and interrupts.  The folds over independent elements run on the
// threads of the run control, with the same bits for every thread count
// (turnbull_impl.h); the calling thread polls the stop check once per EM
// update, refinement iteration and elimination panel or block, and while
// it waits for the team.  A stopped call
// releases its scratch and returns with n_tb = 0.
//
// Memory.  Beyond the O(n + count) arrays, the EM passes take a plan of
// about pairs / 16 entries (turnbull_em.cpp).  On an active list where
// every observation covers one entry or every entry from some entry on
// (right-censored data) the refinement keeps O(n + count) numbers: the
// covered positions as a range per observation and the Newton system as a
// diagonal and one value per row (turnbull_structured.cpp).  Otherwise the
// Hessian takes m x m doubles for the current active-list length m, or
// m (3p + 1) when it is banded with bandwidth p (m for exact data, where it
// is diagonal); it is re-taken, geometrically larger, only when it is
// outgrown.  A dense system eliminated on the team takes about m x m
// doubles more during the solve (its upper triangle by rows, for the back
// substitution).  The coverage lists of the refinement take about 20 bytes
// per (observation, active entry) pair.  Both are taken only within fixed
// budgets (turnbull_structured.h: 16 m^2 bytes and 20 bytes a pair, each
// within 256 MiB), the same on every machine; beyond them the refinement
// fails and the fallback EM pass gives the result.
//
// Edge cases.
//   n <= 0: n_tb = 0, nothing else written.
//   No observation with left end <= working right end: n_tb = 0.
//   An observation with left end above its working right end covers no
//     candidate: its P_i is floored at 1e-300 in EM (it moves no mass), the
//     refinement fails at once and the fallback EM pass gives the result.
//   NaN left end: left out of the candidate left ends (no NaN reaches the
//     sort); its observation covers nothing (every comparison with NaN is
//     false) and is treated like the previous case.  Its right end still
//     takes part in the candidate selection as a working right end.
//   max_iter <= 0: no EM update; the refinement starts from uniform masses
//     and, if it fails, the uniform masses are the result.
//   Scratch memory of the estimator that cannot be had: n_tb = -1 and NaN in
//     the n entries of tb_left, tb_right and tb_mass.  Scratch memory of the
//     refinement that cannot be had: the refinement fails (fallback EM).
#include "fp_env.h"
#include "interval.h"
#include "numeric.h"
#include "qorlab.h"
#include "turnbull_impl.h"

#include <algorithm>
#include <cmath>

namespace qorlab {

namespace {

// The candidates [f, g] into tb_left, tb_right (at most n); returns their
// number.  r: the working right ends; lsort, rsort, reach (n): scratch.
int find_candidates(int n, const double* left, const double* r, double* lsort, double* rsort,
                    double* reach, double* tb_left, double* tb_right)
{
    using tb::kInf;
    // Distinct left ends (NaN left out) and distinct working right ends.
    int nl0 = 0;
    for (int i = 0; i < n; i++)
        if (!std::isnan(left[i]))
            lsort[nl0++] = left[i];
    for (int i = 0; i < n; i++)
        rsort[i] = r[i];
    const int nl = sort_unique_doubles(lsort, nl0);
    const int nr = sort_unique_doubles(rsort, n);

    // reach[p] = the largest working right end among the observations whose
    // left end is at most lsort[p] (-Inf when there is none): some
    // observation contains [f, g] with f = lsort[p] exactly when g <= reach[p].
    for (int p = 0; p < nl; p++)
        reach[p] = -kInf;
    for (int i = 0; i < n; i++) {
        if (std::isnan(left[i]))
            continue;
        // the p with lsort[p] == left[i]
        const int p = static_cast<int>(std::lower_bound(lsort, lsort + nl, left[i]) - lsort);
        if (r[i] > reach[p]) reach[p] = r[i];
    }
    for (int p = 1; p < nl; p++)
        if (reach[p - 1] > reach[p]) reach[p] = reach[p - 1];

    // Candidates: for each distinct left end f the smallest distinct working
    // right end g >= f, when no left end lies in (f, g] and some
    // observation contains [f, g].
    int count = 0;
    int q = 0;
    for (int p = 0; p < nl; p++) {
        const double f = lsort[p];
        while (q < nr && rsort[q] < f)
            q++;
        if (q == nr)
            break;
        const double g = rsort[q];
        if (p + 1 < nl && lsort[p + 1] <= g)
            continue;
        if (!(g <= reach[p]))
            continue;
        if (count == n)
            continue;
        tb_left[count] = f;
        tb_right[count] = g;
        count++;
    }
    return count;
}

// Covering ranges: i covers k exactly for lo[i] <= k < hi[i], because
// both ends of the candidates ascend strictly.
void covering_ranges(int n, int count, const double* left, const double* r,
                     const double* tb_left, const double* tb_right, int* lo, int* hi)
{
    for (int i = 0; i < n; i++) {
        const double li = left[i], ri = r[i];
        // first k with left[i] <= tb_left[k], first k with !(tb_right[k] <= r[i])
        lo[i] = static_cast<int>(
            std::partition_point(tb_left, tb_left + count, [li](double x) { return !(li <= x); }) -
            tb_left);
        hi[i] = static_cast<int>(
            std::partition_point(tb_right, tb_right + count, [ri](double x) { return x <= ri; }) -
            tb_right);
    }
}

} // namespace

counted turnbull_with(int n, const double* left, const double* right, int max_iter,
                      double em_tol, double* tb_left, double* tb_right, double* tb_mass,
                      const run_control& ctl, const tb::options& opt)
{
    tb::stage_profile* prof = opt.prof;
    using tb::kInf;
    const double t_start = prof ? team_clock() : 0.0;
    if (n <= 0)
        return {true, 0};
    ctl.progress().stage(stage::turnbull_support);
    const std::size_t nn = static_cast<std::size_t>(n);
    scratch<double> r(nn), lsort(nn), rsort(nn), inv(nn), u(nn), reach(nn);
    scratch<int> lo(nn), hi(nn), by_len(nn);
    if (!r.ok() || !lsort.ok() || !rsort.ok() || !inv.ok() || !u.ok() || !reach.ok() ||
        !lo.ok() || !hi.ok() || !by_len.ok()) {
        fill_nan(tb_left, n);
        fill_nan(tb_right, n);
        fill_nan(tb_mass, n);
        return {false, -1};
    }

    // Ceiling and working right ends.
    double M = 0.0;
    for (int i = 0; i < n; i++) {
        if (left[i] > M) M = left[i];
        if (is_finite(right[i]) && right[i] > M) M = right[i];
    }
    const double R = 3.0 * M + 1.0;
    for (int i = 0; i < n; i++)
        r[i] = is_finite(right[i]) ? right[i] : R;

    // The candidates.
    const int count =
        find_candidates(n, left, r.get(), lsort.get(), rsort.get(), reach.get(), tb_left, tb_right);
    if (count == 0)
        return {true, 0};

    covering_ranges(n, count, left, r.get(), tb_left, tb_right, lo.get(), hi.get());
    long long pairs = 0;
    for (int i = 0; i < n; i++)
        if (lo[i] < hi[i]) pairs += hi[i] - lo[i];
    const tb::Coverage cv{n, count, lo.get(), hi.get(), by_len.get(), pairs};
    for (int i = 0; i < n; i++)
        by_len[i] = i;
    stable_sort_by(by_len.get(), n, [&cv](const int& a, const int& b) {
        const int la = tb::covered(cv, a), lb = tb::covered(cv, b);
        return (la > lb) - (lb > la);
    });

    for (int k = 0; k < count; k++)
        tb_mass[k] = 1.0 / static_cast<double>(count);
    tb::fold_context fc;
    fc.threads = usable_threads(ctl.threads);
    fc.ctl = &ctl;
    fc.prof = prof;
    fc.eager = opt.eager_threads;
    // The caller's team, else one of this call's own (which, with eager
    // threads, keeps all its threads: the tests exercise a given count).
    team_scope crew(ctl.workers, fc.threads, !opt.eager_threads);
    fc.crew = &crew.get();
    if (prof) prof->threads = fc.threads;
    const tb::em_scratch es{inv.get(), u.get()};
    double t0 = prof ? team_clock() : 0.0;
    ctl.progress().stage(stage::turnbull_em, max_iter < 2000 ? max_iter : 2000);
    const long first = tb::em_pass(cv, tb_mass, es, max_iter < 2000 ? max_iter : 2000, 1e-10, fc);
    double t1 = prof ? team_clock() : 0.0;
    ctl.progress().stage(stage::turnbull_refine);
    const bool refined = !ctl.stopped() && tb::refine(cv, tb_mass, es, fc);
    double t2 = prof ? team_clock() : 0.0;
    long fallback = 0;
    if (!refined && !ctl.stopped()) {
        ctl.progress().stage(stage::turnbull_fallback, max_iter);
        fallback = tb::em_pass(cv, tb_mass, es, max_iter, em_tol, fc);
    }
    if (prof) {
        const double t3 = team_clock();
        const double per_update = 2.0 * static_cast<double>(pairs) + 4.0 * count + 2.0 * n;
        prof->first_em += t1 - t0;
        prof->fallback += t3 - t2;
        prof->em_updates_first += first;
        prof->em_updates_fallback += fallback;
        prof->flops_em += per_update * static_cast<double>(first + fallback);
        prof->total += t3 - t_start;
    }
    if (ctl.stopped())
        return {true, 0};

    for (int k = 0; k < count; k++)
        if (tb_right[k] >= R)
            tb_right[k] = kInf;
    return {true, count};
}

counted turnbull(int n, const double* left, const double* right, int max_iter, double em_tol,
                 double* tb_left, double* tb_right, double* tb_mass, const run_control& ctl)
{
    return turnbull_with(n, left, right, max_iter, em_tol, tb_left, tb_right, tb_mass, ctl,
                         tb::options());
}

} // namespace qorlab

// C_qor_turnbull(n, left, right, max_iter, em_tol, n_tb, tb_left, tb_right, tb_mass)
//   n         in   1        number of observations
//   left      in   n        left ends
//   right     in   n        right ends; not finite (+-Inf, NaN) = unbounded above
//   max_iter  in   1        EM limit: min(max_iter, 2000) updates before the
//                           refinement, max_iter in the fallback pass
//   em_tol    in   1        threshold of the fallback EM pass
//   n_tb      out  1        number of candidate intervals (-1: no scratch memory)
//   tb_left   out  room n   left ends of the candidates, ascending
//   tb_right  out  room n   right ends, +Inf for an unbounded candidate
//   tb_mass   out  room n   estimated masses, summing to 1
// Entries at n_tb and beyond are unspecified: without scratch memory all n
// are NaN, and a stopped call (n_tb = 0, the host then raises the
// interrupt) may have written the candidates and masses it had so far.
extern "C" void C_qor_turnbull(int* n, double* left, double* right, int* max_iter,
                               double* em_tol, int* n_tb, double* tb_left, double* tb_right,
                               double* tb_mass)
{
    qorlab::run_interruptible([&](const qorlab::run_control& ctl) {
        *n_tb = qorlab::turnbull(*n, left, right, *max_iter, *em_tol, tb_left, tb_right, tb_mass,
                                 ctl).count;
    });
}
