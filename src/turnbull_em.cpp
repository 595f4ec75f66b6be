// turnbull_em.cpp -- Turnbull's self-consistency (EM) update and the EM
// passes of the estimator.
//
// One update of the masses w (count candidates, n observations):
//   P_i = sum of w_k over the candidates k that i covers, in increasing k
//         (1e-300 when not positive);
//   u_k = (sum of 1/P_i over the observations i that cover k, in
//         increasing i) * w_k / n;
//   w_k <- u_k / S with S = sum of u_k in increasing k;
// and the change is the largest |new w_k - old w_k|.
//
// A pass runs the updates in one team of threads that lives as long as the
// pass (its first two updates run on the calling thread, so that a pass
// that converges at once starts no team).  The observations are split
// into blocks of consecutive i of about equal covered length for the P_i
// (each block ordered by length); the candidates into blocks of about
// equal cost for the accumulators.  Each candidate block keeps the pieces
// of the observations' ranges that fall in it, in increasing i; the thread
// that forms P_i stores 1/P_i beside each of the observation's pieces, and
// the block's thread adds them in one sequential sweep.  Every P_i and
// every u_k thus gets its terms in the sequential order.  S is summed by each thread
// over all u_k in increasing k (the same bits everywhere, without another
// barrier); the change is the maximum of the blocks' maxima, which is the
// maximum over all k (no NaN enters a running maximum, and |x| is never
// -0).  Three barriers per update: after the P_i, after the u_k, after the
// new masses.  The calling thread (thread 0 of the team) polls the stop
// check once per update and publishes its answer before the last barrier,
// so that every thread leaves at the same update.
#include "fp_env.h"
#include "turnbull_impl.h"

#include <cmath>

namespace qorlab {
namespace tb {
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

// The pieces of the observations' ranges that fall in each candidate
// block, block by block and within a block in increasing i: piece x adds
// val[x] (1/P_i, written by whichever thread formed P_i) to the
// candidates start[x] .. start[x] + len[x] - 1.  A block's accumulators
// then read its pieces in one sequential sweep.  slot (soff[i] ..
// soff[i+1]-1) lists the pieces of observation i.
struct pieces {
    scratch<int> off, start, len, soff, slot;
    scratch<double> val;

    bool build(const Coverage& cv, int T, const int* kg)
    {
        const int n = cv.n;
        const std::size_t T1 = static_cast<std::size_t>(T) + 1;
        const std::size_t n1 = static_cast<std::size_t>(n) + 1;
        if (!off.reserve(T1, T1) || !soff.reserve(n1, n1))
            return false;
        for (int b = 0; b <= T; b++)
            off[b] = 0;
        soff[0] = 0;
        long long total = 0;
        for (int i = 0; i < n; i++) {
            for (int b = 0; b < T; b++)
                if (cv.lo[i] < kg[b + 1] && kg[b] < cv.hi[i] && kg[b] < kg[b + 1]) {
                    off[b + 1]++;
                    total++;
                }
            if (total > static_cast<long long>(std::numeric_limits<int>::max()))
                return false;
            soff[i + 1] = static_cast<int>(total);
        }
        for (int b = 0; b < T; b++)
            off[b + 1] += off[b];
        const std::size_t tt = static_cast<std::size_t>(total);
        if (!start.reserve(tt, tt) || !len.reserve(tt, tt) || !slot.reserve(tt, tt) ||
            !val.reserve(tt, tt))
            return false;
        scratch<int> fill(static_cast<std::size_t>(T));
        if (!fill.ok())
            return false;
        for (int b = 0; b < T; b++)
            fill[b] = off[b];
        for (int i = 0; i < n; i++) {
            int q = soff[i];
            for (int b = 0; b < T; b++)
                if (cv.lo[i] < kg[b + 1] && kg[b] < cv.hi[i] && kg[b] < kg[b + 1]) {
                    const int a = cv.lo[i] > kg[b] ? cv.lo[i] : kg[b];
                    const int e = cv.hi[i] < kg[b + 1] ? cv.hi[i] : kg[b + 1];
                    const int x = fill[b]++;
                    start[x] = a;
                    len[x] = e - a;
                    slot[q++] = x;
                }
        }
        return true;
    }
};

// u_k for the block k0 .. k1-1 from its pieces, then u_k * w_k / n.
void accumulate(const Coverage& cv, const double* w, const pieces& pc, int b, double* u, int k0,
                int k1)
{
    const double nd = static_cast<double>(cv.n);
    for (int k = k0; k < k1; k++)
        u[k] = 0.0;
    for (int x = pc.off[b]; x < pc.off[b + 1]; x++)
        add_const(u + pc.start[x], pc.val[x], pc.len[x]);
    for (int k = k0; k < k1; k++)
        u[k] = u[k] * w[k] / nd;
}

double total(const double* u, int count)
{
    double S = 0.0;
    for (int k = 0; k < count; k++)
        S = S + u[k];
    return S;
}

// New masses of [k0, k1); the largest change among them.
double renormalise(double* w, const double* u, double S, int k0, int k1)
{
    double change = 0.0;
    for (int k = k0; k < k1; k++) {
        const double nw = u[k] / S;
        const double c = std::fabs(nw - w[k]);
        if (c > change)
            change = c;
        w[k] = nw;
    }
    return change;
}

// Block bounds for T threads.  The observations are split into contiguous
// ranges of i weighted by their covered length (so that each thread writes
// P_i and 1/P_i into its own part of the arrays), and ord lists each
// block's observations in the order of by_len; the candidates are split by
// their coverage.  Each weight has a constant added for the loop overhead.
// og (T + 1): bounds of the blocks in ord; kg (T + 1): candidate bounds;
// depth (count + 1) and ib (T + 1) are scratch.
void plan_blocks(const Coverage& cv, int T, int* ord, int* og, int* kg, int* depth, int* ib)
{
    const int n = cv.n, count = cv.count;
    double tot = 0.0;
    for (int i = 0; i < n; i++)
        tot += covered(cv, i) + 4.0;
    ib[0] = 0;
    int t = 1;
    double acc = 0.0;
    for (int i = 0; i < n && t < T; i++) {
        acc += covered(cv, i) + 4.0;
        while (t < T && acc >= tot * t / T)
            ib[t++] = i + 1;
    }
    while (t <= T)
        ib[t++] = n;
    // Block of each observation through the bounds, then a stable scatter
    // of by_len into the blocks (og as running fill positions).
    for (t = 0; t <= T; t++)
        og[t] = ib[t];
    for (int g = 0; g < n; g++) {
        const int i = cv.by_len[g];
        int a = 0, b = T;   // the block with ib[a] <= i < ib[a + 1]
        while (b - a > 1) {
            const int mid = (a + b) / 2;
            if (ib[mid] <= i) a = mid;
            else b = mid;
        }
        ord[og[a]++] = i;
    }
    for (t = 0; t <= T; t++)
        og[t] = ib[t];
    // Cost of each candidate's accumulator in a rough model of the range
    // additions: an element of a short range (scalar loop) about three
    // times one of a long range (vector kernel), and each range start
    // about twenty elements (the call).  Integer difference arrays for the
    // short and long coverage depths; starts counted apart.
    scratch<int> sdepth(static_cast<std::size_t>(count) + 1),
        starts(static_cast<std::size_t>(count) + 1);
    const bool model = sdepth.ok() && starts.ok();
    for (int k = 0; k <= count; k++) {
        depth[k] = 0;
        if (model) sdepth[k] = 0, starts[k] = 0;
    }
    for (int i = 0; i < n; i++)
        if (cv.lo[i] < cv.hi[i]) {
            if (model && cv.hi[i] - cv.lo[i] < 16) {
                sdepth[cv.lo[i]]++;
                sdepth[cv.hi[i]]--;
            } else {
                depth[cv.lo[i]]++;
                depth[cv.hi[i]]--;
            }
            if (model) starts[cv.lo[i]]++;
        }
    tot = 0.0;
    int run = 0, srun = 0;
    for (int k = 0; k < count; k++) {
        run += depth[k];
        depth[k] = run;
        if (model) {
            srun += sdepth[k];
            sdepth[k] = srun;
        }
    }
    auto weight = [&](int k) {
        return model ? 0.7 * depth[k] + sdepth[k] + 12.0 * starts[k] + 2.0 : depth[k] + 2.0;
    };
    for (int k = 0; k < count; k++)
        tot += weight(k);
    kg[0] = 0;
    t = 1;
    acc = 0.0;
    for (int k = 0; k < count && t < T; k++) {
        acc += weight(k);
        while (t < T && acc >= tot * t / T)
            kg[t++] = k + 1;
    }
    while (t <= T)
        kg[t++] = count;
}

} // namespace

double em_update(const Coverage& cv, double* w, const em_scratch& s)
{
    probabilities(cv, cv.by_len, w, 0, cv.n, [&](int i, double v) {
        s.P[i] = v;
        s.inv[i] = 1.0 / v;
    });
    for (int k = 0; k < cv.count; k++)
        s.u[k] = 0.0;
    for (int i = 0; i < cv.n; i++)
        if (cv.lo[i] < cv.hi[i])
            add_const(s.u + cv.lo[i], s.inv[i], cv.hi[i] - cv.lo[i]);
    const double nd = static_cast<double>(cv.n);
    for (int k = 0; k < cv.count; k++)
        s.u[k] = s.u[k] * w[k] / nd;
    return renormalise(w, s.u, total(s.u, cv.count), 0, cv.count);
}

static long em_pass_team(const Coverage& cv, double* w, const em_scratch& s, int cap, double thr,
                  const team& tm, int T);

long em_pass(const Coverage& cv, double* w, const em_scratch& s, int cap, double thr,
             const team& tm)
{
    if (cap <= 0)
        return 0;
    // Work of one update in element operations: two per covering pair.
    const int T = tm.for_work(2.0 * static_cast<double>(cv.pairs) + 4.0 * cv.count + cv.n, 30000.0);
    // The first updates on the calling thread: a pass that converges at once
    // (exact data start at their fixed point) never starts a team.
    if (T > 1 && !tm.eager) {
        long done = 0;
        for (; done < 2 && done < cap; done++) {
            const double change = em_update(cv, w, s);
            if (change < thr || tm.poll())
                return done + 1;
        }
        if (done == cap)
            return done;
        return done + em_pass_team(cv, w, s, static_cast<int>(cap - done), thr, tm, T);
    }
    return em_pass_team(cv, w, s, cap, thr, tm, T);
}

static long em_pass_team(const Coverage& cv, double* w, const em_scratch& s, int cap, double thr,
                  const team& tm, int T)
{
    scratch<int> og, kg, ib, depth, ord;
    scratch<double> bmax;
    const std::size_t T1 = static_cast<std::size_t>(T) + 1;
    if (T > 1 && (!og.reserve(T1, T1) || !kg.reserve(T1, T1) || !ib.reserve(T1, T1) ||
                  !bmax.reserve(T1, T1) ||
                  !ord.reserve(static_cast<std::size_t>(cv.n), static_cast<std::size_t>(cv.n)) ||
                  !depth.reserve(static_cast<std::size_t>(cv.count) + 1,
                                 static_cast<std::size_t>(cv.count) + 1))) {
        // Without room for the plan, one thread: the same bits.
        return em_pass_team(cv, w, s, cap, thr, tm, 1);
    }
    pieces pc;
    if (T > 1) {
        plan_blocks(cv, T, ord.get(), og.get(), kg.get(), depth.get(), ib.get());
        if (!pc.build(cv, T, kg.get()))
            return em_pass_team(cv, w, s, cap, thr, tm, 1);
    }
    if (T <= 1) {
        long it = 0;
        while (it < cap) {
            const double change = em_update(cv, w, s);
            it++;
            if (change < thr || tm.poll())
                break;
        }
        return it;
    }
    long updates = 0;
#ifdef _OPENMP
    bool quit = false;
#pragma omp parallel num_threads(T)
    {
        const int t = omp_get_thread_num();
        const int nt = omp_get_num_threads();
        // The blocks were planned for T threads; a smaller team (a thread
        // limit) leaves the whole pass to the calling thread.
        const bool whole = nt == T;
        const int g0 = og[t], g1 = og[t + 1], k0 = kg[t], k1 = kg[t + 1];
        for (long it = 0; whole && it < cap; it++) {
            probabilities(cv, ord.get(), w, g0, g1, [&](int i, double v) {
                const double r = 1.0 / v;
                for (int q = pc.soff[i]; q < pc.soff[i + 1]; q++)
                    pc.val[pc.slot[q]] = r;
            });
#pragma omp barrier
            accumulate(cv, w, pc, t, s.u, k0, k1);
#pragma omp barrier
            const double S = total(s.u, cv.count);
            bmax[t] = renormalise(w, s.u, S, k0, k1);
            if (t == 0)
                quit = tm.poll();
#pragma omp barrier
            double change = 0.0;
            for (int b = 0; b < nt; b++)
                if (bmax[b] > change) change = bmax[b];
            if (t == 0)
                updates = it + 1;
            if (change < thr || quit)
                break;
        }
        if (!whole && t == 0)
            updates = em_pass_team(cv, w, s, cap, thr, tm, 1);
    }
#endif
    return updates;
}

} // namespace tb
} // namespace qorlab
