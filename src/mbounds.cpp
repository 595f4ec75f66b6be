// mbounds.cpp -- cumulative mass bounds at query points.
//
// For each query point t and the placement triples (place_left[r],
// place_right[r], place_mass[r]):
//
//   lower_mass(t) = sum of place_mass[r] over r with place_left[r] >= t
//                   (strict: place_left[r] > t)
//   upper_mass(t) = sum of place_mass[r] over r with place_right[r] > t
//
// Under the lower placement every mass sits as low as its interval allows
// and under the upper placement as high as it allows, so these are the
// lower and the upper mass above t.  The right comparison is always strict.
// Both sums start at 0 and take the rows in index order.  A comparison with
// NaN is false: a NaN position never counts and a NaN query point gets 0 in
// both outputs.  The extra block's lower slice sits at 0.0, so it counts in
// lower_mass for t <= 0 (strict: t < 0).
//
// The rows come from placement in ascending order of both placements, so
// the rows that count at t form a suffix of the rows (after the extra
// block's slices at 0.0): the sums skip the comparisons that are decided
// by the order and run several query points side by side, each with its
// own additions in row order (query_sums.h).  The sums are defined in row
// order, so a prefix-sum table could not reproduce them bit for bit.  Rows
// in any other order take the plain comparisons.  Query points are split
// across the threads of ctl; the results do not depend on their number.
#include "fp_env.h"
#include "interval.h"
#include "qorlab.h"
#include "query_sums.h"

namespace qorlab {

void mbounds(int np, const double* place_left, const double* place_right,
             const double* place_mass, bool strict, int nq, const double* query,
             double* lower_mass, double* upper_mass, const run_control& ctl)
{
    if (nq <= 0)
        return;
    ctl.progress().stage(stage::mbounds, nq);
    if (np <= 0) {
        for (int q = 0; q < nq; q++) {
            lower_mass[q] = 0.0;
            upper_mass[q] = 0.0;
        }
        return;
    }
    const row_sum sums[2] = {{place_left, place_mass, np, strict, lower_mass},
                             {place_right, place_mass, np, true, upper_mass}};
    sums_at_queries(sums, 2, nq, query, nullptr, nullptr, ctl);
}

} // namespace qorlab

// C_qor_mbounds(n_place, place_left, place_right, place_mass, strict, n_query, query,
//               lower_mass, upper_mass)
//   n_place      in   1        number of placement triples; <= 0 gives zeros
//   place_left   in   n_place  positions under the lower placement
//   place_right  in   n_place  positions under the upper placement
//   place_mass   in   n_place  slice masses
//   strict       in   1        0: a left position equal to t counts; non-zero: it does not
//   n_query      in   1        number of query points; <= 0 writes nothing
//   query        in   n_query  query points
//   lower_mass   out  n_query  mass at or above t (strict: above t) under the lower placement
//   upper_mass   out  n_query  mass above t under the upper placement
// Always gives a result.
extern "C" void C_qor_mbounds(int* n_place, double* place_left, double* place_right,
                              double* place_mass, int* strict, int* n_query, double* query,
                              double* lower_mass, double* upper_mass)
{
    qorlab::run_interruptible([&](const qorlab::run_control& ctl) {
        qorlab::mbounds(*n_place, place_left, place_right, place_mass, *strict != 0, *n_query,
                        query, lower_mass, upper_mass, ctl);
    });
}
