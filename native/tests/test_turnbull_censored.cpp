// Right- and left-censored samples: the refinement's structured path (an
// ascending active list on which every observation covers one entry or
// every entry from some entry on) against the plain elimination and the
// plain transcription, bit for bit, on 1, 2, 3 and 8 threads; samples
// that leave the structure part-way; the memory budget.
#include "censored_samples.h"
#include "interval.h"
#include "ref_turnbull.h"
#include "test_util.h"
#include "turnbull_impl.h"
#include "turnbull_structured.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using qorlab::tb::structured_result;

struct Fit {
    int n_tb = -7;
    std::vector<double> left, right, mass;
    qorlab::tb::stage_profile prof;
};

// threads 0: the plain transcription.
Fit fit(const std::vector<double>& left, const std::vector<double>& right, int threads)
{
    const int n = static_cast<int>(left.size());
    Fit f;
    f.left.assign(n + 1, qt::sentinel());
    f.right.assign(n + 1, qt::sentinel());
    f.mass.assign(n + 1, qt::sentinel());
    if (threads == 0) {
        f.n_tb = ref::turnbull(n, left.data(), right.data(), 20000, 1e-13, f.left.data(),
                               f.right.data(), f.mass.data());
        return f;
    }
    qorlab::run_control ctl;
    ctl.threads = threads;
    qorlab::tb::options opt;
    opt.prof = &f.prof;
    opt.eager_threads = true;
    f.n_tb = qorlab::turnbull_with(n, left.data(), right.data(), 20000, 1e-13, f.left.data(),
                                   f.right.data(), f.mass.data(), ctl, opt)
                 .count;
    return f;
}

// The same candidates and masses, bit for bit (the entries past n_tb
// untouched alike).
::testing::AssertionResult same(const Fit& a, const Fit& b)
{
    if (a.n_tb != b.n_tb)
        return ::testing::AssertionFailure() << "n_tb " << a.n_tb << " vs " << b.n_tb;
    const std::vector<double>* cols[3][2] = {
        {&a.left, &b.left}, {&a.right, &b.right}, {&a.mass, &b.mass}};
    for (auto& col : cols) {
        const long k = qt::first_difference(*col[0], *col[1]);
        if (k >= 0)
            return ::testing::AssertionFailure() << "column " << (&col - cols) << " entry " << k;
    }
    return ::testing::AssertionSuccess();
}

const int kThreads[] = {1, 2, 3, 8};

// The structured solve of (D, C) against the plain elimination of the dense
// matrix it stands for: the same outcome and the same bits of d.
::testing::AssertionResult solves_like_dense(const std::vector<double>& D,
                                             const std::vector<double>& C,
                                             const std::vector<double>& rhs,
                                             structured_result want_kind)
{
    const int m = static_cast<int>(D.size());
    std::vector<double> H(static_cast<std::size_t>(m) * m), dref(rhs);
    for (int a = 0; a < m; a++)
        for (int b = 0; b < m; b++)
            H[static_cast<std::size_t>(a) * m + b] = a == b ? D[a] : C[a < b ? a : b];
    const bool ok = ref::gauss_solve(m, H.data(), dref.data());
    std::vector<double> Ds(D), Cs(C), d(rhs);
    qorlab::tb::fold_context fc;
    const structured_result got = qorlab::tb::structured_solve(m, Ds.data(), Cs.data(), d.data(),
                                                               fc, nullptr);
    if (got != want_kind)
        return ::testing::AssertionFailure() << "outcome " << got << ", expected " << want_kind;
    if (got == qorlab::tb::kSwap)
        return ::testing::AssertionSuccess();
    if (ok != (got == qorlab::tb::kSolved))
        return ::testing::AssertionFailure() << "plain elimination " << ok << ", structured "
                                             << got;
    for (int a = 0; ok && a < m; a++)
        if (!qt::same_bits(d[a], dref[a]))
            return ::testing::AssertionFailure()
                   << "d[" << a << "] " << d[a] << " vs " << dref[a];
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(TurnbullCensored, StructuredEliminationMatchesThePlainElimination)
{
    std::mt19937 gen(23);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    // Hessians of random point and suffix observations (ties: values drawn
    // from a few, many observations alike), and matrices set up to reach
    // the other branches: a zero factor (C_c = 0), a pivot below tau, an
    // infinite entry, a forced pivot swap at column c (|C_c| > |D_c|).
    enum { kHessian, kTies, kZeroFactor, kSmallPivot, kInfinite, kSwapAt };
    const int sizes[] = {1, 2, 3, 9, 16, 17, 40, 123};
    for (int kind = kHessian; kind <= kSwapAt; kind++)
        for (int m : sizes)
            for (int rep = 0; rep < 4; rep++) {
                std::vector<double> D(m, 0.0), C(m, 0.0), rhs(m);
                for (int a = 0; a < m; a++)
                    rhs[a] = U(gen) - 0.5;
                // n observations: a point at each entry (as every event
                // candidate has), then points and suffixes at random
                // entries; h_i as the gradient forms it.
                const int n = 3 * m + 2;
                for (int i = 0; i < n + m; i++) {
                    const int a = i < m ? i : static_cast<int>(gen() % m);
                    double P = kind == kTies ? 0.25 * (1 + gen() % 3) : 0.01 + U(gen);
                    const double h = -1.0 / (P * P);
                    if (i < m || gen() % 3 == 0) {
                        D[a] = D[a] + h;
                    } else {
                        for (int b = a; b < m; b++) {
                            D[b] = D[b] + h;
                            if (b + 1 < m) C[b] = C[b] + h;
                        }
                    }
                }
                structured_result want = qorlab::tb::kSolved;
                // Columns before c with a zero factor leave the trailing
                // block as it was, so that column c sees the values set here.
                const int c = kind == kSwapAt ? (m - 1) / 2 : 0;
                if (kind == kZeroFactor && m > 1) C[0] = rep % 2 ? 0.0 : -0.0;
                if (kind == kSmallPivot && m > 1) {
                    D[0] = -1e-300;   // |C_0| ties: no swap, and below tau
                    C[0] = -1e-300;
                    want = qorlab::tb::kFailed;
                }
                if (kind == kInfinite) {
                    // tau is infinite; an infinite C_0 wins the pivot search
                    // first (the general path then fails).
                    want = qorlab::tb::kFailed;
                    if (rep % 2 && m > 1) {
                        C[0] = -qt::kInf;
                        want = qorlab::tb::kSwap;
                    } else {
                        D[m - 1] = -qt::kInf;
                    }
                }
                if (kind == kSwapAt && m > 1) {
                    for (int l = 0; l < c; l++)
                        C[l] = 0.0;
                    D[c] = C[c] * 0.5;
                    want = qorlab::tb::kSwap;
                }
                EXPECT_TRUE(solves_like_dense(D, C, rhs, want))
                    << "kind " << kind << " m " << m << " rep " << rep;
            }
}

TEST(TurnbullCensored, CensoredSamplesMatchThePlainTranscription)
{
    // Right- and left-censored, times distinct or on grids that tie events
    // with events, censorings with censorings and events with censorings.
    const double grids[] = {0.0, 0.05, 0.25};
    const int sizes[] = {1, 2, 7, 60, 350};
    unsigned seed = 1;
    for (int lc = 0; lc < 2; lc++)
        for (double grid : grids)
            for (int n : sizes) {
                std::vector<double> left, right;
                qt::censored_sample(n, seed++, lc != 0, grid, left, right);
                const Fit want = fit(left, right, 0);
                for (int t : kThreads) {
                    const Fit got = fit(left, right, t);
                    ASSERT_TRUE(same(got, want))
                        << "left-censored " << lc << " grid " << grid << " n " << n
                        << " threads " << t;
                    // Right-censored samples of some size take the structured
                    // path; left-censored ones never do.
                    if (n >= 60) {
                        if (lc == 0)
                            EXPECT_GT(got.prof.structured_solves, 0) << grid << " " << n;
                        else
                            EXPECT_EQ(got.prof.structured_solves, 0) << grid << " " << n;
                    }
                }
            }
}

TEST(TurnbullCensored, MixturesThatLeaveTheStructurePartWay)
{
    // Right-censored samples with a few bounded intervals: the list is
    // structured while the intervals' candidates carry no mass or the
    // intervals cover one entry, and not once an entry is added out of
    // order or an interval covers two entries short of the last one.  Both
    // paths must occur within one call in some of the samples.
    std::mt19937 gen(77);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    int both = 0;
    for (int rep = 0; rep < 40; rep++) {
        const int n = 40 + static_cast<int>(gen() % 200);
        std::vector<double> left, right;
        qt::censored_sample(n, 500 + rep, false, rep % 2 ? 0.05 : 0.0, left, right);
        const int extra = 1 + static_cast<int>(gen() % 3);
        for (int x = 0; x < extra; x++) {
            const double a = 3.0 * U(gen);
            left.push_back(a);
            right.push_back(a + 0.3 * U(gen));
        }
        const Fit want = fit(left, right, 0);
        for (int t : kThreads) {
            const Fit got = fit(left, right, t);
            ASSERT_TRUE(same(got, want)) << "rep " << rep << " threads " << t;
            if (t == 1 && got.prof.structured_solves > 0 &&
                got.prof.dense_solves + got.prof.banded_solves > 0)
                both++;
        }
    }
    EXPECT_GT(both, 0);
}

TEST(TurnbullCensored, LargeSystemsOutsideTheBudgetFallBack)
{
    // Left-censored: H_ab depends on max(a, b), which the elimination from
    // the first column does not keep, so the system is dense; with more
    // than 4096 entries it is outside the budget and the fallback EM pass
    // gives the result (the profile says why).  A right-censored sample of the same size refines
    // on the structured path.
    for (int lc = 0; lc < 2; lc++) {
        std::vector<double> left, right;
        qt::censored_sample(7000, 99, lc != 0, 0.0, left, right);
        const Fit got = fit(left, right, 2);
        ASSERT_GT(got.n_tb, 4096);
        EXPECT_EQ(got.prof.refinement, lc == 0 ? qorlab::tb::refine_end::refined
                                               : qorlab::tb::refine_end::over_budget);
        EXPECT_EQ(got.prof.dense_solves, 0);
        EXPECT_EQ(got.prof.structured_solves > 0, lc == 0);
        double S = 0.0;
        for (int k = 0; k < got.n_tb; k++)
            S += got.mass[k];
        EXPECT_NEAR(S, 1.0, 1e-9);
    }
}
