// Mass sharing: mass vectors of small samples, NaN endpoints, and the
// routine against its plain transcription (ref_stages.h) bit for bit on
// random samples: right-censored ones (the sweep over unbounded intervals),
// with ties at events and censorings and between them, and samples where
// that structure does not hold (the general path).
#include "ref_stages.h"
#include "stage_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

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

namespace {

// Random samples of one kind: 0 right-censored (exact events, [c, +Inf)
// censorings, with the exact flag now and then on a point whose right end
// is not its left end); 1 the same plus one finite interval (general path);
// 2 nested finite intervals with exact points; 3 disjoint intervals; 4
// right-censored with many identical censorings (no tie-breaking: groups of
// several givers).  Times come from a coarse grid, so ties are common.
st::Sample random_sample(std::mt19937& gen, int kind, int n)
{
    std::uniform_int_distribution<int> cell(0, kind == 4 ? 5 : 40), pct(0, 99);
    st::Sample s;
    for (int i = 0; i < n; i++) {
        const double a = cell(gen) * 0.25;
        double b = a;
        int ex = 1;
        if (kind == 2) {
            ex = pct(gen) < 30;
            if (!ex) b = a + cell(gen) * 0.5;
        } else if (kind == 3) {
            ex = 0;
            b = a + 0.1;
        } else if (pct(gen) < 40) {
            ex = 0;
            b = inf;
        } else if (pct(gen) < 5) {
            b = a + 1.0;   // exact flag on a wider pair: only receives
        }
        s.left.push_back(kind == 3 ? 4.0 * i : a);
        s.right.push_back(kind == 3 ? 4.0 * i + 1.0 : b);
        s.exact.push_back(ex ? (pct(gen) < 50 ? 1 : -3) : 0);
    }
    if (kind == 1 && n > 0) {
        const int j = static_cast<int>(gen() % static_cast<unsigned>(n));
        s.right[j] = s.left[j] + 2.0;
        s.exact[j] = 0;
    }
    return s;
}

} // namespace

TEST(Share, SameBitsAsPlainTranscription)
{
    std::mt19937 gen(4711);
    for (int kind = 0; kind <= 4; kind++)
        for (int rep = 0; rep < 60; rep++) {
            const int n = 1 + rep % 37 + (rep % 5 == 0 ? 150 : 0);
            const st::Sample smp = random_sample(gen, kind, n);
            std::vector<double> want(n + 1);
            ref::share(n, smp.left.data(), smp.right.data(), smp.exact.data(), want.data());
            const std::vector<double> got = st::share(smp);
            ASSERT_EQ(got.size(), want.size());
            for (int l = 0; l <= n; l++)
                ASSERT_TRUE(qt::same_bits(got[l], want[l]))
                    << "kind " << kind << " rep " << rep << " entry " << l << ": " << got[l]
                    << " vs " << want[l];
        }
}

TEST(Share, RightCensoredNaNEnds)
{
    // Right-censored with an exact point and a censoring whose left end is
    // NaN: both lie within nothing and keep 1/(n+1); the rest is the chain
    // of the two censorings at 1 and 2 (counts 3 and 2).
    const st::Sample smp{{1, NaN, 2, 3, NaN}, {inf, 5, inf, 3, inf}, {0, 1, 0, 1, 0}};
    const std::vector<double> m = st::share(smp);
    const double m0 = 1.0 / 6, s1 = m0 / 3, b2 = m0 + s1, s2 = b2 / 2;
    const double want[] = {m0, m0 + (s1 - m0), m0, b2 + (s2 - b2), b2 + s2, m0};
    for (int l = 0; l < 6; l++) EXPECT_TRUE(qt::same_bits(m[l], want[l])) << l;
}
