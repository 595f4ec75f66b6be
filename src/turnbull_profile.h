// turnbull_profile.h -- the estimator's stage profile, which the
// benchmarks read, and the refinement's entries in it.
#ifndef QORLAB_TURNBULL_PROFILE_H
#define QORLAB_TURNBULL_PROFILE_H

#include "team.h"   // team_clock, the library's one clock

namespace qorlab {
namespace tb {

// How the refinement ended: refined, or why it gave up (the estimate then
// comes from the EM fallback).
enum class refine_end : unsigned char {
    not_run,        // not reached: the call was stopped before
    refined,
    stopped,        // the call's stop check fired
    not_positive,   // some P_i was not positive, or no mass to start from
    no_memory,      // its scratch or the lists could not be had
    over_budget,    // the Newton system would exceed its memory budget
    singular,       // the Newton system could not be solved
    stalled,        // the line search stalled short of optimality
    iterations,     // a cycle's iterations ran out short of optimality
    additions,      // the cap on additions to the active list was reached
};

// Its name, for the benchmarks ("refined", "not_positive", ...).
const char* refine_end_name(refine_end e);

// Where the time of one call goes, for the benchmarks (seconds, and the
// floating-point operations of the stages; not measured when null).  The
// ops_ entries count what the stages' sums cannot do without: the Hessian's
// additions with the columns of equal sums grouped, the gradient's terms,
// and the elimination's multiply-subtract pairs (m^3/3 a dense solve).
struct stage_profile {
    double first_em = 0, hessian = 0, elimination = 0, line_search = 0, refine_other = 0,
           fallback = 0, total = 0;
    double flops_em = 0, flops_hessian = 0, flops_elimination = 0, flops_line_search = 0;
    double ops_hessian = 0, ops_gradient = 0, ops_elimination = 0;
    long em_updates_first = 0, em_updates_fallback = 0, iterations = 0, banded_solves = 0,
         dense_solves = 0, structured_solves = 0;
    int largest_system = 0, widest_band = 0, threads = 1;
    refine_end refinement = refine_end::not_run;
};

// The multiply-subtract pairs of eliminating m entries: m^3/3 for a dense
// system (the leading term of sum_c (m - c - 1)(m - c)), m p (2p + 1) for
// a band of p (each column's p rows below, across the widened window).
double elimination_pairs(int m, int p);

// The kinds of Newton system the refinement solves.
enum class solve_kind { structured, banded, dense };

// The refinement's entries in a stage profile, each doing nothing without
// one: its stage timer (the time since the last mark to one of the
// entries), its operation counts, its systems and how it ended.
class profile_notes {
public:
    explicit profile_notes(stage_profile* p) : p_(p), last_(p ? team_clock() : 0.0) {}
    bool on() const { return p_ != nullptr; }
    void mark(double stage_profile::*field)
    {
        if (!p_) return;
        const double t = team_clock();
        p_->*field += t - last_;
        last_ = t;
    }
    // Up to `at` (if it is past the last mark) to `first`, the rest to
    // `second`.
    void mark_split(double stage_profile::*first, double at, double stage_profile::*second);
    void add(double stage_profile::*field, double v)
    {
        if (p_) p_->*field += v;
    }
    void iteration()
    {
        if (p_) p_->iterations++;
    }
    // A system of m entries was set up.
    void system_size(int m)
    {
        if (p_ && m > p_->largest_system) p_->largest_system = m;
    }
    // ... and solved: its kind, its band (banded) and its elimination's
    // pairs (elimination_pairs) for the general path.
    void solved(int m, solve_kind k, int band = -1);
    void ended(refine_end e)
    {
        if (p_) p_->refinement = e;
    }

private:
    stage_profile* p_;
    double last_;
};

} // namespace tb
} // namespace qorlab

#endif
