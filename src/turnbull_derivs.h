// turnbull_derivs.h -- the log-likelihood, the probabilities, the gradient,
// the Hessians and the scores of the refinement (turnbull_derivs.cpp),
// through the active lists (turnbull_active.h) or the ranges of the
// structured path (turnbull_structured.h).
#ifndef QORLAB_TURNBULL_DERIVS_H
#define QORLAB_TURNBULL_DERIVS_H

#include "turnbull_active.h"
#include "turnbull_structured.h"

namespace qorlab {
namespace tb {

// Log-likelihood of the sample under the masses w[0 .. n_active-1] of the
// active entries, with the Lagrange term -n W (W = sum of w) in place of
// the constraint sum w = 1: sum_i log(s_i) - n W, where s_i is the sum of
// the masses of the entries that i covers.  0 when n = 0; -Inf when there
// is no entry or when some s_i is not positive.  The log terms are formed
// on the team (NaN marks an s_i that is not positive: log of a positive
// number is never NaN) and added on the calling thread in increasing i.
// lt (n) is scratch; when sv is not null, s_i is kept in sv[i], and when
// `given` is set, sv already holds the s_i (the probabilities under w) and
// only the logs are formed.
double log_likelihood(int n, int n_active, const double* w, const ActiveCover& ac, double* lt,
                      double* sv, bool given, const fold_context& fc);

// The same over the ranges of an ascending list.
double range_log_likelihood(int n, int n_active, const double* w, const ActiveRanges& rg,
                            double* lt, double* sv, bool given, const fold_context& fc);

// True when every P_i is positive.
bool all_positive(int n, const double* P);

// P_i under the active masses; false when some P_i is not positive.
bool active_probabilities(int n, const double* w, const ActiveCover& ac, double* P, const fold_context& fc);

// hv_i = -1/(P_i P_i) for every observation that covers an entry, and
// g_a = -n + sum_{i covers k_a} 1/P_i in increasing i (slots split across
// the team; a dead slot's sum is formed and not used).  ginv (n) is scratch
// for the 1/P_i.
void gradient(int n, const double* P, const ActiveCover& ac, double* g, double* hv,
              double* ginv, const fold_context& fc);

// Work of the Hessian in element additions (dead slots counted as live:
// an estimate for the thread count and the flop rate).
double hessian_work(int n, const ActiveCover& ac);

// Dense Hessian (m x m, by rows): the upper triangle accumulated, every
// element summed over the observations in increasing i, then mirrored.
// The rows go in units of kUnitRows: a unit builds its rows and then, for
// every row b below it, writes b's entries in the unit's columns, so that
// each cache line of a row below is written by one thread at a time.
// Units this small keep the threads evenly busy when m is a few hundred
// (the top rows cost the most).
//
// A grouped row a takes the observations whose list positions are
// consecutive and include a, in increasing i (an observation covering a
// whose positions are not consecutive makes the row a plain one).  Each
// thread keeps the list of its last grouped row, with the number of its
// observations ending at each column; a thread takes its units in
// increasing order, so it moves the list on to its next row by the
// observations that begin at the rows passed and those that end before
// the new one (a merge into a second buffer), or, when those are more
// than the row's own list, takes that list afresh.  Shared, built once:
// each observation's first and last list position, the observations by
// first and by last position, the rows with an observation whose
// positions are not consecutive (16 n + 12 m bytes).  A thread's scratch:
// the counts, the columns' groups, the groups' columns and the sums (m
// each); the terms of a row with their groups, two buffers of its
// observations and their columns, and the moves with their places (as
// many as the most observations covering one entry each, `longest`); a
// line of state: 20 m + 36 longest + 64 bytes.  It is indexed by the
// team's thread number; without it, the plain rows.
// With `count`, each thread adds up the additions of its rows (ops(): the
// work the sums cannot do without, for the stage's floor in the
// benchmarks).
struct hessian_rows {
    int n;
    int m;
    const ActiveCover& ac;
    const double* hv;
    double* H;
    int T;
    int longest;
    scratch<int> first_of;  // n: an observation's first list position, -1 when it has none
    scratch<int> last_of;   // n: its last
    scratch<int> begins;    // m + 1 offsets, then the observations by first position
    scratch<int> ends;      // m + 1 offsets, then the observations by last position
    scratch<int> mixed;     // m: 1 for a row that is built plain
    scratch<int> at;        // per thread (a line each): its list's row (-1: none), top, length, buffer
    scratch<int> moves;     // per thread (2 longest): the moves to the next row, their places
    scratch<int> marks;
    scratch<double> accs;
    scratch<double> terms;
    scratch<int> groups;
    scratch<int> cols;
    scratch<int> obs;
    scratch<double> counts;
    bool counting;
    bool grouped;

    hessian_rows(int n_, int m_, const ActiveCover& ac_, const double* hv_, double* H_, int T_,
                 bool count = false);
    // The most observations covering one live entry.
    static int longest_cover(int m, const ActiveCover& ac)
    {
        int most = 0;
        for (int a = 0; a < m; a++) {
            const int s = ac.slot_of[a];
            if (ac.toff[s + 1] - ac.toff[s] > most) most = ac.toff[s + 1] - ac.toff[s];
        }
        return most;
    }
    int units() const { return (m + kUnitRows - 1) / kUnitRows; }
    double ops() const;
    // Row a's groups on thread t (rows in increasing order on a thread
    // but for the cost of a fresh start): the observations covering a, in
    // increasing order, into obs_of(t) (their number into *len), the
    // column of each one's group into cols_of(t), the group of each column
    // into gid_of(t); returns the number of groups and the highest column
    // in *top, or -1 when the row cannot be grouped (the plain row then).
    // Needs `grouped`.
    int row_terms(int a, int t, int* top, int* len);
    int* obs_of(int t) const;
    int* cols_of(int t) const;
    int* gid_of(int t) const
    {
        return marks.get() + static_cast<std::size_t>(t) * 3 * static_cast<std::size_t>(m) +
               static_cast<std::size_t>(m);
    }
    void build_row(int a, int t);
    void build_unit(int u, int t);
    static void build(void* self, int u, int t)
    {
        static_cast<hessian_rows*>(self)->build_unit(u, t);
    }

private:
    void prepare();
    void move_list(int a, int t);
};
void dense_hessian(int n, int m, const ActiveCover& ac, const double* hv, double* H,
                   const fold_context& fc, double* flops);

// A row's grouped sums (turnbull_hess_kernels.cpp): term x (x < len, in
// observation order) is hv[obs[x]] and belongs to group gid[col[x]], in
// [0, q); acc[j] = the sum of the terms of the groups up to j, in
// increasing x, from +0, for j in [0, q).  h and gj (len each) are scratch.
// Returns the sum of the terms' groups (the additions are q len - that).
long long group_suffix_sums(const double* hv, const int* obs, const int* gid, const int* col,
                            int len, int q, double* acc, double* h, int* gj);

// H (m x m by rows) at rows b in [from, to), columns a0 .. a0 + 3: the
// entries of rows a0 .. a0 + 3 at column b (turnbull_hess_kernels.cpp).
void mirror4(double* H, std::size_t m, int a0, int from, int to);

// The kernels behind group_suffix_sums, for the tests and the benchmarks
// (kernel_choice); false, with nothing done, for `wide` where the
// processor or the build lacks it.
bool group_suffix_sums_with(kernel_choice k, const double* hv, const int* obs, const int* gid,
                            const int* col, int len, int q, double* acc, double* h, int* gj);

// Banded Hessian (bandwidth p, row r holding columns r - p .. r + 2p): the
// rows as above within the band, the rest of each window 0, then the lower
// part mirrored.
void band_hessian(int n, const newton_system& sys, const ActiveCover& ac, const double* hv,
                  const fold_context& fc, double* flops);

// Scores s_k = sum of 1/P_i over the observations covering k, for every
// candidate (each thread its block of candidates, walking all observations
// in increasing i).  inv (n) is scratch for the 1/P_i.
void scores(const Coverage& cv, const double* P, double* inv, double* score, const fold_context& fc);

} // namespace tb
} // namespace qorlab

#endif
