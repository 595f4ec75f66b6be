// twolevel.h -- the two-level bounds as a plain function, and the binomial
// tail they integrate, shared with the tests.  Private to the library.
#ifndef QORLAB_TWOLEVEL_H
#define QORLAB_TWOLEVEL_H

#include "fp_env.h"
#include "parallel.h"

namespace qorlab {

// P(X >= r) for X binomial with `trials` trials and success probability p,
// summed directly above the mean trials * p and as a complement at or
// below it.  r <= 0 gives 1, r > trials 0, p <= 0 0, p >= 1 1, NaN p NaN.
double binomial_upper_tail(int trials, int r, double p);

// Lower and upper probabilities of at least r[j] successes in M future
// trials, j = 0 .. K-1, from n units with success probabilities in
// [left[i], right[i]] (C_qor_twolevel).  Returns false, with both outputs
// NaN, when scratch memory could not be had; a stopped call (see
// ctl.stopped()) also leaves NaN there.  K <= 0 writes nothing.
bool twolevel(int n, const double* left, const double* right, int M, const int* r, int K,
              bool close_right, double* lower, double* upper, const run_control& ctl);

} // namespace qorlab

#endif
