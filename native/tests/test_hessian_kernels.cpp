// The dense Hessian's grouped rows: the suffix-sum kernels against their
// plain loop, bit for bit, with signed zeros, subnormals, infinities and
// NaN among the terms; the rows' lists of observations, carried by each
// thread from row to row, against the plain sums whatever order the units
// come in (the whole dense Hessian against the plain transcription on 1,
// 2, 3 and 8 threads: test_turnbull_threads.cpp).
#include "hessian_sample.h"
#include "ref_turnbull.h"
#include "test_util.h"
#include "turnbull_derivs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using qorlab::tb::kernel_choice;

// acc[j] = the sum of h[x] over gj[x] <= j, in increasing x, from +0.
void plain_suffix_sums(const std::vector<double>& h, const std::vector<int>& gj, int q,
                       std::vector<double>& acc)
{
    acc.assign(q, 0.0);
    for (std::size_t x = 0; x < h.size(); x++)
        for (int j = gj[x]; j < q; j++)
            acc[j] = acc[j] + h[x];
}

// The same bits, or both NaN: which NaN's payload an addition of two NaN
// keeps depends on the order in which the compiler puts the operands (of
// the plain loop too), which IEEE 754 and C++ leave open.
bool same_result(double a, double b)
{
    return qt::same_bits(a, b) || (std::isnan(a) && std::isnan(b));
}

// A term: mostly ordinary, else a zero of either sign, a subnormal, a huge
// value (sums that overflow), an infinity of either sign or a NaN with a
// payload of its own.
double draw_term(std::mt19937& gen, int kind)
{
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    const unsigned r = gen() % 32;
    if (kind == 0 || r >= 10) return U(gen);
    switch (r) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return 1e-310 * U(gen);
    case 3: return 1e308 * U(gen);
    case 4: return qt::kInf;
    case 5: return -qt::kInf;
    case 6: {
        if (kind == 1) return -0.0;
        const std::uint64_t u = 0x7ff8000000000000ull | (gen() % 4096) | (gen() % 2 ? 1ull << 63 : 0);
        double v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }
    default: return -0.0;
    }
}

} // namespace

TEST(HessianKernels, SuffixSumsMatchThePlainLoopBitForBit)
{
    // Group counts across the blocks' edges (8 lanes a register, 32 and 64
    // groups a block); terms whose groups spread evenly, crowd at the top
    // or at the bottom, are all one group, or leave groups with no term
    // (their sums are +0); values without specials, with signed zeros, and
    // with every special.  The terms come through an index list into a
    // table of values and the groups through columns, as a row has them.
    const int qs[] = {1, 2, 7, 8, 9, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 200, 257};
    const int lens[] = {0, 1, 3, 40, 700};
    const kernel_choice kernels[] = {kernel_choice::best, kernel_choice::wide,
                                     kernel_choice::portable};
    std::mt19937 gen(20261221);
    int ran_wide = 0;
    for (int q : qs)
        for (int len : lens)
            for (int shape = 0; shape < 5; shape++) {
                const int kind = static_cast<int>(gen() % 3);
                // Column c of [0, q + 5) is of group gid[c] (ascending the
                // other way, as in a row; a few columns share a group).
                const int C = q + 5;
                std::vector<int> gid(C);
                for (int c = 0; c < C; c++)
                    gid[c] = q - 1 - static_cast<int>(static_cast<long long>(c) * q / C);
                std::vector<double> table(2 * len + 1);
                for (double& v : table) v = draw_term(gen, kind);
                std::vector<int> obs(len), col(len), gj(len);
                std::vector<double> h(len);
                for (int x = 0; x < len; x++) {
                    obs[x] = static_cast<int>(gen() % table.size());
                    const int u = static_cast<int>(gen() % q);
                    int g = shape == 0   ? u
                            : shape == 1 ? q - 1 - u % (q < 5 ? q : 5)
                            : shape == 2 ? u % (q < 3 ? q : 3)
                            : shape == 3 ? q / 2
                                         : (u / 8) * 8;
                    if (g >= q) g = q - 1;
                    // A column of group g.
                    int c = 0;
                    while (gid[c] > g) c++;
                    col[x] = c;
                    h[x] = table[obs[x]];
                    gj[x] = gid[c];
                }
                std::vector<double> want;
                plain_suffix_sums(h, gj, q, want);
                {
                    // The groups' sum, for the count of additions.
                    long long groups = 0;
                    for (int g : gj) groups += g;
                    std::vector<double> acc(q + 1), hs(len + 1);
                    std::vector<int> js(len + 1);
                    ASSERT_EQ(qorlab::tb::group_suffix_sums(table.data(), obs.data(), gid.data(),
                                                            col.data(), len, q, acc.data(),
                                                            hs.data(), js.data()),
                              groups);
                }
                for (kernel_choice k : kernels) {
                    std::vector<double> acc(q + 1, qt::sentinel()), hs(len + 1);
                    std::vector<int> js(len + 1);
                    if (!qorlab::tb::group_suffix_sums_with(k, table.data(), obs.data(),
                                                            gid.data(), col.data(), len, q,
                                                            acc.data(), hs.data(), js.data()))
                        continue;
                    ran_wide += k == kernel_choice::wide;
                    for (int j = 0; j < q; j++)
                        ASSERT_TRUE(same_result(acc[j], want[j]))
                            << "kernel " << static_cast<int>(k) << ", q " << q << ", len " << len
                            << ", shape " << shape << ", group " << j << ": " << acc[j] << " vs "
                            << want[j];
                    ASSERT_TRUE(qt::same_bits(acc[q], qt::sentinel()))
                        << "kernel " << static_cast<int>(k) << " wrote past q = " << q;
                }
            }
#if defined(__x86_64__) && defined(__GNUC__) && !defined(QORLAB_PORTABLE)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
        EXPECT_GT(ran_wide, 0);
    }
#endif
}

// Each thread keeps the observations of its last row and moves them on to
// the next row it takes; a thread takes its units in increasing order.
// The units handed out to the threads of one hessian_rows in the orders
// below, every row against the plain sums over the observations in
// increasing i, bit for bit (an observation missing, left over or out of
// order changes the bits): all on one thread (moves of one row), round
// robin on three (moves past the other threads' rows), random increasing
// subsets on five, most units on the first (moves of every length, the
// dearer ones taken afresh) and from the last unit down (afresh every
// unit).  The lists: long ranges and short ones, ranges over most of the
// list (moves over several rows cost less than a row's own list), an
// ascending list, one with entries appended out of order (rows built
// plain among the moved ones) and one with entries dropped after the
// build (dead slots).
TEST(HessianKernels, RowListsCarriedFromRowToRowGiveThePlainSums)
{
    std::mt19937 gen(20270103);
    using hs::kAppended;
    using hs::kAscending;
    using hs::kDropped;
    const hs::shape cases[] = {
        {900, 160, 160, kAscending, false, false}, {700, 120, 12, kAscending, false, false},
        {800, 150, 150, kAppended, false, false},  {600, 110, 40, kAppended, false, false},
        {800, 150, 150, kDropped, false, false},   {500, 90, 20, kDropped, false, false},
        {30, 9, 9, kAscending, false, false},      {1000, 400, 200, kAscending, true, false},
        {1000, 400, 200, kAppended, true, false},  {900, 360, 180, kDropped, true, false}};
    enum { kOneThread, kRoundRobin, kRandomSubsets, kDownwards };
    for (const hs::shape& cs : cases) {
        const int n = cs.n;
        const hs::sample smp = hs::draw(gen, cs);
        std::vector<int> list = hs::draw_list(gen, cs.count, cs.kind);
        qorlab::tb::fold_context fc;
        qorlab::tb::ActiveCover ac;
        ASSERT_TRUE(hs::build_lists(smp, cs.kind, 8, gen, list, ac, fc));
        const int m = static_cast<int>(list.size());
        const std::vector<double>& h = smp.h;
        const std::size_t mm = static_cast<std::size_t>(m) * static_cast<std::size_t>(m);
        std::vector<double> want(mm);
        ref::hessian(n, smp.lo.data(), smp.hi.data(), list.data(), m, h.data(), want.data());
        for (int order : {kOneThread, kRoundRobin, kRandomSubsets, kDownwards}) {
            const int T = order == kRoundRobin ? 3 : order == kRandomSubsets ? 5 : 1;
            std::vector<double> H(mm, 7.0);
            qorlab::tb::hessian_rows rows(n, m, ac, h.data(), H.data(), T);
            ASSERT_TRUE(rows.grouped);
            const int U = rows.units();
            std::vector<int> owner(U);
            for (int u = 0; u < U; u++)
                owner[u] = order == kRoundRobin ? u % 3
                           : order == kRandomSubsets && gen() % 3 == 0
                               ? 1 + static_cast<int>(gen() % 4)
                               : 0;
            if (order == kDownwards) {
                for (int u = U - 1; u >= 0; u--)
                    rows.build_unit(u, 0);
            } else {
                for (int u = 0; u < U; u++)
                    rows.build_unit(u, owner[u]);
            }
            EXPECT_EQ(std::memcmp(H.data(), want.data(), mm * sizeof(double)), 0)
                << "n " << n << ", kind " << cs.kind << ", order " << order;
        }
    }
}
