// Fuzz target: C_qor_rc (right-censored masses).
//
// Values are any doubles, n stays small and may be negative.  The routine
// must give the bits of the plain quadratic transcription for every input
// (with NaN values too: both order them by the same insertion sort).  For a
// sample without NaN the rows are ordered, each row ends at or above its
// start, and the n + 1 masses are non-negative and sum to 1.
#include "harness.h"
#include "ref_rc.h"

namespace {

struct Rc {
    int n = 0;
    std::vector<double> x;
    std::vector<int> event;

    int rows() const { return n <= 0 ? 1 : n + 1; }

    template <class IO> void codec(IO& io)
    {
        io.count("n", n, -3, 16);
        io.values("x", x, n);
        io.flags("event", event, n);
    }

    void invoke(fz::Frame& f) const
    {
        int* a_n = f.in("n", n);
        double* a_x = f.in("x", x);
        int* a_event = f.in("event", event);
        double* start = f.out_dbl("row_start", rows());
        double* end = f.out_dbl("row_end", rows());
        double* mass = f.out_dbl("row_mass", rows());
        f.call([&] { C_qor_rc(a_n, a_x, a_event, start, end, mass); });
    }

    void check(const fz::Frame& f) const
    {
        fz::written(f, "row_start", rows());
        fz::written(f, "row_end", rows());
        fz::written(f, "row_mass", rows());
        const auto& start = f.d("row_start");
        const auto& end = f.d("row_end");
        const auto& mass = f.d("row_mass");

        std::vector<double> rs(rows()), re(rows()), rm(rows());
        ref::rc(n, x.data(), event.data(), rs.data(), re.data(), rm.data());
        fz::same_bits("row_start", start, rs);
        fz::same_bits("row_end", end, re);
        fz::same_bits("row_mass", mass, rm);

        if (n < 0 || fz::any_nan(x))
            return;
        FZ_CHECK(start[0] == 0.0, "row 0 starts at %.17g", start[0]);
        double total = 0.0;
        for (int k = 0; k <= n; k++) {
            fz::within("row_mass", k, mass[k], 0.0, 1.0);
            total += mass[k];
            if (k >= 1)
                FZ_CHECK(end[k] >= start[k], "row %d ends at %.17g below its start %.17g", k, end[k],
                         start[k]);
            if (k >= 2)
                FZ_CHECK(start[k] >= start[k - 1], "row %d starts below row %d", k, k - 1);
        }
        FZ_CHECK(std::fabs(total - 1.0) <= fz::kSumTol, "masses sum to %.17g", total);
    }

    static std::vector<Rc> seeds()
    {
        const double inf = fz::kInf, nan = fz::kNaN;
        return {
            {0, {}, {}},
            {1, {5}, {1}},
            {1, {5}, {0}},
            {3, {1, 2, 3}, {1, 0, 1}},
            {3, {3, 1, 2}, {0, 0, 0}},
            {2, {2, 2}, {0, 1}},
            {2, {2, 2}, {1, 0}},
            {4, {-1, 0.0, -0.0, -3}, {1, 0, 1, 0}},
            {4, {inf, -inf, 1e300, DBL_TRUE_MIN}, {1, 0, 0, 1}},
            {4, {2, nan, 1, 3}, {1, 1, 0, 1}},
            {5, {1, 1, 1, 1, 1}, {0, 1, 0, 1, 0}},
            {-1, {}, {}},
            {-3, {}, {}},
        };
    }
};

} // namespace

QORLAB_FUZZ_TARGET(Rc)
