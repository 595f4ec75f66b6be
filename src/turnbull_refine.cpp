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
// gradient entries, the rows of the Hessian, the rows of the elimination
// and the scores per candidate are split across the team; the
// log-likelihood total, the maxima and the sums over the active list stay
// on the calling thread.
// The calling thread polls the stop check once per iteration, per
// elimination panel, between the stages of an iteration, per
// log-likelihood evaluation and between chunks of the long sums; a
// stopped refinement reports failure and leaves w unchanged.
#include "fp_env.h"
#include "turnbull_impl.h"
#include "turnbull_structured.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qorlab {
namespace tb {

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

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

// Sorts a[0 .. len-1] ascending.  The positions arrive in candidate order,
// which is list order except for entries added late (an addition goes to
// the end of the list), so insertion sort is near linear.
void sort_ints(int* a, int len)
{
    for (int x = 1; x < len; x++) {
        const int v = a[x];
        int y = x;
        while (y > 0 && a[y - 1] > v) {
            a[y] = a[y - 1];
            y--;
        }
        a[y] = v;
    }
}

// First index x in [0, len) with !(key[x] < v), for ascending keys.
int lower_index(const int* key, int len, int v)
{
    int a = 0, b = len;
    while (a < b) {
        const int mid = a + (b - a) / 2;
        if (key[mid] < v) a = mid + 1;
        else b = mid;
    }
    return a;
}

// Threads for writing the positions and their transpose (total pairs):
// the team once their number pays for it, with a smaller grain than the
// folds' own, because the team reads them in the gradient and the Hessian,
// and a thread that overwrites lines held in other cores' caches waits on
// every line, so one thread alone spends most of its time there.
int position_threads(const team& tm, long long total, int n)
{
    return tm.for_work(static_cast<double>(total) + n, 25000.0);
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

bool build_active_cover(const Coverage& cv, const int* active, int m, int count,
                        ActiveCover& ac, const team& tm)
{
    const int n = cv.n;
    ac.built = false;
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
    for (int a = 0; a < m; a++) {
        const int k = active[a];
        int y = a;
        while (y > 0 && key[y - 1] > k) {
            key[y] = key[y - 1];
            at[y] = at[y - 1];
            y--;
        }
        key[y] = k;
        at[y] = a;
    }
    // The entries covering i are the sorted keys in [lo_i, hi_i): their
    // number per observation (on the team), the offsets, then each
    // observation's positions, sorted (on the team).
    int* xa = ac.xa_buf.get();
    const int T = tm.for_work(60.0 * n, 25000.0);
    parallel_blocks(tm, T, n, [&](int i0, int i1) {
        for (int i = i0; i < i1; i++) {
            int c = 0;
            if (cv.lo[i] < cv.hi[i]) {
                xa[i] = lower_index(key, m, cv.lo[i]);
                c = lower_index(key, m, cv.hi[i]) - xa[i];
            }
            off[i + 1] = c;
        }
    });
    long long total = 0;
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
    parallel_blocks(tm, position_threads(tm, total, n), n, [&](int i0, int i1) {
        for (int i = i0; i < i1; i++) {
            int* out = pos + off[i];
            const int c = off[i + 1] - off[i];
            for (int x = 0; x < c; x++)
                out[x] = at[xa[i] + x];
            sort_ints(out, c);
        }
    });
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
    const int TT = position_threads(tm, total, n);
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
        tm.run(TT, [&](const int t, const int nt) {
            claim_chunks(next_obs, TT, 1, [&](int u, int) { sort_own(u, TT, sobs, slast); });
            tm.barrier(t, nt);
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
            tm.barrier(t, nt);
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
    // Every slot live, slot = list position.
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
    ac.off = off;
    ac.pos = pos;
    ac.toff = toff;
    ac.tobs = tobs;
    ac.tlast = tlast;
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

// The lists for `active`: the dead slots marked when only entries were
// dropped since the last change, else rebuilt.
bool refresh_active_cover(const Coverage& cv, const int* active, int m, int count,
                          ActiveCover& ac, const team& tm)
{
    if (ac.built && drop_entries(cv.n, active, m, ac))
        return true;
    return build_active_cover(cv, active, m, count, ac, tm);
}

// For the items q in [q0, q1): out(q, init + the sum of val[idx[x]] for x
// in off[q] .. off[q+1]-1, in increasing x), for long items (the
// observations covering each entry).  Eight items are summed side
// by side as independent chains (hiding the latency of the additions), up
// to the nearest end of the eight each time, a lane taking the next item
// when its own is done; each sum still has exactly its own additions in
// order.  A lane with no item left reads along another lane's indices and
// its sum is never used.
template <class Out>
void gather_sums(const int* off, const int* idx, const double* val, double init, int q0, int q1,
                 Out out)
{
    const int* ip[8];
    int item[8], rem[8];
    double acc[8];
    int next = q0, nlive = 0;
    auto load = [&](int j) {
        for (; next < q1; next++)
            if (off[next] == off[next + 1]) {
                out(next, init);
            } else {
                item[j] = next;
                ip[j] = idx + off[next];
                rem[j] = off[next + 1] - off[next];
                acc[j] = init;
                next++;
                return true;
            }
        item[j] = -1;
        rem[j] = INT_MAX;
        return false;
    };
    for (int j = 0; j < 8; j++)
        nlive += load(j);
    while (nlive > 0) {
        int L = INT_MAX, any = 0;
        for (int j = 0; j < 8; j++)
            if (item[j] >= 0) {
                if (rem[j] < L) L = rem[j];
                any = j;
            }
        for (int j = 0; j < 8; j++)
            if (item[j] < 0) ip[j] = ip[any];
        const int *i0 = ip[0], *i1 = ip[1], *i2 = ip[2], *i3 = ip[3], *i4 = ip[4], *i5 = ip[5],
                  *i6 = ip[6], *i7 = ip[7];
        double a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3], a4 = acc[4], a5 = acc[5],
               a6 = acc[6], a7 = acc[7];
        for (int t = 0; t < L; t++) {
            a0 = a0 + val[i0[t]];
            a1 = a1 + val[i1[t]];
            a2 = a2 + val[i2[t]];
            a3 = a3 + val[i3[t]];
            a4 = a4 + val[i4[t]];
            a5 = a5 + val[i5[t]];
            a6 = a6 + val[i6[t]];
            a7 = a7 + val[i7[t]];
        }
        acc[0] = a0, acc[1] = a1, acc[2] = a2, acc[3] = a3, acc[4] = a4, acc[5] = a5,
        acc[6] = a6, acc[7] = a7;
        for (int j = 0; j < 8; j++) {
            if (item[j] < 0)
                continue;
            ip[j] += L;
            rem[j] -= L;
            if (rem[j] > 0)
                continue;
            out(item[j], acc[j]);
            nlive -= !load(j);
        }
    }
}

// s_i = sum of the masses w of the entries that i covers, in list order,
// for every observation (split across the team).
void active_sums(int n, const double* w, const ActiveCover& ac, double* s, const team& tm)
{
    const double* ws = ac.slot_masses(w);
    parallel_blocks(tm, tm.for_work(static_cast<double>(ac.pairs) + n), n, [&](int i0, int i1) {
        for (int i = i0; i < i1; i++) {
            double t = 0.0;
            for (int x = ac.off[i]; x < ac.off[i + 1]; x++)
                t = t + ws[ac.pos[x]];
            s[i] = t;
        }
    });
}

// Log-likelihood of the sample under the masses w[0 .. n_active-1] of the
// active entries, with the Lagrange term -n W (W = sum of w) in place of
// the constraint sum w = 1: sum_i log(s_i) - n W, where s_i is the sum of
// the masses of the entries that i covers.  0 when n = 0; -Inf when there
// is no entry or when some s_i is not positive.  The log terms are formed
// on the team (NaN marks an s_i that is not positive: log of a positive
// number is never NaN) and added on the calling thread in increasing i.
// lt (n) is scratch; when sv is not null, s_i is kept in sv[i], and when
// `given` is set, sv already holds the s_i (the probabilities under w) and
// only the logs are formed.
// sum_of(i) forms s_i (the list path or the ranges); pairs, its terms.
template <class SumOf>
double log_likelihood_by(int n, int n_active, const double* w, long long pairs, SumOf sum_of,
                         double* lt, double* sv, bool given, const team& tm)
{
    double W = 0.0;
    for (int a = 0; a < n_active; a++)
        W = W + w[a];
    if (n == 0)
        return 0.0;
    if (n_active == 0)
        return -kInf;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double work = (given ? 0.0 : static_cast<double>(pairs)) + 20.0 * n;
    // A log costs tens of additions: the terms pay for a team sooner than
    // the sums alone.  By chunks of observations, polling between them (a
    // stopped evaluation returns -Inf).
    const double per_obs = work / n;
    auto chunk = [&](int c0, int c1, double cw) {
        parallel_blocks(tm, tm.for_work(cw, 40000.0), c1 - c0, [&](int i0, int i1) {
            for (int i = c0 + i0; i < c0 + i1; i++) {
                double s;
                if (given) {
                    s = sv[i];
                } else {
                    s = sum_of(i);
                    if (sv) sv[i] = s;
                }
                lt[i] = s > 0.0 ? std::log(s) : nan;
            }
        });
    };
    if (!by_chunks(n, [per_obs](int) { return per_obs; }, tm, chunk))
        return -kInf;
    double total = 0.0;
    for (int i = 0; i < n; i++) {
        if (std::isnan(lt[i]))
            return -kInf;
        total = total + lt[i];
    }
    return total - static_cast<double>(n) * W;
}

double log_likelihood(int n, int n_active, const double* w, const ActiveCover& ac, double* lt,
                      double* sv, bool given, const team& tm)
{
    const double* ws = given ? w : ac.slot_masses(w);
    return log_likelihood_by(n, n_active, w, ac.pairs, [&](int i) {
        double s = 0.0;
        for (int x = ac.off[i]; x < ac.off[i + 1]; x++)
            s = s + ws[ac.pos[x]];
        return s;
    }, lt, sv, given, tm);
}

// The same over the ranges of an ascending list.
double range_log_likelihood(int n, int n_active, const double* w, const ActiveRanges& rg,
                            double* lt, double* sv, bool given, const team& tm)
{
    return log_likelihood_by(n, n_active, w, rg.pairs, [&](int i) {
        double s = 0.0;
        for (int a = rg.A[static_cast<std::size_t>(i)]; a < rg.B[static_cast<std::size_t>(i)]; a++)
            s = s + w[a];
        return s;
    }, lt, sv, given, tm);
}

// True when every P_i is positive.
bool all_positive(int n, const double* P)
{
    for (int i = 0; i < n; i++)
        if (!(P[i] > 0.0))
            return false;
    return true;
}

// P_i under the active masses; false when some P_i is not positive.
bool active_probabilities(int n, const double* w, const ActiveCover& ac, double* P, const team& tm)
{
    active_sums(n, w, ac, P, tm);
    return all_positive(n, P);
}

// hv_i = -1/(P_i P_i) for every observation that covers an entry, and
// g_a = -n + sum_{i covers k_a} 1/P_i in increasing i (slots split across
// the team; a dead slot's sum is formed and not used).  ginv (n) is scratch
// for the 1/P_i.
void gradient(int n, const double* P, const ActiveCover& ac, double* g, double* hv,
              double* ginv, const team& tm)
{
    const double nd = static_cast<double>(n);
    parallel_blocks(tm, tm.for_work(static_cast<double>(n)), n, [&](int i0, int i1) {
        for (int i = i0; i < i1; i++) {
            if (ac.off[i] == ac.off[i + 1])
                continue;
            ginv[i] = 1.0 / P[i];
            hv[i] = -1.0 / (P[i] * P[i]);
        }
    });
    // The sums are gathers through an index list, slower per term than the
    // folds the default grain is set for.
    parallel_blocks(tm, tm.for_work(static_cast<double>(ac.pairs) + ac.slots, 25000.0), ac.slots,
                    [&](int s0, int s1) {
                        gather_sums(ac.toff, ac.tobs, ginv, -nd, s0, s1, [&](int t, double v) {
                            if (ac.alive[t]) g[ac.rank[t]] = v;
                        });
                    });
}

// Row a of the upper triangle of H (columns a .. m-1; row points at column
// 0), zeroed first: the observations covering entry a in increasing i, each
// adding h_i at its covered list positions >= a.  An observation whose
// slots are consecutive covers the consecutive positions first .. last and
// adds h_i to columns a .. last; four such observations at a time are
// added in one sweep over the columns that all four reach, then each goes
// on alone beyond the shortest: every element still gets h_i of each
// covering observation in increasing i.  Others (an entry added late
// breaks the run) add position by position, passing over dead slots.
void hessian_row(int a, int row_end, const ActiveCover& ac, const double* hv, double* row)
{
    for (int k = a; k < row_end; k++)
        row[k] = 0.0;
    int ng = 0;
    int gend[4];
    double gh[4];
    auto flush = [&]() {
        if (ng == 0)
            return;
        int emin = gend[0];
        for (int j = 1; j < ng; j++)
            if (gend[j] < emin) emin = gend[j];
        if (ng == 4) {
            add_const4(row + a, gh[0], gh[1], gh[2], gh[3], emin - a);
        } else {
            for (int j = 0; j < ng; j++)
                add_const(row + a, gh[j], emin - a);
        }
        for (int j = 0; j < ng; j++)
            if (gend[j] > emin)
                add_const(row + emin, gh[j], gend[j] - emin);
        ng = 0;
    };
    const int sa = ac.slot_of[a];
    for (int t = ac.toff[sa]; t < ac.toff[sa + 1]; t++) {
        const int i = ac.tobs[t];
        const int x0 = ac.off[i], x1 = ac.off[i + 1];
        const int first = ac.pos[x0], last = ac.pos[x1 - 1];
        if (last - first == x1 - 1 - x0) {
            gend[ng] = ac.live_end(last);
            gh[ng] = hv[i];
            ng++;
            if (ng == 4)
                flush();
            continue;
        }
        flush();
        int x = x0;
        while (ac.pos[x] < sa)
            x++;
        const double h = hv[i];
        for (int y = x; y < x1; y++) {
            const int u = ac.pos[y];
            if (!ac.alive[u])
                continue;
            const int b = ac.rank[u];
            row[b] = row[b] + h;
        }
    }
    flush();
}

// Row a of the upper triangle of a dense H when every observation covering
// entry a has consecutive positions (the common case): column b gets h_i of
// the covering observations with last_i >= b, in increasing i, so the
// columns between two consecutive distinct ends last_i share one value.
// With the distinct ends e_0 > e_1 > ... > e_{q-1}, V_j is the sum over the
// observations with last_i >= e_j (each observation adds its h_i to
// V_j(i) .. V_{q-1}, in increasing i: every V_j gets its terms in the
// order the columns get them), and the columns (e_{j+1}, e_j] take V_j,
// those above e_0 stay 0.  The values are those of the column-by-column
// sums; the additions fall from sum_i (last_i - a + 1) to sum_i (q - j(i)).
// mark (m, all 0 on entry and on return), gid (m) and acc (m) are scratch
// of the calling thread.  False, with nothing written, when some covering
// observation's positions are not consecutive.
bool hessian_row_grouped(int a, int m, const ActiveCover& ac, const double* hv, double* row,
                         int* mark, int* gid, double* acc)
{
    const int sa = ac.slot_of[a];
    const int t0 = ac.toff[sa], t1 = ac.toff[sa + 1];
    int top = a - 1;
    for (int t = t0; t < t1; t++) {
        if (ac.tlast[t] < 0) {
            for (int u = t0; u < t; u++)
                mark[ac.live_end(ac.tlast[u]) - 1] = 0;
            return false;
        }
        const int last = ac.live_end(ac.tlast[t]) - 1;
        mark[last] = 1;
        if (last > top) top = last;
    }
    int q = 0;
    for (int b = top; b >= a; b--)
        if (mark[b]) gid[b] = q++;
    for (int j = 0; j < q; j++)
        acc[j] = 0.0;
    for (int t = t0; t < t1; t++) {
        const int j = gid[ac.live_end(ac.tlast[t]) - 1];
        add_const(acc + j, hv[ac.tobs[t]], q - j);
    }
    for (int b = m - 1; b > top; b--)
        row[b] = 0.0;
    int g = 0;
    for (int b = top; b >= a; b--) {
        if (mark[b]) {
            g = gid[b];
            mark[b] = 0;
        }
        row[b] = acc[g];
    }
    return true;
}

// Work of the Hessian in element additions (dead slots counted as live:
// an estimate for the thread count and the flop rate).
double hessian_work(int n, const ActiveCover& ac)
{
    double work = 0.0;
    for (int i = 0; i < n; i++) {
        const double c = ac.off[i + 1] - ac.off[i];
        work += c * (c + 1) / 2;
    }
    return work;
}

// Runs row(a, t) for a in [0, m) on the team (t: the thread), rows handed
// out in small chunks (the rows of the upper triangle shrink from top to
// bottom); which thread builds a row changes no bit.
template <class Row>
void for_rows(const team& tm, int T, int m, int chunk, Row row)
{
    std::atomic<int> next{0};
    tm.run_elastic(T, [&](const int t, int) {
        claim_chunks(next, m, chunk, [&](int a0, int a1) {
            for (int a = a0; a < a1; a++)
                row(a, t);
        });
    });
}

// Dense Hessian (m x m, by rows): the upper triangle accumulated, every
// element summed over the observations in increasing i, then mirrored.
// The rows go in units of kUnitRows: a unit builds its rows and then, for
// every row b below it, writes b's entries in the unit's columns, so that
// each cache line of a row below is written by one thread at a time.
// Units this small keep the threads evenly busy when m is a few hundred
// (the top rows cost the most).  The threads' scratch of the grouped rows
// is indexed by the team's thread number; without it, the plain rows.
struct hessian_rows {
    int m;
    const ActiveCover& ac;
    const double* hv;
    double* H;
    int T;
    scratch<int> marks;
    scratch<double> accs;
    bool grouped;

    hessian_rows(int m_, const ActiveCover& ac_, const double* hv_, double* H_, int T_)
        : m(m_), ac(ac_), hv(hv_), H(H_), T(T_),
          marks(static_cast<std::size_t>(T_) * 2 * static_cast<std::size_t>(m_), true),
          accs(static_cast<std::size_t>(T_) * static_cast<std::size_t>(m_)),
          grouped(marks.ok() && accs.ok())
    {
    }
    int units() const { return (m + kUnitRows - 1) / kUnitRows; }
    void build_row(int a, int t)
    {
        const std::size_t mm = static_cast<std::size_t>(m);
        double* row = H + static_cast<std::size_t>(a) * mm;
        const std::size_t o = static_cast<std::size_t>(t) * mm;
        if (!grouped || !hessian_row_grouped(a, m, ac, hv, row, marks.get() + 2 * o,
                                             marks.get() + 2 * o + mm, accs.get() + o))
            hessian_row(a, m, ac, hv, row);
    }
    void build_unit(int u, int t)
    {
        const std::size_t mm = static_cast<std::size_t>(m);
        const int a0 = kUnitRows * u, a1 = a0 + kUnitRows < m ? a0 + kUnitRows : m;
        for (int a = a0; a < a1; a++)
            build_row(a, t);
        for (int b = a0 + 1; b < m; b++) {
            double* hb = H + static_cast<std::size_t>(b) * mm;
            const int ae = b < a1 ? b : a1;
            for (int a = a0; a < ae; a++)
                hb[a] = H[static_cast<std::size_t>(a) * mm + b];
        }
    }
    static void build(void* self, int u, int t)
    {
        static_cast<hessian_rows*>(self)->build_unit(u, t);
    }
};

void dense_hessian(int n, int m, const ActiveCover& ac, const double* hv, double* H,
                   const team& tm, double* flops)
{
    const double work = hessian_work(n, ac);
    if (flops) *flops += work;
    hessian_rows rows(m, ac, hv, H, tm.for_work(work + static_cast<double>(m) * m));
    for_rows(tm, rows.T, rows.units(), 1, [&](int u, int t) { rows.build_unit(u, t); });
}

// Banded Hessian (bandwidth p, row r holding columns r - p .. r + 2p): the
// rows as above within the band, the rest of each window 0, then the lower
// part mirrored.
void band_hessian(int n, const newton_system& sys, const ActiveCover& ac, const double* hv,
                  const team& tm, double* flops)
{
    const int m = sys.m, p = sys.p;
    const std::size_t W = static_cast<std::size_t>(sys.width());
    const double work = hessian_work(n, ac);
    if (flops) *flops += work;
    for_rows(tm, tm.for_work(work + static_cast<double>(m) * W), m, 4, [&](int a, int) {
        double* win = sys.H + static_cast<std::size_t>(a) * W;
        for (std::size_t x = 0; x < W; x++)
            win[x] = 0.0;
        const int end = a + p + 1 < m ? a + p + 1 : m;
        hessian_row(a, end, ac, hv, win + p - a);
    });
    for (int a = 0; a < m; a++) {
        const int bl = a + p < m ? a + p : m - 1;
        for (int b = a + 1; b <= bl; b++)
            sys.at(b, a) = sys.at(a, b);
    }
}

// Scores s_k = sum of 1/P_i over the observations covering k, for every
// candidate (each thread its block of candidates, walking all observations
// in increasing i).  inv (n) is scratch for the 1/P_i.
void scores(const Coverage& cv, const double* P, double* inv, double* score, const team& tm)
{
    for (int i = 0; i < cv.n; i++)
        if (cv.lo[i] < cv.hi[i]) inv[i] = 1.0 / P[i];
    range_add(cv.n, cv.lo, cv.hi, inv, 0.0, score, cv.count, tm);
}

// Stage timer: adds the time since the last mark to one of the profile's
// entries (nothing without a profile).
struct stage_clock {
    stage_profile* prof;
    double last;
    explicit stage_clock(stage_profile* p) : prof(p), last(p ? now_seconds() : 0.0) {}
    void mark(double stage_profile::*field)
    {
        if (!prof) return;
        const double t = now_seconds();
        prof->*field += t - last;
        last = t;
    }
    // Up to `at` (if it is past the last mark) to `first`, the rest to
    // `second`.
    void mark_split(double stage_profile::*first, double at, double stage_profile::*second)
    {
        if (!prof) return;
        const double t = now_seconds();
        if (at < last) at = last;
        if (at > t) at = t;
        prof->*first += at - last;
        prof->*second += t - at;
        last = t;
    }
};

} // namespace

// What is read through the lists, from random masses: the sums per
// observation, the gradient, the dense Hessian and the banded one, bit for
// bit the same through ac and through the fresh build.
template <class Draw>
bool same_reads(const Coverage& cv, const ActiveCover& ac, const ActiveCover& fresh, int m,
                Draw& draw, const team& tm)
{
    const int n = cv.n;
    const std::size_t nn = static_cast<std::size_t>(n), mm = static_cast<std::size_t>(m);
    const int p = ac.band;
    const std::size_t bw = 3 * static_cast<std::size_t>(p) + 1;
    scratch<double> w(mm), P(nn, true), hv(nn, true), ginv(nn, true), g(mm), g2(mm), H(mm * mm),
        H2(mm * mm), B(mm * bw), B2(mm * bw);
    if (!w.ok() || !P.ok() || !hv.ok() || !ginv.ok() || !g.ok() || !g2.ok() || !H.ok() ||
        !H2.ok() || !B.ok() || !B2.ok())
        return false;
    for (int a = 0; a < m; a++)
        w[static_cast<std::size_t>(a)] = (1.0 + draw(1000)) / 1024.0;
    active_sums(n, w.get(), ac, P.get(), tm);
    scratch<double> P2(nn);
    if (!P2.ok())
        return false;
    active_sums(n, w.get(), fresh, P2.get(), tm);
    for (int i = 0; i < n; i++) {
        if (std::memcmp(&P[static_cast<std::size_t>(i)], &P2[static_cast<std::size_t>(i)],
                        sizeof(double)) != 0)
            return false;
        // Observations that cover nothing live are never read below.
        if (!(P[static_cast<std::size_t>(i)] > 0.0)) P[static_cast<std::size_t>(i)] = 1.0;
    }
    auto same = [](const double* x, const double* y, std::size_t len) {
        return std::memcmp(x, y, len * sizeof(double)) == 0;
    };
    gradient(n, P.get(), ac, g.get(), hv.get(), ginv.get(), tm);
    gradient(n, P.get(), fresh, g2.get(), hv.get(), ginv.get(), tm);
    if (!same(g.get(), g2.get(), mm))
        return false;
    dense_hessian(n, m, ac, hv.get(), H.get(), tm, nullptr);
    dense_hessian(n, m, fresh, hv.get(), H2.get(), tm, nullptr);
    if (!same(H.get(), H2.get(), mm * mm))
        return false;
    newton_system sa, sb;
    sa.m = sb.m = m;
    sa.p = sb.p = p;
    sa.H = B.get();
    sb.H = B2.get();
    band_hessian(n, sa, ac, hv.get(), tm, nullptr);
    band_hessian(n, sb, fresh, hv.get(), tm, nullptr);
    return same(B.get(), B2.get(), mm * bw);
}

bool active_cover_check(const Coverage& cv, unsigned seed, int steps, const team& tm)
{
    const int count = cv.count;
    if (count < 2)
        return true;
    // The list in act[0 .. m-1], the other candidates in rest[0 .. nr-1].
    scratch<int> act(static_cast<std::size_t>(count)), rest(static_cast<std::size_t>(count));
    if (!act.ok() || !rest.ok())
        return false;
    int m = 0, nr = 0;
    std::uint64_t st = seed * 0x9E3779B97F4A7C15ULL + 1;
    auto draw = [&](int len) {
        st = st * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((st >> 33) % static_cast<std::uint64_t>(len));
    };
    for (int k = 0; k < count; k++) {
        if (draw(3) != 0) act[static_cast<std::size_t>(m++)] = k;
        else rest[static_cast<std::size_t>(nr++)] = k;
    }
    if (m == 0)
        act[static_cast<std::size_t>(m++)] = rest[static_cast<std::size_t>(--nr)];
    ActiveCover ac;
    if (!refresh_active_cover(cv, act.get(), m, count, ac, tm))
        return false;
    for (int s = 0; s < steps; s++) {
        // Drop up to 3 entries, at times many more (past the share of dead
        // slots that a rebuild follows); in one step of three, append up to
        // 2 of the other candidates.
        const int drops = (draw(10) == 0 ? 1 + m / 4 : 0) + draw(4);
        for (int t = 0; t < drops && m > 1; t++) {
            const int a = draw(m);
            rest[static_cast<std::size_t>(nr++)] = act[static_cast<std::size_t>(a)];
            for (int b = a; b + 1 < m; b++)
                act[static_cast<std::size_t>(b)] = act[static_cast<std::size_t>(b) + 1];
            m--;
        }
        const int adds = draw(3) == 0 ? draw(3) : 0;
        for (int t = 0; t < adds && nr > 0; t++) {
            const int x = draw(nr);
            act[static_cast<std::size_t>(m++)] = rest[static_cast<std::size_t>(x)];
            rest[static_cast<std::size_t>(x)] = rest[static_cast<std::size_t>(--nr)];
        }
        ActiveCover fresh;
        if (!refresh_active_cover(cv, act.get(), m, count, ac, tm) ||
            !build_active_cover(cv, act.get(), m, count, fresh, tm))
            return false;
        // What the sums and the Hessian read: the live entries in list
        // order, each observation's list positions, each entry's covering
        // observations and the run ends, and the band.
        if (ac.live != m || ac.band != fresh.band)
            return false;
        for (int a = 0; a < m; a++) {
            const int t = ac.slot_of[a];
            if (ac.cand_buf[static_cast<std::size_t>(t)] != act[static_cast<std::size_t>(a)] ||
                !ac.alive[t] || ac.rank[t] != a)
                return false;
        }
        for (int i = 0; i < cv.n; i++) {
            int y = fresh.off[i];
            for (int x = ac.off[i]; x < ac.off[i + 1]; x++)
                if (ac.alive[ac.pos[x]] &&
                    (y == fresh.off[i + 1] || fresh.pos[y++] != ac.rank[ac.pos[x]]))
                    return false;
            if (y != fresh.off[i + 1])
                return false;
        }
        for (int a = 0; a < m; a++) {
            const int t = ac.slot_of[a];
            if (ac.toff[t + 1] - ac.toff[t] != fresh.toff[a + 1] - fresh.toff[a])
                return false;
            for (int x = ac.toff[t], y = fresh.toff[a]; x < ac.toff[t + 1]; x++, y++) {
                const int i = ac.tobs[x];
                const int x0 = ac.off[i], x1 = ac.off[i + 1];
                const bool run = ac.pos[x1 - 1] - ac.pos[x0] == x1 - 1 - x0;
                if (i != fresh.tobs[y] || (ac.tlast[x] >= 0) != run ||
                    (run && (ac.tlast[x] != ac.pos[x1 - 1] ||
                             ac.live_end(ac.tlast[x]) - 1 != fresh.tlast[y])))
                    return false;
            }
        }
        if (!same_reads(cv, ac, fresh, m, draw, tm))
            return false;
    }
    return true;
}

// es is the EM scratch of the caller, used for the final EM
// update.
bool refine(const Coverage& cv, double* w, const em_scratch& es, const team& tm)
{
    const int n = cv.n, count = cv.count;
    const double nd = static_cast<double>(n);
    const std::size_t cnt = static_cast<std::size_t>(count);
    const std::size_t nn = static_cast<std::size_t>(n);
    stage_profile* prof = tm.prof;
    stage_clock clk(prof);

    scratch<int> active(cnt), flag(cnt, true), ext(cnt);
    scratch<double> aw(cnt), trial(cnt), P(nn), Pt(nn), g(cnt), d(cnt), score(cnt), hv(nn),
        lt(nn);
    if (!active.ok() || !flag.ok() || !ext.ok() || !aw.ok() || !trial.ok() || !P.ok() ||
        !Pt.ok() || !g.ok() || !d.ok() || !score.ok() || !hv.ok() || !lt.ok())
        return false;
    scratch<double> Hbuf, Dv(cnt), Cv(cnt);
    if (!Dv.ok() || !Cv.ok())
        return false;
    ActiveCover ac;
    // The ranges of an ascending, suffix-structured list (ranged), else
    // the lists of ac (turnbull_structured.cpp).
    ActiveRanges rg;
    bool ranged = false;
    bool stale = true;   // neither describes the current list
    int m = 0;
    double* fl_h = prof ? &prof->flops_hessian : nullptr;
    double* fl_e = prof ? &prof->flops_elimination : nullptr;
    // L at trial masses, their sums s_i kept in Pt.
    auto loglik = [&](const double* masses) {
        if (prof)
            prof->flops_line_search +=
                static_cast<double>(ranged ? rg.pairs : ac.pairs) + 2.0 * n + m;
        return ranged ? range_log_likelihood(n, m, masses, rg, lt.get(), Pt.get(), false, tm)
                      : log_likelihood(n, m, masses, ac, lt.get(), Pt.get(), false, tm);
    };
    // for_solve: an iteration's, which goes on to the Newton system.
    auto refresh = [&](bool for_solve) {
        stale = false;
        const bool ascending = build_ranges(cv, active.get(), m, rg);
        ranged = ascending && rg.structured();
        if (ranged)
            return true;
        // On an ascending list the ranges give the band at once: a dense
        // system outside the budget fails (as it would a few steps on)
        // before the lists are built.
        if (for_solve && ascending && 2 * (3 * rg.band + 1) > m &&
            dense_bytes(m) > kDenseBudgetBytes)
            return false;
        return refresh_active_cover(cv, active.get(), m, count, ac, tm);
    };
    auto probabilities = [&](double* out) {
        if (!ranged)
            return active_probabilities(n, aw.get(), ac, out, tm);
        range_sums(n, aw.get(), rg, out, tm);
        return all_positive(n, out);
    };
    // Carried over: the masses aw of the next iteration are, bit for bit,
    // the trial masses whose L was evaluated last (a drop without clipping,
    // or an accepted search step), so that evaluation's sums are the next
    // P_i and its value the next L0.  For a drop, the dropped entry was an
    // exact +0 term of every sum it entered, and adding +0 to a partial sum
    // that started at +0 leaves it unchanged (such a sum is never -0), so
    // the sums over the shorter list are the same.
    bool carried = false;
    double L_carried = 0.0;

    // Start.
    double pmax = 0.0;
    for (int k = 0; k < count; k++)
        if (w[k] > pmax) pmax = w[k];
    for (int k = 0; k < count; k++)
        if (w[k] > 1e-10 * pmax) {
            flag[k] = 1;
            active[m] = k;
            aw[m] = w[k];
            m++;
        }
    long long additions = 0;
    const long long add_limit = 4LL * count + 16;

    for (;;) {   // cycle
        int budget = 400;
        carried = false;
        if (m == 0)
            return false;
        bool converged = false;
        for (;;) {   // iteration
            if (tm.poll())
                return false;
            if (prof) prof->iterations++;
            // Prune entries negligible against the largest mass.
            double wmax = 0.0;
            for (int a = 0; a < m; a++)
                if (aw[a] > wmax) wmax = aw[a];
            if (m != 1) {
                int p = 0;
                while (p < m && m > 1) {
                    if (aw[p] < 1e-14 * wmax) {
                        carried = false;
                        flag[active[p]] = 0;
                        for (int q = p; q + 1 < m; q++) {
                            active[q] = active[q + 1];
                            aw[q] = aw[q + 1];
                        }
                        m--;
                        stale = true;
                    } else {
                        p++;
                    }
                }
            }
            if (stale && !refresh(true))
                return false;
            if (carried) {
                P.swap(Pt);
                if (!all_positive(n, P.get()))
                    return false;
            } else if (!probabilities(P.get())) {
                return false;
            }
            clk.mark(&stage_profile::refine_other);
            if (tm.poll())
                return false;

            if (ranged)
                range_gradient(n, P.get(), rg, g.get(), hv.get(), lt.get(), tm);
            else
                gradient(n, P.get(), ac, g.get(), hv.get(), lt.get(), tm);
            for (int a = 0; a < m; a++)
                d[a] = -g[a];
            bool solved = false, general = !ranged;
            if (ranged) {
                range_hessian(n, hv.get(), rg, Dv.get(), Cv.get(), tm);
                if (fl_h) *fl_h += 2.0 * static_cast<double>(rg.pairs);
                clk.mark(&stage_profile::hessian);
                const structured_result res =
                    structured_solve(m, Dv.get(), Cv.get(), d.get(), tm, fl_e);
                clk.mark(&stage_profile::elimination);
                if (res == kFailed)
                    return false;
                if (prof && m > prof->largest_system) prof->largest_system = m;
                if (res == kSwap) {
                    // Solved on the general path from the start.
                    general = true;
                    if (!refresh_active_cover(cv, active.get(), m, count, ac, tm))
                        return false;
                    for (int a = 0; a < m; a++)
                        d[a] = -g[a];
                } else {
                    solved = true;
                    if (prof) prof->structured_solves++;
                }
            }
            if (general) {
                if (tm.poll())
                    return false;
                newton_system sys;
                sys.m = m;
                sys.p = 2 * (3 * ac.band + 1) <= m ? ac.band : -1;
                sys.symmetric = sys.p < 0;   // dense_hessian mirrors the upper half
                const std::size_t need = static_cast<std::size_t>(m) *
                                         static_cast<std::size_t>(sys.width());
                // The budget: a dense system is charged its rows of U as well.
                if ((sys.p < 0 ? dense_bytes(m) : 8.0 * static_cast<double>(need)) >
                    kDenseBudgetBytes)
                    return false;
                std::size_t limit = static_cast<std::size_t>(kDenseBudgetBytes / 16.0);
                if (limit > cnt * cnt) limit = cnt * cnt;
                if (!Hbuf.reserve(need, need > limit ? need : limit))
                    return false;
                sys.H = Hbuf.get();
                // A dense system that the team eliminates is built on the team
                // while it is eliminated (dense_build_solve).
                const bool overlap = sys.p < 0 && dense_on_team(m, tm);
                if (sys.p >= 0)
                    band_hessian(n, sys, ac, hv.get(), tm, fl_h);
                else if (!overlap)
                    dense_hessian(n, m, ac, hv.get(), sys.H, tm, fl_h);
                if (prof) {
                    if (m > prof->largest_system) prof->largest_system = m;
                    if (sys.p >= 0) {
                        prof->banded_solves++;
                        if (sys.p > prof->widest_band) prof->widest_band = sys.p;
                    } else {
                        prof->dense_solves++;
                    }
                }
                if (overlap) {
                    // The stages split where the last rows are done.
                    hessian_rows rows(m, ac, hv.get(), sys.H, tm.threads);
                    if (fl_h) *fl_h += hessian_work(n, ac);
                    row_source src;
                    src.units = rows.units();
                    src.build = &hessian_rows::build;
                    src.ctx = &rows;
                    src.timed = prof != nullptr;
                    solved = dense_build_solve(m, sys.H, d.get(), src, tm, fl_e);
                    clk.mark_split(&stage_profile::hessian, src.done_at,
                                   &stage_profile::elimination);
                } else {
                    clk.mark(&stage_profile::hessian);
                    solved = newton_solve(sys, d.get(), ext.get(), tm, fl_e);
                    clk.mark(&stage_profile::elimination);
                }
            }
            if (!solved)
                return false;

            // Step to the boundary: the largest e with aw + e d >= 0, and the
            // first entry b that reaches 0 there.
            double e = kInf;
            int b = -1;
            for (int a = 0; a < m; a++)
                if (d[a] < 0.0) {
                    const double ratio = -aw[a] / d[a];
                    if (ratio < e) {
                        e = ratio;
                        b = a;
                    }
                }
            double L0 = L_carried;
            if (!carried) {
                if (prof) prof->flops_line_search += 2.0 * n + m;
                L0 = ranged ? range_log_likelihood(n, m, aw.get(), rg, lt.get(), P.get(), true, tm)
                            : log_likelihood(n, m, aw.get(), ac, lt.get(), P.get(), true, tm);
                if (tm.stopped())
                    return false;
            }
            carried = false;
            double slope = 0.0;
            for (int a = 0; a < m; a++)
                slope = slope + g[a] * d[a];

            enum { NEXT, ACCEPT, STALL } outcome = NEXT;
            bool dropped = false;
            if (e <= 1.0 && m != 1) {
                for (int a = 0; a < m; a++)
                    trial[a] = d[a] * e + aw[a];
                trial[b] = 0.0;
                const double L1 = loglik(trial.get());
                if (tm.stopped())
                    return false;
                if (L1 >= L0 - 1e-12 * std::fabs(L0)) {
                    flag[active[b]] = 0;
                    for (int q = b; q + 1 < m; q++) {
                        active[q] = active[q + 1];
                        trial[q] = trial[q + 1];
                    }
                    m--;
                    bool clipped = false;   // some mass differs in its bits from its trial
                    for (int a = 0; a < m; a++) {
                        aw[a] = trial[a] > 0.0 ? trial[a] : 0.0;
                        clipped = clipped || std::memcmp(&aw[a], &trial[a], sizeof(double)) != 0;
                    }
                    stale = true;
                    dropped = true;
                    carried = !clipped;
                    L_carried = L1;
                }
            }
            if (!dropped) {
                double gmax = 0.0;
                for (int a = 0; a < m; a++)
                    if (std::fabs(g[a]) > gmax) gmax = std::fabs(g[a]);
                double lambda;
                bool search = true;
                if (e <= 1.0) {
                    lambda = e * 0.5;
                } else if (e > 1.0 && gmax < 1e-6 * nd) {
                    for (int a = 0; a < m; a++)
                        trial[a] = aw[a] + d[a];
                    lambda = 1.0;
                    search = false;
                } else {
                    lambda = 1.0;
                }
                outcome = ACCEPT;
                if (search) {
                    for (;;) {
                        for (int a = 0; a < m; a++)
                            trial[a] = d[a] * lambda + aw[a];
                        const double L = loglik(trial.get());
                        if (tm.poll())
                            return false;
                        if (L >= L0 + (1e-4 * lambda) * slope) {
                            outcome = lambda >= 1e-12 ? ACCEPT : STALL;
                            carried = outcome == ACCEPT;
                            L_carried = L;
                            break;
                        }
                        if (lambda < 1e-12) {
                            outcome = STALL;
                            break;
                        }
                        lambda = lambda * 0.5;
                    }
                }
                if (outcome == STALL) {
                    clk.mark(&stage_profile::line_search);
                    break;
                }
                // Accept, without clipping.
                double smax = 0.0, wnew = 0.0;
                for (int a = 0; a < m; a++) {
                    aw[a] = trial[a];
                    const double st = std::fabs(d[a] * lambda);
                    if (st > smax) smax = st;
                    if (aw[a] > wnew) wnew = aw[a];
                }
                if (lambda == 1.0 && (wnew * 1e-15 >= smax || 1e-13 * nd >= gmax)) {
                    clk.mark(&stage_profile::line_search);
                    converged = true;
                    break;
                }
            }
            clk.mark(&stage_profile::line_search);
            budget = budget - 1;
            if (budget == 0)
                break;
        }

        // Optimality check on the current active masses.
        if (m == 0)
            return false;
        if (stale && !refresh(false))
            return false;
        if (!probabilities(P.get()))
            return false;
        scores(cv, P.get(), lt.get(), score.get(), tm);
        if (tm.poll())
            return false;
        double gact = 0.0;
        for (int a = 0; a < m; a++) {
            const double v = std::fabs(score[active[a]] - nd);
            if (v > gact) gact = v;
        }
        clk.mark(&stage_profile::refine_other);
        if (!converged && gact > 1e-10 * nd)
            return false;

        // Addition of the inactive candidate with the best score.
        double best = 1.000000000001 * nd;
        int chosen = -1;
        for (int k = 0; k < count; k++)
            if (flag[k] == 0 && score[k] > best) {
                best = score[k];
                chosen = k;
            }
        if (chosen < 0)
            break;
        double wmin = 1.0;
        for (int a = 0; a < m; a++)
            if (aw[a] < wmin) wmin = aw[a];
        active[m] = chosen;
        aw[m] = 0.001 * wmin;
        m++;
        flag[chosen] = 1;
        stale = true;
        additions++;
        if (additions == add_limit)
            return false;
    }

    // Finish: normalised masses, exactly 0 outside the active list.
    double S = 0.0;
    for (int a = 0; a < m; a++)
        S = S + aw[a];
    for (int k = 0; k < count; k++)
        w[k] = 0.0;
    for (int a = 0; a < m; a++)
        w[active[a]] = aw[a] / S;
    em_update(cv, w, es);
    clk.mark(&stage_profile::refine_other);
    return true;
}

} // namespace tb
} // namespace qorlab
