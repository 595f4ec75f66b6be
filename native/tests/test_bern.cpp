// Bernoulli bounds: worked values, the edges of the domain, and bit-for-bit
// agreement with the plain transcription on random inputs.
#include "qorlab.h"
#include "ref_future.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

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

TEST(Bern, OneFoldServesThresholdsInAnyOrder)
{
    // Every threshold of a call is read from one fold of each row: thresholds
    // shuffled, repeated and outside 1..m must still get the bits of their
    // own sums, for rows inside the table and at its edges (s = 0, s = n,
    // s = n + 1, s < 0, s > n + 1).
    std::mt19937 gen(77);
    for (int rep = 0; rep < 400; rep++) {
        const int n = static_cast<int>(gen() % 200);
        const int pick = static_cast<int>(gen() % 8);
        const int s = pick == 0 ? 0 : pick == 1 ? n : pick == 2 ? n + 1 : pick == 3 ? -1
                    : pick == 4 ? n + 3 : static_cast<int>(gen() % static_cast<unsigned>(n + 1));
        const int m = static_cast<int>(gen() % 120);
        std::vector<int> r;
        for (int k = -2; k <= m + 2; k++) r.push_back(k);
        for (int k = 0; k < 20; k++) r.push_back(r[gen() % r.size()]);   // repeats
        if (rep % 3 != 0) std::shuffle(r.begin(), r.end(), gen);
        else if (rep % 2 == 0) std::reverse(r.begin(), r.end());         // the default's order
        int n_r = static_cast<int>(r.size());
        auto lo = qt::filled(r.size()), up = qt::filled(r.size());
        std::vector<double> rlo(r.size()), rup(r.size());
        int nn = n, ss = s, mm = m;
        C_qor_bern(&nn, &ss, &mm, r.data(), &n_r, lo.data(), up.data());
        ref::bern(n, s, m, r.data(), n_r, rlo.data(), rup.data());
        for (std::size_t q = 0; q < r.size(); q++) {
            ASSERT_TRUE(qt::same_bits(lo[q], rlo[q])) << n << " " << s << " " << m << " " << r[q];
            ASSERT_TRUE(qt::same_bits(up[q], rup[q])) << n << " " << s << " " << m << " " << r[q];
        }
    }
}

TEST(Bern, EveryThresholdOfALongRow)
{
    // m = 800 with all thresholds, descending as R passes its default and
    // shuffled: the fold runs over the whole row.
    int n = 2000, s = 700, m = 800;
    std::vector<int> r(m);
    for (int k = 0; k < m; k++) r[k] = k + 1;
    std::vector<double> rlo(m), rup(m);
    ref::bern(n, s, m, r.data(), m, rlo.data(), rup.data());
    std::vector<int> perm(m);
    for (int k = 0; k < m; k++) perm[k] = k;
    std::mt19937 gen(8);
    std::shuffle(perm.begin(), perm.end(), gen);
    std::vector<int> shuffled(m);
    for (int k = 0; k < m; k++) shuffled[k] = r[perm[k]];
    for (const auto* order : {&r, &shuffled}) {
        std::vector<int> rr = *order;
        int n_r = m;
        auto lo = qt::filled(m), up = qt::filled(m);
        C_qor_bern(&n, &s, &m, rr.data(), &n_r, lo.data(), up.data());
        for (int q = 0; q < m; q++) {
            const int at = order == &r ? q : perm[q];
            ASSERT_TRUE(qt::same_bits(lo[q], rlo[at])) << rr[q];
            ASSERT_TRUE(qt::same_bits(up[q], rup[at])) << rr[q];
        }
    }
}
