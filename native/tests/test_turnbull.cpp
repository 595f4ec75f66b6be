// Turnbull estimator: worked examples, the refinement's drop and fallback
// paths, the optimality conditions of the maximum-likelihood estimate on
// random samples, and bit-for-bit agreement with the plain transcription.
#include "interval.h"
#include "qorlab.h"
#include "ref_turnbull.h"
#include "test_util.h"
#include "turnbull_derivs.h"
#include "turnbull_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

const double inf = qt::kInf;
const double NaN = qt::kNaN;

struct Estimate {
    int n_tb;
    std::vector<double> left, right, mass;   // the n_tb rows
    std::vector<double> raw_left, raw_right, raw_mass;   // all n entries
};

Estimate run(const std::vector<double>& left, const std::vector<double>& right,
             int max_iter = 20000, double em_tol = 1e-13)
{
    int n = static_cast<int>(left.size());
    Estimate e;
    e.raw_left = qt::filled(left.size() + 1);
    e.raw_right = qt::filled(left.size() + 1);
    e.raw_mass = qt::filled(left.size() + 1);
    e.n_tb = -7;
    std::vector<double> l = left, r = right;
    C_qor_turnbull(&n, l.data(), r.data(), &max_iter, &em_tol, &e.n_tb, e.raw_left.data(),
                   e.raw_right.data(), e.raw_mass.data());
    for (int k = 0; k < e.n_tb; k++) {
        e.left.push_back(e.raw_left[k]);
        e.right.push_back(e.raw_right[k]);
        e.mass.push_back(e.raw_mass[k]);
    }
    return e;
}

// Entries at n_tb and beyond (and the extra slot past n) keep the sentinel.
void expect_untouched_tail(const Estimate& e)
{
    const std::size_t from = e.n_tb < 0 ? 0 : static_cast<std::size_t>(e.n_tb);
    for (std::size_t k = from; k < e.raw_mass.size(); k++) {
        EXPECT_EQ(e.raw_left[k], qt::sentinel()) << k;
        EXPECT_EQ(e.raw_right[k], qt::sentinel()) << k;
        EXPECT_EQ(e.raw_mass[k], qt::sentinel()) << k;
    }
}

void expect_same_as_reference(const std::vector<double>& left, const std::vector<double>& right,
                              int max_iter, double em_tol, const char* what,
                              ref::Paths* paths = nullptr)
{
    const int n = static_cast<int>(left.size());
    std::vector<double> rl(n + 1), rr(n + 1), rm(n + 1);
    const int ref_n = ref::turnbull(n, left.data(), right.data(), max_iter, em_tol, rl.data(),
                                    rr.data(), rm.data(), paths);
    const Estimate e = run(left, right, max_iter, em_tol);
    ASSERT_EQ(e.n_tb, ref_n) << what;
    for (int k = 0; k < ref_n; k++) {
        EXPECT_TRUE(qt::same_bits(e.left[k], rl[k])) << what << " left " << k;
        EXPECT_TRUE(qt::same_bits(e.right[k], rr[k])) << what << " right " << k;
        EXPECT_TRUE(qt::same_bits(e.mass[k], rm[k]))
            << what << " mass " << k << ": " << e.mass[k] << " vs " << rm[k];
    }
}

} // namespace

TEST(Turnbull, WorkedExamples)
{
    struct Case {
        const char* what;
        std::vector<double> left, right;
        int max_iter;
        std::vector<double> tb_left, tb_right, tb_mass;
    };
    const double third = 1.0 / 3;
    const Case cases[] = {
        {"n = 0", {}, {}, 20000, {}, {}, {}},
        {"one exact", {2}, {2}, 20000, {2}, {2}, {1}},
        {"unbounded +Inf", {0}, {inf}, 20000, {0}, {inf}, {1}},
        {"unbounded NaN", {0}, {NaN}, 20000, {0}, {inf}, {1}},
        {"unbounded -Inf", {0}, {-inf}, 20000, {0}, {inf}, {1}},
        {"exact 1 2 3", {1, 2, 3}, {1, 2, 3}, 20000, {1, 2, 3}, {1, 2, 3}, {third, third, third}},
        {"two candidates", {0, 1, 2, 4}, {2, 3, inf, 5}, 20000, {2, 4}, {2, 5},
         {2.0 / 3, 1.0 / 3}},
        {"shared ends", {1, 1}, {3, 3}, 20000, {1}, {3}, {1}},
        {"left above right", {5}, {3}, 20000, {}, {}, {}},
        {"negative data", {-5, -4}, {-3, NaN}, 20000, {-4}, {-3}, {1}},
        {"max_iter 0", {1, 2, 3}, {1, 2, 3}, 0, {1, 2, 3}, {1, 2, 3}, {third, third, third}},
        {"max_iter 0 two candidates", {0, 1, 2, 4}, {2, 3, inf, 5}, 0, {2, 4}, {2, 5},
         {2.0 / 3, 1.0 / 3}},
    };
    for (const Case& c : cases) {
        const Estimate e = run(c.left, c.right, c.max_iter);
        ASSERT_EQ(e.n_tb, static_cast<int>(c.tb_left.size())) << c.what;
        for (int k = 0; k < e.n_tb; k++) {
            EXPECT_EQ(e.left[k], c.tb_left[k]) << c.what << " " << k;
            EXPECT_EQ(e.right[k], c.tb_right[k]) << c.what << " " << k;
            EXPECT_NEAR(e.mass[k], c.tb_mass[k], 1e-12) << c.what << " " << k;
        }
        expect_untouched_tail(e);
    }
}

TEST(Turnbull, RefinementDropsAtBoundaryStep)
{
    // EM leaves (4, 5) a small positive mass; the Newton step reaches 0 on it
    // and the drop removes it, so its mass is exactly 0.
    const std::vector<double> left = {4, 8, 1, 8, 2, 2}, right = {inf, 12, 5, 8, 2, 3};
    {
        // The first EM pass alone (the plain transcription's) leaves the
        // middle candidate a small positive mass.
        const std::vector<double> r = {1e9, 12, 5, 8, 2, 3};
        std::vector<double> tl = {2, 4, 8}, tr = {2, 5, 8}, w(3, 1.0 / 3);
        ref::Turnbull t{6, left.data(), r.data(), 3, tl.data(), tr.data(), w.data()};
        for (int it = 0; it < 2000; it++)
            if (t.em_update() < 1e-10) break;
        EXPECT_GT(w[1], 0.0);
        EXPECT_LT(w[1], 1e-3);
    }
    for (int max_iter : {20000, 5, 0}) {
        const Estimate e = run(left, right, max_iter);
        ASSERT_EQ(e.n_tb, 3);
        EXPECT_EQ(e.left, (std::vector<double>{2, 4, 8}));
        EXPECT_EQ(e.right, (std::vector<double>{2, 5, 8}));
        EXPECT_NEAR(e.mass[0], 0.5, 1e-12) << max_iter;
        EXPECT_EQ(e.mass[1], 0.0) << max_iter;
        EXPECT_NEAR(e.mass[2], 0.5, 1e-12) << max_iter;
    }
}

TEST(Turnbull, FallbackWhenAnObservationCoversNothing)
{
    // [3, 2] covers no candidate: the refinement fails at once and the
    // fallback EM pass (or, with max_iter <= 0, the uniform start) is the result.
    for (int max_iter : {20000, 7, 1, 0, -3}) {
        const Estimate e = run({0, 3}, {1, 2}, max_iter, 0.5);
        ASSERT_EQ(e.n_tb, 1);
        EXPECT_EQ(e.left[0], 0.0);
        EXPECT_EQ(e.right[0], 1.0);
        EXPECT_EQ(e.mass[0], 1.0) << max_iter;
    }
}

TEST(Turnbull, NaNLeftEndsAreNoCandidatesAndCoverNothing)
{
    // A NaN left end yields no candidate and its observation covers nothing;
    // its right end still serves as a working right end ([1, 3] is cut at 3
    // into the candidate (1, 3) of the observation [1, 5]).
    Estimate e = run({NaN, 1}, {3, 5});
    ASSERT_EQ(e.n_tb, 1);
    EXPECT_EQ(e.left[0], 1.0);
    EXPECT_EQ(e.right[0], 3.0);
    EXPECT_EQ(e.mass[0], 1.0);
    expect_untouched_tail(e);

    e = run({NaN, NaN}, {1, inf});
    EXPECT_EQ(e.n_tb, 0);
    expect_untouched_tail(e);

    // Many NaN left ends among ordinary ones: never more than n rows, the
    // rows disjoint and ascending, and the same result as the reference.
    std::mt19937 gen(77);
    for (int rep = 0; rep < 200; rep++) {
        std::vector<double> left, right;
        qt::random_sample(gen, 1 + static_cast<int>(gen() % 30), true, left, right);
        for (double& x : left)
            if (gen() % 3 == 0) x = NaN;
        e = run(left, right, 200);
        ASSERT_LE(e.n_tb, static_cast<int>(left.size()));
        for (int k = 0; k + 1 < e.n_tb; k++)
            EXPECT_LT(e.right[k], e.left[k + 1]);
        expect_untouched_tail(e);
        expect_same_as_reference(left, right, 200, 1e-13, "NaN left");
    }
}

TEST(Turnbull, MassesSatisfyTheOptimalityConditions)
{
    // For the maximum-likelihood masses, with P_i the probability of
    // observation i: sum_{i covers k} 1/P_i <= n for every candidate, with
    // equality where the mass is positive.
    std::mt19937 gen(4242);
    int refined = 0;
    for (int rep = 0; rep < 40; rep++) {
        const int n = 100 + static_cast<int>(gen() % 300);
        std::vector<double> left, right;
        qt::random_sample(gen, n, false, left, right);
        const Estimate e = run(left, right);
        ASSERT_GT(e.n_tb, 0);
        double sum = 0.0;
        for (double w : e.mass) {
            EXPECT_GE(w, 0.0);
            sum += w;
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
        std::vector<double> P(n, 0.0);
        auto covers = [&](int i, int k) {
            const double ri = std::isfinite(right[i]) ? right[i] : inf;
            return left[i] <= e.left[k] && e.right[k] <= ri;
        };
        for (int i = 0; i < n; i++)
            for (int k = 0; k < e.n_tb; k++)
                if (covers(i, k)) P[i] += e.mass[k];
        for (int k = 0; k < e.n_tb; k++) {
            double s = 0.0;
            for (int i = 0; i < n; i++)
                if (covers(i, k)) s += 1.0 / P[i];
            EXPECT_LE(s, n * (1 + 1e-7)) << "rep " << rep << " k " << k;
            if (e.mass[k] > 1e-9) {
                EXPECT_NEAR(s, n, n * 1e-7) << "rep " << rep << " k " << k;
            }
        }
        refined += std::count(e.mass.begin(), e.mass.end(), 0.0) > 0;
    }
    EXPECT_GT(refined, 0);   // some estimates put exactly 0 somewhere
}

TEST(Turnbull, MatchesPlainTranscriptionBitForBit)
{
    std::mt19937 gen(99);
    const int iters[] = {20000, 2000, 3, 1, 0, 0};
    ref::Paths paths;
    for (int rep = 0; rep < 400; rep++) {
        const int n = 1 + static_cast<int>(gen() % (rep % 10 == 0 ? 150 : 40));
        std::vector<double> left, right;
        qt::random_sample(gen, n, rep % 3 == 0, left, right);
        const int max_iter = iters[gen() % 6];
        // With observations that cover nothing the fallback pass runs up to
        // max_iter updates in the reference too; keep those runs short.
        const int mi = (rep % 3 == 0 && max_iter > 300) ? 300 : max_iter;
        const double tol = (gen() % 2) ? 1e-13 : 1e-6;
        expect_same_as_reference(left, right, mi, tol, "random", &paths);
        if (HasFailure()) {
            ADD_FAILURE() << "first failing rep " << rep;
            return;
        }
    }
    // The samples reach the refinement's main paths.
    EXPECT_GT(paths.refined, 0);
    EXPECT_GT(paths.failed, 0);
    EXPECT_GT(paths.drops, 0);
    EXPECT_GT(paths.boundary_searches, 0);
    EXPECT_GT(paths.shortcuts, 0);
    EXPECT_GT(paths.searches, 0);
    EXPECT_GT(paths.additions, 0);
    EXPECT_GT(paths.largest_system, 40);   // several panels of the elimination
    std::printf("refined %ld failed %ld drops %ld boundary %ld shortcut %ld search %ld "
                "stall %ld budget %ld additions %ld largest system %d\n",
                paths.refined, paths.failed, paths.drops, paths.boundary_searches,
                paths.shortcuts, paths.searches, paths.stalls, paths.budget_out,
                paths.additions, paths.largest_system);
}

// The grouped rows' kernel against its plain loop, bit for bit: for each
// group j, the terms whose group is at most j, added in order from 0.  The
// groups span one block of the kernel or several, with a partial block at
// the bottom or none; the terms are what a Hessian's can be (negative,
// subnormal, -0 where P_i overflows, -Inf where it underflows, NaN).
TEST(Turnbull, GroupedHessianSumsMatchThePlainLoop)
{
    std::mt19937 gen(20261224);
    const double specials[] = {-0.0, -qt::kInf, NaN, -4.9e-324, -1e300};
    for (int q : {1, 5, 31, 32, 33, 64, 65, 100, 257}) {
        for (int len : {0, 1, 7, 200}) {
            std::vector<double> h(len);
            std::vector<int> gj(len);
            for (int x = 0; x < len; x++) {
                h[x] = gen() % 13 == 0 ? specials[gen() % 5]
                                        : -static_cast<double>(1 + gen() % 1000000) / 997.0;
                gj[x] = gen() % 4 == 0 ? q - 1 : static_cast<int>(gen() % q);
            }
            std::vector<double> want(q);
            for (int j = 0; j < q; j++) {
                double s = 0.0;
                for (int x = 0; x < len; x++)
                    if (gj[x] <= j) s = s + h[x];
                want[j] = s;
            }
            // The terms in place and each group its own column.
            std::vector<int> obs(len), own(q), js(len + 1);
            for (int x = 0; x < len; x++) obs[x] = x;
            for (int j = 0; j < q; j++) own[j] = j;
            std::vector<double> acc(q, 7.0), hs(len + 1);
            qorlab::tb::group_suffix_sums(h.data(), obs.data(), own.data(), gj.data(), len, q,
                                          acc.data(), hs.data(), js.data());
            for (int j = 0; j < q; j++)
                EXPECT_TRUE(qt::same_bits(acc[j], want[j]))
                    << "q " << q << ", len " << len << ", group " << j;
        }
    }
}

TEST(Turnbull, PlainFunctionReportsCandidates)
{
    const double left[] = {0, 1, 2, 4}, right[] = {2, 3, inf, 5};
    double tl[4], tr[4], tm[4];
    const qorlab::counted tb =
        qorlab::turnbull(4, left, right, 20000, 1e-13, tl, tr, tm, qorlab::run_control());
    ASSERT_TRUE(tb.ok);
    EXPECT_EQ(tb.count, 2);
    EXPECT_NEAR(tm[0], 2.0 / 3, 1e-12);
}

#if defined(__SANITIZE_ADDRESS__)
#define QT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QT_SANITIZED 1
#endif
#endif

#if !defined(QT_SANITIZED) && defined(__linux__)
#include "address_limit.h"

#include <cstdlib>

namespace {

// 3000 distinct exact values, and 1500 intervals from one of the lowest 300
// of them to one of the 300 highest short of the last: the estimate is far
// from uniform, and every interval covers candidates far apart, so the
// Hessian is dense (and, the intervals ending before the last candidate,
// not of the structured form that right-censored data give).  With
// max_iter = 0 the Newton refinement starts from all 3000 candidates at once
// (a 72 MB Hessian); when it fails, the result is the uniform start.
void skewed_sample(std::vector<double>& left, std::vector<double>& right)
{
    left.clear();
    right.clear();
    for (int i = 0; i < 3000; i++) {
        left.push_back(i);
        right.push_back(i);
    }
    for (int i = 0; i < 1500; i++) {
        left.push_back(i % 300);
        right.push_back(2698 - i % 300);
    }
}

bool uniform(const Estimate& e)
{
    for (double w : e.mass)
        if (w != 1.0 / e.n_tb) return false;
    return true;
}

// In a child process: limit the address space to what is in use plus 40 MB,
// run the estimate, exit 0 when it is the uniform start.  One thread, so
// that what the limit refuses is the refinement's scratch, not the stacks of
// new threads.
[[noreturn]] void run_without_room_for_the_hessian(const std::vector<double>& left,
                                                   const std::vector<double>& right)
{
    setenv("OMP_NUM_THREADS", "1", 1);
    qt::limit_address_space(static_cast<std::size_t>(40) << 20);
    const Estimate e = run(left, right, 0);
    std::exit(e.n_tb == 3000 && uniform(e) ? 0 : 1);
}

} // namespace

TEST(Turnbull, RefinementWithoutMemoryFallsBack)
{
    std::vector<double> left, right;
    skewed_sample(left, right);
    const Estimate full = run(left, right, 0);
    ASSERT_EQ(full.n_tb, 3000);
    ASSERT_FALSE(uniform(full));   // the refinement succeeds with memory to spare
    EXPECT_EXIT(run_without_room_for_the_hessian(left, right), ::testing::ExitedWithCode(0), "");
}
#endif
