// hessian_sample.h -- random samples for the tests of the dense Hessian
// (test_hessian_kernels.cpp, test_turnbull_threads.cpp): observations over
// ranges of candidates with their terms h_i, and the active lists through
// which the Hessian is formed.
#ifndef QORLAB_TEST_HESSIAN_SAMPLE_H
#define QORLAB_TEST_HESSIAN_SAMPLE_H

#include "test_util.h"
#include "turnbull_active.h"
#include "turnbull_impl.h"

#include <random>
#include <vector>

namespace hs {

// The active lists: an ascending list, one with entries appended out of
// order (the rows of those entries take the position-by-position path),
// and one with entries dropped since the lists were built (dead slots).
enum list_kind { kAscending, kAppended, kDropped };

// A case of the tests: the sample's size and ranges (draw) and its list.
struct shape {
    int n, count, reach;
    list_kind kind;
    bool wide, specials;
};

// Observation i covers the candidates lo[i] .. hi[i] - 1 of count.
struct sample {
    int n = 0, count = 0;
    std::vector<int> lo, hi, by_len;
    std::vector<double> h;
    long long pairs = 0;
    qorlab::tb::Coverage coverage() const
    {
        return {n, count, lo.data(), hi.data(), by_len.data(), pairs};
    }
};

// c.n observations over c.count candidates: one in eight covers nothing, one
// in eight is a suffix (right-censored), the others reach 1 .. reach
// candidates on; with c.wide, one in eight covers one to three candidates
// and the others begin in the first half and cover at least half of the
// candidates.  h_i = -1/p^2 for a random p in (0, 1]; with c.specials,
// about one in ten is -0, -Inf, a subnormal or a huge one.
inline sample draw(std::mt19937& gen, const shape& c)
{
    const int n = c.n, count = c.count, reach = c.reach;
    const bool wide = c.wide, specials = c.specials;
    sample s;
    s.n = n;
    s.count = count;
    s.lo.resize(n);
    s.hi.resize(n);
    s.by_len.resize(n);
    s.h.resize(n);
    for (int i = 0; i < n; i++) {
        s.lo[i] = static_cast<int>(gen() % count);
        const int kind = static_cast<int>(gen() % 8);
        if (wide && kind == 0) {
            s.hi[i] = s.lo[i] + 1 + static_cast<int>(gen() % 3);
        } else if (wide) {
            s.lo[i] = static_cast<int>(gen() % (count / 2));
            s.hi[i] = s.lo[i] + count / 2 + static_cast<int>(gen() % reach);
        } else {
            s.hi[i] = kind == 0   ? s.lo[i]
                      : kind == 1 ? count
                                  : s.lo[i] + 1 + static_cast<int>(gen() % reach);
        }
        if (s.hi[i] > count) s.hi[i] = count;
        s.pairs += s.hi[i] - s.lo[i];
        s.by_len[i] = i;
        const double p = (1.0 + static_cast<double>(gen() % 100000)) / 100000.0;
        s.h[i] = -1.0 / (p * p);
        if (specials) {
            const double special[] = {-0.0, -qt::kInf, -4e-320, -1e307};
            const unsigned r = gen() % 40;
            if (r < 4) s.h[i] = special[r];
        }
    }
    return s;
}


// Every candidate but about one in six; with kAppended, those at the end.
inline std::vector<int> draw_list(std::mt19937& gen, int count, list_kind kind)
{
    std::vector<int> act, late;
    for (int k = 0; k < count; k++)
        (gen() % 6 == 0 ? late : act).push_back(k);
    if (kind == kAppended) act.insert(act.end(), late.begin(), late.end());
    return act;
}

// ac built for `list`; with kDropped, m / drop of its entries (m: its
// length) dropped at random after the build and the lists refreshed (list
// then holds the live entries).  False when a build fails or, with
// kDropped, when no slot is dead.
inline bool build_lists(const sample& s, list_kind kind, int drop, std::mt19937& gen,
                        std::vector<int>& list, qorlab::tb::ActiveCover& ac,
                        const qorlab::tb::fold_context& fc)
{
    const qorlab::tb::Coverage cv = s.coverage();
    int m = static_cast<int>(list.size());
    if (!qorlab::tb::build_active_cover(cv, list.data(), m, s.count, ac, fc))
        return false;
    if (kind != kDropped)
        return true;
    for (int t = 0; t < m / drop; t++)
        list.erase(list.begin() + static_cast<long>(gen() % list.size()));
    m = static_cast<int>(list.size());
    return qorlab::tb::refresh_active_cover(cv, list.data(), m, s.count, ac, fc) &&
           ac.live < ac.slots;
}

} // namespace hs

#endif
