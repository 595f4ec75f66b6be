// interval.h -- the stages of the interval-censored pipeline as plain
// functions, for the survival bounds driver and the two-level routine.
//
// Each stage takes exactly the arguments of its registered routine (the
// C_qor_* routine is a thin wrapper around it) and returns false only when
// it could not obtain its scratch memory; it has then written its
// documented "no result" outputs (NaN in every double output it would have
// written, -1 in a count output) and the caller must not use its outputs.
// All stages are reentrant: sorts carry their comparison keys with them.
#ifndef QORLAB_INTERVAL_H
#define QORLAB_INTERVAL_H

#include "fp_env.h"
#include "parallel.h"

namespace qorlab {

// Tie-breaking: distinct left endpoints, snapped and separated ties.
bool untie(const int* n, const double* left, const double* right, const int* exact,
           const double* step, const int* close_right, const double* tol,
           double* untied_left, double* untied_right);

// Mass sharing among nested intervals: the mass vector (n + 1 entries).
bool share(const int* n, const double* left, const double* right, const int* exact,
           double* mass);

// Mass placement: up to 2n + 1 triples (lower position, upper position, mass).
bool place(const int* n, const double* left, const double* right, const int* exact,
           const double* mass, int* n_place, double* place_left, double* place_right,
           double* place_mass);

// Cumulative mass bounds at query points, on the threads of `ctl`; works
// without scratch when none can be had.  A stopped call leaves the outputs
// unspecified (the caller sees ctl.stopped()).
void mbounds(const int* n_place, const double* place_left, const double* place_right,
             const double* place_mass, const int* strict, const int* n_query,
             const double* query, double* lower_mass, double* upper_mass,
             const run_control& ctl);

// Turnbull's nonparametric maximum-likelihood estimate: candidate intervals
// and their masses (room for n entries in each output array).  `ctl` gives
// the threads and the stop check; a stopped call returns with its outputs
// unspecified (the caller sees ctl.stopped()).
bool turnbull(const int* n, const double* left, const double* right, const int* max_iter,
              const double* em_tol, int* n_tb, double* tb_left, double* tb_right,
              double* tb_mass, const run_control& ctl);

// The whole pipeline at query points: the five stages above in a fixed
// order with fixed settings, then lower and upper survival probabilities
// and their eight components per query point (outputs in the order of the
// registered routine).  Returns false when scratch memory could not be had;
// every output element 0 .. n_query-1 is then NaN.  A stopped call (see
// ctl.stopped()) also leaves NaN there.
bool survival_bounds(const int* n, const double* left, const double* right, const int* exact,
                     const double* step, const int* close_right, const int* n_query,
                     const double* query, double* surv_lower, double* surv_upper,
                     double* lower_mass, double* upper_mass, double* tb_lower,
                     double* tb_upper, double* count_lower, double* count_upper,
                     double* tb_beyond_left, double* tb_beyond_right,
                     const run_control& ctl);

// The per-query evaluation of survival_bounds after its five stages: the
// tie-broken sample, the Turnbull candidates and masses, and outs[0 .. 9]
// (surv_lower ... tb_beyond_right) with lower_mass and upper_mass (outs[2],
// outs[3]) already written; fills the other eight at every query point.
void bounds_at_queries(int n, const double* untied_left, const double* untied_right, int n_tb,
                       const double* tb_left, const double* tb_right, const double* tb_mass,
                       int n_query, const double* query, double* const* outs,
                       const run_control& ctl);

} // namespace qorlab

#endif
