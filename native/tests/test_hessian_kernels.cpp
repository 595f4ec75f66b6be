// The dense Hessian's grouped rows: the suffix-sum kernels against their
// plain loop, and the whole dense Hessian against the plain transcription
// on 1, 2, 3 and 8 threads, bit for bit, with signed zeros, subnormals,
// infinities and NaN among the terms.
#include "ref_turnbull.h"
#include "test_util.h"
#include "turnbull_active.h"
#include "turnbull_derivs.h"
#include "turnbull_impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using qorlab::tb::suffix_kernel;

// acc[j] = the sum of h[x] over gj[x] <= j, in increasing x, from +0.
void plain_suffix_sums(const std::vector<double>& h, const std::vector<int>& gj, int q,
                       std::vector<double>& acc)
{
    acc.assign(q, 0.0);
    for (std::size_t x = 0; x < h.size(); x++)
        for (int j = gj[x]; j < q; j++)
            acc[j] = acc[j] + h[x];
}

// A term: mostly ordinary, else a zero of either sign, a subnormal, a huge
// value (sums that overflow), an infinity of either sign or a NaN with a
// payload of its own (an addition keeps its first operand's payload, so a
// sum in another order would show).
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
    const suffix_kernel kernels[] = {suffix_kernel::best, suffix_kernel::wide,
                                     suffix_kernel::portable};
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
                for (suffix_kernel k : kernels) {
                    std::vector<double> acc(q + 1, qt::sentinel()), hs(len + 1);
                    std::vector<int> js(len + 1);
                    if (!qorlab::tb::group_suffix_sums_with(k, table.data(), obs.data(),
                                                            gid.data(), col.data(), len, q,
                                                            acc.data(), hs.data(), js.data()))
                        continue;
                    ran_wide += k == suffix_kernel::wide;
                    for (int j = 0; j < q; j++)
                        ASSERT_TRUE(qt::same_bits(acc[j], want[j]))
                            << "kernel " << static_cast<int>(k) << ", q " << q << ", len " << len
                            << ", shape " << shape << ", group " << j << ": " << acc[j] << " vs "
                            << want[j];
                    ASSERT_TRUE(qt::same_bits(acc[q], qt::sentinel()))
                        << "kernel " << static_cast<int>(k) << " wrote past q = " << q;
                }
            }
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
        EXPECT_GT(ran_wide, 0);
    }
#endif
}

TEST(HessianKernels, DenseHessianMatchesThePlainTranscriptionOnEveryThreadCount)
{
    // Random coverings whose rows have up to a few hundred groups (every
    // end of the wide kernel's blocks and registers is passed), terms
    // h_i with -0, subnormals, -Inf and the NaN of an observation that is
    // never read, and lists in ascending order (the grouped rows), with
    // entries appended late (observations whose list positions are not
    // consecutive: the plain rows) and with entries dropped (dead slots).
    std::mt19937 gen(20261224);
    enum { kAscending, kAppended, kDropped };
    const struct {
        int n, count, reach, kind, specials;
    } cases[] = {{1500, 300, 300, kAscending, 0}, {1200, 260, 80, kAscending, 1},
                 {900, 140, 140, kAppended, 1},   {1000, 200, 200, kDropped, 1},
                 {70, 65, 65, kAscending, 1},      {400, 33, 33, kDropped, 0}};
    for (const auto& cs : cases) {
        const int n = cs.n, count = cs.count;
        std::vector<int> lo(n), hi(n), by_len(n);
        std::vector<double> h(n);
        long long pairs = 0;
        for (int i = 0; i < n; i++) {
            lo[i] = static_cast<int>(gen() % count);
            const int kind = static_cast<int>(gen() % 8);
            hi[i] = kind == 0 ? lo[i] : kind == 1 ? count
                                                  : lo[i] + 1 + static_cast<int>(gen() % cs.reach);
            if (hi[i] > count) hi[i] = count;
            pairs += hi[i] - lo[i];
            by_len[i] = i;
            const double p = (1.0 + static_cast<double>(gen() % 100000)) / 100000.0;
            h[i] = -1.0 / (p * p);
            if (cs.specials) {
                const unsigned r = gen() % 40;
                if (r == 0) h[i] = -0.0;
                if (r == 1) h[i] = -qt::kInf;
                if (r == 2) h[i] = -4e-320;
                if (r == 3) h[i] = -1e307;
            }
            if (lo[i] >= hi[i]) h[i] = qt::kNaN;   // covers nothing: never read
        }
        const qorlab::tb::Coverage cv{n, count, lo.data(), hi.data(), by_len.data(), pairs};
        std::vector<int> act, late;
        for (int k = 0; k < count; k++)
            (gen() % 6 == 0 ? late : act).push_back(k);
        if (cs.kind == kAppended) act.insert(act.end(), late.begin(), late.end());
        std::vector<double> want;
        for (int threads : {1, 2, 3, 8}) {
            qorlab::worker_team crew(qorlab::usable_threads(threads));
            crew.set_adapt(false);
            qorlab::tb::fold_context fc;
            fc.threads = qorlab::usable_threads(threads);
            fc.crew = &crew;
            fc.eager = true;
            std::vector<int> list = act;
            qorlab::tb::ActiveCover ac;
            int m = static_cast<int>(list.size());
            ASSERT_TRUE(qorlab::tb::build_active_cover(cv, list.data(), m, count, ac, fc));
            if (cs.kind == kDropped) {
                std::mt19937 drop(7);   // the same drops on every thread count
                for (int t = 0; t < m / 10; t++)
                    list.erase(list.begin() + static_cast<long>(drop() % list.size()));
                m = static_cast<int>(list.size());
                ASSERT_TRUE(qorlab::tb::refresh_active_cover(cv, list.data(), m, count, ac, fc));
            }
            const std::size_t mm = static_cast<std::size_t>(m) * static_cast<std::size_t>(m);
            if (want.empty()) {
                want.resize(mm);
                ref::hessian(n, lo.data(), hi.data(), list.data(), m, h.data(), want.data());
            }
            std::vector<double> H(mm, 7.0);
            qorlab::tb::dense_hessian(n, m, ac, h.data(), H.data(), fc, nullptr);
            for (std::size_t e = 0; e < mm; e++)
                ASSERT_TRUE(qt::same_bits(H[e], want[e]))
                    << "n " << n << ", kind " << cs.kind << ", " << threads << " threads, H("
                    << e / m << ", " << e % m << "): " << H[e] << " vs " << want[e];
        }
    }
}
