// qorlab.h -- prototypes of the ten routines that R reaches through .C.
//
// One header for the routines and for the registration table, so that a
// signature cannot drift between them.  Every routine follows R's .C
// convention: all arguments are pointers to the data of R vectors (int for
// integer and logical vectors, double for numeric ones), the caller sizes
// every output as the routine's comment states, and nothing is returned.
// No routine throws, prints, or keeps state between calls.
//
// Each routine reads its arguments and calls a plain function of the
// library (namespace qorlab) that takes values, and does nothing else.
//
// Scratch memory that cannot be obtained is reported through the outputs,
// since .C has no error channel, by one rule:
//   * a routine with a count output (C_qor_place's n_place, C_qor_turnbull's
//     n_tb) sets it to -1, which a call that ran never gives;
//   * any other routine writes NaN to every double output element it would
//     have written (a call that ran leaves at least one of them a number);
//     C_qor_bern, C_qor_mfuture and C_qor_mbounds always give a result.
// The R functions turn that into an error (check_allocation).  Turnbull's
// Newton refinement is not needed for a valid result: without its scratch
// the fallback EM pass decides the masses.
#ifndef QORLAB_QORLAB_H
#define QORLAB_QORLAB_H

// The routines are the library's only exports besides R_init_qorlab.
#if defined(__GNUC__)
#define QORLAB_ROUTINE __attribute__((visibility("default")))
#else
#define QORLAB_ROUTINE
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Future successes.
QORLAB_ROUTINE void C_qor_bern(int* n, int* s, int* m, int* r, int* n_r, double* lower, double* upper);
QORLAB_ROUTINE void C_qor_mfuture(int* n, double* lo, double* hi, int* m, int* r, int* below,
                   int* n_query, double* query, double* lower, double* upper);

// Interval-censored pipeline.
QORLAB_ROUTINE void C_qor_untie(int* n, double* left, double* right, int* exact, double* step,
                 int* close_right, double* tol, double* untied_left, double* untied_right);
QORLAB_ROUTINE void C_qor_share(int* n, double* left, double* right, int* exact, double* mass);
QORLAB_ROUTINE void C_qor_place(int* n, double* left, double* right, int* exact, double* mass,
                 int* n_place, double* place_left, double* place_right, double* place_mass);
QORLAB_ROUTINE void C_qor_mbounds(int* n_place, double* place_left, double* place_right, double* place_mass,
                   int* strict, int* n_query, double* query, double* lower_mass,
                   double* upper_mass);
QORLAB_ROUTINE void C_qor_turnbull(int* n, double* left, double* right, int* max_iter, double* em_tol,
                    int* n_tb, double* tb_left, double* tb_right, double* tb_mass);
QORLAB_ROUTINE void C_qor_bounds(int* n, double* left, double* right, int* exact, double* step,
                  int* close_right, int* n_query, double* query, double* surv_lower,
                  double* surv_upper, double* lower_mass, double* upper_mass,
                  double* tb_lower, double* tb_upper, double* count_lower,
                  double* count_upper, double* tb_beyond_left, double* tb_beyond_right);

// Right-censored data.
QORLAB_ROUTINE void C_qor_rc(int* n, double* x, int* event, double* row_start, double* row_end,
              double* row_mass);

// Two-level data.
QORLAB_ROUTINE void C_qor_twolevel(int* n, double* left, double* right, int* m, int* r, int* n_r,
                    int* close_right, double* lower, double* upper);

#ifdef __cplusplus
}
#endif

#endif
