// Turnbull estimator on several threads, with stop requests, and on the
// structures that the Newton systems take: the results are bit-identical to
// the plain transcription (or, where that is too slow, to the one-thread
// run) for 1, 2, 3 and 8 threads; a stopped call returns promptly and
// releases what it took (the sanitized build checks for leaks); a stop
// check that never fires changes nothing.
#include "active_cover_check.h"
#include "hessian_sample.h"
#include "interval.h"
#include "ref_turnbull.h"
#include "test_util.h"
#include "turnbull_derivs.h"
#include "turnbull_impl.h"
#include "turnbull_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Result {
    int n_tb = -7;
    std::vector<double> left, right, mass;
    qorlab::tb::stage_profile prof;
};

Result estimate(const std::vector<double>& left, const std::vector<double>& right, int threads,
                bool eager, int max_iter = 20000, double em_tol = 1e-13,
                qorlab::stop_check* stop = nullptr, qorlab::worker_team* crew = nullptr)
{
    const int n = static_cast<int>(left.size());
    Result r;
    r.left.assign(n + 1, qt::sentinel());
    r.right.assign(n + 1, qt::sentinel());
    r.mass.assign(n + 1, qt::sentinel());
    qorlab::run_control ctl;
    ctl.threads = threads;
    ctl.stop = stop;
    ctl.workers = crew;
    qorlab::tb::options opt;
    opt.prof = &r.prof;
    opt.eager_threads = eager;
    const qorlab::counted tb = qorlab::turnbull_with(n, left.data(), right.data(), max_iter,
                                                     em_tol, r.left.data(), r.right.data(),
                                                     r.mass.data(), ctl, opt);
    EXPECT_TRUE(tb.ok);
    r.n_tb = tb.count;
    return r;
}

Result reference(const std::vector<double>& left, const std::vector<double>& right,
                 int max_iter = 20000, double em_tol = 1e-13)
{
    const int n = static_cast<int>(left.size());
    Result r;
    r.left.assign(n + 1, qt::sentinel());
    r.right.assign(n + 1, qt::sentinel());
    r.mass.assign(n + 1, qt::sentinel());
    r.n_tb = ref::turnbull(n, left.data(), right.data(), max_iter, em_tol, r.left.data(),
                           r.right.data(), r.mass.data());
    return r;
}

// Same count and the same bits in every written entry; the rest untouched.
::testing::AssertionResult same(const Result& a, const Result& b)
{
    if (a.n_tb != b.n_tb)
        return ::testing::AssertionFailure() << "n_tb " << a.n_tb << " vs " << b.n_tb;
    for (std::size_t k = 0; k < a.mass.size(); k++)
        if (!qt::same_bits(a.left[k], b.left[k]) || !qt::same_bits(a.right[k], b.right[k]) ||
            !qt::same_bits(a.mass[k], b.mass[k]))
            return ::testing::AssertionFailure()
                   << "entry " << k << ": mass " << a.mass[k] << " vs " << b.mass[k];
    return ::testing::AssertionSuccess();
}

const int kThreads[] = {1, 2, 3, 8};

// The internal functions on a team of `threads` that keeps them all (no
// adaptation), so that each count is exercised as asked.
struct fixed_team {
    qorlab::worker_team crew;
    qorlab::tb::fold_context fc;
    explicit fixed_team(int threads) : crew(qorlab::usable_threads(threads))
    {
        crew.set_adapt(false);
        fc.threads = qorlab::usable_threads(threads);
        fc.crew = &crew;
    }
};

// The dense solve of H d = rhs on 1, 2, 3 and 8 eager threads against the
// plain elimination's outcome ok and solution want, bit for bit.
::testing::AssertionResult dense_solves_as_plain(int m, const std::vector<double>& H,
                                                 const std::vector<double>& rhs, bool symmetric,
                                                 bool ok, const std::vector<double>& want)
{
    for (int threads : {1, 2, 3, 8}) {
        fixed_team ft(threads);
        qorlab::tb::fold_context& fc = ft.fc;
        fc.eager = true;
        std::vector<double> A = H, d = rhs;
        std::vector<int> ext(m);
        qorlab::tb::newton_system sys;
        sys.m = m;
        sys.H = A.data();
        sys.symmetric = symmetric;
        if (qorlab::tb::newton_solve(sys, d.data(), ext.data(), fc, nullptr) != ok)
            return ::testing::AssertionFailure() << threads << " threads: solved " << !ok;
        if (!ok) continue;
        for (int r = 0; r < m; r++)
            if (!qt::same_bits(d[r], want[r]))
                return ::testing::AssertionFailure() << threads << " threads, r " << r << ": "
                                                     << d[r] << " vs " << want[r];
    }
    return ::testing::AssertionSuccess();
}

// The rows of a symmetric system built unit by unit from `full` into H
// during its elimination, the units whose bit in delay_mask is set slowly.
struct Source {
    int m;
    const double* full;
    double* H;
    unsigned delay_mask;
    static void build(void* ctx, int u, int)
    {
        const Source& s = *static_cast<const Source*>(ctx);
        const int a0 = qorlab::tb::kUnitRows * u;
        const int a1 = std::min(s.m, a0 + qorlab::tb::kUnitRows);
        if ((s.delay_mask >> (u % 32)) & 1u) {   // a slow unit
            volatile double x = 0.0;
            for (int k = 0; k < 20000; k++) x = x + 1.0;
        }
        for (int a = a0; a < a1; a++)
            for (int b = a; b < s.m; b++) {
                const double v = s.full[static_cast<std::size_t>(a) * s.m + b];
                s.H[static_cast<std::size_t>(a) * s.m + b] = v;
                s.H[static_cast<std::size_t>(b) * s.m + a] = v;
            }
    }
    qorlab::tb::row_source source()
    {
        qorlab::tb::row_source src;
        src.units = (m + qorlab::tb::kUnitRows - 1) / qorlab::tb::kUnitRows;
        src.build = &Source::build;
        src.ctx = this;
        return src;
    }
};

} // namespace

TEST(TurnbullThreads, RandomSamplesMatchThePlainTranscription)
{
    // Eager threads: every fold is split even on these small samples, so
    // blocks of one element, empty blocks and every block boundary occur.
    std::mt19937 gen(2024);
    const int iters[] = {20000, 2000, 3, 0};
    for (int rep = 0; rep < 150; rep++) {
        const int n = 1 + static_cast<int>(gen() % (rep % 10 == 0 ? 150 : 40));
        std::vector<double> left, right;
        qt::random_sample(gen, n, rep % 3 == 0, left, right);
        int max_iter = iters[gen() % 4];
        if (rep % 3 == 0 && max_iter > 300) max_iter = 300;
        const Result want = reference(left, right, max_iter);
        for (int t : kThreads) {
            ASSERT_TRUE(same(estimate(left, right, t, true, max_iter), want))
                << "rep " << rep << " threads " << t;
        }
    }
}

TEST(TurnbullThreads, MixedSampleOf1000MatchesThePlainTranscription)
{
    std::vector<double> left, right;
    qt::inspection_sample(1000, qt::inspection_seed(1000), left, right);
    const Result want = reference(left, right);
    for (int t : kThreads) {
        EXPECT_TRUE(same(estimate(left, right, t, false), want)) << "threads " << t;
        EXPECT_TRUE(same(estimate(left, right, t, true), want)) << "eager, threads " << t;
    }
}

// The team's members may run late or not at all: a member that sleeps at
// every region, barrier and wait (the test hook), a team of which only
// some workers could be started, and a team that adapts to a slow member
// by going on with fewer threads give the bits of one thread.
TEST(TurnbullThreads, LateOrMissingTeamMembersChangeNoBit)
{
    std::vector<double> left, right;
    qt::inspection_sample(400, qt::inspection_seed(400), left, right);
    const Result want = estimate(left, right, 1, false);
    ASSERT_GT(want.prof.dense_solves, 0);
    struct Case {
        int threads, delayed;
        double delay;
        int starts;   // workers that can be started; -1: all
        bool adapt;
    };
    const Case cases[] = {
        {3, 1, 100e-6, -1, false}, {8, 5, 50e-6, -1, false}, {8, 0, 50e-6, -1, false},
        {8, -1, 0.0, 2, false},    {8, -1, 0.0, 0, false},   {8, 1, 2e-3, -1, true},
    };
    for (const Case& c : cases) {
        qorlab::worker_team crew(c.threads);
        crew.set_adapt(c.adapt);
        crew.delay_for_tests(c.delayed, c.delay);
        crew.limit_starts_for_tests(c.starts);
        const Result got = estimate(left, right, c.threads, true, 20000, 1e-13, nullptr, &crew);
        EXPECT_TRUE(same(got, want)) << c.threads << " threads, delayed " << c.delayed
                                     << ", starts " << c.starts;
        if (c.starts >= 0) {
            EXPECT_EQ(crew.threads(), c.starts + 1);
        } else if (c.adapt) {
            // The slow member made it shrink.
            EXPECT_TRUE(crew.fewest() < c.threads || crew.threads() < c.threads);
        } else {
            EXPECT_EQ(crew.threads(), c.threads);
        }
    }
}

// A team with a slow member shrinks to one thread, tries two again after
// each hold (a call of this size outlasts several on any machine), meets
// the slow member and goes back: the bits stay those of one thread through
// every change of the count.
TEST(TurnbullThreads, ATeamThatShrinksAndGrowsBackChangesNoBit)
{
    std::vector<double> left, right;
    qt::inspection_sample(2000, qt::inspection_seed(2000), left, right);
    const Result want = estimate(left, right, 1, false);
    qorlab::worker_team crew(8);
    crew.spare_for_tests(64);
    crew.delay_for_tests(1, 1e-3);
    EXPECT_TRUE(same(estimate(left, right, 8, false, 20000, 1e-13, nullptr, &crew), want));
    EXPECT_GT(crew.growths(), 0);
    EXPECT_LT(crew.fewest(), 8);
}

TEST(TurnbullThreads, ExactSamplesSolveDiagonalSystems)
{
    // Every value its own candidate: the Hessian is diagonal and is stored
    // as such (a band of width 1), whatever the thread count.
    std::vector<double> left, right;
    qt::exact_sample(1200, 7, left, right);
    const Result want = reference(left, right);
    const Result one = estimate(left, right, 1, false);
    EXPECT_TRUE(same(one, want));
    EXPECT_GT(one.prof.banded_solves, 0);
    EXPECT_EQ(one.prof.dense_solves, 0);
    EXPECT_EQ(one.prof.widest_band, 0);

    // The benchmark's exact sample: the plain transcription's count x count
    // Hessian would take minutes, so the threads are held to one thread.
    qt::exact_sample(6000, 6000, left, right);
    const Result base = estimate(left, right, 1, false);
    ASSERT_EQ(base.n_tb, 6000);
    EXPECT_EQ(base.prof.refinement, qorlab::tb::refine_end::refined);
    for (int t : kThreads) {
        EXPECT_TRUE(same(estimate(left, right, t, false), base)) << "threads " << t;
        EXPECT_TRUE(same(estimate(left, right, t, true), base)) << "eager, threads " << t;
    }
}

TEST(TurnbullThreads, BandedSystemsMatchThePlainTranscription)
{
    // Short intervals over many exact values: banded Hessians of small
    // bandwidth, and entries added late, which widen the band or make the
    // system dense.
    std::mt19937 gen(31);
    int banded = 0, widest = 0;
    for (int rep = 0; rep < 12; rep++) {
        const int n = 200 + static_cast<int>(gen() % 300);
        std::vector<double> left(n), right(n);
        const int span = 1 + static_cast<int>(gen() % 4);
        for (int i = 0; i < n; i++) {
            left[i] = static_cast<double>(gen() % 400);
            right[i] = (gen() % 3 == 0) ? left[i] : left[i] + (gen() % (span + 1));
        }
        const int max_iter = (rep % 2) ? 0 : 50;   // start far from the optimum
        const Result want = reference(left, right, max_iter);
        for (int t : kThreads) {
            const Result got = estimate(left, right, t, t > 1, max_iter);
            ASSERT_TRUE(same(got, want)) << "rep " << rep << " threads " << t;
            banded += got.prof.banded_solves > 0;
            if (got.prof.widest_band > widest) widest = got.prof.widest_band;
        }
    }
    EXPECT_GT(banded, 0);
    EXPECT_GE(widest, 2);
}

namespace {
bool never() { return false; }
bool always() { return true; }
} // namespace

TEST(TurnbullThreads, StopChecksThatNeverFireChangeNothing)
{
    std::vector<double> left, right;
    qt::inspection_sample(600, 3, left, right);
    const Result plain = estimate(left, right, 1, false);
    for (int t : kThreads) {
        qorlab::stop_check quiet(&never);
        EXPECT_TRUE(same(estimate(left, right, t, t > 1, 20000, 1e-13, &quiet), plain))
            << "threads " << t;
        EXPECT_FALSE(quiet.stopped());
    }
}

TEST(TurnbullThreads, StoppedCallsReturnAndReleaseEverything)
{
    // Requested before the call: the first checkpoint (the first EM update)
    // stops it.  Asked of the host: the host is first asked 0.1 s into the
    // call, mid-way through (the one-thread fallback pass alone takes
    // longer), with every thread of a team leaving at the same update.
    std::vector<double> left, right;
    qt::inspection_sample(3000, qt::inspection_seed(3000), left, right);
    for (int t : {1, 3}) {
        qorlab::stop_check early;
        early.request();
        Result r = estimate(left, right, t, false, 20000, 1e-13, &early);
        EXPECT_EQ(r.n_tb, 0) << t;
        EXPECT_LE(r.prof.em_updates_first, 1) << t;
        EXPECT_EQ(r.prof.iterations, 0) << t;

        qorlab::stop_check host(&always);
        r = estimate(left, right, t, false, 20000, 1e-13, &host);
        EXPECT_TRUE(host.stopped()) << t;
        EXPECT_EQ(r.n_tb, 0) << t;
        EXPECT_LT(r.prof.em_updates_first + r.prof.em_updates_fallback, 22000) << t;
    }
}

TEST(TurnbullThreads, BandedEliminationMatchesDenseEliminationBitForBit)
{
    // General banded matrices (not definite: pivoting swaps rows and fills
    // the band up to 2p above the diagonal), exact zeros inside the band,
    // pivots just above the singularity threshold (huge or infinite d,
    // where the back substitution sums over every column), and matrices
    // with an infinite entry (the solve fails at once).  The dense solver
    // is the reference: it is the plain elimination's order, blocked.
    std::mt19937 gen(8);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    const qorlab::tb::fold_context one;
    int failures = 0, nonfinite = 0;
    for (int rep = 0; rep < 400; rep++) {
        const int m = 1 + static_cast<int>(gen() % 60);
        const int p = static_cast<int>(gen() % 5);
        const int W = 3 * p + 1;
        std::vector<double> dense(static_cast<std::size_t>(m) * m, 0.0),
            band(static_cast<std::size_t>(m) * W, 0.0), rhs(m);
        qorlab::tb::newton_system ds, bs;
        ds.m = bs.m = m;
        ds.p = -1;
        bs.p = p;
        ds.H = dense.data();
        bs.H = band.data();
        const int kind = rep % 8;
        for (int r = 0; r < m; r++) {
            rhs[r] = kind == 7 ? 1e4 * U(gen) : U(gen);
            for (int c = r - p; c <= r + p; c++) {
                if (c < 0 || c >= m) continue;
                double v = (gen() % 5 == 0) ? 0.0 : U(gen);
                if (kind == 5 && r == c) v = 1e-300 * (1.0 + U(gen) * 0.5);   // tiny pivots
                if (kind == 6 && r == c && r == m / 2) v = qt::kInf;
                if (kind == 7) v = v * 1e-306;                                    // d overflows
                ds.at(r, c) = v;
                bs.at(r, c) = v;
            }
        }
        std::vector<double> dd = rhs, db = rhs;
        std::vector<int> ext(m);
        const bool okd = qorlab::tb::newton_solve(ds, dd.data(), ext.data(), one, nullptr);
        const bool okb = qorlab::tb::newton_solve(bs, db.data(), ext.data(), one, nullptr);
        ASSERT_EQ(okd, okb) << "rep " << rep;
        failures += !okd;
        if (!okd) continue;
        for (int r = 0; r < m; r++) {
            ASSERT_TRUE(qt::same_bits(dd[r], db[r])) << "rep " << rep << " r " << r << ": "
                                                     << dd[r] << " vs " << db[r];
            nonfinite += !std::isfinite(dd[r]);
        }
    }
    EXPECT_GT(failures, 0);
    EXPECT_GT(nonfinite, 0);
}

TEST(TurnbullThreads, DenseEliminationMatchesThePlainEliminationOnEveryThreadCount)
{
    // General and symmetric matrices, so that pivoting swaps rows in every
    // panel, of sizes across several panels and column blocks; exact zeros
    // (rows left alone, whole zero columns), a pivot below the singularity
    // threshold in a late panel, an infinite entry, a NaN among zero factors.
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    int failures = 0;
    for (int rep = 0; rep < 60; rep++) {
        const int m = 1 + static_cast<int>(gen() % 90);
        const int kind = rep % 6;
        std::vector<double> H(static_cast<std::size_t>(m) * m), rhs(m);
        for (int r = 0; r < m; r++) {
            rhs[r] = U(gen);
            for (int c = 0; c < m; c++) {
                double v = U(gen);
                if ((kind == 1 || kind == 5) && gen() % 3 == 0) v = 0.0;
                if (kind == 2 && (c == m / 3 || r % 7 == 3)) v = 0.0;
                H[static_cast<std::size_t>(r) * m + c] = v;
            }
        }
        // Every other round of kinds symmetric, which the team eliminates
        // in place (its rows are its columns).
        const bool symmetric = (rep / 6) % 2 == 1;
        auto h = [&](int r, int c) -> double& { return H[static_cast<std::size_t>(r) * m + c]; };
        if (symmetric)
            for (int r = 0; r < m; r++)
                for (int c = 0; c < r; c++)
                    h(r, c) = h(c, r);
        if (kind == 3 && m > 20)   // rank deficient: row 19 repeats row 18
            for (int c = 0; c < m; c++) {
                h(19, c) = h(18, c);
                if (symmetric) h(c, 19) = h(c, 18);
            }
        if (kind == 4)
            h(m / 2, m / 2) = qt::kInf;
        if (kind == 5 && m > 2 && !symmetric) {
            // The first pivot row has a NaN, and every factor of its pivot
            // is 0: the rows must keep their values (the solve succeeds,
            // with a NaN in d).
            for (int r = 1; r < m; r++)
                h(r, 0) = 0.0;
            h(0, 0) = 10.0;
            h(0, m - 1) = qt::kNaN;
        }
        std::vector<double> want = rhs, plain = H;
        const bool ok = ref::gauss_solve(m, plain.data(), want.data());
        failures += !ok;
        ASSERT_TRUE(dense_solves_as_plain(m, H, rhs, symmetric, ok, want))
            << "rep " << rep << ", m " << m;
    }
    EXPECT_GT(failures, 0);
}

// Systems of the refinement's kind (symmetric, dense, negative definite:
// H_ab = -(the sum of a weight over the ranges that cover a and b), the
// ranges now and then running to the last entry) and general ones, of sizes
// around and across the panels, the column tiles and the strips of rows of
// the blocked eliminations and the blocks of the team's, so that the
// register tiles meet every edge; some with exact zeros (whole ranges
// absent), one with a NaN in a pivot row beside zero factors (those rows
// pass over it).  The same bits as the plain elimination on every thread
// count.
TEST(TurnbullThreads, LargeDenseEliminationsMatchThePlainElimination)
{
    std::mt19937 gen(1839);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    const int sizes[] = {4, 16, 17, 31, 33, 63, 65, 80, 96, 129, 161, 230};
    for (int m : sizes)
        for (int kind = 0; kind < 3; kind++) {
            const std::size_t mm = static_cast<std::size_t>(m);
            std::vector<double> H(mm * mm, 0.0), rhs(m);
            for (int r = 0; r < m; r++) rhs[r] = U(gen) - 0.5;
            if (kind < 2) {
                // Ranges [lo, hi]; with kind 1 few and short, so that many
                // entries are exact zeros.
                const int ranges = kind == 0 ? 3 * m : m / 2 + 1;
                for (int i = 0; i < ranges + m; i++) {
                    const int lo = i < m ? i : static_cast<int>(gen() % mm);
                    const int reach = kind == 0 ? 30 : 3;
                    const int hi = i < m ? i
                                   : gen() % 4 == 0 ? m - 1
                                                    : std::min(m - 1, lo + static_cast<int>(gen() % reach));
                    const double v = 1.0 / (0.1 + U(gen));
                    for (int a = lo; a <= hi; a++)
                        for (int b = lo; b <= hi; b++) H[a * mm + b] -= v;
                }
            } else {
                for (double& v : H) v = U(gen) - 0.5;
                if (m > 40) {
                    // Pivot row 0 (10 beats every other entry of column 0,
                    // whose other entries are 0) carries a NaN right of the
                    // first panel and block.
                    for (int r = 0; r < m; r++) H[r * mm] = 0.0;
                    H[0] = 10.0;
                    H[40] = qt::kNaN;
                }
            }
            std::vector<double> want = rhs, plain = H;
            const bool ok = ref::gauss_solve(m, plain.data(), want.data());
            ASSERT_TRUE(ok) << "m " << m << ", kind " << kind;
            ASSERT_TRUE(dense_solves_as_plain(m, H, rhs, kind < 2, ok, want))
                << "m " << m << ", kind " << kind;
        }
}

// A dense symmetric system whose rows are built on the team while it is
// eliminated: every block must wait for the units that write it.  Units
// of uneven cost (a delay in some) and sizes that end inside a unit and a
// block; the same bits as the plain elimination of the whole matrix.
TEST(TurnbullThreads, RowsBuiltDuringTheEliminationGiveThePlainSolution)
{
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    for (int rep = 0; rep < 24; rep++) {
        const int m = 2 + static_cast<int>(gen() % 140);
        std::vector<double> full(static_cast<std::size_t>(m) * m), rhs(m);
        for (int r = 0; r < m; r++) {
            rhs[r] = U(gen);
            for (int c = r; c < m; c++) {
                double v = gen() % 4 == 0 ? 0.0 : U(gen);
                if (r == c) v += rep % 3 == 0 ? 0.0 : 2.0;
                full[static_cast<std::size_t>(r) * m + c] = v;
                full[static_cast<std::size_t>(c) * m + r] = v;
            }
        }
        std::vector<double> want = rhs, plain = full;
        const bool ok = ref::gauss_solve(m, plain.data(), want.data());
        for (int threads : {2, 3, 8}) {
            fixed_team ft(threads);
            qorlab::tb::fold_context& fc = ft.fc;
            fc.eager = true;
            if (!qorlab::tb::dense_on_team(m, fc))
                continue;
            std::vector<double> H(full.size(), qt::kNaN), d = rhs;
            Source s{m, full.data(), H.data(), static_cast<unsigned>(gen())};
            qorlab::tb::row_source src = s.source();
            ASSERT_EQ(qorlab::tb::dense_build_solve(m, H.data(), d.data(), src, fc, nullptr), ok)
                << "rep " << rep << ", " << threads << " threads";
            if (!ok) continue;
            for (int r = 0; r < m; r++)
                ASSERT_TRUE(qt::same_bits(d[r], want[r]))
                    << "rep " << rep << ", m " << m << ", " << threads << " threads, r " << r;
        }
    }
}

// A member that sleeps at every piece of work it takes (the team's test
// hook), as a thread that the system takes off its processor: the others
// carry the solve, and the bits are the plain elimination's.  The caller
// slow (it also asks the host) or a worker; general systems (row swaps in
// every block) and symmetric ones, with rows built meanwhile or not; sizes
// that end inside a block and on its edge; a singular one.
TEST(TurnbullThreads, TeamEliminationsWithASlowMemberGiveThePlainBits)
{
    struct Case {
        int m, threads, slow;
        double seconds;
        bool symmetric, rows, singular;
    };
    const Case cases[] = {
        {97, 2, 1, 200e-6, false, false, false}, {161, 3, 0, 200e-6, true, false, false},
        {230, 8, 1, 300e-6, false, false, false}, {224, 8, 0, 300e-6, true, true, false},
        {129, 3, 2, 200e-6, true, true, false},   {150, 3, 1, 200e-6, false, false, true},
    };
    std::mt19937 gen(77);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    for (const Case& c : cases) {
        const int m = c.m;
        const std::size_t mm = static_cast<std::size_t>(m);
        std::vector<double> full(mm * mm), rhs(m);
        for (int r = 0; r < m; r++) {
            rhs[r] = U(gen);
            for (int k = c.symmetric ? r : 0; k < m; k++) {
                const double v = gen() % 5 == 0 ? 0.0 : U(gen);
                full[r * mm + k] = v;
                if (c.symmetric) full[k * mm + r] = v;
            }
        }
        if (c.singular)   // column 70 a copy of column 69
            for (int r = 0; r < m; r++) full[r * mm + 70] = full[r * mm + 69];
        std::vector<double> want = rhs, plain = full;
        const bool ok = ref::gauss_solve(m, plain.data(), want.data());
        ASSERT_EQ(ok, !c.singular) << "m " << m;
        fixed_team ft(c.threads);
        ft.crew.delay_for_tests(c.slow, c.seconds);
        qorlab::tb::fold_context& fc = ft.fc;
        fc.eager = true;
        std::vector<double> H = full, d = rhs;
        bool solved;
        if (c.rows) {
            std::fill(H.begin(), H.end(), qt::kNaN);
            Source s{m, full.data(), H.data(), static_cast<unsigned>(gen())};
            qorlab::tb::row_source src = s.source();
            solved = qorlab::tb::dense_build_solve(m, H.data(), d.data(), src, fc, nullptr);
        } else {
            std::vector<int> ext(m);
            qorlab::tb::newton_system sys;
            sys.m = m;
            sys.H = H.data();
            sys.symmetric = c.symmetric;
            solved = qorlab::tb::newton_solve(sys, d.data(), ext.data(), fc, nullptr);
        }
        ASSERT_EQ(solved, ok) << "m " << m << ", " << c.threads << " threads";
        if (!ok) continue;
        for (int r = 0; r < m; r++)
            ASSERT_TRUE(qt::same_bits(d[r], want[r]))
                << "m " << m << ", " << c.threads << " threads, slow " << c.slow << ", r " << r;
    }
}

// The team's dense solves stop when asked, before the call or by the host
// at the first poll (the check made 0.1 s before, so that the host is asked
// at once), every thread leaving its wait; with rows built meanwhile too.
TEST(TurnbullThreads, StoppedTeamEliminationsReturn)
{
    const int m = 600;
    std::mt19937 gen(8);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    std::vector<double> full(static_cast<std::size_t>(m) * m), rhs(m);
    for (int r = 0; r < m; r++) {
        rhs[r] = U(gen);
        for (int c = r; c < m; c++) {
            const double v = U(gen) + (r == c ? m : 0.0);
            full[static_cast<std::size_t>(r) * m + c] = v;
            full[static_cast<std::size_t>(c) * m + r] = v;
        }
    }
    struct Copy {
        int m;
        const double* full;
        double* H;
        static void build(void* ctx, int u, int)
        {
            const Copy& s = *static_cast<const Copy*>(ctx);
            const std::size_t a0 = static_cast<std::size_t>(qorlab::tb::kUnitRows) * u;
            const std::size_t a1 =
                std::min(static_cast<std::size_t>(s.m), a0 + qorlab::tb::kUnitRows);
            std::copy(s.full + a0 * s.m, s.full + a1 * s.m, s.H + a0 * s.m);
        }
    };
    for (int how = 0; how < 2; how++)
        for (int rows = 0; rows < 2; rows++) {
            qorlab::stop_check early, host(&always);
            if (how == 0)
                early.request();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(110));
            qorlab::run_control ctl;
            ctl.stop = how == 0 ? &early : &host;
            fixed_team ft(3);
            qorlab::tb::fold_context& fc = ft.fc;
            fc.ctl = &ctl;
            std::vector<double> H = full, d = rhs;
            std::vector<int> ext(m);
            bool ok;
            if (rows) {
                Copy s{m, full.data(), H.data()};
                qorlab::tb::row_source src;
                src.units = (m + qorlab::tb::kUnitRows - 1) / qorlab::tb::kUnitRows;
                src.build = &Copy::build;
                src.ctx = &s;
                ok = qorlab::tb::dense_build_solve(m, H.data(), d.data(), src, fc, nullptr);
            } else {
                qorlab::tb::newton_system sys;
                sys.m = m;
                sys.H = H.data();
                sys.symmetric = true;
                ok = qorlab::tb::newton_solve(sys, d.data(), ext.data(), fc, nullptr);
            }
            EXPECT_FALSE(ok) << how << rows;
            EXPECT_TRUE(ctl.stopped()) << how << rows;
        }
}

// The refinement keeps its per-observation active lists and their
// transpose up to date when entries are dropped or appended; after every
// change they describe the live lists of a fresh build, and what is read
// through them (sums, gradient, dense and banded Hessian) has the same
// bits, on 1, 2, 3 and 8 threads, for coverings of short ranges, long
// ranges and observations that cover nothing.
TEST(TurnbullThreads, UpdatedActivePositionsEqualAFreshBuild)
{
    std::mt19937 gen(20261221);
    for (int rep = 0; rep < 8; rep++) {
        const int n = 1 + static_cast<int>(gen() % 300), count = 2 + static_cast<int>(gen() % 80);
        const int reach = 1 + static_cast<int>(gen() % count);
        std::vector<int> lo(n), hi(n), by_len(n);
        long long pairs = 0;
        for (int i = 0; i < n; i++) {
            lo[i] = static_cast<int>(gen() % count);
            hi[i] = gen() % 17 == 0 ? lo[i] : lo[i] + 1 + static_cast<int>(gen() % reach);
            if (hi[i] > count) hi[i] = count;
            pairs += hi[i] - lo[i];
            by_len[i] = i;
        }
        const qorlab::tb::Coverage cv{n, count, lo.data(), hi.data(), by_len.data(), pairs};
        for (int threads : {1, 2, 3, 8}) {
            fixed_team ft(threads);
            qorlab::tb::fold_context& fc = ft.fc;
            fc.eager = true;
            EXPECT_TRUE(qorlab::tb::active_cover_check(cv, 7u * rep + threads, 40, fc))
                << "rep " << rep << ", " << threads << " threads";
        }
    }
}

// The dense Hessian through the active lists (its rows grouped by equal
// sums, the groups summed in registers by blocks) against the plain sum of
// each element over the observations in increasing i, bit for bit, on 1,
// 2, 3 and 8 threads: ranges long enough for many blocks of groups and
// short ones, suffixes (right-censored observations), observations that
// cover nothing, an ascending list, one with entries appended out of order
// (their rows take the position-by-position path), and one with entries
// dropped since the lists were built (dead slots).  With `specials`, rows
// of up to a few hundred groups (past every edge of the kernels' blocks
// and registers) and terms h_i of -0, -Inf, subnormals and huge ones.
TEST(TurnbullThreads, DenseHessianMatchesThePlainSums)
{
    std::mt19937 gen(20261223);
    using hs::kAppended;
    using hs::kAscending;
    using hs::kDropped;
    const hs::shape cases[] = {
        {900, 160, 160, kAscending, false, false}, {700, 90, 12, kAscending, false, false},
        {600, 120, 120, kAppended, false, false},  {800, 150, 150, kDropped, false, false},
        {40, 33, 33, kAscending, false, false},    {300, 64, 64, kDropped, false, false},
        {1500, 300, 300, kAscending, false, true}, {1200, 260, 80, kAscending, false, true},
        {900, 140, 140, kAppended, false, true},   {1000, 200, 200, kDropped, false, true},
        {70, 65, 65, kAscending, false, true}};
    for (const hs::shape& cs : cases) {
        const int n = cs.n;
        const hs::sample smp = hs::draw(gen, cs);
        const std::vector<int> act = hs::draw_list(gen, cs.count, cs.kind);
        for (int threads : kThreads) {
            fixed_team ft(threads);
            qorlab::tb::fold_context& fc = ft.fc;
            fc.eager = true;
            qorlab::tb::stage_profile prof;
            fc.prof = &prof;
            std::vector<int> list = act;
            qorlab::tb::ActiveCover ac;
            ASSERT_TRUE(hs::build_lists(smp, cs.kind, 10, gen, list, ac, fc));
            const int m = static_cast<int>(list.size());
            const std::size_t mm = static_cast<std::size_t>(m) * static_cast<std::size_t>(m);
            std::vector<double> H(mm, 7.0), want(mm);
            qorlab::tb::dense_hessian(n, m, ac, smp.h.data(), H.data(), fc, nullptr);
            ref::hessian(n, smp.lo.data(), smp.hi.data(), list.data(), m, smp.h.data(),
                         want.data());
            EXPECT_EQ(std::memcmp(H.data(), want.data(), mm * sizeof(double)), 0)
                << "n " << n << ", kind " << cs.kind << ", " << threads << " threads";
            EXPECT_GT(prof.ops_hessian, 0.0);
        }
    }
}

// The EM pass against plain updates over candidate ranges (P_i over
// lo_i .. hi_i-1 in increasing k, u_k over i in increasing i), a few updates
// on 1, 2, 3 and 8 threads, with the AVX-512 kernels (where the processor
// has them) and with the portable ones.  The coverings: every candidate
// the first of some observation, so that the chains run as vector lanes,
// with sixteen chains of many stops (more than a group's events can hold)
// and chains whose stops are close together; random ranges, where some
// chains start at consecutive candidates and others do not; and shapes at
// the edges of the vector units and the tiles: runs of 7 to 41 chains
// that start at consecutive candidates (one to four groups of eight side
// by side, and what is left over), groups whose chains reach the last
// candidate (their steps cut there, the rest alone), a stretch of
// candidates that no observation covers (tiles without entries), and
// counts whose whole tiles leave one, two or three beyond the last four.
TEST(TurnbullThreads, EmPassMatchesThePlainUpdatesOnEveryThreadCount)
{
    std::mt19937 gen(20261222);
    for (int rep = 0; rep < 10; rep++) {
        std::vector<int> lo, hi;
        int count;
        if (rep >= 6) {
            count = 16 * (12 + (rep - 6)) + static_cast<int>(gen() % 16);
            // Runs of chains at 0, 9, 26, 90, 123, 165, 173, each chain with
            // two stops, one of them at the last candidate.
            const int runs[] = {8, 16, 24, 32, 41, 7, 12};
            int at = 0;
            for (int len : runs) {
                for (int c = at; c < at + len; c++) {
                    lo.push_back(c);
                    hi.push_back(c + 1 + static_cast<int>(gen() % (count - c)));
                    lo.push_back(c);
                    hi.push_back(count);
                }
                at += len + (len == 24 ? 40 : 1);   // after the 24: nothing starts for 40
            }
            for (int c = count - 12; c < count; c++) {   // a run that reaches the end
                lo.push_back(c);
                hi.push_back(count);
            }
            // Nothing covers candidates 50 .. 89: tiles without entries.
            for (std::size_t i = 0; i < lo.size(); i++)
                if (lo[i] < 50 && hi[i] > 50) hi[i] = 50;
        } else if (rep < 2) {
            count = 2400;
            for (int k = 0; k < count; k++) {
                lo.push_back(k);
                hi.push_back(k + 1 + static_cast<int>(gen() % (count - k)));
            }
            for (int k = 0; k < 16; k++)   // 16 chains with 70 stops each
                for (int q = 0; q < 70; q++) {
                    lo.push_back(k);
                    hi.push_back(k + 1 + (q + 1) * ((count - k - 1) / 70));
                }
            for (int q = 0; q < 60; q++) {   // a crowded chain
                lo.push_back(100);
                hi.push_back(101 + q);
            }
        } else {
            count = 20 + static_cast<int>(gen() % 600);
            const int n = 1 + static_cast<int>(gen() % 1500);
            for (int i = 0; i < n; i++) {
                const int a = static_cast<int>(gen() % count);
                lo.push_back(a);
                hi.push_back(gen() % 29 == 0 ? a : a + 1 + static_cast<int>(gen() % (count - a)));
            }
        }
        const int n = static_cast<int>(lo.size());
        std::vector<int> by_len(n);
        long long pairs = 0;
        for (int i = 0; i < n; i++) {
            by_len[i] = i;
            pairs += hi[i] - lo[i];
        }
        const qorlab::tb::Coverage cv{n, count, lo.data(), hi.data(), by_len.data(), pairs};
        std::vector<double> w0(count);
        double tot = 0.0;
        for (int k = 0; k < count; k++) tot += (w0[k] = 1.0 + static_cast<double>(gen() % 1000));
        for (int k = 0; k < count; k++) w0[k] /= tot;
        const int updates = 8;
        std::vector<double> want = w0;
        for (int it = 0; it < updates; it++) {
            std::vector<double> P(n), u(count, 0.0);
            for (int i = 0; i < n; i++) {
                double s = 0.0;
                for (int k = lo[i]; k < hi[i]; k++) s = s + want[k];
                P[i] = s > 0.0 ? s : 1e-300;
            }
            for (int k = 0; k < count; k++) {
                double acc = 0.0;
                for (int i = 0; i < n; i++)
                    if (lo[i] <= k && k < hi[i]) acc = acc + 1.0 / P[i];
                u[k] = acc * want[k] / static_cast<double>(n);
            }
            double S = 0.0;
            for (int k = 0; k < count; k++) S = S + u[k];
            for (int k = 0; k < count; k++) want[k] = u[k] / S;
        }
        // The team as asked, and a team of 3 whose thread 1 is slow (its
        // delay before each barrier ends the window after every update, so
        // each update has a region of its own, and the team adapts).
        struct Team {
            int threads, delayed;
            bool adapt;
        };
        const Team teams[] = {{1, -1, false}, {2, -1, false}, {3, -1, false},
                              {8, -1, false}, {3, 1, true}};
        for (const qorlab::tb::kernel_choice kernel :
             {qorlab::tb::kernel_choice::best, qorlab::tb::kernel_choice::wide,
              qorlab::tb::kernel_choice::portable}) {
            for (const Team& tm : teams) {
                fixed_team ft(tm.threads);
                ft.crew.set_adapt(tm.adapt);
                ft.crew.delay_for_tests(tm.delayed, 600e-6);
                qorlab::tb::fold_context& fc = ft.fc;
                fc.eager = true;
                std::vector<double> w = w0, inv(n), u(count);
                const qorlab::tb::em_scratch es{inv.data(), u.data()};
                ASSERT_EQ(qorlab::tb::em_pass(cv, w.data(), es, updates, -1.0, fc, kernel),
                          updates);
                for (int k = 0; k < count; k++)
                    ASSERT_TRUE(qt::same_bits(w[k], want[k]))
                        << "rep " << rep << ", " << tm.threads << " threads, delayed "
                        << tm.delayed << ", kernel " << static_cast<int>(kernel) << ", k "
                        << k;
            }
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QT_SANITIZED 1
#endif
#endif

#if !defined(QT_SANITIZED) && defined(__linux__)
#include "address_limit.h"

#include <pthread.h>

#include <cstdlib>

namespace {

// In a child process: the address space limited to what is in use plus
// 12 MB, so that the system refuses the stacks of most or all of the 8
// threads; the estimate must go on and give the bits of one thread (exit
// 0).  The C library keeps the stacks of threads that have ended for new
// ones, and a forked child inherits those of all its parent's threads (the
// pool's workers of earlier tests), which need no new memory: new threads
// here ask for stacks larger than any of them, so that each must be mapped
// anew.
[[noreturn]] void run_without_room_for_threads(const std::vector<double>& left,
                                               const std::vector<double>& right,
                                               const Result& want)
{
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        std::size_t stack = 0;
        pthread_attr_getstacksize(&attr, &stack);
        if (stack < (std::size_t(8) << 20)) stack = std::size_t(8) << 20;
        pthread_attr_setstacksize(&attr, 4 * stack);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    qt::limit_address_space(static_cast<std::size_t>(12) << 20);
    qorlab::worker_team crew(8);
    crew.set_adapt(false);
    const Result got = estimate(left, right, 8, true, 20000, 1e-13, nullptr, &crew);
    std::exit(same(got, want) && crew.threads() < 8 ? 0 : 1);
}

} // namespace

TEST(TurnbullThreads, ThreadsTheSystemRefusesEndNothing)
{
    std::vector<double> left, right;
    qt::inspection_sample(300, qt::inspection_seed(300), left, right);
    const Result want = estimate(left, right, 1, false);
    EXPECT_EXIT(run_without_room_for_threads(left, right, want), ::testing::ExitedWithCode(0), "");
}
#endif
