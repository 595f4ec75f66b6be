// Turnbull estimate on interval-censored samples as the survival bounds
// driver runs it (max_iter 20000, em_tol 1e-13).  Each subject has an
// exponential event time (rate 1) and is inspected at random times (gaps
// uniform on (0, 0.5)) until a uniform end of follow-up on (0, 5); the event
// is known to lie between the last inspection before it and the first one
// after it, or beyond the last inspection (about 20% right-censored).
#include "qorlab.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

void inspection_sample(int n, unsigned seed, std::vector<double>& left, std::vector<double>& right)
{
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    left.resize(n);
    right.resize(n);
    for (int i = 0; i < n; i++) {
        const double t = -std::log1p(-U(gen)), end = 5.0 * U(gen);
        double prev = 0.0;
        for (;;) {
            const double cur = prev + 0.5 * U(gen);
            if (cur > end) {
                left[i] = prev;
                right[i] = std::numeric_limits<double>::infinity();
                break;
            }
            if (cur >= t) {
                left[i] = prev;
                right[i] = cur;
                break;
            }
            prev = cur;
        }
    }
}

void BM_Turnbull(benchmark::State& state)
{
    int n = static_cast<int>(state.range(0));
    std::vector<double> left, right;
    inspection_sample(n, 12345u + static_cast<unsigned>(n), left, right);
    std::vector<double> tl(n), tr(n), tm(n);
    int max_iter = 20000, n_tb = 0;
    double em_tol = 1e-13;
    for (auto _ : state) {
        C_qor_turnbull(&n, left.data(), right.data(), &max_iter, &em_tol, &n_tb, tl.data(),
                       tr.data(), tm.data());
        benchmark::DoNotOptimize(tm.data());
    }
    int censored = 0, support = 0;
    for (int i = 0; i < n; i++) censored += std::isinf(right[i]);
    for (int k = 0; k < n_tb; k++) support += tm[k] > 0.0;
    state.counters["candidates"] = n_tb;
    state.counters["support"] = support;
    state.counters["censored"] = static_cast<double>(censored) / n;
}

} // namespace

BENCHMARK(BM_Turnbull)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
