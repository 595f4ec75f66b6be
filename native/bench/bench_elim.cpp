// The dense elimination of the refinement's Newton system on its own.
//
//   BM_ElimFloor/T       the rate of independent vector multiplies and
//                        subtracts (no FMA, as in the library), y = y - x * f
//                        on T threads, in GFlop/s: the floor of the
//                        elimination is its m^3/3 multiply-subtract pairs at
//                        this rate
//   BM_Eliminate/m/T     one solve of a dense symmetric system of m entries
//                        (the solver the refinement calls: on the calling
//                        thread for T = 1, else on a team of T threads),
//                        m = 728 and 1839, the largest systems of the mixed
//                        samples n = 4000 and 8000
//   BM_EliminateSlowMember/m/T  the same with thread 1 of the team asleep
//                        for 1 ms at every piece of work it takes and
//                        every wait (worker_team's test hook): the other
//                        threads carry the solve
//
// The systems have the shape of the refinement's Hessians: H_ab = -(sum of
// 1 / P^2 over the observations that cover both a and b), for random
// intervals of candidates, about a quarter of them running to the last
// candidate (right-censored), so that H is dense, negative definite and
// its rows are swapped now and then.
//
// Counters: GFlops (2 m^3 / 3 over the time of a solve), of_floor (that
// rate over BM_ElimFloor at the same thread count: 1 would be the floor),
// floor_ms (the floor's time).
//
// Only these: qorlab_bench --benchmark_filter='Elim'
#include "turnbull_impl.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

typedef double v4d __attribute__((vector_size(32)));

// Seven independent pairs of chains, four lanes each: x = x * f, then
// y = y - x (the multiply and the subtract of an update, each on its own
// chain so that neither waits for the other's latency).
#if defined(__x86_64__)
__attribute__((target("avx2")))
#endif
double floor_chains(long steps)
{
    const v4d f = {0.999999, 0.999999, 0.999999, 0.999999};
    v4d x[7], y[7];
    for (int j = 0; j < 7; j++) {
        x[j] = v4d{1e-7 * j, 2e-7, 3e-7, 4e-7};
        y[j] = v4d{1.0, 2.0, 3.0, 4.0 + j};
    }
    for (long s = 0; s < steps; s++) {
        for (int j = 0; j < 7; j++) {
            x[j] = x[j] * f;
            y[j] = y[j] - x[j];
        }
    }
    double out = 0.0;
    for (int j = 0; j < 7; j++)
        for (int l = 0; l < 4; l++) out = out + y[j][l];
    return out;
}

double floor_rate(int threads)
{
    static std::map<int, double> known;
    auto it = known.find(threads);
    if (it != known.end()) return it->second;
    const long steps = 20000000;
    std::vector<double> sink(threads);
    std::vector<std::thread> team;
    const auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; t++)
        team.emplace_back([&sink, t, steps] { sink[t] = floor_chains(steps); });
    for (auto& th : team) th.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(sink.data());
    const double rate = 7.0 * 4.0 * 2.0 * static_cast<double>(steps) * threads / s / 1e9;
    known[threads] = rate;
    return rate;
}

// The threads of argument `arg`: 0 stands for every processor.
int threads_of(const benchmark::State& state, int arg)
{
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    return state.range(arg) == 0 ? (all > 0 ? all : 1) : static_cast<int>(state.range(arg));
}

void BM_ElimFloor(benchmark::State& state)
{
    const int T = threads_of(state, 0);
    double rate = 0.0;
    for (auto _ : state) rate = floor_rate(T);
    state.counters["threads"] = T;
    state.counters["GFlops"] = rate;
}

// A Hessian of m candidates from 4 m random covering ranges [lo, hi] and
// one range [a, a] for each candidate a (no two candidates are covered by
// the same ranges, so H is not singular):
// W[lo][hi] collects 1 / P^2 of each range, and H_ab (a <= b) is the sum
// of W[lo][hi] over lo <= a, hi >= b, by running sums.
std::vector<double> coverage_hessian(int m, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    const std::size_t mm = static_cast<std::size_t>(m);
    std::vector<double> W(mm * mm, 0.0);
    for (int i = 0; i < 4 * m; i++) {
        const int lo = static_cast<int>(U(gen) * m);
        const int hi = U(gen) < 0.25 ? m - 1 : std::min(m - 1, lo + static_cast<int>(U(gen) * 40));
        const double P = 0.5 / m + U(gen) * 20.0 / m;
        W[lo * mm + hi] += 1.0 / (P * P);
    }
    for (int a = 0; a < m; a++) W[a * mm + a] += 0.25 * m * m * (1.0 + U(gen));
    // S[a][b] = sum over lo <= a and hi >= b.
    for (int a = 0; a < m; a++)
        for (int b = m - 2; b >= 0; b--) W[a * mm + b] += W[a * mm + b + 1];
    for (int a = 1; a < m; a++)
        for (int b = 0; b < m; b++) W[a * mm + b] += W[(a - 1) * mm + b];
    std::vector<double> H(mm * mm);
    for (int a = 0; a < m; a++)
        for (int b = a; b < m; b++) H[a * mm + b] = H[b * mm + a] = -W[a * mm + b];
    return H;
}

// One solve of m entries on T threads a round; `slow` seconds: thread 1
// of the team sleeps that long at every piece of work it takes and every
// wait (the test hook of worker_team), as if the system took it off its
// processor.
void eliminate(benchmark::State& state, double slow)
{
    const int m = static_cast<int>(state.range(0));
    const int T = threads_of(state, 1);
    const std::vector<double> H0 = coverage_hessian(m, 7u + static_cast<unsigned>(m));
    std::vector<double> rhs(m);
    for (int r = 0; r < m; r++) rhs[r] = (r % 3 == 0 ? 1.0 : -0.5) * m;
    qorlab::worker_team crew(qorlab::usable_threads(T));
    crew.set_adapt(false);
    crew.delay_for_tests(1, slow);
    qorlab::tb::fold_context fc;
    fc.threads = qorlab::usable_threads(T);
    fc.crew = &crew;
    std::vector<double> H = H0, d = rhs;
    std::vector<int> ext(m);
    double seconds = 0.0;
    long solves = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        H = H0;
        d = rhs;
        state.ResumeTiming();
        qorlab::tb::newton_system sys;
        sys.m = m;
        sys.H = H.data();
        sys.symmetric = true;
        const auto t0 = std::chrono::steady_clock::now();
        ok = qorlab::tb::newton_solve(sys, d.data(), ext.data(), fc, nullptr) && ok;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        solves++;
    }
    if (!ok) state.SkipWithError("the system was not solved");
    const double flops = 2.0 * m * static_cast<double>(m) * m / 3.0;
    const double rate = flops / (seconds / static_cast<double>(solves)) / 1e9;
    state.counters["threads"] = fc.threads;
    state.counters["GFlops"] = rate;
    state.counters["of_floor"] = rate / floor_rate(fc.threads);
    state.counters["floor_ms"] = 1e3 * flops / (floor_rate(fc.threads) * 1e9);
}

void BM_Eliminate(benchmark::State& state)
{
    eliminate(state, 0.0);
}

void BM_EliminateSlowMember(benchmark::State& state)
{
    eliminate(state, 1e-3);
}

void elim_args(benchmark::internal::Benchmark* b)
{
    for (int m : {728, 1839})
        for (int t : {1, 2, 3, 4, 5, 7, 15}) b->Args({m, t});
}

} // namespace

BENCHMARK(BM_ElimFloor)->Arg(1)->Arg(7)->Arg(0)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Eliminate)->Apply(elim_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EliminateSlowMember)->Args({1839, 5})->UseRealTime()->Unit(benchmark::kMillisecond);
