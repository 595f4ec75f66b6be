// turnbull_em_plan.cpp -- what an EM pass builds once (turnbull_em_pass.h):
// the chains of the P_i with their vector groups and events, and the
// tiles of the accumulators.
#include "fp_env.h"
#include "turnbull_em_pass.h"

namespace qorlab {
namespace tb {
namespace em {

// The chains and the slots, by two counting sorts (by hi, then stably by
// lo), then the units.
bool chains::build(const Coverage& cv)
{
    // Observations with lo >= hi are left out of both sorts and of m, so every chain has at least
    // one stop and no sum is empty.
    const int n = cv.n, count = cv.count;
    const std::size_t nn = static_cast<std::size_t>(n), c1 = static_cast<std::size_t>(count) + 1;
    // cnt has count + 1 entries because hi, being exclusive, may equal count itself.
    scratch<int> cnt(c1), by_hi(nn), ord(nn);
    if (!cnt.ok() || !by_hi.ok() || !ord.ok() || !slot.reserve(nn, nn))
        return false;
    // Counting sorts: by hi, then stably by lo.
    int m = 0;
    for (int k = 0; k <= count; k++)
        cnt[k] = 0;
    for (int i = 0; i < n; i++)
        if (cv.lo[i] < cv.hi[i]) cnt[cv.hi[i]]++, m++;
    // Counts become the first position of each key: counts 0, 2, 1 turn into 0, 0, 2. The scatter
    // below then advances these positions.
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
    // Reading by_hi in order keeps equal lo sorted by hi, and equal (lo, hi) by i. The loops below
    // rely on this: they find chains and stops by comparing neighbours only.
    for (int x = 0; x < m; x++)
        ord[cnt[cv.lo[by_hi[x]]]++] = by_hi[x];
    // A dry run counts chains and stops so that the arrays can be sized before they are filled.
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
    // An observation that covers nothing keeps -1; tiles::build skips it, so -1 is never packed
    // into an entry.
    for (int i = 0; i < n; i++)
        slot[i] = -1;
    nchains = 0;
    int st = 0;
    // For ranges [0,3), [0,5), [0,3), [2,5) the order is 0, 2, 1, 3: start = 0, 2; stops = 0, 2,
    // 3; end = 3, 5, 5; first = 0, 2, 3, 4.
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
    // Closing bounds, so that the last chain and the last stop are read like the others through [c
    // + 1] and [st + 1].
    stops[nchains] = st;
    first[st] = m;
    return build_units(count);
}

// Walks the chains once from left to right, taking the longest run of vector groups at each
// position, so the units cover every chain exactly once and in order.
bool chains::build_units(int count)
{
    // Enough for the worst case: one unit per chain, and at most one event per stop.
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
        // Only the eight chains inside a group need consecutive starts; there may be a gap between
        // one group and the next.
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

void chains::group_events(unit& u, int count, int& nev_all)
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
        // Lane 7 reads w[lo + 7 + t] at step t, which must stay below count. With count = 20 and
        // lo = 10 the group runs at most 3 steps, the last reading w[19]; longer lanes finish
        // alone.
        tv[g] = tmax < count - lo - 7 ? tmax : count - lo - 7;
        if (tv[g] < 0) tv[g] = 0;
    }
    // The zero-based step after which lane x holds the full sum for stop q: start 4 and end 7 give
    // step 2, the one that adds w[6].
    auto step_of = [&](int x, int q) { return end[q] - start[u.c + x] - 1; };
    int nev = 0;
    for (int x = 0; x < 8 * u.G; x++)
        for (int q = st[x]; q < last[x] && step_of(x, q) < tv[x / 8]; q++)
            nev++;
    // On the early return below nev stays 0 and nev_all is not advanced, so the unit takes no
    // event space.
    u.ev = nev_all;
    if (nev > kEvents)
        return;   // u.steps 0: every lane alone
    for (int g = 0; g < u.G; g++)
        u.steps[g] = tv[g];
    u.nev = nev;
    // A merge of the lanes' ascending stop lists: each round takes the earliest pending stop, and
    // the strict comparison leaves ties to the lowest lane. The count above used the same limit,
    // so each round finds one.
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

// Entries visited by the plan's build between two polls of the stop check.
const std::size_t kBuildPoll = std::size_t{1} << 20;

// Two passes over the observations: the first counts the entries of each tile, the second writes
// them at the offsets summed from those counts.
bool tiles::build(const Coverage& cv, const int* slot, const fold_context& fc)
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
            // hi is exclusive, so the last tile is that of hi - 1: range [10, 33) meets tiles 0 to
            // 2.
            const int t0 = cv.lo[i] / kTile, t1 = (cv.hi[i] - 1) / kTile;
            for (int t = t0; t <= t1; t++)
                off[t + 1]++;
            work += static_cast<std::size_t>(t1 - t0 + 1);
        }
        // Work is counted in entries rather than observations, since a single long range can meet
        // many tiles.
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
    // Separate write positions, so that off keeps the tile bounds while the entries are filled in.
    for (int t = 0; t < ntiles; t++)
        fill[t] = off[t];
    // Visiting i in increasing order puts each tile's entries in increasing i, the order in which
    // the accumulators must add their terms.
    for (int i = 0; i < cv.n; i++) {
        if (cv.lo[i] < cv.hi[i]) {
            const int t0 = cv.lo[i] / kTile, t1 = (cv.hi[i] - 1) / kTile;
            for (int t = t0; t <= t1; t++) {
                const int base = t * kTile;
                // Range [10, 33) gives lanes 10 to 15 of tile 0, all of tile 1 and lane 0 of tile
                // 2. Here e > a holds in each tile, so e - 1 fits its four bits.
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

} // namespace em
} // namespace tb
} // namespace qorlab
