// Right-censored masses: worked rows, ties, the sum of the masses, and
// bit-for-bit agreement with the plain quadratic transcription on random
// samples (ties, mixed censoring, both zeros, infinities, and NaN values,
// which are outside the domain but must give the transcription's rows).
#include "qorlab.h"
#include "ref_rc.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

using qt::kInf;
using qt::kNaN;

struct Rows { std::vector<double> start, end, mass; };

// Calls the routine with one sentinel slot beyond the n + 1 rows (the one
// row when n <= 0) and checks that the slot stays untouched.
Rows rc(std::vector<double> x, std::vector<int> event, int n)
{
    const std::size_t rows = n > 0 ? static_cast<std::size_t>(n) + 1 : 1;
    Rows out{qt::filled(rows + 1), qt::filled(rows + 1), qt::filled(rows + 1)};
    C_qor_rc(&n, x.data(), event.data(), out.start.data(), out.end.data(), out.mass.data());
    EXPECT_EQ(out.start[rows], qt::sentinel());
    EXPECT_EQ(out.end[rows], qt::sentinel());
    EXPECT_EQ(out.mass[rows], qt::sentinel());
    for (auto* v : {&out.start, &out.end, &out.mass}) v->pop_back();
    return out;
}

Rows rc(const std::vector<double>& x, const std::vector<int>& event)
{
    return rc(x, event, static_cast<int>(x.size()));
}

} // namespace

TEST(RightCensored, WorkedRows)
{
    struct {
        std::vector<double> x;
        std::vector<int> event;
        std::vector<double> start, end, mass;
    } cases[] = {
        {{}, {}, {0}, {kInf}, {1}},
        {{5}, {1}, {0, 5}, {5, kInf}, {1.0 / 2, 1.0 / 2}},
        {{5}, {0}, {0, 5}, {kInf, kInf}, {1.0 / 2, 1.0 / 2}},
        {{1, 2, 3}, {1, 0, 1}, {0, 1, 2, 3}, {1, 3, 3, kInf}, {1.0 / 4, 1.0 / 4, 1.0 / 8, 3.0 / 8}},
        {{3, 1, 2}, {0, 0, 0}, {0, 1, 2, 3}, {kInf, kInf, kInf, kInf},
         {1.0 / 4, 1.0 / 12, 1.0 / 6, 1.0 / 2}},
        {{3, 1, 2}, {1, 1, 1}, {0, 1, 2, 3}, {1, 2, 3, kInf}, {0.25, 0.25, 0.25, 0.25}},
        // Ties keep input order.
        {{2, 2}, {0, 1}, {0, 2, 2}, {2, 2, kInf}, {1.0 / 3, 1.0 / 6, 1.0 / 2}},
        {{2, 2}, {1, 0}, {0, 2, 2}, {2, kInf, kInf}, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
        // Row 0 starts at 0 even below negative values; a flag is any non-zero int.
        {{-1, -3}, {-5, 0}, {0, -3, -1}, {-1, -1, kInf}, {1.0 / 3, 1.0 / 6, 1.0 / 2}},
    };
    for (const auto& c : cases) {
        const Rows got = rc(c.x, c.event);
        ASSERT_EQ(got.start.size(), c.start.size());
        for (std::size_t k = 0; k < c.start.size(); k++) {
            EXPECT_EQ(got.start[k], c.start[k]) << c.x.size() << " row " << k;
            EXPECT_EQ(got.end[k], c.end[k]) << c.x.size() << " row " << k;
            EXPECT_NEAR(got.mass[k], c.mass[k], 1e-15) << c.x.size() << " row " << k;
        }
    }
}

TEST(RightCensored, NegativeSampleSizeWritesRowZeroOnly)
{
    struct { int n; double mass; } cases[] = {{0, 1.0}, {-1, kInf}, {-3, -0.5}};
    for (const auto& c : cases) {
        const Rows got = rc({}, {}, c.n);
        EXPECT_EQ(got.start[0], 0.0);
        EXPECT_EQ(got.end[0], kInf);
        EXPECT_EQ(got.mass[0], c.mass) << c.n;
    }
}

TEST(RightCensored, MassesSumToOne)
{
    std::mt19937 gen(11);
    for (int rep = 0; rep < 200; rep++) {
        const int n = 1 + static_cast<int>(gen() % 300);
        std::vector<double> x(n);
        std::vector<int> event(n);
        for (int i = 0; i < n; i++) {
            x[i] = static_cast<double>(gen() % 50);
            event[i] = gen() % 3 != 0;
        }
        const Rows got = rc(x, event);
        double sum = 0;
        for (double v : got.mass) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-12) << n;
    }
}

TEST(RightCensored, MatchesPlainTranscriptionBitForBit)
{
    const double special[] = {kInf, -kInf, 0.0, -0.0, kNaN};
    std::mt19937 gen(97);
    for (int rep = 0; rep < 1500; rep++) {
        // Sizes up to a few thousand, so that the merge sort works with
        // long runs of ties; every fourth sample may hold NaN values.
        const int n = rep % 50 == 0 ? 1000 + static_cast<int>(gen() % 3000)
                                    : static_cast<int>(gen() % 60);
        const bool nan_ok = rep % 4 == 0;
        const unsigned spread = 1 + gen() % 40;
        std::vector<double> x(n > 0 ? n : 1);
        std::vector<int> event(x.size());
        for (int i = 0; i < n; i++) {
            const unsigned u = gen() % 20;
            x[i] = u < (nan_ok ? 5u : 4u) ? special[u]
                                          : static_cast<double>(gen() % spread) - 5.0;
            event[i] = gen() % 3 == 0 ? 0 : static_cast<int>(gen() % 5) - 2;
        }
        const Rows got = rc(x, event, n);
        std::vector<double> s(got.start.size()), e(s.size()), w(s.size());
        ref::rc(n, x.data(), event.data(), s.data(), e.data(), w.data());
        for (std::size_t k = 0; k < s.size(); k++) {
            ASSERT_TRUE(qt::same_bits(got.start[k], s[k])) << rep << " row " << k;
            ASSERT_TRUE(qt::same_bits(got.end[k], e[k])) << rep << " row " << k;
            ASSERT_TRUE(qt::same_bits(got.mass[k], w[k])) << rep << " row " << k;
        }
    }
}

TEST(RightCensored, LongRunsAndEveryExponentMatchTheTranscription)
{
    // The radix sort orders by the bits of the values: samples drawn from
    // random bit patterns (every exponent, both signs, subnormals, both
    // zeros, the infinities) must come out in the order of the values.  A
    // sample with a few NaNs is sorted run by run; runs long enough for the
    // radix sort (4096 and more) and for the merge sort (64 to 4095) occur
    // among them, NaN events too.
    std::mt19937_64 gen(5);
    auto random_value = [&gen]() {
        for (;;) {
            const std::uint64_t u = gen();
            double v;
            std::memcpy(&v, &u, sizeof v);
            if (!std::isnan(v)) return gen() % 8 == 0 ? std::round(v) : v;
        }
    };
    struct { int n, nans; bool bits; } cases[] = {
        {2000, 0, true}, {300, 0, true}, {9000, 2, false}, {5000, 3, true}, {6000, 40, false},
    };
    for (const auto& c : cases) {
        std::vector<double> x(c.n);
        std::vector<int> event(c.n);
        for (int i = 0; i < c.n; i++) {
            x[i] = c.bits ? random_value() : static_cast<double>(gen() % 300) - 100.0;
            if (gen() % 50 == 0) x[i] = gen() % 2 ? 0.0 : -0.0;
            if (gen() % 200 == 0) x[i] = gen() % 2 ? kInf : -kInf;
            event[i] = gen() % 3 != 0;
        }
        for (int k = 0; k < c.nans; k++) x[gen() % c.n] = kNaN;
        const Rows got = rc(x, event);
        std::vector<double> s(got.start.size()), e(s.size()), w(s.size());
        ref::rc(c.n, x.data(), event.data(), s.data(), e.data(), w.data());
        for (std::size_t k = 0; k < s.size(); k++) {
            ASSERT_TRUE(qt::same_bits(got.start[k], s[k])) << c.n << " row " << k;
            ASSERT_TRUE(qt::same_bits(got.end[k], e[k])) << c.n << " row " << k;
            ASSERT_TRUE(qt::same_bits(got.mass[k], w[k])) << c.n << " row " << k;
        }
    }
}

namespace {

// The rows of ref::rc for large samples, in O(n log n): the insertion
// sort's order is that of a stable sort of every run between two NaNs (a
// NaN stays where it is), and the factor carried from row to row
// multiplies the same quotients in the same order as forming it afresh.
Rows rc_by_runs(const std::vector<double>& x, const std::vector<int>& event)
{
    const int n = static_cast<int>(x.size());
    std::vector<int> order(n);
    for (int i = 0; i < n; i++) order[i] = i;
    for (int s = 0; s < n;) {
        int e = s + 1;
        if (!std::isnan(x[s]))
            while (e < n && !std::isnan(x[e])) e++;
        std::stable_sort(order.begin() + s, order.begin() + e,
                         [&x](int a, int b) { return x[a] < x[b]; });
        s = e;
    }
    Rows r{std::vector<double>(n + 1), std::vector<double>(n + 1), std::vector<double>(n + 1)};
    double f = kInf;
    for (int t = 0; t < n; t++)
        if (event[t] != 0 && x[t] < f) f = x[t];
    r.start[0] = 0.0;
    r.end[0] = f;
    r.mass[0] = 1.0 / static_cast<double>(n + 1);
    double d = 1.0, next = kInf;
    std::vector<double> factor(n + 1);
    for (int k = 1; k <= n; k++) {
        factor[k] = d;
        if (event[order[k - 1]] == 0) {
            const double e = static_cast<double>(n - k + 1);
            d = d * ((e + 1) / e);
        }
    }
    for (int k = n; k >= 1; k--) {
        const int idx = order[k - 1];
        r.start[k] = x[idx];
        r.end[k] = next;
        if (event[idx] != 0) {
            r.mass[k] = factor[k] / static_cast<double>(n + 1);
            next = x[idx];
        } else {
            r.mass[k] = factor[k] / (static_cast<double>(n + 1 - k) * static_cast<double>(n + 1));
        }
    }
    return r;
}

void expect_same_rows(const Rows& got, const Rows& want, const char* what)
{
    EXPECT_EQ(qt::first_difference(got.start, want.start), -1) << what;
    EXPECT_EQ(qt::first_difference(got.end, want.end), -1) << what;
    EXPECT_EQ(qt::first_difference(got.mass, want.mass), -1) << what;
}

} // namespace

TEST(RightCensored, SamplesOfManyPollingPiecesMatch)
{
    // The passes of the radix sort and the read of the input run in pieces
    // of 65536 values between polls: samples of several pieces, with ties,
    // all values equal, infinities, and a few NaNs (runs sorted apart).
    // The fast reference is first held against the transcription.
    std::mt19937_64 gen(41);
    auto sample = [&gen](int n, const char* kind, std::vector<double>& x, std::vector<int>& ev) {
        const std::string w = kind;
        x.assign(n, 0.0);
        ev.assign(n, 0);
        for (int i = 0; i < n; i++) {
            x[i] = w == "equal" ? 7.0 : static_cast<double>(gen() % 500);
            if (w != "equal" && gen() % 100 == 0) x[i] = gen() % 2 ? kInf : -kInf;
            if (w != "equal" && gen() % 100 == 0) x[i] = gen() % 2 ? 0.0 : -0.0;
            ev[i] = gen() % 3 != 0;
        }
        if (w == "nan")
            for (int k = 0; k < 7; k++) x[gen() % n] = kNaN;
    };
    std::vector<double> x;
    std::vector<int> ev;
    for (const char* kind : {"ties", "equal", "nan"}) {
        sample(3000, kind, x, ev);
        std::vector<double> s(3001), e(3001), w(3001);
        ref::rc(3000, x.data(), ev.data(), s.data(), e.data(), w.data());
        expect_same_rows(rc_by_runs(x, ev), Rows{s, e, w}, kind);
        sample(5 * 65536 + 11, kind, x, ev);
        expect_same_rows(rc(x, ev), rc_by_runs(x, ev), kind);
    }
}
