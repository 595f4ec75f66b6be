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
// Integer arithmetic on counts is 32-bit (wrapping outside the domain, see
// i32_add).  Sums are capped at 1, which only removes rounding excess.
#include "fp_env.h"
#include "numeric.h"
#include "qorlab.h"
#include "future.h"

#include <algorithm>
#include <cstddef>

namespace {

using qorlab::i32_add;
using qorlab::i32_sub;
using qorlab::is_infinite;
using qorlab::log_choose;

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
double tail_at_least(int m, int n, int c, int k)
{
    if (k > m)
        return 1.0;
    if (k <= 0 || c < 0)
        return 0.0;
    if (c > n)
        return 1.0;
    const double ld = log_choose(i32_add(m, n), m);
    double S = 0.0;
    if (c == n) {
        // Only the term i = 0 (j = m) is non-zero: a = 0 and b = log choose(m + n, n).
        const double a = 0.0;
        const double b = log_choose(i32_add(m, c), c);
        if (!is_infinite(a) && !is_infinite(b))
            S = S + std::exp((b + a) - ld);
    } else {
        const int nc1 = i32_sub(i32_sub(n, c), 1);   // n - c - 1 >= 0
        for (int i = 0; i < k; i++) {
            const double a = log_choose(i32_add(nc1, i), nc1);
            const double b = log_choose(i32_sub(i32_add(m, c), i), c);
            if (is_infinite(a) || is_infinite(b))
                continue;
            S = S + std::exp((b + a) - ld);
        }
    }
    return 1.0 < S ? 1.0 : S;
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
double tail_at_most(int m, int n, int c, int k)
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
        for (int i = i32_sub(i32_add(c, m), k); i >= c; i--) {  // c >= 0 here
            const double a = log_choose(i32_sub(mn1, i), nc1);
            const double b = log_choose(i, c);
            if (is_infinite(a) || is_infinite(b))
                continue;
            S = S + std::exp((b + a) - ld);
        }
    }
    return S > 1.0 ? 1.0 : S;
}

// The two bounds of one query point from its two rows.
void mfuture_bounds(int m, int n, int r, int below, int c_lo, int c_hi, double* lower,
                    double* upper)
{
    if (below != 0) {
        const int k = i32_add(i32_sub(m, r), 1);
        *lower = tail_at_least(m, n, c_hi, k);
        *upper = tail_at_least(m, n, c_lo, k);
    } else if (m < r) {
        *lower = 0.0;
        *upper = 0.0;
    } else {
        *lower = tail_at_most(m, n, c_lo, r);
        *upper = tail_at_most(m, n, c_hi, r);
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
                  int n_query, const double* query, double* lower, double* upper)
{
    for (int q = 0; q < n_query; q++) {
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
        mfuture_bounds(m, n, r, below, c_lo, c_hi, &lower[q], &upper[q]);
    }
}

bool mfuture_sorted(int n, const double* lo, const double* hi, int m, int r, int below,
                    int n_query, const double* query, double* lower, double* upper)
{
    if (n_query <= 0)
        return true;
    if (n <= 0) {
        // No data: every query point has the rows c_lo = 0 and c_hi = -1.
        double l, u;
        mfuture_bounds(m, n, r, below, 0, -1, &l, &u);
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
    const int k_least = i32_add(i32_sub(m, r), 1);
    auto row_tail = [&](int c) {
        const std::size_t i = static_cast<std::size_t>(static_cast<long long>(c) + 1);
        if (!known[i]) {
            tail[i] = below != 0 ? tail_at_least(m, n, c, k_least) : tail_at_most(m, n, c, r);
            known[i] = 1;
        }
        return tail[i];
    };

    for (int q = 0; q < n_query; q++) {
        const double x = query[q];
        int c_lo = 0, c_hi = -1;
        if (!std::isnan(x)) {
            c_lo = count_at_or_below(s_lo.get(), n_lo, x);
            c_hi = count_at_or_below(s_hi.get(), n_hi, x) - 1;
        }
        if (below != 0) {
            lower[q] = row_tail(c_hi);
            upper[q] = row_tail(c_lo);
        } else if (m < r) {
            lower[q] = 0.0;
            upper[q] = 0.0;
        } else {
            lower[q] = row_tail(c_lo);
            upper[q] = row_tail(c_hi);
        }
    }
    return true;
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
extern "C" void C_qor_bern(int* n, int* s, int* m, int* r, int* n_r, double* lower,
                           double* upper)
{
    const int nn = *n, ss = *s, mm = *m;
    for (int q = 0; q < *n_r; q++) {
        const int k = i32_add(i32_sub(mm, r[q]), 1);
        lower[q] = tail_at_least(mm, nn, i32_sub(ss, 1), k);
        upper[q] = tail_at_least(mm, nn, ss, k);
    }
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
// A single query point is counted by one scan, which is cheaper than a sort.
extern "C" void C_qor_mfuture(int* n, double* lo, double* hi, int* m, int* r, int* below,
                              int* n_query, double* query, double* lower, double* upper)
{
    if (*n_query >= 2 &&
        qorlab::mfuture_sorted(*n, lo, hi, *m, *r, *below, *n_query, query, lower, upper))
        return;
    qorlab::mfuture_scan(*n, lo, hi, *m, *r, *below, *n_query, query, lower, upper);
}
