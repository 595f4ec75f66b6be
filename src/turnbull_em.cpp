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
// The accumulators are summed tile by tile: a tile is kTile consecutive
// candidates whose sums are held in vector registers while the observations
// that meet the tile are visited in increasing i, each adding 1/P_i to the
// lanes it covers (+0.0 to the others, which changes no sum).  So each u_k
// still gets its terms in increasing i, without a store and reload per
// term.  The tile lists take one entry per (observation, tile) pair,
// built once per pass; without room for them the sums run one observation
// range at a time.
//
// A pass runs the updates in one team of threads that lives as long as the
// pass (its first two updates run on the calling thread, so that a pass
// that converges at once starts no team).  The observations are split
// into blocks of consecutive i of about equal covered length for the P_i
// (each block ordered by length); the tiles into blocks of about equal
// numbers of entries for the accumulators.  S is summed by each thread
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

// The observations that cover each tile of kTile consecutive candidates
// (tile t: candidates t kTile .. t kTile + kTile - 1, the last one cut at
// count), tile by tile and within a tile in increasing i, each with the
// lanes it covers.  One entry per (observation, tile) pair that meets:
// at most pairs / kTile + 2 n of them.
struct tiles {
    int ntiles = 0;
    scratch<std::size_t> off;   // tile t's entries: off[t] .. off[t+1]-1
    scratch<tile_entry> ent;

    bool build(const Coverage& cv)
    {
        ntiles = (cv.count + kTile - 1) / kTile;
        const std::size_t T1 = static_cast<std::size_t>(ntiles) + 1;
        if (!off.reserve(T1, T1))
            return false;
        for (int t = 0; t <= ntiles; t++)
            off[t] = 0;
        for (int i = 0; i < cv.n; i++)
            if (cv.lo[i] < cv.hi[i])
                for (int t = cv.lo[i] / kTile; t <= (cv.hi[i] - 1) / kTile; t++)
                    off[t + 1]++;
        for (int t = 0; t < ntiles; t++)
            off[t + 1] += off[t];
        const std::size_t E = off[ntiles];
        scratch<std::size_t> fill(static_cast<std::size_t>(ntiles));
        if (!ent.reserve(E, E) || !fill.ok())
            return false;
        for (int t = 0; t < ntiles; t++)
            fill[t] = off[t];
        for (int i = 0; i < cv.n; i++)
            if (cv.lo[i] < cv.hi[i])
                for (int t = cv.lo[i] / kTile; t <= (cv.hi[i] - 1) / kTile; t++) {
                    const int base = t * kTile;
                    const int a = cv.lo[i] > base ? cv.lo[i] - base : 0;
                    const int e = cv.hi[i] < base + kTile ? cv.hi[i] - base : kTile;
                    tile_entry& x = ent[fill[t]++];
                    x.i = i;
                    x.a = static_cast<unsigned char>(a);
                    x.e = static_cast<unsigned char>(e);
                }
        return true;
    }
};

// u_k = (sum of inv[i] over the observations i that cover k, in increasing
// i) * w_k / n for the candidates of tiles t0 .. t1-1.
void accumulate(const Coverage& cv, const tiles& tl, const double* inv, const double* w,
                double* u, int t0, int t1)
{
    const double nd = static_cast<double>(cv.n);
    for (int t = t0; t < t1; t++) {
        const int base = t * kTile;
        if (base + kTile <= cv.count) {
            tile_sums(tl.ent.get(), tl.off[t], tl.off[t + 1], inv, w + base, nd, u + base);
        } else {
            // The last tile, cut at count: padded lanes have no entries.
            const int len = cv.count - base;
            double wt[kTile], ut[kTile];
            for (int j = 0; j < kTile; j++)
                wt[j] = j < len ? w[base + j] : 0.0;
            tile_sums(tl.ent.get(), tl.off[t], tl.off[t + 1], inv, wt, nd, ut);
            for (int j = 0; j < len; j++)
                u[base + j] = ut[j];
        }
    }
}

// The same sums one observation at a time (one range addition each), for
// an update without tiles.
void accumulate_ranges(const Coverage& cv, const double* inv, const double* w, double* u)
{
    for (int k = 0; k < cv.count; k++)
        u[k] = 0.0;
    for (int i = 0; i < cv.n; i++)
        if (cv.lo[i] < cv.hi[i])
            add_const(u + cv.lo[i], inv[i], cv.hi[i] - cv.lo[i]);
    const double nd = static_cast<double>(cv.n);
    for (int k = 0; k < cv.count; k++)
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
// block's observations in the order of by_len; the tiles are split by their
// entries.  Each weight has a constant added for the loop overhead.
// og (T + 1): bounds of the blocks in ord; tg (T + 1): tile bounds; ib
// (T + 1) is scratch.
void plan_blocks(const Coverage& cv, const tiles& tl, int T, int* ord, int* og, int* tg, int* ib)
{
    const int n = cv.n;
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
    // Tiles: an entry costs about one vector addition per lane group; each
    // tile adds its stores and the renormalisation of its candidates.
    auto weight = [&](int x) { return static_cast<double>(tl.off[x + 1] - tl.off[x]) + 8.0; };
    tot = 0.0;
    for (int x = 0; x < tl.ntiles; x++)
        tot += weight(x);
    tg[0] = 0;
    t = 1;
    acc = 0.0;
    for (int x = 0; x < tl.ntiles && t < T; x++) {
        acc += weight(x);
        while (t < T && acc >= tot * t / T)
            tg[t++] = x + 1;
    }
    while (t <= T)
        tg[t++] = tl.ntiles;
}

// One update; the accumulators by tiles when tl is given.
double em_update_with(const Coverage& cv, double* w, const em_scratch& s, const tiles* tl)
{
    probabilities(cv, cv.by_len, w, 0, cv.n, [&](int i, double v) {
        s.P[i] = v;
        s.inv[i] = 1.0 / v;
    });
    if (tl != nullptr)
        accumulate(cv, *tl, s.inv, w, s.u, 0, tl->ntiles);
    else
        accumulate_ranges(cv, s.inv, w, s.u);
    return renormalise(w, s.u, total(s.u, cv.count), 0, cv.count);
}

} // namespace

double em_update(const Coverage& cv, double* w, const em_scratch& s)
{
    return em_update_with(cv, w, s, nullptr);
}

static long em_pass_team(const Coverage& cv, double* w, const em_scratch& s, int cap, double thr,
                         const team& tm, int T, const tiles* tl);

long em_pass(const Coverage& cv, double* w, const em_scratch& s, int cap, double thr,
             const team& tm)
{
    if (cap <= 0)
        return 0;
    // The tile lists, built once for the pass; without room for them the
    // accumulators are summed by ranges, with the same bits.
    tiles tl;
    const tiles* tp = tl.build(cv) ? &tl : nullptr;
    // Work of one update in element operations: two per covering pair.
    const int T = tm.for_work(2.0 * static_cast<double>(cv.pairs) + 4.0 * cv.count + cv.n, 30000.0);
    // The first updates on the calling thread: a pass that converges at once
    // (exact data start at their fixed point) never starts a team.
    long done = 0;
    if (T > 1 && !tm.eager) {
        for (; done < 2 && done < cap; done++) {
            const double change = em_update_with(cv, w, s, tp);
            if (change < thr || tm.poll())
                return done + 1;
        }
        if (done == cap)
            return done;
    }
    return done + em_pass_team(cv, w, s, static_cast<int>(cap - done), thr, tm, T, tp);
}

static long em_pass_team(const Coverage& cv, double* w, const em_scratch& s, int cap, double thr,
                         const team& tm, int T, const tiles* tl)
{
    scratch<int> og, tg, ib, ord;
    scratch<double> bmax;
    const std::size_t T1 = static_cast<std::size_t>(T) + 1;
    if (T > 1 && (tl == nullptr || !og.reserve(T1, T1) || !tg.reserve(T1, T1) ||
                  !ib.reserve(T1, T1) || !bmax.reserve(T1, T1) ||
                  !ord.reserve(static_cast<std::size_t>(cv.n), static_cast<std::size_t>(cv.n))))
        T = 1;   // without tiles or room for the plan, one thread: the same bits
    if (T <= 1) {
        long it = 0;
        while (it < cap) {
            const double change = em_update_with(cv, w, s, tl);
            it++;
            if (change < thr || tm.poll())
                break;
        }
        return it;
    }
    plan_blocks(cv, *tl, T, ord.get(), og.get(), tg.get(), ib.get());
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
        const int g0 = og[t], g1 = og[t + 1], t0 = tg[t], t1 = tg[t + 1];
        const int k0 = t0 * kTile, k1 = t1 * kTile < cv.count ? t1 * kTile : cv.count;
        for (long it = 0; whole && it < cap; it++) {
            probabilities(cv, ord.get(), w, g0, g1, [&](int i, double v) { s.inv[i] = 1.0 / v; });
#pragma omp barrier
            accumulate(cv, *tl, s.inv, w, s.u, t0, t1);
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
            updates = em_pass_team(cv, w, s, cap, thr, tm, 1, tl);
    }
#endif
    return updates;
}

} // namespace tb
} // namespace qorlab
