// twolevel.h -- internal helper of the two-level bounds, shared with tests.
#ifndef QORLAB_TWOLEVEL_H
#define QORLAB_TWOLEVEL_H

#include "fp_env.h"

namespace qorlab {

// P(X >= r) for X binomial with `trials` trials and success probability p,
// summed directly above the mean trials * p and as a complement at or
// below it.  r <= 0 gives 1, r > trials 0, p <= 0 0, p >= 1 1, NaN p NaN.
double binomial_upper_tail(int trials, int r, double p);

} // namespace qorlab

#endif
