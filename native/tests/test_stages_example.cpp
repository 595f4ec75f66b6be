// The interval pipeline stage by stage on one small sample, with both
// settings of close_right: an exact observation tied with an interval's left
// end (1), one tied with an interval's right end (2), intervals sharing a
// left end (1), and an unbounded interval.
#include "stage_util.h"

#include <gtest/gtest.h>

namespace {

const double inf = qt::kInf;
const double s = 1.0 / 448;   // d / ((n + 2) * 64) with d = 1, n = 5

st::Sample example()
{
    return {{1, 1, 1, 2, 2}, {1, 3, 2, inf, 2}, {1, 0, 0, 0, 1}};
}

void expect_rows(const st::Rows& got, const std::vector<std::vector<double>>& want)
{
    ASSERT_EQ(got.mass.size(), want.size());
    for (std::size_t r = 0; r < want.size(); r++) {
        EXPECT_DOUBLE_EQ(got.left[r], want[r][0]) << "row " << r;
        EXPECT_DOUBLE_EQ(got.right[r], want[r][1]) << "row " << r;
        EXPECT_NEAR(got.mass[r], want[r][2], 1e-15) << "row " << r;
    }
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i++)
        EXPECT_NEAR(got[i], want[i], 1e-15) << "entry " << i;
}

} // namespace

TEST(StagesExample, CloseRightOff)
{
    const st::Untied u = st::untie(example(), 0.0, 0, 1e-9);
    // Order (0, 1, 2, 4, 3): exact first at 1, the wider interval before the
    // narrower one, the exact 2 before the unbounded interval at 2.
    const double want_left[] = {1 + s, 1 + 2 * s, 1 + 3 * s, 2 + 5 * s, 2 + 4 * s};
    const double want_right[] = {1 + s, 3, 2, inf, 2 + 4 * s};
    for (int i = 0; i < 5; i++) {
        EXPECT_DOUBLE_EQ(u.left[i], want_left[i]) << i;
        EXPECT_DOUBLE_EQ(u.right[i], want_right[i]) << i;
    }
    EXPECT_EQ(u.right[1], 3.0);   // snapped, not shifted
    EXPECT_EQ(u.right[2], 2.0);   // below every shifted left end at 2

    st::Sample tied{u.left, u.right, example().exact};
    const std::vector<double> mass = st::share(tied);
    expect_near(mass, {1.0 / 6, 1.0 / 6, 1.0 / 18, 2.0 / 9, 1.0 / 6, 2.0 / 9});

    const st::Rows rows = st::place(tied, mass);
    expect_rows(rows, {{0.0, 1 + s, 1.0 / 6},
                       {1 + s, 2, 1.0 / 6},
                       {1 + 2 * s, 2, 1.0 / 18},
                       {1 + 3 * s, 2 + 4 * s, 2.0 / 9},
                       {2 + 4 * s, 3, 1.0 / 18},
                       {2 + 4 * s, inf, 1.0 / 6},
                       {2 + 5 * s, inf, 1.0 / 6}});

    const std::vector<double> query = {0, 1, 1.5, 2, 2.5, 3};
    const st::Masses m0 = st::mbounds(rows, 0, query);
    expect_near(m0.lower, {1, 5.0 / 6, 7.0 / 18, 7.0 / 18, 0, 0});
    expect_near(m0.upper, {1, 1, 5.0 / 6, 11.0 / 18, 7.0 / 18, 1.0 / 3});
    // Strict: the extra block's slice at 0.0 no longer counts at t = 0.
    const st::Masses m1 = st::mbounds(rows, 1, query);
    expect_near(m1.lower, {5.0 / 6, 5.0 / 6, 7.0 / 18, 7.0 / 18, 0, 0});
    expect_near(m1.upper, m0.upper);
}

TEST(StagesExample, CloseRightOn)
{
    const st::Untied u = st::untie(example(), 0.0, 1, 1e-9);
    const st::Untied off = st::untie(example(), 0.0, 0, 1e-9);
    for (int i = 0; i < 5; i++) {
        EXPECT_TRUE(qt::same_bits(u.left[i], off.left[i])) << i;
        if (i != 2) {
            EXPECT_TRUE(qt::same_bits(u.right[i], off.right[i])) << i;
        }
    }
    // Half a step above the exact observation at 2 + 4s; the unbounded
    // interval and the interval ending at 3 (no exact 3) stay.
    EXPECT_DOUBLE_EQ(u.right[2], 2 + 4 * s + s / 2);
    EXPECT_LT(u.right[2], u.left[3]);

    st::Sample tied{u.left, u.right, example().exact};
    const std::vector<double> mass = st::share(tied);
    expect_near(mass, {1.0 / 6, 1.0 / 6, 1.0 / 18, 1.0 / 9, 1.0 / 6, 1.0 / 3});

    // The two 1/9 slices meet with a rounding remainder below 1e-14 that is
    // carried on, so both cursors move at once.
    const st::Rows rows = st::place(tied, mass);
    expect_rows(rows, {{0.0, 1 + s, 1.0 / 6},
                       {1 + s, 2 + 4 * s, 1.0 / 6},
                       {1 + 2 * s, 2 + 4 * s, 1.0 / 18},
                       {1 + 3 * s, 2 + 4 * s, 1.0 / 9},
                       {2 + 4 * s, 2 + 4 * s + s / 2, 1.0 / 9},
                       {2 + 4 * s, 3, 1.0 / 18},
                       {2 + 4 * s, inf, 1.0 / 6},
                       {2 + 5 * s, inf, 1.0 / 6}});

    const st::Masses m = st::mbounds(rows, 0, {0, 1, 1.5, 2, 2.5, 3});
    expect_near(m.lower, {1, 5.0 / 6, 1.0 / 2, 1.0 / 2, 0, 0});
    expect_near(m.upper, {1, 1, 5.0 / 6, 5.0 / 6, 7.0 / 18, 1.0 / 3});
}
