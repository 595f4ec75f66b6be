// Turnbull estimate at study scale, stage by stage, as the survival bounds
// driver runs it (max_iter 20000, em_tol 1e-13).
//
//   BM_PeakFlops/T            the machine's peak: independent vector adds
//                             and multiplies (no FMA, as in the library) on
//                             T threads, in GFlop/s; GAdds, vector adds
//                             alone; GGathers, indexed loads val[idx[x]]
//                             added into chains, in G terms/s
//   BM_TurnbullMixed/n/T      mixed case (qt::inspection_sample): n = 1000,
//                             2000, 4000 on 1, 2, 4, 8 and all threads, n =
//                             4000 on the default (T = -1), n = 8000 on 1
//                             thread, the default and all threads, and
//                             n = 2000, 4000, 8000 on 5 threads, n = 4000,
//                             8000 on 7
//   BM_TurnbullExact/n/T      n distinct exact values (qt::exact_sample),
//                             n = 2000 .. 20000
//   BM_SurvivalBoundsExact/n/T the whole driver on n exact values with
//                             3 decimals and 200 query points
//   BM_TurnbullMixedLoaded/n/T the mixed case with as many busy processes
//                             beside it as the machine has processors, on
//                             1 thread, the default (T = -1: half the
//                             processors) and all threads
//
// Counters: the seconds of each stage per call (em1: first EM pass; hess,
// elim, search, other: the refinement's Hessian with gradient, elimination,
// log-likelihood evaluations and the rest; fallback: the second EM pass;
// where the team eliminates a dense system while its rows are built, hess
// runs to the last row built and elim is the rest of the solve),
// the GFlop/s of the EM passes, the Hessian, the elimination and of the
// whole call (floating-point operations counted by the routine; for the
// Hessian, the element additions of its definition, sum over observations
// of c (c + 1) / 2 for c covered entries, part of which the grouped rows
// avoid, so GF_hess is an effective rate), the whole call's rate as a
// fraction of BM_PeakFlops at the same thread count, the speed-up
// over the one-thread run of the same sample, peak_MB (the growth of the
// resident set during one call), and same_bits: 1 when the masses are
// bit-identical to the one-thread run's.  A run whose bits differ is
// reported as an error.  The team's split per call: wait_em / work_em
// (the EM passes), wait_elim / work_elim (the team's dense solves, with
// the Hessian rows built meanwhile), wait_fold / work_fold (the other
// folds: Hessian rows, active lists, gradients), in seconds summed over
// the threads; thr_end, the threads the call had at its end, thr_min, the
// fewest of any of its regions (fewer than at its start when its threads
// waited more than they worked), and growths, the times per call that the
// team took threads back after a hold.
//
// The floors: Gops_* are the operations per call that the stages' sums
// cannot do without (Gops_em: one addition per covered pair in each of the
// EM update's two sums, plus its divisions; Gops_hess: the Hessian's
// additions with the columns of equal sums grouped, and Gops_grad the
// gradient's terms; Gops_elim: the multiply-subtract pairs of the
// eliminations, m^3/3 a dense solve), and floor_* the seconds they take
// at the machine's rate for their kind on the call's threads (adds alone
// for the EM and the Hessian, indexed loads for the gradient, adds and
// multiplies, two flops a pair, for the elimination).  *_of_floor is the
// floor over the stage's time: the fraction of the floor's rate reached.
// Where the team eliminates while the rows are built, the Hessian's time
// includes the elimination done meanwhile; solve_of_floor takes the two
// stages together.
//
// Only these: .build-native/qorlab_bench --benchmark_filter='Turnbull|Peak|SurvivalBounds'
#include "bench_memory.h"
#include "bench_rates.h"
#include "interval.h"
#include "turnbull_impl.h"
#include "turnbull_samples.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qbench::peak_mb;

int all_threads()
{
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 1 : static_cast<int>(h);
}

// The machine's rates per thread count, for the floors of the stages: the
// peak of independent vector adds and multiplies (no FMA, as in the
// library), of vector adds alone (the Hessian's and the EM's sums, which
// add and do not multiply; on some processors the adds have fewer pipes
// than adds and multiplies together), and of indexed loads, val[idx[x]]
// added into eight chains from tables in the first-level cache (the
// gradient's sums through the lists: two loads a term, for the load
// ports).
typedef double v4d __attribute__((vector_size(32)));

using qbench::kAdds;
using qbench::kGathers;
using qbench::kMix;
using qbench::measure_rate;
using qbench::rate_kind;

#if defined(__x86_64__)
__attribute__((target("avx2")))
#endif
double peak_kernel(long reps)
{
    v4d a[8], m = {1.0000001, 1.0000001, 1.0000001, 1.0000001},
              c = {1e-9, 1e-9, 1e-9, 1e-9};
    for (int j = 0; j < 8; j++) a[j] = v4d{1.0 + j, 2.0 + j, 3.0 + j, 4.0 + j};
    for (long r = 0; r < reps; r++)
        for (int j = 0; j < 8; j++) {
            a[j] = a[j] * m;
            a[j] = a[j] + c;
        }
    double s = 0.0;
    for (int j = 0; j < 8; j++) s += a[j][0] + a[j][1] + a[j][2] + a[j][3];
    return s;
}

#if defined(__x86_64__)
__attribute__((target("avx2")))
#endif
double add_kernel(long reps)
{
    v4d a[12], c = {1e-9, 1e-9, 1e-9, 1e-9};
    for (int j = 0; j < 12; j++) a[j] = v4d{1.0 + j, 2.0 + j, 3.0 + j, 4.0 + j};
    for (long r = 0; r < reps; r++)
        for (int j = 0; j < 12; j++) a[j] = a[j] + c;
    double s = 0.0;
    for (int j = 0; j < 12; j++) s += a[j][0] + a[j][1] + a[j][2] + a[j][3];
    return s;
}

double gather_kernel(long reps)
{
    const int len = 2048;
    std::vector<double> val(len);
    std::vector<int> idx(len);
    std::mt19937 gen(7);
    for (int x = 0; x < len; x++) {
        val[x] = 1e-9 * (x + 1);
        idx[x] = static_cast<int>(gen() % len);
    }
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (long r = 0; r < reps; r++)
        for (int x = 0; x < len; x += 8)
            for (int j = 0; j < 8; j++) s[j] = s[j] + val[idx[x + j]];
    return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}

} // namespace

// Operations per second (flops, or terms for kGathers) on `threads` threads.
double qbench::measure_rate(rate_kind kind, int threads)
{
    const long reps = kind == kGathers ? 100000 : 20000000;
    std::vector<double> sink(threads);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> team;
    for (int t = 0; t < threads; t++)
        team.emplace_back([&sink, t, reps, kind] {
            sink[t] = kind == kMix ? peak_kernel(reps) : kind == kAdds ? add_kernel(reps)
                                                                       : gather_kernel(reps);
        });
    for (auto& th : team) th.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(sink.data());
    const double per_rep = kind == kMix ? 64.0 : kind == kAdds ? 48.0 : 2048.0;
    return per_rep * static_cast<double>(reps) * threads / s;
}

namespace {

double measure_peak(int threads)
{
    return measure_rate(kMix, threads) / 1e9;
}

std::map<std::pair<int, int>, double>& rates()
{
    static std::map<std::pair<int, int>, double> p;
    return p;
}

double rate_for(rate_kind kind, int threads)
{
    auto it = rates().find({kind, threads});
    if (it != rates().end()) return it->second;
    const double p = measure_rate(kind, threads);
    rates()[{kind, threads}] = p;
    return p;
}

double peak_for(int threads)
{
    return rate_for(kMix, threads) / 1e9;
}

void BM_PeakFlops(benchmark::State& state)
{
    const int T = state.range(0) == 0 ? all_threads() : static_cast<int>(state.range(0));
    double p = 0.0;
    for (auto _ : state) p = measure_peak(T);
    rates()[{kMix, T}] = p * 1e9;
    state.counters["threads"] = T;
    state.counters["GFlops"] = p;
    state.counters["GAdds"] = rate_for(kAdds, T) / 1e9;
    state.counters["GGathers"] = rate_for(kGathers, T) / 1e9;
}

// One-thread reference of each sample: time and masses.
struct Baseline {
    double seconds = 0.0;
    std::vector<double> mass;
};

std::map<std::pair<int, int>, Baseline>& baselines()
{
    static std::map<std::pair<int, int>, Baseline> b;
    return b;
}

// As many busy processes as processors while it lives (each a loop).
class busy_processes {
public:
    busy_processes()
    {
        for (int i = 0; i < all_threads(); i++) {
            const pid_t p = fork();
            if (p == 0)
                for (volatile unsigned long x = 0;; x = x + 1) {}
            if (p > 0) pids_.push_back(p);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~busy_processes()
    {
        for (pid_t p : pids_) kill(p, SIGKILL);
        for (pid_t p : pids_) waitpid(p, nullptr, 0);
    }
    busy_processes(const busy_processes&) = delete;
    busy_processes& operator=(const busy_processes&) = delete;

private:
    std::vector<pid_t> pids_;
};

void run_turnbull(benchmark::State& state, int kind, const std::vector<double>& left,
                  const std::vector<double>& right)
{
    const int n = static_cast<int>(left.size());
    const int T = state.range(1) == 0    ? all_threads()
                  : state.range(1) < 0 ? qorlab::default_thread_count()
                                       : static_cast<int>(state.range(1));
    std::vector<double> tl(n), tr(n), tm(n);
    const int max_iter = 20000;
    const double em_tol = 1e-13;
    int n_tb = 0;
    qorlab::run_control ctl;
    ctl.threads = T;
    qorlab::tb::stage_profile sum;
    double seconds = 0.0;
    long calls = 0;
    double split[2][qorlab::worker_team::kKinds] = {};
    int thr_end = T, thr_min = T;
    double growths = 0.0;
    for (auto _ : state) {
        qorlab::worker_team crew(qorlab::usable_threads(T));
        ctl.workers = &crew;
        qorlab::tb::stage_profile prof;
        qorlab::tb::options opt;
        opt.prof = &prof;
        const auto t0 = std::chrono::steady_clock::now();
        n_tb = qorlab::turnbull_with(n, left.data(), right.data(), max_iter, em_tol, tl.data(),
                                     tr.data(), tm.data(), ctl, opt)
                   .count;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        calls++;
        for (int k = 0; k < qorlab::worker_team::kKinds; k++) {
            split[0][k] += crew.waited(k);
            split[1][k] += crew.worked(k);
        }
        thr_end = crew.threads();
        if (crew.fewest() > 0 && crew.fewest() < thr_min) thr_min = crew.fewest();
        growths += static_cast<double>(crew.growths());
        ctl.workers = nullptr;
        sum.first_em += prof.first_em;
        sum.hessian += prof.hessian;
        sum.elimination += prof.elimination;
        sum.line_search += prof.line_search;
        sum.refine_other += prof.refine_other;
        sum.fallback += prof.fallback;
        sum.flops_em += prof.flops_em;
        sum.flops_hessian += prof.flops_hessian;
        sum.flops_elimination += prof.flops_elimination;
        sum.flops_line_search += prof.flops_line_search;
        sum.ops_hessian += prof.ops_hessian;
        sum.ops_gradient += prof.ops_gradient;
        sum.ops_elimination += prof.ops_elimination;
        sum.refinement = prof.refinement;
        sum.largest_system = prof.largest_system;
        sum.threads = prof.threads;
        sum.banded_solves = prof.banded_solves;
        sum.dense_solves = prof.dense_solves;
        sum.iterations = prof.iterations;
        sum.em_updates_first = prof.em_updates_first;
        sum.em_updates_fallback = prof.em_updates_fallback;
    }
    const double c = static_cast<double>(calls);
    const double per_call = seconds / c;
    auto& ctr = state.counters;
    ctr["threads"] = sum.threads;
    ctr["thr_end"] = thr_end;
    ctr["thr_min"] = thr_min;
    ctr["growths"] = growths / static_cast<double>(calls);
    const struct {
        const char* name;
        int k;
    } kinds[] = {{"em", qorlab::worker_team::kEmPass},
                 {"elim", qorlab::worker_team::kElimination},
                 {"fold", qorlab::worker_team::kFold}};
    for (const auto& kd : kinds) {
        ctr[std::string("wait_") + kd.name] = split[0][kd.k] / c;
        ctr[std::string("work_") + kd.name] = split[1][kd.k] / c;
    }
    ctr["em1"] = sum.first_em / c;
    ctr["hess"] = sum.hessian / c;
    ctr["elim"] = sum.elimination / c;
    ctr["search"] = sum.line_search / c;
    ctr["other"] = sum.refine_other / c;
    ctr["fallback"] = sum.fallback / c;
    ctr["refined"] = sum.refinement == qorlab::tb::refine_end::refined;
    // How the refinement ended (the last call's; every call fits the same sample).
    state.SetLabel(std::string("refine ") + qorlab::tb::refine_end_name(sum.refinement));
    ctr["m_max"] = sum.largest_system;
    ctr["banded"] = sum.banded_solves > 0;
    ctr["iterations"] = static_cast<double>(sum.iterations);
    ctr["solves"] = static_cast<double>(sum.dense_solves + sum.banded_solves);
    ctr["em_updates"] = static_cast<double>(sum.em_updates_first + sum.em_updates_fallback);
    auto rate = [](double flops, double s) { return s > 0.0 ? flops / s / 1e9 : 0.0; };
    ctr["GF_em"] = rate(sum.flops_em, sum.first_em + sum.fallback);
    ctr["GF_hess"] = rate(sum.flops_hessian, sum.hessian);
    ctr["GF_elim"] = rate(sum.flops_elimination, sum.elimination);
    const double total_flops =
        sum.flops_em + sum.flops_hessian + sum.flops_elimination + sum.flops_line_search;
    ctr["GF_total"] = rate(total_flops, seconds);
    ctr["of_peak"] = rate(total_flops, seconds) / peak_for(sum.threads);
    ctr["candidates"] = n_tb;
    // The floors: each stage's operations at the machine's rate for their
    // kind on the call's threads, and the stage's time against it.  The
    // rates are measured again right after the calls, so that a shared
    // machine's load weighs on both alike.
    const double adds = measure_rate(kAdds, sum.threads), mix = measure_rate(kMix, sum.threads),
                 gathers = measure_rate(kGathers, sum.threads);
    const long updates = sum.em_updates_first + sum.em_updates_fallback;
    const double em_ops = sum.flops_em;
    const double floor_em1 =
        updates > 0 ? em_ops * static_cast<double>(sum.em_updates_first) / updates / adds : 0.0;
    const double floor_fb =
        updates > 0 ? em_ops * static_cast<double>(sum.em_updates_fallback) / updates / adds
                    : 0.0;
    const double floor_hess = sum.ops_hessian / adds + sum.ops_gradient / gathers;
    const double floor_elim = 2.0 * sum.ops_elimination / mix;
    auto of_floor = [](double fl, double s) { return s > 0.0 ? fl / s : 0.0; };
    ctr["Gops_hess"] = sum.ops_hessian / c / 1e9;
    ctr["Gops_grad"] = sum.ops_gradient / c / 1e9;
    ctr["Gops_elim"] = sum.ops_elimination / c / 1e9;
    ctr["Gops_em"] = em_ops / c / 1e9;
    ctr["floor_em1"] = floor_em1 / c;
    ctr["floor_fallback"] = floor_fb / c;
    ctr["floor_hess"] = floor_hess / c;
    ctr["floor_elim"] = floor_elim / c;
    ctr["em1_of_floor"] = of_floor(floor_em1, sum.first_em);
    ctr["fallback_of_floor"] = of_floor(floor_fb, sum.fallback);
    ctr["hess_of_floor"] = of_floor(floor_hess, sum.hessian);
    ctr["elim_of_floor"] = of_floor(floor_elim, sum.elimination);
    ctr["solve_of_floor"] = of_floor(floor_hess + floor_elim, sum.hessian + sum.elimination);

    Baseline& base = baselines()[{kind, n}];
    if (T == 1) {
        base.seconds = per_call;
        base.mass.assign(tm.begin(), tm.begin() + n_tb);
    }
    if (base.seconds > 0.0) {
        ctr["speedup"] = base.seconds / per_call;
        bool same = static_cast<int>(base.mass.size()) == n_tb;
        for (int k = 0; same && k < n_tb; k++)
            same = std::memcmp(&base.mass[k], &tm[k], sizeof(double)) == 0;
        ctr["same_bits"] = same;
        if (!same) state.SkipWithError("masses differ from the one-thread run");
    }
    ctr["peak_MB"] = peak_mb([&] {
        qorlab::turnbull(n, left.data(), right.data(), max_iter, em_tol, tl.data(), tr.data(),
                         tm.data(), ctl);
    });
}

void BM_TurnbullMixed(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<double> left, right;
    qt::inspection_sample(n, qt::inspection_seed(n), left, right);
    run_turnbull(state, 0, left, right);
}

void BM_TurnbullMixedLoaded(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<double> left, right;
    qt::inspection_sample(n, qt::inspection_seed(n), left, right);
    busy_processes busy;
    run_turnbull(state, 2, left, right);
}

void BM_TurnbullExact(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<double> left, right;
    qt::exact_sample(n, static_cast<unsigned>(n), left, right);
    run_turnbull(state, 1, left, right);
}

void BM_SurvivalBoundsExact(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int T = state.range(1) == 0 ? all_threads() : static_cast<int>(state.range(1));
    std::mt19937 gen(static_cast<unsigned>(n));
    std::exponential_distribution<double> E(1.0);
    std::vector<double> left(n);
    for (int i = 0; i < n; i++) left[i] = std::round(E(gen) * 1000.0) / 1000.0;
    std::vector<double> right = left;
    std::vector<int> exact(n, 1);
    const int Q = 200;
    std::vector<double> q(Q);
    for (int i = 0; i < Q; i++) q[i] = 5.0 * i / Q;
    std::vector<double> block(static_cast<std::size_t>(qorlab::survival_outputs::count) * Q);
    const qorlab::survival_outputs out =
        qorlab::survival_outputs::in_block(block.data(), static_cast<std::size_t>(Q));
    qorlab::run_control ctl;
    ctl.threads = T;
    auto call = [&] {
        qorlab::survival_bounds(n, left.data(), right.data(), exact.data(), 0.0, false, Q, q.data(),
                                out, ctl);
    };
    for (auto _ : state) call();
    state.counters["threads"] = T;
    state.counters["peak_MB"] = peak_mb(call);
}

void mixed_args(benchmark::internal::Benchmark* b)
{
    for (int n : {1000, 2000, 4000})
        for (int t : {1, 2, 4, 8, 0}) b->Args({n, t});
    b->Args({4000, -1});
    for (int t : {1, -1, 0}) b->Args({8000, t});
    // Five threads: a run pinned to five processors (taskset -c a-b).
    for (int n : {2000, 4000, 8000}) b->Args({n, 5});
    // Seven threads, the default count spelled out: a run pinned to seven
    // processors.
    for (int n : {4000, 8000}) b->Args({n, 7});
}

void exact_args(benchmark::internal::Benchmark* b)
{
    for (int n : {2000, 6000, 10000, 20000})
        for (int t : {1, 2, 4, 8, 0}) b->Args({n, t});
}

} // namespace

BENCHMARK(BM_PeakFlops)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnbullMixed)->Apply(mixed_args)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnbullMixedLoaded)->Args({2000, 1})->Args({2000, -1})->Args({2000, 0})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnbullExact)->Apply(exact_args)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SurvivalBoundsExact)->Args({2000, 0})->Args({8000, 0})->Args({20000, 0})
    ->Args({20000, 1})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
