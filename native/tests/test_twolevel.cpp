// Two-level bounds: the binomial tail on both of its sides, the routine's
// edges, and bit-for-bit agreement with a plain transcription.
#include "qorlab.h"
#include "ref_bounds.h"
#include "test_util.h"
#include "twolevel.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const double inf = qt::kInf;
const double NaN = qt::kNaN;
// INT_MIN marks an omitted K, so a test can still pass 0 explicitly.
const int kFromSize = -2147483647 - 1;   // count taken from the vector

// One entry per threshold in the caller's order, plus a guard entry at the back, so loops over a
// result run to the size of r and not to that of lower.
struct Result {
    std::vector<double> lower, upper;
};

Result run(std::vector<double> left, std::vector<double> right, int m, std::vector<int> r,
           int close_right = 0, int K = kFromSize)
{
    int n = static_cast<int>(left.size());
    // K and the output sizes are taken before r grows below; read afterwards, both would count the
    // extra threshold.
    if (K == kFromSize) K = static_cast<int>(r.size());
    Result res{qt::filled(r.size() + 1), qt::filled(r.size() + 1)};
    // The extra threshold is a valid one, so a loop running past K would write a real bound over
    // the guard entry, where the checks below catch it.
    r.push_back(1);
    C_qor_twolevel(&n, left.data(), right.data(), &m, r.data(), &K, &close_right,
                   res.lower.data(), res.upper.data());
    EXPECT_EQ(res.lower.back(), qt::sentinel());
    EXPECT_EQ(res.upper.back(), qt::sentinel());
    return res;
}

} // namespace

TEST(BinomialUpperTail, BothSidesAndEdges)
{
    // At least 3 of 5 at p = 0.5: (10 + 5 + 1) / 32 = 0.5.
    EXPECT_NEAR(qorlab::binomial_upper_tail(5, 3, 0.5), 0.5, 1e-15);      // direct side
    // Here r equals the mean 4 * 0.5 = 2; the value is 1 - (1 + 4) / 16 = 11/16.
    EXPECT_NEAR(qorlab::binomial_upper_tail(4, 2, 0.5), 11.0 / 16, 1e-15); // complement, tie
    // 1 - 0.8^3 = 1 - 64/125.
    EXPECT_NEAR(qorlab::binomial_upper_tail(3, 1, 0.2), 61.0 / 125, 1e-15);
    // At least 0 successes is certain whatever p is, so even a NaN p must give 1; with 1 <= r <=
    // trials, as in the last check of this group, NaN has to come through.
    EXPECT_EQ(qorlab::binomial_upper_tail(3, 0, NaN), 1.0);
    EXPECT_EQ(qorlab::binomial_upper_tail(3, 4, 0.5), 0.0);
    EXPECT_EQ(qorlab::binomial_upper_tail(3, 1, 0.0), 0.0);
    EXPECT_EQ(qorlab::binomial_upper_tail(3, 1, 1.0), 1.0);
    EXPECT_TRUE(std::isnan(qorlab::binomial_upper_tail(3, 1, NaN)));
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int rep = 0; rep < 2000; rep++) {
        // Trials run from -2 to 37 and r from -2 to 41, so negative counts and r above trials are
        // compared too. The cast comes before the subtraction, which would wrap in unsigned
        // arithmetic.
        const int trials = static_cast<int>(gen() % 40) - 2;
        const int r = static_cast<int>(gen() % 44) - 2;
        const double p = u(gen);
        ASSERT_TRUE(qt::same_bits(qorlab::binomial_upper_tail(trials, r, p),
                                  ref::binomial_upper_tail(trials, r, p)));
    }
}

TEST(Twolevel, WorkedExampleAndEdges)
{
    // With one future value and r = 1 the binomial tail is p itself. The expected bounds are (0 +
    // 0.2) / 2 = 0.1 and (0.6 + 1) / 2 = 0.8.
    const Result w = run({0.2}, {0.6}, 1, {1});
    EXPECT_NEAR(w.lower[0], 0.1, 1e-15);
    EXPECT_NEAR(w.upper[0], 0.8, 1e-15);

    // With m = 3, thresholds 0 and -1 are always met and 4 and 9 never, so both bounds must be
    // exactly 1 or exactly 0, whatever the sample.
    const Result t = run({0.2, 0.5}, {0.6, 0.5}, 3, {0, -1, 4, 9});
    for (int j = 0; j < 2; j++) {
        EXPECT_EQ(t.lower[j], 1.0);
        EXPECT_EQ(t.upper[j], 1.0);
    }
    for (int j = 2; j < 4; j++) {
        EXPECT_EQ(t.lower[j], 0.0);
        EXPECT_EQ(t.upper[j], 0.0);
    }

    // Both thresholds lie within 1..m, so neither is decided by its range alone; r = 4 is the
    // largest that can still be met.
    const Result e = run({}, {}, 4, {1, 4});   // no units: the vacuous bounds
    for (int j = 0; j < 2; j++) {
        EXPECT_EQ(e.lower[j], 0.0);
        EXPECT_EQ(e.upper[j], 1.0);
    }

    // r still holds a threshold, so entry 0 exists and would show a write made despite K = 0.
    const Result none = run({0.2}, {0.6}, 2, {1}, 0, 0);   // K = 0 writes nothing
    EXPECT_EQ(none.lower[0], qt::sentinel());
    EXPECT_EQ(none.upper[0], qt::sentinel());
}

TEST(Twolevel, RightEndsAboveOneReadAsOne)
{
    // 1.5, +Inf and NaN right ends all become 1 and add no grid value.
    const std::vector<int> r = {1, 2, 3};
    const Result one = run({0.3, 0.0, 0.7}, {1.0, 0.4, 1.0}, 3, r);
    for (double end : {1.5, inf, NaN}) {
        const Result x = run({0.3, 0.0, 0.7}, {end, 0.4, end}, 3, r);
        for (std::size_t j = 0; j < r.size(); j++) {
            EXPECT_TRUE(qt::same_bits(x.lower[j], one.lower[j])) << end;
            EXPECT_TRUE(qt::same_bits(x.upper[j], one.upper[j])) << end;
        }
    }
}

TEST(Twolevel, MatchesPlainTranscriptionAndIsOrdered)
{
    // Every draw in this test is gen() % k, which the standard fixes for a given seed, so the
    // samples are the same with any standard library.
    std::mt19937 gen(11);
    for (int rep = 0; rep < 120; rep++) {
        // n runs from 0 to 24, so empty samples take part in the comparison.
        const int n = static_cast<int>(gen() % 25);
        std::vector<double> left(n), right(n);
        for (int i = 0; i < n; i++) {
            // Left ends are tenths from 0 to 1, few enough that ties are common.
            const double a = static_cast<double>(gen() % 11) / 10.0;
            left[i] = a;
            const unsigned kind = gen() % 5;
            if (kind == 0) right[i] = a;
            else if (kind == 1) right[i] = inf;
            else right[i] = std::min(1.0, a + static_cast<double>(gen() % 6) / 10.0);
        }
        const int m = static_cast<int>(gen() % 12);
        std::vector<int> r;
        // For m = 2 this gives -1, 0, 1, 2, 3: each threshold that depends on the data, and values
        // on both sides that do not.
        for (int k = -1; k <= m + 1; k++) r.push_back(k);
        const int close_right = static_cast<int>(gen() % 2);
        const Result got = run(left, right, m, r, close_right);
        std::vector<double> lo(r.size()), up(r.size());
        ref::twolevel(n, left, right, m, r, close_right, lo.data(), up.data());
        for (std::size_t j = 0; j < r.size(); j++) {
            ASSERT_TRUE(qt::same_bits(got.lower[j], lo[j])) << rep << " " << j;
            ASSERT_TRUE(qt::same_bits(got.upper[j], up[j])) << rep << " " << j;
            EXPECT_GE(got.lower[j], 0.0);
            EXPECT_LE(got.upper[j], 1.0);
            // Rounding may put the lower bound a hair above the upper one, hence the slack; the
            // limits 0 and 1 are held without any.
            EXPECT_LE(got.lower[j], got.upper[j] + 1e-12);
        }
    }
}

TEST(Twolevel, ThresholdsInAnyOrderGetTheirOwnSums)
{
    // All thresholds of a call are evaluated together at each grid point:
    // below the mean from one fold, above it from shared terms.  Shuffled,
    // repeated and out-of-range thresholds, and M large enough that many
    // thresholds fall on each side, must give the bits of each threshold's
    // own loop over the grid.
    std::mt19937 gen(23);
    for (int rep = 0; rep < 40; rep++) {
        const int n = 1 + static_cast<int>(gen() % 12);
        std::vector<double> left(n), right(n);
        for (int i = 0; i < n; i++) {
            // Thousandths make most ends distinct, unlike the tied tenths of the previous test.
            left[i] = static_cast<double>(gen() % 1000) / 1000.0;
            right[i] = gen() % 4 == 0 ? left[i]
                                      : std::min(1.0, left[i] + static_cast<double>(gen() % 400) / 1000.0);
        }
        const int m = static_cast<int>(gen() % 150);
        std::vector<int> r;
        for (int k = -2; k <= m + 2; k++) r.push_back(k);
        // The draws come from the growing vector, so a value can end up in r more than twice. Even
        // m = 0 leaves five entries to draw from.
        for (int k = 0; k < 15; k++) r.push_back(r[gen() % r.size()]);
        // Reversal gives a descending run with the repeats in front; the other repetitions are
        // fully shuffled.
        if (rep % 4 == 0) std::reverse(r.begin(), r.end());
        else std::shuffle(r.begin(), r.end(), gen);
        const int close_right = static_cast<int>(gen() % 2);
        const Result got = run(left, right, m, r, close_right);
        std::vector<double> lo(r.size()), up(r.size());
        ref::twolevel(n, left, right, m, r, close_right, lo.data(), up.data());
        for (std::size_t j = 0; j < r.size(); j++) {
            // Results must line up with r in the caller's order, so a failure names the threshold
            // itself; the position says little after shuffling.
            ASSERT_TRUE(qt::same_bits(got.lower[j], lo[j])) << rep << " r " << r[j];
            ASSERT_TRUE(qt::same_bits(got.upper[j], up[j])) << rep << " r " << r[j];
        }
    }
}
