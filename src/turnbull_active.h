// turnbull_active.h -- the refinement's active lists: per observation, the
// slots of the active entries it covers, and their transpose (built and
// kept in turnbull_active.cpp; read by the sums, the gradient and the
// Hessians of turnbull_derivs.cpp).
#ifndef QORLAB_TURNBULL_ACTIVE_H
#define QORLAB_TURNBULL_ACTIVE_H

#include "turnbull_impl.h"

namespace qorlab {
namespace tb {

// Per observation, the slots of the active entries it covers, in ascending
// order: slots pos[off[i]] .. pos[off[i+1]-1], and the transpose.  A slot
// is an entry's place in the list when the lists were built.  An entry
// dropped since keeps its slot, marked dead, so that a drop costs O(slots
// + n) instead of a rewrite of every pair.  The live slots in slot order
// are the active list: list position a is slot slot_of[a], and a live slot
// s is list position rank[s], the number of live slots before s.  In the
// sums over an observation's slots a dead slot's mass is +0, which leaves
// them exactly the sums over its live entries: they start at +0, a sum
// that starts at +0 is never -0, and x + (+0) = x for every other x.  An
// appended entry, or dead slots making up more than an eighth of all,
// rebuilds the lists for the list as it is.
struct ActiveCover {
    scratch<int> off_buf;   // n + 1
    scratch<int> xa_buf;    // n: first sorted key that i covers
    scratch<int> pos_buf;   // total number of (observation, slot) pairs
    scratch<int> key_buf;   // S: candidate indices of the slots, sorted (in a
                            // build; then scratch of drop_entries)
    scratch<int> at_buf;    // S: slot of each sorted key
    scratch<int> toff_buf;  // S + 1
    scratch<int> tobs_buf;  // total: per slot, the observations covering it
    scratch<int> tlast_buf; // total: beside tobs, the observation's last slot
                            // when its slots are consecutive, else -1
    scratch<int> cnt_buf;   // threads x (S + 2): the transpose's pieces
    scratch<int> side_buf;  // 2 total: the threads' pieces of the transpose
    scratch<int> cand_buf;  // S: the candidate of each slot
    scratch<int> alive_buf; // S: 1 for a live slot, 0 for a dead one
    scratch<int> rank_buf;  // S + 1
    scratch<int> slot_buf;  // S: slot of each list position (m used)
    mutable scratch<double> ws_buf;   // S: masses by slot
    const int* off = nullptr;
    const int* pos = nullptr;
    // The transpose: slot s is covered by the observations
    // tobs[toff[s]] .. tobs[toff[s+1]-1], in increasing order.
    const int* toff = nullptr;
    const int* tobs = nullptr;
    const int* tlast = nullptr;
    const int* alive = nullptr;
    const int* rank = nullptr;
    const int* slot_of = nullptr;
    long long pairs = 0;    // (observation, slot) pairs, dead slots included
    int slots = 0;          // S
    int live = 0;           // m, the live slots
    int band = 0;           // largest last - first list position of an observation
    bool built = false;

    // The list positions of an observation whose slots are consecutive,
    // first .. last: [rank[first], rank[last + 1]) (empty when all are dead).
    int live_begin(int first) const { return rank[first]; }
    int live_end(int last) const { return rank[last + 1]; }

    // w (by list position) by slot: w itself while no slot is dead, else
    // a copy with +0 in the dead slots (calling thread only).
    const double* slot_masses(const double* w) const
    {
        if (live == slots)
            return w;
        double* ws = ws_buf.get();
        for (int t = 0; t < slots; t++)
            ws[t] = alive[t] ? w[rank[t]] : 0.0;
        return ws;
    }
};

// The lists for the active list `active` (m candidates of count), built
// afresh; false when memory is short (ac is then not built).
bool build_active_cover(const Coverage& cv, const int* active, int m, int count,
                        ActiveCover& ac, const fold_context& fc);

// The lists for `active`: the dead slots marked when only entries were
// dropped since the last change, else rebuilt.
bool refresh_active_cover(const Coverage& cv, const int* active, int m, int count,
                          ActiveCover& ac, const fold_context& fc);

// s_i = sum of the masses w of the entries that i covers, in list order,
// for every observation (split across the team).
void active_sums(int n, const double* w, const ActiveCover& ac, double* s, const fold_context& fc);

} // namespace tb
} // namespace qorlab

#endif
