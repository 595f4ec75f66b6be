// untie.cpp -- tie-breaking, the first stage of the interval pipeline.
//
// Input: an interval sample (left[i], right[i], exact[i]), i = 0 .. n-1, with
// finite left ends and right ends that are finite or +Inf (unbounded above).
// Output: the same sample with every left end distinct and every tie between
// endpoints resolved by fixed rules, so that the later stages (mass sharing,
// placement, Turnbull) never meet an ambiguous comparison.
//
//  1. Snapping.  Every left end and every finite right end goes into a grid
//     source; the values are sorted and merged with the threshold
//     h = max(tol, 0) * scale (scale = the largest absolute value, or 1): a
//     value is kept when it lies strictly more than h above the last value
//     kept, so a run of close values is split at the first value that is
//     more than h above its representative (0, 0.6h, 1.2h gives 0 and
//     1.2h).  Each endpoint is replaced by the largest grid value <= it,
//     which is the representative of its own merge group.
//  2. Step.  s = step when step > 0 (used unchanged, even when it exceeds
//     the gaps of the grid), otherwise s = d / ((n + 2) * 64), d the smallest
//     gap of the grid (scale when there is no gap).  Then n * s < d / 64.
//  3. Shifting.  The observations are ordered by snapped left end, exact
//     before non-exact, larger snapped right end first (+Inf first), index;
//     the k-th of them (k = 1 .. n) gets the left end k * s + snapped left.
//     The shifts keep the grid order, make the left ends strictly increasing
//     along the order, put exact observations below the intervals that start
//     at the same grid value, and nest intervals that share a left end.
//  4. Right ends.  An exact observation, or an interval whose ends snapped
//     together, becomes the point at its shifted left end.  Any other
//     interval keeps its snapped right end; with close_right set and that
//     end finite, it is moved to 0.5 * s above the highest shifted exact
//     observation that snapped to the same grid value, so that the interval
//     contains the exact observations tied with its right end.
//
// close_right is computed from one maximum per grid value over the exact
// observations (O(n) after the sorts), taken in index order.
//
// Input outside the domain, which callers do not pass but which must stay
// memory-safe and give defined results:
//  * NaN endpoints.  The grid sort orders NaN after every number, so a NaN
//    never becomes a grid value (unless every collected value is NaN) and
//    the merge of the numbers is unaffected.  A NaN left end snaps, as any
//    value below the grid does, to the lowest grid value g[0]; a NaN right
//    end is not finite and so, like +Inf, passes unsnapped, counts as
//    unbounded in the order (it ranks with +Inf) and is returned as NaN.
//  * An infinite left end makes the scale infinite (and h infinite, or NaN
//    when tol <= 0), so that every value merges into one grid value and the
//    step and the outputs are not finite.  A right end of -Inf passes
//    unsnapped and sorts after every finite right end.
// The order of the shifts is total (index last), so any correct sort gives
// it; the grid's order leaves the two zeros, and NaNs, tied, and its sort
// is stable (input order decides which of them the merge keeps).  Both
// sorts run in pieces that poll (stable_sort_pieces).
//
// Interrupts: the stop check of the call is polled every kPollObservations
// observations of the collection of the grid source, of its merge, of the
// snapping, of the shifts, of the close_right table and of the right ends,
// and between the pieces of the sorts; a stopped call returns with the
// outputs unspecified.
#include "fp_env.h"
#include "interval.h"
#include "numeric.h"
#include "qorlab.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace {

using qorlab::is_finite;
using qorlab::scratch;
using qorlab::stable_sort_pieces;

// Observations (two binary searches each, up to a microsecond when the
// grid is large) between two polls of the stop check.
constexpr std::size_t kPollObservations = std::size_t{1} << 14;

// Ascending order of doubles in which NaN comes after every number and all
// NaNs are equal; on numbers it is compare_doubles (-0.0 == +0.0).
inline int compare_nan_last(double p, double q)
{
    const bool pn = std::isnan(p), qn = std::isnan(q);
    if (pn || qn)
        return static_cast<int>(pn) - static_cast<int>(qn);
    return (p > q) - (q > p);
}

// The order of the shifts.  Keys: snapped left ascending; exact first;
// snapped right descending (+Inf and NaN first, ranked together); index.
struct compare_untie_keys {
    const double* key_left;
    const double* key_right;
    const int* key_exact;

    int operator()(const int& a, const int& b) const
    {
        int c = compare_nan_last(key_left[a], key_left[b]);
        if (c != 0)
            return c;
        const int ea = key_exact[a] != 0, eb = key_exact[b] != 0;
        if (ea != eb)
            return eb - ea;
        // Descending: NaN ranks as +Inf (both mean unbounded above).
        const double inf = std::numeric_limits<double>::infinity();
        const double ra = std::isnan(key_right[a]) ? inf : key_right[a];
        const double rb = std::isnan(key_right[b]) ? inf : key_right[b];
        c = (rb > ra) - (ra > rb);
        if (c != 0)
            return c;
        return (a > b) - (b > a);
    }
};

// Index of the grid value that x snaps to: the largest p with g[p] <= x, or
// 0 when there is none (x below the grid, or NaN).
std::size_t snap_index(const double* g, std::size_t G, double x)
{
    std::size_t lo = 0, hi = G - 1;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;   // (lo + hi + 1) / 2
        if (x >= g[mid])
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

inline double snap_to_grid(const double* g, std::size_t G, double x)
{
    return g[snap_index(g, G, x)];
}

} // namespace

namespace qorlab {

namespace {

bool no_result(int nn, double* untied_left, double* untied_right)
{
    fill_nan(untied_left, nn);
    fill_nan(untied_right, nn);
    return false;
}

} // namespace

bool untie(int nn, const double* left, const double* right, const int* exact, double step,
           bool close, double tol, double* untied_left, double* untied_right,
           const run_control& ctl)
{
    if (nn <= 0)
        return true;
    ctl.progress().stage(stage::untie);
    const std::size_t N = static_cast<std::size_t>(nn);

    scratch<double> grid(2 * N), sl(N), sr(N);
    scratch<int> order(N);
    if (!grid.ok() || !sl.ok() || !sr.ok() || !order.ok())
        return no_result(nn, untied_left, untied_right);

    // Grid source: left[i], then right[i] when finite, packed; the scale is
    // the largest absolute value among them (a NaN is passed over).
    std::size_t m = 0;
    double scale = 0.0;
    for (std::size_t i = 0; i < N; i++) {
        if (i % kPollObservations == 0 && ctl.poll())
            return true;
        grid[m++] = left[i];
        if (std::fabs(left[i]) > scale)
            scale = std::fabs(left[i]);
        if (is_finite(right[i])) {
            grid[m++] = right[i];
            if (std::fabs(right[i]) > scale)
                scale = std::fabs(right[i]);
        }
    }
    if (!(scale > 0.0))
        scale = 1.0;

    const auto stop = [&ctl] { return ctl.poll(); };
    // Stable: of values that compare equal (the two zeros, NaNs) the first
    // collected is the one the merge keeps.
    if (!stable_sort_pieces(grid.get(), static_cast<std::ptrdiff_t>(m),
                            [](const double& a, const double& b) { return compare_nan_last(a, b); },
                            stop))
        return true;

    // Merge against the last kept value.
    const double t = tol > 0.0 ? tol : 0.0;
    const double h = t * scale;
    std::size_t G = 1;
    for (std::size_t p = 1; p < m; p++) {
        if (p % kPollObservations == 0 && ctl.poll())
            return true;
        if (grid[p] - grid[G - 1] > h)
            grid[G++] = grid[p];
    }
    const double* g = grid.get();

    double d = std::numeric_limits<double>::infinity();
    for (std::size_t p = 1; p < G; p++) {
        const double gap = g[p] - g[p - 1];
        if (gap < d)
            d = gap;
    }
    if (!is_finite(d))   // also a grid of one value: no gap, d still +Inf
        d = scale;

    const double s = step > 0.0 ? step : d / ((static_cast<double>(nn) + 2.0) * 64.0);

    for (std::size_t i = 0; i < N; i++) {
        if (i % kPollObservations == 0 && ctl.poll())
            return true;
        sl[i] = snap_to_grid(g, G, left[i]);
        sr[i] = is_finite(right[i]) ? snap_to_grid(g, G, right[i]) : right[i];
    }

    for (int i = 0; i < nn; i++)
        order[i] = i;
    if (!stable_sort_pieces(order.get(), nn, compare_untie_keys{sl.get(), sr.get(), exact}, stop))
        return true;

    for (std::size_t k = 1; k <= N; k++) {
        if (k % kPollObservations == 0 && ctl.poll())
            return true;
        const int i = order[k - 1];
        untied_left[i] = static_cast<double>(k) * s + sl[i];
    }

    // best[p]: the largest shifted left end of the exact observations whose
    // snapped left end is g[p], from -Inf, in index order.
    scratch<double> best(close ? G : 0);
    if (close && !best.ok())
        return no_result(nn, untied_left, untied_right);
    if (close) {
        const double ninf = -std::numeric_limits<double>::infinity();
        for (std::size_t p = 0; p < G; p++)
            best[p] = ninf;
        for (std::size_t i = 0; i < N; i++) {
            if (i % kPollObservations == 0 && ctl.poll())
                return true;
            if (exact[i] == 0)
                continue;
            const std::size_t p = snap_index(g, G, left[i]);
            if (untied_left[i] > best[p])
                best[p] = untied_left[i];
        }
    }

    for (std::size_t i = 0; i < N; i++) {
        if (i % kPollObservations == 0 && ctl.poll())
            return true;
        if (exact[i] != 0 || sr[i] == sl[i]) {
            untied_right[i] = untied_left[i];
            continue;
        }
        untied_right[i] = sr[i];
        if (!close || !is_finite(sr[i]))
            continue;
        // A finite right end snapped to a grid value; the grid values are
        // distinct numbers, so equal snapped values have equal indices.
        const double top = best[snap_index(g, G, right[i])];
        if (is_finite(top))
            untied_right[i] = 0.5 * s + top;
    }
    return true;
}

} // namespace qorlab

// C_qor_untie(n, left, right, exact, step, close_right, tol, untied_left, untied_right)
//   n             in   1   sample size; n <= 0 writes nothing
//   left          in   n   left endpoints
//   right         in   n   right endpoints; not finite = unbounded (passed unsnapped)
//   exact         in   n   non-zero: exact observation
//   step          in   1   tie step; not positive (or NaN) selects d / ((n + 2) * 64)
//   close_right   in   1   non-zero: move right ends above the exact observations tied with them
//   tol           in   1   merging tolerance relative to the scale; not positive counts as 0
//   untied_left   out  n   distinct left endpoints
//   untied_right  out  n   right endpoints after snapping and the close_right rule
// Scratch memory that cannot be had: both outputs NaN.  Answers a user
// interrupt between its stages.
extern "C" void C_qor_untie(int* n, double* left, double* right, int* exact, double* step,
                            int* close_right, double* tol, double* untied_left,
                            double* untied_right)
{
    qorlab::run_interruptible([&](const qorlab::run_control& ctl) {
        qorlab::untie(*n, left, right, exact, *step, *close_right != 0, *tol, untied_left,
                      untied_right, ctl);
    });
}
