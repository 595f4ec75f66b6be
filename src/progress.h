// progress.h -- what a long call is doing, for the host's progress line.
//
// A registered routine's stop check (parallel.h) carries one progress
// record for the call.  The core writes it through run_control::progress()
// at the start of each long stage and once per iteration of its loops
// (an EM update, a refinement iteration, a chunk of query points): plain
// stores by the calling thread, never by a worker, and never per element
// of a fold.  The stop check hands the record to the host's progress hook
// from its poll, on the calling thread: at the first poll of every stage
// and then at most every 0.1 s.  The host decides what to show
// (progress_console below is the console line that the R host writes);
// nothing here reads or changes a number of the computation.
#ifndef QORLAB_PROGRESS_H
#define QORLAB_PROGRESS_H

#include "fp_env.h"

#include <cstddef>

namespace qorlab {

// The stages that report themselves, in the order in which a survival
// bounds call meets those of the interval pipeline.
enum class stage : unsigned char {
    none,
    bern,                // Bernoulli tail sums
    mfuture,             // future-observation tail sums, per query point
    rc,                  // right-censored masses
    untie,               // tie-breaking
    share_counts,        // mass sharing: the nesting counts, per observation
    share,               // mass sharing: the shares, per nested interval
    place,               // mass placement
    mbounds,             // cumulative mass bounds, per query point
    turnbull_support,    // Turnbull: the candidate intervals
    turnbull_em,         // Turnbull: the first EM pass, per update
    turnbull_refine,     // Turnbull: the refinement, per iteration of a cycle
    turnbull_fallback,   // Turnbull: the fallback EM pass, per update
    bounds_queries,      // survival bounds at the query points
    twolevel,            // two-level Stieltjes sums, per grid cell
    count
};

// What the refinement's iteration is busy with.
enum class stage_part : unsigned char {
    none,
    probabilities,   // the observation probabilities and the gradient
    hessian,         // building the Newton system
    elimination,     // solving it
    hessian_elimination,   // both at once, on the team
    line_search,     // the step along the direction
    scores,          // the scores of every candidate, after a cycle
    count
};

// What a stage does and what it counts ("" when it counts nothing), and
// what a part is called; from constant tables (progress.cpp).
const char* stage_name(stage s);
const char* stage_unit(stage s);
const char* part_name(stage_part p);

// The host's own state of the call's console line, kept in the record so
// that nothing of it outlives the call: whether it shows progress at all
// (-1: not decided yet), the longest line it may write (0: kProgressWidth),
// when it last wrote the line, and how many characters of it are on the
// console.
struct progress_host_state {
    int wanted = -1;
    int columns = 0;
    double shown_at = 0.0;
    int width = 0;
};

// The progress of one call.  Written by the core on the calling thread,
// read by the host hook on the same thread; `seconds` is set by the stop
// check before each report.
struct progress_record {
    stage what = stage::none;
    stage_part part = stage_part::none;
    long long done = 0;       // units of the stage done
    long long budget = 0;     // of this many (0: not counted)
    long long round = 0;      // the refinement's cycle (0: none)
    long long active = -1;    // active-set size (-1: none)
    double seconds = 0.0;     // since the call began
    progress_host_state host;
};

// The core's handle on the record: every setter is a no-op without one
// (plain functions called without a host), and returns the handle so that
// one line may set several fields.
class progress_note {
public:
    explicit progress_note(progress_record* r) : r_(r) {}

    // A stage begins: counts and part start afresh.
    progress_note stage(qorlab::stage s, long long budget = 0) const
    {
        if (r_ != nullptr) {
            r_->what = s;
            r_->part = stage_part::none;
            r_->done = 0;
            r_->budget = budget;
            r_->round = 0;
            r_->active = -1;
        }
        return *this;
    }
    progress_note step(long long done) const
    {
        if (r_ != nullptr) r_->done = done;
        return *this;
    }
    // One more unit done.
    progress_note tick() const
    {
        if (r_ != nullptr) r_->done++;
        return *this;
    }
    progress_note budget(long long b) const
    {
        if (r_ != nullptr) r_->budget = b;
        return *this;
    }
    progress_note round(long long c) const
    {
        if (r_ != nullptr) r_->round = c;
        return *this;
    }
    progress_note active(long long m) const
    {
        if (r_ != nullptr) r_->active = m;
        return *this;
    }
    progress_note part(stage_part p) const
    {
        if (r_ != nullptr) r_->part = p;
        return *this;
    }

private:
    progress_record* r_;
};

// The console line of a call, as the R host shows it: nothing during the
// first kProgressAfter seconds, then one line that is rewritten in place
// (a carriage return, the text, blanks over what is left of the old one)
// at most every kProgressEvery seconds, and blanked out at the end (`last`).
// The text is kept to r.host.columns characters (kProgressWidth when 0, at
// most kProgressMostWidth).  Writes what to print now into buf (at least
// kProgressRoom chars) and returns its length, 0 for nothing; updates
// r.host.
const double kProgressAfter = 2.0;
const double kProgressEvery = 0.5;
const int kProgressWidth = 79;
const int kProgressMostWidth = 200;
const std::size_t kProgressRoom = 2 * kProgressMostWidth + 4;
int progress_console(progress_record& r, bool last, char* buf);

// The text of the line alone, e.g.
//   qorlab 12 s: Turnbull refinement, iteration 37/400, cycle 3, 215 active, Hessian
// cut to `columns` characters (1 .. kProgressMostWidth), into buf (at least
// columns + 1 chars); returns its length.
int progress_text(const progress_record& r, int columns, char* buf);

} // namespace qorlab

#endif
