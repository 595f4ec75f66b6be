// Timings of the right-censored masses and of the bounds for multiple
// future observations on samples of realistic size.
//
//   C_qor_rc       n = 1,000, 10,000, 100,000 values: rounded values with
//                  ties, a third of them censored.
//   C_qor_mfuture  n = 10,000 interval data and 10,000 query points, m = 20,
//                  r = 5, both settings of below; for comparison also the
//                  linear scan per query point, the path of a single query
//                  point and of a failed scratch allocation.
#include "future.h"
#include "qorlab.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

void BM_rc(benchmark::State& state)
{
    int n = static_cast<int>(state.range(0));
    std::mt19937 gen(1);
    std::exponential_distribution<double> life(0.1);
    std::vector<double> x(n);
    std::vector<int> event(n);
    for (int i = 0; i < n; i++) {
        x[i] = std::round(life(gen) * 100) / 100;
        event[i] = gen() % 3 != 0;
    }
    std::vector<double> start(n + 1), end(n + 1), mass(n + 1);
    for (auto _ : state) {
        C_qor_rc(&n, x.data(), event.data(), start.data(), end.data(), mass.data());
        benchmark::DoNotOptimize(mass.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_rc)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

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

} // namespace
