// Bernoulli bounds: worked values, the edges of the domain, and bit-for-bit
// agreement with the plain transcription on random inputs.
#include "qorlab.h"
#include "ref_future.h"
#include "test_util.h"

#include <gtest/gtest.h>

namespace {

struct Bounds { double lower, upper; };

Bounds bern1(int n, int s, int m, int r)
{
    double lo = qt::sentinel(), up = qt::sentinel();
    int one = 1;
    C_qor_bern(&n, &s, &m, &r, &one, &lo, &up);
    return {lo, up};
}

} // namespace

TEST(Bern, WorkedValues)
{
    struct { int n, s, m, r; double lower, upper; } cases[] = {
        {2, 1, 1, 1, 1.0 / 3, 2.0 / 3},
        {10, 3, 5, 1, 67.0 / 91, 11.0 / 13},
        {10, 3, 5, 2, 37.0 / 91, 81.0 / 143},
        {5, 2, 3, 3, 1.0 / 14, 5.0 / 28},
        {4, 0, 2, 1, 0.0, 1.0 / 3},        // s = 0: the lower row is c = -1
        {4, 4, 2, 2, 2.0 / 3, 1.0},        // s = n: the upper is one term
        {0, 0, 3, 2, 0.0, 1.0},            // no past trials
        {6, 3, 4, 0, 1.0, 1.0},            // r <= 0
        {6, 3, 4, -5, 1.0, 1.0},
        {6, 3, 4, 5, 0.0, 0.0},            // r > m
        {6, 0, 0, 0, 1.0, 1.0},            // m = 0
        {6, 0, 0, 1, 0.0, 0.0},
        {6, -1, 4, 2, 0.0, 0.0},           // s < 0
        {6, 8, 4, 2, 1.0, 1.0},            // s > n + 1: both exactly 1
        {6, 7, 4, 2, 1.0, 1.0},            // s = n + 1: lower 1 up to rounding
        {0, 0, 3, 7, 0.0, 0.0},            // r > m wins over s > n
    };
    for (const auto& c : cases) {
        const Bounds b = bern1(c.n, c.s, c.m, c.r);
        EXPECT_NEAR(b.lower, c.lower, 1e-14) << c.n << " " << c.s << " " << c.m << " " << c.r;
        EXPECT_NEAR(b.upper, c.upper, 1e-14) << c.n << " " << c.s << " " << c.m << " " << c.r;
        EXPECT_LE(b.upper, 1.0);
    }
    // Exact early returns, not rounded sums.
    EXPECT_EQ(bern1(6, 8, 4, 2).lower, 1.0);
    EXPECT_EQ(bern1(4, 0, 2, 1).lower, 0.0);
    EXPECT_EQ(bern1(6, 3, 4, 0).lower, 1.0);
}

TEST(Bern, NoThresholdsWritesNothing)
{
    int n = 5, s = 2, m = 3, r = 1;
    double lo = qt::sentinel(), up = qt::sentinel();
    for (int n_r : {0, -4}) {
        C_qor_bern(&n, &s, &m, &r, &n_r, &lo, &up);
        EXPECT_EQ(lo, qt::sentinel());
        EXPECT_EQ(up, qt::sentinel());
    }
}

TEST(Bern, MatchesPlainTranscriptionBitForBit)
{
    std::mt19937 gen(2024);
    for (int rep = 0; rep < 3000; rep++) {
        int n = static_cast<int>(gen() % 60) - 2;
        int s = static_cast<int>(gen() % 66) - 3;
        int m = static_cast<int>(gen() % 50) - 2;
        int n_r = static_cast<int>(gen() % 6);
        std::vector<int> r(n_r + 1);
        for (auto& v : r) v = static_cast<int>(gen() % 56) - 3;
        auto lo = qt::filled(n_r + 1), up = qt::filled(n_r + 1);
        std::vector<double> rlo(n_r + 1), rup(n_r + 1);
        C_qor_bern(&n, &s, &m, r.data(), &n_r, lo.data(), up.data());
        ref::bern(n, s, m, r.data(), n_r, rlo.data(), rup.data());
        for (int q = 0; q < n_r; q++) {
            ASSERT_TRUE(qt::same_bits(lo[q], rlo[q])) << n << " " << s << " " << m << " " << r[q];
            ASSERT_TRUE(qt::same_bits(up[q], rup[q])) << n << " " << s << " " << m << " " << r[q];
        }
        EXPECT_EQ(lo[n_r], qt::sentinel());
        EXPECT_EQ(up[n_r], qt::sentinel());
    }
}
