// Cumulative mass bounds: the comparisons at query points, strict and not,
// special query points and empty inputs.
#include "stage_util.h"

#include <gtest/gtest.h>

namespace {

const double inf = qt::kInf;
const double NaN = qt::kNaN;

} // namespace

TEST(Mbounds, QueryPoints)
{
    // The extra block's slice at 0.0, a slice whose ends are the query
    // points 1 and 2, and an unbounded one.
    const st::Rows rows{{0.0, 1, 2}, {1, 2, inf}, {0.25, 0.25, 0.5}};
    const std::vector<double> q = {-inf, -1, 0, 1, 2, 10, inf, NaN};
    struct Want { std::vector<double> lower, upper; };
    const Want want[2] = {
        {{1, 1, 1, 0.75, 0.5, 0, 0, 0}, {1, 1, 1, 0.75, 0.5, 0.5, 0, 0}},         // strict 0
        {{1, 1, 0.75, 0.5, 0, 0, 0, 0}, {1, 1, 1, 0.75, 0.5, 0.5, 0, 0}},         // strict 1
    };
    for (int strict : {0, 1}) {
        for (int flag : {strict, 5 * strict}) {
            const st::Masses m = st::mbounds(rows, flag, q);
            for (std::size_t i = 0; i < q.size(); i++) {
                EXPECT_EQ(m.lower[i], want[strict].lower[i]) << "strict " << flag << " t " << q[i];
                EXPECT_EQ(m.upper[i], want[strict].upper[i]) << "strict " << flag << " t " << q[i];
            }
        }
    }
    // A left position of +Inf counts at t = +Inf unless strict; a NaN
    // position never counts.
    const st::Rows odd{{inf, NaN}, {inf, NaN}, {0.5, 0.5}};
    EXPECT_EQ(st::mbounds(odd, 0, {inf}).lower[0], 0.5);
    EXPECT_EQ(st::mbounds(odd, 1, {inf}).lower[0], 0.0);
    EXPECT_EQ(st::mbounds(odd, 0, {-inf}).upper[0], 0.5);
}

TEST(Mbounds, EmptyInputs)
{
    double pl = 0, pr = 1, pm = 1, query = 0.5;
    int strict = 0;
    // No query points: nothing written.
    for (int nq : {0, -2}) {
        int np = 1;
        st::guarded<double> lo(2), up(2);
        C_qor_mbounds(&np, &pl, &pr, &pm, &strict, &nq, &query, lo.data(), up.data());
        EXPECT_EQ(lo[0], qt::sentinel());
        EXPECT_EQ(up[0], qt::sentinel());
        EXPECT_TRUE(lo.intact() && up.intact());
    }
    // No rows: zeros at every query point.
    for (int np : {0, -1}) {
        int nq = 2;
        double qs[2] = {NaN, -inf};
        st::guarded<double> lo(2), up(2);
        C_qor_mbounds(&np, &pl, &pr, &pm, &strict, &nq, qs, lo.data(), up.data());
        for (int i = 0; i < 2; i++) {
            EXPECT_TRUE(qt::same_bits(lo[i], 0.0));
            EXPECT_TRUE(qt::same_bits(up[i], 0.0));
        }
        EXPECT_TRUE(lo.intact() && up.intact());
    }
}
