// Right- and left-censored samples (qt::censored_sample: exponential event
// times, about a third censored), as a survival user passes them.
//
//   BM_CensoredTurnbull/kind/n/T  the Turnbull estimate (max_iter 20000,
//                                 em_tol 1e-13) on T threads (0 = all; 7 is
//                                 R's default on 15 processors)
//   BM_CensoredBounds/kind/n/T    the whole survival bounds driver with 3
//                                 query points (the quartiles of the times),
//                                 and its first stages timed on their own
//
// kind: 0 right-censored, distinct times; 1 right-censored, times on a grid
// of 1/365 (whole days: ties at events and censorings); 2 left-censored.
// Counters: the seconds of each stage (em1, hess, elim, search, other,
// fallback, as in bench_turnbull.cpp; for the driver only total), refined
// (1 when the refinement succeeded), m_max (largest Newton system),
// structured (solves on the structured path), dense/banded (solves on the
// general path), iterations, em_updates, pairs_M (covered pairs in
// millions: the cost floor of every sum over the covering relation),
// em1_floor_G (pairs x updates of the first EM pass, in 10^9: the terms
// that each of its two sums, the P_i and the u_k, must visit), em1_ns_pair
// (nanoseconds of the first pass per such term of one sum), and peak_MB
// (the growth of the resident set during one call).  The driver's counters:
// untie and share (seconds of tie-breaking and mass sharing on their own),
// total and peak_MB.
//
// Only these: .build-native/qorlab_bench --benchmark_filter=Censored
#include "bench_memory.h"
#include "censored_samples.h"
#include "interval.h"
#include "turnbull_impl.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

int threads_of(const benchmark::State& state)
{
    const int t = static_cast<int>(state.range(2));
    const unsigned h = std::thread::hardware_concurrency();
    return t > 0 ? t : (h == 0 ? 1 : static_cast<int>(h));
}

void sample(const benchmark::State& state, std::vector<double>& left, std::vector<double>& right)
{
    const int kind = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    qt::censored_sample(n, 2300u + static_cast<unsigned>(n), kind == 2, kind == 1 ? 1.0 / 365 : 0.0,
                        left, right);
}

// Covered pairs of the sample: observation i covers the candidates inside
// [left_i, right_i].
double covered_pairs(const std::vector<double>& left, const std::vector<double>& right,
                     const std::vector<double>& tl, const std::vector<double>& tr, int n_tb)
{
    double pairs = 0.0;
    for (std::size_t i = 0; i < left.size(); i++) {
        const auto lo = std::lower_bound(tl.begin(), tl.begin() + n_tb, left[i]) - tl.begin();
        const auto hi = std::upper_bound(tr.begin(), tr.begin() + n_tb, right[i]) - tr.begin();
        if (hi > lo) pairs += static_cast<double>(hi - lo);
    }
    return pairs;
}

void BM_CensoredTurnbull(benchmark::State& state)
{
    std::vector<double> left, right;
    sample(state, left, right);
    const int n = static_cast<int>(left.size());
    std::vector<double> tl(n), tr(n), tm(n);
    qorlab::run_control ctl;
    ctl.threads = threads_of(state);
    qorlab::tb::stage_profile prof;
    int n_tb = 0;
    for (auto _ : state) {
        prof = qorlab::tb::stage_profile();
        qorlab::tb::options opt;
        opt.prof = &prof;
        n_tb = qorlab::turnbull_with(n, left.data(), right.data(), 20000, 1e-13, tl.data(),
                                     tr.data(), tm.data(), ctl, opt)
                   .count;
    }
    auto& c = state.counters;
    c["threads"] = prof.threads;
    c["total"] = prof.total;
    c["em1"] = prof.first_em;
    c["hess"] = prof.hessian;
    c["elim"] = prof.elimination;
    c["search"] = prof.line_search;
    c["other"] = prof.refine_other;
    c["fallback"] = prof.fallback;
    c["refined"] = prof.refinement == qorlab::tb::refine_end::refined;
    state.SetLabel(std::string("refine ") + qorlab::tb::refine_end_name(prof.refinement));
    c["m_max"] = prof.largest_system;
    c["structured"] = static_cast<double>(prof.structured_solves);
    c["dense"] = static_cast<double>(prof.dense_solves);
    c["banded"] = static_cast<double>(prof.banded_solves);
    c["iterations"] = static_cast<double>(prof.iterations);
    c["em_updates"] = static_cast<double>(prof.em_updates_first + prof.em_updates_fallback);
    c["candidates"] = n_tb;
    const double pairs = covered_pairs(left, right, tl, tr, n_tb);
    c["pairs_M"] = pairs / 1e6;
    c["em1_floor_G"] = pairs * static_cast<double>(prof.em_updates_first) / 1e9;
    c["em1_ns_pair"] = prof.em_updates_first > 0
                           ? prof.first_em * 1e9 / (pairs * static_cast<double>(prof.em_updates_first))
                           : 0.0;
    c["peak_MB"] = qbench::peak_mb([&] {
        qorlab::turnbull(n, left.data(), right.data(), 20000, 1e-13, tl.data(), tr.data(),
                         tm.data(), ctl);
    });
}

void BM_CensoredBounds(benchmark::State& state)
{
    std::vector<double> left, right;
    sample(state, left, right);
    const int n = static_cast<int>(left.size());
    std::vector<int> exact(n);
    for (int i = 0; i < n; i++)
        exact[i] = left[i] == right[i];
    std::vector<double> t(left);
    std::sort(t.begin(), t.end());
    const double query[3] = {t[n / 4], t[n / 2], t[3 * n / 4]};
    std::vector<double> cols(qorlab::survival_outputs::count * 3);
    const qorlab::survival_outputs out = qorlab::survival_outputs::in_block(cols.data(), 3);
    qorlab::run_control ctl;
    ctl.threads = threads_of(state);
    auto call = [&] {
        qorlab::survival_bounds(n, left.data(), right.data(), exact.data(), 0.0, false, 3, query,
                                out, ctl);
    };
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        call();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // The first two stages on their own, as the driver runs them.
    std::vector<double> ul(n), ur(n), mass(n + 1);
    const auto t1 = std::chrono::steady_clock::now();
    qorlab::untie(n, left.data(), right.data(), exact.data(), 0.0, false, 1e-9, ul.data(),
                  ur.data());
    const auto t2 = std::chrono::steady_clock::now();
    qorlab::share(n, ul.data(), ur.data(), exact.data(), mass.data());
    const auto t3 = std::chrono::steady_clock::now();
    state.counters["untie"] = std::chrono::duration<double>(t2 - t1).count();
    state.counters["share"] = std::chrono::duration<double>(t3 - t2).count();
    state.counters["threads"] = ctl.threads;
    state.counters["total"] = seconds;
    state.counters["peak_MB"] = qbench::peak_mb(call);
}

void censored_args(benchmark::internal::Benchmark* b)
{
    // 7 threads: R's default on a machine of 15 processors (half of them).
    b->Args({0, 10000, 1})->Args({0, 10000, 7})->Args({1, 10000, 7})->Args({2, 10000, 7});
    b->Args({0, 100000, 7})->Args({1, 100000, 7});
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

} // namespace

BENCHMARK(BM_CensoredTurnbull)->Apply(censored_args);
BENCHMARK(BM_CensoredBounds)->Apply(censored_args);
