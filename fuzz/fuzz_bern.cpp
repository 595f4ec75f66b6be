// Fuzz target: C_qor_bern (Bernoulli bounds).
//
// n and s take any 32-bit value (R's NA among them), thresholds too; m stays
// small because it bounds the number of terms.  Within the domain (n and m
// not negative and m + n far from overflow) both bounds are probabilities,
// and for 1 <= s <= n - 1 and 1 <= r <= m the lower does not exceed the
// upper by more than the rounding of the log-space terms.  For every input
// the bits are those of the plain transcription.
#include "harness.h"
#include "ref_future.h"

namespace {

struct Bern {
    int n = 0, s = 0, m = 0, n_r = 0;
    std::vector<int> r;

    template <class IO> void codec(IO& io)
    {
        io.integer("n", n);
        io.integer("s", s);
        io.count("m", m, -3, 40);
        io.count("n_r", n_r, -2, 8);
        io.integers("r", r, n_r);
    }

    void invoke(fz::Frame& f) const
    {
        int* a_n = f.in("n", n);
        int* a_s = f.in("s", s);
        int* a_m = f.in("m", m);
        int* a_r = f.in("r", r);
        int* a_nr = f.in("n_r", n_r);
        double* lower = f.out_dbl("lower", n_r);
        double* upper = f.out_dbl("upper", n_r);
        f.call([&] { C_qor_bern(a_n, a_s, a_m, a_r, a_nr, lower, upper); });
    }

    void check(const fz::Frame& f) const
    {
        const int K = std::max(n_r, 0);
        fz::written(f, "lower", K);
        fz::written(f, "upper", K);
        std::vector<double> rl(K), ru(K);
        ref::bern(n, s, m, r.data(), n_r, rl.data(), ru.data());
        fz::same_bits("lower", f.d("lower"), rl);
        fz::same_bits("upper", f.d("upper"), ru);
        if (n < 0 || n > (1 << 20) || m < 0)
            return;
        const auto& lo = f.d("lower");
        const auto& up = f.d("upper");
        fz::all_within("lower", lo, 0.0, 1.0);
        fz::all_within("upper", up, 0.0, 1.0);
        if (s < 1 || s > n - 1)
            return;
        const double tol = fz::log_space_tol(static_cast<double>(m) + n);
        for (std::size_t q = 0; q < lo.size(); q++)
            if (r[q] >= 1 && r[q] <= m)
                FZ_CHECK(lo[q] <= up[q] + tol, "lower[%zu] = %.17g > upper = %.17g", q, lo[q],
                         up[q]);
    }

    static std::vector<Bern> seeds()
    {
        return {
            {2, 1, 1, 1, {1}},
            {10, 3, 5, 2, {1, 2}},
            {5, 2, 3, 1, {3}},
            {4, 0, 2, 1, {1}},
            {4, 4, 2, 1, {2}},
            {0, 0, 3, 2, {1, 2}},
            {6, 3, 4, 3, {0, -5, 5}},
            {6, 8, 4, 1, {2}},
            {6, 7, 4, 1, {2}},
            {6, -1, 4, 1, {2}},
            {6, 0, 0, 2, {0, 1}},
            {INT_MIN, 0, 3, 1, {1}},
            {-3, 2, 5, 3, {1, 2, 3}},
            {30, 12, 40, 4, {1, 20, INT_MAX, INT_MIN}},
            {65822, 65536, 40, 2, {6, 12}},   // large lgamma values: rounding grows
            {5, 2, 3, 0, {}},
            {5, 2, 3, -2, {}},
        };
    }
};

} // namespace

QORLAB_FUZZ_TARGET(Bern)
