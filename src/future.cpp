// future.cpp -- lower and upper probabilities for counts of future successes
// and of future observations below or above a point.
//
// Future-count weights.  For n past observations, m future ones, a row
// c in 0 .. n-1 and j = 0 .. m,
//
//   w_c(j) = choose(c + j, c) choose(n - c - 1 + m - j, n - c - 1) / choose(m + n, m),
//
// the probability that j of the m future observations fall among the
// lowest c + 1 of the n + 1 gaps between the ordered data when all
// (m + n)! orderings are equally likely.  The row c = n puts all weight at
// j = m and the row c = -1 all of it at j = 0.  Every bound of this file is
// a sum of one row's weights over a range of j, formed term by term in log
// space (each term exp((b + a) - ld)), so that no factorial overflows.
//
// C_qor_bern     success/failure data: s successes in n trials; the bounds
//                for "at least r of m future trials succeed" are the sums
//                of rows s - 1 (lower) and s (upper) over j >= r.
//
// C_qor_mfuture  real-valued data given by low and high ends: with c_lo the
//                number of low ends at or below a query point x and c_hi
//                one less than the number of high ends at or below it,
//                "at least r of m future observations at or below x" has
//                the bounds tail_at_least over rows c_hi and c_lo, and "at
//                least r of them above x" the bounds tail_at_most over rows
//                c_lo and c_hi.  For exact data with c values at or below x
//                the rows are c - 1 and c: the future observations below
//                the c-th smallest datum, and those below the next one.
//                A NaN datum is never at or below anything; a NaN query
//                point has no datum at or below it (c_lo = 0, c_hi = -1),
//                and no data at all give the same rows.
//
// The counts of C_qor_mfuture come from a linear scan per query point or,
// for many query points, from binary searches in sorted copies of the ends;
// since a tail sum depends on nothing but its row once m, n and r are
// fixed, the sorted path forms it once per distinct row.  Both paths give
// the same bits; the scan is also the fallback when no scratch memory can
// be had.
//
// The sum of a row over j >= r is built from j = m downward, so the sums of
// all thresholds of C_qor_bern are the running sums of one fold of the row,
// each read off when the fold has taken its number of terms: the two rows
// are folded once per call, up to the largest number of terms any threshold
// needs, whatever the number and the order of the thresholds.
//
// Integer arithmetic on counts is 32-bit (wrapping outside the domain, see
// i32_add).  Sums are capped at 1, which only removes rounding excess.
#include "fp_env.h"
#include "numeric.h"
#include "qorlab.h"
#include "future.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace {

using qorlab::i32_add;
using qorlab::i32_sub;
using qorlab::is_infinite;
using qorlab::log_choose;
using qorlab::run_control;
using qorlab::scratch;

// Terms of a tail sum between two polls of the stop check.  A term costs
// some 50 ns (two lgamma calls and an exp), so the check, which reads the
// clock, runs every 0.2 ms or so and asks the host at most every 0.1 s;
// it only decides whether the loop goes on, never what a term adds.
constexpr int kPollTerms = 4096;

inline bool poll_due(long long t) { return (t & (kPollTerms - 1)) == kPollTerms - 1; }

// log choose(N, K) for one K and many N, with lgamma(K + 1) formed once:
//
//   (lgamma(N + 1) - lgamma(K + 1)) - lgamma((N - K) + 1),
//
// the operations of log_choose in its order, on the same doubles, so every
// value has log_choose's bits.  A row of a tail sum keeps K fixed.
class log_choose_k {
public:
    explicit log_choose_k(int K) : dk_(static_cast<double>(K)), lgk_(std::lgamma(dk_ + 1.0)) {}
    double operator()(int N) const
    {
        const double dn = static_cast<double>(N);
        return (std::lgamma(dn + 1.0) - lgk_) - std::lgamma((dn - dk_) + 1.0);
    }

private:
    double dk_, lgk_;
};

// The terms of one row c (0 <= c <= n) of tail_at_least, taken in its order
// i = 0, 1, 2, ... (j = m, m - 1, ...), and their running sum.  Since the sum
// is formed from 0.0 one term after another, the running sum after k terms
// is the sum that tail_at_least(m, n, c, k) forms before its cap, bit for
// bit: one fold up to the largest k serves every k on the way.
//
// Term i is exp((b + a) - ld) with a = log choose(n - c - 1 + i, n - c - 1)
// and b = log choose(m + c - i, c), skipped when a or b is infinite.  For
// c = n only the term i = 0 (a = 0, b = log choose(m + n, n)) is non-zero
// and every later term is skipped.
//
// The stop check of `ctl` is polled every kPollTerms terms of the row,
// however the terms are split among calls of add(); once it has stopped,
// add() returns at once and the sum is of no use.
class least_row {
public:
    least_row(int m, int n, int c, const run_control& ctl)
        : m_(m), c_(c), single_(c == n), nc1_(i32_sub(i32_sub(n, c), 1)), a_(nc1_), b_(c),
          ld_(log_choose(i32_add(m, n), m)), ctl_(ctl)
    {
    }

    // Adds the next `count` terms (count >= 0).
    void add(int count)
    {
        if (single_) {
            if (count > 0 && i_ == 0) {
                const double a = 0.0;
                const double b = b_(i32_add(m_, c_));
                if (!is_infinite(a) && !is_infinite(b))
                    S_ = S_ + std::exp((b + a) - ld_);
            }
            if (count > 0)
                i_ = 1;   // every later term is skipped; only "past term 0" matters
            return;
        }
        for (int t = 0; t < count; t++) {
            const int i = i_++;
            if (poll_due(i) && ctl_.poll())
                return;
            const double a = a_(i32_add(nc1_, i));
            const double b = b_(i32_sub(i32_add(m_, c_), i));
            if (is_infinite(a) || is_infinite(b))
                continue;
            S_ = S_ + std::exp((b + a) - ld_);
        }
    }

    double capped() const { return 1.0 < S_ ? 1.0 : S_; }

private:
    int m_, c_;
    bool single_;
    int nc1_;   // n - c - 1
    log_choose_k a_, b_;
    double ld_;
    const run_control& ctl_;
    int i_ = 0;
    double S_ = 0.0;
};

// Sum of the k highest weights of row c, w_c(m) + ... + w_c(m - k + 1); with
// k = m - r + 1 the weight of j >= r.  With i = m - j the number of future
// observations outside the lowest c + 1 gaps:
//
//   sum_{i=0}^{k-1} choose(n - c - 1 + i, i) choose(m + c - i, c) / choose(m + n, m).
//
// The early returns come in this order: k > m (r <= 0) gives 1 even when
// c < 0, then k <= 0 (r > m) or c < 0 gives 0 even when c > n, then c > n
// gives 1.  A term with an infinite log coefficient (an lgamma pole, only
// outside the domain) is skipped; a NaN one is not and makes the sum NaN.
// A stopped check (see least_row) leaves the sum of no use.
double tail_at_least(int m, int n, int c, int k, const run_control& ctl)
{
    if (k > m)
        return 1.0;
    if (k <= 0 || c < 0)
        return 0.0;
    if (c > n)
        return 1.0;
    least_row row(m, n, c, ctl);
    row.add(k);
    return row.capped();
}

// The value of tail_at_least(m, n, c, k) for 1 <= k <= m when it comes from
// an early return (c < 0 or c > n); a row 0 <= c <= n needs its sum.
bool least_row_is_fixed(int n, int c, double* value)
{
    if (c < 0) {
        *value = 0.0;
        return true;
    }
    if (c > n) {
        *value = 1.0;
        return true;
    }
    return false;
}

// Sum of the lowest weights of row c, w_c(0) + ... + w_c(m - k); with k = r
// the weight of m - j >= r, at least r future observations outside the
// lowest c + 1 gaps.  With i = c + j:
//
//   sum_{i=c}^{c+m-k} choose(i, c) choose(m + n - 1 - i, n - c - 1) / choose(m + n, m),
//
// its terms added from i = c + m - k (j = m - k) down to i = c (j = 0).  The
// early returns come in this order: c = -1 (all weight at j = 0) or k <= 0
// gives 1, then c > n gives 0, then k > m gives 0 (so c = -1 with k > m is
// 1; C_qor_mfuture never asks for it).  For c = n every weight in the range
// is 0: every term is skipped and the sum is 0.  Callers pass c >= -1.
// The stop check is polled as in least_row.
double tail_at_most(int m, int n, int c, int k, const run_control& ctl)
{
    if (c == -1 || k <= 0)
        return 1.0;
    if (c > n)
        return 0.0;
    const double ld = log_choose(i32_add(m, n), m);
    if (k > m)
        return 0.0;
    double S = 0.0;
    if (c != n) {
        const int nc1 = i32_sub(i32_sub(n, c), 1);             // n - c - 1 >= 0
        const int mn1 = i32_sub(i32_add(m, n), 1);             // m + n - 1
        const log_choose_k la(nc1), lb(c);
        long long t = 0;
        for (int i = i32_sub(i32_add(c, m), k); i >= c; i--) {  // c >= 0 here
            if (poll_due(t++) && ctl.poll())
                break;
            const double a = la(i32_sub(mn1, i));
            const double b = lb(i);
            if (is_infinite(a) || is_infinite(b))
                continue;
            S = S + std::exp((b + a) - ld);
        }
    }
    return S > 1.0 ? 1.0 : S;
}

// The tail sum of row c for one call of C_qor_mfuture: at least r of the m
// future observations at or below the query point (below != 0) or above it.
double mfuture_tail(int m, int n, int r, int below, int c, const run_control& ctl)
{
    return below != 0 ? tail_at_least(m, n, c, i32_add(i32_sub(m, r), 1), ctl)
                      : tail_at_most(m, n, c, r, ctl);
}

// The two bounds of one query point from its two rows; tail(c) gives
// mfuture_tail(m, n, r, below, c).
template <class Tail>
void mfuture_bounds(int m, int r, int below, int c_lo, int c_hi, const Tail& tail,
                    double* lower, double* upper)
{
    if (below != 0) {
        *lower = tail(c_hi);
        *upper = tail(c_lo);
    } else if (m < r) {
        *lower = 0.0;
        *upper = 0.0;
    } else {
        *lower = tail(c_lo);
        *upper = tail(c_hi);
    }
}

// Copies the ends that are not NaN (a NaN end is at or below no point) and
// sorts them ascending; returns their number.
int sorted_ends(const double* v, int n, double* out)
{
    int k = 0;
    for (int i = 0; i < n; i++)
        if (!std::isnan(v[i]))
            out[k++] = v[i];
    qorlab::stable_sort_by(out, k, [](const double& a, const double& b) {
        return qorlab::compare_doubles(&a, &b);
    });
    return k;
}

// Number of sorted, NaN-free values at or below a point x that is not NaN:
// those before the first value above x.  -0.0 and +0.0 are equal here as in
// x >= v.
int count_at_or_below(const double* sorted, int count, double x)
{
    return static_cast<int>(std::upper_bound(sorted, sorted + count, x) - sorted);
}

} // namespace

namespace qorlab {

void mfuture_scan(int n, const double* lo, const double* hi, int m, int r, int below,
                  int n_query, const double* query, double* lower, double* upper,
                  const run_control& ctl)
{
    for (int q = 0; q < n_query; q++) {
        // A scan of the data and two tail sums per point: one poll each.
        ctl.progress().step(q);
        if (ctl.poll())
            return;
        const double x = query[q];
        int c_lo = 0, c_hi = -1;
        if (n > 0) {
            int a = 0, b = 0;
            for (int k = 0; k < n; k++) {
                if (x >= lo[k]) a++;
                if (x >= hi[k]) b++;
            }
            c_lo = a;
            c_hi = b - 1;
        }
        mfuture_bounds(m, r, below, c_lo, c_hi,
                       [&](int c) { return mfuture_tail(m, n, r, below, c, ctl); }, &lower[q],
                       &upper[q]);
    }
}

bool mfuture_sorted(int n, const double* lo, const double* hi, int m, int r, int below,
                    int n_query, const double* query, double* lower, double* upper,
                    const run_control& ctl)
{
    if (n_query <= 0)
        return true;
    if (n <= 0) {
        // No data: every query point has the rows c_lo = 0 and c_hi = -1.
        double l, u;
        mfuture_bounds(m, r, below, 0, -1,
                       [&](int c) { return mfuture_tail(m, n, r, below, c, ctl); }, &l, &u);
        for (int q = 0; q < n_query; q++) {
            lower[q] = l;
            upper[q] = u;
        }
        return true;
    }

    // Tail sums by row c = -1 .. n, at index c + 1, formed on first use.
    const std::size_t rows = static_cast<std::size_t>(n) + 2;
    scratch<double> s_lo(static_cast<std::size_t>(n)), s_hi(static_cast<std::size_t>(n));
    scratch<double> tail(rows);
    scratch<unsigned char> known(rows, true);
    if (!s_lo.ok() || !s_hi.ok() || !tail.ok() || !known.ok())
        return false;

    const int n_lo = sorted_ends(lo, n, s_lo.get());
    const int n_hi = sorted_ends(hi, n, s_hi.get());
    auto row_tail = [&](int c) {
        const std::size_t i = static_cast<std::size_t>(static_cast<long long>(c) + 1);
        if (!known[i]) {
            tail[i] = mfuture_tail(m, n, r, below, c, ctl);
            known[i] = 1;
        }
        return tail[i];
    };

    for (int q = 0; q < n_query; q++) {
        // Two binary searches per point; the tail sums poll for themselves.
        if (poll_due(q)) ctl.progress().step(q);
        if (ctl.stopped() || (poll_due(q) && ctl.poll()))
            return true;
        const double x = query[q];
        int c_lo = 0, c_hi = -1;
        if (!std::isnan(x)) {
            c_lo = count_at_or_below(s_lo.get(), n_lo, x);
            c_hi = count_at_or_below(s_hi.get(), n_hi, x) - 1;
        }
        mfuture_bounds(m, r, below, c_lo, c_hi, row_tail, &lower[q], &upper[q]);
    }
    return true;
}

} // namespace qorlab

namespace {

// Room for the pending thresholds of C_qor_bern: the whole call when it can
// be had, otherwise this many at a time on the stack.  The bound of a
// threshold is the running sum of a fresh fold of its row after k terms,
// so the thresholds may be taken in chunks of any size with the same bits.
constexpr int kStackThresholds = 64;

// The bounds of thresholds r[0 .. K-1] (K >= 1), with room for K entries
// in `pending`.
void bern_thresholds(int nn, int ss, int mm, const int* r, int K, std::uint64_t* pending,
                     double* lower, double* upper, const run_control& ctl)
{
    const int c_lo = i32_sub(ss, 1), c_hi = ss;
    // The early returns of tail_at_least, in its order; the rest wait for
    // the fold, keyed by (k, q) so that the sort puts them in order of k.
    double fixed_lo = 0.0, fixed_hi = 0.0;
    const bool lo_fixed = least_row_is_fixed(nn, c_lo, &fixed_lo);
    const bool hi_fixed = least_row_is_fixed(nn, c_hi, &fixed_hi);
    std::size_t count = 0;
    for (int q = 0; q < K; q++) {
        const int k = i32_add(i32_sub(mm, r[q]), 1);
        if (k > mm) {
            lower[q] = 1.0;
            upper[q] = 1.0;
        } else if (k <= 0) {
            lower[q] = 0.0;
            upper[q] = 0.0;
        } else if (lo_fixed && hi_fixed) {
            lower[q] = fixed_lo;
            upper[q] = fixed_hi;
        } else {
            pending[count++] = static_cast<std::uint64_t>(k) << 32 | static_cast<std::uint32_t>(q);
        }
    }
    if (count == 0)
        return;
    // The default thresholds 1 .. m arrive with k descending: reversed, they
    // are sorted already.
    std::uint64_t* const first = pending;
    if (std::is_sorted(first, first + count, std::greater<std::uint64_t>()))
        std::reverse(first, first + count);
    else if (!std::is_sorted(first, first + count))
        std::sort(first, first + count);

    least_row row_lo(mm, nn, lo_fixed ? 0 : c_lo, ctl), row_hi(mm, nn, hi_fixed ? 0 : c_hi, ctl);
    int done = 0;
    for (std::size_t p = 0; p < count; p++) {
        const int k = static_cast<int>(pending[p] >> 32);
        const int q = static_cast<int>(pending[p] & 0xffffffffu);
        if (k > done) {
            if (!lo_fixed) row_lo.add(k - done);
            if (!hi_fixed) row_hi.add(k - done);
            done = k;
            if (ctl.stopped())
                return;
        }
        lower[q] = lo_fixed ? fixed_lo : row_lo.capped();
        upper[q] = hi_fixed ? fixed_hi : row_hi.capped();
    }
}

} // namespace

namespace qorlab {

void bern(int n, int s, int m, const int* r, int K, double* lower, double* upper,
          const run_control& ctl)
{
    if (K <= 0)
        return;
    ctl.progress().stage(stage::bern);
    scratch<std::uint64_t> pending(static_cast<std::size_t>(K));
    std::uint64_t local[kStackThresholds];
    std::uint64_t* const room = pending.ok() ? pending.get() : local;
    const int cap = pending.ok() ? K : kStackThresholds;
    for (int j0 = 0; j0 < K;) {
        const int k = K - j0 < cap ? K - j0 : cap;
        bern_thresholds(n, s, m, r + j0, k, room, lower + j0, upper + j0, ctl);
        if (ctl.stopped())
            return;
        j0 += k;
    }
}

void mfuture(int n, const double* lo, const double* hi, int m, int r, int below, int n_query,
             const double* query, double* lower, double* upper, const run_control& ctl)
{
    // A single query point is counted by one scan, which is cheaper than a
    // sort; the scan also serves when the sorted copies cannot be had.
    ctl.progress().stage(stage::mfuture, n_query);
    if (n_query >= 2 &&
        mfuture_sorted(n, lo, hi, m, r, below, n_query, query, lower, upper, ctl))
        return;
    mfuture_scan(n, lo, hi, m, r, below, n_query, query, lower, upper, ctl);
}

} // namespace qorlab

// C_qor_bern(n, s, m, r, n_r, lower, upper)
//   n      in   1     number of past trials
//   s      in   1     successes among them
//   m      in   1     number of future trials
//   r      in   n_r   thresholds: at least r[q] of the m future trials succeed
//   n_r    in   1     number of thresholds; n_r <= 0 writes nothing
//   lower  out  n_r   lower probability per threshold (row s - 1)
//   upper  out  n_r   upper probability per threshold (row s)
// Always gives a result (its scratch only serves the one fold).  Answers a
// user interrupt within about 0.1 s (the folds poll the stop check).
//
// Every threshold of a call reads the same two rows, and the bound for
// k = m - r + 1 is the running sum of a row after its k-th term.  So the
// thresholds that need a sum (1 <= k <= m) are sorted by k, and one fold of
// each row up to the largest k records every bound as it passes: O(m) terms
// for all thresholds instead of O(m) per threshold, with the bits of the
// separate sums.  Thresholds may come in any order and repeat; without the
// scratch for the sort they are taken 64 at a time.
extern "C" void C_qor_bern(int* n, int* s, int* m, int* r, int* n_r, double* lower,
                           double* upper)
{
    qorlab::run_interruptible([&](const qorlab::run_control& ctl) {
        qorlab::bern(*n, *s, *m, r, *n_r, lower, upper, ctl);
    });
}

// C_qor_mfuture(n, lo, hi, m, r, below, n_query, query, lower, upper)
//   n        in   1        number of data; n <= 0: no datum is counted
//   lo       in   n        low end of each datum (any order, NaN never counted)
//   hi       in   n        high end of each datum (equal to lo for exact data)
//   m        in   1        number of future observations
//   r        in   1        threshold: at least r of the m future observations
//   below    in   1        non-zero: at or below the query point; zero: above it
//   n_query  in   1        number of query points; n_query <= 0 writes nothing
//   query    in   n_query  query points (NaN: no datum at or below it)
//   lower    out  n_query  lower probability per query point
//   upper    out  n_query  upper probability per query point
// Always gives a result (the sorted copies only serve the many-point case).
// Answers a user interrupt within about 0.1 s (the tail sums poll).
extern "C" void C_qor_mfuture(int* n, double* lo, double* hi, int* m, int* r, int* below,
                              int* n_query, double* query, double* lower, double* upper)
{
    qorlab::run_interruptible([&](const qorlab::run_control& ctl) {
        qorlab::mfuture(*n, lo, hi, *m, *r, *below, *n_query, query, lower, upper, ctl);
    });
}
