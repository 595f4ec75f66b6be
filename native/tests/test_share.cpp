// Mass sharing: mass vectors of small samples, and NaN endpoints.
#include "stage_util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const double inf = qt::kInf;
const double NaN = qt::kNaN;

} // namespace

TEST(Share, MassVectors)
{
    struct Case {
        const char* what;
        st::Sample sample;
        std::vector<double> mass;
    };
    const Case cases[] = {
        {"n = 0", {{}, {}, {}}, {1}},
        {"only exact", {{1, 2, 2}, {1, 2, 2}, {1, 1, 1}}, {0.25, 0.25, 0.25, 0.25}},
        {"disjoint", {{0, 2}, {1, 3}, {0, 0}}, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
        // Counts 3 and 2: after the pass c = 3 (1/4, 1/12, 1/3, 1/3), after
        // c = 2 the inner interval hands half of its 1/3 to the point.
        {"nested", {{0, 2, 3}, {10, 5, 3}, {0, 0, 1}}, {0.25, 1.0 / 12, 1.0 / 6, 0.5}},
        // [1, Inf) holds [2, 3] and the exact 4, not the exact 0.5.
        {"unbounded", {{1, 2, 0.5, 4}, {inf, 3, 0.5, 4}, {0, 0, 1, 1}},
         {0.2, 1.0 / 15, 4.0 / 15, 0.2, 4.0 / 15}},
        // Two identical intervals share from one snapshot: each keeps half
        // and receives half of the other's.
        {"identical", {{0, 0}, {1, 1}, {0, 0}}, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
        // Identical pair inside a wider interval: the pair's count is 3
        // (both and the point), the outer one's 4.
        {"identical nested", {{0, 1, 1, 2}, {9, 3, 3, 2}, {0, 0, 0, 1}},
         {0.2, 0.05, 1.0 / 6, 1.0 / 6, 5.0 / 12}},
    };
    for (const Case& c : cases) {
        const std::vector<double> m = st::share(c.sample);
        ASSERT_EQ(m.size(), c.mass.size()) << c.what;
        for (std::size_t i = 0; i < m.size(); i++)
            EXPECT_NEAR(m[i], c.mass[i], 1e-15) << c.what << " entry " << i;
    }
}

TEST(Share, NegativeNWritesNothing)
{
    int n = -2;
    double x = 0;
    int e = 0;
    st::guarded<double> mass(3);
    C_qor_share(&n, &x, &x, &e, mass.data());
    for (int i = 0; i < 3; i++) EXPECT_EQ(mass[i], qt::sentinel());
    EXPECT_TRUE(mass.intact());
}

TEST(Share, NaNEndpointKeepsItsMass)
{
    // An observation with a NaN end lies within nothing, itself included
    // (count 0): it neither shares nor receives, and the masses stay finite
    // and sum to 1.
    const st::Sample smp{{NaN, 0, 0, 2, 1}, {1, NaN, 5, 2, NaN}, {0, 0, 0, 1, 1}};
    const std::vector<double> m = st::share(smp);
    const double want[] = {1.0 / 6, 1.0 / 6, 1.0 / 6,
                           1.0 / 12,   // [0, 5] holds itself and the point 2
                           1.0 / 4,
                           1.0 / 6};   // exact with a NaN end: within nothing
    for (int i = 0; i < 6; i++) EXPECT_NEAR(m[i], want[i], 1e-15) << i;
    double total = 0;
    for (double v : m) {
        EXPECT_TRUE(std::isfinite(v));
        total += v;
    }
    EXPECT_NEAR(total, 1.0, 1e-15);
}
