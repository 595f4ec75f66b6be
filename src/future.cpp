// future.cpp -- lower and upper probabilities for counts of future successes.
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
// Integer arithmetic on counts is 32-bit (wrapping outside the domain, see
// i32_add).  Sums are capped at 1, which only removes rounding excess.
#include "fp_env.h"
#include "numeric.h"
#include "qorlab.h"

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

} // namespace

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
