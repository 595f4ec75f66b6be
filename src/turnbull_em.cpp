// turnbull_em.cpp -- Turnbull's self-consistency (EM) update and the EM
// pass of the estimator on the calling thread (turnbull_em_pass.h for the
// update and its parts; turnbull_em_team.cpp for the pass on the team).
#include "fp_env.h"
#include "turnbull_em_pass.h"

namespace qorlab {
namespace tb {
namespace em {
namespace {

// P_i for the observations ord[g0 .. g1-1], eight at a time: ord lists
// them by length, so eight neighbours have about the same length, and
// their sums run side by side as independent chains (hiding the latency of
// the additions) up to the shortest, then each goes on alone.  Each P_i is
// still its own sum in increasing k.  sink(i, P_i) takes each result.
template <class Sink>
void probabilities(const Coverage& cv, const int* ord, const double* w, int g0, int g1, Sink sink)
{
    int g = g0;
    for (; g + 8 <= g1; g += 8) {
        const double* wp[8];
        int len[8];
        int lmin = 0;
        for (int j = 0; j < 8; j++) {
            const int i = ord[g + j];
            wp[j] = w + cv.lo[i];
            len[j] = covered(cv, i);
            if (j == 0 || len[j] < lmin) lmin = len[j];
        }
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, s5 = 0.0, s6 = 0.0, s7 = 0.0;
        for (int t = 0; t < lmin; t++) {
            s0 = s0 + wp[0][t];
            s1 = s1 + wp[1][t];
            s2 = s2 + wp[2][t];
            s3 = s3 + wp[3][t];
            s4 = s4 + wp[4][t];
            s5 = s5 + wp[5][t];
            s6 = s6 + wp[6][t];
            s7 = s7 + wp[7][t];
        }
        double sv[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
        for (int j = 0; j < 8; j++) {
            double v = sv[j];
            for (int t = lmin; t < len[j]; t++)
                v = v + wp[j][t];
            v = v > 0.0 ? v : 1e-300;
            sink(ord[g + j], v);
        }
    }
    for (; g < g1; g++) {
        const int i = ord[g];
        double v = 0.0;
        for (int k = cv.lo[i]; k < cv.hi[i]; k++)
            v = v + w[k];
        v = v > 0.0 ? v : 1e-300;
        sink(i, v);
    }
}

} // namespace

double update(const Coverage& cv, double* w, const em_scratch& s, const em_plan* pl)
{
    if (pl != nullptr) {
        work_source all(0, pl->ch.nunits);
        chain_sums(pl->ch, w, s.inv, pl->wide, all);
        accumulate(cv, pl->tl, s.inv, w, s.u, 0, pl->tl.ntiles, pl->wide);
    } else {
        probabilities(cv, cv.by_len, w, 0, cv.n, [&](int i, double v) { s.inv[i] = 1.0 / v; });
        accumulate_ranges(cv, s.inv, w, s.u);
    }
    return renormalise(w, s.u, total(s.u, cv.count), cv.count);
}

long updates_alone(const Coverage& cv, double* w, const em_scratch& s, const em_plan* pl,
                   long done, long cap, double thr, const fold_context& fc, double window,
                   bool& finished)
{
    const double t_start = window > 0.0 ? team_clock() : 0.0;
    while (done < cap && !finished &&
           (window <= 0.0 || team_clock() - t_start <= window)) {
        const double change = update(cv, w, s, pl);
        done++;
        fc.progress().tick();
        finished = change < thr || fc.poll();
    }
    return done;
}

} // namespace em

double em_update(const Coverage& cv, double* w, const em_scratch& s)
{
    return em::update(cv, w, s, nullptr);
}

long em_pass(const Coverage& cv, double* w, const em_scratch& s, int cap, double thr,
             const fold_context& fc, kernel_choice kernel)
{
    if (cap <= 0)
        return 0;
    // The plan, built once for the pass; without room for it the updates
    // run without, with the same bits.
    em::em_plan plan;
    plan.wide = em::wide_kernels_on(kernel);
    const em::em_plan* pl = plan.build(cv, fc) ? &plan : nullptr;
    if (fc.stopped())
        return 0;
    // Work of one update in element operations: two per covering pair.
    const double work = 2.0 * static_cast<double>(cv.pairs) + 4.0 * cv.count + cv.n;
    const int T = fc.for_work(work, grain::kEmUpdate);
    // The first updates on the calling thread: a pass that converges at once
    // (exact data start at their fixed point) never starts a team.
    long done = 0;
    if (T > 1 && !fc.eager) {
        bool finished = false;
        done = em::updates_alone(cv, w, s, pl, 0, cap < 2 ? cap : 2, thr, fc, 0.0, finished);
        if (finished || done == cap)
            return done;
    }
    return done + em::pass_team(cv, w, s, cap - done, thr, fc, T, pl);
}

} // namespace tb
} // namespace qorlab
