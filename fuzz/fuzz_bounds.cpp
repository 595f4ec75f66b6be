// Fuzz target: C_qor_bounds (survival bounds driver).
//
// An interval sample with n >= 0 (the caller's guarantee) of any doubles,
// the tie step and close_right as the caller may pass them, and query
// points of any doubles.  All ten outputs are written at every query index
// and nowhere else, and have the bits of the plain transcription, which
// calls the registered stages one after another on the same sample (NaN
// right ends read as +Inf, as the driver does) for every input.  Within the
// domain (finite left ends, right ends
// finite or +Inf) every output is a probability, the combined lower bound
// lies at or below both of its sources and the combined upper at or above
// both, and lower <= upper for the Turnbull pair and the combined pair.
// Without the Turnbull refinement's scratch memory plain EM decides the
// Turnbull masses (as that routine documents); the bounds must still hold.
#include "harness.h"
#include "ref_bounds.h"

namespace {

using so = qorlab::survival_outputs;
constexpr const char* const* kOutputs = so::names;

struct Bounds {
    int n = 0;
    std::vector<double> left, right;
    std::vector<int> exact;
    double step = 0.0;
    int close_right = 0, n_query = 0;
    std::vector<double> query;

    template <class IO> void codec(IO& io)
    {
        io.count("n", n, 0, 12);
        io.values("left", left, n);
        io.values("right", right, n);
        io.flags("exact", exact, n);
        io.pick("step", step, {0.0, 0.0, 0.0, -1.0, fz::kNaN, 1e-3, 0.25});
        io.flag("close_right", close_right);
        io.count("n_query", n_query, -2, 8);
        io.values("query", query, n_query);
    }

    void invoke(fz::Frame& f) const
    {
        int* a_n = f.in("n", n);
        double* a_left = f.in("left", left);
        double* a_right = f.in("right", right);
        int* a_exact = f.in("exact", exact);
        double* a_step = f.in("step", step);
        int* a_close = f.in("close_right", close_right);
        int* a_nq = f.in("n_query", n_query);
        double* a_q = f.in("query", query);
        double* out[so::count];
        for (int k = 0; k < so::count; k++)
            out[k] = f.out_dbl(kOutputs[k], n_query);
        f.call([&] {
            C_qor_bounds(a_n, a_left, a_right, a_exact, a_step, a_close, a_nq, a_q, out[0], out[1],
                         out[2], out[3], out[4], out[5], out[6], out[7], out[8], out[9]);
        });
    }

    void check(const fz::Frame& f) const
    {
        const ref::SurvivalBounds want = ref::bounds(n, left, right, exact, step, close_right, query);
        for (int k = 0; k < so::count; k++)
            fz::same_bits(kOutputs[k], f.d(kOutputs[k]), want.out[k]);
        invariants(f);
    }

    // When the Turnbull refinement cannot have its scratch memory, plain EM
    // decides the Turnbull masses: the outputs that do not depend on them
    // stay, the others must still be valid bounds.
    void degraded(const fz::Frame& normal, const fz::Frame& failed) const
    {
        for (const char* name : {"lower_mass", "upper_mass", "count_lower", "count_upper"})
            fz::same_bits(name, failed.d(name), normal.d(name));
        invariants(failed);
    }

    void invariants(const fz::Frame& f) const
    {
        const int Q = std::max(n_query, 0);
        for (const char* name : so::names)
            fz::written(f, name, Q);
        if (!fz::all_finite(left) || !fz::finite_or_plus_inf(right))
            return;

        const double top = 1.0 + fz::kSumTol;
        for (const char* name : so::names)
            fz::all_within(name, f.d(name), 0.0, top);
        const auto& sl = f.d("surv_lower");
        const auto& su = f.d("surv_upper");
        const auto& tl = f.d("tb_lower");
        const auto& tu = f.d("tb_upper");
        const auto& ml = f.d("lower_mass");
        const auto& mu = f.d("upper_mass");
        for (int i = 0; i < Q; i++) {
            FZ_CHECK(sl[i] <= ml[i] && sl[i] <= tl[i], "surv_lower[%d] = %.17g above a source", i, sl[i]);
            FZ_CHECK(su[i] >= mu[i] && su[i] >= tu[i], "surv_upper[%d] = %.17g below a source", i, su[i]);
            FZ_CHECK(tl[i] <= tu[i], "tb_lower[%d] = %.17g > tb_upper = %.17g", i, tl[i], tu[i]);
            FZ_CHECK(sl[i] <= su[i], "surv_lower[%d] = %.17g > surv_upper = %.17g", i, sl[i], su[i]);
        }
    }

    static std::vector<Bounds> seeds()
    {
        const double inf = fz::kInf, nan = fz::kNaN;
        return {
            {0, {}, {}, {}, 0.0, 0, 3, {0.0, -inf, nan}},
            {1, {0.2}, {0.6}, {0}, 0.0, 0, 3, {0.1, 0.4, 0.8}},
            {5, {1, 1, 1, 2, 2}, {1, 3, 2, inf, 2}, {1, 0, 0, 0, 1}, 0.0, 0, 6, {0, 1, 1.5, 2, 2.5, 3}},
            {5, {1, 1, 1, 2, 2}, {1, 3, 2, inf, 2}, {1, 0, 0, 0, 1}, 0.0, 1, 4, {2, inf, -inf, nan}},
            {4, {4, 8, 1, 8}, {inf, 12, 5, 8}, {0, 0, 0, 1}, 0.0, 0, 3, {4, 8, 12}},
            {3, {5, 0, 1}, {3, 1, 1}, {0, 0, 1}, 0.25, 1, 2, {1, 3}},
            {3, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, -1.0, 0, 2, {0.0, -0.0}},
            {2, {nan, 1}, {2, nan}, {0, 0}, nan, 1, 2, {1, 2}},
            {2, {inf, -inf}, {-inf, inf}, {1, 0}, 0.0, 0, 1, {0}},
            {2, {1, 2}, {3, 4}, {0, 0}, 0.0, 0, -1, {}},
        };
    }
};

} // namespace

QORLAB_FUZZ_TARGET(Bounds)
