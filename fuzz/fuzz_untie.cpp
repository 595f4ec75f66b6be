// Fuzz target: C_qor_untie (tie-breaking).
//
// Endpoints are any doubles (NaN, infinite left ends and -Inf right ends
// lie outside the domain but must stay memory-safe and deterministic); the
// step and the tolerance are the pipeline's settings, edge values or any
// double.  Within the domain (finite left ends, right ends finite or +Inf)
// the routine must give the bits of the plain transcription; an exact
// observation becomes the point at its shifted left end and an unbounded
// interval stays unbounded.  With the automatic step, a merging tolerance
// of at least 1e-9 and values far from overflow and underflow, the step is
// large against the rounding of the shifted ends, and the left ends come
// out finite and distinct.
#include "harness.h"
#include "ref_stages.h"

namespace {

struct Untie {
    int n = 0;
    std::vector<double> left, right;
    std::vector<int> exact;
    double step = 0.0;
    int close_right = 0;
    double tol = 1e-9;

    template <class IO> void codec(IO& io)
    {
        io.count("n", n, -2, 16);
        io.values("left", left, n);
        io.values("right", right, n);
        io.flags("exact", exact, n);
        io.pick("step", step, {0.0, 0.0, -1.0, fz::kNaN, 1e-3, 0.25, 1e-300, 1e300, fz::kInf});
        io.flag("close_right", close_right);
        io.pick("tol", tol, {1e-9, 1e-9, 0.0, -1.0, fz::kNaN, 1e-3, 0.5, fz::kInf});
    }

    void invoke(fz::Frame& f) const
    {
        int* a_n = f.in("n", n);
        double* a_left = f.in("left", left);
        double* a_right = f.in("right", right);
        int* a_exact = f.in("exact", exact);
        double* a_step = f.in("step", step);
        int* a_close = f.in("close_right", close_right);
        double* a_tol = f.in("tol", tol);
        double* ul = f.out_dbl("untied_left", n);
        double* ur = f.out_dbl("untied_right", n);
        f.call([&] { C_qor_untie(a_n, a_left, a_right, a_exact, a_step, a_close, a_tol, ul, ur); });
    }

    void check(const fz::Frame& f) const
    {
        fz::written(f, "untied_left", std::max(n, 0));
        fz::written(f, "untied_right", std::max(n, 0));
        if (n <= 0 || !fz::all_finite(left) || !fz::finite_or_plus_inf(right))
            return;
        const auto& ul = f.d("untied_left");
        const auto& ur = f.d("untied_right");
        std::vector<double> rl(n), rr(n);
        ref::untie(n, left.data(), right.data(), exact.data(), step, close_right, tol, rl.data(),
                   rr.data());
        fz::same_bits("untied_left", ul, rl);
        fz::same_bits("untied_right", ur, rr);
        for (int i = 0; i < n; i++) {
            if (exact[i] != 0)
                FZ_CHECK(fz::bits(ur[i]) == fz::bits(ul[i]), "exact observation %d: right %a, left %a",
                         i, ur[i], ul[i]);
            else if (right[i] == fz::kInf)
                FZ_CHECK(ur[i] == fz::kInf, "unbounded interval %d: right end %a", i, ur[i]);
        }

        double scale = fz::max_abs(left);
        for (double x : right)
            if (std::isfinite(x) && std::fabs(x) > scale) scale = std::fabs(x);
        if (step > 0.0 || !(tol >= 1e-9) || scale > 1e300 || (scale != 0.0 && scale < 1e-290))
            return;
        std::vector<double> sorted(ul);
        std::sort(sorted.begin(), sorted.end());
        for (int k = 0; k < n; k++) {
            FZ_CHECK(std::isfinite(sorted[k]), "untied left end %.17g is not finite", sorted[k]);
            if (k > 0)
                FZ_CHECK(sorted[k] > sorted[k - 1], "two untied left ends are both %.17g", sorted[k]);
        }
    }

    static std::vector<Untie> seeds()
    {
        const double inf = fz::kInf, nan = fz::kNaN;
        return {
            // the pipeline example, close_right off and on
            {5, {1, 1, 1, 2, 2}, {1, 3, 2, inf, 2}, {1, 0, 0, 0, 1}, 0.0, 0, 1e-9},
            {5, {1, 1, 1, 2, 2}, {1, 3, 2, inf, 2}, {1, 0, 0, 0, 1}, 0.0, 1, 1e-9},
            {1, {0.0}, {0.0}, {1}, 0.0, 0, 1e-9},
            {1, {7}, {7}, {1}, 0.0, 0, 1e-9},
            {3, {0, 0.6, 1.2}, {0, 0.6, 1.2}, {1, 1, 1}, 0.0, 0, 1.0},   // h = 1.2: 0.6 merges, 1.2 not
            {3, {2, 2, 2}, {2, 2, 2}, {0, 1, 0}, 0.0, 1, 0.0},
            {4, {1, 1 + 1e-10, 1, 2}, {3, 3 - 1e-10, inf, 3}, {0, 0, 0, 1}, 0.0, 1, 1e-9},
            {3, {0.2, 0.2, 0.4}, {0.6, 0.6, 0.6}, {0, 0, 1}, 0.25, 1, 1e-9},   // step above the gaps
            {3, {-0.0, 0.0, -1}, {0.0, -0.0, 1}, {0, 1, 0}, 0.0, 1, 1e-9},
            {3, {3, 1, 2}, {1, 5, 0}, {0, 0, 0}, -1.0, 0, -1.0},   // left above right
            {3, {1e300, -1e300, 0}, {inf, 1e300, 1e-300}, {0, 0, 1}, 0.0, 1, 1e-9},
            {2, {DBL_TRUE_MIN, -DBL_TRUE_MIN}, {DBL_MIN, DBL_TRUE_MIN}, {0, 1}, 0.0, 0, 1e-9},
            // outside the domain
            {3, {nan, 1, 2}, {2, nan, 3}, {0, 0, 1}, 0.0, 1, 1e-9},
            {3, {inf, -inf, 1}, {inf, 2, -inf}, {0, 1, 0}, 0.0, 1, 0.0},
            {2, {nan, nan}, {nan, nan}, {1, 0}, nan, 1, nan},
            {-2, {}, {}, {}, 0.0, 0, 1e-9},
        };
    }
};

} // namespace

QORLAB_FUZZ_TARGET(Untie)
