// future.h -- the routines of future.cpp as plain functions, and the two
// counting strategies of C_qor_mfuture, so that the native tests can hold
// each of them against the definition.  Private to the library.
//
// Both compute, for every query point x, the counts of the data at or below
// x (low ends and high ends) and the tail sums of the future-count weights
// for those counts; they differ only in how they count and in how often
// they form a tail sum, never in the bits of a result.
//
// Interrupts.  Every function takes a run_control whose stop check its
// tail sums poll every few thousand terms (and its loops over query points
// now and then): a sum of m terms may run for minutes when m is large.  A
// stopped call returns soon, its outputs unspecified; the caller sees
// ctl.stopped().  Without a check (the default) nothing ever stops.
#ifndef QORLAB_FUTURE_H
#define QORLAB_FUTURE_H

#include "fp_env.h"
#include "parallel.h"

namespace qorlab {

// C_qor_bern: lower[q] and upper[q] for the thresholds r[0 .. K-1] after s
// successes in n trials, m future trials.  K <= 0 writes nothing.
void bern(int n, int s, int m, const int* r, int K, double* lower, double* upper,
          const run_control& ctl = run_control());

// C_qor_mfuture: the sorted strategy for two or more query points, the
// scan for one query point or when the sorted copies cannot be had.
void mfuture(int n, const double* lo, const double* hi, int m, int r, int below, int n_query,
             const double* query, double* lower, double* upper,
             const run_control& ctl = run_control());

// One linear scan of lo and hi per query point, two tail sums per query
// point.  Needs no scratch memory.  Writes lower[q] and upper[q] for
// q = 0 .. n_query-1 (nothing when n_query <= 0).
void mfuture_scan(int n, const double* lo, const double* hi, int m, int r, int below,
                  int n_query, const double* query, double* lower, double* upper,
                  const run_control& ctl = run_control());

// The same results from sorted copies of lo and hi (binary-search counts)
// and one tail sum per distinct count.  Returns false, having written
// nothing, when its scratch memory cannot be had.
bool mfuture_sorted(int n, const double* lo, const double* hi, int m, int r, int below,
                    int n_query, const double* query, double* lower, double* upper,
                    const run_control& ctl = run_control());

} // namespace qorlab

#endif
