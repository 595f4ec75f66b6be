// turnbull_kernels.cpp -- the element-wise kernels of the estimator's hot
// loops: the EM's running sums, constant additions, the row and column
// updates, the register tile of the trailing updates and the factor columns
// of the dense elimination, and
// the largest magnitude of an array (turnbull_vec.h for the vectors).
// Each kernel gives every element the operations of its plain loop.
#include "fp_env.h"
#include "turnbull_linalg.h"
#include "turnbull_vec.h"

#include <climits>
#include <cmath>
#include <cstring>

#if defined(QORLAB_AVX512)
#include <immintrin.h>
#endif

namespace qorlab {
namespace tb {
namespace {

QORLAB_KERNEL void add_const_long(double* y, double v, int len)
{
    int k = 0;
#if defined(QORLAB_VECTORS)
    const v4d vv = {v, v, v, v};
    for (; k + 4 <= len; k += 4) {
        v4d t;
        LOAD4(t, y + k);
        t = t + vv;
        STORE4(y + k, t);
    }
#endif
    for (; k < len; k++)
        y[k] = y[k] + v;
}

QORLAB_KERNEL void add_const4_long(double* y, double h0, double h1, double h2, double h3,
                                   int len)
{
    int k = 0;
#if defined(QORLAB_VECTORS)
    const v4d g0 = {h0, h0, h0, h0}, g1 = {h1, h1, h1, h1}, g2 = {h2, h2, h2, h2},
              g3 = {h3, h3, h3, h3};
    for (; k + 4 <= len; k += 4) {
        v4d t;
        LOAD4(t, y + k);
        t = (((t + g0) + g1) + g2) + g3;
        STORE4(y + k, t);
    }
#endif
    for (; k < len; k++)
        y[k] = (((y[k] + h0) + h1) + h2) + h3;
}

// Running sums of G groups of eight lanes (G <= kGroups), group g for
// steps 0 .. steps[g]-1: lane j of group g adds w[g][j + t] at step t, from
// +0.0, its sum at the end going to s[8 g + j].  Event e asks for the sum
// of lane ev_lane[e] just after step ev_step[e] (steps non-decreasing, each
// below its lane's group's steps): it goes to out[e].  Each lane is its own
// sequential sum; the eight lanes of a group and step are one load of
// w[g] + t.  The groups run side by side, so that their additions, each
// waiting for the one before in its lane, overlap; a group that is done
// leaves and the others go on.  The control (runs) is the same for the
// AVX-512 registers of eight lanes and the portable pairs of four.
struct group_run {
    const double* const* w;
    const int* steps;
    const int* ev_step;
    const int* ev_lane;
    int nev;
    double* s;
    double* out;
};

// The run of R (the registers) over the groups: R::step<K>(p, t0, t1, acc)
// adds steps t0 .. t1-1 of the K live groups whose masses are p[0 .. K-1]
// to acc[0 .. K-1]; R::store(acc, dst) writes a group's eight sums.
template <class R>
__attribute__((always_inline)) inline void runs(const group_run& g, int G)
{
    static_assert(kGroups == 4, "the cases of the switch below");
    typename R::reg acc[kGroups];
    const double* p[kGroups];
    int id[kGroups];
    for (int j = 0; j < G; j++) {
        acc[j] = R::zero();
        p[j] = g.w[j];
        id[j] = j;
    }
    int K = G, t = 0, e = 0;
    while (K > 0) {
        int T = e < g.nev ? g.ev_step[e] + 1 : INT_MAX;
        for (int j = 0; j < K; j++)
            T = g.steps[id[j]] < T ? g.steps[id[j]] : T;
        switch (K) {
        case 4: R::template step<4>(p, t, T, acc); break;
        case 3: R::template step<3>(p, t, T, acc); break;
        case 2: R::template step<2>(p, t, T, acc); break;
        default: R::template step<1>(p, t, T, acc); break;
        }
        t = T;
        if (e < g.nev && g.ev_step[e] == T - 1) {
            double now[8 * kGroups];
            for (int j = 0; j < K; j++)
                R::store(acc[j], now + 8 * id[j]);
            for (; e < g.nev && g.ev_step[e] == T - 1; e++)
                g.out[e] = now[g.ev_lane[e]];
        }
        // The groups that are done leave; the others close up, in order.
        int live = 0;
        for (int j = 0; j < K; j++) {
            if (g.steps[id[j]] == T) {
                R::store(acc[j], g.s + 8 * id[j]);
                continue;
            }
            acc[live] = acc[j];
            p[live] = p[j];
            id[live] = id[j];
            live++;
        }
        K = live;
    }
}

#if defined(QORLAB_VECTORS)
// Eight lanes as two vectors of four (AVX2, or the baseline's pairs).
struct quad_regs {
    struct reg {
        v4d a, b;
    };
    static reg zero() { return reg{v4d{0.0, 0.0, 0.0, 0.0}, v4d{0.0, 0.0, 0.0, 0.0}}; }
    template <int K>
    __attribute__((always_inline)) static void step(const double* const* p, int t0, int t1,
                                                    reg* acc)
    {
        v4d a[K], b[K];
        QORLAB_UNROLL
        for (int j = 0; j < K; j++) {
            a[j] = acc[j].a;
            b[j] = acc[j].b;
        }
        for (int t = t0; t < t1; t++)
            QORLAB_UNROLL
            for (int j = 0; j < K; j++) {
                v4d x, y;
                LOAD4(x, p[j] + t);
                LOAD4(y, p[j] + t + 4);
                a[j] = a[j] + x;
                b[j] = b[j] + y;
            }
        QORLAB_UNROLL
        for (int j = 0; j < K; j++) {
            acc[j].a = a[j];
            acc[j].b = b[j];
        }
    }
    static void store(const reg& r, double* dst)
    {
        STORE4(dst, r.a);
        STORE4(dst + 4, r.b);
    }
};

QORLAB_KERNEL void group_runs_quad(const group_run& g, int G)
{
    runs<quad_regs>(g, G);
}
#else
// Eight lanes one at a time.
struct scalar_regs {
    struct reg {
        double v[8];
    };
    static reg zero() { return reg{{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}}; }
    template <int K>
    static void step(const double* const* p, int t0, int t1, reg* acc)
    {
        for (int t = t0; t < t1; t++)
            for (int j = 0; j < K; j++)
                for (int l = 0; l < 8; l++)
                    acc[j].v[l] = acc[j].v[l] + p[j][t + l];
    }
    static void store(const reg& r, double* dst)
    {
        for (int l = 0; l < 8; l++)
            dst[l] = r.v[l];
    }
};

void group_runs_quad(const group_run& g, int G)
{
    runs<scalar_regs>(g, G);
}
#endif

#if defined(QORLAB_AVX512)
// Eight lanes in one AVX-512 register.
struct zmm_regs {
    struct reg {
        double v[8];
    };
    static reg zero() { return reg{{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}}; }
    template <int K>
    QORLAB_AVX512_TARGET static void step(const double* const* p, int t0, int t1, reg* acc)
    {
        __m512d a[K];
        QORLAB_UNROLL
        for (int j = 0; j < K; j++)
            a[j] = _mm512_loadu_pd(acc[j].v);
        for (int t = t0; t < t1; t++)
            QORLAB_UNROLL
            for (int j = 0; j < K; j++)
                a[j] = _mm512_add_pd(a[j], _mm512_loadu_pd(p[j] + t));
        QORLAB_UNROLL
        for (int j = 0; j < K; j++)
            _mm512_storeu_pd(acc[j].v, a[j]);
    }
    static void store(const reg& r, double* dst) { std::memcpy(dst, r.v, sizeof r.v); }
};

// (flatten: the control and its steps compiled as one AVX-512 function.)
QORLAB_AVX512_TARGET __attribute__((flatten)) void group_runs_zmm(const group_run& g, int G)
{
    runs<zmm_regs>(g, G);
}
#endif

} // namespace

QORLAB_KERNEL void sub_scaled(double* y, const double* x, double f, int len)
{
    int k = 0;
#if defined(QORLAB_VECTORS)
    const v4d fv = {f, f, f, f};
    for (; k + 4 <= len; k += 4) {
        v4d t, u;
        LOAD4(t, y + k);
        LOAD4(u, x + k);
        u = u * fv;
        t = t - u;
        STORE4(y + k, t);
    }
#endif
    for (; k < len; k++)
        y[k] = y[k] - x[k] * f;
}

QORLAB_KERNEL void sub_scaled4(double* y, const double* x0, const double* x1, const double* x2,
                               const double* x3, double f0, double f1, double f2, double f3,
                               int len)
{
    int k = 0;
#if defined(QORLAB_VECTORS)
    const v4d g0 = {f0, f0, f0, f0}, g1 = {f1, f1, f1, f1}, g2 = {f2, f2, f2, f2},
              g3 = {f3, f3, f3, f3};
    for (; k + 4 <= len; k += 4) {
        v4d t, u;
        LOAD4(t, y + k);
        LOAD4(u, x0 + k);
        t = t - u * g0;
        LOAD4(u, x1 + k);
        t = t - u * g1;
        LOAD4(u, x2 + k);
        t = t - u * g2;
        LOAD4(u, x3 + k);
        t = t - u * g3;
        STORE4(y + k, t);
    }
#endif
    for (; k < len; k++)
        y[k] = (((y[k] - x0[k] * f0) - x1[k] * f1) - x2[k] * f2) - x3[k] * f3;
}

#if defined(QORLAB_VECTORS)
namespace {

// Eight consecutive elements as two vectors, and back.
inline void load8(const double* p, v4d& a, v4d& b)
{
    LOAD4(a, p);
    LOAD4(b, p + 4);
}

inline void store8(double* p, const v4d& a, const v4d& b)
{
    STORE4(p, a);
    STORE4(p + 4, b);
}

// (a, b) = (a - u * f, b - v * f): one update of eight elements.
inline void sub_scaled8(v4d& a, v4d& b, const v4d& u, const v4d& v, double f)
{
    const v4d g = {f, f, f, f};
    a = a - u * g;
    b = b - v * g;
}

} // namespace
#endif

// Eight elements of four destinations in registers (two vectors each)
// take the w updates one after the other before they are stored; the
// eight (or four, then one) elements of the tail likewise.
QORLAB_KERNEL void sub_scaled_tile(double* y0, double* y1, double* y2, double* y3,
                                   const double* x, std::size_t ldx, const double* h, int w,
                                   int len)
{
    int k = 0;
#if defined(QORLAB_VECTORS)
    for (; k + 8 <= len; k += 8) {
        v4d a0, b0, a1, b1, a2, b2, a3, b3;
        load8(y0 + k, a0, b0);
        load8(y1 + k, a1, b1);
        load8(y2 + k, a2, b2);
        load8(y3 + k, a3, b3);
        const double* xc = x + k;
        const double* hc = h;
        for (int c = 0; c < w; c++, xc += ldx, hc += 4) {
            v4d u, v;
            LOAD4(u, xc);
            LOAD4(v, xc + 4);
            sub_scaled8(a0, b0, u, v, hc[0]);
            sub_scaled8(a1, b1, u, v, hc[1]);
            sub_scaled8(a2, b2, u, v, hc[2]);
            sub_scaled8(a3, b3, u, v, hc[3]);
        }
        store8(y0 + k, a0, b0);
        store8(y1 + k, a1, b1);
        store8(y2 + k, a2, b2);
        store8(y3 + k, a3, b3);
    }
    for (; k + 4 <= len; k += 4) {
        v4d a0, a1, a2, a3;
        LOAD4(a0, y0 + k);
        LOAD4(a1, y1 + k);
        LOAD4(a2, y2 + k);
        LOAD4(a3, y3 + k);
        const double* xc = x + k;
        const double* hc = h;
        for (int c = 0; c < w; c++, xc += ldx, hc += 4) {
            v4d u;
            LOAD4(u, xc);
            const v4d g0 = {hc[0], hc[0], hc[0], hc[0]}, g1 = {hc[1], hc[1], hc[1], hc[1]},
                      g2 = {hc[2], hc[2], hc[2], hc[2]}, g3 = {hc[3], hc[3], hc[3], hc[3]};
            a0 = a0 - u * g0;
            a1 = a1 - u * g1;
            a2 = a2 - u * g2;
            a3 = a3 - u * g3;
        }
        STORE4(y0 + k, a0);
        STORE4(y1 + k, a1);
        STORE4(y2 + k, a2);
        STORE4(y3 + k, a3);
    }
#endif
    for (; k < len; k++) {
        double t0 = y0[k], t1 = y1[k], t2 = y2[k], t3 = y3[k];
        for (int c = 0; c < w; c++) {
            const double u = x[static_cast<std::size_t>(c) * ldx + k];
            t0 = t0 - u * h[4 * c];
            t1 = t1 - u * h[4 * c + 1];
            t2 = t2 - u * h[4 * c + 2];
            t3 = t3 - u * h[4 * c + 3];
        }
        y0[k] = t0;
        y1[k] = t1;
        y2[k] = t2;
        y3[k] = t3;
    }
}

QORLAB_KERNEL int panel_factors(double* f, double piv, double* d, double dc, int len)
{
    int y = 0;
    int nonzero = 0;
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    const v4d pv = {piv, piv, piv, piv}, dv = {dc, dc, dc, dc}, zero = {0.0, 0.0, 0.0, 0.0};
    for (; y + 4 <= len; y += 4) {
        v4d t, e;
        LOAD4(t, f + y);
        LOAD4(e, d + y);
        t = t / pv;
        STORE4(f + y, t);
        const v4di keep = t == zero;
        const v4d u = e - t * dv;
        const v4di r = ((v4di)e & keep) | ((v4di)u & ~keep);
        STORE4(d + y, r);
        nonzero += static_cast<int>(4 + keep[0] + keep[1] + keep[2] + keep[3]);
    }
#endif
    for (; y < len; y++) {
        const double t = f[y] / piv;
        f[y] = t;
        if (t == 0.0)
            continue;
        d[y] = d[y] - t * dc;
        nonzero++;
    }
    return nonzero;
}

QORLAB_KERNEL int panel_divide(double* f, double piv, int len)
{
    int y = 0;
    int nonzero = 0;
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    const v4d pv = {piv, piv, piv, piv}, zero = {0.0, 0.0, 0.0, 0.0};
    for (; y + 4 <= len; y += 4) {
        v4d t;
        LOAD4(t, f + y);
        t = t / pv;
        STORE4(f + y, t);
        const v4di keep = t == zero;
        nonzero += static_cast<int>(4 + keep[0] + keep[1] + keep[2] + keep[3]);
    }
#endif
    for (; y < len; y++) {
        const double t = f[y] / piv;
        f[y] = t;
        if (!(t == 0.0))
            nonzero++;
    }
    return nonzero;
}

QORLAB_KERNEL void panel_column(double* c, const double* f, double h, int len)
{
    int y = 0;
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    const v4d hv = {h, h, h, h}, zero = {0.0, 0.0, 0.0, 0.0};
    for (; y + 4 <= len; y += 4) {
        v4d t, e;
        LOAD4(t, f + y);
        LOAD4(e, c + y);
        const v4di keep = t == zero;
        const v4d u = e - hv * t;
        const v4di r = ((v4di)e & keep) | ((v4di)u & ~keep);
        STORE4(c + y, r);
    }
#endif
    for (; y < len; y++) {
        const double t = f[y];
        if (!(t == 0.0))
            c[y] = c[y] - h * t;
    }
}

// The largest |y[k]| for k in [0, len) that is a number, 0 when there is
// none: a NaN never wins a comparison, so it is passed over, as in the
// running maximum; the maximum of a set does not depend on the order in
// which it is taken (|x| is never -0), so four lanes give the same value.
QORLAB_KERNEL double abs_max(const double* y, std::size_t len)
{
    std::size_t k = 0;
    double best = 0.0;
#if defined(QORLAB_VECTORS)
    typedef long long v4di __attribute__((vector_size(32)));
    const v4di mag = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                      0x7fffffffffffffffLL};
    v4d m0 = {0.0, 0.0, 0.0, 0.0}, m1 = m0;
    for (; k + 8 <= len; k += 8) {
        v4d a, b;
        LOAD4(a, y + k);
        LOAD4(b, y + k + 4);
        a = (v4d)((v4di)a & mag);
        b = (v4d)((v4di)b & mag);
        m0 = a > m0 ? a : m0;
        m1 = b > m1 ? b : m1;
    }
    for (int j = 0; j < 4; j++) {
        if (m0[j] > best) best = m0[j];
        if (m1[j] > best) best = m1[j];
    }
#endif
    for (; k < len; k++)
        if (std::fabs(y[k]) > best) best = std::fabs(y[k]);
    return best;
}

void running_sums(const double* const* w, const int* steps, int G, const int* ev_step,
                  const int* ev_lane, int nev, double* s, double* out, bool wide)
{
    const group_run g{w, steps, ev_step, ev_lane, nev, s, out};
#if defined(QORLAB_AVX512)
    if (wide && qorlab_has_avx512()) {
        group_runs_zmm(g, G);
        return;
    }
#else
    (void)wide;
#endif
    group_runs_quad(g, G);
}

void add_const(double* y, double v, int len)
{
    if (len >= 16) {
        add_const_long(y, v, len);
        return;
    }
    for (int k = 0; k < len; k++)
        y[k] = y[k] + v;
}

void add_const4(double* y, double h0, double h1, double h2, double h3, int len)
{
    add_const4_long(y, h0, h1, h2, h3, len);
}

} // namespace tb
} // namespace qorlab
