// turnbull_active.cpp -- building and keeping the refinement's active lists
// (turnbull_active.h): a build for a new list, dead slots for dropped
// entries, and the sums of the masses per observation through them.
#include "fp_env.h"
#include "turnbull_active.h"
#include "turnbull_structured.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace qorlab {
namespace tb {
namespace {

// Sorts a[0 .. len-1] ascending.  The positions arrive in candidate order,
// which is list order except for entries added late (an addition goes to
// the end of the list), so insertion sort is near linear.
void sort_ints(int* a, int len)
{
    insertion_sort(a, len, [](int u, int v) { return u < v; });
}

// First index x in [0, len) with !(key[x] < v), for ascending keys.
int lower_index(const int* key, int len, int v)
{
    return static_cast<int>(std::lower_bound(key, key + len, v) - key);
}

// Threads for writing the positions and their transpose (total pairs):
// the team once their number pays for it, with a smaller grain than the
// folds' own, because the team reads them in the gradient and the Hessian,
// and a thread that overwrites lines held in other cores' caches waits on
// every line, so one thread alone spends most of its time there.
int position_threads(const fold_context& fc, long long total, int n)
{
    return fc.for_work(static_cast<double>(total) + n, grain::kLists);
}

// The widest band over the live entries: the largest last - first list
// position of an observation's live entries.
int live_band(int n, const ActiveCover& ac)
{
    int band = 0;
    for (int i = 0; i < n; i++) {
        const int x0 = ac.off[i], x1 = ac.off[i + 1];
        if (x0 == x1)
            continue;
        int f, l;
        if (ac.pos[x1 - 1] - ac.pos[x0] == x1 - 1 - x0) {
            f = ac.live_begin(ac.pos[x0]);
            l = ac.live_end(ac.pos[x1 - 1]) - 1;
        } else {
            f = -1;
            l = -1;
            for (int x = x0; x < x1; x++)
                if (ac.alive[ac.pos[x]]) {
                    if (f < 0) f = ac.rank[ac.pos[x]];
                    l = ac.rank[ac.pos[x]];
                }
        }
        if (l - f > band) band = l - f;
    }
    return band;
}

// The positions of each observation's entries (off, pos, each
// observation's ascending); false when memory is short or the pairs are
// beyond the budget.  total: the number of pairs.
bool build_positions(const Coverage& cv, const int* active, int m, int count, ActiveCover& ac,
                     const fold_context& fc, long long& total)
{
    const int n = cv.n;
    if (!ac.off_buf.reserve(static_cast<std::size_t>(n) + 1, static_cast<std::size_t>(n) + 1) ||
        !ac.xa_buf.reserve(static_cast<std::size_t>(n), static_cast<std::size_t>(n)) ||
        !ac.key_buf.reserve(static_cast<std::size_t>(m), static_cast<std::size_t>(count)) ||
        !ac.at_buf.reserve(static_cast<std::size_t>(m), static_cast<std::size_t>(count)))
        return false;
    int* off = ac.off_buf.get();
    int* key = ac.key_buf.get();
    int* at = ac.at_buf.get();
    // Candidate index -> list position through the list sorted by candidate
    // (entries are distinct candidates), by insertion from the list order.
    for (int a = 0; a < m; a++)
        at[a] = a;
    insertion_sort(at, m, [active](int u, int v) { return active[u] < active[v]; });
    for (int y = 0; y < m; y++)
        key[y] = active[at[y]];
    // The entries covering i are the sorted keys in [lo_i, hi_i): their
    // number per observation (on the team), the offsets, then each
    // observation's positions, sorted (on the team).
    int* xa = ac.xa_buf.get();
    const int T = fc.for_work(60.0 * n, grain::kLists);
    parallel_blocks(fc, T, n, [&](int i0, int i1) {
        for (int i = i0; i < i1; i++) {
            int c = 0;
            if (cv.lo[i] < cv.hi[i]) {
                xa[i] = lower_index(key, m, cv.lo[i]);
                c = lower_index(key, m, cv.hi[i]) - xa[i];
            }
            off[i + 1] = c;
        }
    });
    total = 0;
    off[0] = 0;
    for (int i = 0; i < n; i++) {
        total += off[i + 1];
        if (total > static_cast<long long>(std::numeric_limits<int>::max()))
            return false;
        off[i + 1] = static_cast<int>(total);
    }
    // total <= n m, since an observation covers at most every entry.  The
    // lists take about 20 bytes a pair, on any thread count.
    if (20.0 * static_cast<double>(total) > kListBudgetBytes)
        return false;
    if (!ac.pos_buf.reserve(static_cast<std::size_t>(total),
                            static_cast<std::size_t>(n) * static_cast<std::size_t>(m)))
        return false;
    int* pos = ac.pos_buf.get();
    parallel_blocks(fc, position_threads(fc, total, n), n, [&](int i0, int i1) {
        for (int i = i0; i < i1; i++) {
            int* out = pos + off[i];
            const int c = off[i + 1] - off[i];
            for (int x = 0; x < c; x++)
                out[x] = at[xa[i] + x];
            sort_ints(out, c);
        }
    });
    return true;
}

// The transpose of the positions (toff, tobs, tlast); false when memory is
// short.
bool build_transpose(int n, int m, int count, long long total, ActiveCover& ac, const fold_context& fc)
{
    const int* off = ac.off_buf.get();
    const int* pos = ac.pos_buf.get();
    if (!ac.toff_buf.reserve(static_cast<std::size_t>(m) + 1, static_cast<std::size_t>(count) + 1) ||
        !ac.tobs_buf.reserve(static_cast<std::size_t>(total),
                             static_cast<std::size_t>(n) * static_cast<std::size_t>(m)) ||
        !ac.tlast_buf.reserve(static_cast<std::size_t>(total),
                              static_cast<std::size_t>(n) * static_cast<std::size_t>(m)))
        return false;
    int* toff = ac.toff_buf.get();
    int* tobs = ac.tobs_buf.get();
    int* tlast = ac.tlast_buf.get();
    // The transpose, on the team by TT blocks of observations: the pairs of
    // each block are sorted by entry into the block's own piece of a
    // buffer (counts, offsets, fill in increasing i); then, by blocks of
    // entries with about equal numbers of pairs, each entry's list is the
    // pieces in block order, so every list ascends.  Any thread may take
    // any block.  One thread fills the lists directly.  A run of consecutive positions is marked
    // by its last one.
    const int TT = position_threads(fc, total, n);
    const std::size_t stride = static_cast<std::size_t>(m) + 1;
    const std::size_t side = TT > 1 ? static_cast<std::size_t>(total) : 0;
    const std::size_t tt = static_cast<std::size_t>(TT);
    if (!ac.cnt_buf.reserve(tt * (stride + 1), tt * (static_cast<std::size_t>(count) + 2)) ||
        !ac.side_buf.reserve(2 * side + 1,
                             2 * static_cast<std::size_t>(n) * static_cast<std::size_t>(m) + 1))
        return false;
    int* cnt = ac.cnt_buf.get();
    int* base = cnt + tt * stride;
    // Block t's observations, pairs and counts (after `sort_own`: the end
    // of each entry's piece; base[t], where its pairs start).
    auto sort_own = [&](int t, int nt, int* obs, int* lasts) {
        int i0, i1;
        even_block(n, t, nt, i0, i1);
        base[t] = off[i0];
        int* c = cnt + static_cast<std::size_t>(t) * stride;
        auto for_pairs = [&](auto take) {
            for (int i = i0; i < i1; i++) {
                const int x0 = off[i], x1 = off[i + 1];
                if (x0 == x1)
                    continue;
                const int first = pos[x0], last = pos[x1 - 1];
                if (last - first == x1 - 1 - x0) {
                    for (int a = first; a <= last; a++)
                        take(i, a, last);
                } else {
                    for (int x = x0; x < x1; x++)
                        take(i, pos[x], -1);
                }
            }
        };
        for (int a = 0; a <= m; a++)
            c[a] = 0;
        for_pairs([c](int, int a, int) { c[a + 1]++; });
        for (int a = 0; a < m; a++)
            c[a + 1] += c[a];
        const int b0 = base[t];
        for_pairs([c, obs, lasts, b0](int i, int a, int run) {
            const int y = b0 + c[a]++;
            lasts[y] = run;
            obs[y] = i;
        });
    };
    if (TT > 1) {
        int* sobs = ac.side_buf.get();
        int* slast = sobs + side;
        // The piece of block u of observations for entry a: [b, e) in the
        // side buffer.
        auto piece = [&](int u, int a, int& b, int& e) {
            const int* c = cnt + static_cast<std::size_t>(u) * stride;
            b = base[u] + (a > 0 ? c[a - 1] : 0);
            e = base[u] + c[a];
        };
        auto split = [&](int u) {
            return u == TT ? m : lower_index(toff, m, static_cast<int>(total * u / TT));
        };
        // TT blocks of observations, then TT blocks of entries, each
        // claimed by whichever thread asks next.
        std::atomic<int> next_obs{0}, next_ent{0};
        fc.run(TT, [&](const int t, const int nt) {
            claim_chunks(next_obs, TT, 1, [&](int u, int) { sort_own(u, TT, sobs, slast); });
            fc.barrier(t, nt);
            if (t == 0) {
                toff[0] = 0;
                for (int a = 0; a < m; a++) {
                    int len = 0;
                    for (int u = 0; u < TT; u++) {
                        int b, e;
                        piece(u, a, b, e);
                        len += e - b;
                    }
                    toff[a + 1] = toff[a] + len;
                }
            }
            fc.barrier(t, nt);
            claim_chunks(next_ent, TT, 1, [&](int v, int) {
                const int a0 = split(v), a1 = split(v + 1);
                for (int a = a0; a < a1; a++) {
                    int y = toff[a];
                    for (int u = 0; u < TT; u++) {
                        int b, e;
                        piece(u, a, b, e);
                        for (int x = b; x < e; x++, y++) {
                            tobs[y] = sobs[x];
                            tlast[y] = slast[x];
                        }
                    }
                }
            });
        });
    } else {
        sort_own(0, 1, tobs, tlast);
        toff[0] = 0;
        for (int a = 0; a < m; a++)
            toff[a + 1] = cnt[a];
    }
    return true;
}

// Every slot live, slot = list position; false when memory is short.
bool all_slots_live(const int* active, int m, int count, ActiveCover& ac)
{
    if (!ac.cand_buf.reserve(static_cast<std::size_t>(m), static_cast<std::size_t>(count)) ||
        !ac.alive_buf.reserve(static_cast<std::size_t>(m), static_cast<std::size_t>(count)) ||
        !ac.rank_buf.reserve(static_cast<std::size_t>(m) + 1,
                             static_cast<std::size_t>(count) + 1) ||
        !ac.slot_buf.reserve(static_cast<std::size_t>(m), static_cast<std::size_t>(count)) ||
        !ac.ws_buf.reserve(static_cast<std::size_t>(m), static_cast<std::size_t>(count)))
        return false;
    for (int a = 0; a < m; a++) {
        ac.cand_buf[static_cast<std::size_t>(a)] = active[a];
        ac.alive_buf[static_cast<std::size_t>(a)] = 1;
        ac.rank_buf[static_cast<std::size_t>(a)] = a;
        ac.slot_buf[static_cast<std::size_t>(a)] = a;
    }
    ac.rank_buf[static_cast<std::size_t>(m)] = m;
    return true;
}

} // namespace

bool build_active_cover(const Coverage& cv, const int* active, int m, int count,
                        ActiveCover& ac, const fold_context& fc)
{
    const int n = cv.n;
    ac.built = false;
    long long total = 0;
    if (!build_positions(cv, active, m, count, ac, fc, total) ||
        !build_transpose(n, m, count, total, ac, fc) || !all_slots_live(active, m, count, ac))
        return false;
    ac.off = ac.off_buf.get();
    ac.pos = ac.pos_buf.get();
    ac.toff = ac.toff_buf.get();
    ac.tobs = ac.tobs_buf.get();
    ac.tlast = ac.tlast_buf.get();
    ac.alive = ac.alive_buf.get();
    ac.rank = ac.rank_buf.get();
    ac.slot_of = ac.slot_buf.get();
    ac.pairs = total;
    ac.slots = m;
    ac.live = m;
    ac.band = live_band(n, ac);
    ac.built = true;
    return true;
}

namespace {

// Brings ac to `active` when `active` is its live list with some entries
// dropped (the others keeping their order): their slots die.  False (ac
// unchanged) when it is not such a list, or when the dead slots would be
// more than an eighth of all.
bool drop_entries(int n, const int* active, int m, ActiveCover& ac)
{
    const int S = ac.slots;
    const int* cand = ac.cand_buf.get();
    int dead = S - m;
    if (8 * dead > S)
        return false;
    // The new slot of each list position, found by one walk of the slots;
    // written into a copy first, since a failure must leave ac unchanged.
    int* slot = ac.key_buf.get();   // free between builds; S entries
    int t = 0;
    for (int a = 0; a < m; a++) {
        while (t < S && (!ac.alive[t] || cand[t] != active[a]))
            t++;
        if (t == S)
            return false;
        slot[a] = t++;
    }
    int* alive = ac.alive_buf.get();
    int* rank = ac.rank_buf.get();
    int* slot_of = ac.slot_buf.get();
    for (int u = 0; u < S; u++)
        alive[u] = 0;
    for (int a = 0; a < m; a++) {
        alive[slot[a]] = 1;
        slot_of[a] = slot[a];
    }
    int r = 0;
    for (int u = 0; u < S; u++) {
        rank[u] = r;
        r += alive[u];
    }
    rank[S] = r;
    ac.live = m;
    ac.band = live_band(n, ac);
    return true;
}

} // namespace

bool refresh_active_cover(const Coverage& cv, const int* active, int m, int count,
                          ActiveCover& ac, const fold_context& fc)
{
    if (ac.built && drop_entries(cv.n, active, m, ac))
        return true;
    return build_active_cover(cv, active, m, count, ac, fc);
}

void active_sums(int n, const double* w, const ActiveCover& ac, double* s, const fold_context& fc)
{
    const double* ws = ac.slot_masses(w);
    parallel_blocks(fc, fc.for_work(static_cast<double>(ac.pairs) + n), n, [&](int i0, int i1) {
        for (int i = i0; i < i1; i++) {
            double t = 0.0;
            for (int x = ac.off[i]; x < ac.off[i + 1]; x++)
                t = t + ws[ac.pos[x]];
            s[i] = t;
        }
    });
}

} // namespace tb
} // namespace qorlab
