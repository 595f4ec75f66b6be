// turnbull.cpp -- Turnbull's nonparametric maximum-likelihood estimate of the
// distribution behind an interval-censored sample.
//
// Observation i is known to lie in [left_i, r_i], where r_i is its right end
// or, when that is not finite (+-Inf, NaN: unbounded above), the ceiling
// R = 3 M + 1 with M the largest of 0, every left end and every finite right
// end.  The estimate lives on the candidate intervals (Turnbull's innermost
// intervals): a pair (f, g) of a distinct left end f and the smallest
// distinct working right end g >= f, kept when no left end lies in (f, g]
// and some observation contains [f, g].  The candidates are disjoint and
// ascending in both ends, at most one per distinct left end, so there are
// at most n of them.  Observation i covers candidate k when
// left_i <= tb_left_k and tb_right_k <= r_i.
//
// The masses w_k maximise  sum_i log P_i  with  P_i = sum_{k covered by i} w_k,
// over w >= 0 with sum w = 1, in three stages:
//
//   1. EM (the self-consistency step  w_k <- w_k (1/n) sum_{i covers k} 1/P_i,
//      then renormalised) from uniform masses, at most min(max_iter, 2000)
//      updates, stopping once no mass moves by 1e-10 or more;
//   2. a Newton refinement over an active set of candidates on the
//      Lagrangian  sum_i log P_i - n sum_a w_a  (see turnbull_refine);
//   3. only when the refinement gives up: EM again from the masses of
//      stage 1, at most max_iter updates, stopping below em_tol.
//
// Finally unbounded candidates (right end at the ceiling) get +Inf as their
// right end.
//
// Exactness.  The order of every floating-point operation is fixed: every
// sum runs in increasing index order from 0 (the gradient from -n), every
// running maximum or minimum replaces its value only when the new one is
// strictly greater or smaller.  For speed the covering relation is held as
// one contiguous range of candidates per observation (the candidates are
// disjoint and ascending, so the candidates an observation covers are
// consecutive), and the refinement keeps, per observation, the active-list
// positions that it covers, in ascending order.  Sums over "the candidates
// that i covers" and "the observations that cover k" then visit exactly the
// same terms in the same order as the plain double loops with their
// covering tests; the native test suite compares the two bit for bit.
// The Hessian is built in cache-sized blocks of rows and the elimination
// delays the updates right of each panel of pivots; both keep, for every
// element, the same operations in the same order.
//
// Memory.  Beyond the O(n) arrays, the refinement's Hessian takes m x m
// doubles for the current active-list length m (re-taken, geometrically
// larger, only when m outgrows it), and its coverage lists one int per
// (observation, active entry) pair.
//
// Edge cases.
//   n <= 0: n_tb = 0, nothing else written.
//   No observation with left end <= working right end: n_tb = 0.
//   An observation with left end above its working right end covers no
//     candidate: its P_i is floored at 1e-300 in EM (it moves no mass), the
//     refinement fails at once and the fallback EM pass gives the result.
//   NaN left end: left out of the candidate left ends (no NaN reaches the
//     sort); its observation covers nothing (every comparison with NaN is
//     false) and is treated like the previous case.  Its right end still
//     takes part in the candidate selection as a working right end.
//   max_iter <= 0: no EM update; the refinement starts from uniform masses
//     and, if it fails, the uniform masses are the result.
//   Scratch memory of the estimator that cannot be had: n_tb = -1 and NaN in
//     the n entries of tb_left, tb_right and tb_mass.  Scratch memory of the
//     refinement that cannot be had: the refinement fails (fallback EM).
#include "fp_env.h"
#include "interval.h"
#include "numeric.h"
#include "qorlab.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qorlab {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Element-wise kernels of the hot loops.  Each element gets exactly the
// IEEE operations of the plain loop, four lanes at a time where the
// compiler has vector types (contraction is off, so a * b - c is never
// fused), and the elements are independent, so lanes change no bit.  On
// x86-64 Linux the kernels are also compiled for AVX2 and the variant is
// chosen when the library is loaded; without AVX2 the four lanes run as
// two-lane SSE2 operations.
#if defined(__GNUC__)
#define QORLAB_VECTORS 1
typedef double v4d __attribute__((vector_size(32)));
#define LOAD4(v, p) std::memcpy(&(v), (p), sizeof(v4d))
#define STORE4(p, v) std::memcpy((p), &(v), sizeof(v4d))
#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
#define QORLAB_KERNEL __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef QORLAB_KERNEL
#define QORLAB_KERNEL
#endif

// y[k] = y[k] + v for k in [0, len).
QORLAB_KERNEL void add_const_long(double* y, double v, int len)
{
    int k = 0;
#if defined(QORLAB_VECTORS)
    const v4d vv = {v, v, v, v};
    for (; k + 4 <= len; k += 4) {
        v4d t;
        LOAD4(t, y + k);
        t = t + vv;
        STORE4(y + k, t);
    }
#endif
    for (; k < len; k++)
        y[k] = y[k] + v;
}

// y[k] = (((y[k] + h0) + h1) + h2) + h3 for k in [0, len).
QORLAB_KERNEL void add_const4(double* y, double h0, double h1, double h2, double h3, int len)
{
    int k = 0;
#if defined(QORLAB_VECTORS)
    const v4d g0 = {h0, h0, h0, h0}, g1 = {h1, h1, h1, h1}, g2 = {h2, h2, h2, h2},
              g3 = {h3, h3, h3, h3};
    for (; k + 4 <= len; k += 4) {
        v4d t;
        LOAD4(t, y + k);
        t = (((t + g0) + g1) + g2) + g3;
        STORE4(y + k, t);
    }
#endif
    for (; k < len; k++)
        y[k] = (((y[k] + h0) + h1) + h2) + h3;
}

// y[k] = y[k] - x[k] * f for k in [0, len).
QORLAB_KERNEL void sub_scaled(double* y, const double* x, double f, int len)
{
    int k = 0;
#if defined(QORLAB_VECTORS)
    const v4d fv = {f, f, f, f};
    for (; k + 4 <= len; k += 4) {
        v4d t, u;
        LOAD4(t, y + k);
        LOAD4(u, x + k);
        u = u * fv;
        t = t - u;
        STORE4(y + k, t);
    }
#endif
    for (; k < len; k++)
        y[k] = y[k] - x[k] * f;
}

// y[k] = (((y[k] - x0[k] * f0) - x1[k] * f1) - x2[k] * f2) - x3[k] * f3 for
// k in [0, len): four row updates in sequence, with one load and store of y.
QORLAB_KERNEL void sub_scaled4(double* y, const double* x0, const double* x1, const double* x2,
                               const double* x3, double f0, double f1, double f2, double f3,
                               int len)
{
    int k = 0;
#if defined(QORLAB_VECTORS)
    const v4d g0 = {f0, f0, f0, f0}, g1 = {f1, f1, f1, f1}, g2 = {f2, f2, f2, f2},
              g3 = {f3, f3, f3, f3};
    for (; k + 4 <= len; k += 4) {
        v4d t, u;
        LOAD4(t, y + k);
        LOAD4(u, x0 + k);
        t = t - u * g0;
        LOAD4(u, x1 + k);
        t = t - u * g1;
        LOAD4(u, x2 + k);
        t = t - u * g2;
        LOAD4(u, x3 + k);
        t = t - u * g3;
        STORE4(y + k, t);
    }
#endif
    for (; k < len; k++)
        y[k] = (((y[k] - x0[k] * f0) - x1[k] * f1) - x2[k] * f2) - x3[k] * f3;
}

#undef LOAD4
#undef STORE4

// add_const_long, with short ranges (most of EM's) done in place.
inline void add_const(double* y, double v, int len)
{
    if (len >= 16) {
        add_const_long(y, v, len);
        return;
    }
    for (int k = 0; k < len; k++)
        y[k] = y[k] + v;
}

// The covering relation: observation i covers candidates lo[i] .. hi[i]-1
// (none when lo[i] >= hi[i]).  by_len lists the observations by ascending
// number of covered candidates, so that EM can sum the masses of four
// observations of about the same length side by side.
struct Coverage {
    int n;
    int count;
    const int* lo;
    const int* hi;
    const int* by_len;
};

inline int covered(const Coverage& cv, int i) { return cv.lo[i] < cv.hi[i] ? cv.hi[i] - cv.lo[i] : 0; }

// P_i = sum of w over the candidates that i covers, in increasing candidate
// order, floored at 1e-300 when not positive.  Each P_i is its own
// sequential sum; four of them are formed at once (independent chains) to
// hide the latency of the additions.
void em_probabilities(const Coverage& cv, const double* w, double* P)
{
    const int n = cv.n;
    int g = 0;
    for (; g + 4 <= n; g += 4) {
        const int i0 = cv.by_len[g], i1 = cv.by_len[g + 1], i2 = cv.by_len[g + 2],
                  i3 = cv.by_len[g + 3];
        const int n0 = covered(cv, i0), n1 = covered(cv, i1), n2 = covered(cv, i2),
                  n3 = covered(cv, i3);
        const double *w0 = w + cv.lo[i0], *w1 = w + cv.lo[i1], *w2 = w + cv.lo[i2],
                     *w3 = w + cv.lo[i3];
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        int t = 0;
        for (; t < n0; t++) {
            s0 = s0 + w0[t];
            s1 = s1 + w1[t];
            s2 = s2 + w2[t];
            s3 = s3 + w3[t];
        }
        for (; t < n1; t++) {
            s1 = s1 + w1[t];
            s2 = s2 + w2[t];
            s3 = s3 + w3[t];
        }
        for (; t < n2; t++) {
            s2 = s2 + w2[t];
            s3 = s3 + w3[t];
        }
        for (; t < n3; t++)
            s3 = s3 + w3[t];
        P[i0] = s0 > 0.0 ? s0 : 1e-300;
        P[i1] = s1 > 0.0 ? s1 : 1e-300;
        P[i2] = s2 > 0.0 ? s2 : 1e-300;
        P[i3] = s3 > 0.0 ? s3 : 1e-300;
    }
    for (; g < n; g++) {
        const int i = cv.by_len[g];
        double s = 0.0;
        for (int k = cv.lo[i]; k < cv.hi[i]; k++)
            s = s + w[k];
        P[i] = s > 0.0 ? s : 1e-300;
    }
}

// Buffer that can be re-taken larger; its contents are not kept across a
// growth (every user rebuilds them).  Grows at least geometrically, so
// that a slowly growing active set re-takes it only O(log count) times.
template <class T>
class growable {
public:
    growable() = default;
    ~growable() { std::free(p_); }
    growable(const growable&) = delete;
    growable& operator=(const growable&) = delete;

    // Room for at least `want` elements, at most `limit` (want <= limit).
    bool reserve(std::size_t want, std::size_t limit)
    {
        if (want <= cap_ && p_ != nullptr)
            return true;
        std::size_t c = cap_ * 2;
        if (c < want) c = want;
        if (c > limit) c = limit;
        if (c == 0) c = 1;
        std::free(p_);
        p_ = nullptr;
        cap_ = 0;
        if (c > static_cast<std::size_t>(-1) / sizeof(T))
            return false;
        p_ = static_cast<T*>(std::malloc(c * sizeof(T)));
        if (p_ == nullptr)
            return false;
        cap_ = c;
        return true;
    }
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
    std::size_t cap_ = 0;
};

// One EM update of the count masses in w: P_i = sum of the masses that i
// covers (floored at 1e-300 when not positive), u_k = (sum of 1/P_i over
// the observations covering k) * w_k / n, w_k <- u_k / sum u.  Returns the
// largest absolute change of a mass.  P (n) and u (count) are scratch.
double turnbull_em_update(const Coverage& cv, double* w, double* P, double* u)
{
    const int n = cv.n, count = cv.count;
    const double nd = static_cast<double>(n);
    em_probabilities(cv, w, P);
    // u_k accumulates 1/P_i over the observations covering k, in increasing
    // i: one pass over the observations adds each 1/P_i to its range.
    for (int k = 0; k < count; k++)
        u[k] = 0.0;
    for (int i = 0; i < n; i++)
        if (cv.lo[i] < cv.hi[i])
            add_const(u + cv.lo[i], 1.0 / P[i], cv.hi[i] - cv.lo[i]);
    for (int k = 0; k < count; k++)
        u[k] = u[k] * w[k] / nd;
    double S = 0.0;
    for (int k = 0; k < count; k++)
        S = S + u[k];
    double change = 0.0;
    for (int k = 0; k < count; k++) {
        const double nw = u[k] / S;
        const double c = std::fabs(nw - w[k]);
        if (c > change)
            change = c;
        w[k] = nw;
    }
    return change;
}

// EM pass: at most cap updates (at least one), stopping after the first
// whose change is strictly below thr.  Nothing when cap <= 0.
void em_pass(const Coverage& cv, double* w, double* P, double* u, int cap, double thr)
{
    for (int it = 0; it < cap; it++)
        if (turnbull_em_update(cv, w, P, u) < thr)
            break;
}

// Per observation, the active-list positions of the entries it covers, in
// ascending order: positions pos[off[i]] .. pos[off[i+1]-1].  Rebuilt
// whenever the active list changes.
struct ActiveCover {
    growable<int> off_buf;   // n + 1
    growable<int> pos_buf;   // total number of (observation, entry) pairs
    growable<int> key_buf;   // m: candidate indices of the list, sorted
    growable<int> at_buf;    // m: list position of each sorted key
    const int* off = nullptr;
    const int* pos = nullptr;
};

// Sorts the list positions a[0 .. len-1] ascending.  They arrive in
// candidate order, which is list order except for entries added late (an
// addition goes to the end of the list), so insertion sort is near linear.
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

bool build_active_cover(const Coverage& cv, const int* active, int m, int count,
                        ActiveCover& ac)
{
    const int n = cv.n;
    if (!ac.off_buf.reserve(static_cast<std::size_t>(n) + 1, static_cast<std::size_t>(n) + 1) ||
        !ac.key_buf.reserve(static_cast<std::size_t>(m), static_cast<std::size_t>(count)) ||
        !ac.at_buf.reserve(static_cast<std::size_t>(m), static_cast<std::size_t>(count)))
        return false;
    int* off = ac.off_buf.get();
    int* key = ac.key_buf.get();
    int* at = ac.at_buf.get();
    // Candidate index -> list position through the list sorted by candidate
    // (entries are distinct candidates).  Sorted by insertion from the list
    // order, which is nearly sorted most of the time.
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
    // The entries covering i are the sorted keys in [lo_i, hi_i).
    long long total = 0;
    off[0] = 0;
    for (int i = 0; i < n; i++) {
        int c = 0;
        if (cv.lo[i] < cv.hi[i]) {
            const int xa = lower_index(key, m, cv.lo[i]);
            const int xb = lower_index(key, m, cv.hi[i]);
            c = xb - xa;
        }
        total += c;
        if (total > static_cast<long long>(std::numeric_limits<int>::max()))
            return false;
        off[i + 1] = static_cast<int>(total);
    }
    // total <= n m, since an observation covers at most every entry.
    if (!ac.pos_buf.reserve(static_cast<std::size_t>(total),
                            static_cast<std::size_t>(n) * static_cast<std::size_t>(m)))
        return false;
    int* pos = ac.pos_buf.get();
    for (int i = 0; i < n; i++) {
        if (off[i + 1] == off[i])
            continue;
        const int xa = lower_index(key, m, cv.lo[i]);
        int* out = pos + off[i];
        const int c = off[i + 1] - off[i];
        for (int x = 0; x < c; x++)
            out[x] = at[xa + x];
        sort_ints(out, c);
    }
    ac.off = off;
    ac.pos = pos;
    return true;
}

// Log-likelihood of the sample under the masses w[0 .. n_active-1] of the
// active entries, with the Lagrange term -n W (W = sum of w) in place of
// the constraint sum w = 1: sum_i log(s_i) - n W, where s_i is the sum of
// the masses of the entries that i covers.  0 when n = 0; -Inf when there
// is no entry or as soon as some s_i is not positive.  The covering
// entries of each observation come from ac, built for this active list.
double turnbull_log_likelihood(int n, int n_active, const double* w, const ActiveCover& ac)
{
    double W = 0.0;
    for (int a = 0; a < n_active; a++)
        W = W + w[a];
    if (n == 0)
        return 0.0;
    if (n_active == 0)
        return -kInf;
    double total = 0.0;
    for (int i = 0; i < n; i++) {
        double s = 0.0;
        for (int x = ac.off[i]; x < ac.off[i + 1]; x++)
            s = s + w[ac.pos[x]];
        if (!(s > 0.0))
            return -kInf;
        total = total + std::log(s);
    }
    return total - static_cast<double>(n) * W;
}

// P_i = sum of the masses w of the active entries that i covers, in list
// order.  False as soon as some P_i is not positive.
bool active_probabilities(int n, const double* w, const ActiveCover& ac, double* P)
{
    for (int i = 0; i < n; i++) {
        double s = 0.0;
        for (int x = ac.off[i]; x < ac.off[i + 1]; x++)
            s = s + w[ac.pos[x]];
        P[i] = s;
        if (!(s > 0.0))
            return false;
    }
    return true;
}

// Gradient g_a = -n + sum_{i covers k_a} 1/P_i and Hessian
// H_ab = sum_{i covers k_a and k_b} -1/(P_i P_i) of the active entries
// (m x m, by rows), every entry summed over the observations in increasing
// order; the upper triangle is accumulated and mirrored.  The Hessian is
// built one block of rows at a time (each block small enough to stay in
// cache), every block taking the observations in increasing order; an
// element lies in one block, so it gets the same additions in the same
// order.  hv (n) is scratch for the terms -1/(P_i P_i), touch (n) for the
// observations that reach a block of rows.
void gradient_hessian(int n, int m, const double* P, const ActiveCover& ac, double* g, double* H,
                      double* hv, int* touch)
{
    const double nd = static_cast<double>(n);
    const std::size_t mm = static_cast<std::size_t>(m);
    for (int a = 0; a < m; a++)
        g[a] = -nd;
    for (int i = 0; i < n; i++) {
        const int x0 = ac.off[i], x1 = ac.off[i + 1];
        if (x0 == x1)
            continue;
        const double gi = 1.0 / P[i];
        for (int x = x0; x < x1; x++)
            g[ac.pos[x]] = g[ac.pos[x]] + gi;
        hv[i] = -1.0 / (P[i] * P[i]);
    }
    for (std::size_t x = 0; x < mm * mm; x++)
        H[x] = 0.0;
    // Row by row within a block, the observations covering the row are taken
    // in increasing order; an observation whose entries are consecutive list
    // positions first .. last adds h to columns a .. last of row a.  Four such
    // observations at a time are added in one sweep over the columns that all
    // four reach, then each goes on alone in its turn beyond the shortest:
    // every element still gets h_i of each covering observation i in
    // increasing i.
    const int block = m >= 8192 ? 4 : 32768 / m < 4 ? 4 : 32768 / m;
    for (int A0 = 0; A0 < m; A0 += block) {
        const int A1 = A0 + block < m ? A0 + block : m;
        int nb = 0;
        for (int i = 0; i < n; i++) {
            const int x0 = ac.off[i], x1 = ac.off[i + 1];
            if (x0 == x1 || ac.pos[x1 - 1] < A0 || ac.pos[x0] >= A1)
                continue;
            touch[nb++] = i;
        }
        for (int a = A0; a < A1; a++) {
            double* row = H + static_cast<std::size_t>(a) * mm;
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
            for (int t = 0; t < nb; t++) {
                const int i = touch[t];
                const int x0 = ac.off[i], x1 = ac.off[i + 1];
                const int first = ac.pos[x0], last = ac.pos[x1 - 1];
                if (a < first || a > last)
                    continue;
                if (last - first == x1 - 1 - x0) {
                    gend[ng] = last + 1;
                    gh[ng] = hv[i];
                    ng++;
                    if (ng == 4)
                        flush();
                    continue;
                }
                // Positions not consecutive (an entry added late): is a one of them?
                int x = x0;
                while (x < x1 && ac.pos[x] < a)
                    x++;
                if (x == x1 || ac.pos[x] != a)
                    continue;
                flush();
                const double h = hv[i];
                for (int y = x; y < x1; y++) {
                    const int b = ac.pos[y];
                    row[b] = row[b] + h;
                }
            }
            flush();
        }
    }
    for (int a = 0; a < m; a++)
        for (int b = a + 1; b < m; b++)
            H[static_cast<std::size_t>(b) * mm + a] = H[static_cast<std::size_t>(a) * mm + b];
}

// Solves H d = rhs in place of rhs (m x m, by rows; H is overwritten) by
// Gaussian elimination with partial pivoting: the pivot of column c is the
// first row r >= c with the strictly largest |H_rc|, and the solve fails
// when it is not above 1e-14 max|H|.  For each column c and each row r > c,
// factor = H_rc / H_cc; a row whose factor is exactly 0 is left alone,
// otherwise H_rk -= H_ck * factor for k > c and rhs_r -= factor * rhs_c.
// Back substitution sums H_rk d_k in increasing k.
//
// The updates of the columns right of a panel of pivot columns are
// delayed until the panel is done and then applied row by row, pivot by
// pivot: every element still gets its updates in increasing pivot order,
// each from the same values, so the results are those of the plain
// column-by-column elimination, with the rows kept in cache.  The factor of
// row r for pivot c is kept in H_rc (below the diagonal, where the plain
// elimination leaves a value that is never read again), so that it moves
// with its row when rows are swapped.
bool newton_solve(int m, double* H, double* d)
{
    const std::size_t mm = static_cast<std::size_t>(m);
    double hmax = 0.0;
    for (std::size_t x = 0; x < mm * mm; x++)
        if (std::fabs(H[x]) > hmax) hmax = std::fabs(H[x]);
    const double tau = 1e-14 * hmax;
    const int panel = 16;
    for (int c0 = 0; c0 < m; c0 += panel) {
        const int c1 = c0 + panel < m ? c0 + panel : m;
        for (int c = c0; c < c1; c++) {
            int p = c;
            double pv = std::fabs(H[static_cast<std::size_t>(c) * mm + c]);
            for (int r = c + 1; r < m; r++) {
                const double v = std::fabs(H[static_cast<std::size_t>(r) * mm + c]);
                if (v > pv) {
                    p = r;
                    pv = v;
                }
            }
            if (!(pv > tau))
                return false;
            double* rc = H + static_cast<std::size_t>(c) * mm;
            if (p != c) {
                double* rp = H + static_cast<std::size_t>(p) * mm;
                for (int k = 0; k < m; k++) {
                    const double t = rc[k];
                    rc[k] = rp[k];
                    rp[k] = t;
                }
                const double t = d[c];
                d[c] = d[p];
                d[p] = t;
            }
            if (c == m - 1)
                break;
            for (int r = c + 1; r < m; r++) {
                double* rr = H + static_cast<std::size_t>(r) * mm;
                const double factor = rr[c] / rc[c];
                rr[c] = factor;
                if (factor == 0.0)
                    continue;
                sub_scaled(rr + c + 1, rc + c + 1, factor, c1 - (c + 1));
                d[r] = d[r] - factor * d[c];
            }
        }
        if (c1 == m)
            break;
        // Column tiles of the trailing part, so that the panel's pivot rows
        // stay in the first-level cache; within a tile the rows go in
        // increasing order, so a pivot row's segment is final before use.
        const int tile = 256;
        for (int k0 = c1; k0 < m; k0 += tile) {
            const int len = k0 + tile < m ? tile : m - k0;
            for (int r = c0 + 1; r < m; r++) {
                double* rr = H + static_cast<std::size_t>(r) * mm;
                const int cmax = r < c1 ? r : c1;
                // The pivots of this panel with a non-zero factor for row r, in order.
                int piv[panel];
                int np = 0;
                for (int c = c0; c < cmax; c++)
                    if (!(rr[c] == 0.0))
                        piv[np++] = c;
                int q = 0;
                for (; q + 4 <= np; q += 4) {
                    const int a0 = piv[q], a1 = piv[q + 1], a2 = piv[q + 2], a3 = piv[q + 3];
                    sub_scaled4(rr + k0, H + static_cast<std::size_t>(a0) * mm + k0,
                                H + static_cast<std::size_t>(a1) * mm + k0,
                                H + static_cast<std::size_t>(a2) * mm + k0,
                                H + static_cast<std::size_t>(a3) * mm + k0, rr[a0], rr[a1],
                                rr[a2], rr[a3], len);
                }
                for (; q < np; q++)
                    sub_scaled(rr + k0, H + static_cast<std::size_t>(piv[q]) * mm + k0,
                               rr[piv[q]], len);
            }
        }
    }
    for (int r = m - 1; r >= 0; r--) {
        const double* rr = H + static_cast<std::size_t>(r) * mm;
        double s = 0.0;
        for (int k = r + 1; k < m; k++)
            s = s + rr[k] * d[k];
        d[r] = (d[r] - s) / rr[r];
    }
    return true;
}

// Newton refinement of the masses in w (count entries) on the Lagrangian
// L(w) = sum_i log P_i - n sum w over an active set of candidates.
//
// Gradient and Hessian for the active entries a, b:
//   g_a  = -n + sum_{i covers k_a} 1/P_i
//   H_ab = -sum_{i covers k_a and k_b} 1/P_i^2
// The Newton direction d solves H d = -g (Gaussian elimination with
// partial pivoting; a pivot not above 1e-14 max|H| fails).  e is the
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
// their sum go into w and one EM update follows.  More than 4 count + 16
// additions, a probability that is not positive, or scratch memory that
// cannot be had fail: w is then left exactly as it was.
//
// P and u are the EM scratch of the caller (n and count doubles), used for
// the final EM update.
bool turnbull_refine(const Coverage& cv, double* w, double* P_em, double* u_em)
{
    const int n = cv.n, count = cv.count;
    const double nd = static_cast<double>(n);
    const std::size_t cnt = static_cast<std::size_t>(count);

    scratch<int> active(cnt), flag(cnt, true), touch(static_cast<std::size_t>(n));
    scratch<double> aw(cnt), trial(cnt), P(static_cast<std::size_t>(n)), g(cnt), d(cnt),
        score(cnt), hv(static_cast<std::size_t>(n));
    if (!active.ok() || !flag.ok() || !touch.ok() || !aw.ok() || !trial.ok() || !P.ok() || !g.ok() ||
        !d.ok() || !score.ok() || !hv.ok())
        return false;
    growable<double> Hbuf;
    ActiveCover ac;
    bool stale = true;   // ac does not describe the current list
    int m = 0;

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
        if (m == 0)
            return false;
        bool converged = false;
        for (;;) {   // iteration
            // Prune entries negligible against the largest mass.
            double wmax = 0.0;
            for (int a = 0; a < m; a++)
                if (aw[a] > wmax) wmax = aw[a];
            if (m != 1) {
                int p = 0;
                while (p < m && m > 1) {
                    if (aw[p] < 1e-14 * wmax) {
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
            if (stale) {
                if (!build_active_cover(cv, active.get(), m, count, ac))
                    return false;
                stale = false;
            }
            if (!active_probabilities(n, aw.get(), ac, P.get()))
                return false;

            const std::size_t mm = static_cast<std::size_t>(m);
            if (!Hbuf.reserve(mm * mm, cnt * cnt))
                return false;
            double* H = Hbuf.get();
            gradient_hessian(n, m, P.get(), ac, g.get(), H, hv.get(), touch.get());
            for (int a = 0; a < m; a++)
                d[a] = -g[a];
            if (!newton_solve(m, H, d.get()))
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
            const double L0 = turnbull_log_likelihood(n, m, aw.get(), ac);
            double slope = 0.0;
            for (int a = 0; a < m; a++)
                slope = slope + g[a] * d[a];

            enum { NEXT, ACCEPT, STALL } outcome = NEXT;
            bool dropped = false;
            if (e <= 1.0 && m != 1) {
                for (int a = 0; a < m; a++)
                    trial[a] = d[a] * e + aw[a];
                trial[b] = 0.0;
                const double L1 = turnbull_log_likelihood(n, m, trial.get(), ac);
                if (L1 >= L0 - 1e-12 * std::fabs(L0)) {
                    flag[active[b]] = 0;
                    for (int q = b; q + 1 < m; q++) {
                        active[q] = active[q + 1];
                        trial[q] = trial[q + 1];
                    }
                    m--;
                    for (int a = 0; a < m; a++)
                        aw[a] = trial[a] > 0.0 ? trial[a] : 0.0;
                    stale = true;
                    dropped = true;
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
                        const double L = turnbull_log_likelihood(n, m, trial.get(), ac);
                        if (L >= L0 + (1e-4 * lambda) * slope) {
                            outcome = lambda >= 1e-12 ? ACCEPT : STALL;
                            break;
                        }
                        if (lambda < 1e-12) {
                            outcome = STALL;
                            break;
                        }
                        lambda = lambda * 0.5;
                    }
                }
                if (outcome == STALL)
                    break;
                // Accept, without clipping.
                double smax = 0.0, wnew = 0.0;
                for (int a = 0; a < m; a++) {
                    aw[a] = trial[a];
                    const double st = std::fabs(d[a] * lambda);
                    if (st > smax) smax = st;
                    if (aw[a] > wnew) wnew = aw[a];
                }
                if (lambda == 1.0 && (wnew * 1e-15 >= smax || 1e-13 * nd >= gmax)) {
                    converged = true;
                    break;
                }
            }
            budget = budget - 1;
            if (budget == 0)
                break;
        }

        // Optimality check on the current active masses.
        if (m == 0)
            return false;
        if (stale) {
            if (!build_active_cover(cv, active.get(), m, count, ac))
                return false;
            stale = false;
        }
        if (!active_probabilities(n, aw.get(), ac, P.get()))
            return false;
        // score_k = sum of 1/P_i over the observations covering k, for every
        // candidate at once (each observation adds to its range).
        for (int k = 0; k < count; k++)
            score[k] = 0.0;
        for (int i = 0; i < n; i++)
            if (cv.lo[i] < cv.hi[i])
                add_const(score.get() + cv.lo[i], 1.0 / P[i], cv.hi[i] - cv.lo[i]);
        double gact = 0.0;
        for (int a = 0; a < m; a++) {
            const double v = std::fabs(score[active[a]] - nd);
            if (v > gact) gact = v;
        }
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
    turnbull_em_update(cv, w, P_em, u_em);
    return true;
}

} // namespace

bool turnbull(const int* n_p, const double* left, const double* right, const int* max_iter_p,
              const double* em_tol_p, int* n_tb, double* tb_left, double* tb_right,
              double* tb_mass, const run_control& ctl)
{
    (void)ctl;
    const int n = *n_p;
    if (n <= 0) {
        *n_tb = 0;
        return true;
    }
    const std::size_t nn = static_cast<std::size_t>(n);
    scratch<double> r(nn), lsort(nn), rsort(nn), P(nn), u(nn), reach(nn);
    scratch<int> lo(nn), hi(nn), by_len(nn);
    if (!r.ok() || !lsort.ok() || !rsort.ok() || !P.ok() || !u.ok() || !reach.ok() ||
        !lo.ok() || !hi.ok() || !by_len.ok()) {
        *n_tb = -1;
        fill_nan(tb_left, n);
        fill_nan(tb_right, n);
        fill_nan(tb_mass, n);
        return false;
    }

    // Ceiling and working right ends.
    double M = 0.0;
    for (int i = 0; i < n; i++) {
        if (left[i] > M) M = left[i];
        if (is_finite(right[i]) && right[i] > M) M = right[i];
    }
    const double R = 3.0 * M + 1.0;
    for (int i = 0; i < n; i++)
        r[i] = is_finite(right[i]) ? right[i] : R;

    // Distinct left ends (NaN left out) and distinct working right ends.
    int nl0 = 0;
    for (int i = 0; i < n; i++)
        if (!std::isnan(left[i]))
            lsort[nl0++] = left[i];
    for (int i = 0; i < n; i++)
        rsort[i] = r[i];
    const int nl = sort_unique_doubles(lsort.get(), nl0);
    const int nr = sort_unique_doubles(rsort.get(), n);

    // reach[p] = the largest working right end among the observations whose
    // left end is at most lsort[p] (-Inf when there is none): some
    // observation contains [f, g] with f = lsort[p] exactly when g <= reach[p].
    for (int p = 0; p < nl; p++)
        reach[p] = -kInf;
    for (int i = 0; i < n; i++) {
        if (std::isnan(left[i]))
            continue;
        int a = 0, b = nl;   // the p with lsort[p] == left[i]
        while (a < b) {
            const int mid = a + (b - a) / 2;
            if (lsort[mid] < left[i]) a = mid + 1;
            else b = mid;
        }
        if (r[i] > reach[a]) reach[a] = r[i];
    }
    for (int p = 1; p < nl; p++)
        if (reach[p - 1] > reach[p]) reach[p] = reach[p - 1];

    // Candidates: for each distinct left end f the smallest distinct working
    // right end g >= f, when no left end lies in (f, g] and some
    // observation contains [f, g].
    int count = 0;
    int q = 0;
    for (int p = 0; p < nl; p++) {
        const double f = lsort[p];
        while (q < nr && rsort[q] < f)
            q++;
        if (q == nr)
            break;
        const double g = rsort[q];
        if (p + 1 < nl && lsort[p + 1] <= g)
            continue;
        if (!(g <= reach[p]))
            continue;
        if (count == n)
            continue;
        tb_left[count] = f;
        tb_right[count] = g;
        count++;
    }
    *n_tb = count;
    if (count == 0)
        return true;

    // Covering ranges: i covers k exactly for lo[i] <= k < hi[i], because
    // both ends of the candidates ascend strictly.
    for (int i = 0; i < n; i++) {
        int a = 0, b = count;   // first k with left[i] <= tb_left[k]
        while (a < b) {
            const int mid = a + (b - a) / 2;
            if (!(left[i] <= tb_left[mid])) a = mid + 1;
            else b = mid;
        }
        lo[i] = a;
        a = 0;
        b = count;              // first k with !(tb_right[k] <= r[i])
        while (a < b) {
            const int mid = a + (b - a) / 2;
            if (tb_right[mid] <= r[i]) a = mid + 1;
            else b = mid;
        }
        hi[i] = a;
    }
    Coverage cv{n, count, lo.get(), hi.get(), by_len.get()};
    for (int i = 0; i < n; i++)
        by_len[i] = i;
    stable_sort_by(by_len.get(), n, [&cv](const int& a, const int& b) {
        const int la = covered(cv, a), lb = covered(cv, b);
        return (la > lb) - (lb > la);
    });

    for (int k = 0; k < count; k++)
        tb_mass[k] = 1.0 / static_cast<double>(count);
    const int max_iter = *max_iter_p;
    em_pass(cv, tb_mass, P.get(), u.get(), max_iter < 2000 ? max_iter : 2000, 1e-10);
    if (!turnbull_refine(cv, tb_mass, P.get(), u.get()))
        em_pass(cv, tb_mass, P.get(), u.get(), max_iter, *em_tol_p);

    for (int k = 0; k < count; k++)
        if (tb_right[k] >= R)
            tb_right[k] = kInf;
    return true;
}

} // namespace qorlab

// C_qor_turnbull(n, left, right, max_iter, em_tol, n_tb, tb_left, tb_right, tb_mass)
//   n         in   1        number of observations
//   left      in   n        left ends
//   right     in   n        right ends; not finite (+-Inf, NaN) = unbounded above
//   max_iter  in   1        EM limit: min(max_iter, 2000) updates before the
//                           refinement, max_iter in the fallback pass
//   em_tol    in   1        threshold of the fallback EM pass
//   n_tb      out  1        number of candidate intervals (-1: no scratch memory)
//   tb_left   out  room n   left ends of the candidates, ascending
//   tb_right  out  room n   right ends, +Inf for an unbounded candidate
//   tb_mass   out  room n   estimated masses, summing to 1
// Entries at n_tb and beyond are not written.
extern "C" void C_qor_turnbull(int* n, double* left, double* right, int* max_iter,
                               double* em_tol, int* n_tb, double* tb_left, double* tb_right,
                               double* tb_mass)
{
    qorlab::run_interruptible([&](const qorlab::run_control& ctl) {
        qorlab::turnbull(n, left, right, max_iter, em_tol, n_tb, tb_left, tb_right, tb_mass, ctl);
    });
}
