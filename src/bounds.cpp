// bounds.cpp -- lower and upper survival probabilities for interval-censored
// data: the driver of the interval pipeline.
//
// For an interval sample of n observations and query points q, the routine
// bounds the probability that a further value lies strictly beyond q.  It
// runs the pipeline once, on scratch arrays of its own:
//
//   tie-breaking      (merging tolerance 1e-9, the caller's step and flag)
//   mass sharing      the mass vector of the tie-broken sample
//   mass placement    up to 2n + 1 placement triples
//   mass bounds       lower and upper mass beyond q (strict = 0), written
//                     straight into the caller's lower_mass / upper_mass
//   Turnbull          candidate intervals and masses (max_iter 20000,
//                     em_tol 1e-13) on the tie-broken endpoints
//
// and then evaluates each query point, with N = n and D = N + 1:
//
//   TL = sum of Turnbull masses whose left end is > q, TR likewise for the
//        right end (candidates in index order);
//   tb_lower = (TL N) / D,  tb_upper = (TR N + 1) / D
//        -- the Turnbull estimate rescaled so that one unit of mass in
//           n + 1 is left free, below q for the lower and beyond q for the
//           upper bound;
//   count_lower = CL / D, count_upper = (CR + 1) / D, with CL and CR the
//        numbers of tie-broken left and right ends beyond q (reported only);
//   surv_lower = the smaller of lower_mass and tb_lower,
//   surv_upper = the larger of upper_mass and tb_upper,
//        the Turnbull value winning a tie or a NaN.
//
// Every comparison with q is strict and false for NaN, so a NaN query point
// is beyond nothing (TL = TR = CL = CR = 0).
//
// Work.  The per-query sums TL and TR run over the candidates, which
// Turnbull returns in ascending order of both ends, so the candidates
// beyond q form a suffix: query_sums.h skips the comparisons that the order
// decides and runs several query points side by side, each with exactly
// the additions of the plain loop in candidate order.  CL and CR are
// counts, which no order of operations changes: a binary search in sorted
// copies of the tie-broken ends gives them.  Per query point that is
// O(log n) plus the additions themselves, instead of n_tb + n comparisons.
// The query points are split across the threads of ctl in one parallel
// region; every output depends on its own query point only, so the results
// do not depend on the thread count.  When the scratch for this cannot be
// had, the plain loops run instead, with the same results.
//
// Right ends that are NaN are read as +Inf (unbounded above) before the
// pipeline starts.  Tie-breaking and Turnbull treat every non-finite right
// end as unbounded, but mass sharing, placement and the counts compare
// right ends as numbers, where a NaN would be below nothing and beyond
// nothing; mapping it once keeps all stages on the same sample.
#include "fp_env.h"
#include "interval.h"
#include "numeric.h"
#include "qorlab.h"
#include "query_sums.h"

#include <algorithm>
#include <cmath>

namespace qorlab {

namespace {

void fill_outputs_nan(long nq, double* const* outs)
{
    for (int k = 0; k < 10; k++)
        fill_nan(outs[k], nq);
}

// Number of values beyond q (> q, false for NaN) among `count` values
// sorted ascending, none of them NaN.
inline int count_beyond(const double* sorted, int count, double q)
{
    if (std::isnan(q))
        return 0;
    return count - static_cast<int>(std::upper_bound(sorted, sorted + count, q) - sorted);
}

// The non-NaN values of x[0 .. n-1], sorted ascending into out; returns
// their number.
int sorted_numbers(const double* x, int n, double* out)
{
    int m = 0;
    for (int i = 0; i < n; i++)
        if (!std::isnan(x[i]))
            out[m++] = x[i];
    std::sort(out, out + m);
    return m;
}

// Everything of query point i after TL and TR: the counts and the
// formulas, in the order of the plain transcription.
struct query_outputs {
    int nn;
    const double* untied_left;
    const double* untied_right;
    const double* sorted_left;    // null: count by comparing every end
    const double* sorted_right;
    int n_left, n_right;
    const double* query;
    double N, D;
    double* const* outs;          // surv_lower ... tb_beyond_right

    void finish(int i) const
    {
        double* const surv_lower = outs[0];
        double* const surv_upper = outs[1];
        const double* const lower_mass = outs[2];
        const double* const upper_mass = outs[3];
        double* const tb_lower = outs[4];
        double* const tb_upper = outs[5];
        double* const count_lower = outs[6];
        double* const count_upper = outs[7];
        const double TL = outs[8][i];
        const double TR = outs[9][i];
        const double q = query[i];

        tb_lower[i] = (TL * N) / D;
        tb_upper[i] = (TR * N + 1.0) / D;

        int CL = 0, CR = 0;
        if (sorted_left != nullptr) {
            CL = count_beyond(sorted_left, n_left, q);
            CR = count_beyond(sorted_right, n_right, q);
        } else {
            for (int j = 0; j < nn; j++) {
                if (untied_left[j] > q)
                    CL++;
                if (untied_right[j] > q)
                    CR++;
            }
        }
        count_lower[i] = static_cast<double>(CL) / D;
        count_upper[i] = (static_cast<double>(CR) + 1.0) / D;

        surv_lower[i] = lower_mass[i] < tb_lower[i] ? lower_mass[i] : tb_lower[i];
        surv_upper[i] = upper_mass[i] > tb_upper[i] ? upper_mass[i] : tb_upper[i];
    }
    static void call(void* self, int i) { static_cast<const query_outputs*>(self)->finish(i); }
};

} // namespace

bool survival_bounds(const int* n, const double* left, const double* right, const int* exact,
                     const double* step, const int* close_right, const int* n_query,
                     const double* query, double* surv_lower, double* surv_upper,
                     double* lower_mass, double* upper_mass, double* tb_lower,
                     double* tb_upper, double* count_lower, double* count_upper,
                     double* tb_beyond_left, double* tb_beyond_right,
                     const run_control& ctl)
{
    const int nn = *n;
    const int nq = *n_query;
    double* const outs[10] = {surv_lower, surv_upper, lower_mass,  upper_mass,
                              tb_lower,   tb_upper,   count_lower, count_upper,
                              tb_beyond_left, tb_beyond_right};
    // Nothing is written when there are no query points, and no stage has
    // an effect outside this routine's scratch: the work can be skipped.
    if (nq <= 0)
        return true;

    const std::size_t sn = nn > 0 ? static_cast<std::size_t>(nn) : 0;
    scratch<double> untied_left(sn), untied_right(sn), mass(sn + 1);
    scratch<double> place_left(2 * sn + 1), place_right(2 * sn + 1), place_mass(2 * sn + 1);
    scratch<double> tb_left(sn), tb_right(sn), tb_mass(sn);
    if (!untied_left.ok() || !untied_right.ok() || !mass.ok() || !place_left.ok() ||
        !place_right.ok() || !place_mass.ok() || !tb_left.ok() || !tb_right.ok() ||
        !tb_mass.ok()) {
        fill_outputs_nan(nq, outs);
        return false;
    }

    // NaN right ends become +Inf; the caller's array is used as it is when
    // it holds none.
    bool has_nan_right = false;
    for (int i = 0; i < nn; i++)
        if (std::isnan(right[i])) {
            has_nan_right = true;
            break;
        }
    scratch<double> right_copy(has_nan_right ? sn : 0);
    const double* sample_right = right;
    if (has_nan_right) {
        if (!right_copy.ok()) {
            fill_outputs_nan(nq, outs);
            return false;
        }
        const double inf = HUGE_VAL;
        for (int i = 0; i < nn; i++)
            right_copy[i] = std::isnan(right[i]) ? inf : right[i];
        sample_right = right_copy.get();
    }

    const double tol = 1e-9;
    const int strict = 0;
    const int max_iter = 20000;
    const double em_tol = 1e-13;
    int n_place = 0;
    int n_tb = 0;

    bool ok = untie(n, left, sample_right, exact, step, close_right, &tol, untied_left.get(),
                    untied_right.get());
    ok = ok && share(n, untied_left.get(), untied_right.get(), exact, mass.get());
    ok = ok && place(n, untied_left.get(), untied_right.get(), exact, mass.get(), &n_place,
                     place_left.get(), place_right.get(), place_mass.get());
    if (ok)
        mbounds(&n_place, place_left.get(), place_right.get(), place_mass.get(), &strict,
                n_query, query, lower_mass, upper_mass, ctl);
    ok = ok && !ctl.stopped() &&
         turnbull(n, untied_left.get(), untied_right.get(), &max_iter, &em_tol, &n_tb,
                  tb_left.get(), tb_right.get(), tb_mass.get(), ctl);
    if (ctl.stopped()) {
        fill_outputs_nan(nq, outs);
        return true;
    }
    if (!ok) {
        fill_outputs_nan(nq, outs);
        return false;
    }

    bounds_at_queries(nn, untied_left.get(), untied_right.get(), n_tb, tb_left.get(),
                      tb_right.get(), tb_mass.get(), nq, query, outs, ctl);
    return true;
}

void bounds_at_queries(int nn, const double* untied_left, const double* untied_right, int n_tb,
                       const double* tb_left, const double* tb_right, const double* tb_mass,
                       int nq, const double* query, double* const* outs, const run_control& ctl)
{
    if (nq <= 0)
        return;
    const std::size_t sn = nn > 0 ? static_cast<std::size_t>(nn) : 0;
    // Sorted copies of the tie-broken ends for the counts; without them
    // every query point compares all ends.
    scratch<double> sorted_left(sn), sorted_right(sn);
    const bool sorted = sorted_left.ok() && sorted_right.ok();
    query_outputs qo{nn,    untied_left, untied_right, nullptr, nullptr, 0, 0,
                     query, 0.0,         0.0,          outs};
    if (sorted) {
        qo.n_left = sorted_numbers(untied_left, nn, sorted_left.get());
        qo.n_right = sorted_numbers(untied_right, nn, sorted_right.get());
        qo.sorted_left = sorted_left.get();
        qo.sorted_right = sorted_right.get();
    }
    qo.N = static_cast<double>(nn);
    qo.D = qo.N + 1.0;

    const row_sum sums[2] = {{tb_left, tb_mass, n_tb, true, outs[8]},
                             {tb_right, tb_mass, n_tb, true, outs[9]}};
    if (!sums_at_queries(sums, 2, nq, query, &query_outputs::call, &qo, ctl))
        sums_at_queries_plain(sums, 2, nq, query, &query_outputs::call, &qo, ctl);
    if (ctl.stopped())
        fill_outputs_nan(nq, outs);
}

} // namespace qorlab

// C_qor_bounds(n, left, right, exact, step, close_right, n_query, query,
//              surv_lower, surv_upper, lower_mass, upper_mass, tb_lower, tb_upper,
//              count_lower, count_upper, tb_beyond_left, tb_beyond_right)
//   n            in   1   sample size (>= 0)
//   left         in   n   left endpoints (finite)
//   right        in   n   right endpoints; +Inf = unbounded above (NaN read as +Inf)
//   exact        in   n   non-zero: exact observation
//   step         in   1   tie step; not positive: automatic
//   close_right  in   1   non-zero: right ends move above tied exact observations
//   n_query      in   1   Q, number of query points; Q <= 0 writes nothing
//   query        in   Q   query points, any order
//   outputs      out  Q   each of the ten, at indices 0 .. Q-1 only:
//     surv_lower, surv_upper        combined lower / upper survival probability
//     lower_mass, upper_mass        from the placement triples
//     tb_lower, tb_upper            Turnbull, rescaled by N / (N + 1)
//     count_lower, count_upper      from the counts of tie-broken ends beyond q
//     tb_beyond_left, tb_beyond_right  Turnbull mass with left / right end beyond q
// Scratch memory that cannot be had: all ten outputs NaN.
extern "C" void C_qor_bounds(int* n, double* left, double* right, int* exact, double* step,
                             int* close_right, int* n_query, double* query,
                             double* surv_lower, double* surv_upper, double* lower_mass,
                             double* upper_mass, double* tb_lower, double* tb_upper,
                             double* count_lower, double* count_upper,
                             double* tb_beyond_left, double* tb_beyond_right)
{
    qorlab::run_interruptible([&](const qorlab::run_control& ctl) {
        qorlab::survival_bounds(n, left, right, exact, step, close_right, n_query, query,
                                surv_lower, surv_upper, lower_mass, upper_mass, tb_lower,
                                tb_upper, count_lower, count_upper, tb_beyond_left,
                                tb_beyond_right, ctl);
    });
}
