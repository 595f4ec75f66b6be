// ref_future.h -- plain transcriptions of the future-count tail sums, used
// as references for the optimised routines.  They follow the definitions
// term by term, without shortcuts, so that any change in the production
// code's order of operations shows up as a difference in the bits.
#ifndef QORLAB_REF_FUTURE_H
#define QORLAB_REF_FUTURE_H

#include "numeric.h"

namespace ref {

// Adds k terms, each a product of two binomial coefficients over C(m + n, m), formed in
// logarithms. For m = n = 1, c = 0, k = 1 the single term is 1 * 1 / 2 = 0.5.
inline double tail_at_least(int m, int n, int c, int k)
{
    using qorlab::i32_add;
    using qorlab::i32_sub;
    // The order of the guards decides overlapping cases: k > m gives 1 even when c is negative.
    if (k > m) return 1.0;
    if (k <= 0 || c < 0) return 0.0;
    if (c > n) return 1.0;
    const double ld = qorlab::log_choose(i32_add(m, n), m);
    double S = 0.0;
    for (int i = 0; i <= k - 1; i++) {
        double a;
        // At c == n the first coefficient would need n - c - 1 = -1, so only the term i = 0 is
        // kept, with logarithm 0.
        if (c < n) {
            a = qorlab::log_choose(i32_add(i32_sub(i32_sub(n, c), 1), i), i32_sub(i32_sub(n, c), 1));
        } else {
            if (i >= 1) continue;
            a = 0.0;
        }
        const double b = qorlab::log_choose(i32_sub(i32_add(m, c), i), c);
        // A term with an infinite logarithm is left out, so no infinity reaches the exponent.
        if (qorlab::is_infinite(a) || qorlab::is_infinite(b)) continue;
        S = S + std::exp((b + a) - ld);
    }
    return 1.0 < S ? 1.0 : S;
}

inline void bern(int n, int s, int m, const int* r, int n_r, double* lower, double* upper)
{
    for (int q = 0; q < n_r; q++) {
        // With m = 10 and r = 8, k is 3. The two bounds differ only in the count passed on, s - 1
        // for the lower and s for the upper.
        const int k = qorlab::i32_add(qorlab::i32_sub(m, r[q]), 1);
        lower[q] = tail_at_least(m, n, qorlab::i32_sub(s, 1), k);
        upper[q] = tail_at_least(m, n, s, k);
    }
}

// Here c == -1 is a valid count and gives 1; it must be caught before the binomials are formed.
inline double tail_at_most(int m, int n, int c, int k)
{
    using qorlab::i32_add;
    using qorlab::i32_sub;
    if (c == -1 || k <= 0) return 1.0;
    if (c > n) return 0.0;
    const double ld = qorlab::log_choose(i32_add(m, n), m);
    if (k > m) return 0.0;
    double S = 0.0;
    // The index runs downwards over m - k + 1 values, and the rounding of S depends on that
    // direction.
    for (int i = i32_sub(i32_add(c, m), k); i >= c; i--) {
        // At c == n each term is skipped and the result is 0.
        if (c == n) continue;
        const double a = qorlab::log_choose(i32_sub(i32_sub(i32_add(m, n), 1), i),
                                            i32_sub(i32_sub(n, c), 1));
        const double b = qorlab::log_choose(i, c);
        if (qorlab::is_infinite(a) || qorlab::is_infinite(b)) continue;
        S = S + std::exp((b + a) - ld);
    }
    return S > 1.0 ? 1.0 : S;
}

inline void mfuture(int n, const double* lo, const double* hi, int m, int r, int below,
                    int n_query, const double* query, double* lower, double* upper)
{
    for (int q = 0; q < n_query; q++) {
        const double x = query[q];
        int c_lo, c_hi;
        if (n > 0) {
            c_lo = 0;
            c_hi = 0;
            for (int k = 0; k <= n - 1; k++) {
                if (x >= lo[k]) c_lo++;
                if (x >= hi[k]) c_hi++;
            }
            // c_hi ends one below the number of right ends at or under x, so it is -1 when there
            // are none, the same value the empty sample gets.
            c_hi = c_hi - 1;
        } else {
            c_lo = 0;
            c_hi = -1;
        }
        // The tail_at_least branch takes c_hi for the lower bound and c_lo for the upper; the
        // tail_at_most branch takes them the other way round.
        if (below != 0) {
            const int k = qorlab::i32_add(qorlab::i32_sub(m, r), 1);
            lower[q] = tail_at_least(m, n, c_hi, k);
            upper[q] = tail_at_least(m, n, c_lo, k);
        } else if (m < r) {
            lower[q] = 0.0;
            upper[q] = 0.0;
        } else {
            lower[q] = tail_at_most(m, n, c_lo, r);
            upper[q] = tail_at_most(m, n, c_hi, r);
        }
    }
}

} // namespace ref

#endif
