// share.cpp -- mass sharing among nested intervals: the mass vector.
//
// Every observation of an interval sample and one extra block start with
// mass 1/(n+1).  Observation j lies within observation i when
// left[j] >= left[i] and right[j] <= right[i]; the nesting count of a
// non-exact observation i is the number of observations within it, itself
// included.  In passes of decreasing count c, every interval with count c
// keeps one c-th of the mass it held at the start of the pass and hands one
// c-th to each of the c - 1 other observations within it.  The intervals of
// one pass work from one snapshot of the mass vector, so their order does
// not matter, and the total stays 1 up to rounding.  An interval that
// strictly contains another has a strictly larger count, so mass flows from
// the outermost intervals inwards, and every interval has received all its
// shares before it passes its own on.  Exact observations only receive.
//
// Mass vector: entry 0 the extra block (never changed), entry i+1 the mass
// of observation i.
//
// Order of the operations.  The increments of a pass are summed per entry
// in index order of the giving intervals, starting from 0.0, and added to
// the mass at the end of the pass.  The following reorganisation keeps
// exactly these operations:
//  * the snapshot is the mass vector itself, which no pass changes before
//    its end;
//  * the passes are the groups of one order of the intervals by count
//    (descending, index ascending), instead of a search for the largest
//    count among those not done;
//  * a pass adds to the mass only the entries it touched (adding 0.0 would
//    leave a mass unchanged: masses are never -0.0);
//  * the observations that can lie within j are looked up instead of
//    scanned: when left[k] <= right[k], k lies within j only if left[k] is
//    in [left[j], right[j]], a window of the sample sorted by left end;
//    observations with right[k] < left[k] (possible only without
//    tie-breaking, or with a large step) are tested one by one, and
//    observations with a NaN end lie within nothing.
// Every interval is thus compared with the observations that start inside
// it: O(n^2) when everything is nested, far less for ordinary samples.
// When the memory for the sorted sample cannot be had, all n + 1 entries of
// the mass vector are NaN.
//
// Unbounded intervals: one chain of shares.  When every non-exact
// observation with ends that are not NaN is unbounded above (right-censored
// data: exact events and intervals [c, +Inf)), observation k lies within
// such an interval j exactly when left[k] >= left[j] (and k has no NaN
// end): the intervals within which an observation lies are those whose left
// end is at most its own.  The nesting count of j is then the number of
// observations with left end >= left[j], so the counts fall strictly as the
// left ends rise, and the passes are the groups of equal left ends in
// ascending order.  Follow one pass g with givers j_1 < ... < j_G (equal
// left ends, equal counts c) operation by operation:
//  * every observation k outside the group with left[k] >= left[j_1]
//    receives from each giver, so its increment is ((0.0 + s_1) + s_2) ...
//    + s_G and its mass becomes mass + increment; an observation with a
//    smaller left end is not touched;
//  * a giver is within every earlier pass (its left end is larger) and
//    within no later one, so at the start of its pass it holds what every
//    observation within the group's range holds at that point.
// By induction over the passes, every observation that has been within all
// passes so far holds the same value M_g: M_0 = 1/(n+1), then for pass g
// b = M_{g-1}, s = b / c (the same for all givers of the group), and
// M_g = M_{g-1} + inc_g with inc_g = ((0.0 + s) + s) ... (G terms).  An
// observation that is not a giver receives in the passes whose left end is
// at most its own, a prefix 1 .. p of the chain, and ends with M_p (M_0 if
// there is none).  The giver at position x of group g ends with
// b + inc, inc being the fold over the group from 0.0 of s for each other
// giver and of s - b for itself, in index order.  So the sweep does, for
// every entry, the very additions of the passes, in their order: a sort by
// left end, one step per group, and a binary search per observation,
// O(n log n) in all (plus G^2 for a group of G identical intervals, which
// only a sample that was not tie-broken has).  Any other sample (a finite
// non-exact interval) goes the general way below.
//
// Interrupts.  A sample of nested intervals costs O(n^2) comparisons, minutes
// for a few hundred thousand observations.  The loops count the
// observations they look at and poll the stop check of the call after
// every kPollWork of them (a fraction of a millisecond); a stopped call
// returns at once with the mass vector unspecified.
//
// Input outside the domain: a non-exact observation with a NaN endpoint
// lies within nothing, not even itself (every comparison with NaN is
// false), so its nesting count is 0.  Sharing a mass among no observation
// has no meaning (b / 0 would make the mass infinite or NaN), so such an
// observation is treated like an exact one: it never shares, and it keeps
// its 1/(n+1), since it lies within no interval either.
#include "fp_env.h"
#include "interval.h"
#include "numeric.h"
#include "qorlab.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace {

using qorlab::run_control;
using qorlab::scratch;
using qorlab::stable_sort_pieces;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Observations looked at between two polls of the stop check.
constexpr std::size_t kPollWork = std::size_t{1} << 16;

// Adds `done` to the work since the last poll and polls when it has reached
// kPollWork, with the loop at position `at` of its stage; true when the
// call is to stop.
inline bool poll_after(std::size_t done, std::size_t& work, std::size_t at,
                       const run_control& ctl)
{
    work += done;
    if (work < kPollWork)
        return false;
    work = 0;
    ctl.progress().step(static_cast<long long>(at));
    return ctl.poll();
}

// Observation j lies within observation i.
inline bool lies_within(const double* left, const double* right, std::size_t j,
                        std::size_t i)
{
    return left[j] >= left[i] && right[j] <= right[i];
}

// The sample sorted by left end, for looking up the observations that can
// lie within an interval.
struct by_left {
    const int* idx;        // regular observations (left <= right), by left end
    const double* lo;      // their left ends, ascending
    const double* hi;      // their right ends
    std::size_t R;         // number of regular observations
    const int* odd;        // observations with right < left, index order
    std::size_t O;

    // Calls f(k) for every k that lies within j (j itself included), the
    // window in left order, then the observations with right < left.
    // Returns the number of observations looked at (at least 1).
    template <class F>
    std::size_t each_within(const double* left, const double* right, std::size_t j, F f) const
    {
        const double a = left[j], b = right[j];
        if (!(a <= b) && !(b < a))
            return 1;   // NaN end: nothing lies within j
        // First position with lo >= a.
        std::size_t p = 0, q = R;
        while (p < q) {
            const std::size_t mid = p + (q - p) / 2;
            if (lo[mid] < a)
                p = mid + 1;
            else
                q = mid;
        }
        const std::size_t first = p;
        for (; p < R && lo[p] <= b; p++)
            if (hi[p] <= b)
                f(static_cast<std::size_t>(idx[p]));
        for (std::size_t o = 0; o < O; o++) {
            const std::size_t k = static_cast<std::size_t>(odd[o]);
            if (lies_within(left, right, k, j))
                f(k);
        }
        return 1 + (p - first) + O;
    }
};

// Every non-exact observation whose ends are not NaN is unbounded above.
bool all_unbounded(std::size_t N, const double* left, const double* right, const int* exact)
{
    for (std::size_t i = 0; i < N; i++)
        if (exact[i] == 0 && !std::isnan(left[i]) && !std::isnan(right[i]) &&
            !(right[i] == kInf))
            return false;
    return true;
}

// The sweep for samples whose intervals are all unbounded above (see the
// comment at the top): mass[1 .. N] written, mass[0] already set to m0.
// False when the scratch could not be had or the call was stopped (the
// caller tells them apart by ctl).
bool share_unbounded(std::size_t N, const double* left, const double* right, const int* exact,
                     double m0, double* mass, const run_control& ctl, bool& no_memory)
{
    scratch<int> giver(N);
    scratch<double> lefts(N), group_left(N), group_mass(N);
    if (!giver.ok() || !lefts.ok() || !group_left.ok() || !group_mass.ok()) {
        no_memory = true;
        return false;
    }
    // The givers (non-exact, no NaN end) by left end, ties by index; the
    // left ends of all observations that can lie within anything, sorted,
    // for the counts.
    std::size_t J = 0, E = 0;
    for (std::size_t i = 0; i < N; i++) {
        const bool numbers = !std::isnan(left[i]) && !std::isnan(right[i]);
        if (numbers)
            lefts[E++] = left[i];
        if (numbers && exact[i] == 0)
            giver[J++] = static_cast<int>(i);
    }
    // Stable: givers with equal left ends stay in index order.  The left
    // ends are numbers, so their sorted values do not depend on the sort.
    const auto stop = [&ctl] { return ctl.poll(); };
    if (!stable_sort_pieces(lefts.get(), static_cast<std::ptrdiff_t>(E),
                            [](const double& a, const double& b) { return (a > b) - (b > a); },
                            stop) ||
        !stable_sort_pieces(giver.get(), static_cast<std::ptrdiff_t>(J),
                            [left](const int& a, const int& b) {
                                return (left[a] > left[b]) - (left[b] > left[a]);
                            },
                            stop))
        return false;
    std::size_t work = 0;

    // One step per group of equal left ends; M is the value of every
    // observation that has been within all passes so far.
    double M = m0;
    std::size_t ng = 0;
    for (std::size_t g0 = 0; g0 < J;) {
        const double a = left[giver[g0]];
        std::size_t g1 = g0 + 1;
        while (g1 < J && left[giver[g1]] == a)
            g1++;
        const std::size_t c =
            E - static_cast<std::size_t>(std::lower_bound(lefts.get(), lefts.get() + E, a) -
                                         lefts.get());
        const double b = M;
        const double s = b / static_cast<double>(c);
        for (std::size_t x = g0; x < g1; x++) {
            double inc = 0.0;
            for (std::size_t y = g0; y < g1; y++)
                inc += y == x ? s - b : s;
            mass[giver[x] + 1] = b + inc;
        }
        double inc = 0.0;
        for (std::size_t y = g0; y < g1; y++)
            inc += s;
        M = M + inc;
        group_left[ng] = a;
        group_mass[ng] = M;
        ng++;
        if (poll_after((g1 - g0) * (g1 - g0) + 1, work, g0, ctl))
            return false;
        g0 = g1;
    }

    // The others: the value after the last pass whose left end is at most
    // their own.
    for (std::size_t k = 0; k < N; k++) {
        if (std::isnan(left[k]) || std::isnan(right[k])) {
            mass[k + 1] = m0;   // within nothing; a non-exact one gives nothing
            continue;
        }
        if (exact[k] == 0)
            continue;   // a giver, written above
        const std::size_t p = static_cast<std::size_t>(
            std::upper_bound(group_left.get(), group_left.get() + ng, left[k]) -
            group_left.get());
        mass[k + 1] = p == 0 ? m0 : group_mass[p - 1];
        if (poll_after(1, work, k, ctl))
            return false;
    }
    return true;
}

} // namespace

namespace qorlab {

bool share(int nn, const double* left, const double* right, const int* exact, double* mass,
           const run_control& ctl)
{
    if (nn < 0)
        return true;
    const std::size_t N = static_cast<std::size_t>(nn);
    const double m0 = 1.0 / (static_cast<double>(nn) + 1.0);
    if (nn == 0) {
        mass[0] = m0;
        return true;
    }

    if (all_unbounded(N, left, right, exact)) {
        ctl.progress().stage(stage::share, nn);
        bool no_memory = false;
        mass[0] = m0;
        if (share_unbounded(N, left, right, exact, m0, mass, ctl, no_memory) || !no_memory)
            return true;
        fill_nan(mass, nn + static_cast<std::ptrdiff_t>(1));
        return false;
    }

    scratch<int> count(N), idx(N), odd(N), group(N), touched(N + 1), mark(N + 1, true);
    scratch<double> inc(N + 1, true), lo(N), hi(N);
    if (!count.ok() || !idx.ok() || !odd.ok() || !group.ok() || !touched.ok() || !mark.ok() ||
        !inc.ok() || !lo.ok() || !hi.ok()) {
        fill_nan(mass, nn + static_cast<std::ptrdiff_t>(1));
        return false;
    }
    for (std::size_t l = 0; l <= N; l++)
        mass[l] = m0;
    ctl.progress().stage(stage::share_counts, nn);

    // Regular observations sorted by left end (ties by index), and the
    // observations with right < left in index order.
    std::size_t R = 0, O = 0;
    for (std::size_t i = 0; i < N; i++) {
        if (left[i] <= right[i])
            idx[R++] = static_cast<int>(i);
        else if (right[i] < left[i])
            odd[O++] = static_cast<int>(i);
    }
    const auto stop = [&ctl] { return ctl.poll(); };
    if (!stable_sort_pieces(idx.get(), static_cast<std::ptrdiff_t>(R),
                            [left](const int& a, const int& b) {
                                return (left[a] > left[b]) - (left[b] > left[a]);
                            },
                            stop))
        return true;
    for (std::size_t p = 0; p < R; p++) {
        lo[p] = left[idx[p]];
        hi[p] = right[idx[p]];
    }
    const by_left look{idx.get(), lo.get(), hi.get(), R, odd.get(), O};

    // Nesting counts; the intervals with a positive count, by count
    // descending and index ascending.
    std::size_t G = 0, work = 0;
    for (std::size_t i = 0; i < N; i++) {
        int c = 0;
        std::size_t looked = 1;
        if (exact[i] == 0)
            looked = look.each_within(left, right, i, [&c](std::size_t) { c++; });
        if (poll_after(looked, work, i, ctl))
            return true;
        count[i] = c;
        if (c > 0)
            group[G++] = static_cast<int>(i);
    }
    const int* cnt = count.get();
    if (!stable_sort_pieces(group.get(), static_cast<std::ptrdiff_t>(G),
                            [cnt](const int& a, const int& b) {
                                return (cnt[b] > cnt[a]) - (cnt[a] > cnt[b]);
                            },
                            stop))
        return true;

    ctl.progress().stage(stage::share, static_cast<long long>(G));
    int pass = 0;
    for (std::size_t g0 = 0; g0 < G;) {
        const int c = count[group[g0]];
        std::size_t g1 = g0;
        while (g1 < G && count[group[g1]] == c)
            g1++;
        pass++;
        std::size_t T = 0;
        auto add = [&](std::size_t l, double v) {
            if (mark[l] != pass) {
                mark[l] = pass;
                touched[T++] = static_cast<int>(l);
            }
            inc[l] += v;
        };
        const double dc = static_cast<double>(c);
        for (std::size_t g = g0; g < g1; g++) {
            const std::size_t j = static_cast<std::size_t>(group[g]);
            const double b = mass[j + 1];
            const double s = b / dc;
            add(j + 1, s - b);
            const std::size_t looked = look.each_within(left, right, j, [&](std::size_t k) {
                if (k != j)
                    add(k + 1, s);
            });
            if (poll_after(looked, work, g, ctl))
                return true;
        }
        for (std::size_t t = 0; t < T; t++) {
            const std::size_t l = static_cast<std::size_t>(touched[t]);
            mass[l] += inc[l];
            inc[l] = 0.0;
        }
        g0 = g1;
    }
    return true;
}

} // namespace qorlab

// C_qor_share(n, left, right, exact, mass)
//   n      in   1     sample size; n < 0 writes nothing
//   left   in   n     left endpoints (in the pipeline: tie-broken)
//   right  in   n     right endpoints; +Inf = unbounded
//   exact  in   n     non-zero: exact observation (only receives mass)
//   mass   out  n+1   entry 0 the extra block, entry i+1 observation i
// Scratch memory that cannot be had: all n + 1 entries NaN.  Answers a user
// interrupt within about 0.1 s.
extern "C" void C_qor_share(int* n, double* left, double* right, int* exact, double* mass)
{
    qorlab::run_interruptible([&](const qorlab::run_control& ctl) {
        qorlab::share(*n, left, right, exact, mass, ctl);
    });
}
