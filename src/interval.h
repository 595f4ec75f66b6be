// interval.h -- the stages of the interval-censored pipeline as plain
// functions, for the survival bounds driver and the two-level routine.
//
// Settings are passed by value; arrays as pointer and length, with the
// length given by the sample size n (or the count named beside them).  Each
// C_qor_* routine is a thin wrapper that reads its .C arguments and calls
// the function here.
//
// Out of memory.  A stage returns ok == false only when it could not obtain
// its scratch memory; it has then written its documented "no result"
// outputs (NaN in every double output element it would have written, and a
// count of -1 where it has a count) and the caller must not use its outputs.
// All stages are reentrant: sorts carry their comparison keys with them.
//
// Interrupts.  Every stage takes a run_control (by default one that never
// stops) and polls its stop check at its natural checkpoints; a stopped
// stage returns soon with its outputs unspecified (the caller sees
// ctl.stopped()).  Polling never changes a result.
#ifndef QORLAB_INTERVAL_H
#define QORLAB_INTERVAL_H

#include "fp_env.h"
#include "parallel.h"

#include <cstddef>

namespace qorlab {

// What a stage with a count output returns: the count (rows or candidates
// written), or ok == false and count == -1 when its scratch memory could
// not be had.
struct counted {
    bool ok;
    int count;
};

// Tie-breaking: distinct left endpoints, snapped and separated ties.
// step <= 0 (or NaN) selects the automatic step; tol <= 0 counts as 0.
bool untie(int n, const double* left, const double* right, const int* exact, double step,
           bool close_right, double tol, double* untied_left, double* untied_right,
           const run_control& ctl = run_control());

// Mass sharing among nested intervals: the mass vector (n + 1 entries).
bool share(int n, const double* left, const double* right, const int* exact, double* mass,
           const run_control& ctl = run_control());

// Mass placement: up to 2n + 1 rows (lower position, upper position, mass).
// A stopped call returns count 0.
counted place(int n, const double* left, const double* right, const double* mass,
              double* place_left, double* place_right, double* place_mass,
              const run_control& ctl = run_control());

// Cumulative mass bounds at n_query query points from n_place placement
// rows, on the threads of `ctl`.  Always gives a result: query points out
// of order take scratch for their order, and without it each chunk of them
// is ordered on its own.  A stopped call leaves the outputs unspecified (the
// caller sees ctl.stopped()).
void mbounds(int n_place, const double* place_left, const double* place_right,
             const double* place_mass, bool strict, int n_query, const double* query,
             double* lower_mass, double* upper_mass, const run_control& ctl);

// Turnbull's nonparametric maximum-likelihood estimate: candidate intervals
// and their masses (room for n entries in each output array).  `ctl` gives
// the threads and the stop check; a stopped call returns count 0 with the
// outputs unspecified (the caller sees ctl.stopped()).
counted turnbull(int n, const double* left, const double* right, int max_iter, double em_tol,
                 double* tb_left, double* tb_right, double* tb_mass, const run_control& ctl);

// The ten outputs of the survival bounds, one column of n_query doubles
// each, in the order of C_qor_bounds's arguments: the combined bounds, the
// mass bounds of placement, the rescaled Turnbull bounds, the count bounds
// and the two Turnbull sums they come from.
struct survival_outputs {
    enum column : int {
        surv_lower, surv_upper, lower_mass, upper_mass, tb_lower, tb_upper,
        count_lower, count_upper, tb_beyond_left, tb_beyond_right
    };
    static constexpr int count = 10;
    static constexpr const char* names[count] = {
        "surv_lower",  "surv_upper",  "lower_mass",     "upper_mass",     "tb_lower",
        "tb_upper",    "count_lower", "count_upper",    "tb_beyond_left", "tb_beyond_right"};

    double* col[count];

    double* operator[](int k) const { return col[k]; }

    // The columns laid out one after another in block[0 .. count * rows - 1].
    static survival_outputs in_block(double* block, std::size_t rows)
    {
        survival_outputs o{};
        for (int k = 0; k < count; k++)
            o.col[k] = block + static_cast<std::size_t>(k) * rows;
        return o;
    }
};

// The whole pipeline at query points: the five stages above in a fixed
// order with fixed settings, then the ten outputs per query point.
// Returns false when scratch memory could not be had; every output element
// 0 .. n_query-1 is then NaN.  A stopped call (see ctl.stopped()) also
// leaves NaN there.
bool survival_bounds(int n, const double* left, const double* right, const int* exact,
                     double step, bool close_right, int n_query, const double* query,
                     const survival_outputs& out, const run_control& ctl);

// The per-query evaluation of survival_bounds after its five stages: the
// tie-broken sample, the Turnbull candidates and masses, and the outputs
// with lower_mass and upper_mass already written; fills the other eight at
// every query point.  Returns false, with every output NaN, when the
// scratch for the counts could not be had.
bool bounds_at_queries(int n, const double* untied_left, const double* untied_right, int n_tb,
                       const double* tb_left, const double* tb_right, const double* tb_mass,
                       int n_query, const double* query, const survival_outputs& out,
                       const run_control& ctl);

} // namespace qorlab

#endif
