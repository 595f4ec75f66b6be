// turnbull_profile.cpp -- the names of the refinement's ends and the stage
// profile's entries (turnbull_profile.h).
#include "turnbull_profile.h"

namespace qorlab {
namespace tb {

const char* refine_end_name(refine_end e)
{
    switch (e) {
    case refine_end::not_run: return "not_run";
    case refine_end::refined: return "refined";
    case refine_end::stopped: return "stopped";
    case refine_end::not_positive: return "not_positive";
    case refine_end::no_memory: return "no_memory";
    case refine_end::over_budget: return "over_budget";
    case refine_end::singular: return "singular";
    case refine_end::stalled: return "stalled";
    case refine_end::iterations: return "iterations";
    case refine_end::additions: return "additions";
    }
    // Reached only by a value outside the enumerators, as the switch has a case for each of them.
    return "?";
}

double elimination_pairs(int m, int p)
{
    // In double because m * m * m would overflow a 32-bit int from m = 1291 on.
    const double md = static_cast<double>(m);
    // A negative p means dense; p = 0 is a diagonal system and gives 0 pairs below.
    if (p < 0)
        return md * md * md / 3.0;
    const double pd = static_cast<double>(p);
    return md * pd * (2.0 * pd + 1.0);
}

void profile_notes::mark_split(double stage_profile::*first, double at,
                               double stage_profile::*second)
{
    if (!p_) return;
    const double t = team_clock();
    // Clamping `at` to [last_, t] keeps both shares non-negative and their sum t - last_: with
    // last_ = 10 and t = 14, at = 12 gives 2 and 2, at = 9 gives 0 and 4.
    if (at < last_) at = last_;
    if (at > t) at = t;
    p_->*first += at - last_;
    p_->*second += t - at;
    last_ = t;
}

void profile_notes::solved(int m, solve_kind k, int band)
{
    if (!p_) return;
    // Keeps a maximum, so repeating it for a size already noted changes nothing.
    system_size(m);
    switch (k) {
    case solve_kind::structured: p_->structured_solves++; break;
    case solve_kind::banded:
        p_->banded_solves++;
        if (band > p_->widest_band) p_->widest_band = band;
        break;
    case solve_kind::dense: p_->dense_solves++; break;
    }
}

} // namespace tb
} // namespace qorlab
