// future.h -- the two counting strategies of C_qor_mfuture as plain
// functions, so that the native tests can hold each of them against the
// definition.  Private to the library.
//
// Both compute, for every query point x, the counts of the data at or below
// x (low ends and high ends) and the tail sums of the future-count weights
// for those counts; they differ only in how they count and in how often
// they form a tail sum, never in the bits of a result.
#ifndef QORLAB_FUTURE_H
#define QORLAB_FUTURE_H

#include "fp_env.h"

namespace qorlab {

// One linear scan of lo and hi per query point, two tail sums per query
// point.  Needs no scratch memory.  Writes lower[q] and upper[q] for
// q = 0 .. n_query-1 (nothing when n_query <= 0).
void mfuture_scan(int n, const double* lo, const double* hi, int m, int r, int below,
                  int n_query, const double* query, double* lower, double* upper);

// The same results from sorted copies of lo and hi (binary-search counts)
// and one tail sum per distinct count.  Returns false, having written
// nothing, when its scratch memory cannot be had.
bool mfuture_sorted(int n, const double* lo, const double* hi, int m, int r, int below,
                    int n_query, const double* query, double* lower, double* upper);

} // namespace qorlab

#endif
