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
// greater, and a comparison with NaN stops the move.  Such a sort never
// moves a NaN and never moves anything past one, so it leaves every NaN at
// its input position and sorts each run of values between two NaNs (or the
// ends of the sample) by itself, ties in input order (-0.0 and +0.0 are
// ties).  Without NaN the whole sample is one run.  That order is unique,
// so any stable sort of each run yields it: here a radix sort of the whole
// sample when it holds no NaN, and otherwise of each run of 4096 values or
// more, a merge sort of shorter runs and the insertion sort itself of runs
// shorter than 64.  NaN values are outside the domain; they are ordered
// this way so that the rows of such a sample are still well defined and
// the insertion sort's.
//
// The radix sort works on (key, tag) pairs: the key maps the value's bits
// onto unsigned integers in the order of the values, and the tag holds the
// input index and the event flag.  The pass that forms the rows then reads
// the sorted pairs in sequence instead of gathering values and flags from
// all over the input; the key gives back the value's bits (a zero key, the
// one key of both zeros, reads the value itself for its sign).
//
// Cost: one read of the input for the keys and their digit counts, up to
// six passes of the radix sort over n pairs, one pass for the rows; the
// insertion sort only ever sees runs shorter than 64.  Memory: none of its
// own for a sample without NaN: the two arrays of n pairs (12 bytes each)
// that the radix sort needs live in the 24(n + 1) bytes of the outputs
// until the rows are written (see C_qor_rc).  A sample with NaN takes n
// ints of scratch for the input indices of its short runs.
//
// Edge cases: n <= 0 writes the single row (0, +Inf, 1/(n + 1)): 1 for
// n = 0, +Inf for n = -1 and negative below it.  When a sample with NaN
// cannot have its scratch memory all n + 1 rows are NaN.
//
// Interrupts: the stop check of the call is polled every kPollRows values
// of the read of the input, of every pass of the radix sort, of the runs
// of a sample with NaN, and of the pass that forms the rows; a stopped call
// returns with the rows unspecified.
#include "fp_env.h"
#include "numeric.h"
#include "qorlab.h"
#include "radix_pairs.h"
#include "rightcens.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace {

using qorlab::histograms;
using qorlab::kZeroKey;
using qorlab::key_of_value;
using qorlab::pair_bytes;
using qorlab::radix_sort_pairs;
using qorlab::value_of_key;

// Runs shorter than kRadixMin are ordered by the insertion sort itself; in
// a sample with NaN, runs shorter than kRadixRun by a merge sort (the radix
// sort's fixed cost of 12288 digit counts would dominate them).
constexpr int kRadixMin = 64;
constexpr int kRadixRun = 4096;

// Rows (a few ns each) between two polls of the stop check.
constexpr int kPollRows = 1 << 16;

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

// Tag of input index i (i < 2^31, since n is an int) with its event flag in
// the top bit.
constexpr std::uint32_t kEventBit = std::uint32_t{1} << 31;

inline std::uint32_t tag_of(int i, int event)
{
    return static_cast<std::uint32_t>(i) | (event != 0 ? kEventBit : 0u);
}

inline int index_of_tag(std::uint32_t t) { return static_cast<int>(t & ~kEventBit); }

// The pairs of x[first .. first + len - 1] into out[0 .. len-1], with the
// digit counts of every pass added to count.  Stops and returns false at
// the first NaN value; polls every kPollRows values, and returns true at
// once when the call is stopped (the caller polls next).
bool pairs_of_run(const double* x, const int* event, int first, int len, pair_bytes out,
                  histograms& count, const qorlab::run_control& ctl)
{
    for (int i = 0; i < len; i++) {
        if (i % kPollRows == kPollRows - 1 && ctl.poll())
            return true;
        const double v = x[first + i];
        if (std::isnan(v))
            return false;
        const std::uint64_t k = key_of_value(v);
        out.put(static_cast<std::size_t>(i), k, tag_of(first + i, event[first + i]));
        qorlab::count_digits(count, k);
    }
    return true;
}

// The pairs of a sample that holds a NaN, in order, run by run: a NaN's
// pair stays at its input position, a run of kRadixRun values or more is
// radix sorted, a shorter one sorted as input indices in idx (n ints) by a
// merge sort, or by the insertion sort itself when shorter than kRadixMin.
void pairs_by_run(int n, const double* x, const int* event, pair_bytes pairs,
                  pair_bytes spare, int* idx, const qorlab::run_control& ctl)
{
    int since_poll = 0;
    for (int s = 0; s < n;) {
        if (since_poll >= kPollRows) {
            since_poll = 0;
            if (ctl.poll())
                return;
        }
        int e = s + 1;
        if (!std::isnan(x[s]))
            while (e < n && !std::isnan(x[e]))
                e++;
        const int len = e - s;
        since_poll += len;
        const std::size_t at = static_cast<std::size_t>(s);
        if (len >= kRadixRun) {
            histograms count = {};
            pairs_of_run(x, event, s, len, pairs.from(at), count, ctl);
            if (ctl.poll())
                return;
            radix_sort_pairs(static_cast<std::size_t>(len), pairs.from(at), spare, count, ctl);
            s = e;
            continue;
        }
        int* ord = idx + s;
        for (int i = 0; i < len; i++)
            ord[i] = s + i;
        if (len < kRadixMin)
            insertion_order(len, x, ord);
        else
            qorlab::stable_sort_by(ord, len, [x](const int& a, const int& b) {
                return qorlab::compare_doubles(&x[a], &x[b]);
            });
        for (int i = 0; i < len; i++)
            pairs.put(at + static_cast<std::size_t>(i), key_of_value(x[ord[i]]),
                      tag_of(ord[i], event[ord[i]]));
        s = e;
    }
}

// Smallest event value, in input order: the end of row 0.  A NaN never
// replaces it, nor does the +Inf that stands in for a censored value.
double first_event(int n, const double* x, const int* event)
{
    double f = std::numeric_limits<double>::infinity();
    for (int t = 0; t < n; t++) {
        const double v = event[t] != 0 ? x[t] : std::numeric_limits<double>::infinity();
        f = v < f ? v : f;
    }
    return f;
}

} // namespace

namespace qorlab {

void right_censored(int nn, const double* x, const int* event, double* row_start,
                    double* row_end, double* row_mass, const run_control& ctl)
{
    const double inf = std::numeric_limits<double>::infinity();
    // n + 1 as a double: equal to the integer n + 1 converted, and free of
    // overflow at the largest int.
    const double n1 = static_cast<double>(nn) + 1.0;
    if (nn <= 0) {
        row_start[0] = 0.0;
        row_end[0] = inf;
        row_mass[0] = 1.0 / n1;
        return;
    }
    ctl.progress().stage(stage::rc);

    // The sort works in the outputs, whose 24(n + 1) bytes hold two arrays
    // of n pairs until the rows are written:
    //
    //   sorted pairs   keys in row_start[1 .. n] (the key of position k in
    //                  the slot of row k), tags in the upper half of
    //                  row_mass's bytes, from byte 4n + 8;
    //   spare pairs    keys in row_end[0 .. n-1], tags in the lower half of
    //                  row_mass's bytes, below byte 4n.
    //
    // The pass that forms the rows reads position k before it writes row k,
    // and writes only rows at or below k, so it never overwrites a pair it
    // has still to read: row_start[k] is the slot of key k itself, row_end
    // holds only spare keys, and the bytes of row_mass[k], [8k, 8k + 8), lie
    // below the tag of every later position p, at 4n + 8 + 4(p - 1) >= 8k + 8
    // for p > k since k <= n.
    const std::size_t sn = static_cast<std::size_t>(nn);
    unsigned char* const mass_bytes = reinterpret_cast<unsigned char*>(row_mass);
    const pair_bytes pairs{reinterpret_cast<unsigned char*>(row_start + 1),
                           mass_bytes + 4 * sn + 8};
    const pair_bytes spare{reinterpret_cast<unsigned char*>(row_end), mass_bytes};

    // Without NaN the sample is one run, whose pairs and digit counts come
    // from one read of the input.  In that order row 0 ends at the first
    // event, which is the smallest event value and, among equal ones (the
    // two zeros), the first in input order; with a NaN the order does not
    // say, and the input does.
    histograms count = {};
    const bool one_run = pairs_of_run(x, event, 0, nn, pairs, count, ctl);
    if (ctl.poll())
        return;
    double end0 = inf;
    if (one_run) {
        radix_sort_pairs(sn, pairs, spare, count, ctl);
    } else {
        scratch<int> idx(sn);
        if (!idx.ok()) {
            const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(nn) + 1;
            fill_nan(row_start, rows);
            fill_nan(row_end, rows);
            fill_nan(row_mass, rows);
            return;
        }
        pairs_by_run(nn, x, event, pairs, spare, idx.get(), ctl);
        end0 = first_event(nn, x, event);
    }
    if (ctl.poll())
        return;

    // One pass up the positions: starts, masses with the factor D carried
    // upwards, and ends: an event at position k ends every row from `open`
    // (the first row still without an end) up to k - 1; the rows after the
    // last event end at +Inf.  With one run `open` starts at row 0.
    double d = 1.0;
    int open = one_run ? 0 : 1;
    for (int k = 1; k <= nn; k++) {
        if (k % kPollRows == 0 && ctl.poll())
            return;
        const std::size_t p = static_cast<std::size_t>(k) - 1;
        const std::uint64_t key = pairs.key_at(p);
        const std::uint32_t tag = pairs.tag_at(p);
        const double v = key == kZeroKey ? x[index_of_tag(tag)] : value_of_key(key);
        row_start[k] = v;
        if ((tag & kEventBit) != 0) {
            for (; open < k; open++)
                row_end[open] = v;
            row_mass[k] = d / n1;
        } else {
            // e = n + 1 - k: the positions from k to the end.
            const double e = static_cast<double>(nn - k + 1);
            row_mass[k] = d / (e * n1);
            d = d * ((e + 1.0) / e);
        }
    }
    for (; open <= nn; open++)
        row_end[open] = inf;
    if (!one_run)
        row_end[0] = end0;
    row_start[0] = 0.0;
    row_mass[0] = 1.0 / n1;
}

} // namespace qorlab

// C_qor_rc(n, x, event, row_start, row_end, row_mass)
//   n          in   1                    sample size
//   x          in   n                    observed values
//   event      in   n                    non-zero: event; zero: right-censored at x
//   row_start  out  n + 1 (1 if n <= 0)  start of each row
//   row_end    out  n + 1 (1 if n <= 0)  end of each row
//   row_mass   out  n + 1 (1 if n <= 0)  probability mass of each row
// Scratch memory that cannot be had (only a sample with NaN values takes
// any): all n + 1 entries of the three outputs NaN.  Answers a user
// interrupt between its passes.
extern "C" void C_qor_rc(int* n, double* x, int* event, double* row_start, double* row_end,
                         double* row_mass)
{
    qorlab::run_interruptible([&](const qorlab::run_control& ctl) {
        qorlab::right_censored(*n, x, event, row_start, row_end, row_mass, ctl);
    });
}
