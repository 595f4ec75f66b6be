// Tie-breaking: the merge, the step, the order of the shifts, close_right,
// and input outside the domain.
#include "stage_util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const double inf = qt::kInf;
const double NaN = qt::kNaN;

} // namespace

TEST(Untie, NoObservationsWritesNothing)
{
    for (int n : {0, -1, -100}) {
        st::guarded<double> ul(4), ur(4);
        double left = 1, right = 2, step = 0, tol = 1e-9;
        int exact = 0, close = 1;
        C_qor_untie(&n, &left, &right, &exact, &step, &close, &tol, ul.data(), ur.data());
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(ul[i], qt::sentinel());
            EXPECT_EQ(ur[i], qt::sentinel());
        }
        EXPECT_TRUE(ul.intact() && ur.intact());
    }
}

TEST(Untie, SnappingAndStep)
{
    struct Case {
        const char* what;
        st::Sample sample;
        double step, tol;
        std::vector<double> left, right;
    };
    const double h = 1.0;   // tol 0.1 x scale 10 below
    const Case cases[] = {
        // One exact point: G = 1, d = scale = |x| (1 at 0), s = d / 192.
        {"n = 1 at 5", {{5}, {5}, {1}}, 0, 1e-9, {5 + 5.0 / 192}, {5 + 5.0 / 192}},
        {"n = 1 at 0", {{0}, {0}, {1}}, 0, 1e-9, {1.0 / 192}, {1.0 / 192}},
        // All endpoints equal: every observation becomes a point.
        {"all equal", {{2, 2, 2}, {2, 2, 2}, {0, 0, 0}}, 0, 1e-9,
         {2 + 2.0 / 320, 2 + 4.0 / 320, 2 + 6.0 / 320},
         {2 + 2.0 / 320, 2 + 4.0 / 320, 2 + 6.0 / 320}},
        // Ends 1e-12 apart merge under tol 1e-9 (a point) ...
        {"close ends merge", {{1}, {1 + 1e-12}, {0}}, 0, 1e-9, {1 + (1 + 1e-12) / 192},
         {1 + (1 + 1e-12) / 192}},
        // ... but only equal values merge when tol <= 0 or NaN.
        {"tol 0", {{1}, {1 + 1e-12}, {0}}, 0, 0, {1 + 1e-12 / 192}, {1 + 1e-12}},
        {"tol < 0", {{1}, {1 + 1e-12}, {0}}, 0, -1, {1 + 1e-12 / 192}, {1 + 1e-12}},
        {"tol NaN", {{1}, {1 + 1e-12}, {0}}, 0, NaN, {1 + 1e-12 / 192}, {1 + 1e-12}},
        // 0, 0.6h, 1.2h: 0.6h merges into 0, 1.2h is compared with 0 and
        // stays, although it is only 0.6h above 0.6h.  d = 1.2h, n = 3.
        {"merge against the last kept value",
         {{0.6 * h, 1.2 * h, 0}, {0.6 * h, 1.2 * h, 10}, {1, 1, 0}}, 0, 0.1,
         {1.2 / 320, 1.2 + 3 * 1.2 / 320, 2 * 1.2 / 320}, {1.2 / 320, 1.2 + 3 * 1.2 / 320, 10}},
        // A positive step is used as it is, even far above the gaps.
        {"positive step", {{0, 1}, {0, 1}, {1, 1}}, 5, 1e-9, {5, 11}, {5, 11}},
        // A step that is not positive selects the automatic one.
        {"negative step", {{0, 1}, {0, 1}, {1, 1}}, -5, 1e-9, {1.0 / 256, 1 + 2.0 / 256},
         {1.0 / 256, 1 + 2.0 / 256}},
        {"NaN step", {{0, 1}, {0, 1}, {1, 1}}, NaN, 1e-9, {1.0 / 256, 1 + 2.0 / 256},
         {1.0 / 256, 1 + 2.0 / 256}},
    };
    for (const Case& c : cases) {
        for (int close : {0, 1}) {
            const st::Untied u = st::untie(c.sample, c.step, close, c.tol);
            for (std::size_t i = 0; i < c.left.size(); i++) {
                EXPECT_DOUBLE_EQ(u.left[i], c.left[i]) << c.what << " left " << i;
                EXPECT_DOUBLE_EQ(u.right[i], c.right[i]) << c.what << " right " << i;
            }
        }
    }
}

TEST(Untie, SharedLeftEndsNestAndUnboundedStays)
{
    // Left ends tied at 0: the exact 0 first, then [0, Inf), [0, 5], [0, 3].
    // An exact 5 is tied with the right end of [0, 5].
    // Grid (0, 3, 5): d = 2, s = 2 / 448.
    const st::Sample smp{{0, 0, 0, 0, 5}, {3, 5, inf, 0, 5}, {0, 0, 0, 1, 1}};
    for (int close : {0, 1}) {
        const st::Untied u = st::untie(smp, 0.0, close, 1e-9);
        // Strictly increasing along exact 0, [0, Inf), [0, 5], [0, 3], exact 5.
        EXPECT_LT(u.left[3], u.left[2]);
        EXPECT_LT(u.left[2], u.left[1]);
        EXPECT_LT(u.left[1], u.left[0]);
        EXPECT_LT(u.left[0], 1.0);
        EXPECT_GT(u.left[4], 5.0);
        EXPECT_EQ(u.right[2], inf);   // never moved by close_right
        EXPECT_EQ(u.right[0], 3.0);
        if (close) {
            // Half a step above the shifted exact 5.
            EXPECT_DOUBLE_EQ(u.right[1], u.left[4] + 1.0 / 448);
            EXPECT_GT(u.right[1], u.left[4]);
        } else {
            EXPECT_EQ(u.right[1], 5.0);
            EXPECT_LT(u.right[1], u.left[4]);
        }
    }
}

TEST(Untie, CloseRightTakesHighestTiedExact)
{
    // Three exact observations at 4 (one of them given as 4 + 1e-12, which
    // snaps to 4) and an interval (1, 4]: its right end goes half a step
    // above the highest shifted one, below the interval starting at 4.
    const st::Sample smp{{4, 1, 4 + 1e-12, 4, 4}, {4, 4, 4 + 1e-12, 4, 9}, {1, 0, 1, 1, 0}};
    const st::Untied u = st::untie(smp, 0.0, 1, 1e-9);
    const double top = std::fmax(u.left[0], std::fmax(u.left[2], u.left[3]));
    EXPECT_EQ(top, u.left[3]);   // the last of the three in the order
    EXPECT_DOUBLE_EQ(u.right[1], top + 0.5 * (3.0 / (7 * 64)));
    EXPECT_LT(u.right[1], u.left[4]);
    EXPECT_EQ(u.right[4], 9.0);   // no exact observation at 9
}

TEST(Untie, OutOfDomainStaysInBounds)
{
    // NaN and infinite endpoints: no crash, no write outside the outputs,
    // every output written, and the documented results.
    struct Case {
        const char* what;
        st::Sample sample;
    };
    const Case cases[] = {
        {"NaN left", {{NaN, 1, 2}, {3, 2, 2}, {0, 0, 1}}},
        {"NaN right", {{0, 1, 1}, {NaN, 2, inf}, {0, 0, 0}}},
        {"all NaN", {{NaN, NaN}, {NaN, NaN}, {1, 0}}},
        {"-Inf left", {{-inf, 1, 2}, {3, 2, 2}, {0, 0, 1}}},
        {"+Inf left", {{inf, 1, 2}, {inf, 2, 2}, {0, 0, 1}}},
        {"-Inf right", {{0, 1, 1}, {-inf, 2, 1}, {0, 0, 1}}},
        {"huge range", {{-1e308, 1e308, 0}, {1e308, 1e308, 0}, {0, 1, 1}}},
    };
    for (const Case& c : cases) {
        for (int close : {0, 1}) {
            for (double tol : {1e-9, 0.0}) {
                const st::Untied u = st::untie(c.sample, 0.0, close, tol);
                for (std::size_t i = 0; i < u.left.size(); i++) {
                    EXPECT_NE(u.left[i], qt::sentinel()) << c.what;
                    EXPECT_NE(u.right[i], qt::sentinel()) << c.what;
                }
            }
        }
    }
    // A NaN left end snaps to the lowest grid value, like any value below
    // the grid; a NaN right end passes through and ranks with +Inf, so the
    // interval (1, NaN) is shifted before (1, 2].
    const st::Untied a = st::untie(cases[0].sample, 0.0, 0, 1e-9);
    EXPECT_TRUE(std::isfinite(a.left[0]));
    EXPECT_LT(a.left[0], a.left[1]);
    EXPECT_GT(a.left[0], 1.0);
    const st::Untied b = st::untie(cases[1].sample, 0.0, 0, 1e-9);
    EXPECT_TRUE(std::isnan(b.right[0]));
    EXPECT_LT(b.left[0], 1.0);
    EXPECT_LT(b.left[2], b.left[1]);   // +Inf before (1, 2]
    // An infinite left end merges everything into one grid value: the
    // outputs are not finite.
    const st::Untied c = st::untie(cases[3].sample, 0.0, 0, 1e-9);
    for (double v : c.left) EXPECT_FALSE(std::isfinite(v));
}
