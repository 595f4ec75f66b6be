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
// Both orders are total (entry index last), so any correct sort gives them:
// here a stable radix sort of (position key, entry) pairs in entry order
// (radix_pairs.h), six passes over the entries instead of n log n
// comparisons of positions read from all over memory.  Scratch: the two
// placements (32 bytes per entry), their orders (8) and the pairs' keys and
// spare tags (20, shared by the two sorts).
//
// Interrupts: the stop check of the call is polled every kPollTurns
// entries of the copy into the placements, every kRadixPoll entries of the
// sorts' passes and every kPollTurns turns of the walk; a stopped call
// returns count 0 with the rows unspecified.
#include "fp_env.h"
#include "interval.h"
#include "numeric.h"
#include "qorlab.h"
#include "radix_pairs.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>

namespace {

using qorlab::scratch;

// Turns of the walk, or entries copied (a few ns each), between two polls
// of the stop check.
constexpr std::size_t kPollTurns = std::size_t{1} << 16;

// Sort key of a position: the order of the values (-0.0 and +0.0 one key),
// every NaN the one key above +Inf.
inline std::uint64_t position_key(double p)
{
    return std::isnan(p) ? ~std::uint64_t{0} : qorlab::key_of_value(p);
}

// order[0 .. count-1] = the entries 0 .. count-1 ascending by position,
// equal positions (equal keys) by entry index: a stable radix sort of the
// (key, entry) pairs, which start in entry order.  The sorted entries end
// in `order` itself, which holds the pairs' tags; `keys` has room for
// 2 count keys and `spare_tags` for count tags.  False when the call was
// stopped.
bool sort_entries(std::size_t count, const double* position, int* order, std::uint64_t* keys,
                  std::uint32_t* spare_tags, const qorlab::run_control& ctl)
{
    using qorlab::pair_bytes;
    const pair_bytes pairs{reinterpret_cast<unsigned char*>(keys),
                           reinterpret_cast<unsigned char*>(order)};
    const pair_bytes spare{reinterpret_cast<unsigned char*>(keys + count),
                           reinterpret_cast<unsigned char*>(spare_tags)};
    qorlab::histograms digits = {};
    for (std::size_t e = 0; e < count; e++) {
        if (e % qorlab::kRadixPoll == 0 && ctl.poll())
            return false;
        const std::uint64_t k = position_key(position[e]);
        pairs.put(e, k, static_cast<std::uint32_t>(e));
        qorlab::count_digits(digits, k);
    }
    qorlab::radix_sort_pairs(count, pairs, spare, digits, ctl);
    return !ctl.poll();
}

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
    scratch<std::uint64_t> keys(2 * (N + 1));
    scratch<std::uint32_t> spare_tags(N + 1);
    if (!lpos.ok() || !lmass.ok() || !upos.ok() || !umass.ok() || !lord.ok() || !uord.ok() ||
        !keys.ok() || !spare_tags.ok()) {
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

    if (!sort_entries(N + 1, lpos.get(), lord.get(), keys.get(), spare_tags.get(), ctl) ||
        !sort_entries(N + 1, upos.get(), uord.get(), keys.get(), spare_tags.get(), ctl))
        return stopped;
    // The sorts' memory goes back now rather than all at once at the end.
    scratch<std::uint64_t>().swap(keys);
    scratch<std::uint32_t>().swap(spare_tags);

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
