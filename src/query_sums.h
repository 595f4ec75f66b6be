// query_sums.h -- sums over rows at many query points, in row order.
//
// The cumulative mass bounds and the survival bounds driver both evaluate,
// for every query point t,
//
//   S(t) = 0.0 + mass[r1] + mass[r2] + ...   (left to right)
//
// over the rows r1 < r2 < ... whose key passes a threshold test against t:
// key > t, or key >= t.  Rounding makes S depend on where the fold starts,
// so neither a prefix-sum table nor a pairwise sum reproduces it; what can
// be saved is everything else.  The keys are split once into
//
//   rows [0, head)      tested one by one at every query point;
//   rows [head, tail)   non-decreasing and free of NaN: the rows that pass
//                       form a suffix [k, tail) of them, found by binary
//                       search;
//   rows [tail, rows)   NaN keys, which pass no test.
//
// [head, tail) is the longest such run that ends before the NaN tail, so
// keys that are sorted (the placement rows, the Turnbull candidates) give
// head = 0 or a few rows (the extra block's lower slices recorded at 0.0),
// and keys in no order give head = tail, i.e. the plain loop.  Each query
// point then receives exactly the additions of the plain loop, in the same
// order: those of the head rows that pass, then mass[k], mass[k+1], ...,
// mass[tail-1].  Only the comparisons of the rows that are known to fail or
// known to pass are skipped.
//
// The remaining additions form one dependency chain per query point.  The
// query points are taken in ascending order (NaN last), along which the
// start k of every family is non-decreasing, in chunks of 64 and groups of
// eight; within a group the chain that starts first runs alone until the
// second one joins, and so on, so up to eight independent chains share each
// load of mass[r].  Every chain still adds its own rows in row order,
// whichever chains run beside it.
//
// Threads: the chunks are claimed one at a time by the threads of one
// region of the call's team, with no barrier but its end; results do not
// depend on the thread count or on the schedule.  The calling thread (team
// thread 0) polls the stop check between chunks, the others read it; a stopped
// call leaves the outputs unspecified.
#ifndef QORLAB_QUERY_SUMS_H
#define QORLAB_QUERY_SUMS_H

#include "fp_env.h"
#include "parallel.h"

namespace qorlab {

// One family of sums: out[q] = the fold of mass[r] over the rows whose key
// passes the test at query[q] (key > t when strict, key >= t otherwise).
struct row_sum {
    const double* key;
    const double* mass;
    int rows;       // <= 0: every sum is 0.0
    bool strict;
    double* out;    // n_query entries
};

// Runs every family of `sums` (at most 4; more write nothing) at the query
// points, then finish(i) for each query point i, all in one parallel
// region.  finish runs after every sum of point i is written (it may read
// and write the outputs of point i only).  Query points that are not in
// ascending order take n_query ints of scratch for their order; without it
// each chunk of 64 of them is ordered on its own, with the same results.
// Without a finish step pass nullptr.
typedef void (*query_finish)(void* data, int i);
void sums_at_queries(const row_sum* sums, int n_sums, int n_query, const double* query,
                     query_finish finish, void* finish_data, const run_control& ctl);

} // namespace qorlab

#endif
