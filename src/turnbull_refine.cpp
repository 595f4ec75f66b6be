// turnbull_refine.cpp -- the active-set Newton refinement of the Turnbull
// estimate.
//
// Maximises L(w) = sum_i log P_i - n sum_a w_a over non-negative masses of
// an active set of candidates, from the masses of the first EM pass.  For
// the active entries a, b (candidates k_a, k_b):
//   g_a  = -n + sum_{i covers k_a} 1/P_i
//   H_ab = -sum_{i covers k_a and k_b} 1/P_i^2
// The Newton direction d solves H d = -g (turnbull_dense.cpp).  e is the
// largest step along d that keeps every mass non-negative; when e <= 1 the
// entry b that reaches 0 first is dropped if L at the boundary (with b at
// exactly 0) is within 1e-12 |L0| of L0, otherwise the line search starts at
// e/2.  A full step is taken unchecked when e > 1 and max|g| < 1e-6 n;
// otherwise backtracking halves lambda until the Armijo condition
// L >= L0 + 1e-4 lambda g.d holds (a stall below 1e-12).  A full step that
// is tiny against the masses (1e-15) or a gradient below 1e-13 n ends the
// cycle as converged.  Each cycle has a budget of 400 charged iterations.
// After a cycle the active gradient must be below 1e-10 n unless converged;
// then the inactive candidate whose score sum_{i covers k} 1/P_i exceeds
// n (1 + 1e-12) the most enters with 0.001 times the smallest active mass
// (at most 1), and a new cycle starts; with none, the masses normalised by
// their sum go into w and one EM update follows.  Reaching 4 count + 16
// additions, a probability that is not positive, or scratch memory that
// cannot be had fail: w is then left exactly as it was.
//
// Structure.  Per observation the refinement keeps the slots of the active
// entries that it covers, in ascending order (ActiveCover; a dropped
// entry's slot stays, marked dead, until the lists are rebuilt); every sum
// "over the entries that i covers" or "over the observations that cover
// k_a" visits the same terms in the same order as the plain double loop
// with its covering tests.  Most iterations drop one entry or accept a
// search step; unless a mass is clipped or pruned, the masses they go on
// with are then, bit for bit, the trial masses whose L was formed last,
// so that evaluation's sums are the next P_i and its value the next L0.
// H_ab is non-zero only when some observation covers both entries, so its
// bandwidth p is the largest spread of the list positions of one
// observation.  When the band (3p + 1 columns a row) is well below m, H
// is built and eliminated as a band: O(m p) memory and O(m p^2) time, O(m)
// for exact data, where every observation covers one candidate and H is
// diagonal.  Otherwise H is dense (m x m).  The dense system and the lists
// are taken only within fixed budgets (turnbull_structured.h); beyond them
// the refinement fails.  An ascending list on which every observation
// covers one entry or every entry from some entry on (right-censored
// data), with a band too wide for the banded solver, takes neither: its
// sums run over one range of positions per observation and its system is
// a diagonal plus one value per row (turnbull_structured.cpp, with the
// argument that this gives the dense elimination's bits); a pivot swap
// there sends that solve to the general path.
//
// Threads: the probabilities and the log terms per observation, the
// gradient entries, the rows of the Hessian, the rows of the elimination
// and the scores per candidate are split across the team; the
// log-likelihood total, the maxima and the sums over the active list stay
// on the calling thread.
// The calling thread polls the stop check once per iteration, per
// elimination panel, between the stages of an iteration, per
// log-likelihood evaluation and between chunks of the long sums; a
// stopped refinement reports failure and leaves w unchanged.
#include "fp_env.h"
#include "turnbull_derivs.h"
#include "turnbull_impl.h"
#include "turnbull_structured.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qorlab {
namespace tb {

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// Stage timer: adds the time since the last mark to one of the profile's
// entries (nothing without a profile).
struct stage_clock {
    stage_profile* prof;
    double last;
    explicit stage_clock(stage_profile* p) : prof(p), last(p ? now_seconds() : 0.0) {}
    void mark(double stage_profile::*field)
    {
        if (!prof) return;
        const double t = now_seconds();
        prof->*field += t - last;
        last = t;
    }
    // Up to `at` (if it is past the last mark) to `first`, the rest to
    // `second`.
    void mark_split(double stage_profile::*first, double at, double stage_profile::*second)
    {
        if (!prof) return;
        const double t = now_seconds();
        if (at < last) at = last;
        if (at > t) at = t;
        prof->*first += at - last;
        prof->*second += t - at;
        last = t;
    }
};

} // namespace

// es is the EM scratch of the caller, used for the final EM
// update.
bool refine(const Coverage& cv, double* w, const em_scratch& es, const team& tm)
{
    const int n = cv.n, count = cv.count;
    const double nd = static_cast<double>(n);
    const std::size_t cnt = static_cast<std::size_t>(count);
    const std::size_t nn = static_cast<std::size_t>(n);
    stage_profile* prof = tm.prof;
    stage_clock clk(prof);

    scratch<int> active(cnt), flag(cnt, true), ext(cnt);
    scratch<double> aw(cnt), trial(cnt), P(nn), Pt(nn), g(cnt), d(cnt), score(cnt), hv(nn),
        lt(nn);
    if (!active.ok() || !flag.ok() || !ext.ok() || !aw.ok() || !trial.ok() || !P.ok() ||
        !Pt.ok() || !g.ok() || !d.ok() || !score.ok() || !hv.ok() || !lt.ok())
        return false;
    scratch<double> Hbuf, Dv(cnt), Cv(cnt);
    if (!Dv.ok() || !Cv.ok())
        return false;
    ActiveCover ac;
    // The ranges of an ascending, suffix-structured list (ranged), else
    // the lists of ac (turnbull_structured.cpp).
    ActiveRanges rg;
    bool ranged = false;
    bool stale = true;   // neither describes the current list
    int m = 0;
    double* fl_h = prof ? &prof->flops_hessian : nullptr;
    double* fl_e = prof ? &prof->flops_elimination : nullptr;
    // L at trial masses, their sums s_i kept in Pt.
    auto loglik = [&](const double* masses) {
        if (prof)
            prof->flops_line_search +=
                static_cast<double>(ranged ? rg.pairs : ac.pairs) + 2.0 * n + m;
        return ranged ? range_log_likelihood(n, m, masses, rg, lt.get(), Pt.get(), false, tm)
                      : log_likelihood(n, m, masses, ac, lt.get(), Pt.get(), false, tm);
    };
    // for_solve: an iteration's, which goes on to the Newton system.
    auto refresh = [&](bool for_solve) {
        stale = false;
        const bool ascending = build_ranges(cv, active.get(), m, rg);
        ranged = ascending && rg.structured();
        if (ranged)
            return true;
        // On an ascending list the ranges give the band at once: a dense
        // system outside the budget fails (as it would a few steps on)
        // before the lists are built.
        if (for_solve && ascending && 2 * (3 * rg.band + 1) > m &&
            dense_bytes(m) > kDenseBudgetBytes)
            return false;
        return refresh_active_cover(cv, active.get(), m, count, ac, tm);
    };
    auto probabilities = [&](double* out) {
        if (!ranged)
            return active_probabilities(n, aw.get(), ac, out, tm);
        range_sums(n, aw.get(), rg, out, tm);
        return all_positive(n, out);
    };
    // Carried over: the masses aw of the next iteration are, bit for bit,
    // the trial masses whose L was evaluated last (a drop without clipping,
    // or an accepted search step), so that evaluation's sums are the next
    // P_i and its value the next L0.  For a drop, the dropped entry was an
    // exact +0 term of every sum it entered, and adding +0 to a partial sum
    // that started at +0 leaves it unchanged (such a sum is never -0), so
    // the sums over the shorter list are the same.
    bool carried = false;
    double L_carried = 0.0;

    // Start.
    double pmax = 0.0;
    for (int k = 0; k < count; k++)
        if (w[k] > pmax) pmax = w[k];
    for (int k = 0; k < count; k++)
        if (w[k] > 1e-10 * pmax) {
            flag[k] = 1;
            active[m] = k;
            aw[m] = w[k];
            m++;
        }
    long long additions = 0;
    const long long add_limit = 4LL * count + 16;

    for (;;) {   // cycle
        int budget = 400;
        carried = false;
        if (m == 0)
            return false;
        bool converged = false;
        for (;;) {   // iteration
            if (tm.poll())
                return false;
            if (prof) prof->iterations++;
            // Prune entries negligible against the largest mass.
            double wmax = 0.0;
            for (int a = 0; a < m; a++)
                if (aw[a] > wmax) wmax = aw[a];
            if (m != 1) {
                int p = 0;
                while (p < m && m > 1) {
                    if (aw[p] < 1e-14 * wmax) {
                        carried = false;
                        flag[active[p]] = 0;
                        for (int q = p; q + 1 < m; q++) {
                            active[q] = active[q + 1];
                            aw[q] = aw[q + 1];
                        }
                        m--;
                        stale = true;
                    } else {
                        p++;
                    }
                }
            }
            if (stale && !refresh(true))
                return false;
            if (carried) {
                P.swap(Pt);
                if (!all_positive(n, P.get()))
                    return false;
            } else if (!probabilities(P.get())) {
                return false;
            }
            clk.mark(&stage_profile::refine_other);
            if (tm.poll())
                return false;

            if (ranged)
                range_gradient(n, P.get(), rg, g.get(), hv.get(), lt.get(), tm);
            else
                gradient(n, P.get(), ac, g.get(), hv.get(), lt.get(), tm);
            for (int a = 0; a < m; a++)
                d[a] = -g[a];
            bool solved = false, general = !ranged;
            if (ranged) {
                range_hessian(n, hv.get(), rg, Dv.get(), Cv.get(), tm);
                if (fl_h) *fl_h += 2.0 * static_cast<double>(rg.pairs);
                clk.mark(&stage_profile::hessian);
                const structured_result res =
                    structured_solve(m, Dv.get(), Cv.get(), d.get(), tm, fl_e);
                clk.mark(&stage_profile::elimination);
                if (res == kFailed)
                    return false;
                if (prof && m > prof->largest_system) prof->largest_system = m;
                if (res == kSwap) {
                    // Solved on the general path from the start.
                    general = true;
                    if (!refresh_active_cover(cv, active.get(), m, count, ac, tm))
                        return false;
                    for (int a = 0; a < m; a++)
                        d[a] = -g[a];
                } else {
                    solved = true;
                    if (prof) prof->structured_solves++;
                }
            }
            if (general) {
                if (tm.poll())
                    return false;
                newton_system sys;
                sys.m = m;
                sys.p = 2 * (3 * ac.band + 1) <= m ? ac.band : -1;
                sys.symmetric = sys.p < 0;   // dense_hessian mirrors the upper half
                const std::size_t need = static_cast<std::size_t>(m) *
                                         static_cast<std::size_t>(sys.width());
                // The budget: a dense system is charged its rows of U as well.
                if ((sys.p < 0 ? dense_bytes(m) : 8.0 * static_cast<double>(need)) >
                    kDenseBudgetBytes)
                    return false;
                std::size_t limit = static_cast<std::size_t>(kDenseBudgetBytes / 16.0);
                if (limit > cnt * cnt) limit = cnt * cnt;
                if (!Hbuf.reserve(need, need > limit ? need : limit))
                    return false;
                sys.H = Hbuf.get();
                // A dense system that the team eliminates is built on the team
                // while it is eliminated (dense_build_solve).
                const bool overlap = sys.p < 0 && dense_on_team(m, tm);
                if (sys.p >= 0)
                    band_hessian(n, sys, ac, hv.get(), tm, fl_h);
                else if (!overlap)
                    dense_hessian(n, m, ac, hv.get(), sys.H, tm, fl_h);
                if (prof) {
                    if (m > prof->largest_system) prof->largest_system = m;
                    if (sys.p >= 0) {
                        prof->banded_solves++;
                        if (sys.p > prof->widest_band) prof->widest_band = sys.p;
                    } else {
                        prof->dense_solves++;
                    }
                }
                if (overlap) {
                    // The stages split where the last rows are done.
                    hessian_rows rows(m, ac, hv.get(), sys.H, tm.threads);
                    if (fl_h) *fl_h += hessian_work(n, ac);
                    row_source src;
                    src.units = rows.units();
                    src.build = &hessian_rows::build;
                    src.ctx = &rows;
                    src.timed = prof != nullptr;
                    solved = dense_build_solve(m, sys.H, d.get(), src, tm, fl_e);
                    clk.mark_split(&stage_profile::hessian, src.done_at,
                                   &stage_profile::elimination);
                } else {
                    clk.mark(&stage_profile::hessian);
                    solved = newton_solve(sys, d.get(), ext.get(), tm, fl_e);
                    clk.mark(&stage_profile::elimination);
                }
            }
            if (!solved)
                return false;

            // Step to the boundary: the largest e with aw + e d >= 0, and the
            // first entry b that reaches 0 there.
            double e = kInf;
            int b = -1;
            for (int a = 0; a < m; a++)
                if (d[a] < 0.0) {
                    const double ratio = -aw[a] / d[a];
                    if (ratio < e) {
                        e = ratio;
                        b = a;
                    }
                }
            double L0 = L_carried;
            if (!carried) {
                if (prof) prof->flops_line_search += 2.0 * n + m;
                L0 = ranged ? range_log_likelihood(n, m, aw.get(), rg, lt.get(), P.get(), true, tm)
                            : log_likelihood(n, m, aw.get(), ac, lt.get(), P.get(), true, tm);
                if (tm.stopped())
                    return false;
            }
            carried = false;
            double slope = 0.0;
            for (int a = 0; a < m; a++)
                slope = slope + g[a] * d[a];

            enum { NEXT, ACCEPT, STALL } outcome = NEXT;
            bool dropped = false;
            if (e <= 1.0 && m != 1) {
                for (int a = 0; a < m; a++)
                    trial[a] = d[a] * e + aw[a];
                trial[b] = 0.0;
                const double L1 = loglik(trial.get());
                if (tm.stopped())
                    return false;
                if (L1 >= L0 - 1e-12 * std::fabs(L0)) {
                    flag[active[b]] = 0;
                    for (int q = b; q + 1 < m; q++) {
                        active[q] = active[q + 1];
                        trial[q] = trial[q + 1];
                    }
                    m--;
                    bool clipped = false;   // some mass differs in its bits from its trial
                    for (int a = 0; a < m; a++) {
                        aw[a] = trial[a] > 0.0 ? trial[a] : 0.0;
                        clipped = clipped || std::memcmp(&aw[a], &trial[a], sizeof(double)) != 0;
                    }
                    stale = true;
                    dropped = true;
                    carried = !clipped;
                    L_carried = L1;
                }
            }
            if (!dropped) {
                double gmax = 0.0;
                for (int a = 0; a < m; a++)
                    if (std::fabs(g[a]) > gmax) gmax = std::fabs(g[a]);
                double lambda;
                bool search = true;
                if (e <= 1.0) {
                    lambda = e * 0.5;
                } else if (e > 1.0 && gmax < 1e-6 * nd) {
                    for (int a = 0; a < m; a++)
                        trial[a] = aw[a] + d[a];
                    lambda = 1.0;
                    search = false;
                } else {
                    lambda = 1.0;
                }
                outcome = ACCEPT;
                if (search) {
                    for (;;) {
                        for (int a = 0; a < m; a++)
                            trial[a] = d[a] * lambda + aw[a];
                        const double L = loglik(trial.get());
                        if (tm.poll())
                            return false;
                        if (L >= L0 + (1e-4 * lambda) * slope) {
                            outcome = lambda >= 1e-12 ? ACCEPT : STALL;
                            carried = outcome == ACCEPT;
                            L_carried = L;
                            break;
                        }
                        if (lambda < 1e-12) {
                            outcome = STALL;
                            break;
                        }
                        lambda = lambda * 0.5;
                    }
                }
                if (outcome == STALL) {
                    clk.mark(&stage_profile::line_search);
                    break;
                }
                // Accept, without clipping.
                double smax = 0.0, wnew = 0.0;
                for (int a = 0; a < m; a++) {
                    aw[a] = trial[a];
                    const double st = std::fabs(d[a] * lambda);
                    if (st > smax) smax = st;
                    if (aw[a] > wnew) wnew = aw[a];
                }
                if (lambda == 1.0 && (wnew * 1e-15 >= smax || 1e-13 * nd >= gmax)) {
                    clk.mark(&stage_profile::line_search);
                    converged = true;
                    break;
                }
            }
            clk.mark(&stage_profile::line_search);
            budget = budget - 1;
            if (budget == 0)
                break;
        }

        // Optimality check on the current active masses.
        if (m == 0)
            return false;
        if (stale && !refresh(false))
            return false;
        if (!probabilities(P.get()))
            return false;
        scores(cv, P.get(), lt.get(), score.get(), tm);
        if (tm.poll())
            return false;
        double gact = 0.0;
        for (int a = 0; a < m; a++) {
            const double v = std::fabs(score[active[a]] - nd);
            if (v > gact) gact = v;
        }
        clk.mark(&stage_profile::refine_other);
        if (!converged && gact > 1e-10 * nd)
            return false;

        // Addition of the inactive candidate with the best score.
        double best = 1.000000000001 * nd;
        int chosen = -1;
        for (int k = 0; k < count; k++)
            if (flag[k] == 0 && score[k] > best) {
                best = score[k];
                chosen = k;
            }
        if (chosen < 0)
            break;
        double wmin = 1.0;
        for (int a = 0; a < m; a++)
            if (aw[a] < wmin) wmin = aw[a];
        active[m] = chosen;
        aw[m] = 0.001 * wmin;
        m++;
        flag[chosen] = 1;
        stale = true;
        additions++;
        if (additions == add_limit)
            return false;
    }

    // Finish: normalised masses, exactly 0 outside the active list.
    double S = 0.0;
    for (int a = 0; a < m; a++)
        S = S + aw[a];
    for (int k = 0; k < count; k++)
        w[k] = 0.0;
    for (int a = 0; a < m; a++)
        w[active[a]] = aw[a] / S;
    em_update(cv, w, es);
    clk.mark(&stage_profile::refine_other);
    return true;
}

} // namespace tb
} // namespace qorlab

