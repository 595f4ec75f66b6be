// query_sums.cpp -- sums over rows at many query points, in row order (see
// query_sums.h for what is summed and why the order is kept).
#include "fp_env.h"
#include "numeric.h"
#include "query_sums.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

namespace qorlab {
namespace {

// Query points per unit of work between two looks at the stop check (a
// chunk of the ascending order), and per group of chained sums; families
// of sums per call.
const int kLanes = 8;
const int kChunk = 64;
const int kMaxSums = 4;

// Rows beyond which the stop check is also looked at within a chunk: before
// each query point's head rows and before each group of chains, so that a
// chunk over hundreds of millions of rows answers within a fraction of a
// second.
const int kPollRows = 1 << 20;

// Row-query pairs that make a second thread worth starting (a pair costs
// well under a nanosecond; a team costs microseconds per barrier).
const double kPairsPerThread = 262144.0;

inline bool passes(double key, double t, bool strict)
{
    return strict ? key > t : key >= t;
}

int thread_count(const row_sum* sums, int n_sums, int n_query, const run_control& ctl)
{
    double pairs = 0.0;
    for (int s = 0; s < n_sums; s++)
        if (sums[s].rows > 0)
            pairs += static_cast<double>(sums[s].rows) * static_cast<double>(n_query);
    return threads_for_work(usable_threads(ctl.threads), pairs, kPairsPerThread);
}

// The calling thread (team thread 0) asks the host, the others only read
// the answer.
inline bool stop_now(const run_control& ctl, int t)
{
    return t == 0 ? ctl.poll() : ctl.stopped();
}

// The split of one family's keys (query_sums.h).
struct split {
    int head, tail;
};

split split_rows(const double* key, int rows)
{
    int tail = rows;
    while (tail > 0 && std::isnan(key[tail - 1]))
        tail--;
    int head = tail;
    while (head > 0 && !std::isnan(key[head - 1]) && (head == tail || key[head - 1] <= key[head]))
        head--;
    return {head, tail};
}

// First row k in [head, tail) whose key passes at t, tail when none does;
// the test is monotone in the key over the sorted run (false throughout
// for a NaN t).
inline int first_passing(const double* key, split sp, double t, bool strict)
{
    const double* k = std::partition_point(key + sp.head, key + sp.tail, [=](double v) {
        return !passes(v, t, strict);
    });
    return static_cast<int>(k - key);
}

// Rows [from, to) added to the first L chains, each in row order.
template <int L>
inline void add_rows(double* acc, const double* mass, int from, int to)
{
    double a[L];
    for (int l = 0; l < L; l++)
        a[l] = acc[l];
    for (int r = from; r < to; r++) {
        const double m = mass[r];
        for (int l = 0; l < L; l++)
            a[l] += m;
    }
    for (int l = 0; l < L; l++)
        acc[l] = a[l];
}

inline void add_rows_n(int L, double* acc, const double* mass, int from, int to)
{
    switch (L) {
    case 1: add_rows<1>(acc, mass, from, to); break;
    case 2: add_rows<2>(acc, mass, from, to); break;
    case 3: add_rows<3>(acc, mass, from, to); break;
    case 4: add_rows<4>(acc, mass, from, to); break;
    case 5: add_rows<5>(acc, mass, from, to); break;
    case 6: add_rows<6>(acc, mass, from, to); break;
    case 7: add_rows<7>(acc, mass, from, to); break;
    default: add_rows<8>(acc, mass, from, to); break;
    }
}

// Chains of up to kLanes query points whose starts are non-decreasing:
// acc[l] continues with mass[start[l]] ... mass[tail-1].  Chain l joins at
// its own start, after the chains before it.
void run_group(int L, double* acc, const int* start, const double* mass, int tail)
{
    for (int l = 0; l < L; l++) {
        const int from = start[l];
        const int to = l + 1 < L ? start[l + 1] : tail;
        if (from < to)
            add_rows_n(l + 1, acc, mass, from, to);
    }
}

// Ascending order of the query points, NaN last (all NaNs equal, -0.0 equal
// to +0.0).  Along it the start of every family's run is non-decreasing:
// the tests are monotone in t, and a NaN passes no test (start = tail).
inline bool query_before(double a, double b)
{
    if (std::isnan(a))
        return false;
    return std::isnan(b) || a < b;
}

} // namespace

void sums_at_queries(const row_sum* sums, int n_sums, int n_query, const double* query,
                     query_finish finish, void* finish_data, const run_control& ctl)
{
    if (n_query <= 0 || n_sums > kMaxSums)
        return;
    const int nq = n_query;
    split splits[kMaxSums];
    for (int s = 0; s < n_sums; s++)
        splits[s] = sums[s].rows > 0 ? split_rows(sums[s].key, sums[s].rows) : split{0, 0};

    // Query points taken in ascending order, so that the chains of a group
    // start close together; no copy when they come sorted (as from R).
    // Without the memory for the order, each chunk of the input order is
    // put in ascending order on its own: the chains of a group then start
    // further apart, but every chain still gets the additions of its own
    // query point in row order.
    bool ascending = true;
    for (int q = 1; q < nq && ascending; q++)
        ascending = !query_before(query[q], query[q - 1]);
    scratch<int> order(ascending ? 0 : static_cast<std::size_t>(nq));
    const bool sort_chunks = !ascending && !order.ok();
    if (!ascending && order.ok()) {
        for (int q = 0; q < nq; q++)
            order[q] = q;
        if (!stable_sort_pieces(
                order.get(), nq,
                [query](const int& a, const int& b) {
                    return query_before(query[a], query[b]) ? -1
                           : query_before(query[b], query[a]) ? 1
                                                              : 0;
                },
                [&ctl] { return ctl.poll(); }))
            return;
    }
    const int* ord = ascending || sort_chunks ? nullptr : order.get();

    // One loop over chunks of kChunk query points in that order: each
    // chunk's sums of every family, then its finish step.  No barrier but
    // the loop's own.
    const int n_chunk = nq / kChunk + (nq % kChunk != 0);
    const int threads = thread_count(sums, n_sums, n_query, ctl);
    team_scope crew(ctl.workers, threads);
    std::atomic<int> next{0};
    crew.get().run_elastic(threads, [&](const int th, int) {
        claim_chunks(next, n_chunk, 1, [&](const int c, int) {
            if (stop_now(ctl, th))
                return;
            const int p0 = c * kChunk;
            if (th == 0) ctl.progress().step(p0);
            const int L = nq - p0 < kChunk ? nq - p0 : kChunk;
            int idx[kChunk], start[kChunk];
            double acc[kChunk];
            for (int l = 0; l < L; l++)
                idx[l] = ord != nullptr ? ord[p0 + l] : p0 + l;
            if (sort_chunks)
                insertion_sort(idx, L, [query](int u, int v) {
                    return query_before(query[u], query[v]);
                });
            for (int s = 0; s < n_sums; s++) {
                const row_sum& f = sums[s];
                if (f.rows <= 0) {
                    for (int l = 0; l < L; l++)
                        f.out[idx[l]] = 0.0;
                    continue;
                }
                const split sp = splits[s];
                // The head rows that pass, one by one, and the start of the run.
                for (int l = 0; l < L; l++) {
                    if (sp.head > kPollRows && stop_now(ctl, th))
                        return;
                    const double t = query[idx[l]];
                    double a = 0.0;
                    for (int r = 0; r < sp.head; r++)
                        if (passes(f.key[r], t, f.strict))
                            a += f.mass[r];
                    acc[l] = a;
                    start[l] = first_passing(f.key, sp, t, f.strict);
                }
                // The run, eight chains at a time.
                for (int g = 0; g < L; g += kLanes) {
                    if (sp.tail - sp.head > kPollRows && stop_now(ctl, th))
                        return;
                    run_group(L - g < kLanes ? L - g : kLanes, acc + g, start + g, f.mass, sp.tail);
                }
                for (int l = 0; l < L; l++)
                    f.out[idx[l]] = acc[l];
            }
            if (finish != nullptr)
                for (int l = 0; l < L; l++)
                    finish(finish_data, idx[l]);
        });
    }, worker_team::kQuery);
}

} // namespace qorlab
