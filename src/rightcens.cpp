// rightcens.cpp -- ranges and probability masses of a right-censored sample.
//
// n values, each an event (observed) or right-censored (the true value lies
// above it).  With the sample ordered by value (ties in input order) and
// x_(k) the k-th smallest value, the routine returns n + 1 rows:
//
//   row 0:  from 0 to the smallest event value (+Inf when there is none),
//           mass 1/(n + 1);
//   row k:  from x_(k) to the first event value at a later position (+Inf
//           when none follows), mass D_k/(n + 1) for an event and
//           D_k/((n + 1 - k)(n + 1)) for a censored value, where
//
//             D_k = prod over censored positions p < k of (n - p + 2)/(n - p + 1).
//
// A censored value hands its share on to the positions above it, which is
// what the factors (e + 1)/e, e = n - p + 1, accumulate; the n + 1 masses
// sum to 1.  Row 0 starts at 0 whatever the values are.
//
// Order of evaluation.  Each factor is formed as the quotient (e + 1)/e and
// multiplied into D in increasing position order, D carried from row to row
// (the same products in the same order as forming each D_k afresh); a
// censored mass divides D by the product (n + 1 - k) * (n + 1) formed in
// double.
//
// Ordering.  The order is the one a stable insertion sort by value gives:
// an entry moves below another only when the other's value is strictly
// greater, and a comparison with NaN stops the move.  Without NaN that is
// the unique ordering by value with ties in input order (-0.0 and +0.0 are
// ties), which a stable merge sort yields in n log n.  NaN values are
// outside the domain; a sample holding one is ordered by the insertion sort
// itself, so that its rows are still well defined, memory-safe and the same
// as the insertion sort's.
//
// Edge cases: n <= 0 writes the single row (0, +Inf, 1/(n + 1)): 1 for
// n = 0, +Inf for n = -1 and negative below it.  When the order cannot be
// had (no scratch memory) all n + 1 rows are NaN.
#include "fp_env.h"
#include "numeric.h"
#include "qorlab.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace {

// Stable insertion sort of order[0 .. n-1] by x ascending, moving an entry
// down only past strictly greater values.
void insertion_order(int n, const double* x, int* order)
{
    for (int j = 1; j < n; j++) {
        const int idx = order[j];
        const double key = x[idx];
        int i = j - 1;
        while (i >= 0 && x[order[i]] > key) {
            order[i + 1] = order[i];
            i--;
        }
        order[i + 1] = idx;
    }
}

} // namespace

// C_qor_rc(n, x, event, row_start, row_end, row_mass)
//   n          in   1                    sample size
//   x          in   n                    observed values
//   event      in   n                    non-zero: event; zero: right-censored at x
//   row_start  out  n + 1 (1 if n <= 0)  start of each row
//   row_end    out  n + 1 (1 if n <= 0)  end of each row
//   row_mass   out  n + 1 (1 if n <= 0)  probability mass of each row
extern "C" void C_qor_rc(int* n, double* x, int* event, double* row_start, double* row_end,
                         double* row_mass)
{
    const double inf = std::numeric_limits<double>::infinity();
    const int nn = *n;
    // n + 1 as a double: equal to the integer n + 1 converted, and free of
    // overflow at the largest int.
    const double n1 = static_cast<double>(nn) + 1.0;
    if (nn <= 0) {
        row_start[0] = 0.0;
        row_end[0] = inf;
        row_mass[0] = 1.0 / n1;
        return;
    }

    qorlab::scratch<int> order(static_cast<std::size_t>(nn));
    if (!order.ok()) {
        const long rows = static_cast<long>(nn) + 1;
        qorlab::fill_nan(row_start, rows);
        qorlab::fill_nan(row_end, rows);
        qorlab::fill_nan(row_mass, rows);
        return;
    }
    bool has_nan = false;
    for (int i = 0; i < nn; i++) {
        order[i] = i;
        if (std::isnan(x[i]))
            has_nan = true;
    }
    if (has_nan)
        insertion_order(nn, x, order.get());
    else
        qorlab::stable_sort_by(order.get(), nn, [x](const int& a, const int& b) {
            return qorlab::compare_doubles(&x[a], &x[b]);
        });

    // Smallest event value, in input order; a NaN never replaces it.
    double f = inf;
    for (int t = 0; t < nn; t++)
        if (event[t] != 0 && x[t] < f)
            f = x[t];
    row_start[0] = 0.0;
    row_end[0] = f;
    row_mass[0] = 1.0 / n1;

    // Ends: the value of the next event in the order, found by one pass from
    // the top.  Position k is order[k - 1].
    double next = inf;
    for (int k = nn; k >= 1; k--) {
        row_end[k] = next;
        const int idx = order[k - 1];
        if (event[idx] != 0)
            next = x[idx];
    }

    // Starts and masses, with the factor D carried upwards.
    double d = 1.0;
    for (int k = 1; k <= nn; k++) {
        const int idx = order[k - 1];
        row_start[k] = x[idx];
        if (event[idx] != 0) {
            row_mass[k] = d / n1;
        } else {
            // e = n + 1 - k: the positions from k to the end.
            const double e = static_cast<double>(nn - k + 1);
            row_mass[k] = d / (e * n1);
            d = d * ((e + 1.0) / e);
        }
    }
}
