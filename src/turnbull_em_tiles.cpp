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

// The tile sums of K tiles side by side, tiles t0 .. t0+K-1 of the plan
// (entries ent, bounds off), K <= R::kMost: for lane j of tile t0 + x,
// u[x kTile + j] = ((the sum of val[slot] over the tile's entries that
// cover lane j, in entry order, from +0.0) * w[x kTile + j]) / nd.  A lane
// that an entry leaves out is left alone or adds +0.0, which changes no
// sum (the values are never negative and never NaN, so a sum is never
// -0).  The tiles' sums are independent chains of additions, so running
// them side by side hides the latency of the additions without changing
// an operation: they run together for as many steps as all have entries,
// then those that are done leave and the others close up, in order.  The
// control is the same for every R (the registers of one tile):
//   R::template steps<K>(ep, m, val, acc)  m entries of each of K tiles
//                                          (ep[j] moves on by m);
//   R::finish(acc, w, nd, out)             a tile's sums times w over nd.
template <class R, int K>
__attribute__((always_inline)) inline void steps_of(int k, const packed_entry** ep,
                                                    std::size_t m, const double* val,
                                                    typename R::reg* acc)
{
    if constexpr (K > 1) {
        if (k < K) {
            steps_of<R, K - 1>(k, ep, m, val, acc);
            return;
        }
    }
    R::template steps<K>(ep, m, val, acc);
}

template <class R>
__attribute__((always_inline)) inline void tile_runs(const packed_entry* ent,
                                                     const std::size_t* off, int t0, int K,
                                                     const double* val, const double* w,
                                                     double nd, double* u)
{
    typename R::reg acc[R::kMost];
    const packed_entry* ep[R::kMost];
    std::size_t rem[R::kMost];
    int tile[R::kMost];   // x: tile t0 + x
    for (int j = 0; j < K; j++) {
        acc[j] = R::zero();
        ep[j] = ent + off[t0 + j];
        rem[j] = off[t0 + j + 1] - off[t0 + j];
        tile[j] = j;
    }
    while (K > 0) {
        std::size_t m = rem[0];
        for (int j = 1; j < K; j++)
            m = rem[j] < m ? rem[j] : m;
        steps_of<R, R::kMost>(K, ep, m, val, acc);
        int live = 0;
        for (int j = 0; j < K; j++) {
            rem[j] -= m;
            if (rem[j] == 0) {
                const std::size_t at = static_cast<std::size_t>(tile[j]) * kTile;
                R::finish(acc[j], w + at, nd, u + at);
                continue;
            }
            ep[live] = ep[j];
            rem[live] = rem[j];
            tile[live] = tile[j];
            acc[live] = acc[j];
            live++;
        }
        K = live;
    }
}

// The first lane a of an entry (bits 0-3) and one past its last, e.
inline int first_lane(packed_entry x)
{
    return static_cast<int>(x & 15);
}
inline int lane_end(packed_entry x)
{
    return static_cast<int>((x >> 4) & 15) + 1;
}

// A tile's sixteen sums in memory: the scalar lanes, and the AVX-512
// registers' sums between their steps.
struct tile_lanes {
    double s[kTile];
    static tile_lanes zero()
    {
        tile_lanes r;
        for (int l = 0; l < kTile; l++)
            r.s[l] = 0.0;
        return r;
    }
};

#if defined(QORLAB_VECTORS)
// Two tiles side by side, each in four vectors of four lanes (AVX2, or the
// baseline's pairs); a lane that an entry leaves out adds +0.0.
typedef long long v4di __attribute__((vector_size(32)));
// Lane j of an entry is on when a <= j < e: ones at 16 .. 31 of this
// window, read from 16 - a (the lanes >= a) and from 32 - e (< e).
const long long kLaneWindow[48] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

struct quad_tile {
    static constexpr int kMost = 2;
    struct reg {
        v4d s0, s1, s2, s3;
    };
    static reg zero()
    {
        const v4d z = {0.0, 0.0, 0.0, 0.0};
        return reg{z, z, z, z};
    }
    __attribute__((always_inline)) static void add(reg& r, packed_entry x, const double* val)
    {
        const double v = val[x >> 8];
        const v4d vv = {v, v, v, v};
        if ((x & 0xFF) == kWholeTile) {
            r.s0 = r.s0 + vv;
            r.s1 = r.s1 + vv;
            r.s2 = r.s2 + vv;
            r.s3 = r.s3 + vv;
            return;
        }
        v4di g0, g1, g2, g3, l0, l1, l2, l3;
        const long long* ge = kLaneWindow + 16 - first_lane(x);
        const long long* lt = kLaneWindow + 32 - lane_end(x);
        LOAD4(g0, ge);
        LOAD4(g1, ge + 4);
        LOAD4(g2, ge + 8);
        LOAD4(g3, ge + 12);
        LOAD4(l0, lt);
        LOAD4(l1, lt + 4);
        LOAD4(l2, lt + 8);
        LOAD4(l3, lt + 12);
        const v4di vb = (v4di)vv;
        r.s0 = r.s0 + (v4d)(vb & g0 & l0);
        r.s1 = r.s1 + (v4d)(vb & g1 & l1);
        r.s2 = r.s2 + (v4d)(vb & g2 & l2);
        r.s3 = r.s3 + (v4d)(vb & g3 & l3);
    }
    template <int K>
    __attribute__((always_inline)) static void steps(const packed_entry** ep, std::size_t m,
                                                     const double* val, reg* acc)
    {
        reg s[K];
        const packed_entry* e[K];
        QORLAB_UNROLL
        for (int j = 0; j < K; j++) {
            s[j] = acc[j];
            e[j] = ep[j];
        }
        for (std::size_t x = 0; x < m; x++)
            QORLAB_UNROLL
            for (int j = 0; j < K; j++)
                add(s[j], e[j][x], val);
        QORLAB_UNROLL
        for (int j = 0; j < K; j++) {
            acc[j] = s[j];
            ep[j] = e[j] + m;
        }
    }
    __attribute__((always_inline)) static void finish(const reg& r, const double* w, double nd,
                                                      double* out)
    {
        const v4d nv = {nd, nd, nd, nd};
        v4d w0, w1, w2, w3;
        LOAD4(w0, w);
        LOAD4(w1, w + 4);
        LOAD4(w2, w + 8);
        LOAD4(w3, w + 12);
        const v4d s0 = r.s0 * w0 / nv, s1 = r.s1 * w1 / nv, s2 = r.s2 * w2 / nv,
                  s3 = r.s3 * w3 / nv;
        STORE4(out, s0);
        STORE4(out + 4, s1);
        STORE4(out + 8, s2);
        STORE4(out + 12, s3);
    }
};
typedef quad_tile pair_tile;
#else
// Two tiles side by side, a lane at a time; a lane that an entry leaves
// out adds +0.0.
struct scalar_tile {
    static constexpr int kMost = 2;
    typedef tile_lanes reg;
    static reg zero() { return tile_lanes::zero(); }
    template <int K>
    static void steps(const packed_entry** ep, std::size_t m, const double* val, reg* acc)
    {
        for (std::size_t x = 0; x < m; x++)
            for (int j = 0; j < K; j++) {
                const packed_entry y = ep[j][x];
                const double v = val[y >> 8];
                const int a = first_lane(y), e = lane_end(y);
                for (int l = 0; l < kTile; l++)
                    acc[j].s[l] = acc[j].s[l] + (a <= l && l < e ? v : 0.0);
            }
        for (int j = 0; j < K; j++)
            ep[j] += m;
    }
    static void finish(const reg& r, const double* w, double nd, double* out)
    {
        for (int l = 0; l < kTile; l++)
            out[l] = r.s[l] * w[l] / nd;
    }
};
typedef scalar_tile pair_tile;
#endif

// Up to two tiles side by side (tile_runs), w and u from tile t0's first
// lane.
QORLAB_KERNEL void pair_tiles(const packed_entry* ent, const std::size_t* off, int t0, int K,
                              const double* val, const double* w, double nd, double* u)
{
    tile_runs<pair_tile>(ent, off, t0, K, val, w, nd, u);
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

// Four tiles side by side, each in two AVX-512 registers of eight lanes,
// an entry adding to the lanes it covers under a mask (the other lanes are
// left as they are).  Eight independent chains of additions for four
// tiles, enough to hide the latency of an addition on two adders.  Between
// the steps the sums wait in memory.
struct zmm_tile {
    static constexpr int kMost = 4;
    typedef tile_lanes reg;
    static reg zero() { return tile_lanes::zero(); }
    template <int K>
    QORLAB_AVX512_TARGET static void steps(const packed_entry** ep, std::size_t m,
                                           const double* val, reg* acc)
    {
        __m512d s[2 * K];
        const packed_entry* e[K];
        QORLAB_UNROLL
        for (int j = 0; j < K; j++) {
            s[2 * j] = _mm512_loadu_pd(acc[j].s);
            s[2 * j + 1] = _mm512_loadu_pd(acc[j].s + 8);
            e[j] = ep[j];
        }
        for (std::size_t x = 0; x < m; x++)
            QORLAB_UNROLL
            for (int j = 0; j < K; j++) {
                const packed_entry y = e[j][x];
                const unsigned mk = kLaneMasks.m[y & 0xFF];
                const __m512d v = _mm512_set1_pd(val[y >> 8]);
                s[2 * j] = _mm512_mask_add_pd(s[2 * j], static_cast<__mmask8>(mk), s[2 * j], v);
                s[2 * j + 1] = _mm512_mask_add_pd(s[2 * j + 1], static_cast<__mmask8>(mk >> 8),
                                                  s[2 * j + 1], v);
            }
        QORLAB_UNROLL
        for (int j = 0; j < K; j++) {
            _mm512_storeu_pd(acc[j].s, s[2 * j]);
            _mm512_storeu_pd(acc[j].s + 8, s[2 * j + 1]);
            ep[j] = e[j] + m;
        }
    }
    QORLAB_AVX512_TARGET static void finish(const reg& r, const double* w, double nd,
                                            double* out)
    {
        const __m512d nv = _mm512_set1_pd(nd);
        for (int h = 0; h < 2; h++) {
            const __m512d wv = _mm512_loadu_pd(w + 8 * h);
            _mm512_storeu_pd(out + 8 * h,
                             _mm512_div_pd(_mm512_mul_pd(_mm512_loadu_pd(r.s + 8 * h), wv), nv));
        }
    }
};

// Up to four whole tiles side by side (tile_runs), w and u from tile t0's
// first lane.  (flatten: the control and its steps compiled as one
// AVX-512 function.)
QORLAB_AVX512_TARGET __attribute__((flatten)) void wide_tiles(const packed_entry* ent,
                                                              const std::size_t* off, int t0,
                                                              int K, const double* val,
                                                              const double* w, double nd,
                                                              double* u)
{
    tile_runs<zmm_tile>(ent, off, t0, K, val, w, nd, u);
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
    const std::size_t* off = tl.off.get();
    int t = t0;
    const int whole = cv.count / kTile < t1 ? cv.count / kTile : t1;   // tiles before it are whole
#if defined(QORLAB_AVX512)
    if (wide) {
        while (t < whole) {
            const int K = whole - t < 4 ? whole - t : 4;
            wide_tiles(ent, off, t, K, inv, w + t * kTile, nd, u + t * kTile);
            t += K;
        }
    }
#else
    (void)wide;
#endif
    while (t < whole) {
        const int K = whole - t < 2 ? whole - t : 2;
        pair_tiles(ent, off, t, K, inv, w + t * kTile, nd, u + t * kTile);
        t += K;
    }
    // The last tile, cut at count: padded lanes have no entries.
    for (; t < t1; t++) {
        const int base = t * kTile, len = cv.count - base;
        double wt[kTile], ut[kTile];
        for (int j = 0; j < kTile; j++)
            wt[j] = j < len ? w[base + j] : 0.0;
        pair_tiles(ent, off, t, 1, inv, wt, nd, ut);
        for (int j = 0; j < len; j++)
            u[base + j] = ut[j];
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
