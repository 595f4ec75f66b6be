// active_cover_check.h -- a check of the refinement's active lists for the
// thread tests: from a random active list, `steps` random changes (a few
// entries dropped, at times many; now and then a few appended), the
// per-observation lists and their transpose kept up to date as the
// refinement keeps them (dead slots, or a rebuild); true when after every
// change they describe exactly the live lists of a fresh build, and the
// sums, the gradient and the dense and banded Hessians formed through
// them from random masses have the same bits.
#ifndef QORLAB_TEST_ACTIVE_COVER_CHECK_H
#define QORLAB_TEST_ACTIVE_COVER_CHECK_H

#include "turnbull_active.h"
#include "turnbull_derivs.h"

#include <cstdint>
#include <cstring>

namespace qorlab {
namespace tb {

// What is read through the lists, from random masses: the sums per
// observation, the gradient, the dense Hessian and the banded one, bit for
// bit the same through ac and through the fresh build.
template <class Draw>
inline bool same_reads(const Coverage& cv, const ActiveCover& ac, const ActiveCover& fresh, int m,
                Draw& draw, const fold_context& fc)
{
    const int n = cv.n;
    const std::size_t nn = static_cast<std::size_t>(n), mm = static_cast<std::size_t>(m);
    const int p = ac.band;
    const std::size_t bw = 3 * static_cast<std::size_t>(p) + 1;
    scratch<double> w(mm), P(nn, true), hv(nn, true), ginv(nn, true), g(mm), g2(mm), H(mm * mm),
        H2(mm * mm), B(mm * bw), B2(mm * bw);
    if (!w.ok() || !P.ok() || !hv.ok() || !ginv.ok() || !g.ok() || !g2.ok() || !H.ok() ||
        !H2.ok() || !B.ok() || !B2.ok())
        return false;
    for (int a = 0; a < m; a++)
        w[static_cast<std::size_t>(a)] = (1.0 + draw(1000)) / 1024.0;
    active_sums(n, w.get(), ac, P.get(), fc);
    scratch<double> P2(nn);
    if (!P2.ok())
        return false;
    active_sums(n, w.get(), fresh, P2.get(), fc);
    for (int i = 0; i < n; i++) {
        if (std::memcmp(&P[static_cast<std::size_t>(i)], &P2[static_cast<std::size_t>(i)],
                        sizeof(double)) != 0)
            return false;
        // Observations that cover nothing live are never read below.
        if (!(P[static_cast<std::size_t>(i)] > 0.0)) P[static_cast<std::size_t>(i)] = 1.0;
    }
    auto same = [](const double* x, const double* y, std::size_t len) {
        return std::memcmp(x, y, len * sizeof(double)) == 0;
    };
    gradient(n, P.get(), ac, g.get(), hv.get(), ginv.get(), fc);
    gradient(n, P.get(), fresh, g2.get(), hv.get(), ginv.get(), fc);
    if (!same(g.get(), g2.get(), mm))
        return false;
    dense_hessian(n, m, ac, hv.get(), H.get(), fc, nullptr);
    dense_hessian(n, m, fresh, hv.get(), H2.get(), fc, nullptr);
    if (!same(H.get(), H2.get(), mm * mm))
        return false;
    newton_system sa, sb;
    sa.m = sb.m = m;
    sa.p = sb.p = p;
    sa.H = B.get();
    sb.H = B2.get();
    band_hessian(n, sa, ac, hv.get(), fc, nullptr);
    band_hessian(n, sb, fresh, hv.get(), fc, nullptr);
    return same(B.get(), B2.get(), mm * bw);
}

inline bool active_cover_check(const Coverage& cv, unsigned seed, int steps, const fold_context& fc)
{
    const int count = cv.count;
    if (count < 2)
        return true;
    // The list in act[0 .. m-1], the other candidates in rest[0 .. nr-1].
    scratch<int> act(static_cast<std::size_t>(count)), rest(static_cast<std::size_t>(count));
    if (!act.ok() || !rest.ok())
        return false;
    int m = 0, nr = 0;
    std::uint64_t st = seed * 0x9E3779B97F4A7C15ULL + 1;
    auto draw = [&](int len) {
        st = st * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((st >> 33) % static_cast<std::uint64_t>(len));
    };
    for (int k = 0; k < count; k++) {
        if (draw(3) != 0) act[static_cast<std::size_t>(m++)] = k;
        else rest[static_cast<std::size_t>(nr++)] = k;
    }
    if (m == 0)
        act[static_cast<std::size_t>(m++)] = rest[static_cast<std::size_t>(--nr)];
    ActiveCover ac;
    if (!refresh_active_cover(cv, act.get(), m, count, ac, fc))
        return false;
    for (int s = 0; s < steps; s++) {
        // Drop up to 3 entries, at times many more (past the share of dead
        // slots that a rebuild follows); in one step of three, append up to
        // 2 of the other candidates.
        const int drops = (draw(10) == 0 ? 1 + m / 4 : 0) + draw(4);
        for (int t = 0; t < drops && m > 1; t++) {
            const int a = draw(m);
            rest[static_cast<std::size_t>(nr++)] = act[static_cast<std::size_t>(a)];
            for (int b = a; b + 1 < m; b++)
                act[static_cast<std::size_t>(b)] = act[static_cast<std::size_t>(b) + 1];
            m--;
        }
        const int adds = draw(3) == 0 ? draw(3) : 0;
        for (int t = 0; t < adds && nr > 0; t++) {
            const int x = draw(nr);
            act[static_cast<std::size_t>(m++)] = rest[static_cast<std::size_t>(x)];
            rest[static_cast<std::size_t>(x)] = rest[static_cast<std::size_t>(--nr)];
        }
        ActiveCover fresh;
        if (!refresh_active_cover(cv, act.get(), m, count, ac, fc) ||
            !build_active_cover(cv, act.get(), m, count, fresh, fc))
            return false;
        // What the sums and the Hessian read: the live entries in list
        // order, each observation's list positions, each entry's covering
        // observations and the run ends, and the band.
        if (ac.live != m || ac.band != fresh.band)
            return false;
        for (int a = 0; a < m; a++) {
            const int t = ac.slot_of[a];
            if (ac.cand_buf[static_cast<std::size_t>(t)] != act[static_cast<std::size_t>(a)] ||
                !ac.alive[t] || ac.rank[t] != a)
                return false;
        }
        for (int i = 0; i < cv.n; i++) {
            int y = fresh.off[i];
            for (int x = ac.off[i]; x < ac.off[i + 1]; x++)
                if (ac.alive[ac.pos[x]] &&
                    (y == fresh.off[i + 1] || fresh.pos[y++] != ac.rank[ac.pos[x]]))
                    return false;
            if (y != fresh.off[i + 1])
                return false;
        }
        for (int a = 0; a < m; a++) {
            const int t = ac.slot_of[a];
            if (ac.toff[t + 1] - ac.toff[t] != fresh.toff[a + 1] - fresh.toff[a])
                return false;
            for (int x = ac.toff[t], y = fresh.toff[a]; x < ac.toff[t + 1]; x++, y++) {
                const int i = ac.tobs[x];
                const int x0 = ac.off[i], x1 = ac.off[i + 1];
                const bool run = ac.pos[x1 - 1] - ac.pos[x0] == x1 - 1 - x0;
                if (i != fresh.tobs[y] || (ac.tlast[x] >= 0) != run ||
                    (run && (ac.tlast[x] != ac.pos[x1 - 1] ||
                             ac.live_end(ac.tlast[x]) - 1 != fresh.tlast[y])))
                    return false;
            }
        }
        if (!same_reads(cv, ac, fresh, m, draw, fc))
            return false;
    }
    return true;
}

} // namespace tb
} // namespace qorlab

#endif
