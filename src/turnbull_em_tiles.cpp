// turnbull_em_tiles.cpp -- the accumulators u_k of an EM update, tile by
// tile (turnbull_em_pass.h; turnbull_vec.h for the vectors), and the new
// masses.
#include "fp_env.h"
#include "turnbull_em_pass.h"
#include "turnbull_vec.h"

#if defined(QORLAB_AVX512)
#include <immintrin.h>
#endif

#include <cmath>
#include <cstring>

namespace qorlab {
namespace tb {
namespace em {
namespace {

// The tile sums of one or two tiles side by side: for tile x (x = 0, and
// x = 1 when eb is not null), out_x[j] = ((the sum of val[slot] over its
// entries whose lanes include j, in entry order, from 0.0) * w_x[j]) / nd.
// A lane that an entry leaves out adds +0.0, which changes no sum (the
// values are never negative and never NaN, so a sum is never -0).  The two
// tiles' sums are independent chains of additions, so running them side by
// side hides the latency of the additions without changing an operation:
// the steps both tiles have run together, then the rest of each alone.
QORLAB_KERNEL void tile_pair_sums(const packed_entry* ea, std::size_t na, const packed_entry* eb,
                                  std::size_t nb, const double* val, const double* wa,
                                  const double* wb, double nd, double* outa, double* outb)
{
    static_assert(kTile == 16, "four vectors of four lanes");
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    // lane j of an entry is on when a <= j < e: ones at 16 .. 31 of this
    // window, read from 16 - a (the lanes >= a) and from 32 - e (< e).
    static const long long window[48] = {
        0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
    struct acc {
        v4d s0, s1, s2, s3;
        __attribute__((always_inline)) void add(packed_entry x, const double* val)
        {
            const double v = val[x >> 8];
            const v4d vv = {v, v, v, v};
            if ((x & 0xFF) == kWholeTile) {
                s0 = s0 + vv;
                s1 = s1 + vv;
                s2 = s2 + vv;
                s3 = s3 + vv;
                return;
            }
            const int a = static_cast<int>(x & 15), e = static_cast<int>((x >> 4) & 15) + 1;
            v4di g0, g1, g2, g3, l0, l1, l2, l3;
            const long long* ge = window + 16 - a;
            const long long* lt = window + 32 - e;
            std::memcpy(&g0, ge, sizeof g0);
            std::memcpy(&g1, ge + 4, sizeof g1);
            std::memcpy(&g2, ge + 8, sizeof g2);
            std::memcpy(&g3, ge + 12, sizeof g3);
            std::memcpy(&l0, lt, sizeof l0);
            std::memcpy(&l1, lt + 4, sizeof l1);
            std::memcpy(&l2, lt + 8, sizeof l2);
            std::memcpy(&l3, lt + 12, sizeof l3);
            const v4di vb = (v4di)vv;
            s0 = s0 + (v4d)(vb & g0 & l0);
            s1 = s1 + (v4d)(vb & g1 & l1);
            s2 = s2 + (v4d)(vb & g2 & l2);
            s3 = s3 + (v4d)(vb & g3 & l3);
        }
        __attribute__((always_inline)) void finish(const double* w, double nd, double* out)
        {
            const v4d nv = {nd, nd, nd, nd};
            v4d w0, w1, w2, w3;
            LOAD4(w0, w);
            LOAD4(w1, w + 4);
            LOAD4(w2, w + 8);
            LOAD4(w3, w + 12);
            s0 = s0 * w0 / nv;
            s1 = s1 * w1 / nv;
            s2 = s2 * w2 / nv;
            s3 = s3 * w3 / nv;
            STORE4(out, s0);
            STORE4(out + 4, s1);
            STORE4(out + 8, s2);
            STORE4(out + 12, s3);
        }
    };
    const v4d z = {0.0, 0.0, 0.0, 0.0};
    acc A{z, z, z, z}, B{z, z, z, z};
    std::size_t x = 0;
    if (eb != nullptr) {
        const std::size_t both = na < nb ? na : nb;
        for (; x < both; x++) {
            A.add(ea[x], val);
            B.add(eb[x], val);
        }
        for (std::size_t y = x; y < nb; y++)
            B.add(eb[y], val);
        B.finish(wb, nd, outb);
    }
    for (; x < na; x++)
        A.add(ea[x], val);
    A.finish(wa, nd, outa);
#else
    for (int g = 0; g < (eb != nullptr ? 2 : 1); g++) {
        const packed_entry* ent = g == 0 ? ea : eb;
        const std::size_t len = g == 0 ? na : nb;
        double s[kTile];
        for (int j = 0; j < kTile; j++)
            s[j] = 0.0;
        for (std::size_t x = 0; x < len; x++) {
            const double v = val[ent[x] >> 8];
            const int a = static_cast<int>(ent[x] & 15), e = static_cast<int>((ent[x] >> 4) & 15) + 1;
            for (int j = 0; j < kTile; j++)
                s[j] = s[j] + (a <= j && j < e ? v : 0.0);
        }
        const double* w = g == 0 ? wa : wb;
        double* out = g == 0 ? outa : outb;
        for (int j = 0; j < kTile; j++)
            out[j] = s[j] * w[j] / nd;
    }
#endif
}

#if defined(QORLAB_AVX512)

// The lanes of an entry (its bits 0-7: first lane a, last lane e - 1) as a
// mask of sixteen bits, lanes a .. e-1 on.
struct lane_masks {
    std::uint16_t m[256];
};
constexpr lane_masks make_lane_masks()
{
    lane_masks t{};
    for (int b = 0; b < 256; b++) {
        const int a = b & 15, e = (b >> 4) + 1;
        unsigned v = 0;
        for (int j = a; j < e; j++)
            v |= 1u << j;
        t.m[b] = static_cast<std::uint16_t>(v);
    }
    return t;
}
constexpr lane_masks kLaneMasks = make_lane_masks();

// K whole tiles side by side (K = 1 .. 4), two registers of eight lanes
// each, for m steps: step x adds val[slot] of the tile's entry x to the
// lanes it covers, under a mask (the other lanes are left as they are,
// where the plain loop adds +0.0 to them, which changes no sum: a sum from
// +0.0 of values that are never negative and never NaN is never -0).
// Eight independent chains of additions for K = 4, enough to hide the
// latency of an addition on two adders.  acc holds the 2K registers
// between calls; ep[j] moves on by m.
template <int K>
QORLAB_AVX512_TARGET void wide_steps(const packed_entry** ep, std::size_t m, const double* val,
                                     __m512d* acc)
{
    __m512d s[2 * K];
    const packed_entry* e[K];
    QORLAB_UNROLL
    for (int j = 0; j < K; j++) {
        s[2 * j] = acc[2 * j];
        s[2 * j + 1] = acc[2 * j + 1];
        e[j] = ep[j];
    }
    for (std::size_t x = 0; x < m; x++)
        QORLAB_UNROLL
        for (int j = 0; j < K; j++) {
            const packed_entry y = e[j][x];
            const unsigned mk = kLaneMasks.m[y & 0xFF];
            const __m512d v = _mm512_set1_pd(val[y >> 8]);
            s[2 * j] = _mm512_mask_add_pd(s[2 * j], static_cast<__mmask8>(mk), s[2 * j], v);
            s[2 * j + 1] =
                _mm512_mask_add_pd(s[2 * j + 1], static_cast<__mmask8>(mk >> 8), s[2 * j + 1], v);
        }
    QORLAB_UNROLL
    for (int j = 0; j < K; j++) {
        acc[2 * j] = s[2 * j];
        acc[2 * j + 1] = s[2 * j + 1];
        ep[j] = e[j] + m;
    }
}

// The tile sums of the K whole tiles t0 .. t0+K-1 (K <= 4) as in
// tile_pair_sums: out[j] = ((the sum of val[slot] over the tile's entries
// that cover lane j, in entry order, from +0.0) * w[j]) / nd.  The tiles
// run side by side for as many steps as all have entries, then the rest
// without those that are done.
QORLAB_AVX512_TARGET void wide_tiles(const packed_entry* ent, const std::size_t* off, int t0, int K,
                                     const double* val, const double* w, double nd, double* u)
{
    __m512d acc[8];
    const packed_entry* ep[4];
    std::size_t rem[4];
    int tile[4];
    for (int j = 0; j < K; j++) {
        acc[2 * j] = acc[2 * j + 1] = _mm512_setzero_pd();
        ep[j] = ent + off[t0 + j];
        rem[j] = off[t0 + j + 1] - off[t0 + j];
        tile[j] = t0 + j;
    }
    const __m512d nv = _mm512_set1_pd(nd);
    while (K > 0) {
        std::size_t m = rem[0];
        for (int j = 1; j < K; j++)
            m = rem[j] < m ? rem[j] : m;
        switch (K) {
        case 4: wide_steps<4>(ep, m, val, acc); break;
        case 3: wide_steps<3>(ep, m, val, acc); break;
        case 2: wide_steps<2>(ep, m, val, acc); break;
        default: wide_steps<1>(ep, m, val, acc); break;
        }
        // The tiles that are done leave; the others close up, in order.
        int live = 0;
        for (int j = 0; j < K; j++) {
            rem[j] -= m;
            if (rem[j] == 0) {
                const int base = tile[j] * kTile;
                for (int h = 0; h < 2; h++) {
                    const __m512d wv = _mm512_loadu_pd(w + base + 8 * h);
                    _mm512_storeu_pd(u + base + 8 * h,
                                     _mm512_div_pd(_mm512_mul_pd(acc[2 * j + h], wv), nv));
                }
                continue;
            }
            ep[live] = ep[j];
            rem[live] = rem[j];
            tile[live] = tile[j];
            acc[2 * live] = acc[2 * j];
            acc[2 * live + 1] = acc[2 * j + 1];
            live++;
        }
        K = live;
    }
}

#endif

} // namespace

// The kernels of the chains' vector groups and of the accumulators' whole
// tiles: AVX-512 where the processor has it (running_sums, wide_tiles),
// else vectors of four; tests may ask for either.
bool wide_kernels_on(kernel_choice k)
{
#if defined(QORLAB_AVX512)
    return k != kernel_choice::portable && qorlab_has_avx512();
#else
    (void)k;
    return false;
#endif
}

// u_k = (sum of inv[i] over the observations i that cover k, in increasing
// i) * w_k / n for the candidates of tiles t0 .. t1-1: four whole tiles at
// a time with AVX-512 (wide), else two.
void accumulate(const Coverage& cv, const tiles& tl, const double* inv, const double* w,
                double* u, int t0, int t1, bool wide)
{
    const double nd = static_cast<double>(cv.n);
    const packed_entry* ent = tl.ent.get();
    int t = t0;
    const int whole = cv.count / kTile < t1 ? cv.count / kTile : t1;   // tiles before it are whole
#if defined(QORLAB_AVX512)
    if (wide) {
        while (t < whole) {
            const int K = whole - t < 4 ? whole - t : 4;
            wide_tiles(ent, tl.off.get(), t, K, inv, w, nd, u);
            t += K;
        }
    }
#else
    (void)wide;
#endif
    for (; t + 1 < whole; t += 2) {
        const int base = t * kTile;
        tile_pair_sums(ent + tl.off[t], tl.off[t + 1] - tl.off[t], ent + tl.off[t + 1],
                       tl.off[t + 2] - tl.off[t + 1], inv, w + base, w + base + kTile, nd,
                       u + base, u + base + kTile);
    }
    for (; t < t1; t++) {
        const int base = t * kTile;
        const packed_entry* e = ent + tl.off[t];
        const std::size_t ne = tl.off[t + 1] - tl.off[t];
        if (base + kTile <= cv.count) {
            tile_pair_sums(e, ne, nullptr, 0, inv, w + base, nullptr, nd, u + base, nullptr);
        } else {
            // The last tile, cut at count: padded lanes have no entries.
            const int len = cv.count - base;
            double wt[kTile], ut[kTile];
            for (int j = 0; j < kTile; j++)
                wt[j] = j < len ? w[base + j] : 0.0;
            tile_pair_sums(e, ne, nullptr, 0, inv, wt, nullptr, nd, ut, nullptr);
            for (int j = 0; j < len; j++)
                u[base + j] = ut[j];
        }
    }
}

// The same sums one observation at a time (one range addition each), for
// an update without tiles.
void accumulate_ranges(const Coverage& cv, const double* inv, const double* w, double* u)
{
    for (int k = 0; k < cv.count; k++)
        u[k] = 0.0;
    for (int i = 0; i < cv.n; i++)
        if (cv.lo[i] < cv.hi[i])
            add_const(u + cv.lo[i], inv[i], cv.hi[i] - cv.lo[i]);
    const double nd = static_cast<double>(cv.n);
    for (int k = 0; k < cv.count; k++)
        u[k] = u[k] * w[k] / nd;
}

double total(const double* u, int count)
{
    double S = 0.0;
    for (int k = 0; k < count; k++)
        S = S + u[k];
    return S;
}

// The new masses w_k = u_k / S of all count candidates; the largest change
// |new w_k - old w_k| among them.  Four lanes at a time: each w_k gets its
// one division, and the running maximum of each lane, then of the four
// lanes and the rest, is the maximum over all k, since the changes are
// never negative and never NaN (a NaN change would fail every comparison,
// in a lane as in the plain loop) and |x| is never -0.
QORLAB_KERNEL double renormalise(double* w, const double* u, double S, int count)
{
    double change = 0.0;
    int k = 0;
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    const v4d sv = {S, S, S, S};
    const v4di magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                            0x7fffffffffffffffLL};
    v4d big = {0.0, 0.0, 0.0, 0.0};
    for (; k + 4 <= count; k += 4) {
        v4d uv, wv;
        LOAD4(uv, u + k);
        LOAD4(wv, w + k);
        const v4d nw = uv / sv;
        const v4d c = (v4d)((v4di)(nw - wv) & magnitude);
        big = c > big ? c : big;
        STORE4(w + k, nw);
    }
    for (int j = 0; j < 4; j++)
        if (big[j] > change)
            change = big[j];
#endif
    for (; k < count; k++) {
        const double nw = u[k] / S;
        const double c = std::fabs(nw - w[k]);
        if (c > change)
            change = c;
        w[k] = nw;
    }
    return change;
}

} // namespace em
} // namespace tb
} // namespace qorlab
