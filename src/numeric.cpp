// numeric.cpp -- numeric helpers shared by the routines (see numeric.h).
//
// log_choose goes through lgamma, which is exact enough for the weights of
// the tail sums and cheap for large arguments; its argument order is part of
// every caller's definition because choose(N, K) and choose(N, N - K) may
// round differently.
#include "fp_env.h"
#include "numeric.h"

#include <limits>

namespace qorlab {

double log_choose(int N, int K)
{
    const double dn = static_cast<double>(N);
    const double dk = static_cast<double>(K);
    return (std::lgamma(dn + 1.0) - std::lgamma(dk + 1.0)) - std::lgamma((dn - dk) + 1.0);
}

int sort_unique_doubles(double* x, int count)
{
    // The sort is stable, so among values that compare equal (-0.0 and +0.0)
    // the first in input order is the one that stays.  On numbers the order
    // is compare_doubles; NaN comes after them, all NaNs equal.
    stable_sort_by(x, count, [](const double& a, const double& b) {
        const bool an = std::isnan(a), bn = std::isnan(b);
        if (an || bn)
            return static_cast<int>(an) - static_cast<int>(bn);
        return compare_doubles(&a, &b);
    });
    if (count <= 0)
        return 0;
    int k = 1;
    for (int p = 1; p < count; p++) {
        if (x[p] == x[k - 1])
            continue;
        x[k] = x[p];
        k++;
    }
    return k;
}

void fill_nan(double* out, std::ptrdiff_t count)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::ptrdiff_t i = 0; i < count; i++)
        out[i] = nan;
}

} // namespace qorlab
