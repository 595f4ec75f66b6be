// Numeric helpers: comparison, sort-unique, log binomial, classifications.
#include "numeric.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cfloat>

using namespace qorlab;
namespace {
const double inf = qt::kInf;
const double NaN = qt::kNaN;
}

TEST(CompareDoubles, ThreeWayAndNaNEqual)
{
    // The arguments go in by address. A NaN on either side gives 0, so "equal" is not transitive
    // here: 1 and 2 each tie with NaN, yet 1 sorts before 2.
    struct { double a, b; int want; } cases[] = {
        {1, 2, -1}, {2, 1, 1}, {2, 2, 0}, {NaN, 2, 0}, {2, NaN, 0},
        {-0.0, 0.0, 0}, {-inf, inf, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare_doubles(&c.a, &c.b), c.want) << c.a << " vs " << c.b;
}

TEST(SortUniqueDoubles, DistinctValuesAscending)
{
    std::vector<double> x = {3, 1, 3, 2, 1};
    ASSERT_EQ(sort_unique_doubles(x.data(), 5), 3);
    EXPECT_EQ(x[0], 1);
    EXPECT_EQ(x[1], 2);
    EXPECT_EQ(x[2], 3);

    // 0.1 + 0.2 rounds to a double just above 0.3, so both stay: values merge only when they
    // compare equal, with no tolerance.
    std::vector<double> near = {0.1 + 0.2, 0.3};
    EXPECT_EQ(sort_unique_doubles(near.data(), 2), 2);   // differ in the last bit

    double one = 7.5;
    EXPECT_EQ(sort_unique_doubles(&one, 1), 1);
    EXPECT_EQ(one, 7.5);

    // A count of zero or below returns 0 and leaves the buffer alone, which the sentinel shows.
    double untouched = qt::sentinel();
    EXPECT_EQ(sort_unique_doubles(&untouched, 0), 0);
    EXPECT_EQ(untouched, qt::sentinel());
    EXPECT_EQ(sort_unique_doubles(&untouched, -3), 0);
    EXPECT_EQ(untouched, qt::sentinel());
}

TEST(SortUniqueDoubles, SignedZerosKeepFirstInInputOrder)
{
    // The sort is stable: of the two zeros the one first in the input stays.
    std::vector<double> a = {0.0, -0.0};
    ASSERT_EQ(sort_unique_doubles(a.data(), 2), 1);
    EXPECT_TRUE(qt::same_bits(a[0], 0.0));
    // Sorted, this is -1, -0.0, 0.0, 1; the zeros merge into the earlier one, at index 1. Only a
    // bit comparison can tell which zero stayed, since -0.0 == 0.0.
    std::vector<double> b = {1.0, -0.0, 0.0, -1.0};
    ASSERT_EQ(sort_unique_doubles(b.data(), 4), 3);
    EXPECT_TRUE(qt::same_bits(b[1], -0.0));
}

TEST(SortUniqueDoubles, NaNSortsLastAndIsKept)
{
    // NaN ranks after every number: the distinct numbers ascending, then
    // every NaN as a value of its own, all in bounds.
    std::mt19937 gen(7);
    for (int rep = 0; rep < 200; rep++) {
        const int n = 1 + rep % 40;
        // The data sit in x[1] to x[n]; the sentinels at both ends reveal a write outside them.
        std::vector<double> x(n + 2, qt::sentinel());
        int nans = 0;
        for (int i = 1; i <= n; i++) {
            if (gen() % 3 == 0) { x[i] = NaN; nans++; }
            else x[i] = static_cast<double>(gen() % 5);
        }
        const int k = sort_unique_doubles(x.data() + 1, n);
        ASSERT_GE(k, nans);
        EXPECT_LE(k, n);
        for (int i = 1; i <= k; i++) {
            // The k kept values are k - nans distinct numbers, then the NaNs. For 2, NaN, 0, 2,
            // NaN, k is 4: positions 1 and 2 hold 0 and 2, positions 3 and 4 NaN.
            EXPECT_EQ(std::isnan(x[i]), i > k - nans) << "position " << i;
            if (i > 1 && i <= k - nans) {
                EXPECT_LT(x[i - 1], x[i]);
            }
        }
        EXPECT_EQ(x[0], qt::sentinel());
        EXPECT_EQ(x[n + 1], qt::sentinel());
    }
}

TEST(LogChoose, ValuesAndPoles)
{
    EXPECT_NEAR(log_choose(5, 2), std::log(10.0), 1e-14);
    EXPECT_NEAR(log_choose(4, 0), 0.0, 1e-15);
    EXPECT_NEAR(log_choose(4, 4), 0.0, 1e-15);
    EXPECT_TRUE(std::isnan(log_choose(-1, 0)));   // +Inf - 0 - +Inf
    // lgamma(0) is +Inf and is subtracted from a finite value, giving -Inf, the log of zero.
    EXPECT_EQ(log_choose(3, -1), -inf);
    // Exactly the documented order of operations.
    const double want = (std::lgamma(101.0) - std::lgamma(38.0)) - std::lgamma((100.0 - 37.0) + 1.0);
    // Grouping the subtractions differently could change the last bits, which a tolerance would
    // hide.
    EXPECT_TRUE(qt::same_bits(log_choose(100, 37), want));
}

TEST(Classification, FiniteAndInfinite)
{
    EXPECT_FALSE(qorlab::is_finite(inf));
    EXPECT_FALSE(qorlab::is_finite(-inf));
    EXPECT_FALSE(qorlab::is_finite(NaN));
    EXPECT_TRUE(qorlab::is_finite(DBL_MAX));
    EXPECT_TRUE(qorlab::is_finite(DBL_MIN / 4));   // subnormal
    EXPECT_TRUE(qorlab::is_infinite(inf));
    EXPECT_TRUE(qorlab::is_infinite(-inf));
    // NaN is neither finite nor infinite, so neither test is the negation of the other.
    EXPECT_FALSE(qorlab::is_infinite(NaN));
    EXPECT_FALSE(qorlab::is_infinite(DBL_MAX));
}
