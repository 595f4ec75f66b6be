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
// The P_i are summed by chains: observations with the same first
// candidate share the start of their sums, so one running sum per distinct
// first candidate, read as it passes each observation's end, yields each
// P_i with exactly its own additions.  Chains that start at eight
// consecutive candidates run as the lanes of one vector (lane j adds
// w_lo+j+t at step t: one load of eight consecutive masses), up to four
// such groups side by side; other chains run eight to a lane set, or alone
// when their stops are close together.  The accumulators are summed tile by
// tile: a tile is kTile consecutive candidates whose sums are held in
// vector registers while the observations that meet the tile are visited
// in increasing i, each adding 1/P_i to the lanes it covers (+0.0 to the
// others, or nothing under an AVX-512 mask, which changes no sum).  So
// each u_k still gets its terms in increasing i, without a store and
// reload per term; neighbouring tiles run side by side (four with AVX-512,
// else two), their sums being independent chains of additions.  The chains
// with their grouping and the events of each group (the stops its lanes
// pass as a vector, in step order), and the tile lists (one entry of four
// bytes per (observation, tile) pair, about a quarter of a byte per
// covered pair), are built once per pass, polling the stop check as they
// go; without room for them each P_i is summed on its own and the
// accumulators one observation range at a time.
//
// Cost.  Each update visits every covered pair once in each of its two
// sums, P_i and u_k, with its own rounding: sums with different first
// terms share no partial result, so pairs x updates additions per sum is
// the floor of a pass (for right-censored data the censored observations
// cover suffixes of the candidates, about n^2 / 10 pairs).  The chains of
// the vector groups go at about one vector addition a cycle, the lanes of
// the other chains at the pace of scalar additions (each chain has its own
// first candidate, so eight chains side by side need eight loads a step);
// the u_k at about a tile entry a cycle with AVX-512, four tiles side by
// side.
//
// A pass runs the updates on the call's team (its first two updates run on
// the calling thread, so that a pass that converges at once wakes no
// team), as regions of about a millisecond each, so that the team may go
// on with fewer threads between them (team.h).  Each thread has its own
// block of chains and of tiles, of about equal cost, for most of the work;
// the rest is handed out in pieces of decreasing size to whichever thread
// asks next, which evens out threads that run at different speeds.  After
// the first barrier each thread asks for all the 1/P_i ahead (they come
// from the other threads' caches, in an order no prefetcher foresees).
// Two barriers per
// update: after the P_i and after the u_k.  Then every thread sums S over
// all u_k in increasing k and makes every new mass and the change itself,
// into a copy of the masses of its own (thread 0 into w): count divisions
// a thread, four lanes at a time, in place of a third barrier (the same
// bits on every thread, so every thread knows the change and leaves at the
// same update, and no thread overwrites masses that another still reads).
// The copies take (threads - 1) x count doubles.  The calling thread
// (thread 0 of the team) polls the stop check once per update, between
// the two barriers, and every thread reads its answer after the second.
#include "fp_env.h"
#include "turnbull_impl.h"
#include "turnbull_vec.h"

#if defined(QORLAB_AVX512)
#include <immintrin.h>
#endif

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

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

// Observations with the same first candidate share the start of their
// sums: P for the range lo .. hi-1 is, operation for operation, the running
// sum of a longer range lo .. hi'-1 as it passes hi (both start at 0.0 and
// add w_lo, w_lo+1, ... in this order).  A chain is the distinct first
// candidate lo with the distinct ends hi of its observations, ascending
// (the stops); one running sum per chain yields every P of the chain.  The
// observations get slots in chain order (by lo, then hi, then i), so that
// the observations of a stop, and the chains of a thread, have consecutive
// slots; 1/P is stored by slot.
struct chains {
    int nchains = 0;
    scratch<int> slot;    // n: slot of observation i (-1: it covers nothing)
    scratch<int> start;   // nchains: the chain's lo
    scratch<int> stops;   // nchains + 1: its stops stops[c] .. stops[c+1]-1
    scratch<int> end;     // per stop: its hi
    scratch<int> first;   // per stop + 1: its slots first[s] .. first[s+1]-1

    int length(int c) const { return end[stops[c + 1] - 1] - start[c]; }
    // Chains c .. c+7 start at eight consecutive candidates, and none of
    // them is crowded (below).
    bool row8(int c) const
    {
        if (c + 8 > nchains || start[c + 7] != start[c] + 7)
            return false;
        for (int j = 0; j < 8; j++)
            if (crowded(c + j))
                return false;
        return true;
    }
    // A chain whose stops are on average less than 32 candidates apart is
    // summed alone: in a set of lanes each stop halts all eight for about as
    // long as 100 additions of one lane, and in a vector group it would be
    // an event every few steps; one lane alone adds about 4 times slower.
    bool crowded(int c) const { return 32 * (stops[c + 1] - stops[c]) > length(c); }
    // Cost of chain c for splitting the chains: its additions and stops.
    // (Weights closer to each kind's speed, a vector step or an addition
    // that waits for the one before, split the mixed sample worse: the
    // shared rest evens out what this one misses.)
    double cost(int c) const
    {
        return static_cast<double>(length(c)) + 20.0 * (stops[c + 1] - stops[c] + 1);
    }

    bool build(const Coverage& cv)
    {
        const int n = cv.n, count = cv.count;
        const std::size_t nn = static_cast<std::size_t>(n), c1 = static_cast<std::size_t>(count) + 1;
        scratch<int> cnt(c1), by_hi(nn), ord(nn);
        if (!cnt.ok() || !by_hi.ok() || !ord.ok() || !slot.reserve(nn, nn))
            return false;
        // Counting sorts: by hi, then stably by lo.
        int m = 0;
        for (int k = 0; k <= count; k++)
            cnt[k] = 0;
        for (int i = 0; i < n; i++)
            if (cv.lo[i] < cv.hi[i]) cnt[cv.hi[i]]++, m++;
        for (int k = 0, at = 0; k <= count; k++) {
            const int c = cnt[k];
            cnt[k] = at;
            at += c;
        }
        for (int i = 0; i < n; i++)
            if (cv.lo[i] < cv.hi[i]) by_hi[cnt[cv.hi[i]]++] = i;
        for (int k = 0; k <= count; k++)
            cnt[k] = 0;
        for (int x = 0; x < m; x++)
            cnt[cv.lo[by_hi[x]]]++;
        for (int k = 0, at = 0; k <= count; k++) {
            const int c = cnt[k];
            cnt[k] = at;
            at += c;
        }
        for (int x = 0; x < m; x++)
            ord[cnt[cv.lo[by_hi[x]]]++] = by_hi[x];
        int nc = 0, ns = 0;
        for (int x = 0; x < m; x++) {
            const int i = ord[x];
            const bool new_chain = x == 0 || cv.lo[ord[x - 1]] != cv.lo[i];
            if (new_chain) nc++;
            if (new_chain || cv.hi[ord[x - 1]] != cv.hi[i]) ns++;
        }
        const std::size_t nc1 = static_cast<std::size_t>(nc) + 1, ns1 = static_cast<std::size_t>(ns) + 1;
        if (!start.reserve(nc1, nc1) || !stops.reserve(nc1, nc1) || !end.reserve(ns1, ns1) ||
            !first.reserve(ns1, ns1))
            return false;
        for (int i = 0; i < n; i++)
            slot[i] = -1;
        nchains = 0;
        int st = 0;
        for (int x = 0; x < m; x++) {
            const int i = ord[x];
            slot[i] = x;
            const bool new_chain = x == 0 || cv.lo[ord[x - 1]] != cv.lo[i];
            if (new_chain) {
                start[nchains] = cv.lo[i];
                stops[nchains] = st;
                nchains++;
            }
            if (new_chain || cv.hi[ord[x - 1]] != cv.hi[i]) {
                end[st] = cv.hi[i];
                first[st] = x;
                st++;
            }
        }
        stops[nchains] = st;
        first[st] = m;
        return build_units(count);
    }

    // The pieces of the P_i's work, fixed for the pass: chains c .. c+8G-1
    // summed as G vector groups side by side (G <= kGroups: as many
    // groups in a row as row8 allows), a chain summed alone, or a chain
    // for the lanes of chain_sums.  Each unit has its events: the stops
    // its lanes pass while they run as vectors, in step order.  They
    // depend on the plan alone, not on the masses, so they are merged here
    // once (kGroups x 8 lanes looked at per event), not at every update.
    // Which piece a chain falls in changes no bit: each P_i is its own sum
    // in increasing k wherever it runs.
    enum unit_kind { kLane, kAlone, kRows };
    struct unit {
        int c;       // first chain
        int kind;
        int G;       // kRows: groups of eight chains
        int steps[kGroups];   // kRows: each group's steps as a vector (0: lanes alone)
        int ev;      // kRows: its events ev .. ev + nev - 1
        int nev;
        double cost;
    };
    // Events of a group of lanes run side by side up to this many; a group
    // with more has every lane summed alone (its out buffer is on the
    // stack).
    static constexpr int kEvents = 1024;
    int nunits = 0;
    scratch<unit> units;
    scratch<int> ev_step, ev_lane, ev_stop;   // by event

    bool build_units(int count)
    {
        const std::size_t nc = static_cast<std::size_t>(nchains) + 1,
                          ns = static_cast<std::size_t>(stops[nchains]) + 1;
        if (!units.reserve(nc, nc) || !ev_step.reserve(ns, ns) || !ev_lane.reserve(ns, ns) ||
            !ev_stop.reserve(ns, ns))
            return false;
        nunits = 0;
        int nev_all = 0;
        for (int c = 0; c < nchains;) {
            unit& u = units[nunits++];
            u.c = c;
            u.G = 0;
            u.ev = u.nev = 0;
            for (int g = 0; g < kGroups; g++)
                u.steps[g] = 0;
            if (!row8(c)) {
                u.kind = crowded(c) ? kAlone : kLane;
                u.cost = cost(c);
                c++;
                continue;
            }
            u.kind = kRows;
            u.G = 1;
            while (u.G < kGroups && row8(c + 8 * u.G))
                u.G++;
            group_events(u, count, nev_all);
            u.cost = 0.0;
            for (int x = 0; x < 8 * u.G; x++)
                u.cost += cost(c + x);
            c += 8 * u.G;
        }
        return true;
    }

    // The events of vector unit u: lane x (chain u.c + x) passes stop q
    // after step end[q] - start[u.c + x] - 1.  Each group runs as a vector
    // up to its longest chain, or as far as it can without reading past the
    // last candidate (count); the stops within those steps are merged in
    // step order (ties by lane).
    void group_events(unit& u, int count, int& nev_all)
    {
        int tv[kGroups], st[8 * kGroups], last[8 * kGroups];
        for (int g = 0; g < u.G; g++) {
            const int c0 = u.c + 8 * g, lo = start[c0];
            int tmax = 0;
            for (int j = 0; j < 8; j++) {
                st[8 * g + j] = stops[c0 + j];
                last[8 * g + j] = stops[c0 + j + 1];
                if (length(c0 + j) > tmax) tmax = length(c0 + j);
            }
            tv[g] = tmax < count - lo - 7 ? tmax : count - lo - 7;
            if (tv[g] < 0) tv[g] = 0;
        }
        auto step_of = [&](int x, int q) { return end[q] - start[u.c + x] - 1; };
        int nev = 0;
        for (int x = 0; x < 8 * u.G; x++)
            for (int q = st[x]; q < last[x] && step_of(x, q) < tv[x / 8]; q++)
                nev++;
        u.ev = nev_all;
        if (nev > kEvents)
            return;   // u.steps 0: every lane alone
        for (int g = 0; g < u.G; g++)
            u.steps[g] = tv[g];
        u.nev = nev;
        for (int e = nev_all; e < nev_all + nev; e++) {
            int best = -1, bt = 0;
            for (int x = 0; x < 8 * u.G; x++)
                if (st[x] < last[x]) {
                    const int t = step_of(x, st[x]);
                    if (t < tv[x / 8] && (best < 0 || t < bt)) {
                        best = x;
                        bt = t;
                    }
                }
            ev_step[e] = bt;
            ev_lane[e] = best;
            ev_stop[e] = st[best]++;
        }
        nev_all += nev;
    }
};

// 1/P and its slots for stop st of a chain whose sum there is v.
inline void emit_stop(const chains& ch, int st, double v, double* inv)
{
    v = v > 0.0 ? v : 1e-300;
    const double r = 1.0 / v;
    for (int q = ch.first[st]; q < ch.first[st + 1]; q++)
        inv[q] = r;
}

// A chain's stops st .. last-1 summed alone, going on from candidate k
// with the running sum v.
void chain_rest(const chains& ch, const double* w, int st, int last, int k, double v,
                double* inv)
{
    for (; st < last; st++) {
        for (; k < ch.end[st]; k++)
            v = v + w[k];
        emit_stop(ch, st, v, inv);
    }
}

// 1/P by slot for the chains of vector unit u: its G groups of eight
// chains, group g being chains u.c + 8g .. u.c + 8g + 7, which start at
// consecutive candidates lo_g .. lo_g+7.  Lane j's t-th addition is
// w[lo_g + j + t], so the eight lanes of a group and step are the eight
// consecutive masses from w + lo_g + t, one vector load; the groups run
// side by side, each for its steps (chains::group_events); the events, the
// stops within them, are read in step order; each lane's rest goes on
// alone.
void chain_rows(const chains& ch, const chains::unit& u, const double* w, double* inv, bool wide)
{
    int st[8 * kGroups];
    double s[8 * kGroups];
    double out[chains::kEvents];
    const int n8 = 8 * u.G;
    for (int x = 0; x < n8; x++) {
        st[x] = ch.stops[u.c + x];
        s[x] = 0.0;
    }
    const double* wg[kGroups];
    for (int g = 0; g < u.G; g++)
        wg[g] = w + ch.start[u.c + 8 * g];
    const int* ev_lane = ch.ev_lane.get() + u.ev;
    const int* ev_stop = ch.ev_stop.get() + u.ev;
    running_sums(wg, u.steps, u.G, ch.ev_step.get() + u.ev, ev_lane, u.nev, s, out, wide);
    for (int e = 0; e < u.nev; e++) {
        emit_stop(ch, ev_stop[e], out[e], inv);
        st[ev_lane[e]]++;
    }
    for (int x = 0; x < n8; x++)
        chain_rest(ch, w, st[x], ch.stops[u.c + x + 1], ch.start[u.c + x] + u.steps[x / 8], s[x],
                   inv);
}

// 1/P by slot for the chains of the ranges that range(b, e) hands out
// (false: none left).  Chains that are not summed as vector groups or alone
// run eight side by side as independent sums (hiding the latency of the
// additions), up to the nearest stop of the eight each time; a lane is
// refilled with the next chain when its own is done.  Once no chain is
// left, a finished lane runs along on w_0 .. (its sum is never read), so
// that the last chains still run side by side rather than one after
// another.  Between two runs only the lanes at a stop are visited.
template <class Range>
void chain_sums(const chains& ch, const double* w, double* inv, bool wide, Range range)
{
    const double* ptr[8];
    int rem[8], stop[8], last[8], inc[8];
    double s[8];
    // The next chain for a lane (-1: none left), from the pieces of the
    // ranges handed out: vector groups and chains summed alone run where
    // they are met.
    int rc = 0, re = 0;
    auto next = [&]() {
        for (;;) {
            if (rc == re) {
                int b, e;
                if (!range(b, e))
                    return -1;
                rc = b;
                re = e;
            }
            const chains::unit& u = ch.units[rc++];
            if (u.kind == chains::kLane)
                return u.c;
            if (u.kind == chains::kRows)
                chain_rows(ch, u, w, inv, wide);
            else
                chain_rest(ch, w, ch.stops[u.c], ch.stops[u.c + 1], ch.start[u.c], 0.0, inv);
        }
    };
    // Lane j takes the next chain; false when none is left.
    auto load = [&](int j) {
        const int c = next();
        if (c < 0) {
            inc[j] = 0;
            ptr[j] = w;
            rem[j] = INT_MAX;
            return false;
        }
        inc[j] = 1;
        ptr[j] = w + ch.start[c];
        stop[j] = ch.stops[c];
        last[j] = ch.stops[c + 1];
        rem[j] = ch.end[stop[j]] - ch.start[c];
        s[j] = 0.0;
        return true;
    };
    int nlive = 0;
    for (int j = 0; j < 8; j++)
        nlive += load(j);
    while (nlive > 0) {
        int L = rem[0];
        for (int j = 1; j < 8; j++)
            L = rem[j] < L ? rem[j] : L;
        const double *p0 = ptr[0], *p1 = ptr[1], *p2 = ptr[2], *p3 = ptr[3], *p4 = ptr[4],
                     *p5 = ptr[5], *p6 = ptr[6], *p7 = ptr[7];
        double a0 = s[0], a1 = s[1], a2 = s[2], a3 = s[3], a4 = s[4], a5 = s[5], a6 = s[6],
               a7 = s[7];
        for (int t = 0; t < L; t++) {
            a0 = a0 + p0[t];
            a1 = a1 + p1[t];
            a2 = a2 + p2[t];
            a3 = a3 + p3[t];
            a4 = a4 + p4[t];
            a5 = a5 + p5[t];
            a6 = a6 + p6[t];
            a7 = a7 + p7[t];
        }
        s[0] = a0, s[1] = a1, s[2] = a2, s[3] = a3, s[4] = a4, s[5] = a5, s[6] = a6, s[7] = a7;
        unsigned at = 0;   // the lanes at a stop
        for (int j = 0; j < 8; j++) {
            ptr[j] += L * inc[j];
            rem[j] = inc[j] ? rem[j] - L : INT_MAX;
            at |= static_cast<unsigned>(rem[j] == 0) << j;
        }
        while (at != 0) {
            const int j = __builtin_ctz(at);
            at &= at - 1;
            emit_stop(ch, stop[j], s[j], inv);
            if (++stop[j] < last[j])
                rem[j] = ch.end[stop[j]] - ch.end[stop[j] - 1];
            else if (!load(j))
                nlive--;
        }
    }
}

// The observations that cover each tile of kTile consecutive candidates
// (tile t: candidates t kTile .. t kTile + kTile - 1, the last one cut at
// count), tile by tile and within a tile in increasing i, each with the
// lanes it covers and its slot (where its 1/P_i is stored).  One entry per
// (observation, tile) pair that meets: at most pairs / kTile + 2 n of them,
// four bytes each (packed below), so the plan takes about a quarter of a
// byte per covered pair; the entries are read once per update, so their
// size is also the memory traffic of the accumulators.
//
// A packed entry: bits 0-3 the first lane a it covers, bits 4-7 the last
// lane e - 1, bits 8-31 the slot; hence at most kMaxSlots observations
// (beyond that the pass runs without a plan, with the same bits).
using packed_entry = std::uint32_t;
const int kMaxSlots = 1 << 24;
const packed_entry kWholeTile = 0xF0;   // a = 0, e = kTile

inline packed_entry pack_entry(int slot, int a, int e)
{
    return (static_cast<packed_entry>(slot) << 8) | (static_cast<packed_entry>(e - 1) << 4) |
           static_cast<packed_entry>(a);
}

// Entries visited by the plan's build between two polls of the stop check.
const std::size_t kBuildPoll = std::size_t{1} << 20;

struct tiles {
    int ntiles = 0;
    scratch<std::size_t> off;   // tile t's entries: off[t] .. off[t+1]-1
    scratch<packed_entry> ent;

    // False without room or when the call was stopped (fc tells which).
    bool build(const Coverage& cv, const int* slot, const fold_context& fc)
    {
        static_assert(kTile == 16, "four bits for a lane");
        if (cv.n > kMaxSlots)
            return false;
        ntiles = (cv.count + kTile - 1) / kTile;
        const std::size_t T1 = static_cast<std::size_t>(ntiles) + 1;
        if (!off.reserve(T1, T1))
            return false;
        for (int t = 0; t <= ntiles; t++)
            off[t] = 0;
        std::size_t work = 0;
        for (int i = 0; i < cv.n; i++) {
            if (cv.lo[i] < cv.hi[i]) {
                const int t0 = cv.lo[i] / kTile, t1 = (cv.hi[i] - 1) / kTile;
                for (int t = t0; t <= t1; t++)
                    off[t + 1]++;
                work += static_cast<std::size_t>(t1 - t0 + 1);
            }
            if (work >= kBuildPoll) {
                work = 0;
                if (fc.poll())
                    return false;
            }
        }
        for (int t = 0; t < ntiles; t++)
            off[t + 1] += off[t];
        const std::size_t E = off[ntiles];
        scratch<std::size_t> fill(static_cast<std::size_t>(ntiles));
        if (!ent.reserve(E, E) || !fill.ok())
            return false;
        for (int t = 0; t < ntiles; t++)
            fill[t] = off[t];
        for (int i = 0; i < cv.n; i++) {
            if (cv.lo[i] < cv.hi[i]) {
                const int t0 = cv.lo[i] / kTile, t1 = (cv.hi[i] - 1) / kTile;
                for (int t = t0; t <= t1; t++) {
                    const int base = t * kTile;
                    const int a = cv.lo[i] > base ? cv.lo[i] - base : 0;
                    const int e = cv.hi[i] < base + kTile ? cv.hi[i] - base : kTile;
                    ent[fill[t]++] = pack_entry(slot[i], a, e);
                }
                work += static_cast<std::size_t>(t1 - t0 + 1);
            }
            if (work >= kBuildPoll) {
                work = 0;
                if (fc.poll())
                    return false;
            }
        }
        return true;
    }
};

// The tile sums of one or two tiles side by side: for tile x (x = 0, and
// x = 1 when eb is not null), out_x[j] = ((the sum of val[slot] over its
// entries whose lanes include j, in entry order, from 0.0) * w_x[j]) / nd.
// A lane that an entry leaves out adds +0.0, which changes no sum (the
// values are never negative and never NaN, so a sum is never -0).  The two
// tiles' sums are independent chains of additions, so running them side by
// side hides the latency of the additions without changing an operation:
// the steps both tiles have run together, then the rest of each alone.
QORLAB_KERNEL void tile_pair_sums(const packed_entry* ea, std::size_t na, const packed_entry* eb,
                                  std::size_t nb, const double* val, const double* wa,
                                  const double* wb, double nd, double* outa, double* outb)
{
    static_assert(kTile == 16, "four vectors of four lanes");
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    // lane j of an entry is on when a <= j < e: ones at 16 .. 31 of this
    // window, read from 16 - a (the lanes >= a) and from 32 - e (< e).
    static const long long window[48] = {
        0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
    struct acc {
        v4d s0, s1, s2, s3;
        __attribute__((always_inline)) void add(packed_entry x, const double* val)
        {
            const double v = val[x >> 8];
            const v4d vv = {v, v, v, v};
            if ((x & 0xFF) == kWholeTile) {
                s0 = s0 + vv;
                s1 = s1 + vv;
                s2 = s2 + vv;
                s3 = s3 + vv;
                return;
            }
            const int a = static_cast<int>(x & 15), e = static_cast<int>((x >> 4) & 15) + 1;
            v4di g0, g1, g2, g3, l0, l1, l2, l3;
            const long long* ge = window + 16 - a;
            const long long* lt = window + 32 - e;
            std::memcpy(&g0, ge, sizeof g0);
            std::memcpy(&g1, ge + 4, sizeof g1);
            std::memcpy(&g2, ge + 8, sizeof g2);
            std::memcpy(&g3, ge + 12, sizeof g3);
            std::memcpy(&l0, lt, sizeof l0);
            std::memcpy(&l1, lt + 4, sizeof l1);
            std::memcpy(&l2, lt + 8, sizeof l2);
            std::memcpy(&l3, lt + 12, sizeof l3);
            const v4di vb = (v4di)vv;
            s0 = s0 + (v4d)(vb & g0 & l0);
            s1 = s1 + (v4d)(vb & g1 & l1);
            s2 = s2 + (v4d)(vb & g2 & l2);
            s3 = s3 + (v4d)(vb & g3 & l3);
        }
        __attribute__((always_inline)) void finish(const double* w, double nd, double* out)
        {
            const v4d nv = {nd, nd, nd, nd};
            v4d w0, w1, w2, w3;
            LOAD4(w0, w);
            LOAD4(w1, w + 4);
            LOAD4(w2, w + 8);
            LOAD4(w3, w + 12);
            s0 = s0 * w0 / nv;
            s1 = s1 * w1 / nv;
            s2 = s2 * w2 / nv;
            s3 = s3 * w3 / nv;
            STORE4(out, s0);
            STORE4(out + 4, s1);
            STORE4(out + 8, s2);
            STORE4(out + 12, s3);
        }
    };
    const v4d z = {0.0, 0.0, 0.0, 0.0};
    acc A{z, z, z, z}, B{z, z, z, z};
    std::size_t x = 0;
    if (eb != nullptr) {
        const std::size_t both = na < nb ? na : nb;
        for (; x < both; x++) {
            A.add(ea[x], val);
            B.add(eb[x], val);
        }
        for (std::size_t y = x; y < nb; y++)
            B.add(eb[y], val);
        B.finish(wb, nd, outb);
    }
    for (; x < na; x++)
        A.add(ea[x], val);
    A.finish(wa, nd, outa);
#else
    for (int g = 0; g < (eb != nullptr ? 2 : 1); g++) {
        const packed_entry* ent = g == 0 ? ea : eb;
        const std::size_t len = g == 0 ? na : nb;
        double s[kTile];
        for (int j = 0; j < kTile; j++)
            s[j] = 0.0;
        for (std::size_t x = 0; x < len; x++) {
            const double v = val[ent[x] >> 8];
            const int a = static_cast<int>(ent[x] & 15), e = static_cast<int>((ent[x] >> 4) & 15) + 1;
            for (int j = 0; j < kTile; j++)
                s[j] = s[j] + (a <= j && j < e ? v : 0.0);
        }
        const double* w = g == 0 ? wa : wb;
        double* out = g == 0 ? outa : outb;
        for (int j = 0; j < kTile; j++)
            out[j] = s[j] * w[j] / nd;
    }
#endif
}

#if defined(QORLAB_AVX512)

// The lanes of an entry (its bits 0-7: first lane a, last lane e - 1) as a
// mask of sixteen bits, lanes a .. e-1 on.
struct lane_masks {
    std::uint16_t m[256];
};
constexpr lane_masks make_lane_masks()
{
    lane_masks t{};
    for (int b = 0; b < 256; b++) {
        const int a = b & 15, e = (b >> 4) + 1;
        unsigned v = 0;
        for (int j = a; j < e; j++)
            v |= 1u << j;
        t.m[b] = static_cast<std::uint16_t>(v);
    }
    return t;
}
constexpr lane_masks kLaneMasks = make_lane_masks();

// K whole tiles side by side (K = 1 .. 4), two registers of eight lanes
// each, for m steps: step x adds val[slot] of the tile's entry x to the
// lanes it covers, under a mask (the other lanes are left as they are,
// where the plain loop adds +0.0 to them, which changes no sum: a sum from
// +0.0 of values that are never negative and never NaN is never -0).
// Eight independent chains of additions for K = 4, enough to hide the
// latency of an addition on two adders.  acc holds the 2K registers
// between calls; ep[j] moves on by m.
template <int K>
QORLAB_AVX512_TARGET void wide_steps(const packed_entry** ep, std::size_t m, const double* val,
                                     __m512d* acc)
{
    __m512d s[2 * K];
    const packed_entry* e[K];
    QORLAB_UNROLL
    for (int j = 0; j < K; j++) {
        s[2 * j] = acc[2 * j];
        s[2 * j + 1] = acc[2 * j + 1];
        e[j] = ep[j];
    }
    for (std::size_t x = 0; x < m; x++)
        QORLAB_UNROLL
        for (int j = 0; j < K; j++) {
            const packed_entry y = e[j][x];
            const unsigned mk = kLaneMasks.m[y & 0xFF];
            const __m512d v = _mm512_set1_pd(val[y >> 8]);
            s[2 * j] = _mm512_mask_add_pd(s[2 * j], static_cast<__mmask8>(mk), s[2 * j], v);
            s[2 * j + 1] =
                _mm512_mask_add_pd(s[2 * j + 1], static_cast<__mmask8>(mk >> 8), s[2 * j + 1], v);
        }
    QORLAB_UNROLL
    for (int j = 0; j < K; j++) {
        acc[2 * j] = s[2 * j];
        acc[2 * j + 1] = s[2 * j + 1];
        ep[j] = e[j] + m;
    }
}

// The tile sums of the K whole tiles t0 .. t0+K-1 (K <= 4) as in
// tile_pair_sums: out[j] = ((the sum of val[slot] over the tile's entries
// that cover lane j, in entry order, from +0.0) * w[j]) / nd.  The tiles
// run side by side for as many steps as all have entries, then the rest
// without those that are done.
QORLAB_AVX512_TARGET void wide_tiles(const packed_entry* ent, const std::size_t* off, int t0, int K,
                                     const double* val, const double* w, double nd, double* u)
{
    __m512d acc[8];
    const packed_entry* ep[4];
    std::size_t rem[4];
    int tile[4];
    for (int j = 0; j < K; j++) {
        acc[2 * j] = acc[2 * j + 1] = _mm512_setzero_pd();
        ep[j] = ent + off[t0 + j];
        rem[j] = off[t0 + j + 1] - off[t0 + j];
        tile[j] = t0 + j;
    }
    const __m512d nv = _mm512_set1_pd(nd);
    while (K > 0) {
        std::size_t m = rem[0];
        for (int j = 1; j < K; j++)
            m = rem[j] < m ? rem[j] : m;
        switch (K) {
        case 4: wide_steps<4>(ep, m, val, acc); break;
        case 3: wide_steps<3>(ep, m, val, acc); break;
        case 2: wide_steps<2>(ep, m, val, acc); break;
        default: wide_steps<1>(ep, m, val, acc); break;
        }
        // The tiles that are done leave; the others close up, in order.
        int live = 0;
        for (int j = 0; j < K; j++) {
            rem[j] -= m;
            if (rem[j] == 0) {
                const int base = tile[j] * kTile;
                for (int h = 0; h < 2; h++) {
                    const __m512d wv = _mm512_loadu_pd(w + base + 8 * h);
                    _mm512_storeu_pd(u + base + 8 * h,
                                     _mm512_div_pd(_mm512_mul_pd(acc[2 * j + h], wv), nv));
                }
                continue;
            }
            ep[live] = ep[j];
            rem[live] = rem[j];
            tile[live] = tile[j];
            acc[2 * live] = acc[2 * j];
            acc[2 * live + 1] = acc[2 * j + 1];
            live++;
        }
        K = live;
    }
}

#endif

// The kernels of the chains' vector groups and of the accumulators' whole
// tiles: AVX-512 where the processor has it (running_sums, wide_tiles),
// else vectors of four; tests may ask for either.
bool wide_kernels_on(kernel_choice k)
{
#if defined(QORLAB_AVX512)
    return k != kernel_choice::portable && qorlab_has_avx512();
#else
    (void)k;
    return false;
#endif
}

// u_k = (sum of inv[i] over the observations i that cover k, in increasing
// i) * w_k / n for the candidates of tiles t0 .. t1-1: four whole tiles at
// a time with AVX-512 (wide), else two.
void accumulate(const Coverage& cv, const tiles& tl, const double* inv, const double* w,
                double* u, int t0, int t1, bool wide)
{
    const double nd = static_cast<double>(cv.n);
    const packed_entry* ent = tl.ent.get();
    int t = t0;
    const int whole = cv.count / kTile < t1 ? cv.count / kTile : t1;   // tiles before it are whole
#if defined(QORLAB_AVX512)
    if (wide) {
        while (t < whole) {
            const int K = whole - t < 4 ? whole - t : 4;
            wide_tiles(ent, tl.off.get(), t, K, inv, w, nd, u);
            t += K;
        }
    }
#else
    (void)wide;
#endif
    for (; t + 1 < whole; t += 2) {
        const int base = t * kTile;
        tile_pair_sums(ent + tl.off[t], tl.off[t + 1] - tl.off[t], ent + tl.off[t + 1],
                       tl.off[t + 2] - tl.off[t + 1], inv, w + base, w + base + kTile, nd,
                       u + base, u + base + kTile);
    }
    for (; t < t1; t++) {
        const int base = t * kTile;
        const packed_entry* e = ent + tl.off[t];
        const std::size_t ne = tl.off[t + 1] - tl.off[t];
        if (base + kTile <= cv.count) {
            tile_pair_sums(e, ne, nullptr, 0, inv, w + base, nullptr, nd, u + base, nullptr);
        } else {
            // The last tile, cut at count: padded lanes have no entries.
            const int len = cv.count - base;
            double wt[kTile], ut[kTile];
            for (int j = 0; j < kTile; j++)
                wt[j] = j < len ? w[base + j] : 0.0;
            tile_pair_sums(e, ne, nullptr, 0, inv, wt, nullptr, nd, ut, nullptr);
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

// The new masses w_k = u_k / S of all count candidates; the largest change
// |new w_k - old w_k| among them.  Four lanes at a time: each w_k gets its
// one division, and the running maximum of each lane, then of the four
// lanes and the rest, is the maximum over all k, since the changes are
// never negative and never NaN (a NaN change would fail every comparison,
// in a lane as in the plain loop) and |x| is never -0.
QORLAB_KERNEL double renormalise(double* w, const double* u, double S, int count)
{
    double change = 0.0;
    int k = 0;
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    const v4d sv = {S, S, S, S};
    const v4di magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                            0x7fffffffffffffffLL};
    v4d big = {0.0, 0.0, 0.0, 0.0};
    for (; k + 4 <= count; k += 4) {
        v4d uv, wv;
        LOAD4(uv, u + k);
        LOAD4(wv, w + k);
        const v4d nw = uv / sv;
        const v4d c = (v4d)((v4di)(nw - wv) & magnitude);
        big = c > big ? c : big;
        STORE4(w + k, nw);
    }
    for (int j = 0; j < 4; j++)
        if (big[j] > change)
            change = big[j];
#endif
    for (; k < count; k++) {
        const double nw = u[k] / S;
        const double c = std::fabs(nw - w[k]);
        if (c > change)
            change = c;
        w[k] = nw;
    }
    return change;
}

// What a pass builds once: the chains of the P_i and the tiles of the
// accumulators.
struct em_plan {
    chains ch;
    tiles tl;
    bool wide = false;   // the AVX-512 kernels
    bool build(const Coverage& cv, const fold_context& fc)
    {
        return ch.build(cv) && tl.build(cv, ch.slot.get(), fc);
    }
};

// Splits the first `share` of the total weight of [0, len) into T blocks
// of about equal weight: bounds b (T + 1); b[T] is where the rest starts.
template <class Weight>
void split_by_weight(int len, int T, double share, Weight weight, int* b)
{
    double tot = 0.0;
    for (int x = 0; x < len; x++)
        tot += weight(x);
    tot *= share;
    b[0] = 0;
    int t = 1;
    double acc = 0.0;
    for (int x = 0; x < len && t <= T; x++) {
        acc += weight(x);
        while (t <= T && acc >= tot * t / T)
            b[t++] = x + 1;
    }
    while (t <= T)
        b[t++] = len;
}

// Cuts [from, len) into pieces for whichever thread asks next, of
// decreasing weight: each about a (2 T)-th of the weight left where it
// starts, but at least `least` (guided self-scheduling: the first pieces
// are large, so that they are few, and the last small, so that the thread
// that takes the last one does not keep the others waiting long).  Bounds
// p[0] = from < ... < p[np] = len; returns np.
template <class Weight>
int cut_pieces(int from, int len, int T, double least, Weight weight, int* p)
{
    double left = 0.0;
    for (int x = from; x < len; x++)
        left += weight(x);
    int np = 0;
    p[0] = from;
    for (int x = from; x < len;) {
        double want = left / (2.0 * T);
        if (want < least)
            want = least;
        double got = 0.0;
        while (x < len && (got == 0.0 || got + weight(x) <= want)) {
            got += weight(x);
            x++;
        }
        left -= got;
        p[++np] = x;
    }
    return np;
}

// One update: by the plan when there is one, else each P_i on its own and
// the accumulators one observation range at a time (the same bits).
double em_update_with(const Coverage& cv, double* w, const em_scratch& s, const em_plan* pl)
{
    if (pl != nullptr) {
        bool given = false;
        chain_sums(pl->ch, w, s.inv, pl->wide, [&](int& b, int& e) {
            if (given || pl->ch.nunits == 0)
                return false;
            given = true;
            b = 0;
            e = pl->ch.nunits;
            return true;
        });
        accumulate(cv, pl->tl, s.inv, w, s.u, 0, pl->tl.ntiles, pl->wide);
    } else {
        probabilities(cv, cv.by_len, w, 0, cv.n, [&](int i, double v) { s.inv[i] = 1.0 / v; });
        accumulate_ranges(cv, s.inv, w, s.u);
    }
    return renormalise(w, s.u, total(s.u, cv.count), cv.count);
}

} // namespace

double em_update(const Coverage& cv, double* w, const em_scratch& s)
{
    return em_update_with(cv, w, s, nullptr);
}

static long em_pass_team(const Coverage& cv, double* w, const em_scratch& s, int cap, double thr,
                         const fold_context& fc, int T, const em_plan* pl);

long em_pass(const Coverage& cv, double* w, const em_scratch& s, int cap, double thr,
             const fold_context& fc, kernel_choice kernel)
{
    if (cap <= 0)
        return 0;
    // The plan, built once for the pass; without room for it the updates
    // run without, with the same bits.
    em_plan plan;
    plan.wide = wide_kernels_on(kernel);
    const em_plan* pl = plan.build(cv, fc) ? &plan : nullptr;
    if (fc.stopped())
        return 0;
    // Work of one update in element operations: two per covering pair.
    const int T = fc.for_work(2.0 * static_cast<double>(cv.pairs) + 4.0 * cv.count + cv.n, 30000.0);
    // The first updates on the calling thread: a pass that converges at once
    // (exact data start at their fixed point) never starts a team.
    long done = 0;
    if (T > 1 && !fc.eager) {
        for (; done < 2 && done < cap; done++) {
            const double change = em_update_with(cv, w, s, pl);
            fc.progress().tick();
            if (change < thr || fc.poll())
                return done + 1;
        }
        if (done == cap)
            return done;
    }
    return done + em_pass_team(cv, w, s, static_cast<int>(cap - done), thr, fc, T, pl);
}

// The shares of a pass's work in the threads' own blocks (chains, tiles);
// the smallest piece of the chains' shared rest, a (kPieces x threads)-th
// of their work, and of the tiles', kQuad tiles; the length of one region
// of a pass; the doubles of a thread's copy of the masses are rounded up
// to whole cache lines; a work that asks for every thread of the team
// (the pass has already decided that it pays).
const double kOwnShare = 0.8;
const double kOwnTileShare = 0.9;
const double kPieces = 16.0;
const double kQuad = 4.0;
// The 1/P_i are fetched ahead into each thread's cache when there are at
// most this many (256 kB).
const int kPrefetchSlots = 32768;
const double kWindowSeconds = 1e-3;
const std::size_t kLine = 8;
const double kEagerWork = 1e300;

static long em_pass_team(const Coverage& cv, double* w, const em_scratch& s, int cap, double thr,
                         const fold_context& fc, int T, const em_plan* pl)
{
    // A pass that starts on the team may go on with fewer threads and
    // take them back (team.h), up to the call's count: the blocks below
    // have room for that many.
    if (T > 1 && fc.threads > T)
        T = fc.threads;
    const int count = cv.count;
    // Threads 1 .. T-1 each keep a copy of the masses (thread 0 works on w
    // itself): (T - 1) x count doubles, rounded up to cache lines.
    const std::size_t stride = (static_cast<std::size_t>(count) + kLine - 1) / kLine * kLine;
    scratch<int> chain_split, tile_split, chain_pieces, tile_pieces;
    scratch<double> copies;
    const std::size_t T1 = static_cast<std::size_t>(T) + 1;
    if (T > 1 &&
        (pl == nullptr || !chain_split.reserve(T1, T1) || !tile_split.reserve(T1, T1) ||
         !chain_pieces.reserve(static_cast<std::size_t>(pl->ch.nunits) + 1,
                               static_cast<std::size_t>(pl->ch.nunits) + 1) ||
         !tile_pieces.reserve(static_cast<std::size_t>(pl->tl.ntiles) + 1,
                              static_cast<std::size_t>(pl->tl.ntiles) + 1) ||
         !copies.reserve((T1 - 2) * stride, (T1 - 2) * stride)))
        T = 1;   // without the plan or room for the blocks, one thread: the same bits
    long updates = 0;
    bool finished = false;   // converged or stopped
    if (T <= 1) {
        while (updates < cap && !finished) {
            const double change = em_update_with(cv, w, s, pl);
            updates++;
            fc.progress().tick();
            finished = change < thr || fc.poll();
        }
        return updates;
    }
    const chains& ch = pl->ch;
    const tiles& tl = pl->tl;
    const int nc = ch.nunits, ntl = tl.ntiles;
    const bool wide = pl->wide;
    const bool prefetch_inv = cv.n <= kPrefetchSlots;
    // The weights of the blocks and pieces: a unit of chains, its chains'
    // additions and stops (chains::cost); a tile, its entries.  A piece of
    // tiles has at least kQuad tiles' weight, so that the AVX-512 kernel
    // runs four tiles side by side in it (with fewer, each addition waits
    // for the one before).
    auto unit_cost = [&](int x) { return ch.units[x].cost; };
    auto tile_cost = [&](int x) { return static_cast<double>(tl.off[x + 1] - tl.off[x]) + 8.0; };
    double chain_total = 0.0, tile_total = 0.0;
    for (int x = 0; x < nc; x++)
        chain_total += unit_cost(x);
    for (int x = 0; x < ntl; x++)
        tile_total += tile_cost(x);
    int chain_np = 0, tile_np = 0;
    // The pass goes as a sequence of regions of about kWindowSeconds each,
    // so that the team may shrink or grow between them (team.h); a region
    // with fewer threads than the blocks were made for does nothing, and
    // the blocks are made again for the team there is.  On one thread the
    // updates run for a window at a time, between which the team may have
    // grown back.
    int split_for = 0;
    while (updates < cap && !finished) {
        int TT = fc.for_work(kEagerWork);
        if (TT > T)
            TT = T;
        if (TT <= 1) {
            const double t_start = team_clock();
            while (updates < cap && !finished && team_clock() - t_start <= kWindowSeconds) {
                const double change = em_update_with(cv, w, s, pl);
                updates++;
                fc.progress().tick();
                finished = change < thr || fc.poll();
            }
            continue;
        }
        if (TT != split_for) {
            // Each thread has a block of chains and a block of tiles of its
            // own, of about equal cost, covering the first four fifths of
            // the chains' work and nine tenths of the tiles'; the rest is
            // handed out in pieces, in order, to
            // whichever thread asks next, large ones first and small ones
            // last (cut_pieces).  The threads of a shared machine
            // do not all run at the same speed, and a chain's cost depends
            // on its stops and neighbours as much as on its length.  Chains
            // come long first (small first candidate), so the shared rest
            // is short chains.  Which thread sums a chain or a tile changes
            // no bit.
            split_by_weight(nc, TT, kOwnShare, unit_cost, chain_split.get());
            split_by_weight(ntl, TT, kOwnTileShare, tile_cost, tile_split.get());
            const double least = 1.0 / (kPieces * TT);
            chain_np = cut_pieces(chain_split[TT], nc, TT, least * chain_total, unit_cost,
                                  chain_pieces.get());
            tile_np = cut_pieces(tile_split[TT], ntl, TT, kQuad * tile_total / ntl, tile_cost,
                                 tile_pieces.get());
            split_for = TT;
        }
        // Two barriers an update: after the P_i, after the u_k.  Then every
        // thread sums S over all u_k in increasing k and makes all the new
        // masses and their largest change itself, into its own copy of
        // the masses: the same bits on every thread, so that every thread
        // leaves at the same update, and no thread writes masses that
        // another still reads.  The calling thread's stop check and the
        // end of the window are decided between the two barriers and read
        // after the second; the next write of them comes after the next
        // update's first barrier, which every thread reaches only once it
        // has read them.  The two claim counters and those two decisions
        // each have a cache line of their own, as has the calling thread's
        // count of updates, written once, when it leaves the region: a line
        // that all threads claim from, or that one writes at every update,
        // would otherwise take with it what the others read at every update.
        struct alignas(64) claim_line {
            std::atomic<int> at;
        };
        struct alignas(64) verdict_line {
            bool quit, leave;
        };
        claim_line chain_at{{0}}, tile_at{{0}};
        verdict_line verdict{false, false};
        const double t_start = team_clock();
        fc.run(TT, [&](const int t, const int nt) {
            if (nt != TT)
                return;
            double* const wt = t == 0 ? w : copies.get() + static_cast<std::size_t>(t - 1) * stride;
            // w is the calling thread's, which writes it only after this
            // region's first update's second barrier.
            if (t > 0)
                std::memcpy(wt, w, static_cast<std::size_t>(count) * sizeof(double));
            long done = cap;
            bool converged = false;
            for (long it = updates; it < cap; it++) {
                bool own = true;
                chain_sums(ch, wt, s.inv, wide, [&](int& b, int& e) {
                    if (own) {
                        own = false;
                        b = chain_split[t];
                        e = chain_split[t + 1];
                        if (b < e)
                            return true;
                    }
                    const int x = chain_at.at.fetch_add(1, std::memory_order_relaxed);
                    if (x >= chain_np)
                        return false;
                    b = chain_pieces[x];
                    e = chain_pieces[x + 1];
                    return true;
                });
                fc.barrier(t, nt);
                if (t == 0) {
                    chain_at.at.store(0, std::memory_order_relaxed);
                    fc.progress().tick();
                    verdict.quit = fc.poll();
                    verdict.leave = team_clock() - t_start > kWindowSeconds;
                }
                // The 1/P_i that the tiles read come from every thread's
                // chains, in no order that the hardware would foresee:
                // asking for all of them at once lets their transfers from
                // the other threads' caches overlap.
                if (prefetch_inv)
                    for (int q = 0; q < cv.n; q += 8)
                        __builtin_prefetch(s.inv + q);
                accumulate(cv, tl, s.inv, wt, s.u, tile_split[t], tile_split[t + 1], wide);
                for (int x = tile_at.at.fetch_add(1, std::memory_order_relaxed); x < tile_np;
                     x = tile_at.at.fetch_add(1, std::memory_order_relaxed))
                    accumulate(cv, tl, s.inv, wt, s.u, tile_pieces[x], tile_pieces[x + 1], wide);
                fc.barrier(t, nt);
                if (t == 0)
                    tile_at.at.store(0, std::memory_order_relaxed);
                const double change = renormalise(wt, s.u, total(s.u, count), count);
                const bool quit = verdict.quit;
                if (change < thr || quit || verdict.leave) {
                    done = it + 1;
                    converged = change < thr || quit;
                    break;
                }
            }
            // Every thread reads `updates` before its first barrier of the
            // region, and the calling thread writes it only here.
            if (t == 0) {
                updates = done;
                finished = converged;
            }
        }, worker_team::kEmPass);
    }
    return updates;
}

} // namespace tb
} // namespace qorlab
