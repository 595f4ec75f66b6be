// turnbull_em_pass.h -- the parts of the estimator's EM pass: its plan
// (turnbull_em_plan.cpp), the sums of the P_i by chains
// (turnbull_em_chains.cpp), the accumulators by tiles and the new masses
// (turnbull_em_tiles.cpp), the pass on the calling thread (turnbull_em.cpp)
// and on the team (turnbull_em_team.cpp).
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
#ifndef QORLAB_TURNBULL_EM_PASS_H
#define QORLAB_TURNBULL_EM_PASS_H

#include "turnbull_impl.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qorlab {
namespace tb {
namespace em {

// --- turnbull_em_plan.cpp ---------------------------------------------------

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

    bool build(const Coverage& cv);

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

    bool build_units(int count);

    // The events of vector unit u: lane x (chain u.c + x) passes stop q
    // after step end[q] - start[u.c + x] - 1.  Each group runs as a vector
    // up to its longest chain, or as far as it can without reading past the
    // last candidate (count); the stops within those steps are merged in
    // step order (ties by lane).
    void group_events(unit& u, int count, int& nev_all);
};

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

struct tiles {
    int ntiles = 0;
    scratch<std::size_t> off;   // tile t's entries: off[t] .. off[t+1]-1
    scratch<packed_entry> ent;

    // False without room or when the call was stopped (fc tells which).
    bool build(const Coverage& cv, const int* slot, const fold_context& fc);
};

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

// The pieces of a pass's work (units of chains, tiles) that one thread
// takes: first its own block [own_b, own_e), then, while any is left, the
// next of the np shared pieces [pieces[x], pieces[x + 1]) that the claim
// counter `at` hands out (none when at is null).
struct work_source {
    int own_b, own_e;
    std::atomic<int>* at;
    const int* pieces;
    int np;
    bool own_taken;

    work_source(int b, int e, std::atomic<int>* claim = nullptr, const int* p = nullptr,
                int n = 0)
        : own_b(b), own_e(e), at(claim), pieces(p), np(n), own_taken(false)
    {
    }
    // The next range [b, e), b < e; false when none is left.
    bool next(int& b, int& e)
    {
        if (!own_taken) {
            own_taken = true;
            b = own_b;
            e = own_e;
            if (b < e)
                return true;
        }
        if (at == nullptr)
            return false;
        const int x = at->fetch_add(1, std::memory_order_relaxed);
        if (x >= np)
            return false;
        b = pieces[x];
        e = pieces[x + 1];
        return true;
    }
};

// --- turnbull_em_chains.cpp -------------------------------------------------

// 1/P by slot (inv) for the chains of the units that src hands out.
void chain_sums(const chains& ch, const double* w, double* inv, bool wide, work_source& src);

// --- turnbull_em_tiles.cpp --------------------------------------------------

// The kernels of the chains' vector groups and of the accumulators' whole
// tiles: AVX-512 where `k` allows it and the processor has it.
bool wide_kernels_on(kernel_choice k);

// u_k = (sum of inv[i] over the observations i that cover k, in increasing
// i) * w_k / n for the candidates of tiles t0 .. t1-1.
void accumulate(const Coverage& cv, const tiles& tl, const double* inv, const double* w,
                double* u, int t0, int t1, bool wide);

// The same sums for all candidates, one observation at a time (one range
// addition each), for an update without tiles.
void accumulate_ranges(const Coverage& cv, const double* inv, const double* w, double* u);

// S = the sum of u_k in increasing k.
double total(const double* u, int count);

// The new masses w_k = u_k / S; returns the largest |new w_k - old w_k|.
double renormalise(double* w, const double* u, double S, int count);

// --- turnbull_em.cpp --------------------------------------------------------

// One update: by the plan when there is one, else each P_i on its own and
// the accumulators one observation range at a time (the same bits).
double update(const Coverage& cv, double* w, const em_scratch& s, const em_plan* pl);

// Updates on the calling thread, from update number `done` on, until `cap`
// updates are done, one has changed no mass by thr or more, or the stop
// check fires (`finished` set for the last two); with `window` > 0, also
// once `window` seconds have passed since the first of them began.
// Returns the updates done in all.
long updates_alone(const Coverage& cv, double* w, const em_scratch& s, const em_plan* pl,
                   long done, long cap, double thr, const fold_context& fc, double window,
                   bool& finished);

// --- turnbull_em_team.cpp ---------------------------------------------------

// The updates of a pass on the team of T threads (at most cap of them).
long pass_team(const Coverage& cv, double* w, const em_scratch& s, long cap, double thr,
               const fold_context& fc, int T, const em_plan* pl);

} // namespace em
} // namespace tb
} // namespace qorlab

#endif
