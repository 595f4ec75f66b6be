// turnbull_structured.h -- the refinement's memory budget, and its path for
// active lists on which every observation covers one entry or every entry
// from some entry on (right-censored data).  See turnbull_structured.cpp.
#ifndef QORLAB_TURNBULL_STRUCTURED_H
#define QORLAB_TURNBULL_STRUCTURED_H

#include "turnbull_impl.h"

namespace qorlab {
namespace tb {

// Fixed budgets of the refinement's large scratch blocks, in bytes, the
// same on every machine (so that no result depends on the machine).  A
// refinement that would need more reports failure, as when an allocation
// fails, and the fallback EM pass gives the result.
//   dense system  m x m doubles, and as many again for the rows of its
//                 upper triangle when a team eliminates it: 16 m^2 bytes
//                 (m <= 4096); a banded system 8 m (3p + 1) bytes
//   active lists  per (observation, active entry) pair the position, the
//                 transpose, its run end and the threads' pieces: 20 bytes
//                 per pair (about 13.4 million pairs)
const double kDenseBudgetBytes = 256.0 * 1024.0 * 1024.0;
const double kListBudgetBytes = 256.0 * 1024.0 * 1024.0;

// Observations' covered pairs per chunk of a long fold, between two polls
// of the stop check (some milliseconds on one thread).
const double kChunkPairs = 16777216.0;

// Runs body(i0, i1, work) over consecutive chunks [i0, i1) of [0, n), each
// with about kChunkPairs in weight(i) + 1 (work, their sum), and polls the
// stop check between chunks; false when it fired (the rest not run).  The
// folds split by element, so chunks change no bit.
template <class Weight, class Body>
bool by_chunks(int n, Weight weight, const fold_context& fc, Body body)
{
    for (int i0 = 0; i0 < n;) {
        double work = 0.0;
        int i1 = i0;
        while (i1 < n && (i1 == i0 || work < kChunkPairs)) {
            work += static_cast<double>(weight(i1)) + 1.0;
            i1++;
        }
        body(i0, i1, work);
        i0 = i1;
        if (i0 < n && fc.poll())
            return false;
    }
    return true;
}

// The bytes a dense system of m entries is charged.
inline double dense_bytes(int m)
{
    return 16.0 * static_cast<double>(m) * static_cast<double>(m);
}

// The active list when it ascends in candidate order: observation i covers
// the list positions A[i] .. B[i]-1 (none when A[i] >= B[i]).  `suffix`:
// every observation that covers two or more entries covers the last one,
// so that H_ab depends on min(a, b) only, off the diagonal.
struct ActiveRanges {
    scratch<int> A, B;        // n each
    scratch<int> Bc;          // n: m - 1 for an observation that reaches the
                              // last entry, else A[i] (the ranges of C)
    scratch<int> below;       // count + 1: active entries with a smaller candidate
    int m = 0;
    long long pairs = 0;      // sum of B[i] - A[i] over the covering observations
    int band = 0;             // the largest B[i] - 1 - A[i]
    bool suffix = false;
    // The path for this list: suffix-structured, and a band too wide for
    // the banded solver to take it (which is O(m p^2) and keeps its own
    // lists of O(m p)).
    bool structured() const { return suffix && 2 * (3 * band + 1) > m; }
};

// Fills r for active[0 .. m-1]; false when the list does not ascend (or
// scratch memory cannot be had): the general path then decides.
bool build_ranges(const Coverage& cv, const int* active, int m, ActiveRanges& r);

// s_i = the sum of w over the positions that i covers, in increasing
// position from +0, for every observation (by chunks: see fc.stopped()).
void range_sums(int n, const double* w, const ActiveRanges& r, double* s, const fold_context& fc);

// out[k] = init + the sum of val[i] over the observations i in increasing
// order with lo[i] <= k < hi[i], for k in [0, len); observations with
// lo[i] >= hi[i] are passed over (their val is not read).  Each thread
// takes a block of k and walks every observation, a chunk of observations
// at a time (a stop leaves out unspecified: see fc.stopped()).
void range_add(int n, const int* lo, const int* hi, const double* val, double init, double* out,
               int len, const fold_context& fc);

// hv_i = -1/(P_i P_i) and ginv_i = 1/P_i for every observation that covers
// an entry; g_a = -n + the sum of 1/P_i over the observations covering a.
void range_gradient(int n, const double* P, const ActiveRanges& r, double* g, double* hv,
                    double* ginv, const fold_context& fc);

// The Hessian of a suffix-structured list: D[a] = H_aa and, for a < m - 1,
// C[a] = H_ab for every b > a (the observations covering a that reach the
// last entry).  Each sum runs over the observations in increasing order
// from +0, as the dense Hessian's elements do.
void range_hessian(int n, const double* hv, const ActiveRanges& r, double* D, double* C,
                   const fold_context& fc);

// Solves H d = rhs (in d) for H with diagonal D and H_ab = C[min(a, b)]
// off it, with the bits of the dense elimination with partial pivoting
// (D, C overwritten).  kSwap: the pivot search picked another row, where
// the structure ends (the general path must solve the system); kFailed: a
// pivot not above 1e-14 max |H|, or the stop check fired.
enum structured_result { kSolved, kFailed, kSwap };
structured_result structured_solve(int m, double* D, double* C, double* d, const fold_context& fc,
                                   double* flops);

} // namespace tb
} // namespace qorlab

#endif
