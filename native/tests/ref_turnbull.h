// ref_turnbull.h -- plain transcription of the Turnbull estimator (candidate
// intervals, EM passes, active-set Newton refinement, fallback EM), used as
// the reference for the optimised routine.  Every covering test is the
// literal pair of comparisons, every sum loops over all indices in order,
// and the Hessian is the full count x count matrix taken at the start, so
// that any change in the production code's order of operations shows up as
// a difference in the bits.
//
// The one choice made here that the routine documents too: NaN left ends
// are left out of the sorted copy of the left ends (they never yield a
// candidate and their observations cover nothing).
#ifndef QORLAB_REF_TURNBULL_H
#define QORLAB_REF_TURNBULL_H

#include "numeric.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace ref {

// H d = rhs for the m x m matrix H (by rows, overwritten), rhs in d:
// Gaussian elimination with partial pivoting, row by row, then back
// substitution.  False when a pivot is not above 1e-14 max |H|.
inline bool gauss_solve(int m, double* H, double* d)
{
    // The row index is widened before it is multiplied, so the offset cannot overflow int.
    auto Hat = [&](int r, int c) -> double& { return H[static_cast<std::size_t>(r) * m + c]; };
    double hmax = 0.0;
    for (int r = 0; r < m; r++)
        for (int c = 0; c < m; c++)
            if (std::fabs(Hat(r, c)) > hmax) hmax = std::fabs(Hat(r, c));
    // The threshold comes from the matrix before elimination changes it, and holds for each pivot.
    const double tau = 1e-14 * hmax;
    for (int c = 0; c < m; c++) {
        int p = c;
        double pv = std::fabs(Hat(c, c));
        for (int r = c + 1; r < m; r++)
            if (std::fabs(Hat(r, c)) > pv) {
                p = r;
                pv = std::fabs(Hat(r, c));
            }
        // Written as a negation so that a NaN pivot also fails, as does the matrix of zeros, where
        // pv and tau are both 0.
        if (!(pv > tau)) return false;
        if (p != c) {
            for (int k = 0; k < m; k++) std::swap(Hat(c, k), Hat(p, k));
            std::swap(d[c], d[p]);
        }
        if (c == m - 1) break;
        for (int r = c + 1; r < m; r++) {
            const double factor = Hat(r, c) / Hat(c, c);
            // Skipping a zero factor leaves the row's bits untouched.
            if (factor == 0.0) continue;
            for (int k = c; k < m; k++) Hat(r, k) = Hat(r, k) - Hat(c, k) * factor;
            d[r] = d[r] - factor * d[c];
        }
    }
    // Only the upper triangle is read, and d[k] for k > r already holds solution values.
    for (int r = m - 1; r >= 0; r--) {
        double s = 0.0;
        for (int k = r + 1; k < m; k++) s = s + Hat(r, k) * d[k];
        d[r] = (d[r] - s) / Hat(r, r);
    }
    return true;
}

// How often each path of the refinement was taken: lets a test show that
// its random inputs reach them all.
struct Paths {
    // refined and failed count whole runs, the other counters single events inside them. A counter
    // only grows, so one object can collect over many calls.
    long refined = 0, failed = 0, drops = 0, boundary_searches = 0, shortcuts = 0,
         searches = 0, stalls = 0, budget_out = 0, additions = 0;
    int largest_system = 0;   // largest m of a Newton system
};

// Borrows its arrays, which must outlive it. The methods are const yet change the masses through
// w, so the order of calls matters: em_update replaces w each time, while refine writes it only
// after it has succeeded.
struct Turnbull {
    int n;
    const double* left;
    const double* wr;     // working right ends
    int count;
    double* tl;
    double* tr;
    double* w;            // tb_mass
    Paths* paths = nullptr;

    // Counting is switched off by a null paths and does not influence the result.
    void note(long Paths::*field) const
    {
        if (paths) (paths->*field)++;
    }

    // Both ends are closed. A NaN left end fails the comparison, so that observation covers
    // nothing.
    bool covers(int i, int k) const { return left[i] <= tl[k] && tr[k] <= wr[i]; }

    // One EM pass: probabilities of the observations from the old masses, new masses from those,
    // then normalisation. With masses 0.5 and 0.5, one observation covering both candidates and
    // one covering only the first, P is 1 and 0.5 and the new masses are 0.75 and 0.25. Returns
    // the largest change of a mass.
    double em_update() const
    {
        const double nd = static_cast<double>(n);
        std::vector<double> P(n), u(count);
        for (int i = 0; i < n; i++) {
            double s = 0.0;
            for (int k = 0; k < count; k++)
                if (covers(i, k)) s = s + w[k];
            // Keeps 1 / P finite when an observation has no mass under it; the negated test
            // catches NaN too.
            if (!(s > 0.0)) s = 1e-300;
            P[i] = s;
        }
        for (int k = 0; k < count; k++) {
            double acc = 0.0;
            for (int i = 0; i < n; i++)
                if (covers(i, k)) acc = acc + 1.0 / P[i];
            // The old mass is a factor, so a candidate at exactly 0 stays at 0 in later passes.
            // Only the addition step of refine can bring one back.
            u[k] = acc * w[k] / nd;
        }
        double S = 0.0;
        for (int k = 0; k < count; k++) S = S + u[k];
        double change = 0.0;
        for (int k = 0; k < count; k++) {
            const double nw = u[k] / S;
            const double c = std::fabs(nw - w[k]);
            if (c > change) change = c;
            w[k] = nw;
        }
        return change;
    }

    // The term -n * W replaces the constraint that the masses sum to 1. Scaling them by t changes
    // the value by n * log(t) - n * W * (t - 1), which is greatest where the scaled sum is 1, so
    // the Newton steps can move freely.
    double log_likelihood(int n_active, const int* active, const double* aw) const
    {
        double W = 0.0;
        for (int a = 0; a < n_active; a++) W = W + aw[a];
        if (n == 0) return 0.0;
        if (n_active == 0) return -std::numeric_limits<double>::infinity();
        double total = 0.0;
        for (int i = 0; i < n; i++) {
            double s = 0.0;
            for (int a = 0; a < n_active; a++)
                if (covers(i, active[a])) s = s + aw[a];
            // An impossible observation makes the whole value -Inf, which the comparisons with L0
            // then reject.
            if (!(s > 0.0)) return -std::numeric_limits<double>::infinity();
            total = total + std::log(s);
        }
        return total - static_cast<double>(n) * W;
    }

    // Returns true on success (tb_mass refined and one EM update applied).
    bool refine() const
    {
        const double nd = static_cast<double>(n);
        std::vector<int> active(count), flag(count, 0);
        std::vector<double> aw(count), trial(count), P(n), g(count),
            H(static_cast<std::size_t>(count) * count), d(count);
        // active[0 .. m-1] lists the candidates in use, aw holds their masses in the same
        // positions, and flag[k] is 1 exactly for the listed ones. Each change of the list has to
        // update all three.
        int m = 0;
        // Shifts instead of swapping with the last entry: later sums run in list order, so a
        // reordered list would round differently.
        auto remove_at = [&](int pos, std::vector<double>& masses) {
            for (int q = pos; q + 1 < m; q++) {
                active[q] = active[q + 1];
                masses[q] = masses[q + 1];
            }
            m--;
        };
        // Stops at the first observation without positive probability and leaves the rest of P
        // stale, so callers give up on false.
        auto probabilities = [&](const std::vector<double>& masses) {
            for (int i = 0; i < n; i++) {
                double s = 0.0;
                for (int a = 0; a < m; a++)
                    if (covers(i, active[a])) s = s + masses[a];
                P[i] = s;
                if (!(s > 0.0)) return false;
            }
            return true;
        };

        // Start.
        double pmax = 0.0;
        for (int k = 0; k < count; k++)
            if (w[k] > pmax) pmax = w[k];
        // The cut is relative: with a largest mass of 0.4, candidates at or below 4e-11 start
        // outside the list.
        for (int k = 0; k < count; k++)
            if (w[k] > 1e-10 * pmax) {
                flag[k] = 1;
                active[m] = k;
                aw[m] = w[k];
                m++;
            }
        long additions = 0;
        // Bounds the number of cycles, since each one that goes on adds a candidate: 56 for count
        // = 10.
        const long add_limit = 4L * count + 16;

        for (;;) {   // cycle
            // The 400 iterations are granted afresh for each cycle, after every addition.
            int budget = 400;
            if (m == 0) return false;
            bool converged = false;
            for (;;) {   // iteration
                double wmax = 0.0;
                for (int a = 0; a < m; a++)
                    if (aw[a] > wmax) wmax = aw[a];
                if (m != 1) {
                    int pos = 0;
                    // After a removal the next entry has moved into pos, so pos advances only when
                    // an entry is kept. The last remaining entry is never removed.
                    while (pos < m && m > 1) {
                        if (aw[pos] < 1e-14 * wmax) {
                            flag[active[pos]] = 0;
                            remove_at(pos, aw);
                        } else {
                            pos++;
                        }
                    }
                }
                if (!probabilities(aw)) return false;
                // The gradient of the penalised likelihood is the sum of 1 / P over the covering
                // observations, minus n. d starts as its negative, the right-hand side, and
                // gauss_solve turns it into the Newton step.
                for (int a = 0; a < m; a++) {
                    double ga = -nd;
                    for (int i = 0; i < n; i++)
                        if (covers(i, active[a])) ga = ga + 1.0 / P[i];
                    g[a] = ga;
                    d[a] = -ga;
                }
                // Rebuilt in each iteration because the solver destroys it. Only b >= a is summed
                // and then mirrored, so both halves have the same bits.
                for (int a = 0; a < m; a++)
                    for (int b = a; b < m; b++) {
                        double h = 0.0;
                        for (int i = 0; i < n; i++)
                            if (covers(i, active[a]) && covers(i, active[b]))
                                h = h + -1.0 / (P[i] * P[i]);
                        H[static_cast<std::size_t>(a) * m + b] = h;
                        H[static_cast<std::size_t>(b) * m + a] = h;
                    }
                if (paths && m > paths->largest_system) paths->largest_system = m;
                // A singular system, for instance when two active candidates are covered by the
                // same observations, ends the refinement and leaves the work to the fallback EM.
                if (!gauss_solve(m, H.data(), d.data())) return false;
                // e is the fraction of the step at which the first mass reaches 0, and bl is its
                // position. A mass of 0.2 with d = -0.5 gives 0.4. Without a negative component e
                // stays infinite; on equal ratios the earlier entry wins.
                double e = std::numeric_limits<double>::infinity();
                int bl = -1;
                for (int a = 0; a < m; a++)
                    if (d[a] < 0.0) {
                        const double ratio = -aw[a] / d[a];
                        if (ratio < e) {
                            e = ratio;
                            bl = a;
                        }
                    }
                const double L0 = log_likelihood(m, active.data(), aw.data());
                // The rate at which the likelihood rises along d, which the line search compares
                // its gain with.
                double slope = 0.0;
                for (int a = 0; a < m; a++) slope = slope + g[a] * d[a];

                enum { NEXT, ACCEPT, STALL } outcome;
                double lambda = 0.0, gmax = 0.0;
                bool dropped = false;
                // The full step would reach or cross the boundary, so it is cut at e and the
                // candidate that gets there is dropped, provided the likelihood falls by no more
                // than a rounding allowance. The only entry of a list is never dropped.
                if (e <= 1.0 && m != 1) {
                    for (int a = 0; a < m; a++) trial[a] = d[a] * e + aw[a];
                    // Set outright, because d * e + aw may miss 0 by rounding.
                    trial[bl] = 0.0;
                    const double L1 = log_likelihood(m, active.data(), trial.data());
                    if (L1 >= L0 - 1e-12 * std::fabs(L0)) {
                        flag[active[bl]] = 0;
                        // remove b from the list and from the trial masses
                        for (int q = bl; q + 1 < m; q++) {
                            active[q] = active[q + 1];
                            trial[q] = trial[q + 1];
                        }
                        m--;
                        // Other masses that meet the boundary at almost the same e can round to
                        // just below 0, so they are cut to 0.
                        for (int a = 0; a < m; a++) aw[a] = trial[a] > 0.0 ? trial[a] : 0.0;
                        dropped = true;
                        note(&Paths::drops);
                    }
                }
                if (dropped) {
                    // A drop skips the convergence test, as the shorter list needs a new gradient
                    // and Hessian, but it still uses up one iteration.
                    outcome = NEXT;
                } else {
                    for (int a = 0; a < m; a++)
                        if (std::fabs(g[a]) > gmax) gmax = std::fabs(g[a]);
                    bool search = true;
                    if (e <= 1.0) {
                        // Reached when the drop was refused or only one entry is left. Starting
                        // halfway to the boundary keeps the masses positive.
                        lambda = e * 0.5;
                        note(&Paths::boundary_searches);
                    } else if (e > 1.0 && gmax < 1e-6 * nd) {
                        // Close to the optimum the gain is lost in the rounding of the likelihood,
                        // so the full step is taken without comparing. For n = 100 this needs
                        // gradient entries under 1e-4.
                        for (int a = 0; a < m; a++) trial[a] = aw[a] + d[a];
                        lambda = 1.0;
                        search = false;
                        note(&Paths::shortcuts);
                    } else {
                        lambda = 1.0;
                        note(&Paths::searches);
                    }
                    outcome = ACCEPT;
                    if (search) {
                        for (;;) {
                            for (int a = 0; a < m; a++) trial[a] = d[a] * lambda + aw[a];
                            const double L = log_likelihood(m, active.data(), trial.data());
                            // Asks for a small share of the gain the slope predicts: with lambda =
                            // 0.5 and slope = 0.2 the value must rise by at least 1e-5. Otherwise
                            // the step is halved.
                            if (L >= L0 + (1e-4 * lambda) * slope) {
                                // Passing with a step below 1e-12 still counts as a stall. The
                                // trial is then discarded and aw keeps its values.
                                outcome = lambda >= 1e-12 ? ACCEPT : STALL;
                                break;
                            }
                            if (lambda < 1e-12) {
                                outcome = STALL;
                                break;
                            }
                            lambda = lambda * 0.5;
                        }
                    }
                    if (outcome == ACCEPT) {
                        for (int a = 0; a < m; a++) aw[a] = trial[a];
                        double smax = 0.0, wnew = 0.0;
                        for (int a = 0; a < m; a++) {
                            if (std::fabs(d[a] * lambda) > smax) smax = std::fabs(d[a] * lambda);
                            if (aw[a] > wnew) wnew = aw[a];
                        }
                        // Only a full step can end the iteration, since a shortened one is small
                        // for other reasons. Either the step is negligible beside the largest
                        // mass, or the gradient it was computed from was at most 1e-13 * n.
                        if (lambda == 1.0 && (wnew * 1e-15 >= smax || 1e-13 * nd >= gmax)) {
                            converged = true;
                            break;
                        }
                        outcome = NEXT;
                    }
                }
                if (outcome == STALL) {
                    note(&Paths::stalls);
                    // A stall is not yet a failure: the check below decides whether the point
                    // reached is good enough.
                    break;
                }
                budget = budget - 1;
                if (budget == 0) {
                    note(&Paths::budget_out);
                    break;
                }
            }

            // Optimality check.
            if (m == 0) return false;
            // The masses have changed since P was last formed, and both the check and the search
            // for an addition need it for the current ones.
            if (!probabilities(aw)) return false;
            double gact = 0.0;
            for (int a = 0; a < m; a++) {
                double s = 0.0;
                for (int i = 0; i < n; i++)
                    if (covers(i, active[a])) s = s + 1.0 / P[i];
                if (std::fabs(s - nd) > gact) gact = std::fabs(s - nd);
            }
            // Leaving by a stall or an empty budget is accepted only if the active gradient is
            // within 1e-10 * n of 0.
            if (!converged && gact > 1e-10 * nd) return false;

            // Addition.
            double best = 1.000000000001 * nd;
            // An unused candidate would raise the likelihood when its sum of 1 / P exceeds n; the
            // starting value of best adds a margin of 1e-12 so that rounding cannot trigger it.
            // The largest sum is chosen, the first one on ties, and if there is none the masses
            // are optimal.
            int chosen = -1;
            for (int k = 0; k < count; k++) {
                if (flag[k] != 0) continue;
                double s = 0.0;
                for (int i = 0; i < n; i++)
                    if (covers(i, k)) s = s + 1.0 / P[i];
                if (s > best) {
                    best = s;
                    chosen = k;
                }
            }
            if (chosen < 0) break;
            // The new entry gets a thousandth of the smallest active mass, or of 1 if that is
            // smaller, so it barely disturbs the others: 0.02 leads to 0.00002.
            double wmin = 1.0;
            for (int a = 0; a < m; a++)
                if (aw[a] < wmin) wmin = aw[a];
            // Appended at the end, so the list need not stay in candidate order. There is room,
            // because an unflagged candidate means m < count.
            active[m] = chosen;
            aw[m] = 0.001 * wmin;
            m++;
            flag[chosen] = 1;
            additions++;
            note(&Paths::additions);
            // Reaching the limit fails at once, without solving for the candidate just added.
            if (additions == add_limit) return false;
        }

        // Finish.
        double S = 0.0;
        for (int a = 0; a < m; a++) S = S + aw[a];
        // The first write to w in this method. Each failure returned earlier, so the fallback EM
        // continues from the masses it had before.
        for (int k = 0; k < count; k++) w[k] = 0.0;
        for (int a = 0; a < m; a++) w[active[a]] = aw[a] / S;
        // The closing pass runs over all candidates and normalises again; those left out keep mass
        // 0.
        em_update();
        return true;
    }
};

// The refinement's Hessian over covering ranges: observation i covers
// candidates lo[i] .. hi[i]-1, the active list is active[0 .. m-1], and
// H_ab = H_ba = the sum of h[i] over the observations i that cover both
// active[a] and active[b], in increasing i from 0, for a <= b (m x m by
// rows).
inline void hessian(int n, const int* lo, const int* hi, const int* active, int m,
                    const double* h, double* H)
{
    // The upper half is summed and mirrored as in refine, but h is taken with the sign it comes
    // with. An empty range, lo[i] >= hi[i], contributes nothing.
    for (int a = 0; a < m; a++)
        for (int b = a; b < m; b++) {
            double s = 0.0;
            for (int i = 0; i < n; i++)
                if (lo[i] <= active[a] && active[a] < hi[i] && lo[i] <= active[b] &&
                    active[b] < hi[i])
                    s = s + h[i];
            H[static_cast<std::size_t>(a) * m + b] = s;
            H[static_cast<std::size_t>(b) * m + a] = s;
        }
}

// The routine: returns n_tb and fills the three output arrays.
inline int turnbull(int n, const double* left, const double* right, int max_iter, double em_tol,
                    double* tb_left, double* tb_right, double* tb_mass, Paths* paths = nullptr)
{
    if (n <= 0) return 0;
    // M starts at 0, so it is never negative, and R = 3M + 1 lies above every finite end: 16 for M
    // = 5, and 1 when no end is positive.
    double M = 0.0;
    for (int i = 0; i < n; i++) {
        if (left[i] > M) M = left[i];
        if (qorlab::is_finite(right[i]) && right[i] > M) M = right[i];
    }
    const double R = 3.0 * M + 1.0;
    std::vector<double> r(n), lc, rc(n);
    // Right ends that are not finite become R, which lets the sorting and covering tests work on
    // ordinary numbers.
    for (int i = 0; i < n; i++) r[i] = qorlab::is_finite(right[i]) ? right[i] : R;
    for (int i = 0; i < n; i++)
        if (!std::isnan(left[i])) lc.push_back(left[i]);
    // The sort works in place, so it gets a copy; r must stay in observation order for the
    // covering tests.
    rc = r;
    const int nl = qorlab::sort_unique_doubles(lc.data(), static_cast<int>(lc.size()));
    const int nr = qorlab::sort_unique_doubles(rc.data(), n);
    int count = 0;
    for (int p = 0; p < nl; p++) {
        const double f = lc[p];
        for (int q = 0; q < nr; q++) {
            const double g = rc[q];
            if (f > g) continue;
            // [f, g] is a candidate only if no other left end lies in (f, g] and no other right
            // end in [f, g). The sample [1, 3], [2, 5] yields just [2, 3]: 2 rules out starting at
            // 1, and 3 rules out ending at 5.
            bool skip = false;
            for (int o = 0; o < nl && !skip; o++)
                if (f < lc[o] && lc[o] <= g) skip = true;
            for (int o = 0; o < nr && !skip; o++)
                if (f <= rc[o] && rc[o] < g) skip = true;
            if (skip) continue;
            // The pair must also lie inside at least one observation, or no data would support its
            // mass.
            bool some = false;
            for (int j = 0; j < n && !some; j++)
                if (left[j] <= f && g <= r[j]) some = true;
            if (!some) continue;
            // The output arrays are filled up to n entries and no further.
            if (count == n) continue;
            tb_left[count] = f;
            tb_right[count] = g;
            count++;
        }
    }
    if (count == 0) return 0;
    for (int k = 0; k < count; k++) tb_mass[k] = 1.0 / count;
    // The object gets r instead of right, so candidate ends and observation ends both use R for
    // unbounded.
    Turnbull t{n, left, r.data(), count, tb_left, tb_right, tb_mass, paths};
    if (max_iter > 0) {
        // The first passes only prepare a start for the refinement, so they stop at 2000 or at a
        // coarse change of 1e-10. With max_iter <= 0 they are left out and refine starts from
        // equal masses.
        const int cap = max_iter < 2000 ? max_iter : 2000;
        for (int it = 0; it < cap; it++)
            if (t.em_update() < 1e-10) break;
    }
    const bool refined = t.refine();
    if (paths) (refined ? paths->refined : paths->failed)++;
    // The fallback carries on from the masses of the first passes, with the caller's own limit and
    // tolerance.
    if (!refined) {
        for (int it = 0; it < max_iter; it++)
            if (t.em_update() < em_tol) break;
    }
    // R turns back into +Inf only here: the covering tests compare tb_right with r, and +Inf would
    // no longer fit under R.
    for (int k = 0; k < count; k++)
        if (tb_right[k] >= R) tb_right[k] = std::numeric_limits<double>::infinity();
    return count;
}

} // namespace ref

#endif
