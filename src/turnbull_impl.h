// turnbull_impl.h -- the parts of the Turnbull estimator and what they share.
//
//   turnbull_kernels.cpp      element-wise kernels (turnbull_vec.h)
//   turnbull_dense.cpp        the serial dense elimination, the solver's choice
//   turnbull_team_dense.cpp   the dense elimination on the team
//   turnbull_band.cpp         the banded elimination
//                             (the four share turnbull_linalg.h)
//   turnbull_em.cpp           the EM update and the EM pass on one thread
//   turnbull_em_team.cpp      the EM pass on the team
//   turnbull_em_plan.cpp      the pass's plan: chains of the P_i, tiles
//   turnbull_em_chains.cpp    the P_i by chains
//   turnbull_em_tiles.cpp     the accumulators by tiles, the new masses
//                             (the four share turnbull_em_pass.h)
//   turnbull_active.cpp       the refinement's active lists (turnbull_active.h)
//   turnbull_derivs.cpp       log-likelihood, gradient, Hessians, scores
//                             (turnbull_derivs.h)
//   turnbull_hess_kernels.cpp the dense Hessian's grouped-row kernel
//   turnbull_structured.cpp   the right-censored path (turnbull_structured.h)
//   turnbull_refine.cpp       the active-set Newton refinement's driver
//   turnbull_profile.cpp      the stage profile of the benchmarks
//                             (turnbull_profile.h)
//   turnbull.cpp              the routine: candidates, covering ranges, stages
//
// Threads.  Every parallel fold splits its work by output element (one P_i
// per observation, one accumulator per candidate, one row of the Hessian,
// one log term per observation); each element gets the operations of the
// sequential loop in the same order, so the results do not depend on the
// thread count.  A sum whose terms meet in one scalar is added in element
// order by one thread: the log-likelihood total on the calling thread; the
// EM's S by every thread of the team over all u_k, each getting the same
// bits (turnbull_em_team.cpp); a maximum may be taken per thread, then
// over the threads (its value does not depend on the order).  The team's dense elimination
// (turnbull_team_dense.cpp) hands blocks of columns to the threads, each
// element still getting the serial elimination's operations in order.
// The threads are the call's worker_team (team.h).
#ifndef QORLAB_TURNBULL_IMPL_H
#define QORLAB_TURNBULL_IMPL_H

#include "fp_env.h"
#include "interval.h"
#include "numeric.h"
#include "parallel.h"
#include "turnbull_profile.h"

#include <atomic>
#include <limits>

namespace qorlab {
namespace tb {

const double kInf = std::numeric_limits<double>::infinity();

// The covering relation: observation i covers candidates lo[i] .. hi[i]-1
// (none when lo[i] >= hi[i]); the candidates are disjoint and ascending in
// both ends, so the candidates an observation covers are consecutive.
// by_len lists the observations by ascending number of covered candidates,
// so that four observations of about the same length can be summed side
// by side.  pairs is the number of (observation, candidate) pairs.
struct Coverage {
    int n;
    int count;
    const int* lo;
    const int* hi;
    const int* by_len;
    long long pairs;
};

inline int covered(const Coverage& cv, int i)
{
    return cv.lo[i] < cv.hi[i] ? cv.hi[i] - cv.lo[i] : 0;
}

// The grains of the estimator's folds, all in one place: a fold of fewer
// than two grains of element operations runs on the calling thread
// (waking the team and moving its data between cores would cost more than
// it saves), a larger one on the team (threads_for_work).
namespace grain {
// Sums over observations, ranges and rows (the default).
const double kFold = 200000.0;
// One EM update (two operations a covering pair): its updates repeat
// over the same data, which stays in the threads' caches.
const double kEmUpdate = 30000.0;
// The dense elimination (m^3/3 multiply-subtract pairs).
const double kDenseElimination = 85000.0;
// The log-likelihood: a log costs tens of additions, so its terms pay for
// a team sooner than the sums alone.
const double kLogLikelihood = 40000.0;
// Gathers through an index list, and the writing of the active lists'
// positions and their transpose (a thread alone that overwrites lines
// held in other cores' caches waits on every line).
const double kLists = 25000.0;
} // namespace grain

// Settings of a call beyond the run control: the stage profile to fill
// (benchmarks; null: not measured), and eager threads (tests): every fold
// with more than one element runs on all threads, however small, so that
// the threaded code is exercised on small samples.
struct options {
    stage_profile* prof = nullptr;
    bool eager_threads = false;
};

// What every fold of the estimator needs besides its data (one per call,
// passed as `fc`): the call's thread count, its stop check, the stage
// profile, and the team that runs the folds.  threads is already clamped
// to what the build supports; crew is the call's team (null: one thread),
// which may go on with fewer threads than that (team.h).
struct fold_context {
    int threads = 1;
    const run_control* ctl = nullptr;
    stage_profile* prof = nullptr;
    bool eager = false;
    worker_team* crew = nullptr;

    // The threads a fold may have now.
    int now() const
    {
        const int c = crew != nullptr ? crew->threads() : 1;
        return c < threads ? c : threads;
    }
    // now(), or 1 when the work (in element operations) is too small to
    // pay for waking the team and moving its data between cores
    // (threads_for_work).
    int for_work(double work, double g = grain::kFold) const
    {
        return eager ? now() : threads_for_work(now(), work, g);
    }
    // body(t, nt) on nt <= T threads (worker_team::run); returns nt.
    template <class Body>
    int run(int T, Body&& body, int k = worker_team::kFold) const
    {
        if (T > 1 && crew != nullptr)
            return crew->run(T, body, k);
        body(0, 1);
        return 1;
    }
    // body(t, nt) on the threads that join (worker_team::run_elastic).
    template <class Body>
    int run_elastic(int T, Body&& body, int k = worker_team::kFold) const
    {
        if (T > 1 && crew != nullptr)
            return crew->run_elastic(T, body, k);
        body(0, 1);
        return 1;
    }
    void barrier(int t, int nt) const
    {
        if (nt > 1) crew->barrier(t, nt);
    }
    // Inside a region: worker_team::wait and notify (without a team, a
    // region has one thread, whose waits are over at once).
    template <class Ready>
    void wait(int t, Ready ready) const
    {
        if (crew != nullptr)
            crew->wait(t, ready);
        else
            while (!ready()) {}
    }
    void notify() const
    {
        if (crew != nullptr) crew->notify();
    }
    bool poll() const { return ctl != nullptr && ctl->poll(); }
    bool stopped() const { return ctl != nullptr && ctl->stopped(); }
    progress_note progress() const
    {
        return ctl != nullptr ? ctl->progress() : progress_note(nullptr);
    }
};

// [lo, hi) of block t of [0, len) split into T nearly equal parts.
inline void even_block(int len, int t, int T, int& lo, int& hi)
{
    lo = static_cast<int>(static_cast<long long>(len) * t / T);
    hi = static_cast<int>(static_cast<long long>(len) * (t + 1) / T);
}

// Runs body(first, last) over [0, len) on up to T threads, in chunks of
// about len / (4 T) elements that the threads claim in turn; an
// element-wise body gives the same bits however the chunks fall.
template <class Body>
inline void parallel_blocks(const fold_context& fc, int T, int len, Body body)
{
    if (len <= 0)
        return;
    if (T <= 1) {
        body(0, len);
        return;
    }
    const int pieces = 4 * T;
    const int chunk = len / pieces + (len % pieces != 0);
    std::atomic<int> next{0};
    fc.run_elastic(T, [&](int, int) { claim_chunks(next, len, chunk, body); });
}

// --- turnbull_kernels.cpp, turnbull_dense.cpp, turnbull_team_dense.cpp ------

// y[k] = y[k] + v for k in [0, len).
void add_const(double* y, double v, int len);
// y[k] = (((y[k] + h0) + h1) + h2) + h3 for k in [0, len).
void add_const4(double* y, double h0, double h1, double h2, double h3, int len);

// The EM's accumulators are summed in tiles of kTile consecutive
// candidates (turnbull_em.cpp).
const int kTile = 16;

// Running sums of G groups of eight lanes side by side (G <= kGroups):
// for t in [0, steps[g]), lane j of group g adds w[g][j + t] to its sum,
// from +0.0, which ends in s[8 g + j].  out[e] receives the sum of lane
// ev_lane[e] just after step ev_step[e] (non-decreasing steps, each below
// its lane's group's steps).  AVX-512 registers when `wide` and the
// processor has them, else vectors of four; the same bits either way.
const int kGroups = 4;
void running_sums(const double* const* w, const int* steps, int G, const int* ev_step,
                  const int* ev_lane, int nev, double* s, double* out, bool wide);

// The Newton system H d = rhs of m active entries, stored either dense (m x m
// by rows) or as a band: with lower and upper bandwidth p (H_ab = 0 when
// |a - b| > p), row r keeps columns r - p .. r + 2p (width 3p + 1), room for
// the fill that row swaps bring.
struct newton_system {
    int m = 0;
    int p = -1;                 // bandwidth; -1: dense
    double* H = nullptr;
    bool symmetric = false;     // dense H equal to its transpose, bit for bit
    int width() const { return p < 0 ? m : 3 * p + 1; }
    // Element (r, c) for c in the row's window.
    double& at(int r, int c) const
    {
        return p < 0 ? H[static_cast<std::size_t>(r) * static_cast<std::size_t>(m) + c]
                     : H[static_cast<std::size_t>(r) * static_cast<std::size_t>(3 * p + 1) +
                         (c - r + p)];
    }
};

// Every solver of the Newton system (dense, on the team, banded,
// structured) fails when a pivot is not above kPivotTolerance max |H|.
const double kPivotTolerance = 1e-14;

// Solves H d = rhs in place of rhs by Gaussian elimination with partial
// pivoting (H is overwritten); false when a pivot is not above
// kPivotTolerance max|H|.
// int* ext (m) is scratch for the banded solver.  flops, when not null,
// receives the floating-point operations of the row updates.
bool newton_solve(const newton_system& sys, double* d, int* ext, const fold_context& fc, double* flops);

// The rows of a dense symmetric system, built on the team while it is
// eliminated: unit u writes rows kUnitRows u .. kUnitRows (u + 1) - 1 (their
// part from the diagonal on) and, below them, their columns (the mirror),
// reading nothing of H.  done_at: team_clock() when the last unit is done
// (when `timed`).
const int kUnitRows = 4;
struct row_source {
    int units = 0;
    void (*build)(void* ctx, int u, int t) = nullptr;   // t: the team thread that builds
    void* ctx = nullptr;
    bool timed = false;
    double done_at = 0.0;
};

// True when the dense elimination of m entries runs on the team.
bool dense_on_team(int m, const fold_context& fc);

// newton_solve of the dense symmetric system (m, H) whose rows src builds,
// on the team: each block of columns is eliminated as soon as the units
// that write it are done.  False, with nothing built for certain, when
// memory is short or the solve fails.
bool dense_build_solve(int m, double* H, double* d, row_source& src, const fold_context& fc,
                       double* flops);

// The kernels that a routine with more than one may take, for the tests
// and the benchmarks (every choice gives the same bits): `best`, the one
// the routine takes by itself (AVX-512 where the build and the processor
// have it); `wide`, AVX-512 (em_pass takes the others where it is
// missing, group_suffix_sums_with does nothing and says so); `portable`,
// the vectors of four (AVX2 or the baseline, as the library was loaded),
// or the plain loops in a build without vector types (turnbull_vec.h).
enum class kernel_choice { best, wide, portable };

// --- turnbull_em.cpp --------------------------------------------------------

// EM scratch: 1/P (n), unnormalised masses (count).
struct em_scratch {
    double* inv;
    double* u;
};


// One EM update of the count masses in w; returns the largest absolute
// change of a mass.
double em_update(const Coverage& cv, double* w, const em_scratch& s);

// EM pass: at most cap updates (at least one when cap > 0), stopping after
// the first whose change is strictly below thr, or when the stop check
// fires.  Returns the number of updates.  `kernel`: the kernels of its
// vector groups of chains and whole tiles of accumulators.
long em_pass(const Coverage& cv, double* w, const em_scratch& s, int cap, double thr,
             const fold_context& fc, kernel_choice kernel = kernel_choice::best);

// --- turnbull_refine.cpp ----------------------------------------------------

// The active-set Newton refinement; true when it succeeded (w refined and
// one EM update applied).  On failure, or when stopped, w is unchanged.
bool refine(const Coverage& cv, double* w, const em_scratch& s, const fold_context& fc);

} // namespace tb

// turnbull() with the settings above.
counted turnbull_with(int n, const double* left, const double* right, int max_iter,
                      double em_tol, double* tb_left, double* tb_right, double* tb_mass,
                      const run_control& ctl, const tb::options& opt);

} // namespace qorlab

#endif
