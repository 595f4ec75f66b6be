// Fuzz target: C_qor_mfuture (multiple future observations).
//
// Data ends and query points are any doubles; n, m and the number of query
// points stay small, r takes any 32-bit value.  Within the domain (n and m
// not negative, m - r + 1 without overflow) both bounds are probabilities,
// and when every low end is at or below its high end the lower does not
// exceed the upper by more than rounding.  The routine counts by binary
// search in sorted copies for two or more query points and by a scan
// otherwise (also its fallback without scratch memory): the two must give
// the same bits everywhere, and in the domain both the bits of the plain
// transcription.
#include "future.h"
#include "harness.h"
#include "ref_future.h"

namespace {

struct Mfuture {
    int n = 0, m = 0, r = 0, below = 0, n_query = 0;
    std::vector<double> lo, hi, query;

    template <class IO> void codec(IO& io)
    {
        io.count("n", n, -2, 16);
        io.values("lo", lo, n);
        io.values("hi", hi, n);
        io.count("m", m, -3, 30);
        io.integer("r", r);
        io.flag("below", below);
        io.count("n_query", n_query, -2, 8);
        io.values("query", query, n_query);
    }

    void invoke(fz::Frame& f) const
    {
        int* a_n = f.in("n", n);
        double* a_lo = f.in("lo", lo);
        double* a_hi = f.in("hi", hi);
        int* a_m = f.in("m", m);
        int* a_r = f.in("r", r);
        int* a_below = f.in("below", below);
        int* a_nq = f.in("n_query", n_query);
        double* a_q = f.in("query", query);
        double* lower = f.out_dbl("lower", n_query);
        double* upper = f.out_dbl("upper", n_query);
        f.call([&] { C_qor_mfuture(a_n, a_lo, a_hi, a_m, a_r, a_below, a_nq, a_q, lower, upper); });
    }

    void check(const fz::Frame& f) const
    {
        const int Q = std::max(n_query, 0);
        fz::written(f, "lower", Q);
        fz::written(f, "upper", Q);
        const auto& lower = f.d("lower");
        const auto& upper = f.d("upper");

        std::vector<double> sl(Q), su(Q);
        qorlab::mfuture_scan(n, lo.data(), hi.data(), m, r, below, n_query, query.data(), sl.data(),
                             su.data());
        fz::same_bits("lower (scan)", lower, sl);
        fz::same_bits("upper (scan)", upper, su);

        const long long k = static_cast<long long>(m) - r + 1;
        if (n < 0 || m < 0 || k < INT_MIN || k > INT_MAX)
            return;
        std::vector<double> rl(Q), ru(Q);
        ref::mfuture(n, lo.data(), hi.data(), m, r, below, n_query, query.data(), rl.data(), ru.data());
        fz::same_bits("lower", lower, rl);
        fz::same_bits("upper", upper, ru);
        fz::all_within("lower", lower, 0.0, 1.0);
        fz::all_within("upper", upper, 0.0, 1.0);
        for (int i = 0; i < n; i++)
            if (!(lo[i] <= hi[i]))
                return;
        const double tol = fz::log_space_tol(static_cast<double>(m) + n);
        for (int q = 0; q < Q; q++)
            FZ_CHECK(lower[q] <= upper[q] + tol, "lower[%d] = %.17g > upper = %.17g", q, lower[q],
                     upper[q]);
    }

    static std::vector<Mfuture> seeds()
    {
        const double inf = fz::kInf, nan = fz::kNaN;
        const std::vector<double> d = {1, 2, 3}, x = {0.5, 1, 2.5, 3, 4};
        return {
            {3, 2, 1, 1, 5, d, d, x},
            {3, 2, 1, 0, 5, d, d, x},
            {3, 2, 1, 1, 1, d, d, {2.5}},
            {0, 3, 2, 1, 2, {}, {}, {0.0, nan}},
            {0, 3, 2, 0, 1, {}, {}, {1.0}},
            {3, 4, 0, 1, 2, {3, 1, 2}, {5, 1, inf}, {-inf, inf}},
            {3, 4, 9, 0, 2, {3, 1, 2}, {5, 1, inf}, {2, 2}},
            {4, 5, 2, 1, 3, {1, 1, 2, nan}, {1, 3, 2, 4}, {1, nan, 3}},
            {4, 5, 2, 0, 3, {2, -0.0, 0.0, 2}, {2, 0.0, -0.0, 2}, {-0.0, 0.0, 2}},
            {2, 30, INT_MIN, 1, 2, {0.1, 0.2}, {0.3, 0.4}, {0.25, 0.35}},
            {2, 30, INT_MAX, 0, 2, {0.1, 0.2}, {0.3, 0.4}, {0.25, 0.35}},
            {3, -2, 2, 1, 2, {5, 4, 3}, {2, 1, 0}, {3, 4}},   // low ends above high ends
            {-1, 3, 1, 1, 2, {}, {}, {1, 2}},
            {2, 3, 1, 1, 0, {1, 2}, {1, 2}, {}},
        };
    }
};

} // namespace

QORLAB_FUZZ_TARGET(Mfuture)
