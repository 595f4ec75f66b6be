// The four stages against their plain transcriptions (ref_stages.h), bit
// for bit, on random samples with ties, near-ties within the merging
// tolerance, nesting, exact points and unbounded intervals, and chained as
// the pipeline chains them.
#include "ref_stages.h"
#include "stage_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

const double inf = qt::kInf;
const double NaN = qt::kNaN;

// Endpoints from a coarse grid, so that ties are common, with now and then
// a value moved by far less than the merging tolerance, a negative zero, or
// an unbounded right end.
st::Sample random_sample(std::mt19937& gen, int n)
{
    std::uniform_int_distribution<int> cell(-3, 12);
    std::uniform_int_distribution<int> pct(0, 99);
    const double unit = pct(gen) < 50 ? 1.0 : 0.37;
    st::Sample s;
    for (int i = 0; i < n; i++) {
        double a = cell(gen) * unit, b = cell(gen) * unit;
        if (a > b) std::swap(a, b);
        if (pct(gen) < 10) a += 1e-12 * unit;
        if (pct(gen) < 10) b -= 3e-13;
        if (pct(gen) < 3 && a == 0) a = -0.0;
        int ex = pct(gen) < 25;
        if (ex) {
            b = a;
            if (pct(gen) < 5) b = a + unit;   // exact flag on a wider pair
        } else if (pct(gen) < 12) {
            b = inf;
        }
        s.left.push_back(a);
        s.right.push_back(b);
        s.exact.push_back(ex ? (pct(gen) < 50 ? 1 : -4) : 0);
    }
    return s;
}

void expect_same(const std::vector<double>& got, const std::vector<double>& want,
                 const char* what, int rep)
{
    ASSERT_EQ(got.size(), want.size()) << what << " rep " << rep;
    for (std::size_t i = 0; i < want.size(); i++)
        ASSERT_TRUE(qt::same_bits(got[i], want[i]))
            << what << " rep " << rep << " entry " << i << ": " << got[i] << " vs " << want[i];
}

std::vector<double> ref_share(const st::Sample& s)
{
    std::vector<double> m(s.left.size() + 1);
    ref::share(s.n(), s.left.data(), s.right.data(), s.exact.data(), m.data());
    return m;
}

st::Rows ref_place(const st::Sample& s, const std::vector<double>& mass)
{
    const std::size_t cap = 2 * s.left.size() + 1;
    st::Rows r{std::vector<double>(cap), std::vector<double>(cap), std::vector<double>(cap)};
    const int rows = ref::place(s.n(), s.left.data(), s.right.data(), mass.data(),
                                r.left.data(), r.right.data(), r.mass.data());
    r.left.resize(rows);
    r.right.resize(rows);
    r.mass.resize(rows);
    return r;
}

void check_pipeline(const st::Sample& s, double step, int close, double tol, std::mt19937& gen,
                    int rep)
{
    const int n = s.n();
    const st::Untied u = st::untie(s, step, close, tol);
    std::vector<double> rl(n), rr(n);
    ref::untie(n, s.left.data(), s.right.data(), s.exact.data(), step, close, tol, rl.data(),
               rr.data());
    expect_same(u.left, rl, "untied_left", rep);
    expect_same(u.right, rr, "untied_right", rep);

    const st::Sample tied{u.left, u.right, s.exact};
    const std::vector<double> mass = st::share(tied);
    expect_same(mass, ref_share(tied), "mass", rep);
    // Without tie-breaking: identical and crossing intervals.
    expect_same(st::share(s), ref_share(s), "mass (raw sample)", rep);

    const st::Rows rows = st::place(tied, mass);
    const st::Rows want = ref_place(tied, mass);
    expect_same(rows.left, want.left, "place_left", rep);
    expect_same(rows.right, want.right, "place_right", rep);
    expect_same(rows.mass, want.mass, "place_mass", rep);

    // Query points at positions, between them, and special values.
    std::vector<double> q = {-inf, inf, NaN, 0.0, -0.0};
    for (int i = 0; i < 12 && !rows.left.empty(); i++) {
        const std::size_t r = gen() % rows.left.size();
        q.push_back(gen() % 2 ? rows.left[r] : rows.right[r]);
        q.push_back(std::uniform_real_distribution<double>(-2, 13)(gen));
    }
    for (int strict : {0, 1}) {
        const st::Masses m = st::mbounds(rows, strict, q);
        std::vector<double> lo(q.size()), up(q.size());
        ref::mbounds(static_cast<int>(rows.mass.size()), rows.left.data(), rows.right.data(),
                     rows.mass.data(), strict, static_cast<int>(q.size()), q.data(), lo.data(),
                     up.data());
        expect_same(m.lower, lo, "lower_mass", rep);
        expect_same(m.upper, up, "upper_mass", rep);
    }
}

} // namespace

TEST(StagesRandom, MatchPlainTranscriptionsBitForBit)
{
    std::mt19937 gen(4242);
    const double steps[] = {0, 0, -1, NaN, 0.01, 0.3};
    const double tols[] = {1e-9, 1e-9, 0, -1, 1e-3, 0.05};
    for (int rep = 0; rep < 1500; rep++) {
        const int n = rep % 50 == 0 ? static_cast<int>(gen() % 400) : static_cast<int>(gen() % 40);
        const st::Sample s = random_sample(gen, n);
        const double step = steps[gen() % 6];
        const double tol = tols[gen() % 6];
        const int close = static_cast<int>(gen() % 3) * 3;   // 0, 3 or 6
        check_pipeline(s, step, close, tol, gen, rep);
        if (HasFatalFailure()) return;
    }
}

TEST(StagesRandom, LargeSamplesMatch)
{
    // Sizes of ordinary interval-censored samples, where the close_right
    // table and the scans of mass sharing do most of the work.
    std::mt19937 gen(99);
    for (int rep = 0; rep < 2; rep++) {
        const st::Sample s = random_sample(gen, 2000);
        check_pipeline(s, 0.0, 1, 1e-9, gen, rep);
    }
}

TEST(StagesRandom, PlacementOfRandomMasses)
{
    // Masses around and below the 1e-14 threshold, which exercise the
    // carried remainders, on random positions with ties.
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> cell(0, 6);
    for (int rep = 0; rep < 2000; rep++) {
        const int n = static_cast<int>(gen() % 12);
        st::Sample s;
        std::vector<double> mass(n + 1);
        for (int i = 0; i < n; i++) {
            const double a = cell(gen);
            s.left.push_back(a);
            s.right.push_back(gen() % 5 == 0 ? inf : a + cell(gen));
            s.exact.push_back(0);
        }
        for (double& m : mass) {
            switch (gen() % 5) {
            case 0: m = 1e-14; break;
            case 1: m = 1e-14 * (gen() % 3); break;
            case 2: m = 5e-15 + 1e-14 * (gen() % 2); break;
            default: m = (gen() % 1000) / 1000.0; break;
            }
        }
        const st::Rows rows = st::place(s, mass);
        const st::Rows want = ref_place(s, mass);
        expect_same(rows.left, want.left, "place_left", rep);
        expect_same(rows.right, want.right, "place_right", rep);
        expect_same(rows.mass, want.mass, "place_mass", rep);
        if (HasFatalFailure()) return;
    }
}

TEST(StagesRandom, SamplesAboveTheSortPieceMatch)
{
    // Tie-breaking and placement sort in pieces of qorlab::kSortPiece and
    // merge them: samples of several pieces, with heavy ties, all keys
    // equal, unbounded right ends and both zeros, against the one-piece
    // sorts of the transcriptions.  close_right only where the transcription's scans
    // stay short (few finite non-exact intervals).
    const int n = 3 * static_cast<int>(qorlab::kSortPiece) + 123;
    std::mt19937 gen(31);
    struct Case {
        const char* what;
        st::Sample s;
        int close;
    };
    std::vector<Case> cases;
    cases.push_back({"ties", random_sample(gen, n), 0});
    st::Sample equal{std::vector<double>(n, 3.0), std::vector<double>(n, 3.0), std::vector<int>(n)};
    for (int i = 0; i < n; i++) equal.exact[i] = i % 3 == 0;
    cases.push_back({"all equal", equal, 1});
    st::Sample open;
    for (int i = 0; i < n; i++) {
        open.left.push_back(static_cast<double>(gen() % 50));
        open.exact.push_back(gen() % 4 == 0);
        open.right.push_back(open.exact.back() ? open.left.back() : inf);
    }
    cases.push_back({"unbounded", open, 1});
    // Ends at both zeros in random order: of the tied zeros the first one
    // collected becomes the grid value, and a right end left at it keeps its
    // sign, so the grid's sort must be stable across the merges.
    st::Sample zeros;
    const double ends[] = {-1.0, 0.0, -0.0, 1.0, 2.0};
    for (int i = 0; i < n; i++) {
        double a = ends[gen() % 4], b = ends[1 + gen() % 4];
        if (b < a) std::swap(a, b);
        zeros.left.push_back(a);
        zeros.right.push_back(gen() % 9 == 0 ? inf : b);
        zeros.exact.push_back(a == b && gen() % 2 == 0);
    }
    cases.push_back({"signed zeros", zeros, 0});
    for (const Case& c : cases) {
        const st::Untied u = st::untie(c.s, 0.0, c.close, 1e-9);
        std::vector<double> rl(n), rr(n);
        ref::untie(n, c.s.left.data(), c.s.right.data(), c.s.exact.data(), 0.0, c.close, 1e-9,
                   rl.data(), rr.data());
        expect_same(u.left, rl, c.what, 0);
        expect_same(u.right, rr, c.what, 0);
        // Placement of the raw sample (its ties intact) and of the untied one.
        std::vector<double> mass(n + 1);
        for (double& m : mass) m = (1 + gen() % 3) / (2.0 * (n + 1));
        for (const st::Sample& p : {c.s, st::Sample{u.left, u.right, c.s.exact}}) {
            const st::Rows rows = st::place(p, mass);
            const st::Rows want = ref_place(p, mass);
            expect_same(rows.left, want.left, c.what, 1);
            expect_same(rows.right, want.right, c.what, 1);
            expect_same(rows.mass, want.mass, c.what, 1);
        }
    }
}
