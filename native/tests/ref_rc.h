// ref_rc.h -- plain quadratic transcription of the right-censored masses,
// used as the reference for C_qor_rc: insertion sort, then for every row
// the factor formed afresh and a forward search for the next event.
#ifndef QORLAB_REF_RC_H
#define QORLAB_REF_RC_H

#include <limits>
#include <vector>

namespace ref {

// Writes n + 1 rows: row 0 for the stretch before the first event, then one row per observation in
// sorted order. The output arrays need room for n + 1 values.
inline void rc(int n, const double* x, const int* event, double* row_start, double* row_end,
               double* row_mass)
{
    const double inf = std::numeric_limits<double>::infinity();
    if (n <= 0) {
        row_start[0] = 0.0;
        row_end[0] = inf;
        row_mass[0] = 1.0 / static_cast<double>(n + 1);
        return;
    }
    std::vector<int> order(n);
    for (int i = 0; i < n; i++) order[i] = i;
    for (int j = 1; j <= n - 1; j++) {
        const int idx = order[j];
        const double key = x[idx];
        int i = j - 1;
        // The strict comparison leaves equal times in input order, so a tied event and censoring
        // keep the order they came in.
        while (i >= 0 && x[order[i]] > key) {
            order[i + 1] = order[i];
            i = i - 1;
        }
        order[i + 1] = idx;
    }
    // Without an event f stays infinite and row 0 is unbounded.
    double f = inf;
    for (int t = 0; t <= n - 1; t++)
        if (event[t] != 0 && x[t] < f) f = x[t];
    row_start[0] = 0.0;
    row_end[0] = f;
    row_mass[0] = 1.0 / static_cast<double>(n + 1);
    for (int k = 1; k <= n; k++) {
        const int idx = order[k - 1];
        // Each earlier censored row raises the factor by (e + 1) / e, where e counts the rows from
        // it to the end. With n = 4 and only the first row censored, that row has mass 1 / (4 * 5)
        // = 0.05, the three events 1.25 / 5 = 0.25 each and row 0 has 0.2, which adds up to 1.
        double d = 1.0;
        for (int p = 1; p <= k - 1; p++) {
            if (event[order[p - 1]] == 0) {
                const double e = static_cast<double>(n - p + 1);
                d = d * ((e + 1) / e);
            }
        }
        row_start[k] = x[idx];
        double end = inf;
        // The search goes by rank, not by time, so a tied event later in the order gives a row of
        // zero length.
        for (int p = k + 1; p <= n; p++) {
            if (event[order[p - 1]] != 0) {
                end = x[order[p - 1]];
                break;
            }
        }
        row_end[k] = end;
        if (event[idx] != 0)
            row_mass[k] = d / static_cast<double>(n + 1);
        else
            row_mass[k] = d / (static_cast<double>(n + 1 - k) * static_cast<double>(n + 1));
    }
}

} // namespace ref

#endif
