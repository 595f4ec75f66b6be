// rightcens.h -- the right-censored masses as a plain function, for the
// native tests.  Private to the library.
#ifndef QORLAB_RIGHTCENS_H
#define QORLAB_RIGHTCENS_H

#include "fp_env.h"
#include "parallel.h"

namespace qorlab {

// C_qor_rc: the n + 1 rows (start, end, mass) of n values x with event
// flags (one row for n <= 0).  A stopped call (see ctl.stopped()) leaves
// the rows unspecified.
void right_censored(int n, const double* x, const int* event, double* row_start,
                    double* row_end, double* row_mass, const run_control& ctl = run_control());

} // namespace qorlab

#endif
