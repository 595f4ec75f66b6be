// survival_bounds.cpp -- lower and upper survival probabilities for interval-censored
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
// do not depend on the thread count.
//
// Right ends that are NaN are read as +Inf (unbounded above) before the
// pipeline starts.  Tie-breaking and Turnbull treat every non-finite right
// end as unbounded, but mass sharing, placement and the counts compare
// right ends as numbers, where a NaN would be below nothing and beyond
// nothing; mapping it once keeps all stages on the same sample.
#include "fp_env.h"
#include "interval.h"
#include "numeric.h"
#include "pipeline_settings.h"
#include "qorlab.h"
#include "query_sums.h"

#include <algorithm>
#include <cmath>

namespace qorlab {

namespace {

void fill_outputs_nan(int nq, const survival_outputs& out)
{
    for (int k = 0; k < survival_outputs::count; k++)
        fill_nan(out[k], nq);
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
    const double* sorted_left;
    const double* sorted_right;
    int n_left, n_right;
    const double* query;
    double N, D;
    survival_outputs out;

    void finish(int i) const
    {
        using so = survival_outputs;
        const double TL = out[so::tb_beyond_left][i];
        const double TR = out[so::tb_beyond_right][i];
        const double q = query[i];
        double* const tb_lower = out[so::tb_lower];
        double* const tb_upper = out[so::tb_upper];
        const double* const lower_mass = out[so::lower_mass];
        const double* const upper_mass = out[so::upper_mass];

        tb_lower[i] = (TL * N) / D;
        tb_upper[i] = (TR * N + 1.0) / D;

        const int CL = count_beyond(sorted_left, n_left, q);
        const int CR = count_beyond(sorted_right, n_right, q);
        out[so::count_lower][i] = static_cast<double>(CL) / D;
        out[so::count_upper][i] = (static_cast<double>(CR) + 1.0) / D;

        out[so::surv_lower][i] = lower_mass[i] < tb_lower[i] ? lower_mass[i] : tb_lower[i];
        out[so::surv_upper][i] = upper_mass[i] > tb_upper[i] ? upper_mass[i] : tb_upper[i];
    }
    static void call(void* self, int i) { static_cast<const query_outputs*>(self)->finish(i); }
};

} // namespace

bool survival_bounds(int nn, const double* left, const double* right, const int* exact,
                     double step, bool close_right, int nq, const double* query,
                     const survival_outputs& out, const run_control& ctl)
{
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
        fill_outputs_nan(nq, out);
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
            fill_outputs_nan(nq, out);
            return false;
        }
        const double inf = HUGE_VAL;
        for (int i = 0; i < nn; i++)
            right_copy[i] = std::isnan(right[i]) ? inf : right[i];
        sample_right = right_copy.get();
    }

    // The pipeline's fixed settings (pipeline_settings.h).
    const double tol = pipeline::kTieTolerance;
    const bool strict = pipeline::kStrict;
    const int max_iter = pipeline::kMaxIter;
    const double em_tol = pipeline::kEmTol;

    bool ok = untie(nn, left, sample_right, exact, step, close_right, tol, untied_left.get(),
                    untied_right.get(), ctl);
    ok = ok && !ctl.stopped() &&
         share(nn, untied_left.get(), untied_right.get(), exact, mass.get(), ctl);
    counted rows{false, -1};
    if (ok && !ctl.stopped())
        rows = place(nn, untied_left.get(), untied_right.get(), mass.get(), place_left.get(),
                     place_right.get(), place_mass.get(), ctl);
    ok = ok && rows.ok;
    if (ok && !ctl.stopped())
        mbounds(rows.count, place_left.get(), place_right.get(), place_mass.get(), strict, nq,
                query, out[survival_outputs::lower_mass], out[survival_outputs::upper_mass], ctl);
    counted tb{false, -1};
    if (ok && !ctl.stopped())
        tb = turnbull(nn, untied_left.get(), untied_right.get(), max_iter, em_tol, tb_left.get(),
                      tb_right.get(), tb_mass.get(), ctl);
    ok = ok && tb.ok;
    if (ctl.stopped()) {
        fill_outputs_nan(nq, out);
        return true;
    }
    if (!ok) {
        fill_outputs_nan(nq, out);
        return false;
    }
    return bounds_at_queries(nn, untied_left.get(), untied_right.get(), tb.count, tb_left.get(),
                             tb_right.get(), tb_mass.get(), nq, query, out, ctl);
}

bool bounds_at_queries(int nn, const double* untied_left, const double* untied_right, int n_tb,
                       const double* tb_left, const double* tb_right, const double* tb_mass,
                       int nq, const double* query, const survival_outputs& out,
                       const run_control& ctl)
{
    if (nq <= 0)
        return true;
    ctl.progress().stage(stage::bounds_queries, nq);
    const std::size_t sn = nn > 0 ? static_cast<std::size_t>(nn) : 0;
    // Sorted copies of the tie-broken ends for the counts.
    scratch<double> sorted_left(sn), sorted_right(sn);
    if (!sorted_left.ok() || !sorted_right.ok()) {
        fill_outputs_nan(nq, out);
        return false;
    }
    query_outputs qo{sorted_left.get(), sorted_right.get(), 0, 0, query, 0.0, 0.0, out};
    qo.n_left = sorted_numbers(untied_left, nn, sorted_left.get());
    qo.n_right = sorted_numbers(untied_right, nn, sorted_right.get());
    qo.N = static_cast<double>(nn);
    qo.D = qo.N + 1.0;

    const row_sum sums[2] = {{tb_left, tb_mass, n_tb, true, out[survival_outputs::tb_beyond_left]},
                             {tb_right, tb_mass, n_tb, true, out[survival_outputs::tb_beyond_right]}};
    sums_at_queries(sums, 2, nq, query, &query_outputs::call, &qo, ctl);
    if (ctl.stopped())
        fill_outputs_nan(nq, out);
    return true;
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
    const qorlab::survival_outputs out{{surv_lower, surv_upper, lower_mass, upper_mass, tb_lower,
                                        tb_upper, count_lower, count_upper, tb_beyond_left,
                                        tb_beyond_right}};
    qorlab::run_interruptible([&](const qorlab::run_control& ctl) {
        qorlab::survival_bounds(*n, left, right, exact, *step, *close_right != 0, *n_query, query,
                                out, ctl);
    });
}
