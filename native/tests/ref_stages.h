// ref_stages.h -- plain transcriptions of the four first stages of the
// interval pipeline (tie-breaking, mass sharing, placement, cumulative mass
// bounds), used as references for the library's routines.  They follow the
// definitions step by step, with the straightforward loops (close_right by a
// scan of the whole sample per interval, containment by scans of the whole
// sample), so that any change in the library's order of operations or in a
// comparison shows up as a difference in the bits.  Valid for input in the
// domain: finite left ends, right ends finite or +Inf, finite masses.
#ifndef QORLAB_REF_STAGES_H
#define QORLAB_REF_STAGES_H

#include "numeric.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace ref {

// Merges nearly equal end points, snaps the sample to the kept values, then moves each left end by
// its rank times a small step so that tied ones separate. Nothing is written for n <= 0.
inline void untie(int n, const double* left, const double* right, const int* exact,
                  double step, int close_right, double tol, double* untied_left,
                  double* untied_right)
{
    if (n <= 0) return;
    std::vector<double> g;
    for (int i = 0; i < n; i++) {
        g.push_back(left[i]);
        if (std::isfinite(right[i])) g.push_back(right[i]);
    }
    double scale = 0.0;
    for (double v : g)
        if (std::fabs(v) > scale) scale = std::fabs(v);
    if (!(scale > 0.0)) scale = 1.0;
    // Stable, so that of -0.0 and +0.0 the first collected is the one kept.
    std::stable_sort(g.begin(), g.end(), [](double a, double b) {
        return qorlab::compare_doubles(&a, &b) < 0;
    });
    // The merging distance is relative to the largest absolute value; a negative or NaN tol counts
    // as 0.
    const double h = (tol > 0.0 ? tol : 0.0) * scale;
    std::vector<double> kept;
    // Each value is compared with the last kept one, not with its neighbour. With h = 0.1 the
    // values 0.80, 0.88, 0.96 keep 0.80 and 0.96, since 0.88 is dropped and 0.96 is 0.16 away from
    // 0.80.
    kept.push_back(g[0]);
    for (std::size_t p = 1; p < g.size(); p++)
        if (g[p] - kept.back() > h) kept.push_back(g[p]);
    const int G = static_cast<int>(kept.size());
    double d = std::numeric_limits<double>::infinity();
    for (int p = 1; p < G; p++) d = std::min(d, kept[p] - kept[p - 1]);
    if (G == 1 || !std::isfinite(d)) d = scale;
    // The automatic step keeps the largest shift, n * s, under 1/64 of the smallest gap, so no
    // left end reaches the next kept value: n = 2 and d = 1 give s = 1/256. A positive step from
    // the caller is used as it is, without that limit.
    const double s = step > 0.0 ? step : d / (static_cast<double>(n + 2) * 64);
    // Finds the largest kept value not above x, or the first one when x lies below them all.
    // Rounding mid up is what lets lo = mid make progress when only two values remain.
    auto snap = [&](double x) {
        int lo = 0, hi = G - 1;
        while (lo < hi) {
            const int mid = (lo + hi + 1) / 2;
            if (x >= kept[mid]) lo = mid; else hi = mid - 1;
        }
        return kept[lo];
    };
    std::vector<double> sl(n), sr(n);
    for (int i = 0; i < n; i++) {
        sl[i] = snap(left[i]);
        sr[i] = std::isfinite(right[i]) ? snap(right[i]) : right[i];
    }
    std::vector<int> ord(n);
    for (int i = 0; i < n; i++) ord[i] = i;
    // Among equal left ends exact points come first, then the intervals that reach further right.
    // The index settles what is left, because std::sort does not keep equal elements in order.
    std::sort(ord.begin(), ord.end(), [&](int a, int b) {
        if (sl[a] != sl[b]) return sl[a] < sl[b];
        const bool ea = exact[a] != 0, eb = exact[b] != 0;
        if (ea != eb) return ea;
        if (sr[a] != sr[b]) return sr[a] > sr[b];
        return a < b;
    });
    // Ranks start at 1, so even the first left end moves by one step.
    for (int k = 1; k <= n; k++) {
        const int i = ord[k - 1];
        untied_left[i] = static_cast<double>(k) * s + sl[i];
    }
    for (int i = 0; i < n; i++) {
        // A point must stay a point: its right end copies the shifted left end instead of the
        // snapped value.
        if (exact[i] != 0 || sr[i] == sl[i]) {
            untied_right[i] = untied_left[i];
            continue;
        }
        untied_right[i] = sr[i];
        if (close_right != 0 && std::isfinite(sr[i])) {
            // A closed right end has to lie beyond the events tied with it, which have just been
            // moved. It goes half a step past the last of them: with s = 0.01 and events now at
            // 2.03 and 2.04 it becomes 2.045. If no event sits there, the snapped value stays.
            double top = -std::numeric_limits<double>::infinity();
            for (int m = 0; m < n; m++)
                if (exact[m] != 0 && sl[m] == sr[i] && untied_left[m] > top) top = untied_left[m];
            if (std::isfinite(top)) untied_right[i] = 0.5 * s + top;
        }
    }
}

// Slot 0 of mass belongs to no observation, and observation i owns slot i + 1. Each interval that
// is not exact splits its mass evenly over itself and the observations it contains.
inline void share(int n, const double* left, const double* right, const int* exact,
                  double* mass)
{
    if (n < 0) return;
    for (int l = 0; l <= n; l++) mass[l] = 1.0 / static_cast<double>(n + 1);
    if (n == 0) return;
    auto within = [&](int j, int i) { return left[j] >= left[i] && right[j] <= right[i]; };
    // An interval contains itself, so its count includes itself. Exact observations are done from
    // the start: they receive mass but never pass it on.
    std::vector<int> count(n, 0), done(n, 0);
    for (int i = 0; i < n; i++) {
        if (exact[i] != 0) { done[i] = 1; continue; }
        for (int j = 0; j < n; j++) count[i] += within(j, i);
    }
    std::vector<double> snap(n + 1), inc(n + 1);
    for (;;) {
        // Levels run from the largest count down, so a wide interval hands its mass on before the
        // narrower ones inside it split theirs.
        int c = -1;
        for (int i = 0; i < n; i++)
            if (!done[i] && count[i] > c) c = count[i];
        if (c < 0) break;
        // Intervals of one level all read the masses from before the level, and the changes are
        // added together afterwards, so none of them sees another's share too early.
        snap.assign(mass, mass + n + 1);
        std::fill(inc.begin(), inc.end(), 0.0);
        for (int j = 0; j < n; j++) {
            if (done[j] || count[j] != c) continue;
            const double b = snap[j + 1];
            // A mass of 0.25 with c = 3 leaves about 0.0833 with the interval and gives as much to
            // each of the two others inside. The amount taken away equals the amount given, so the
            // total is kept up to rounding.
            const double s = b / static_cast<double>(c);
            inc[j + 1] += s - b;
            for (int k = 0; k < n; k++)
                if (k != j && within(k, j)) inc[k + 1] += s;
        }
        for (int i = 0; i < n; i++)
            if (!done[i] && count[i] == c) done[i] = 1;
        for (int l = 0; l <= n; l++) mass[l] += inc[l];
    }
}

// Pairs the sorted left ends with the sorted right ends, each list carrying the same masses, and
// writes one row per matched piece. Returns the number of rows, at most 2n + 1.
inline int place(int n, const double* left, const double* right, const double* mass,
                 double* place_left, double* place_right, double* place_mass)
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> lp(n + 1), lm(n + 1), up(n + 1), um(n + 1);
    // The extra mass has left end -Inf and right end +Inf. It is entry 0 among the left ends but
    // entry n among the right ends, which matters for ties.
    lp[0] = -inf; lm[0] = mass[0];
    for (int i = 0; i < n; i++) {
        lp[i + 1] = left[i]; lm[i + 1] = mass[i + 1];
        up[i] = right[i]; um[i] = mass[i + 1];
    }
    up[n] = inf; um[n] = mass[0];
    std::vector<int> lo(n + 1), uo(n + 1);
    for (int e = 0; e <= n; e++) lo[e] = uo[e] = e;
    auto by = [](const std::vector<double>& key) {
        return [&key](int e, int f) { return key[e] != key[f] ? key[e] < key[f] : e < f; };
    };
    std::sort(lo.begin(), lo.end(), by(lp));
    std::sort(uo.begin(), uo.end(), by(up));
    int j = 0, k = 0, rows = 0;
    double c = lm[lo[0]], b = um[uo[0]];
    do {
        // c and b are what is left of the two current entries. With c = 0.25 and b = 0.10 the row
        // gets 0.10, 0.15 stays with the left end, and the right side moves on.
        const double w = c < b ? c : b;
        if (w > 1e-14) {
            // The left end -Inf of the extra mass is written as 0.
            place_left[rows] = lo[j] == 0 ? 0.0 : lp[lo[j]];
            place_right[rows] = up[uo[k]];
            place_mass[rows] = w;
            rows++;
        }
        c = c - w;
        b = b - w;
        // An entry counts as used up at 1e-14 rather than at 0, because the subtractions round.
        // The remainder is carried into the next entry.
        if (c <= 1e-14) { j++; if (j <= n) c = c + lm[lo[j]]; }
        if (b <= 1e-14) { k++; if (k <= n) b = b + um[uo[k]]; }
    } while (j <= n && k <= n);
    return rows;
}

inline void mbounds(int n_place, const double* pl, const double* pr, const double* pm,
                    int strict, int n_query, const double* query, double* lower,
                    double* upper)
{
    if (n_query <= 0) return;
    for (int q = 0; q < n_query; q++) {
        double a = 0.0, b = 0.0;
        for (int r = 0; r < n_place; r++) {
            // strict changes only the comparison of left ends; right ends must lie strictly above
            // the query either way. A row [2, 5] at query 2 counts in both sums normally, but only
            // in the upper one when strict is set.
            if (strict != 0 ? pl[r] > query[q] : pl[r] >= query[q]) a = a + pm[r];
            if (pr[r] > query[q]) b = b + pm[r];
        }
        lower[q] = a;
        upper[q] = b;
    }
}

} // namespace ref

#endif
