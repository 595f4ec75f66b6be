// Fuzz target: C_qor_share (mass sharing).
//
// The sample is either taken as decoded (any doubles, NaN ends outside the
// domain) or first passed through tie-breaking, which gives the nested
// intervals with shared snapped ends that the pipeline produces.  Without
// NaN ends the extra block keeps 1/(n + 1), no mass is negative and the
// masses sum to 1; within the domain (finite left ends, right ends finite
// or +Inf) the routine must give the bits of the plain transcription.
#include "harness.h"
#include "pipeline.h"
#include "ref_stages.h"

namespace {

struct Share {
    int n = 0;
    std::vector<double> left, right;
    std::vector<int> exact;
    int via_untie = 0, close_right = 0;
    // derived: the sample the routine gets
    std::vector<double> l, r;

    template <class IO> void codec(IO& io)
    {
        io.count("n", n, -2, 16);
        io.values("left", left, n);
        io.values("right", right, n);
        io.flags("exact", exact, n);
        io.flag("via_untie", via_untie);
        io.flag("close_right", close_right);
    }

    void derive()
    {
        if (via_untie != 0)
            fz::untie_sample(n, left, right, exact, close_right, l, r);
        else
            l = left, r = right;
    }

    void invoke(fz::Frame& f) const
    {
        int* a_n = f.in("n", n);
        double* a_left = f.in("left", l);
        double* a_right = f.in("right", r);
        int* a_exact = f.in("exact", exact);
        double* mass = f.out_dbl("mass", n + 1);
        f.call([&] { C_qor_share(a_n, a_left, a_right, a_exact, mass); });
    }

    void check(const fz::Frame& f) const
    {
        fz::written(f, "mass", n < 0 ? 0 : n + 1);
        if (n < 0 || fz::any_nan(l) || fz::any_nan(r))
            return;
        const auto& mass = f.d("mass");
        const double m0 = 1.0 / (static_cast<double>(n) + 1.0);
        FZ_CHECK(fz::bits(mass[0]) == fz::bits(m0), "extra block %.17g, not 1/(n + 1)", mass[0]);
        double total = 0.0;
        for (int k = 0; k <= n; k++) {
            fz::within("mass", k, mass[k], 0.0, 1.0);
            total += mass[k];
        }
        FZ_CHECK(std::fabs(total - 1.0) <= fz::kSumTol, "masses sum to %.17g", total);
        if (!fz::all_finite(l) || !fz::finite_or_plus_inf(r))
            return;
        std::vector<double> want(n + 1);
        ref::share(n, l.data(), r.data(), exact.data(), want.data());
        fz::same_bits("mass", mass, want);
    }

    static std::vector<Share> seeds()
    {
        const double inf = fz::kInf, nan = fz::kNaN;
        return {
            {0, {}, {}, {}, 0, 0},
            {3, {0, 2, 3}, {10, 5, 3}, {0, 0, 1}, 0, 0},
            {5, {1, 1, 1, 2, 2}, {1, 3, 2, inf, 2}, {1, 0, 0, 0, 1}, 1, 0},
            {5, {1, 1, 1, 2, 2}, {1, 3, 2, inf, 2}, {1, 0, 0, 0, 1}, 1, 1},
            {2, {1, 1}, {4, 4}, {0, 0}, 0, 0},                  // identical intervals
            {3, {1, 2, 3}, {1.5, 2.5, 3.5}, {0, 0, 0}, 0, 0},   // disjoint
            {4, {0, 1, 2, 3}, {inf, inf, inf, 3}, {0, 0, 0, 1}, 0, 0},
            {4, {0, 0, 0, 0}, {4, 3, 2, 1}, {0, 0, 0, 0}, 1, 0},
            {3, {5, 1, 2}, {1, 4, 3}, {0, 0, 0}, 0, 0},          // left above right
            {3, {-inf, 0, 1}, {inf, 2, -inf}, {0, 0, 0}, 0, 0},
            {3, {nan, 1, 2}, {3, nan, 2}, {0, 0, 0}, 0, 0},
            {-1, {}, {}, {}, 0, 0},
        };
    }
};

} // namespace

QORLAB_FUZZ_TARGET(Share)
