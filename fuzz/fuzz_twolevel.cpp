// Fuzz target: C_qor_twolevel (two-level bounds).
//
// Units' probability intervals of any doubles (mostly within [0, 1], where
// ties and grid points matter; ends outside it, infinite or NaN right ends
// too), n >= 0 (the caller's guarantee), a small number of trials and any
// thresholds.  Exactly the K outputs are written, with the bits of the
// plain transcription (grid, derived sample, the driver's plain
// transcription, Stieltjes sums) for every input.  Within the domain
// (finite left ends) both bounds are probabilities (the lower may fall
// below 0 by the rounding of the Stieltjes sum) and the lower does not
// exceed the upper by more than that rounding.  Without the Turnbull
// refinement's scratch memory plain EM decides the driver's Turnbull masses
// (as that routine documents); the bounds must still be valid.
#include "harness.h"
#include "ref_bounds.h"

namespace {

struct Twolevel {
    int n = 0;
    std::vector<double> left, right;
    int m = 0, n_r = 0;
    std::vector<int> r;
    int close_right = 0;

    template <class IO> void codec(IO& io)
    {
        io.count("n", n, 0, 10);
        io.values("left", left, n);
        io.values("right", right, n);
        io.count("m", m, -2, 20);
        io.count("n_r", n_r, -2, 6);
        io.integers("r", r, n_r);
        io.flag("close_right", close_right);
    }

    void invoke(fz::Frame& f) const
    {
        int* a_n = f.in("n", n);
        double* a_left = f.in("left", left);
        double* a_right = f.in("right", right);
        int* a_m = f.in("m", m);
        int* a_r = f.in("r", r);
        int* a_nr = f.in("n_r", n_r);
        int* a_close = f.in("close_right", close_right);
        double* lower = f.out_dbl("lower", n_r);
        double* upper = f.out_dbl("upper", n_r);
        f.call([&] { C_qor_twolevel(a_n, a_left, a_right, a_m, a_r, a_nr, a_close, lower, upper); });
    }

    void check(const fz::Frame& f) const
    {
        const int K = std::max(n_r, 0);
        std::vector<double> wl(K), wu(K);
        ref::twolevel(n, left, right, m, r, close_right, wl.data(), wu.data());
        fz::same_bits("lower", f.d("lower"), wl);
        fz::same_bits("upper", f.d("upper"), wu);
        invariants(f);
    }

    // Without the Turnbull refinement's scratch memory plain EM decides the
    // Turnbull masses of the driver (as that routine documents): other
    // bounds, which must still be valid.
    void degraded(const fz::Frame&, const fz::Frame& failed) const { invariants(failed); }

    void invariants(const fz::Frame& f) const
    {
        const int K = std::max(n_r, 0);
        fz::written(f, "lower", K);
        fz::written(f, "upper", K);
        if (!fz::all_finite(left))
            return;
        const auto& lo = f.d("lower");
        const auto& up = f.d("upper");
        fz::all_within("lower", lo, -fz::kSumTol, 1.0);
        fz::all_within("upper", up, -fz::kSumTol, 1.0);
        for (int j = 0; j < K; j++)
            FZ_CHECK(lo[j] <= up[j] + fz::kSumTol, "lower[%d] = %.17g > upper = %.17g", j, lo[j], up[j]);
    }

    static std::vector<Twolevel> seeds()
    {
        const double inf = fz::kInf, nan = fz::kNaN;
        return {
            {0, {}, {}, 3, 3, {0, 1, 4}, 0},
            {1, {0.2}, {0.6}, 1, 1, {1}, 0},
            {3, {0.2, 0.2, 0.5}, {0.6, 0.2, 1.5}, 4, 4, {1, 2, 3, 4}, 1},
            {4, {0.0, 1.0, 0.3, 0.3}, {1.0, 1.0, inf, nan}, 5, 2, {2, 5}, 0},
            {3, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, 6, 3, {-1, 3, 7}, 0},
            {3, {-0.5, 1.5, 0.25}, {0.75, 2.0, 0.25}, 2, 2, {1, 2}, 1},
            {2, {0.1, 0.1 + 1e-12}, {0.9, 0.9 - 1e-12}, 20, 2, {10, 19}, 1},
            {2, {0.3, 0.7}, {0.2, 0.4}, 3, 1, {2}, 0},   // left above right
            {2, {0.3, 0.6}, {0.4, 0.9}, 0, 2, {0, 1}, 0},
            {2, {0.3, 0.6}, {0.4, 0.9}, 4, 2, {INT_MIN, INT_MAX}, 0},
            {2, {nan, 0.5}, {0.5, nan}, 3, 1, {1}, 0},
            {1, {0.5}, {0.9}, 3, 0, {}, 0},
        };
    }
};

} // namespace

QORLAB_FUZZ_TARGET(Twolevel)
