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
// gradient entries, the rows of the Hessian and the scores per candidate
// are split across the team, and a large dense system is eliminated on it
// by blocks of columns; the log-likelihood total and the sums over the
// active list are added on the calling thread.
// The calling thread polls the stop check once per iteration, between the
// stages of an iteration, per log-likelihood evaluation, between chunks of
// the long sums, and in the eliminations (per panel of the serial dense
// one, per block and while waiting in the team's, every 1024 columns of
// the banded one, every 256 of the structured one); a stopped refinement
// reports failure and leaves w unchanged.
//
// The driver (refinement below) keeps the state of one refinement and
// runs it as the steps named above: start, then cycles of iterations
// (prune, probabilities, direction, drop at the boundary or search step),
// each followed by the optimality check and an addition, then finish.
#include "fp_env.h"
#include "turnbull_derivs.h"
#include "turnbull_impl.h"
#include "turnbull_structured.h"

#include <cmath>
#include <cstring>

namespace qorlab {
namespace tb {

namespace {

// One refinement: the active list (active[0 .. m-1], flag[k] set for an
// active candidate) with its masses, what describes the list (the ranges rg
// when `ranged`, else the lists ac; `lists_stale` when neither describes
// the list as it is now), and the scratch of the stages.
//
// `carried`: the masses of the next iteration are, bit for bit, the trial
// masses whose L was evaluated last (a drop that clipped no mass, or an
// accepted search step), so that evaluation's sums, kept in Pt, are the
// next P_i and its value, L_carried, the next L0.  For a drop, the dropped
// entry was an exact +0 term of every sum it entered, and adding +0 to a
// partial sum that started at +0 leaves it unchanged (such a sum is never
// -0), so the sums over the shorter list are the same.  A pruned entry, a
// new cycle or a clipped mass ends it.
struct refinement {
    const Coverage& cv;
    double* w;
    const em_scratch& es;
    const fold_context& fc;
    const int n, count;
    const double nd;
    const std::size_t cnt, nn;
    profile_notes notes;
    scratch<int> active, flag, ext;
    scratch<double> masses, trial, P, Pt, g, d, score, hv, lt;
    scratch<double> Hbuf, hess_diag, hess_off;
    ActiveCover ac;
    ActiveRanges rg;
    bool ranged = false;
    bool lists_stale = true;
    int m = 0;
    double* const flops_hessian;
    double* const flops_elimination;
    bool carried = false;
    double L_carried = 0.0;
    long long additions = 0;
    // Why it gave up (refined while it has not), and why the last cycle
    // ended short of convergence.
    refine_end why = refine_end::refined;
    refine_end open_why = refine_end::stalled;

    refinement(const Coverage& cv_, double* w_, const em_scratch& es_, const fold_context& fc_)
        : cv(cv_), w(w_), es(es_), fc(fc_), n(cv_.n), count(cv_.count),
          nd(static_cast<double>(cv_.n)), cnt(static_cast<std::size_t>(cv_.count)),
          nn(static_cast<std::size_t>(cv_.n)), notes(fc_.prof), active(cnt),
          flag(cnt, true), ext(cnt), masses(cnt), trial(cnt), P(nn), Pt(nn), g(cnt), d(cnt),
          score(cnt), hv(nn), lt(nn), hess_diag(cnt), hess_off(cnt),
          flops_hessian(fc_.prof ? &fc_.prof->flops_hessian : nullptr),
          flops_elimination(fc_.prof ? &fc_.prof->flops_elimination : nullptr)
    {
    }
    // Records why the refinement gives up (the first reason found, the
    // stop check before any other); returns false.
    bool give_up(refine_end e)
    {
        if (why == refine_end::refined)
            why = fc.stopped() ? refine_end::stopped : e;
        return false;
    }

    bool ok() const
    {
        return active.ok() && flag.ok() && ext.ok() && masses.ok() && trial.ok() && P.ok() &&
               Pt.ok() && g.ok() && d.ok() && score.ok() && hv.ok() && lt.ok() &&
               hess_diag.ok() && hess_off.ok();
    }

    // The start: the masses above 1e-10 times the largest.
    void start()
    {
        double pmax = 0.0;
        for (int k = 0; k < count; k++)
            if (w[k] > pmax) pmax = w[k];
        for (int k = 0; k < count; k++)
            if (w[k] > 1e-10 * pmax) {
                flag[k] = 1;
                active[m] = k;
                masses[m] = w[k];
                m++;
            }
    }

    // The ranges or the lists for the current list.  for_solve: an
    // iteration's, which goes on to the Newton system.
    bool refresh_lists(bool for_solve)
    {
        lists_stale = false;
        const bool ascending = build_ranges(cv, active.get(), m, rg);
        ranged = ascending && rg.structured();
        if (ranged)
            return true;
        // On an ascending list the ranges give the band at once: a dense
        // system outside the budget fails (as it would a few steps on)
        // before the lists are built.
        if (for_solve && ascending && 2 * (3 * rg.band + 1) > m &&
            dense_bytes(m) > kDenseBudgetBytes)
            return give_up(refine_end::over_budget);
        return refresh_active_cover(cv, active.get(), m, count, ac, fc) ||
               give_up(refine_end::no_memory);
    }

    // P_i under the masses into out; false when some P_i is not positive.
    bool probabilities(double* out)
    {
        if (!ranged)
            return active_probabilities(n, masses.get(), ac, out, fc) ||
                   give_up(refine_end::not_positive);
        range_sums(n, masses.get(), rg, out, fc);
        return all_positive(n, out) || give_up(refine_end::not_positive);
    }

    // L at trial masses, their sums s_i kept in Pt.
    double trial_log_likelihood(const double* at)
    {
        notes.add(&stage_profile::flops_line_search,
                static_cast<double>(ranged ? rg.pairs : ac.pairs) + 2.0 * n + m);
        return ranged ? range_log_likelihood(n, m, at, rg, lt.get(), Pt.get(), false, fc)
                      : log_likelihood(n, m, at, ac, lt.get(), Pt.get(), false, fc);
    }

    // Drops the entries negligible against the largest mass (below 1e-14
    // of it), keeping at least one.
    void prune()
    {
        double wmax = 0.0;
        for (int a = 0; a < m; a++)
            if (masses[a] > wmax) wmax = masses[a];
        if (m == 1)
            return;
        int p = 0;
        while (p < m && m > 1) {
            if (masses[p] < 1e-14 * wmax) {
                carried = false;
                flag[active[p]] = 0;
                for (int q = p; q + 1 < m; q++) {
                    active[q] = active[q + 1];
                    masses[q] = masses[q + 1];
                }
                m--;
                lists_stale = true;
            } else {
                p++;
            }
        }
    }

    // P_i of the iteration: carried over (Pt) or formed.
    bool current_probabilities()
    {
        if (lists_stale && !refresh_lists(true))
            return false;
        if (carried) {
            P.swap(Pt);
            return all_positive(n, P.get()) || give_up(refine_end::not_positive);
        }
        return probabilities(P.get());
    }

    void negated_gradient()
    {
        for (int a = 0; a < m; a++)
            d[a] = -g[a];
    }

    // The structured path's solve of H d = -g (turnbull_structured.cpp).
    structured_result solve_structured()
    {
        fc.progress().part(stage_part::hessian);
        range_hessian(n, hv.get(), rg, hess_diag.get(), hess_off.get(), fc);
        if (flops_hessian) *flops_hessian += 2.0 * static_cast<double>(rg.pairs);
        notes.add(&stage_profile::ops_hessian, 2.0 * static_cast<double>(rg.pairs));
        notes.mark(&stage_profile::hessian);
        fc.progress().part(stage_part::elimination);
        const structured_result res =
            structured_solve(m, hess_diag.get(), hess_off.get(), d.get(), fc, flops_elimination);
        notes.mark(&stage_profile::elimination);
        if (res == kFailed) {
            give_up(refine_end::singular);
            return res;
        }
        if (res == kSolved)
            notes.solved(m, solve_kind::structured);
        else
            notes.system_size(m);
        return res;
    }

    // The general path's solve of H d = -g through the lists: banded when
    // the band is narrow enough, else dense (built on the team while it is
    // eliminated when the team eliminates it).
    bool solve_general()
    {
        if (fc.poll())
            return give_up(refine_end::stopped);
        newton_system sys;
        sys.m = m;
        sys.p = 2 * (3 * ac.band + 1) <= m ? ac.band : -1;
        sys.symmetric = sys.p < 0;   // dense_hessian mirrors the upper half
        const std::size_t need =
            static_cast<std::size_t>(m) * static_cast<std::size_t>(sys.width());
        // The budget: a dense system is charged its rows of U as well.
        if ((sys.p < 0 ? dense_bytes(m) : 8.0 * static_cast<double>(need)) > kDenseBudgetBytes)
            return give_up(refine_end::over_budget);
        std::size_t limit = static_cast<std::size_t>(kDenseBudgetBytes / 16.0);
        if (limit > cnt * cnt) limit = cnt * cnt;
        if (!Hbuf.reserve(need, need > limit ? need : limit))
            return give_up(refine_end::no_memory);
        sys.H = Hbuf.get();
        const bool overlap = sys.p < 0 && dense_on_team(m, fc);
        fc.progress().part(overlap ? stage_part::hessian_elimination : stage_part::hessian);
        if (sys.p >= 0)
            band_hessian(n, sys, ac, hv.get(), fc, flops_hessian);
        else if (!overlap)
            dense_hessian(n, m, ac, hv.get(), sys.H, fc, flops_hessian);
        notes.solved(m, sys.p >= 0 ? solve_kind::banded : solve_kind::dense, sys.p);
        if (!overlap) {
            notes.mark(&stage_profile::hessian);
            fc.progress().part(stage_part::elimination);
            const bool solved = newton_solve(sys, d.get(), ext.get(), fc, flops_elimination);
            notes.mark(&stage_profile::elimination);
            notes.add(&stage_profile::ops_elimination, elimination_pairs(m, sys.p));
            return solved || give_up(refine_end::singular);
        }
        // The stages split where the last rows are done.
        hessian_rows rows(n, m, ac, hv.get(), sys.H, fc.threads, notes.on());
        if (flops_hessian) *flops_hessian += hessian_work(n, ac);
        row_source src;
        src.units = rows.units();
        src.build = &hessian_rows::build;
        src.ctx = &rows;
        src.timed = notes.on();
        const bool solved = dense_build_solve(m, sys.H, d.get(), src, fc, flops_elimination);
        notes.mark_split(&stage_profile::hessian, src.done_at, &stage_profile::elimination);
        notes.add(&stage_profile::ops_hessian, rows.ops());
        notes.add(&stage_profile::ops_elimination, elimination_pairs(m, -1));
        return solved || give_up(refine_end::singular);
    }

    // The gradient and the Newton direction d (H d = -g); false when the
    // system cannot be solved (or the call is stopped).
    bool direction()
    {
        if (ranged)
            range_gradient(n, P.get(), rg, g.get(), hv.get(), lt.get(), fc);
        else
            gradient(n, P.get(), ac, g.get(), hv.get(), lt.get(), fc);
        negated_gradient();
        if (ranged) {
            const structured_result res = solve_structured();
            if (res != kSwap)
                return res == kSolved;
            // Solved on the general path from the start.
            if (!refresh_active_cover(cv, active.get(), m, count, ac, fc))
                return give_up(refine_end::no_memory);
            negated_gradient();
        }
        return solve_general();
    }

    // Drops entry b at the boundary, the others taking their trial masses
    // (clipped at 0); L1 is L at the trial masses.
    void drop_at_boundary(int b, double L1)
    {
        flag[active[b]] = 0;
        for (int q = b; q + 1 < m; q++) {
            active[q] = active[q + 1];
            trial[q] = trial[q + 1];
        }
        m--;
        bool clipped = false;   // some mass differs in its bits from its trial
        for (int a = 0; a < m; a++) {
            masses[a] = trial[a] > 0.0 ? trial[a] : 0.0;
            clipped = clipped || std::memcmp(&masses[a], &trial[a], sizeof(double)) != 0;
        }
        lists_stale = true;
        carried = !clipped;
        L_carried = L1;
    }

    // How an iteration ends: the next one, converged, stalled (the line
    // search found no step), or given up (why says why).
    enum step_end { kNext, kConverged, kStalled, kGaveUp };

    // The step along d when no entry is dropped: from e/2 when the
    // boundary is within a full step, a full step unchecked when the
    // gradient is small, else backtracking from 1 (Armijo); the masses take
    // the accepted trial.
    step_end search_step(double e, double L0, double slope)
    {
        double gmax = 0.0;
        for (int a = 0; a < m; a++)
            if (std::fabs(g[a]) > gmax) gmax = std::fabs(g[a]);
        double lambda;
        bool search = true;
        if (e <= 1.0) {
            lambda = e * 0.5;
        } else if (e > 1.0 && gmax < 1e-6 * nd) {
            for (int a = 0; a < m; a++)
                trial[a] = masses[a] + d[a];
            lambda = 1.0;
            search = false;
        } else {
            lambda = 1.0;
        }
        if (search)
            for (;;) {
                for (int a = 0; a < m; a++)
                    trial[a] = d[a] * lambda + masses[a];
                const double L = trial_log_likelihood(trial.get());
                if (fc.poll()) {
                    give_up(refine_end::stopped);
                    return kGaveUp;
                }
                if (L >= L0 + (1e-4 * lambda) * slope) {
                    if (!(lambda >= 1e-12))
                        return kStalled;
                    carried = true;
                    L_carried = L;
                    break;
                }
                if (lambda < 1e-12)
                    return kStalled;
                lambda = lambda * 0.5;
            }
        // Accept, without clipping.
        double smax = 0.0, wnew = 0.0;
        for (int a = 0; a < m; a++) {
            masses[a] = trial[a];
            const double st = std::fabs(d[a] * lambda);
            if (st > smax) smax = st;
            if (masses[a] > wnew) wnew = masses[a];
        }
        if (lambda == 1.0 && (wnew * 1e-15 >= smax || 1e-13 * nd >= gmax))
            return kConverged;
        return kNext;
    }

    // One iteration: prune, the probabilities, the direction, then a drop
    // at the boundary or a search step.
    step_end iterate()
    {
        if (fc.poll()) {
            give_up(refine_end::stopped);
            return kGaveUp;
        }
        notes.iteration();
        prune();
        if (!current_probabilities())
            return kGaveUp;
        notes.mark(&stage_profile::refine_other);
        if (fc.poll())
            give_up(refine_end::stopped);
        if (why != refine_end::refined || !direction())
            return kGaveUp;
        fc.progress().part(stage_part::line_search);
        // Step to the boundary: the largest e with masses + e d >= 0, and the
        // first entry b that reaches 0 there.
        double e = kInf;
        int b = -1;
        for (int a = 0; a < m; a++)
            if (d[a] < 0.0) {
                const double ratio = -masses[a] / d[a];
                if (ratio < e) {
                    e = ratio;
                    b = a;
                }
            }
        double L0 = L_carried;
        if (!carried) {
            notes.add(&stage_profile::flops_line_search, 2.0 * n + m);
            L0 = ranged ? range_log_likelihood(n, m, masses.get(), rg, lt.get(), P.get(), true, fc)
                        : log_likelihood(n, m, masses.get(), ac, lt.get(), P.get(), true, fc);
            if (fc.stopped()) {
                give_up(refine_end::stopped);
                return kGaveUp;
            }
        }
        carried = false;
        double slope = 0.0;
        for (int a = 0; a < m; a++)
            slope = slope + g[a] * d[a];
        step_end end = kNext;
        bool dropped = false;
        if (e <= 1.0 && m != 1) {
            for (int a = 0; a < m; a++)
                trial[a] = d[a] * e + masses[a];
            trial[b] = 0.0;
            const double L1 = trial_log_likelihood(trial.get());
            if (fc.stopped()) {
                give_up(refine_end::stopped);
                return kGaveUp;
            }
            if (L1 >= L0 - 1e-12 * std::fabs(L0)) {
                drop_at_boundary(b, L1);
                dropped = true;
            }
        }
        if (!dropped)
            end = search_step(e, L0, slope);
        if (end != kGaveUp)
            notes.mark(&stage_profile::line_search);
        return end;
    }

    enum cycle_end { kCycleConverged, kCycleOpen, kCycleGaveUp };

    // A cycle: iterations on the current list until converged, stalled or
    // out of its budget of 400.
    cycle_end cycle()
    {
        int budget = 400;
        carried = false;
        if (m == 0) {
            give_up(refine_end::not_positive);
            return kCycleGaveUp;
        }
        fc.progress().round(additions + 1).budget(budget).step(0);
        for (;;) {
            fc.progress().tick().active(m).part(stage_part::probabilities);
            const step_end end = iterate();
            if (end == kGaveUp)
                return kCycleGaveUp;
            if (end == kConverged)
                return kCycleConverged;
            if (end == kStalled) {
                open_why = refine_end::stalled;
                return kCycleOpen;
            }
            budget = budget - 1;
            if (budget == 0) {
                open_why = refine_end::iterations;
                return kCycleOpen;
            }
        }
    }

    // After a cycle: the scores of every candidate; false when the active
    // gradient is not below 1e-10 n and the cycle did not converge.
    bool optimal_on_list(bool converged)
    {
        if (m == 0)
            return give_up(refine_end::not_positive);
        if (lists_stale && !refresh_lists(false))
            return false;
        if (!probabilities(P.get()))
            return false;
        fc.progress().part(stage_part::scores);
        scores(cv, P.get(), lt.get(), score.get(), fc);
        if (fc.poll())
            return give_up(refine_end::stopped);
        double gact = 0.0;
        for (int a = 0; a < m; a++) {
            const double v = std::fabs(score[active[a]] - nd);
            if (v > gact) gact = v;
        }
        notes.mark(&stage_profile::refine_other);
        return converged || !(gact > 1e-10 * nd) || give_up(open_why);
    }

    enum addition { kAdded, kNone, kTooMany };

    // The inactive candidate with the best score above n (1 + 1e-12)
    // enters with 0.001 times the smallest active mass (at most 1).
    addition add_best()
    {
        double best = 1.000000000001 * nd;
        int chosen = -1;
        for (int k = 0; k < count; k++)
            if (flag[k] == 0 && score[k] > best) {
                best = score[k];
                chosen = k;
            }
        if (chosen < 0)
            return kNone;
        double wmin = 1.0;
        for (int a = 0; a < m; a++)
            if (masses[a] < wmin) wmin = masses[a];
        active[m] = chosen;
        masses[m] = 0.001 * wmin;
        m++;
        flag[chosen] = 1;
        lists_stale = true;
        additions++;
        return additions == 4LL * count + 16 ? kTooMany : kAdded;
    }

    // The steps: start, cycles each followed by the optimality check and
    // an addition, finish.
    bool run()
    {
        if (!ok())
            return give_up(refine_end::no_memory);
        start();
        for (;;) {
            const cycle_end end = cycle();
            if (end == kCycleGaveUp || !optimal_on_list(end == kCycleConverged))
                return false;
            const addition add = add_best();
            if (add == kTooMany)
                return give_up(refine_end::additions);
            if (add == kNone)
                break;
        }
        finish();
        return true;
    }

    // The masses normalised by their sum into w, exactly 0 outside the
    // active list, then one EM update.
    void finish()
    {
        double S = 0.0;
        for (int a = 0; a < m; a++)
            S = S + masses[a];
        for (int k = 0; k < count; k++)
            w[k] = 0.0;
        for (int a = 0; a < m; a++)
            w[active[a]] = masses[a] / S;
        em_update(cv, w, es);
        notes.mark(&stage_profile::refine_other);
    }
};

} // namespace

// es is the EM scratch of the caller, used for the final EM update.
bool refine(const Coverage& cv, double* w, const em_scratch& es, const fold_context& fc)
{
    refinement r(cv, w, es, fc);
    const bool done = r.run();
    r.notes.ended(r.why);
    return done;
}

} // namespace tb
} // namespace qorlab
