// Multiple future observations: the worked table, the edges of the domain,
// NaN data and query points, and bit-for-bit agreement of both counting
// paths with the plain transcription on random inputs.
#include "future.h"
#include "qorlab.h"
#include "ref_future.h"
#include "test_util.h"

#include <gtest/gtest.h>

namespace {

using qt::kInf;
using qt::kNaN;

struct Case {
    std::vector<double> lo, hi;
    int m, r, below;
};

// Runs the routine on every query point at once (sorted path when there are
// several) and on each one alone (scan path); both must agree bit for bit.
void run(const Case& c, const std::vector<double>& query, std::vector<double>& lower,
         std::vector<double>& upper)
{
    int n = static_cast<int>(c.lo.size()), m = c.m, r = c.r, below = c.below;
    int nq = static_cast<int>(query.size());
    lower = qt::filled(query.size());
    upper = qt::filled(query.size());
    C_qor_mfuture(&n, const_cast<double*>(c.lo.data()), const_cast<double*>(c.hi.data()), &m,
                  &r, &below, &nq, const_cast<double*>(query.data()), lower.data(),
                  upper.data());
    for (std::size_t q = 0; q < query.size(); q++) {
        double l1 = qt::sentinel(), u1 = qt::sentinel();
        int one = 1;
        C_qor_mfuture(&n, const_cast<double*>(c.lo.data()), const_cast<double*>(c.hi.data()),
                      &m, &r, &below, &one, const_cast<double*>(&query[q]), &l1, &u1);
        EXPECT_TRUE(qt::same_bits(l1, lower[q])) << "query " << query[q];
        EXPECT_TRUE(qt::same_bits(u1, upper[q])) << "query " << query[q];
    }
}

} // namespace

TEST(MFuture, ExactDataOneTwoThree)
{
    // Exact data 1, 2, 3, m = 2, r = 1.  A query point equal to a datum
    // counts it as at or below (x = 1, x = 3).
    const std::vector<double> x = {0.5, 1, 2.5, 3, 4};
    const double below_lo[] = {0, 0.4, 0.7, 0.9, 0.9}, below_up[] = {0.4, 0.7, 0.9, 1, 1};
    const double above_lo[] = {0.9, 0.7, 0.4, 0, 0}, above_up[] = {1, 0.9, 0.7, 0.4, 0.4};
    std::vector<double> lower, upper;
    run({{1, 2, 3}, {1, 2, 3}, 2, 1, 1}, x, lower, upper);
    for (int q = 0; q < 5; q++) {
        EXPECT_NEAR(lower[q], below_lo[q], 1e-14) << x[q];
        EXPECT_NEAR(upper[q], below_up[q], 1e-14) << x[q];
    }
    run({{3, 1, 2}, {3, 1, 2}, 2, 1, 0}, x, lower, upper);   // order of the data is free
    for (int q = 0; q < 5; q++) {
        EXPECT_NEAR(lower[q], above_lo[q], 1e-14) << x[q];
        EXPECT_NEAR(upper[q], above_up[q], 1e-14) << x[q];
    }
    // Everything at or below x: above it the lower bound is exactly 0.
    EXPECT_EQ(lower[3], 0.0);
    EXPECT_EQ(lower[4], 0.0);
}

TEST(MFuture, EdgesOfTheDomain)
{
    const std::vector<double> d = {1, 2, 3};
    struct {
        Case c;
        double x, lower, upper;
    } cases[] = {
        {{{}, {}, 3, 1, 1}, 2.0, 0.0, 1.0},             // no data
        {{{}, {}, 3, 3, 0}, 2.0, 0.0, 1.0},
        {{d, d, 2, 1, 1}, kNaN, 0.0, 0.4},              // NaN query: counts nothing
        {{d, d, 2, 1, 0}, kNaN, 0.9, 1.0},
        {{d, d, 2, 0, 1}, 2.5, 1.0, 1.0},               // r <= 0
        {{d, d, 2, -7, 0}, 2.5, 1.0, 1.0},
        {{d, d, 2, 3, 1}, 2.5, 0.0, 0.0},               // r > m
        {{d, d, 2, 3, 0}, 2.5, 0.0, 0.0},
        {{d, d, 0, 1, 0}, 2.5, 0.0, 0.0},               // m = 0
        {{d, d, 0, 0, 1}, 2.5, 1.0, 1.0},
        {{{1, kNaN, 3}, {1, kNaN, 3}, 2, 1, 1}, 5.0, 0.7, 0.9},   // NaN datum: never counted
        {{{1, kNaN, 3}, {1, kNaN, 3}, 2, 1, 0}, 2.0, 0.7, 0.9},
        {{{1, 2, 3}, {2, 3, kInf}, 2, 1, 1}, 2.5, 0.4, 0.9},      // interval data: rows 0 and 2
        {{{1, 2, 3}, {2, 3, kInf}, 2, 1, 0}, 2.5, 0.4, 0.9},
    };
    for (const auto& t : cases) {
        std::vector<double> lower, upper;
        run(t.c, {t.x, t.x}, lower, upper);
        EXPECT_NEAR(lower[0], t.lower, 1e-14) << t.c.lo.size() << " " << t.x << " " << t.c.r;
        EXPECT_NEAR(upper[0], t.upper, 1e-14) << t.c.lo.size() << " " << t.x << " " << t.c.r;
    }
    // The early returns are exact values, not rounded sums.
    std::vector<double> lower, upper;
    run({d, d, 2, 0, 1}, {2.5}, lower, upper);
    EXPECT_EQ(lower[0], 1.0);
    run({d, d, 2, 1, 1}, {kNaN}, lower, upper);
    EXPECT_EQ(lower[0], 0.0);
}

TEST(MFuture, NoQueryPointsWritesNothing)
{
    int n = 3, m = 2, r = 1, below = 1;
    double d[] = {1, 2, 3}, x = 2, lo = qt::sentinel(), up = qt::sentinel();
    for (int nq : {0, -2}) {
        C_qor_mfuture(&n, d, d, &m, &r, &below, &nq, &x, &lo, &up);
        EXPECT_EQ(lo, qt::sentinel());
        EXPECT_EQ(up, qt::sentinel());
    }
}

TEST(MFuture, BothPathsMatchPlainTranscriptionBitForBit)
{
    // Small value sets make ties among the data and between data and query
    // points; NaN, the infinities and both zeros are among the values.
    const double special[] = {kNaN, kInf, -kInf, 0.0, -0.0};
    std::mt19937 gen(31);
    auto value = [&gen, &special]() {
        const unsigned u = gen() % 16;
        if (u < 5) return special[u];
        return static_cast<double>(static_cast<int>(gen() % 9) - 4) * 0.5;
    };
    for (int rep = 0; rep < 2000; rep++) {
        int n = static_cast<int>(gen() % 40) - 2;
        int nq = static_cast<int>(gen() % 30);
        int m = static_cast<int>(gen() % 30) - 2;
        int r = static_cast<int>(gen() % 34) - 3;
        int below = static_cast<int>(gen() % 3) - 1;   // -1 counts as set
        std::vector<double> lo(n > 0 ? n : 1), hi(n > 0 ? n : 1), query(nq + 1);
        for (int k = 0; k < n; k++) {
            lo[k] = value();
            hi[k] = gen() % 2 ? lo[k] : value();
        }
        for (auto& x : query) x = value();
        std::vector<double> want(nq), want_up(nq);
        ref::mfuture(n, lo.data(), hi.data(), m, r, below, nq, query.data(), want.data(),
                     want_up.data());

        auto lower = qt::filled(nq + 1), upper = qt::filled(nq + 1);
        C_qor_mfuture(&n, lo.data(), hi.data(), &m, &r, &below,
                      &nq, query.data(), lower.data(), upper.data());
        auto s_lo = qt::filled(nq + 1), s_up = qt::filled(nq + 1);
        ASSERT_TRUE(qorlab::mfuture_sorted(n, lo.data(), hi.data(), m, r, below, nq,
                                           query.data(), s_lo.data(), s_up.data()));
        auto p_lo = qt::filled(nq + 1), p_up = qt::filled(nq + 1);
        qorlab::mfuture_scan(n, lo.data(), hi.data(), m, r, below, nq, query.data(),
                             p_lo.data(), p_up.data());
        for (int q = 0; q < nq; q++) {
            ASSERT_TRUE(qt::same_bits(lower[q], want[q])) << rep << " q " << q;
            ASSERT_TRUE(qt::same_bits(upper[q], want_up[q])) << rep << " q " << q;
            ASSERT_TRUE(qt::same_bits(s_lo[q], want[q])) << rep << " q " << q;
            ASSERT_TRUE(qt::same_bits(s_up[q], want_up[q])) << rep << " q " << q;
            ASSERT_TRUE(qt::same_bits(p_lo[q], want[q])) << rep << " q " << q;
            ASSERT_TRUE(qt::same_bits(p_up[q], want_up[q])) << rep << " q " << q;
        }
        for (const auto* v : {&lower, &upper, &s_lo, &s_up, &p_lo, &p_up})
            ASSERT_EQ((*v)[nq], qt::sentinel());
    }
}

TEST(MFuture, LowerNeverAboveUpperForIntervalData)
{
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(0.0, 10.0);
    for (int rep = 0; rep < 300; rep++) {
        const int n = 1 + static_cast<int>(gen() % 25);
        Case c{std::vector<double>(n), std::vector<double>(n), 1 + static_cast<int>(gen() % 12),
               0, static_cast<int>(gen() % 2)};
        c.r = 1 + static_cast<int>(gen() % static_cast<unsigned>(c.m));
        for (int k = 0; k < n; k++) {
            c.lo[k] = std::floor(u(gen));
            c.hi[k] = c.lo[k] + std::floor(u(gen) / 3);
        }
        std::vector<double> query(12), lower, upper;
        for (auto& x : query) x = std::floor(u(gen) * 2) / 2;
        run(c, query, lower, upper);
        for (std::size_t q = 0; q < query.size(); q++) {
            EXPECT_LE(lower[q], upper[q] + 1e-15);
            EXPECT_GE(lower[q], 0.0);
            EXPECT_LE(upper[q], 1.0);
        }
    }
}
