// Mass placement: the walk over the two placements, its 1e-14 thresholds
// and carried remainders, and input outside the domain.
#include "stage_util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const double inf = qt::kInf;
const double NaN = qt::kNaN;

} // namespace

TEST(Place, Rows)
{
    struct Case {
        const char* what;
        st::Sample sample;
        std::vector<double> mass;
        std::vector<std::vector<double>> rows;
    };
    const Case cases[] = {
        {"n = 0", {{}, {}, {}}, {1}, {{0.0, inf, 1}}},
        {"one exact point", {{2.5}, {2.5}, {1}}, {0.5, 0.5}, {{0.0, 2.5, 0.5}, {2.5, inf, 0.5}}},
        // Masses of 1e-14 give no row of their own; the walk passes over them.
        {"tiny masses", {{1, 2}, {1, 2}, {1, 1}}, {0.5, 1e-14, 0.5 - 1e-14},
         {{0.0, 2, 0.5 - 1e-14}, {2, inf, 0.5 - 1e-14}}},
        // The upper remainder 8e-15 is left, but carried into the next
        // entry: the second slice is 0.5 + 4e-15, not 0.5 - 4e-15.
        {"carried remainder", {{1}, {2}, {0}}, {0.5 - 4e-15, 0.5 + 4e-15},
         {{0.0, 2, 0.5 - 4e-15}, {1, inf, 0.5 + 4e-15}}},
        // Unbounded intervals: their upper entries at +Inf come in index
        // order, the extra block last; the slice boundaries show the order.
        {"unbounded", {{0, 1, 2}, {inf, inf, inf}, {0, 0, 0}}, {0.1, 0.2, 0.3, 0.4},
         {{0.0, inf, 0.1}, {0, inf, 0.1}, {0, inf, 0.1}, {1, inf, 0.2}, {1, inf, 0.1},
          {2, inf, 0.3}, {2, inf, 0.1}}},
        // Equal positions in the lower placement are taken in entry order;
        // a negative left end still follows the extra block's slice at 0.0.
        {"ties and negative", {{-3, -3}, {-1, 4}, {0, 0}}, {0.25, 0.5, 0.25},
         {{0.0, -1, 0.25}, {-3, -1, 0.25}, {-3, 4, 0.25}, {-3, inf, 0.25}}},
    };
    for (const Case& c : cases) {
        const st::Rows r = st::place(c.sample, c.mass);
        ASSERT_EQ(r.mass.size(), c.rows.size()) << c.what;
        for (std::size_t i = 0; i < c.rows.size(); i++) {
            EXPECT_TRUE(qt::same_bits(r.left[i], c.rows[i][0])) << c.what << " row " << i;
            EXPECT_EQ(r.right[i], c.rows[i][1]) << c.what << " row " << i;
            EXPECT_NEAR(r.mass[i], c.rows[i][2], 1e-15) << c.what << " row " << i;
            EXPECT_GT(r.mass[i], 1e-14);
        }
    }
}

TEST(Place, OutOfDomainStaysInBounds)
{
    // Negative n: no entries, no rows, nothing but n_place written.
    {
        int n = -3, n_place = -7;
        double x = 0, m = 1;
        st::guarded<double> pl(2), pr(2), pm(2);
        C_qor_place(&n, &x, &x, nullptr, &m, &n_place, pl.data(), pr.data(), pm.data());
        EXPECT_EQ(n_place, 0);
        EXPECT_EQ(pl[0], qt::sentinel());
        EXPECT_TRUE(pl.intact() && pr.intact() && pm.intact());
    }
    // NaN positions and NaN, infinite or negative masses: the walk ends
    // within 2n + 1 rows and writes nothing else (checked by st::place).
    struct Case {
        const char* what;
        st::Sample sample;
        std::vector<double> mass;
    };
    const Case cases[] = {
        {"NaN positions", {{NaN, 1, NaN}, {2, NaN, NaN}, {0, 0, 0}}, {0.25, 0.25, 0.25, 0.25}},
        {"NaN mass", {{0, 1}, {2, 3}, {0, 0}}, {NaN, 0.5, 0.5}},
        {"NaN masses", {{0, 1}, {2, 3}, {0, 0}}, {NaN, NaN, NaN}},
        {"infinite masses", {{0, 1}, {2, 3}, {0, 0}}, {inf, inf, 0.5}},
        {"-Inf mass", {{0, 1}, {2, 3}, {0, 0}}, {0.5, -inf, inf}},
        {"negative masses", {{0, 1}, {2, 3}, {0, 0}}, {-1, 0.5, -0.25}},
        {"huge masses", {{0, 1}, {2, 3}, {0, 0}}, {1e308, -1e308, 1e308}},
    };
    for (const Case& c : cases) {
        const st::Rows r = st::place(c.sample, c.mass);
        EXPECT_LE(r.mass.size(), 2 * c.sample.left.size() + 1) << c.what;
    }
    // The NaN positions sort after every number: the lower placement is
    // extra block, 1, NaN (entry 1), NaN (entry 3).
    const st::Rows r = st::place(cases[0].sample, cases[0].mass);
    ASSERT_EQ(r.mass.size(), 4u);
    EXPECT_EQ(r.left[1], 1.0);
    EXPECT_TRUE(std::isnan(r.left[2]) && std::isnan(r.left[3]));
    EXPECT_EQ(r.right[0], 2.0);
}
