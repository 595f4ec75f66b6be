// Survival bounds driver: the per-query evaluation at its edges, the
// ordering properties of the bounds, and bit-for-bit agreement with the
// stages run one after another by hand.
#include "qorlab.h"
#include "ref_bounds.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const double inf = qt::kInf;
const double NaN = qt::kNaN;
// The smallest int, written as a difference because 2147483648 does not fit an int. It leaves 0
// and small negative counts free to be passed as real values of Q.
const int kFromSize = -2147483647 - 1;   // count taken from the vector

using Call = ref::SurvivalBounds;
using so = qorlab::survival_outputs;

// Runs C_qor_bounds with every output one element longer than Q, so that a
// write past the last query point shows up in the sentinel.
Call run(std::vector<double> left, std::vector<double> right, std::vector<int> exact,
         std::vector<double> query, double step = 0.0, int close_right = 0, int Q = kFromSize)
{
    int n = static_cast<int>(left.size());
    if (Q == kFromSize) Q = static_cast<int>(query.size());
    Call c;
    c.assign(query.size() + 1, qt::sentinel());
    // Padded only after Q and the output length are fixed, so the extra point is not counted. It
    // also keeps the pointer valid when there are no query points.
    query.push_back(0.0);
    ref::call_bounds(n, left.data(), right.data(), exact.data(), step, close_right, Q,
                     query.data(), c.view());
    for (const auto& v : c.out) EXPECT_EQ(v.back(), qt::sentinel());
    return c;
}


} // namespace

// Q is passed explicitly here although one query point is present, so v[0] is the cell that a
// count wrongly read as 1 would fill.
TEST(Bounds, NoQueryPointsWritesNothing)
{
    for (int Q : {0, -2}) {
        const Call c = run({0.2, 0.5}, {0.6, inf}, {0, 0}, {0.3}, 0.0, 0, Q);
        for (const auto& v : c.out) EXPECT_EQ(v[0], qt::sentinel());
    }
}

TEST(Bounds, SingleIntervalAllTenOutputs)
{
    // With one observation the unit of mass is 1 / (n + 1) = 0.5. At 0.1 the interval lies wholly
    // beyond: lower 0.5, upper 0.5 plus the free 0.5. At 0.4 it straddles the point, so it counts
    // for the upper bound only: 0 and 1. At 0.8 just the free 0.5 is left in the upper bound. The
    // last two rows are not divided by n + 1 and hold no free unit.
    const Call c = run({0.2}, {0.6}, {0}, {0.1, 0.4, 0.8});
    const double want[so::count][3] = {
        {0.5, 0, 0}, {1, 1, 0.5}, {0.5, 0, 0}, {1, 1, 0.5}, {0.5, 0, 0},
        {1, 1, 0.5}, {0.5, 0, 0}, {1, 1, 0.5}, {1, 0, 0},   {1, 1, 0},
    };
    for (int k = 0; k < so::count; k++)
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(c.out[k][i], want[k][i], 1e-15) << "output " << k << " query " << i;
}

TEST(Bounds, EdgeQueryPoints)
{
    // n = 0: only the free unit of mass, beyond every finite point.
    const Call e = run({}, {}, {}, {-1.0, 0.0, 3.5});
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(e.out[so::surv_lower][i], 0.0);
        EXPECT_EQ(e.out[so::surv_upper][i], 1.0);
        EXPECT_EQ(e.out[so::tb_lower][i], 0.0);
        EXPECT_EQ(e.out[so::tb_upper][i], 1.0);
        EXPECT_EQ(e.out[so::count_lower][i], 0.0);
        EXPECT_EQ(e.out[so::count_upper][i], 1.0);
        EXPECT_EQ(e.out[so::tb_beyond_left][i], 0.0);
        EXPECT_EQ(e.out[so::tb_beyond_right][i], 0.0);
    }

    // Three observations, one unbounded; q = +Inf, -Inf, NaN, and q equal to
    // an untied right end (3 is not beyond 3).
    const Call c = run({1, 2, 4}, {3, inf, 5}, {0, 0, 0}, {inf, -inf, NaN, 3.0});
    // Three observations and the free unit share the mass, so each weighs 1/4.
    const double n = 3, D = 4;
    // Nothing is beyond +Inf, not even the unbounded interval; the upper bounds keep the free 1/4
    // alone.
    EXPECT_EQ(c.out[so::tb_lower][0], 0.0);
    EXPECT_EQ(c.out[so::tb_upper][0], 1 / D);
    EXPECT_EQ(c.out[so::count_lower][0], 0.0);
    EXPECT_EQ(c.out[so::count_upper][0], 1 / D);
    // At -Inf all three observations are beyond: 3/4, and 4/4 with the free unit. The tb values
    // get a tolerance for rounding, while the counts must match a single division exactly.
    EXPECT_NEAR(c.out[so::tb_lower][1], n / D, 1e-15);
    EXPECT_NEAR(c.out[so::tb_upper][1], 1.0, 1e-15);
    EXPECT_EQ(c.out[so::count_lower][1], n / D);
    EXPECT_EQ(c.out[so::count_upper][1], 1.0);
    // A NaN query gives the same values as +Inf above: no observation counts as beyond, and the
    // upper bounds keep the free unit.
    for (int k : {so::tb_lower, so::count_lower, so::tb_beyond_left, so::tb_beyond_right}) EXPECT_EQ(c.out[k][2], 0.0);
    for (int k : {so::tb_upper, so::count_upper}) EXPECT_EQ(c.out[k][2], 1 / D);
    EXPECT_EQ(c.out[so::lower_mass][2], 0.0);
    EXPECT_EQ(c.out[so::upper_mass][2], 0.0);
    // The unbounded interval's right end is beyond every finite point.
    EXPECT_EQ(c.out[so::count_upper][3], (2 + 1) / D);
}

TEST(Bounds, NaNRightEndReadsAsUnbounded)
{
    // The last two points lie past every finite end, where only the unbounded interval can still
    // count; a NaN end taken as finite or dropped would show there.
    const std::vector<double> q = {0.5, 1.5, 2.5, 10.0, 1e300};
    const Call a = run({1, 2, 2}, {2, NaN, 3}, {0, 0, 0}, q);
    const Call b = run({1, 2, 2}, {2, inf, 3}, {0, 0, 0}, q);
    for (int k = 0; k < so::count; k++)
        for (std::size_t i = 0; i < q.size(); i++)
            EXPECT_TRUE(qt::same_bits(a.out[k][i], b.out[k][i])) << k << " " << i;
}

namespace {

// Random interval-censored sample: exact points, ties, nested and unbounded
// intervals on a coarse grid so that endpoints coincide often.
void random_sample(std::mt19937& gen, int n, std::vector<double>& left,
                   std::vector<double>& right, std::vector<int>& exact)
{
    left.resize(n);
    right.resize(n);
    exact.resize(n);
    for (int i = 0; i < n; i++) {
        // Left ends run from 0 to 5.5 in halves, which binary doubles hold exactly, so ties are
        // true equalities.
        const double a = static_cast<double>(gen() % 12) * 0.5;
        // One kind in six is exact and one unbounded. The others get a width of 0 to 3.5, and
        // width 0 gives equal ends with exact = 0, a case apart from an exact point.
        const unsigned kind = gen() % 6;
        left[i] = a;
        exact[i] = kind == 0;
        if (kind == 0) right[i] = a;
        else if (kind == 1) right[i] = inf;
        else right[i] = a + static_cast<double>(gen() % 8) * 0.5;
    }
}

} // namespace

TEST(Bounds, MatchesStagesByHandBitForBit)
{
    std::mt19937 gen(99);
    for (int rep = 0; rep < 150; rep++) {
        // Sizes run from 0 to 29, so the empty sample can be drawn too.
        const int n = static_cast<int>(gen() % 30);
        std::vector<double> left, right;
        std::vector<int> exact;
        random_sample(gen, n, left, right, exact);
        std::vector<double> query;
        // Quarter steps from -0.5 to 6.75 fall both on the half-unit grid of the ends and between
        // its points; they are unsorted and may repeat.
        for (int i = 0; i < 12; i++) query.push_back(static_cast<double>(gen() % 30) * 0.25 - 0.5);
        query.push_back(inf);
        query.push_back(NaN);
        const int close_right = static_cast<int>(gen() % 2);
        const double step = gen() % 4 == 0 ? 1e-3 : 0.0;
        const Call c = run(left, right, exact, query, step, close_right);
        const ref::SurvivalBounds r = ref::bounds(n, left, right, exact, step, close_right, query);
        // Both sides get the same step and close_right, and bits are compared rather than values,
        // so even a different order of summation may fail here.
        for (int k = 0; k < so::count; k++)
            for (std::size_t i = 0; i < query.size(); i++)
                ASSERT_TRUE(qt::same_bits(c.out[k][i], r.out[k][i]))
                    << "rep " << rep << " output " << k << " query " << i;
    }
}

TEST(Bounds, LowerBelowUpperAndBothNonIncreasing)
{
    std::mt19937 gen(5);
    for (int rep = 0; rep < 60; rep++) {
        const int n = 1 + static_cast<int>(gen() % 60);
        std::vector<double> left, right;
        std::vector<int> exact;
        random_sample(gen, n, left, right, exact);
        std::vector<double> query;
        // Ascending order is needed for the comparison with point i - 1 below. The range -0.5 to
        // 9.5 starts before every left end and passes the largest possible finite right end, 5.5 +
        // 3.5 = 9.
        for (int i = 0; i <= 40; i++) query.push_back(-0.5 + 0.25 * i);
        const Call c = run(left, right, exact, query, 0.0, static_cast<int>(gen() % 2));
        for (std::size_t i = 0; i < query.size(); i++) {
            // The slack of 1e-12 here and below absorbs rounding in the summed masses.
            EXPECT_LE(c.out[so::surv_lower][i], c.out[so::surv_upper][i] + 1e-12);
            EXPECT_GE(c.out[so::surv_lower][i], -1e-12);
            EXPECT_LE(c.out[so::surv_upper][i], 1 + 1e-12);
            if (i > 0) {
                EXPECT_LE(c.out[so::surv_lower][i], c.out[so::surv_lower][i - 1] + 1e-12);
                EXPECT_LE(c.out[so::surv_upper][i], c.out[so::surv_upper][i - 1] + 1e-12);
            }
        }
    }
}
