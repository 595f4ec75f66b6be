// Timings of the survival bounds driver and of the two-level bounds on
// random interval-censored samples: exponential event times seen at random
// inspection times, about one in five right-censored.
#include "qorlab.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

struct Sample {
    std::vector<double> left, right;
    std::vector<int> exact;
};

Sample inspected_sample(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::exponential_distribution<double> event(1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Sample s{std::vector<double>(n), std::vector<double>(n), std::vector<int>(n, 0)};
    for (int i = 0; i < n; i++) {
        const double t = event(gen);
        if (u(gen) < 0.2) {   // censored at an inspection before the event
            s.left[i] = std::floor(t * u(gen) * 10.0) / 10.0;
            s.right[i] = std::numeric_limits<double>::infinity();
        } else {              // the event lies between two inspections
            const double a = std::floor(t * 10.0) / 10.0;
            s.left[i] = a;
            s.right[i] = a + 0.1 * (1 + static_cast<int>(u(gen) * 3));
        }
    }
    return s;
}

void BM_bounds(benchmark::State& state)
{
    int n = static_cast<int>(state.range(0));
    Sample s = inspected_sample(n, 17);
    int Q = n;
    std::vector<double> q(Q);
    for (int i = 0; i < Q; i++) q[i] = 4.0 * i / Q;
    std::vector<double> out[10];
    for (auto& v : out) v.resize(Q);
    double step = 0.0;
    int close_right = 0;
    for (auto _ : state) {
        C_qor_bounds(&n, s.left.data(), s.right.data(), s.exact.data(), &step, &close_right,
                     &Q, q.data(), out[0].data(), out[1].data(), out[2].data(), out[3].data(),
                     out[4].data(), out[5].data(), out[6].data(), out[7].data(),
                     out[8].data(), out[9].data());
        benchmark::DoNotOptimize(out[0].data());
    }
}
BENCHMARK(BM_bounds)->Arg(100)->Arg(1000)->Arg(2500)->Unit(benchmark::kMillisecond);

void BM_twolevel(benchmark::State& state)
{
    int n = static_cast<int>(state.range(0));
    std::mt19937 gen(23);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> left(n), right(n);
    for (int i = 0; i < n; i++) {
        left[i] = std::floor(u(gen) * 50.0) / 60.0;
        right[i] = left[i] + std::floor(u(gen) * 10.0) / 60.0;
    }
    int m = 50, K = 51, close_right = 0;
    std::vector<int> r(K);
    for (int j = 0; j < K; j++) r[j] = j;
    std::vector<double> lo(K), up(K);
    for (auto _ : state) {
        C_qor_twolevel(&n, left.data(), right.data(), &m, r.data(), &K, &close_right, lo.data(),
                       up.data());
        benchmark::DoNotOptimize(lo.data());
    }
}
BENCHMARK(BM_twolevel)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
