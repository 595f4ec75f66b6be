// query_sums.cpp -- sums over rows at many query points, in row order (see
// query_sums.h for what is summed and why the order is kept).
#include "fp_env.h"
#include "numeric.h"
#include "query_sums.h"

#include <cmath>
#include <cstddef>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace qorlab {
namespace {

// Query points per unit of work between two looks at the stop check; the
// groups of the chained sums hold kLanes points.
const int kLanes = 8;
const int kSearchBlock = 256;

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
    int t = usable_threads(ctl.threads);
    const double fit = pairs / kPairsPerThread;
    if (fit < static_cast<double>(t))
        t = fit < 1.0 ? 1 : static_cast<int>(fit);
    return t;
}

inline int thread_id()
{
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

// The calling thread asks the host, the others only read the answer.
inline bool stop_now(const run_control& ctl)
{
    return thread_id() == 0 ? ctl.poll() : ctl.stopped();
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
    int lo = sp.head, hi = sp.tail;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (passes(key[mid], t, strict))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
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

struct shared_state {
    const row_sum* sums;
    int n_sums, n_query;
    const double* query;
    query_finish finish;
    void* finish_data;
    const run_control* ctl;
    int* start;    // per query point: first row of the sorted run that passes
    int* order;    // query points by start
    int* bucket;   // counting sort of the starts: rows + 2 entries
};

// Counting sort of the query points by start (stable, so equal starts keep
// the order of the query points; any order would give the same sums).
void order_by_start(const shared_state& st, split sp)
{
    const int width = sp.tail - sp.head + 1;
    int* bucket = st.bucket;
    for (int b = 0; b <= width; b++)
        bucket[b] = 0;
    for (int q = 0; q < st.n_query; q++)
        bucket[st.start[q] - sp.head + 1]++;
    for (int b = 1; b <= width; b++)
        bucket[b] += bucket[b - 1];
    for (int q = 0; q < st.n_query; q++)
        st.order[bucket[st.start[q] - sp.head]++] = q;
}

// Runs inside the parallel region (or alone without OpenMP).
void region_body(const shared_state& st, const split* splits)
{
    const run_control& ctl = *st.ctl;
    const int nq = st.n_query;
    const int n_search = nq / kSearchBlock + (nq % kSearchBlock != 0);
    const int n_group = nq / kLanes + (nq % kLanes != 0);

    for (int s = 0; s < st.n_sums; s++) {
        const row_sum& f = st.sums[s];
        double* out = f.out;
        if (f.rows <= 0) {
#ifdef _OPENMP
#pragma omp for schedule(static)
#endif
            for (int q = 0; q < nq; q++)
                out[q] = 0.0;
            continue;
        }
        const split sp = splits[s];

        // The head rows that pass, one by one, and the start of the run.
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
        for (int b = 0; b < n_search; b++) {
            if (stop_now(ctl))
                continue;
            const int q0 = b * kSearchBlock;
            const int q1 = nq - q0 < kSearchBlock ? nq : q0 + kSearchBlock;
            for (int q = q0; q < q1; q++) {
                const double t = st.query[q];
                double acc = 0.0;
                for (int r = 0; r < sp.head; r++)
                    if (passes(f.key[r], t, f.strict))
                        acc += f.mass[r];
                out[q] = acc;
                st.start[q] = first_passing(f.key, sp, t, f.strict);
            }
        }
        // Only the calling thread sets the stop flag, and only inside the
        // loops: here, after the loop's barrier, it tells whether every
        // start was written.  A stopped call runs the remaining constructs
        // with nothing to do, so that every thread meets the same barriers.
#ifdef _OPENMP
#pragma omp single
#endif
        if (!ctl.stopped())
            order_by_start(st, sp);

        // The run, eight chains at a time.
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
        for (int g = 0; g < n_group; g++) {
            if (stop_now(ctl))
                continue;
            const int p0 = g * kLanes;
            const int L = nq - p0 < kLanes ? nq - p0 : kLanes;
            double acc[kLanes];
            int start[kLanes];
            for (int l = 0; l < L; l++) {
                const int q = st.order[p0 + l];
                acc[l] = out[q];
                start[l] = st.start[q];
            }
            run_group(L, acc, start, f.mass, sp.tail);
            for (int l = 0; l < L; l++)
                out[st.order[p0 + l]] = acc[l];
        }
    }

    if (st.finish != nullptr) {
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
        for (int b = 0; b < n_search; b++) {
            if (stop_now(ctl))
                continue;
            const int q0 = b * kSearchBlock;
            const int q1 = nq - q0 < kSearchBlock ? nq : q0 + kSearchBlock;
            for (int q = q0; q < q1; q++)
                st.finish(st.finish_data, q);
        }
    }
}

} // namespace

bool sums_at_queries(const row_sum* sums, int n_sums, int n_query, const double* query,
                     query_finish finish, void* finish_data, const run_control& ctl)
{
    if (n_query <= 0)
        return true;
    const std::size_t nq = static_cast<std::size_t>(n_query);
    split splits[4];
    if (n_sums > 4)
        return false;
    int widest = 0;
    for (int s = 0; s < n_sums; s++) {
        splits[s] = sums[s].rows > 0 ? split_rows(sums[s].key, sums[s].rows) : split{0, 0};
        if (splits[s].tail - splits[s].head > widest)
            widest = splits[s].tail - splits[s].head;
    }
    scratch<int> start(nq), order(nq), bucket(static_cast<std::size_t>(widest) + 2);
    if (!start.ok() || !order.ok() || !bucket.ok())
        return false;

    const shared_state st{sums,        n_sums, n_query,     query,        finish,
                          finish_data, &ctl,   start.get(), order.get(), bucket.get()};
    const int threads = thread_count(sums, n_sums, n_query, ctl);
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
    region_body(st, splits);
#else
    (void)threads;
    region_body(st, splits);
#endif
    return true;
}

void sums_at_queries_plain(const row_sum* sums, int n_sums, int n_query, const double* query,
                           query_finish finish, void* finish_data, const run_control& ctl)
{
    if (n_query <= 0)
        return;
    const int n_block = n_query / kSearchBlock + (n_query % kSearchBlock != 0);
    const int threads = thread_count(sums, n_sums, n_query, ctl);
    (void)threads;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
#endif
    for (int b = 0; b < n_block; b++) {
        if (stop_now(ctl))
            continue;
        const int q0 = b * kSearchBlock;
        const int q1 = n_query - q0 < kSearchBlock ? n_query : q0 + kSearchBlock;
        for (int q = q0; q < q1; q++) {
            const double t = query[q];
            for (int s = 0; s < n_sums; s++) {
                const row_sum& f = sums[s];
                double acc = 0.0;
                for (int r = 0; r < f.rows; r++)
                    if (passes(f.key[r], t, f.strict))
                        acc += f.mass[r];
                f.out[q] = acc;
            }
            if (finish != nullptr)
                finish(finish_data, q);
        }
    }
}

} // namespace qorlab
