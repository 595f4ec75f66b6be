// place.cpp -- mass placement: the lowest and highest placements of the
// masses, paired slice by slice.
//
// Two placements of the mass vector (entry 0 the extra block, entry i+1
// observation i), n + 1 entries each:
//
//   lower: entry 0 at -Inf with mass[0];  entry i+1 at left[i] with mass[i+1]
//   upper: entry i at right[i] with mass[i+1];  entry n at +Inf with mass[0]
//
// Both are sorted by position (equal positions by entry index, so in the
// lower placement the extra block comes first, in the upper one last) and
// walked together by cumulative mass.  Each turn takes the smaller of the
// two remaining masses w (the upper one on a tie), records the slice
// (lower position, upper position, w) when w > 1e-14, and takes w from
// both; an entry whose remainder is <= 1e-14 is left, and that remainder is
// carried into the next entry rather than dropped.  The extra block's lower
// slice is recorded at 0.0, not at -Inf.  One of the two remainders is 0
// after each turn, so every turn advances at least one cursor: at most
// 2n + 1 turns and rows.  The row masses add up to the total mass less the
// slices of at most 1e-14.
//
// Input outside the domain:
//  * n < 0: there are no entries; n_place = 0 and no row is written.
//  * NaN positions: the sorts order NaN after every number (+Inf included),
//    NaNs among themselves by entry index, so the orders stay total.
//  * A NaN or infinite mass: a turn whose w is NaN or infinite leaves both
//    remainders above 1e-14 or NaN, so it would advance no cursor; the walk
//    stops after such a turn.  The rows written before stay, the row count
//    never exceeds 2n + 1 and the walk always ends.
//
// Both orders are total (entry index last), so any correct sort gives them;
// the sorts run in pieces (stable_sort_pieces) that poll between them.
//
// Interrupts: the stop check of the call is polled every kPollTurns
// entries of the copy into the placements, between the pieces of the sorts
// and every kPollTurns turns of the walk; a stopped call returns
// count 0 with the rows unspecified.
#include "fp_env.h"
#include "interval.h"
#include "numeric.h"
#include "qorlab.h"

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>

namespace {

using qorlab::scratch;
using qorlab::stable_sort_pieces;

// Turns of the walk, or entries copied (a few ns each), between two polls
// of the stop check.
constexpr std::size_t kPollTurns = std::size_t{1} << 16;

// Ascending by position, equal positions by entry index; NaN positions come
// after all numbers, in entry index order.
struct compare_positions {
    const double* key_position;

    int operator()(const int& e, const int& f) const
    {
        const double p = key_position[e], q = key_position[f];
        const bool pn = std::isnan(p), qn = std::isnan(q);
        int c;
        if (pn || qn)
            c = static_cast<int>(pn) - static_cast<int>(qn);
        else
            c = (p > q) - (q > p);
        if (c != 0)
            return c;
        return (e > f) - (f > e);
    }
};

} // namespace

namespace qorlab {

counted place(int nn, const double* left, const double* right, const double* mass,
              double* place_left, double* place_right, double* place_mass,
              const run_control& ctl)
{
    if (nn < 0)
        return {true, 0};
    ctl.progress().stage(stage::place);
    const std::size_t N = static_cast<std::size_t>(nn);

    scratch<double> lpos(N + 1), lmass(N + 1), upos(N + 1), umass(N + 1);
    scratch<int> lord(N + 1), uord(N + 1);
    if (!lpos.ok() || !lmass.ok() || !upos.ok() || !umass.ok() || !lord.ok() || !uord.ok()) {
        const std::ptrdiff_t rows = 2 * static_cast<std::ptrdiff_t>(nn) + 1;
        for (double* out : {place_left, place_right, place_mass})
            fill_nan(out, rows);
        return {false, -1};
    }

    const double inf = std::numeric_limits<double>::infinity();
    lpos[0] = -inf;
    lmass[0] = mass[0];
    const counted stopped{true, 0};
    for (std::size_t i = 0; i < N; i++) {
        if (i % kPollTurns == 0 && ctl.poll())
            return stopped;
        lpos[i + 1] = left[i];
        lmass[i + 1] = mass[i + 1];
        upos[i] = right[i];
        umass[i] = mass[i + 1];
    }
    upos[N] = inf;
    umass[N] = mass[0];

    for (std::size_t e = 0; e <= N; e++) {
        lord[e] = static_cast<int>(e);
        uord[e] = static_cast<int>(e);
    }
    const std::ptrdiff_t entries = static_cast<std::ptrdiff_t>(N) + 1;
    const auto stop = [&ctl] { return ctl.poll(); };
    if (!stable_sort_pieces(lord.get(), entries, compare_positions{lpos.get()}, stop) ||
        !stable_sort_pieces(uord.get(), entries, compare_positions{upos.get()}, stop))
        return stopped;

    // rows <= 2n + 1, the length of the caller's arrays, which .C keeps
    // below 2^31: the count fits n_place.
    std::size_t j = 0, k = 0, rows = 0, turns = 0;
    double c = lmass[lord[0]];
    double b = umass[uord[0]];
    do {
        if (++turns == kPollTurns) {
            turns = 0;
            if (ctl.poll())
                return stopped;
        }
        const double w = c < b ? c : b;
        if (w > 1e-14) {
            const int e = lord[j];
            place_left[rows] = e == 0 ? 0.0 : lpos[e];
            place_right[rows] = upos[uord[k]];
            place_mass[rows] = w;
            rows++;
        }
        c = c - w;
        b = b - w;
        bool moved = false;
        if (c <= 1e-14) {
            j++;
            if (j <= N)
                c = c + lmass[lord[j]];
            moved = true;
        }
        if (b <= 1e-14) {
            k++;
            if (k <= N)
                b = b + umass[uord[k]];
            moved = true;
        }
        if (!moved)
            break;   // w was NaN or infinite: see the header
    } while (j <= N && k <= N);

    return {true, static_cast<int>(rows)};
}

} // namespace qorlab

// C_qor_place(n, left, right, exact, mass, n_place, place_left, place_right, place_mass)
//   n            in   1      sample size; n < 0 gives n_place = 0
//   left         in   n      left endpoints (in the pipeline: tie-broken)
//   right        in   n      right endpoints; +Inf = unbounded
//   exact        --   n      not read
//   mass         in   n+1    the mass vector: entry 0 the extra block, entry i+1 observation i
//   n_place      out  1      number of rows written; -1: scratch memory could not be had
//   place_left   out  2n+1   per row: position under the lower placement (0.0 for the extra block)
//   place_right  out  2n+1   per row: position under the upper placement
//   place_mass   out  2n+1   per row: mass of the slice (> 1e-14)
// Only rows 0 .. n_place-1 are written (all 2n + 1 rows NaN when n_place is -1).
// Answers a user interrupt between its stages.
extern "C" void C_qor_place(int* n, double* left, double* right, int* exact, double* mass,
                            int* n_place, double* place_left, double* place_right,
                            double* place_mass)
{
    (void)exact;   // not read: exact observations are points already
    qorlab::run_interruptible([&](const qorlab::run_control& ctl) {
        *n_place =
            qorlab::place(*n, left, right, mass, place_left, place_right, place_mass, ctl).count;
    });
}
