// turnbull_derivs.cpp -- what the refinement forms from the masses: the
// log-likelihood, the probabilities P_i, the gradient, the dense and the
// banded Hessians and the scores of the inactive candidates, each sum with
// the terms of the plain double loop in the same order.
#include "fp_env.h"
#include "turnbull_derivs.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace qorlab {
namespace tb {
namespace {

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

// log_likelihood (turnbull_derivs.h), s_i formed by sum_of(i) (the list path
// or the ranges); pairs, its terms.
template <class SumOf>
double log_likelihood_by(int n, int n_active, const double* w, long long pairs, SumOf sum_of,
                         double* lt, double* sv, bool given, const fold_context& fc)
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
        parallel_blocks(fc, fc.for_work(cw, grain::kLogLikelihood), c1 - c0, [&](int i0, int i1) {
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
    if (!by_chunks(n, [per_obs](int) { return per_obs; }, fc, chunk))
        return -kInf;
    double total = 0.0;
    for (int i = 0; i < n; i++) {
        if (std::isnan(lt[i]))
            return -kInf;
        total = total + lt[i];
    }
    return total - static_cast<double>(n) * W;
}

} // namespace

double log_likelihood(int n, int n_active, const double* w, const ActiveCover& ac, double* lt,
                      double* sv, bool given, const fold_context& fc)
{
    const double* ws = given ? w : ac.slot_masses(w);
    return log_likelihood_by(n, n_active, w, ac.pairs, [&](int i) {
        double s = 0.0;
        for (int x = ac.off[i]; x < ac.off[i + 1]; x++)
            s = s + ws[ac.pos[x]];
        return s;
    }, lt, sv, given, fc);
}

double range_log_likelihood(int n, int n_active, const double* w, const ActiveRanges& rg,
                            double* lt, double* sv, bool given, const fold_context& fc)
{
    return log_likelihood_by(n, n_active, w, rg.pairs, [&](int i) {
        double s = 0.0;
        for (int a = rg.A[static_cast<std::size_t>(i)]; a < rg.B[static_cast<std::size_t>(i)]; a++)
            s = s + w[a];
        return s;
    }, lt, sv, given, fc);
}

bool all_positive(int n, const double* P)
{
    for (int i = 0; i < n; i++)
        if (!(P[i] > 0.0))
            return false;
    return true;
}

bool active_probabilities(int n, const double* w, const ActiveCover& ac, double* P, const fold_context& fc)
{
    active_sums(n, w, ac, P, fc);
    return all_positive(n, P);
}

void gradient(int n, const double* P, const ActiveCover& ac, double* g, double* hv,
              double* ginv, const fold_context& fc)
{
    const double nd = static_cast<double>(n);
    if (fc.prof) fc.prof->ops_gradient += static_cast<double>(ac.pairs);
    parallel_blocks(fc, fc.for_work(static_cast<double>(n)), n, [&](int i0, int i1) {
        for (int i = i0; i < i1; i++) {
            if (ac.off[i] == ac.off[i + 1])
                continue;
            ginv[i] = 1.0 / P[i];
            hv[i] = -1.0 / (P[i] * P[i]);
        }
    });
    // The sums are gathers through an index list, slower per term than the
    // folds the default grain is set for.
    const int T = fc.for_work(static_cast<double>(ac.pairs) + ac.slots, grain::kLists);
    parallel_blocks(fc, T, ac.slots,
                    [&](int s0, int s1) {
                        gather_sums(ac.toff, ac.tobs, ginv, -nd, s0, s1, [&](int t, double v) {
                            if (ac.alive[t]) g[ac.rank[t]] = v;
                        });
                    });
}

namespace {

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
// sums; the additions fall from sum_i (last_i - a + 1) to sum_i (q - j(i)),
// made by group_suffix_sums with the sums held in registers.
//
// The row from the groups' sums: columns (e_{j+1}, e_j] take acc[j], those
// above top 0.
void fill_row(int a, int m, int q, int top, const int* ends, const double* acc, double* row)
{
    for (int b = m - 1; b > top; b--)
        row[b] = 0.0;
    for (int g = 0; g < q; g++) {
        const int e = ends[g], below = g + 1 < q ? ends[g + 1] : a - 1;
        const double v = acc[g];
        for (int b = below + 1; b <= e; b++)
            row[b] = v;
    }
}

// The additions of row a's plain sums: each covering observation's live
// positions from a on.
double plain_row_work(int a, const ActiveCover& ac)
{
    const int sa = ac.slot_of[a];
    double work = 0.0;
    for (int t = ac.toff[sa]; t < ac.toff[sa + 1]; t++) {
        const int i = ac.tobs[t];
        for (int x = ac.off[i]; x < ac.off[i + 1]; x++)
            work += ac.alive[ac.pos[x]] && ac.rank[ac.pos[x]] >= a;
    }
    return work;
}

} // namespace

double hessian_work(int n, const ActiveCover& ac)
{
    double work = 0.0;
    for (int i = 0; i < n; i++) {
        const double c = ac.off[i + 1] - ac.off[i];
        work += c * (c + 1) / 2;
    }
    return work;
}

namespace {

// Runs row(a, t) for a in [0, m) on the team (t: the thread), rows handed
// out in small chunks (the rows of the upper triangle shrink from top to
// bottom); which thread builds a row changes no bit.
template <class Row>
void for_rows(const fold_context& fc, int T, int m, int chunk, Row row)
{
    std::atomic<int> next{0};
    fc.run_elastic(T, [&](const int t, int) {
        claim_chunks(next, m, chunk, [&](int a0, int a1) {
            for (int a = a0; a < a1; a++)
                row(a, t);
        });
    });
}

} // namespace

namespace {

// A thread's line of hessian_rows::at: its list's row (-1: none), top,
// length and buffer.
const std::size_t kAtLine = 16;

// The cost of moving one observation into or out of a thread's list, in
// observations taken afresh from a row's own list.
const int kMoveCost = 24;

} // namespace

hessian_rows::hessian_rows(int n_, int m_, const ActiveCover& ac_, const double* hv_, double* H_,
                           int T_, bool count)
    : n(n_), m(m_), ac(ac_), hv(hv_), H(H_), T(T_), longest(longest_cover(m_, ac_)),
      first_of(static_cast<std::size_t>(n_)), last_of(static_cast<std::size_t>(n_)),
      begins(static_cast<std::size_t>(m_) + 1 + static_cast<std::size_t>(n_)),
      ends(static_cast<std::size_t>(m_) + 1 + static_cast<std::size_t>(n_)),
      mixed(static_cast<std::size_t>(m_), true), at(static_cast<std::size_t>(T_) * kAtLine),
      moves(static_cast<std::size_t>(T_) * 2 * static_cast<std::size_t>(longest)),
      marks(static_cast<std::size_t>(T_) * 3 * static_cast<std::size_t>(m_), true),
      accs(static_cast<std::size_t>(T_) * static_cast<std::size_t>(m_)),
      terms(static_cast<std::size_t>(T_) * static_cast<std::size_t>(longest)),
      groups(static_cast<std::size_t>(T_) * static_cast<std::size_t>(longest)),
      cols(static_cast<std::size_t>(T_) * 2 * static_cast<std::size_t>(longest)),
      obs(static_cast<std::size_t>(T_) * 2 * static_cast<std::size_t>(longest)),
      counts(count ? static_cast<std::size_t>(T_) : 0, true), counting(count && counts.ok()),
      grouped(false)
{
    grouped = first_of.ok() && last_of.ok() && begins.ok() && ends.ok() && mixed.ok() &&
              at.ok() && moves.ok() && marks.ok() && accs.ok() && terms.ok() && groups.ok() &&
              cols.ok() && obs.ok();
    if (grouped)
        prepare();
}

// The shared tables: an observation whose slots are consecutive covers
// the list positions [live_begin(first slot), live_end(last slot)), and
// goes into the lists of its first and its last position (a counting
// sort: increasing i within a position); one whose slots are not marks
// the rows of its live positions as plain ones.
void hessian_rows::prepare()
{
    int* bo = begins.get();
    int* bl = bo + m + 1;
    int* eo = ends.get();
    int* el = eo + m + 1;
    int* fo = first_of.get();
    int* last = last_of.get();
    for (int a = 0; a <= m; a++)
        bo[a] = eo[a] = 0;
    for (int i = 0; i < n; i++) {
        fo[i] = last[i] = -1;
        const int x0 = ac.off[i], x1 = ac.off[i + 1];
        if (x0 == x1)
            continue;
        const int s0 = ac.pos[x0], s1 = ac.pos[x1 - 1];
        if (s1 - s0 != x1 - 1 - x0) {
            for (int x = x0; x < x1; x++)
                if (ac.alive[ac.pos[x]]) mixed[static_cast<std::size_t>(ac.rank[ac.pos[x]])] = 1;
            continue;
        }
        const int f = ac.live_begin(s0), l = ac.live_end(s1) - 1;
        if (f > l)
            continue;
        fo[i] = f;
        last[i] = l;
        bo[f + 1]++;
        eo[l + 1]++;
    }
    for (int a = 0; a < m; a++) {
        bo[a + 1] += bo[a];
        eo[a + 1] += eo[a];
    }
    for (int i = 0; i < n; i++)
        if (last[i] >= 0) {
            bl[bo[fo[i]]++] = i;
            el[eo[last[i]]++] = i;
        }
    for (int a = m; a > 0; a--) {
        bo[a] = bo[a - 1];
        eo[a] = eo[a - 1];
    }
    bo[0] = eo[0] = 0;
    for (int t = 0; t < T; t++) {
        int* st = at.get() + static_cast<std::size_t>(t) * kAtLine;
        st[0] = -1;
        st[1] = st[2] = st[3] = 0;
    }
}

// Thread t's list moved on to row a.  From its row r < a, the moves: the
// observations beginning at r + 1 .. a that reach a join, those of the
// list ending at r .. a - 1 leave (each kind sorted: they come from
// several rows); the list is copied to the other buffer run by run between
// the moves, in increasing i, each move's place found by halving (the
// list is in increasing order).  Afresh from row a's own list when there
// is no list, r > a, or the moves would cost more than that list (a
// jump over a few rows, as when other threads took the units between).  cnt[b]:
// the observations of the list ending at column b (0 outside [row, top]).
void hessian_rows::move_list(int a, int t)
{
    int* st = at.get() + static_cast<std::size_t>(t) * kAtLine;
    int* cnt = gid_of(t) - m;
    const int* fo = first_of.get();
    const int* last = last_of.get();
    const int* bo = begins.get();
    const int* bl = bo + m + 1;
    const int* eo = ends.get();
    const int* el = eo + m + 1;
    const int r = st[0];
    int top = st[1];
    if (r == a)
        return;
    const std::size_t L = static_cast<std::size_t>(longest);
    const std::size_t base = static_cast<std::size_t>(t) * 2 * L;
    const int sa = ac.slot_of[a];
    const int t0 = ac.toff[sa], len = ac.toff[sa + 1] - t0;
    // A move (its sort and its search) costs about as much as taking a few
    // dozen observations afresh.
    if (r < 0 || r > a || kMoveCost * ((bo[a + 1] - bo[r + 1]) + (eo[a] - eo[r])) > len) {
        if (r >= 0)
            for (int b = r; b <= top; b++)
                cnt[b] = 0;
        int* ob = obs.get() + base;
        int* col = cols.get() + base;
        top = a - 1;
        // (Every observation of a row not built plain has consecutive
        // positions.)
        for (int x = 0; x < len; x++) {
            const int i = ac.tobs[t0 + x], l = last[i];
            ob[x] = i;
            col[x] = l;
            cnt[l]++;
            if (l > top) top = l;
        }
        st[0] = a;
        st[1] = top;
        st[2] = len;
        st[3] = 0;
        return;
    }
    // The joins in mv[0 .. nj), the leaves in mv[nj .. nm); where each
    // lands in the list, in at_x (at most len moves: 2 len of scratch).
    int* mv = moves.get() + static_cast<std::size_t>(t) * 2 * L;
    int* at_x = mv + L;
    int nm = 0;
    for (int x = bo[r + 1]; x < bo[a + 1]; x++) {
        const int i = bl[x], l = last[i];
        if (l < a)
            continue;   // joins and leaves again before a
        mv[nm++] = i;
        cnt[l]++;
        if (l > top) top = l;
    }
    const int nj = nm;
    for (int x = eo[r]; x < eo[a]; x++) {
        const int i = el[x];
        if (fo[i] > r)
            continue;   // was never in the list
        mv[nm++] = i;
        cnt[last[i]]--;
    }
    if (top < a) top = a - 1;
    std::sort(mv, mv + nj);
    std::sort(mv + nj, mv + nm);
    const int* ob0 = obs.get() + base + static_cast<std::size_t>(st[3]) * L;
    const int* col0 = cols.get() + base + static_cast<std::size_t>(st[3]) * L;
    int* ob1 = obs.get() + base + static_cast<std::size_t>(1 - st[3]) * L;
    int* col1 = cols.get() + base + static_cast<std::size_t>(1 - st[3]) * L;
    const int len0 = st[2];
    // The first place holding mv[e] or a later observation, without a
    // branch on the values (the searches do not wait on one another).
    for (int e = 0; e < nm; e++) {
        const int i = mv[e];
        const int* b = ob0;
        int w = len0;
        for (; w > 1; w -= w >> 1)
            b += static_cast<int>(b[(w >> 1) - 1] < i) * (w >> 1);
        at_x[e] = static_cast<int>(b - ob0) + (w == 1 && *b < i);
    }
    int p = 0, k = 0;
    auto copy = [&](int to) {
        std::memcpy(ob1 + k, ob0 + p, static_cast<std::size_t>(to - p) * sizeof(int));
        std::memcpy(col1 + k, col0 + p, static_cast<std::size_t>(to - p) * sizeof(int));
        k += to - p;
        p = to;
    };
    // The moves in increasing i (an observation never both joins and
    // leaves): a join goes in before the place it lands at, a leave is the
    // observation at its place.
    for (int jx = 0, lx = nj; jx < nj || lx < nm;) {
        if (lx == nm || (jx < nj && mv[jx] < mv[lx])) {
            copy(at_x[jx]);
            ob1[k] = mv[jx];
            col1[k] = last[mv[jx]];
            k++;
            jx++;
        } else {
            copy(at_x[lx]);
            p++;
            lx++;
        }
    }
    copy(len0);
    st[0] = a;
    st[1] = top;
    st[2] = k;
    st[3] = 1 - st[3];
}

int* hessian_rows::obs_of(int t) const
{
    const std::size_t L = static_cast<std::size_t>(longest);
    return obs.get() + static_cast<std::size_t>(t) * 2 * L +
           static_cast<std::size_t>(at[static_cast<std::size_t>(t) * kAtLine + 3]) * L;
}

int* hessian_rows::cols_of(int t) const
{
    const std::size_t L = static_cast<std::size_t>(longest);
    return cols.get() + static_cast<std::size_t>(t) * 2 * L +
           static_cast<std::size_t>(at[static_cast<std::size_t>(t) * kAtLine + 3]) * L;
}

int hessian_rows::row_terms(int a, int t, int* top_out, int* len_out)
{
    if (mixed[static_cast<std::size_t>(a)])
        return -1;
    move_list(a, t);
    const int* st = at.get() + static_cast<std::size_t>(t) * kAtLine;
    const int top = st[1];
    // gid[b]: the columns of the list's ends above b, the group of such a
    // column; ends[g]: the column of group g (the last written for g is
    // its own).
    int* gid = gid_of(t);
    const int* cnt = gid - m;
    int* endcol = gid + m;
    int q = 0;
    for (int b = top; b >= a; b--) {
        gid[b] = q;
        endcol[q] = b;
        q += cnt[b] != 0;
    }
    *top_out = top;
    *len_out = st[2];
    return q;
}

void hessian_rows::build_row(int a, int t)
{
    const std::size_t mm = static_cast<std::size_t>(m);
    double* row = H + static_cast<std::size_t>(a) * mm;
    const std::size_t o = static_cast<std::size_t>(t) * mm;
    if (grouped) {
        int top, len;
        const int q = row_terms(a, t, &top, &len);
        if (q >= 0) {
            const int* gid = gid_of(t);
            const std::size_t ob = static_cast<std::size_t>(t) * static_cast<std::size_t>(longest);
            double* acc = accs.get() + o;
            const long long groups_sum = group_suffix_sums(
                hv, obs_of(t), gid, cols_of(t), len, q, acc, terms.get() + ob, groups.get() + ob);
            // The additions: each observation's term into its own group and
            // the groups after it (the row's columns to the left).
            if (counting)
                counts[static_cast<std::size_t>(t)] +=
                    static_cast<double>(static_cast<long long>(q) * len - groups_sum);
            fill_row(a, m, q, top, gid + m, acc, row);
            return;
        }
    }
    hessian_row(a, m, ac, hv, row);
    if (counting) counts[static_cast<std::size_t>(t)] += plain_row_work(a, ac);
}

double hessian_rows::ops() const
{
    double work = 0.0;
    if (counting)
        for (int t = 0; t < T; t++)
            work += counts[static_cast<std::size_t>(t)];
    return work;
}

void hessian_rows::build_unit(int u, int t)
{
    const std::size_t mm = static_cast<std::size_t>(m);
    const int a0 = kUnitRows * u, a1 = a0 + kUnitRows < m ? a0 + kUnitRows : m;
    for (int a = a0; a < a1; a++)
        build_row(a, t);
    // The unit's columns of the rows below: within the unit the triangle,
    // below it four of the unit's rows at a time, then the rest.
    for (int b = a0 + 1; b < a1; b++) {
        double* hb = H + static_cast<std::size_t>(b) * mm;
        for (int a = a0; a < b; a++)
            hb[a] = H[static_cast<std::size_t>(a) * mm + b];
    }
    int a = a0;
    for (; a + 4 <= a1; a += 4)
        mirror4(H, mm, a, a1, m);
    for (int b = a1; b < m && a < a1; b++) {
        double* hb = H + static_cast<std::size_t>(b) * mm;
        for (int c = a; c < a1; c++)
            hb[c] = H[static_cast<std::size_t>(c) * mm + b];
    }
}

void dense_hessian(int n, int m, const ActiveCover& ac, const double* hv, double* H,
                   const fold_context& fc, double* flops)
{
    const double work = hessian_work(n, ac);
    if (flops) *flops += work;
    hessian_rows rows(n, m, ac, hv, H, fc.for_work(work + static_cast<double>(m) * m),
                      fc.prof != nullptr);
    for_rows(fc, rows.T, rows.units(), 1, [&](int u, int t) { rows.build_unit(u, t); });
    if (fc.prof) fc.prof->ops_hessian += rows.ops();
}

void band_hessian(int n, const newton_system& sys, const ActiveCover& ac, const double* hv,
                  const fold_context& fc, double* flops)
{
    const int m = sys.m, p = sys.p;
    const std::size_t W = static_cast<std::size_t>(sys.width());
    const double work = hessian_work(n, ac);
    if (flops) *flops += work;
    if (fc.prof) fc.prof->ops_hessian += work;
    for_rows(fc, fc.for_work(work + static_cast<double>(m) * W), m, 4, [&](int a, int) {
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

void scores(const Coverage& cv, const double* P, double* inv, double* score, const fold_context& fc)
{
    for (int i = 0; i < cv.n; i++)
        if (cv.lo[i] < cv.hi[i]) inv[i] = 1.0 / P[i];
    range_add(cv.n, cv.lo, cv.hi, inv, 0.0, score, cv.count, fc);
}

} // namespace tb
} // namespace qorlab
