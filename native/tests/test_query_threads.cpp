// The per-query sums of the cumulative mass bounds and of the survival
// bounds driver on several threads: bit for bit the plain transcriptions
// for 1, 2, 3 and 8 threads, on rows in placement order, in no order, with
// NaN and signed-zero keys and ties, and on query points in any order;
// on the benchmark samples (study_samples.h); and a stop request, before or
// during the call, that ends the call without a deadlock.
#include "interval.h"
#include "ref_bounds.h"
#include "ref_stages.h"
#include "study_samples.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace {

const double inf = qt::kInf;
const double NaN = qt::kNaN;
const int kThreads[] = {1, 2, 3, 8};

// The three vectors run in parallel, one entry per row. n() takes the row count from mass alone,
// so left and right must keep the same length as mass. Code that alters rows should swap or
// overwrite entries in place, as the tests below do.
struct Rows {
    std::vector<double> left, right, mass;
    int n() const { return static_cast<int>(mass.size()); }
};

// Placement rows of a random tie-broken sample, as the pipeline makes them.
Rows pipeline_rows(std::mt19937& gen, int n)
{
    // mass has one entry more than there are observations: the last belongs to the extra block
    // that the placement adds to the sample.
    std::vector<double> left(n), right(n), ul(n), ur(n), mass(n + 1);
    std::vector<int> exact(n);
    for (int i = 0; i < n; i++) {
        // Left ends lie on a grid of 0.05 from -2.0 to 7.95, so several hundred draws must repeat
        // values. One kind in five is exact and one has no upper end. The other three get a width
        // of 0 to 0.95, and a width of 0 gives left equal to right with exact still 0.
        const double a = static_cast<double>(gen() % 200) * 0.05 - 2.0;
        const unsigned kind = gen() % 5;
        left[i] = a;
        exact[i] = kind == 0;
        right[i] = kind == 0 ? a : kind == 1 ? inf : a + static_cast<double>(gen() % 20) * 0.05;
    }
    double step = 0.0, tol = 1e-9;
    int close = 0, np = 0;
    C_qor_untie(&n, left.data(), right.data(), exact.data(), &step, &close, &tol, ul.data(),
                ur.data());
    C_qor_share(&n, ul.data(), ur.data(), exact.data(), mass.data());
    // The placement can write up to 2n + 1 rows, so the buffers have that size before the call,
    // 6001 slots for n = 3000. They are cut to the np rows really written afterwards, which also
    // makes n() correct.
    Rows r{std::vector<double>(2 * n + 1), std::vector<double>(2 * n + 1),
           std::vector<double>(2 * n + 1)};
    C_qor_place(&n, ul.data(), ur.data(), exact.data(), mass.data(), &np, r.left.data(),
                r.right.data(), r.mass.data());
    r.left.resize(np);
    r.right.resize(np);
    r.mass.resize(np);
    return r;
}

// Query points at row positions, between them, in random order, and the
// special values.
std::vector<double> queries(std::mt19937& gen, const Rows& r, int count)
{
    // These five are always included, so the result has at least five entries even for a smaller
    // count. Callers take the number of queries from q.size().
    std::vector<double> q = {-inf, inf, NaN, 0.0, -0.0};
    std::uniform_real_distribution<double> u(-3.0, 12.0);
    while (static_cast<int>(q.size()) < count) {
        const unsigned kind = gen() % 3;
        // A query equal to a row's key tests how ties between query and key are handled, which a
        // random point would hardly ever hit. With no rows both row branches are passed over,
        // which also keeps the modulo from dividing by zero, and every further point is uniform.
        if (kind == 0 && r.n() > 0) q.push_back(r.left[gen() % r.n()]);
        else if (kind == 1 && r.n() > 0) q.push_back(r.right[gen() % r.n()]);
        else q.push_back(u(gen));
    }
    std::shuffle(q.begin(), q.end(), gen);
    return q;
}

// Compares mbounds with the plain loop in both strict modes. The plain result is computed once per
// mode and serves all thread counts. An ASSERT here returns only from this helper, so callers must
// check HasFatalFailure() before they go on.
void expect_mbounds_match(const Rows& r, const std::vector<double>& q, const char* what)
{
    const int nq = static_cast<int>(q.size());
    for (int strict : {0, 1}) {
        std::vector<double> wl(nq), wu(nq);
        ref::mbounds(r.n(), r.left.data(), r.right.data(), r.mass.data(), strict, nq, q.data(),
                     wl.data(), wu.data());
        for (int t : kThreads) {
            qorlab::run_control ctl;
            ctl.threads = t;
            // Prefilled with the sentinel, so that a query no thread took shows up as a mismatch
            // instead of passing on a leftover zero.
            std::vector<double> lo(nq, qt::sentinel()), up(nq, qt::sentinel());
            int np = r.n(), n_query = nq;
            qorlab::mbounds(np, r.left.data(), r.right.data(), r.mass.data(), strict != 0,
                            n_query, q.data(), lo.data(), up.data(), ctl);
            for (int i = 0; i < nq; i++) {
                // Floating-point addition depends on its order, so equal bits require each query's
                // sum to add up as in the plain loop, whatever the thread count. Comparing bits
                // also tells 0.0 from -0.0, which == would not.
                ASSERT_TRUE(qt::same_bits(lo[i], wl[i]))
                    << what << " strict " << strict << " threads " << t << " query " << i;
                ASSERT_TRUE(qt::same_bits(up[i], wu[i]))
                    << what << " strict " << strict << " threads " << t << " query " << i;
            }
        }
    }
}

} // namespace

TEST(QueryThreads, MassBoundsMatchPlainForEveryThreadCount)
{
    std::mt19937 gen(2024);
    for (int rep = 0; rep < 12; rep++) {
        // The first four rounds use 0 to 39 observations and 30 queries, to reach empty and very
        // small inputs. The other eight use 200 to 999 observations and 1500 queries, which gives
        // several threads something to share.
        const int n = rep < 4 ? static_cast<int>(gen() % 40) : 200 + static_cast<int>(gen() % 800);
        Rows r = pipeline_rows(gen, n);
        const std::vector<double> q = queries(gen, r, rep < 4 ? 30 : 1500);
        expect_mbounds_match(r, q, "placement order");
        if (HasFatalFailure()) return;

        // Out of order near the start (the rows tested one by one), NaN
        // keys at the end and inside, signed zeros among the keys.
        Rows odd = r;
        // The guard keeps left[1] and the other indices in range. With 1001 rows the edits touch
        // left 1, 500, 1000 and 200, and right 0, 333 and 250. The masses stay where they are, so
        // swapped keys meet other masses; that is fine because both sides get the same rows.
        if (odd.n() > 4) {
            std::swap(odd.left[1], odd.left[odd.n() / 2]);
            std::swap(odd.right[0], odd.right[odd.n() / 3]);
            odd.left.back() = NaN;
            odd.right[odd.n() / 4] = NaN;
            odd.left[odd.n() / 5] = -0.0;
        }
        expect_mbounds_match(odd, q, "disordered");
        if (HasFatalFailure()) return;

        // No order at all.
        Rows shuffled = r;
        // The two key vectors are shuffled separately, so a row may now have its left key above
        // its right one. The bounds still have to match the plain loop.
        std::shuffle(shuffled.left.begin(), shuffled.left.end(), gen);
        std::shuffle(shuffled.right.begin(), shuffled.right.end(), gen);
        expect_mbounds_match(shuffled, q, "shuffled");
        if (HasFatalFailure()) return;
    }
}

TEST(QueryThreads, SurvivalBoundsMatchPlainForEveryThreadCount)
{
    std::mt19937 gen(77);
    struct Case { int n; bool exact; int n_query; };
    // Interval samples, and exact values on a grid of 3 decimals (ties).
    const Case cases[] = {{0, false, 20}, {1, true, 20}, {300, false, 2000},
                          {600, true, 4000}, {900, false, 3000}};
    for (const Case& c : cases) {
        int n = c.n;
        std::vector<double> left(n), right(n);
        std::vector<int> exact(n);
        for (int i = 0; i < n; i++) {
            if (c.exact) {
                // Rounding to 3 decimals makes the ties: a draw of 1.23456 becomes 1235 / 1000 =
                // 1.235. Both ends get the same double, as an exact value needs.
                left[i] = right[i] = std::round(std::exponential_distribution<double>(1.0)(gen) * 1000) / 1000;
                exact[i] = 1;
            } else {
                left[i] = static_cast<double>(gen() % 60) * 0.1;
                const unsigned kind = gen() % 6;
                exact[i] = kind == 0;
                // Finite intervals are 0.1 to 0.4 wide here, so none that is not exact has zero
                // width, unlike those of pipeline_rows.
                right[i] = kind == 0 ? left[i] : kind == 1 ? inf : left[i] + 0.1 * (1 + gen() % 4);
            }
        }
        Rows dummy;
        std::vector<double> q = queries(gen, dummy, c.n_query);
        // The queries were drawn without rows, so hardly any would fall on a data point. This puts
        // every third left end into a random slot, 100 writes for n = 300; a write may replace a
        // special value or an earlier write.
        for (int i = 0; i < n && i < c.n_query; i += 3) q[gen() % q.size()] = left[i];
        const ref::SurvivalBounds want = ref::bounds(n, left, right, exact, 0.0, 0, q);
        for (int t : kThreads) {
            qorlab::run_control ctl;
            ctl.threads = t;
            ref::SurvivalBounds got;
            // The outputs must have their size before view() is taken, because the driver writes
            // through that view into got.
            got.assign(q.size(), qt::sentinel());
            const int nq = static_cast<int>(q.size());
            ASSERT_TRUE(qorlab::survival_bounds(n, left.data(), right.data(), exact.data(), 0.0,
                                                false, nq, q.data(), got.view(), ctl));
            for (int k = 0; k < qorlab::survival_outputs::count; k++)
                for (int i = 0; i < nq; i++)
                    ASSERT_TRUE(qt::same_bits(got.out[k][i], want.out[k][i]))
                        << "n " << n << " threads " << t << " output " << k << " query " << i;
        }
    }
}

TEST(QueryThreads, StopEndsTheCallOnEveryThreadCount)
{
    std::mt19937 gen(5);
    const Rows r = pipeline_rows(gen, 3000);
    const std::vector<double> q(20000, -inf);   // every query point sums every row
    const int nq = static_cast<int>(q.size());
    std::vector<double> wl(1), wu(1);
    // All queries are -Inf and so have the same answer; one plain query gives the expected value
    // for all 20000.
    ref::mbounds(r.n(), r.left.data(), r.right.data(), r.mass.data(), 0, 1, q.data(), wl.data(),
                 wu.data());
    for (int t : kThreads) {
        // Stopped before the call: nothing is summed, and every thread
        // leaves the region.
        {
            qorlab::stop_check stop;
            stop.request();
            qorlab::run_control ctl;
            ctl.threads = t;
            ctl.stop = &stop;
            std::vector<double> lo(nq, qt::sentinel()), up(nq, qt::sentinel());
            qorlab::mbounds(r.n(), r.left.data(), r.right.data(), r.mass.data(), false, nq,
                            q.data(), lo.data(), up.data(), ctl);
            EXPECT_EQ(std::count(lo.begin(), lo.end(), wl[0]), 0) << "threads " << t;
        }
        // Stopped at some moment during the call: it returns, and what it
        // finished before is right.
        {
            qorlab::stop_check stop;
            qorlab::run_control ctl;
            ctl.threads = t;
            ctl.stop = &stop;
            std::vector<double> lo(nq, qt::sentinel()), up(nq, qt::sentinel());
            std::thread stopper([&stop] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                stop.request();
            });
            qorlab::mbounds(r.n(), r.left.data(), r.right.data(), r.mass.data(), false, nq,
                            q.data(), lo.data(), up.data(), ctl);
            // This must be read before the join: after it the request has been made for certain
            // and finished would always be false. If no stop is seen here, the whole call ran
            // undisturbed and every entry must be complete.
            const bool finished = !stop.stopped();   // no stop before it returned
            // The join comes before the ASSERT below, which may leave the test: destroying a
            // joinable std::thread terminates the program, and the thread still refers to stop.
            stopper.join();
            if (finished) {
                for (int i = 0; i < nq; i++) ASSERT_TRUE(qt::same_bits(lo[i], wl[0]));
            }
        }
    }

    // The driver leaves NaN everywhere when stopped.
    int n = 50;
    std::vector<double> left(n), right(n);
    std::vector<int> exact(n, 1);
    for (int i = 0; i < n; i++) left[i] = right[i] = i * 0.5;
    for (int t : kThreads) {
        qorlab::stop_check stop;
        stop.request();
        qorlab::run_control ctl;
        ctl.threads = t;
        ctl.stop = &stop;
        ref::SurvivalBounds got;
        got.assign(3, qt::sentinel());
        const double qs[3] = {1.0, 2.0, 3.0};
        qorlab::survival_bounds(n, left.data(), right.data(), exact.data(), 0.0, false, 3, qs,
                                got.view(), ctl);
        // The sentinel is not NaN, so a NaN here proves that the driver wrote the entry and did
        // not just leave it alone.
        for (const auto& v : got.out)
            for (double x : v) EXPECT_TRUE(std::isnan(x)) << "threads " << t;
    }
}

TEST(QueryThreads, BenchmarkSamplesMatchPlainForEveryThreadCount)
{
    // The benchmarks' mixed samples of 1,000 and 4,000 and exact sample of
    // 6,000, with their default query points: the mass bounds and the
    // per-query evaluation of the driver (on the stand-in for the Turnbull
    // estimate) against the plain loops.
    const std::pair<bool, int> samples[] = {{false, 1000}, {false, 4000}, {true, 6000}};
    for (const auto& sc : samples) {
        const study::Sample s = sc.first ? study::exact_sample(sc.second)
                                         : study::mixed_sample(sc.second);
        int n = s.n(), nq = static_cast<int>(s.query.size()), np = 0, close = 0, strict = 0;
        double step = 0.0, tol = 1e-9;
        std::vector<double> left = s.left, right = s.right, ul(n), ur(n), mass(n + 1),
                            pl(2 * n + 1), pr(2 * n + 1), pm(2 * n + 1);
        std::vector<int> exact = s.exact;
        C_qor_untie(&n, left.data(), right.data(), exact.data(), &step, &close, &tol, ul.data(),
                    ur.data());
        C_qor_share(&n, ul.data(), ur.data(), exact.data(), mass.data());
        C_qor_place(&n, ul.data(), ur.data(), exact.data(), mass.data(), &np, pl.data(),
                    pr.data(), pm.data());
        // Both the plain loops and the driver use these same candidates and masses, so the
        // comparison does not depend on how good an estimate they are.
        const study::Candidates c = study::candidates(ul, ur);
        const int n_tb = static_cast<int>(c.left.size());

        // The plain loops, as in the reference transcription of the driver.
        std::vector<double> want[qorlab::survival_outputs::count];
        for (auto& v : want) v.resize(nq);
        ref::mbounds(np, pl.data(), pr.data(), pm.data(), strict, nq, s.query.data(),
                     want[2].data(), want[3].data());
        const double N = n, D = N + 1.0;
        for (int i = 0; i < nq; i++) {
            const double q = s.query[i];
            double TL = 0.0, TR = 0.0;
            for (int j = 0; j < n_tb; j++) {
                // Only ends strictly above q count, so an end equal to q adds nothing. The sums
                // run in candidate order, which fixes their last bits.
                if (c.left[j] > q) TL = TL + c.mass[j];
                if (c.right[j] > q) TR = TR + c.mass[j];
            }
            int CL = 0, CR = 0;
            for (int j = 0; j < n; j++) {
                if (ul[j] > q) CL = CL + 1;
                if (ur[j] > q) CR = CR + 1;
            }
            want[8][i] = TL;
            want[9][i] = TR;
            // The order of operations matters for the bits: multiply by N first, then divide by D.
            // With n = 1000 and TL = TR = 0.25 the lower value is 250 / 1001 = 0.24975 and the
            // upper one 251 / 1001 = 0.25075.
            want[4][i] = (TL * N) / D;
            want[5][i] = (TR * N + 1) / D;
            want[6][i] = static_cast<double>(CL) / D;
            want[7][i] = (static_cast<double>(CR) + 1) / D;
            // The outer bounds take the smaller lower and the larger upper value of the two
            // methods, so entries 2 to 5 must be filled first.
            want[0][i] = want[2][i] < want[4][i] ? want[2][i] : want[4][i];
            want[1][i] = want[3][i] > want[5][i] ? want[3][i] : want[5][i];
        }

        for (int t : kThreads) {
            qorlab::run_control ctl;
            ctl.threads = t;
            ref::SurvivalBounds got;
            got.assign(nq, qt::sentinel());
            const qorlab::survival_outputs outs = got.view();
            // The mass bounds must be in outs before bounds_at_queries runs: it gets no placement
            // rows, yet outputs 0 and 1 combine its own values with these.
            qorlab::mbounds(np, pl.data(), pr.data(), pm.data(), strict != 0, nq, s.query.data(),
                            outs[qorlab::survival_outputs::lower_mass],
                            outs[qorlab::survival_outputs::upper_mass], ctl);
            ASSERT_TRUE(qorlab::bounds_at_queries(n, ul.data(), ur.data(), n_tb, c.left.data(),
                                                  c.right.data(), c.mass.data(), nq,
                                                  s.query.data(), outs, ctl));
            for (int k = 0; k < qorlab::survival_outputs::count; k++)
                for (int i = 0; i < nq; i++)
                    ASSERT_TRUE(qt::same_bits(got.out[k][i], want[k][i]))
                        << (sc.first ? "exact " : "mixed ") << n << " threads " << t
                        << " output " << k << " query " << i;
        }
    }
}
