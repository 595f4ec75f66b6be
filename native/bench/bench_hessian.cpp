// The dense Hessian's rows on their own, on one thread: the refinement's
// first Hessian of the mixed sample (qt::inspection_sample, as in
// BM_TurnbullMixed): the candidates and the masses of the first EM pass,
// the initial active list (masses above 1e-10 of the largest), the
// probabilities and h_i = -1/P_i^2 under those masses.
//
//   BM_HessianRows/n/T        every row of H (the units of hessian_rows:
//                             grouped rows, their fill and the mirror), the
//                             units dealt in turn to T of its threads, all
//                             run here (T > 1: each thread's list of
//                             observations moves over the others' rows, as
//                             on a team)
//   BM_HessianKernel/n/k      the rows' suffix sums alone
//                             (group_suffix_sums_with on each row's
//                             observations, columns and groups, found
//                             beforehand), k = 0 the AVX-512 kernel (skipped
//                             where there is none), 1 the portable one
//
// Counters: m, the active entries; Gops, the grouped additions of one
// Hessian (what the sums cannot do without); Gops_s, those per second;
// GAdds, the machine's rate of vector adds on one thread (BM_PeakFlops'
// kernel), the mean of a measure before the timed loop and one after;
// of_adds = Gops_s / GAdds.
//
// Only these: qorlab_bench --benchmark_filter='Hessian|PeakFlops/1/'
#include "bench_rates.h"
#include "turnbull_active.h"
#include "turnbull_derivs.h"
#include "turnbull_impl.h"
#include "turnbull_samples.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

namespace {

namespace tb = qorlab::tb;

// The stop check of the fixture's call: stops the call where the
// refinement begins, so that it returns with the candidates and the masses
// of the first EM pass.
qorlab::stop_check* g_stop = nullptr;
void stop_at_refinement(qorlab::progress_record& rec, bool)
{
    if (rec.what == qorlab::stage::turnbull_refine && g_stop != nullptr) g_stop->request();
}

struct hessian_fixture {
    int n = 0, count = 0, m = 0;
    std::vector<int> lo, hi, by_len, active;
    std::vector<double> hv;
    tb::ActiveCover ac;
    tb::fold_context fc;
};

std::unique_ptr<hessian_fixture> make_fixture(int n)
{
    std::unique_ptr<hessian_fixture> f(new hessian_fixture);
    f->n = n;
    std::vector<double> left, right;
    qt::inspection_sample(n, qt::inspection_seed(n), left, right);
    std::vector<double> tl(n, qt::kNaN), tr(n), w(n);
    {
        qorlab::stop_check stop(nullptr, &stop_at_refinement);
        g_stop = &stop;
        qorlab::run_control ctl;
        ctl.threads = qorlab::default_thread_count();
        ctl.stop = &stop;
        tb::options opt;
        qorlab::turnbull_with(n, left.data(), right.data(), 20000, 1e-13, tl.data(), tr.data(),
                              w.data(), ctl, opt);
        g_stop = nullptr;
    }
    int count = 0;
    while (count < n && !std::isnan(tl[count])) count++;
    f->count = count;
    // The working right ends (unbounded ends at the ceiling, as the
    // candidates still hold them) and the covering ranges.
    double M = 0.0;
    for (int i = 0; i < n; i++) {
        if (left[i] > M) M = left[i];
        if (std::isfinite(right[i]) && right[i] > M) M = right[i];
    }
    f->lo.resize(n);
    f->hi.resize(n);
    f->by_len.resize(n);
    long long pairs = 0;
    for (int i = 0; i < n; i++) {
        const double ri = std::isfinite(right[i]) ? right[i] : 3.0 * M + 1.0;
        f->lo[i] = static_cast<int>(std::lower_bound(tl.begin(), tl.begin() + count, left[i]) -
                                    tl.begin());
        f->hi[i] =
            static_cast<int>(std::upper_bound(tr.begin(), tr.begin() + count, ri) - tr.begin());
        if (f->lo[i] < f->hi[i]) pairs += f->hi[i] - f->lo[i];
        f->by_len[i] = i;
    }
    const tb::Coverage cv{n, count, f->lo.data(), f->hi.data(), f->by_len.data(), pairs};
    double pmax = 0.0;
    for (int k = 0; k < count; k++)
        if (w[k] > pmax) pmax = w[k];
    std::vector<double> wa;
    for (int k = 0; k < count; k++)
        if (w[k] > 1e-10 * pmax) {
            f->active.push_back(k);
            wa.push_back(w[k]);
        }
    f->m = static_cast<int>(f->active.size());
    if (!tb::build_active_cover(cv, f->active.data(), f->m, count, f->ac, f->fc))
        return nullptr;
    std::vector<double> P(n), g(f->m), ginv(n);
    f->hv.assign(n, 0.0);
    tb::active_sums(n, wa.data(), f->ac, P.data(), f->fc);
    tb::gradient(n, P.data(), f->ac, g.data(), f->hv.data(), ginv.data(), f->fc);
    return f;
}

const hessian_fixture* fixture(int n)
{
    static std::map<int, std::unique_ptr<hessian_fixture>> made;
    auto it = made.find(n);
    if (it == made.end()) it = made.emplace(n, make_fixture(n)).first;
    return it->second.get();
}

// The counters of a run: `ops` grouped additions in `seconds`, against
// the add rate measured before the timed loop (`before`) and after it.
void report(benchmark::State& state, const hessian_fixture& f, double ops, double seconds,
            double before)
{
    const double rate = seconds > 0.0 ? ops / seconds : 0.0;
    const double adds = 0.5 * (before + qbench::measure_rate(qbench::kAdds, 1));
    auto& ctr = state.counters;
    ctr["m"] = f.m;
    ctr["Gops"] = ops / static_cast<double>(state.iterations()) / 1e9;
    ctr["Gops_s"] = rate / 1e9;
    ctr["GAdds"] = adds / 1e9;
    ctr["of_adds"] = rate / adds;
}

void BM_HessianRows(benchmark::State& state)
{
    const hessian_fixture* f = fixture(static_cast<int>(state.range(0)));
    if (f == nullptr) {
        state.SkipWithError("no memory for the fixture");
        return;
    }
    const int m = f->m;
    std::vector<double> H(static_cast<std::size_t>(m) * m);
    double ops = 0.0, seconds = 0.0;
    const double before = qbench::measure_rate(qbench::kAdds, 1);
    for (auto _ : state) {
        const double t0 = qorlab::team_clock();
        const int T = static_cast<int>(state.range(1));
        tb::hessian_rows rows(f->n, m, f->ac, f->hv.data(), H.data(), T, true);
        for (int u = 0; u < rows.units(); u++)
            rows.build_unit(u, u % T);
        seconds += qorlab::team_clock() - t0;
        ops += rows.ops();
        benchmark::DoNotOptimize(H.data());
    }
    report(state, *f, ops, seconds, before);
}


// Each grouped row's observations, columns and groups, gathered once.
struct row_terms {
    std::vector<int> obs, col, gid, len, q;
    double ops = 0.0;
    int longest = 0, most = 0;
};

const row_terms& terms_of(const hessian_fixture& f)
{
    static std::map<const hessian_fixture*, row_terms> made;
    auto it = made.find(&f);
    if (it != made.end()) return it->second;
    row_terms& rt = made[&f];
    std::vector<double> H(1);
    tb::hessian_rows rows(f.n, f.m, f.ac, f.hv.data(), H.data(), 1, false);
    for (int a = 0; a < f.m; a++) {
        int top, len;
        const int q = rows.grouped ? rows.row_terms(a, 0, &top, &len) : -1;
        if (q < 0) continue;
        rt.obs.insert(rt.obs.end(), rows.obs_of(0), rows.obs_of(0) + len);
        rt.col.insert(rt.col.end(), rows.cols_of(0), rows.cols_of(0) + len);
        rt.gid.insert(rt.gid.end(), rows.gid_of(0), rows.gid_of(0) + f.m);
        rt.len.push_back(len);
        rt.q.push_back(q);
        for (int x = 0; x < len; x++)
            rt.ops += q - rows.gid_of(0)[rows.cols_of(0)[x]];
        rt.longest = std::max(rt.longest, len);
        rt.most = std::max(rt.most, q);
    }
    return rt;
}

void BM_HessianKernel(benchmark::State& state)
{
    const hessian_fixture* f = fixture(static_cast<int>(state.range(0)));
    const tb::kernel_choice k =
        state.range(1) == 0 ? tb::kernel_choice::wide : tb::kernel_choice::portable;
    if (f == nullptr) {
        state.SkipWithError("no memory for the fixture");
        return;
    }
    const row_terms& rt = terms_of(*f);
    std::vector<double> h(rt.longest), acc(rt.most);
    std::vector<int> gj(rt.longest);
    if (!tb::group_suffix_sums_with(k, nullptr, nullptr, nullptr, nullptr, 0, 0, acc.data(),
                                    h.data(), gj.data())) {
        state.SkipWithError("kernel not available here");
        return;
    }
    double ops = 0.0, seconds = 0.0;
    const double before = qbench::measure_rate(qbench::kAdds, 1);
    for (auto _ : state) {
        const double t0 = qorlab::team_clock();
        std::size_t at = 0;
        for (std::size_t r = 0; r < rt.len.size(); r++) {
            tb::group_suffix_sums_with(k, f->hv.data(), rt.obs.data() + at,
                                       rt.gid.data() + r * static_cast<std::size_t>(f->m),
                                       rt.col.data() + at, rt.len[r], rt.q[r], acc.data(),
                                       h.data(), gj.data());
            at += static_cast<std::size_t>(rt.len[r]);
        }
        seconds += qorlab::team_clock() - t0;
        ops += rt.ops;
        benchmark::DoNotOptimize(acc.data());
    }
    report(state, *f, ops, seconds, before);
}

} // namespace

BENCHMARK(BM_HessianRows)
    ->Args({4000, 1})->Args({4000, 4})->Args({4000, 7})->Args({8000, 1})->Args({8000, 4})
   ->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HessianKernel)->Args({4000, 0})->Args({4000, 1})->Args({8000, 0})->Args({8000, 1})
    ->UseRealTime()->Unit(benchmark::kMillisecond);
