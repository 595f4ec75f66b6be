// Timings of the first four interval pipeline stages on random samples of
// ordinary sizes: about a quarter exact points, an eighth unbounded, ties
// on a coarse grid, chained as the pipeline chains them.
#include "qorlab.h"

#include <benchmark/benchmark.h>

#include <limits>
#include <random>
#include <vector>

namespace {

// Entry i of the three vectors is one interval. exact is 1 only where right was set to left; two
// draws that happen to coincide keep exact at 0.
struct Sample {
    std::vector<double> left, right;
    std::vector<int> exact;
};

Sample sample(int n)
{
    // Seeding with n gives every benchmark of one size the same data, so their timings are
    // comparable.
    std::mt19937 gen(static_cast<unsigned>(n));
    // 401 cells times 0.25 span 0 to 100; 2000 intervals draw 4000 endpoints, so ties are certain.
    std::uniform_int_distribution<int> cell(0, 400);
    Sample s;
    for (int i = 0; i < n; i++) {
        double a = cell(gen) * 0.25, b = cell(gen) * 0.25;
        if (a > b) std::swap(a, b);
        const bool ex = gen() % 4 == 0;
        // Only non-exact intervals reach the second draw, so about 3/4 * 1/8, or 9% of all, become
        // unbounded.
        if (ex) b = a;
        else if (gen() % 8 == 0) b = std::numeric_limits<double>::infinity();
        s.left.push_back(a);
        s.right.push_back(b);
        s.exact.push_back(ex);
    }
    return s;
}

const int kShareMost = 100000;

struct Pipeline {
    int n, close, strict = 0, n_place = 0, n_query;
    double step = 0, tol = 1e-9;
    Sample s;
    std::vector<double> ul, ur, mass, pl, pr, pm, query, lo, up;
    Pipeline(int size, int close_right)
        : n(size), close(close_right), n_query(size), s(sample(size)), ul(size), ur(size),
          mass(size + 1), pl(2 * size + 1), pr(2 * size + 1), pm(2 * size + 1), query(size),
          lo(size), up(size)
    {
        for (int i = 0; i < n; i++) query[i] = i * (100.0 / n);
        untie();
        // Mass sharing of a million intervals, an eighth of them unbounded,
        // is quadratic: the large samples are placed with equal masses.
        if (n <= kShareMost)
            share();
        else
            mass.assign(n + 1, 1.0 / (n + 1.0));
        place();
    }
    void untie()
    {
        C_qor_untie(&n, s.left.data(), s.right.data(), s.exact.data(), &step, &close, &tol,
                    ul.data(), ur.data());
    }
    void share() { C_qor_share(&n, ul.data(), ur.data(), s.exact.data(), mass.data()); }
    void place()
    {
        C_qor_place(&n, ul.data(), ur.data(), s.exact.data(), mass.data(), &n_place, pl.data(),
                    pr.data(), pm.data());
    }
    void mbounds()
    {
        C_qor_mbounds(&n_place, pl.data(), pr.data(), pm.data(), &strict, &n_query,
                      query.data(), lo.data(), up.data());
    }
};

// The pipeline is built before the loop, so sampling and the constructor's stage runs are not
// timed.
void BM_Untie(benchmark::State& state)
{
    Pipeline p(static_cast<int>(state.range(0)), 1);
    for (auto _ : state) p.untie();
}
void BM_Share(benchmark::State& state)
{
    Pipeline p(static_cast<int>(state.range(0)), 1);
    for (auto _ : state) p.share();
}
void BM_Place(benchmark::State& state)
{
    Pipeline p(static_cast<int>(state.range(0)), 1);
    for (auto _ : state) p.place();
}
void BM_Mbounds(benchmark::State& state)   // n query points
{
    Pipeline p(static_cast<int>(state.range(0)), 1);
    for (auto _ : state) p.mbounds();
}

} // namespace

// A million observations: the sorts of tie-breaking and placement work in
// pieces between polls.
BENCHMARK(BM_Untie)->Arg(2000)->Arg(5000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Share)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Place)->Arg(2000)->Arg(5000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mbounds)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);
