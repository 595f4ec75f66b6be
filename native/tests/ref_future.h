// ref_future.h -- plain transcriptions of the future-count tail sums, used
// as references for the optimised routines.  They follow the definitions
// term by term, without shortcuts, so that any change in the production
// code's order of operations shows up as a difference in the bits.
#ifndef QORLAB_REF_FUTURE_H
#define QORLAB_REF_FUTURE_H

#include "numeric.h"

namespace ref {

inline double tail_at_least(int m, int n, int c, int k)
{
    using qorlab::i32_add;
    using qorlab::i32_sub;
    if (k > m) return 1.0;
    if (k <= 0 || c < 0) return 0.0;
    if (c > n) return 1.0;
    const double ld = qorlab::log_choose(i32_add(m, n), m);
    double S = 0.0;
    for (int i = 0; i <= k - 1; i++) {
        double a;
        if (c < n) {
            a = qorlab::log_choose(i32_add(i32_sub(i32_sub(n, c), 1), i), i32_sub(i32_sub(n, c), 1));
        } else {
            if (i >= 1) continue;
            a = 0.0;
        }
        const double b = qorlab::log_choose(i32_sub(i32_add(m, c), i), c);
        if (qorlab::is_infinite(a) || qorlab::is_infinite(b)) continue;
        S = S + std::exp((b + a) - ld);
    }
    return 1.0 < S ? 1.0 : S;
}

inline void bern(int n, int s, int m, const int* r, int n_r, double* lower, double* upper)
{
    for (int q = 0; q < n_r; q++) {
        const int k = qorlab::i32_add(qorlab::i32_sub(m, r[q]), 1);
        lower[q] = tail_at_least(m, n, qorlab::i32_sub(s, 1), k);
        upper[q] = tail_at_least(m, n, s, k);
    }
}

} // namespace ref

#endif
