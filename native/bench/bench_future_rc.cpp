// Timings of the Bernoulli bounds, the right-censored masses, the bounds
// for multiple future observations and the threshold loop of the two-level
// bounds, each beside its plain transcription (native/tests/ref_*.h) and,
// where there is one, a yardstick:
//
//   C_qor_bern      n = 2.5 m past trials, s = m successes, every threshold
//                   1 .. m in the order R passes them by default, m = 1,000
//                   to 100,000; the plain transcription sums each threshold
//                   afresh (quadratic in m) and runs at m = 1,000 and 3,000.
//                   Yardstick: R's pbinom over the same thresholds, timed by
//                   dev/bench-r.R (Google Benchmark cannot call R).
//   C_qor_rc        rounded exponential values with ties, a third of them
//                   censored, n = 1,000 to 1,000,000; the quadratic plain
//                   transcription at n = 1,000 and 10,000.  Yardstick: a
//                   std::sort of (value, index) pairs, the work of a
//                   comparison sort that orders the sample; R's order() on
//                   the same values is timed by dev/bench-r.R.
//   C_qor_mfuture   n = 10,000 interval data and 10,000 query points, m = 20,
//                   r = 5, both settings of below; for comparison also the
//                   linear scan per query point, the path of a single query
//                   point and of a failed scratch allocation.
//   C_qor_twolevel  60 units, every threshold 1 .. M for M = 200 and 1,000;
//                   the plain transcription (its own driver included) and
//                   the routine with no threshold (the driver alone).
#include "future.h"
#include "qorlab.h"
#include "ref_bounds.h"
#include "ref_future.h"
#include "ref_rc.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace {

// ---- Bernoulli bounds ------------------------------------------------------

struct BernInput {
    int n, s, m, n_r;
    std::vector<int> r;
    std::vector<double> lower, upper;

    explicit BernInput(const benchmark::State& state)
        : n(static_cast<int>(state.range(0)) * 5 / 2), s(static_cast<int>(state.range(0))),
          m(static_cast<int>(state.range(0))), n_r(m), r(m), lower(m), upper(m)
    {
        for (int q = 0; q < m; q++)
            r[q] = q + 1;
    }
};

void BM_bern(benchmark::State& state)
{
    BernInput in(state);
    for (auto _ : state) {
        C_qor_bern(&in.n, &in.s, &in.m, in.r.data(), &in.n_r, in.lower.data(), in.upper.data());
        benchmark::DoNotOptimize(in.upper.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_bern)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_bern_plain(benchmark::State& state)
{
    BernInput in(state);
    for (auto _ : state) {
        ref::bern(in.n, in.s, in.m, in.r.data(), in.n_r, in.lower.data(), in.upper.data());
        benchmark::DoNotOptimize(in.upper.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_bern_plain)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

// ---- Right-censored masses -------------------------------------------------

struct RcInput {
    int n;
    std::vector<double> x, start, end, mass;
    std::vector<int> event;

    explicit RcInput(const benchmark::State& state)
        : n(static_cast<int>(state.range(0))), x(n), start(n + 1), end(n + 1), mass(n + 1),
          event(n)
    {
        std::mt19937 gen(1);
        std::exponential_distribution<double> life(0.1);
        for (int i = 0; i < n; i++) {
            x[i] = std::round(life(gen) * 100) / 100;
            event[i] = gen() % 3 != 0;
        }
    }
};

void BM_rc(benchmark::State& state)
{
    RcInput in(state);
    for (auto _ : state) {
        C_qor_rc(&in.n, in.x.data(), in.event.data(), in.start.data(), in.end.data(),
                 in.mass.data());
        benchmark::DoNotOptimize(in.mass.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_rc)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

void BM_rc_plain(benchmark::State& state)
{
    RcInput in(state);
    for (auto _ : state) {
        ref::rc(in.n, in.x.data(), in.event.data(), in.start.data(), in.end.data(),
                in.mass.data());
        benchmark::DoNotOptimize(in.mass.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_rc_plain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Yardstick: the (value, index) pairs of the sample, copied and sorted.
void BM_rc_yardstick_sort_pairs(benchmark::State& state)
{
    RcInput in(state);
    std::vector<std::pair<double, int>> pairs(in.n);
    for (auto _ : state) {
        for (int i = 0; i < in.n; i++)
            pairs[i] = {in.x[i], i};
        std::sort(pairs.begin(), pairs.end());
        benchmark::DoNotOptimize(pairs.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_rc_yardstick_sort_pairs)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

// ---- Multiple future observations ------------------------------------------

struct MFutureInput {
    int n, nq, m = 20, r = 5, below;
    std::vector<double> lo, hi, query, lower, upper;

    explicit MFutureInput(const benchmark::State& state)
        : n(static_cast<int>(state.range(0))), nq(static_cast<int>(state.range(1))),
          below(static_cast<int>(state.range(2))), lo(n), hi(n), query(nq), lower(nq),
          upper(nq)
    {
        std::mt19937 gen(2);
        std::normal_distribution<double> value(0.0, 1.0);
        std::uniform_real_distribution<double> width(0.0, 0.5);
        for (int k = 0; k < n; k++) {
            lo[k] = std::round(value(gen) * 1000) / 1000;
            hi[k] = lo[k] + std::round(width(gen) * 1000) / 1000;
        }
        for (auto& x : query) x = value(gen) * 1.5;
    }
};

void BM_mfuture(benchmark::State& state)
{
    MFutureInput in(state);
    for (auto _ : state) {
        C_qor_mfuture(&in.n, in.lo.data(), in.hi.data(), &in.m, &in.r, &in.below, &in.nq,
                      in.query.data(), in.lower.data(), in.upper.data());
        benchmark::DoNotOptimize(in.upper.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_mfuture)
    ->ArgNames({"n", "Q", "below"})
    ->Args({10000, 10000, 1})
    ->Args({10000, 10000, 0})
    ->Unit(benchmark::kMillisecond);

void BM_mfuture_scan(benchmark::State& state)
{
    MFutureInput in(state);
    for (auto _ : state) {
        qorlab::mfuture_scan(in.n, in.lo.data(), in.hi.data(), in.m, in.r, in.below, in.nq,
                             in.query.data(), in.lower.data(), in.upper.data());
        benchmark::DoNotOptimize(in.upper.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_mfuture_scan)
    ->ArgNames({"n", "Q", "below"})
    ->Args({10000, 10000, 1})
    ->Unit(benchmark::kMillisecond);

// ---- Two-level bounds over many thresholds ---------------------------------

struct TwolevelInput {
    int n = 60, m, K, close_right = 0;
    std::vector<double> left, right, lower, upper;
    std::vector<int> r;

    TwolevelInput(const benchmark::State& state, int thresholds)
        : m(static_cast<int>(state.range(0))), K(thresholds), left(n), right(n),
          lower(m + 1), upper(m + 1), r(m + 1)
    {
        std::mt19937 gen(4);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (int i = 0; i < n; i++) {
            left[i] = std::round(u(gen) * 0.8 * 100) / 100;
            right[i] = gen() % 5 == 0 ? left[i] : left[i] + std::round(u(gen) * 20) / 100;
        }
        for (int j = 0; j <= m; j++)
            r[j] = j + 1;
    }
};

void BM_twolevel_thresholds(benchmark::State& state)
{
    TwolevelInput in(state, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        C_qor_twolevel(&in.n, in.left.data(), in.right.data(), &in.m, in.r.data(), &in.K,
                       &in.close_right, in.lower.data(), in.upper.data());
        benchmark::DoNotOptimize(in.upper.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_twolevel_thresholds)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_twolevel_driver_only(benchmark::State& state)
{
    TwolevelInput in(state, 0);
    for (auto _ : state) {
        C_qor_twolevel(&in.n, in.left.data(), in.right.data(), &in.m, in.r.data(), &in.K,
                       &in.close_right, in.lower.data(), in.upper.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_twolevel_driver_only)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_twolevel_plain(benchmark::State& state)
{
    TwolevelInput in(state, static_cast<int>(state.range(0)));
    const std::vector<int> r(in.r.begin(), in.r.begin() + in.K);
    for (auto _ : state) {
        ref::twolevel(in.n, in.left, in.right, in.m, r, in.close_right, in.lower.data(),
                      in.upper.data());
        benchmark::DoNotOptimize(in.upper.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_twolevel_plain)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
