// Numeric helpers: comparison, sort-unique, log binomial, classifications,
// the sort in pieces.
#include "numeric.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace qorlab;
namespace {
const double inf = qt::kInf;
const double NaN = qt::kNaN;
}

TEST(CompareDoubles, ThreeWayAndNaNEqual)
{
    // The arguments go in by address. A NaN on either side gives 0, so "equal" is not transitive
    // here: 1 and 2 each tie with NaN, yet 1 sorts before 2.
    struct { double a, b; int want; } cases[] = {
        {1, 2, -1}, {2, 1, 1}, {2, 2, 0}, {NaN, 2, 0}, {2, NaN, 0},
        {-0.0, 0.0, 0}, {-inf, inf, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare_doubles(&c.a, &c.b), c.want) << c.a << " vs " << c.b;
}

TEST(SortUniqueDoubles, DistinctValuesAscending)
{
    std::vector<double> x = {3, 1, 3, 2, 1};
    ASSERT_EQ(sort_unique_doubles(x.data(), 5), 3);
    EXPECT_EQ(x[0], 1);
    EXPECT_EQ(x[1], 2);
    EXPECT_EQ(x[2], 3);

    // 0.1 + 0.2 rounds to a double just above 0.3, so both stay: values merge only when they
    // compare equal, with no tolerance.
    std::vector<double> near = {0.1 + 0.2, 0.3};
    EXPECT_EQ(sort_unique_doubles(near.data(), 2), 2);   // differ in the last bit

    double one = 7.5;
    EXPECT_EQ(sort_unique_doubles(&one, 1), 1);
    EXPECT_EQ(one, 7.5);

    // A count of zero or below returns 0 and leaves the buffer alone, which the sentinel shows.
    double untouched = qt::sentinel();
    EXPECT_EQ(sort_unique_doubles(&untouched, 0), 0);
    EXPECT_EQ(untouched, qt::sentinel());
    EXPECT_EQ(sort_unique_doubles(&untouched, -3), 0);
    EXPECT_EQ(untouched, qt::sentinel());
}

TEST(SortUniqueDoubles, SignedZerosKeepFirstInInputOrder)
{
    // The sort is stable: of the two zeros the one first in the input stays.
    std::vector<double> a = {0.0, -0.0};
    ASSERT_EQ(sort_unique_doubles(a.data(), 2), 1);
    EXPECT_TRUE(qt::same_bits(a[0], 0.0));
    // Sorted, this is -1, -0.0, 0.0, 1; the zeros merge into the earlier one, at index 1. Only a
    // bit comparison can tell which zero stayed, since -0.0 == 0.0.
    std::vector<double> b = {1.0, -0.0, 0.0, -1.0};
    ASSERT_EQ(sort_unique_doubles(b.data(), 4), 3);
    EXPECT_TRUE(qt::same_bits(b[1], -0.0));
}

TEST(SortUniqueDoubles, NaNSortsLastAndIsKept)
{
    // NaN ranks after every number: the distinct numbers ascending, then
    // every NaN as a value of its own, all in bounds.
    std::mt19937 gen(7);
    for (int rep = 0; rep < 200; rep++) {
        const int n = 1 + rep % 40;
        // The data sit in x[1] to x[n]; the sentinels at both ends reveal a write outside them.
        std::vector<double> x(n + 2, qt::sentinel());
        int nans = 0;
        for (int i = 1; i <= n; i++) {
            if (gen() % 3 == 0) { x[i] = NaN; nans++; }
            else x[i] = static_cast<double>(gen() % 5);
        }
        const int k = sort_unique_doubles(x.data() + 1, n);
        ASSERT_GE(k, nans);
        EXPECT_LE(k, n);
        for (int i = 1; i <= k; i++) {
            // The k kept values are k - nans distinct numbers, then the NaNs. For 2, NaN, 0, 2,
            // NaN, k is 4: positions 1 and 2 hold 0 and 2, positions 3 and 4 NaN.
            EXPECT_EQ(std::isnan(x[i]), i > k - nans) << "position " << i;
            if (i > 1 && i <= k - nans) {
                EXPECT_LT(x[i - 1], x[i]);
            }
        }
        EXPECT_EQ(x[0], qt::sentinel());
        EXPECT_EQ(x[n + 1], qt::sentinel());
    }
}

TEST(LogChoose, ValuesAndPoles)
{
    EXPECT_NEAR(log_choose(5, 2), std::log(10.0), 1e-14);
    EXPECT_NEAR(log_choose(4, 0), 0.0, 1e-15);
    EXPECT_NEAR(log_choose(4, 4), 0.0, 1e-15);
    EXPECT_TRUE(std::isnan(log_choose(-1, 0)));   // +Inf - 0 - +Inf
    // lgamma(0) is +Inf and is subtracted from a finite value, giving -Inf, the log of zero.
    EXPECT_EQ(log_choose(3, -1), -inf);
    // Exactly the documented order of operations.
    const double want = (std::lgamma(101.0) - std::lgamma(38.0)) - std::lgamma((100.0 - 37.0) + 1.0);
    // Grouping the subtractions differently could change the last bits, which a tolerance would
    // hide.
    EXPECT_TRUE(qt::same_bits(log_choose(100, 37), want));
}

TEST(Classification, FiniteAndInfinite)
{
    EXPECT_FALSE(qorlab::is_finite(inf));
    EXPECT_FALSE(qorlab::is_finite(-inf));
    EXPECT_FALSE(qorlab::is_finite(NaN));
    EXPECT_TRUE(qorlab::is_finite(DBL_MAX));
    EXPECT_TRUE(qorlab::is_finite(DBL_MIN / 4));   // subnormal
    EXPECT_TRUE(qorlab::is_infinite(inf));
    EXPECT_TRUE(qorlab::is_infinite(-inf));
    // NaN is neither finite nor infinite, so neither test is the negation of the other.
    EXPECT_FALSE(qorlab::is_infinite(NaN));
    EXPECT_FALSE(qorlab::is_infinite(DBL_MAX));
}

namespace {

// Keys with many ties: few distinct values, the signed zeros, the
// infinities and NaNs of several payloads (all tied under nan_last).
std::vector<double> tied_keys(std::size_t n, const char* kind, std::mt19937_64& gen)
{
    std::vector<double> k(n);
    for (std::size_t i = 0; i < n; i++) {
        const std::string w = kind;
        if (w == "equal") k[i] = 2.5;
        else if (w == "ascending") k[i] = static_cast<double>(i / 3);
        else if (w == "descending") k[i] = -static_cast<double>(i / 3);
        else {
            const unsigned u = static_cast<unsigned>(gen() % 16);
            if (u == 0) k[i] = 0.0;
            else if (u == 1) k[i] = -0.0;
            else if (u == 2) k[i] = gen() % 2 ? inf : -inf;
            else if (u == 3 && w == "specials") {
                const std::uint64_t bits = 0x7ff8000000000000ULL | (gen() % 5);
                std::memcpy(&k[i], &bits, sizeof bits);
            } else k[i] = static_cast<double>(gen() % 7);
        }
    }
    return k;
}

int nan_last(double a, double b)
{
    const bool an = std::isnan(a), bn = std::isnan(b);
    if (an || bn) return static_cast<int>(an) - static_cast<int>(bn);
    return (a > b) - (b > a);
}

} // namespace

TEST(StableSortPieces, SameOrderAsOneStableSort)
{
    // Sizes around and far above one piece, so that blocks and merge passes
    // of every shape (a lone last run, runs already in order) occur; values
    // sorted directly (doubles, told apart by their bits) and as indices
    // into the keys, neither with a tie-break: the stability shows.
    const std::ptrdiff_t P = kSortPiece;
    std::mt19937_64 gen(3);
    for (std::ptrdiff_t n : {std::ptrdiff_t{0}, std::ptrdiff_t{5}, P, P + 1, 2 * P, 3 * P + 17,
                             5 * P - 1}) {
        for (const char* kind : {"ties", "specials", "equal", "ascending", "descending"}) {
            const std::vector<double> key = tied_keys(static_cast<std::size_t>(n), kind, gen);
            std::vector<double> got = key, want = key;
            auto cmp = [](const double& a, const double& b) { return nan_last(a, b); };
            EXPECT_TRUE(stable_sort_pieces(got.data(), n, cmp, [] { return false; }));
            std::stable_sort(want.begin(), want.end(),
                             [](double a, double b) { return nan_last(a, b) < 0; });
            EXPECT_EQ(qt::first_difference(got, want), -1) << kind << " n " << n;

            std::vector<int> idx(static_cast<std::size_t>(n)), ref_idx;
            for (std::ptrdiff_t i = 0; i < n; i++) idx[static_cast<std::size_t>(i)] = static_cast<int>(i);
            ref_idx = idx;
            const double* k = key.data();
            EXPECT_TRUE(stable_sort_pieces(
                idx.data(), n, [k](const int& a, const int& b) { return nan_last(k[a], k[b]); },
                [] { return false; }));
            std::stable_sort(ref_idx.begin(), ref_idx.end(),
                             [k](int a, int b) { return nan_last(k[a], k[b]) < 0; });
            EXPECT_TRUE(idx == ref_idx) << kind << " n " << n;
        }
    }
}

TEST(StableSortPieces, AsksBetweenPiecesAndStopsAtOnce)
{
    // The work between two questions stays that of one block sort
    // (kSortPiece log kSortPiece comparisons) or one piece of a merge,
    // whatever the size; a yes ends the sort with no further comparison.
    const std::ptrdiff_t n = 9 * kSortPiece + 5;
    std::mt19937_64 gen(8);
    const std::vector<double> key = tied_keys(static_cast<std::size_t>(n), "ties", gen);
    long long compared = 0, since = 0, most = 0, asked = 0;
    auto cmp = [&](const double& a, const double& b) {
        ++compared;
        ++since;
        return nan_last(a, b);
    };
    std::vector<double> x = key;
    EXPECT_TRUE(stable_sort_pieces(x.data(), n, cmp, [&] {
        ++asked;
        most = std::max(most, since);
        since = 0;
        return false;
    }));
    EXPECT_GT(asked, 9 + 4);   // every block, and the merge passes
    EXPECT_LE(most, 20LL * kSortPiece);
    EXPECT_GT(compared, 40LL * kSortPiece);   // the bound above is not the whole sort

    for (long long yes_at : {1LL, 9LL, 12LL, 30LL}) {
        x = key;
        asked = 0;
        long long at_yes = -1;
        EXPECT_FALSE(stable_sort_pieces(x.data(), n, cmp, [&] {
            if (++asked < yes_at) return false;
            at_yes = compared;
            return true;
        })) << yes_at;
        EXPECT_EQ(asked, yes_at);
        EXPECT_EQ(compared, at_yes) << "compared after the stop, at " << yes_at;
    }
}
