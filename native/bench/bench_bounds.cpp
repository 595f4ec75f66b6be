// Timings of the survival bounds driver and of the two-level bounds.
//
// Study-scale samples, as survival_bounds() sees them from R (query points:
// the distinct finite ends, sorted):
//   exact/n   n exact values with 3 decimals (exponential times, many ties),
//             n = 2,000 to 20,000;
//   mixed/n   exponential event times seen at clinic visits 20 to 120 days
//             apart over a follow-up of 0.4 to 2.7 years: the event lies
//             between two visits, or after the last one (right-censored,
//             about 26%), n = 1,000, 2,000, 4,000.
//
// Reported:
//   BM_stage_<stage>/<kind>/n[/threads]  each stage but Turnbull alone:
//       untie, share, place, mbounds (query points of the call) and the
//       driver's per-query evaluation (queries), the last two on 1, 2, 4,
//       8 and all threads, with the counter `speedup` over 1 thread.  The
//       evaluation runs on a stand-in for the Turnbull estimate with the
//       estimate's candidate intervals (its cost depends only on them) and
//       equal masses, so these figures do not depend on the Turnbull stage.
//   BM_call/<kind>/n/threads  the whole survival_bounds() call, threads as
//       above, with `speedup` over 1 thread.
//   BM_peak_memory/<kind>/n  the peak resident memory of one call in a
//       fresh process (`call_MB`), of the pipeline without Turnbull
//       (`stages_MB`: untie .. mbounds and the evaluation on the stand-in),
//       and of the process doing nothing (`base_MB`), from getrusage.
//
// The figures depend on the load of the machine: compare runs made at the
// same time, and repeat them (--benchmark_repetitions).
#include "interval.h"
#include "qorlab.h"
#include "study_samples.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// The ten output columns held in out[0 .. count-1].
qorlab::survival_outputs view(std::vector<double>* out)
{
    qorlab::survival_outputs o{};
    for (int k = 0; k < qorlab::survival_outputs::count; k++) o.col[k] = out[k].data();
    return o;
}

const double kInf = std::numeric_limits<double>::infinity();

using study::Sample;

Sample make_sample(int kind, int n)
{
    return kind == 0 ? study::exact_sample(n) : study::mixed_sample(n);
}
const char* kind_name(int kind) { return kind == 0 ? "exact" : "mixed"; }

// The pipeline's intermediate arrays, and the stand-in for the Turnbull
// estimate (study_samples.h).
struct Stages {
    Sample s;
    int n, n_place = 0, n_tb = 0, nq;
    std::vector<double> ul, ur, mass, pl, pr, pm, tl, tr, tm;
    std::vector<double> out[qorlab::survival_outputs::count];

    Stages(int kind, int size)
        : s(make_sample(kind, size)), n(size), nq(static_cast<int>(s.query.size())), ul(n),
          ur(n), mass(n + 1), pl(2 * n + 1), pr(2 * n + 1), pm(2 * n + 1)
    {
        for (auto& v : out) v.resize(nq);
        untie();
        share();
        place();
        mbounds(qorlab::run_control());
        stand_in();
    }
    void untie()
    {
        double step = 0.0, tol = 1e-9;
        int close = 0;
        C_qor_untie(&n, s.left.data(), s.right.data(), s.exact.data(), &step, &close, &tol,
                    ul.data(), ur.data());
    }
    void share() { C_qor_share(&n, ul.data(), ur.data(), s.exact.data(), mass.data()); }
    void place()
    {
        C_qor_place(&n, ul.data(), ur.data(), s.exact.data(), mass.data(), &n_place, pl.data(),
                    pr.data(), pm.data());
    }
    void mbounds(const qorlab::run_control& ctl)
    {
        qorlab::mbounds(n_place, pl.data(), pr.data(), pm.data(), false, nq, s.query.data(),
                        out[qorlab::survival_outputs::lower_mass].data(),
                        out[qorlab::survival_outputs::upper_mass].data(), ctl);
    }
    void queries(const qorlab::run_control& ctl)
    {
        qorlab::bounds_at_queries(n, ul.data(), ur.data(), n_tb, tl.data(), tr.data(), tm.data(),
                                  nq, s.query.data(), view(out), ctl);
    }
    void stand_in()
    {
        const study::Candidates c = study::candidates(ul, ur);
        tl = c.left;
        tr = c.right;
        tm = c.mass;
        n_tb = static_cast<int>(tl.size());
    }
};

int all_threads()
{
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? static_cast<int>(h) : 1;
}

qorlab::run_control threads(int t)
{
    qorlab::run_control ctl;
    ctl.threads = t > 0 ? t : all_threads();
    return ctl;
}

double seconds_of(const std::function<void()>& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Time on 1 thread, once per benchmark family and size (best of `reps`).
double one_thread_seconds(const std::string& key, int reps, const std::function<void()>& f)
{
    static std::map<std::string, double> cache;
    const auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    double best = kInf;
    for (int r = 0; r < reps; r++) best = std::min(best, seconds_of(f));
    cache[key] = best;
    return best;
}

Stages& stages(int kind, int n)
{
    static std::map<std::pair<int, int>, Stages*> cache;
    Stages*& p = cache[{kind, n}];
    if (p == nullptr) p = new Stages(kind, n);
    return *p;
}

void set_label(benchmark::State& state, const Stages& st)
{
    state.SetLabel(std::string(kind_name(static_cast<int>(state.range(0)))) +
                   " n_query=" + std::to_string(st.nq) + " n_place=" +
                   std::to_string(st.n_place) + " n_tb=" + std::to_string(st.n_tb));
}

void BM_stage_untie(benchmark::State& state)
{
    Stages& st = stages(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) st.untie();
    set_label(state, st);
}
void BM_stage_share(benchmark::State& state)
{
    Stages& st = stages(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) st.share();
    set_label(state, st);
}
void BM_stage_place(benchmark::State& state)
{
    Stages& st = stages(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) st.place();
    set_label(state, st);
}

template <void (Stages::*Stage)(const qorlab::run_control&)>
void threaded_stage(benchmark::State& state, const char* name)
{
    const int kind = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    Stages& st = stages(kind, n);
    const qorlab::run_control ctl = threads(static_cast<int>(state.range(2)));
    const double t1 = one_thread_seconds(std::string(name) + kind_name(kind) + std::to_string(n),
                                         3, [&] { (st.*Stage)(threads(1)); });
    (st.*Stage)(ctl);   // the runtime starts the threads of a new team size once
    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        (st.*Stage)(ctl);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["threads"] = ctl.threads;
    state.counters["speedup"] = t1 / (total / static_cast<double>(state.iterations()));
    set_label(state, st);
}
void BM_stage_mbounds(benchmark::State& state) { threaded_stage<&Stages::mbounds>(state, "mb"); }
void BM_stage_queries(benchmark::State& state) { threaded_stage<&Stages::queries>(state, "q"); }

// One whole call.
void survival_bounds_call(Sample& s, const qorlab::run_control& ctl, std::vector<double>* out)
{
    qorlab::survival_bounds(s.n(), s.left.data(), s.right.data(), s.exact.data(), 0.0, false,
                            static_cast<int>(s.query.size()), s.query.data(), view(out), ctl);
}

void BM_call(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    Sample s = make_sample(kind, n);
    std::vector<double> out[qorlab::survival_outputs::count];
    for (auto& v : out) v.resize(s.query.size());
    const qorlab::run_control ctl = threads(static_cast<int>(state.range(2)));
    const double t1 = one_thread_seconds(std::string("call") + kind_name(kind) + std::to_string(n),
                                         1, [&] { survival_bounds_call(s, threads(1), out); });
    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        survival_bounds_call(s, ctl, out);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(out[0].data());
    }
    state.counters["threads"] = ctl.threads;
    state.counters["speedup"] = t1 / (total / static_cast<double>(state.iterations()));
    state.SetLabel(std::string(kind_name(kind)) + " n_query=" + std::to_string(s.query.size()));
}

// Peak memory.  The benchmark program starts itself again with
// QORLAB_BENCH_PEAK="<what> <kind> <n>" in the environment; the static
// object below then does that one piece of work, prints its peak resident
// set size in kB and ends the process before the benchmarks start.
long peak_kb_self()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

struct peak_child {
    peak_child()
    {
        const char* job = std::getenv("QORLAB_BENCH_PEAK");
        if (job == nullptr) return;
        char what[16] = "";
        int kind = 0, n = 0;
        if (std::sscanf(job, "%15s %d %d", what, &kind, &n) != 3) _exit(2);
        if (std::strcmp(what, "call") == 0) {
            Sample s = make_sample(kind, n);
            std::vector<double> out[qorlab::survival_outputs::count];
            for (auto& v : out) v.resize(s.query.size());
            survival_bounds_call(s, threads(1), out);
        } else if (std::strcmp(what, "stages") == 0) {
            Stages st(kind, n);
            st.queries(threads(1));
        }
        std::printf("%ld\n", peak_kb_self());
        std::fflush(stdout);
        _exit(0);
    }
} const run_peak_child;

// Peak of a child doing `what` on the sample, in MB; NaN when it failed.
double child_peak_mb(const char* what, int kind, int n)
{
    char job[64];
    std::snprintf(job, sizeof job, "QORLAB_BENCH_PEAK=%s %d %d", what, kind, n);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QORLAB_BENCH_PEAK=", 18) != 0) env.push_back(*e);
    env.push_back(job);
    env.push_back(nullptr);
    int fd[2];
    if (pipe(fd) != 0) return std::nan("");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd[1], 1);
        close(fd[0]);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        execve(self, argv, env.data());
        _exit(127);
    }
    close(fd[1]);
    char buf[64] = "";
    const ssize_t got = read(fd[0], buf, sizeof buf - 1);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nan("");
    return std::atof(buf) / 1024.0;
}

void BM_peak_memory(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    double call = 0, stages_mb = 0, base = 0;
    for (auto _ : state) {
        call = child_peak_mb("call", kind, n);
        stages_mb = child_peak_mb("stages", kind, n);
        base = child_peak_mb("none", kind, n);
    }
    state.counters["call_MB"] = call;
    state.counters["stages_MB"] = stages_mb;
    state.counters["base_MB"] = base;
    state.SetLabel(kind_name(kind));
}

// Arguments: kind (0 exact, 1 mixed), n, and for the threaded ones the
// thread count (0 = all).
const int kExact[] = {2000, 5000, 10000, 20000};
const int kMixed[] = {1000, 2000, 4000};
const int kThreads[] = {1, 2, 4, 8, 0};

void sizes(benchmark::internal::Benchmark* b)
{
    for (int n : kExact) b->Args({0, n});
    for (int n : kMixed) b->Args({1, n});
}
void sizes_threads(benchmark::internal::Benchmark* b)
{
    for (int n : kExact)
        for (int t : kThreads) b->Args({0, n, t});
    for (int n : kMixed)
        for (int t : kThreads) b->Args({1, n, t});
}

BENCHMARK(BM_stage_untie)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stage_share)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stage_place)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stage_mbounds)->Apply(sizes_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_stage_queries)->Apply(sizes_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_call)->Apply(sizes_threads)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MinTime(0.1);
BENCHMARK(BM_peak_memory)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(1);

// The driver at ordinary sizes (inspected sample, n query points) and the
// two-level bounds.
struct Inspected {
    std::vector<double> left, right;
    std::vector<int> exact;
};

Inspected inspected_sample(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::exponential_distribution<double> event(1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Inspected s{std::vector<double>(n), std::vector<double>(n), std::vector<int>(n, 0)};
    for (int i = 0; i < n; i++) {
        const double t = event(gen);
        if (u(gen) < 0.2) {   // censored at an inspection before the event
            s.left[i] = std::floor(t * u(gen) * 10.0) / 10.0;
            s.right[i] = kInf;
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
    Inspected s = inspected_sample(n, 17);
    int Q = n;
    std::vector<double> q(Q);
    for (int i = 0; i < Q; i++) q[i] = 4.0 * i / Q;
    std::vector<double> out[qorlab::survival_outputs::count];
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
