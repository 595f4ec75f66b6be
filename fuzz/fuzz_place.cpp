// Fuzz target: C_qor_place (mass placement).
//
// n may be negative (no entries; the routine must stay within its arrays,
// whose lengths are then 0).  The masses are decoded as any doubles
// (negative, infinite and NaN ones too: the walk must still end), or as a
// normalised vector, or come from mass sharing on the sample, which may
// itself be tie-broken first.  At most 2n + 1 rows are written and exactly
// the first n_place of them.  Within the domain (positions not NaN, finite
// masses) the routine gives the bits of the plain transcription; with
// non-negative masses every row's mass exceeds 1e-14, the rows follow both
// placements in ascending order, and they hold the total mass less at most
// 1e-14 per turn of the walk.
#include "harness.h"
#include "pipeline.h"
#include "ref_stages.h"

#include <set>

namespace {

struct Place {
    int n = 0;
    std::vector<double> left, right;
    std::vector<int> exact;
    int masses = 0;   // 0 as decoded, 1 normalised, 2 shared, 3 tie-broken and shared
    std::vector<double> raw;
    int close_right = 0;
    // derived: the routine's positions and masses
    std::vector<double> l, r, mass;

    long rows() const { return std::max(2L * n + 1, 0L); }

    template <class IO> void codec(IO& io)
    {
        io.count("n", n, -3, 16);
        io.values("left", left, n);
        io.values("right", right, n);
        io.flags("exact", exact, n);
        io.count("masses", masses, 0, 3);
        if (masses <= 1)
            io.values("mass", raw, n + 1);
        else if (masses == 3)
            io.flag("close_right", close_right);
    }

    void derive()
    {
        l = left, r = right;
        if (masses == 3)
            fz::untie_sample(n, left, right, exact, close_right, l, r);
        if (masses == 0)
            mass = raw;
        else if (masses == 1)
            mass = fz::normalised(raw);
        else
            mass = fz::share_masses(n, l, r, exact);
    }

    void invoke(fz::Frame& f) const
    {
        int* a_n = f.in("n", n);
        double* a_left = f.in("left", l);
        double* a_right = f.in("right", r);
        int* a_exact = f.in("exact", exact);
        double* a_mass = f.in("mass", mass);
        int* np = f.out_int("n_place", 1);
        double* pl = f.out_dbl("place_left", rows());
        double* pr = f.out_dbl("place_right", rows());
        double* pm = f.out_dbl("place_mass", rows());
        f.call([&] { C_qor_place(a_n, a_left, a_right, a_exact, a_mass, np, pl, pr, pm); });
    }

    void check(const fz::Frame& f) const
    {
        const int np = f.i("n_place")[0];
        if (n < 0 && f.unwritten(np)) {
            fz::written(f, "n_place", 0);
        } else {
            fz::written(f, "n_place", 1);
            FZ_CHECK(np >= 0 && np <= rows(), "n_place = %d, room for %ld rows", np, rows());
        }
        const long got = f.unwritten(np) ? 0 : np;
        fz::written(f, "place_left", got);
        fz::written(f, "place_right", got);
        fz::written(f, "place_mass", got);
        if (n < 0 || fz::any_nan(l) || fz::any_nan(r) || !fz::all_finite(mass))
            return;

        const auto& pl = f.d("place_left");
        const auto& pr = f.d("place_right");
        const auto& pm = f.d("place_mass");
        std::vector<double> wl(rows()), wr(rows()), wm(rows());
        const int want = ref::place(n, l.data(), r.data(), mass.data(), wl.data(), wr.data(), wm.data());
        FZ_CHECK(np == want, "n_place = %d, the plain transcription gives %d", np, want);
        wl.resize(want), wr.resize(want), wm.resize(want);
        fz::same_bits("place_left", pl, wl);
        fz::same_bits("place_right", pr, wr);
        fz::same_bits("place_mass", pm, wm);

        double total = 0.0;
        for (double x : mass) {
            if (x < 0.0) return;
            total += x;
        }
        if (!std::isfinite(total))
            return;
        // The extra block's lower slices come first, at 0.0; after them the
        // lower positions ascend, as the upper ones do throughout.
        const std::set<double> lefts(l.begin(), l.end()), rights(r.begin(), r.end());
        int z = 0;
        while (z < np && pl[z] == 0.0)
            z++;
        double sum = 0.0;
        for (int k = 0; k < np; k++) {
            FZ_CHECK(pm[k] > 1e-14, "row %d has mass %.17g", k, pm[k]);
            sum += pm[k];
            FZ_CHECK(k < z || lefts.count(pl[k]), "row %d: lower position %.17g is no left end", k, pl[k]);
            FZ_CHECK(pr[k] == fz::kInf || rights.count(pr[k]), "row %d: upper position %.17g is no right end",
                     k, pr[k]);
            if (k > 0)
                FZ_CHECK(pr[k] >= pr[k - 1], "row %d: upper positions descend", k);
            if (k > z)
                FZ_CHECK(pl[k] >= pl[k - 1], "row %d: lower positions descend", k);
        }
        const double tol = fz::kSumTol * std::max(1.0, total);
        FZ_CHECK(sum <= total + tol && sum >= total - (2.0 * n + 2) * 1e-14 - tol,
                 "rows hold %.17g of the total mass %.17g", sum, total);
    }

    static std::vector<Place> seeds()
    {
        const double inf = fz::kInf, nan = fz::kNaN;
        const double s = 1.0 / 448;
        return {
            {0, {}, {}, {}, 0, {1.0}, 0},
            {1, {2}, {2}, {1}, 0, {0.5, 0.5}, 0},
            // the pipeline example after tie-breaking, with its mass vector
            {5, {1 + s, 1 + 2 * s, 1 + 3 * s, 2 + 5 * s, 2 + 4 * s}, {1 + s, 3, 2, inf, 2 + 4 * s},
             {1, 0, 0, 0, 1}, 0, {1.0 / 6, 1.0 / 6, 1.0 / 18, 2.0 / 9, 1.0 / 6, 2.0 / 9}, 0},
            {5, {1, 1, 1, 2, 2}, {1, 3, 2, inf, 2}, {1, 0, 0, 0, 1}, 3, {}, 0},
            {5, {1, 1, 1, 2, 2}, {1, 3, 2, inf, 2}, {1, 0, 0, 0, 1}, 3, {}, 1},
            {3, {0, 1, 2}, {inf, inf, inf}, {0, 0, 0}, 2, {}, 0},
            {3, {1, 2, 3}, {4, 5, 6}, {0, 0, 0}, 0, {1e-15, 0.5, 1e-14, 0.5 - 2e-14}, 0},
            {3, {-2, -1, 0}, {-1, 0, 1}, {0, 0, 0}, 1, {1, 2, 3, 4}, 0},
            {2, {1, 2}, {3, 4}, {0, 0}, 0, {-1, 0.5, 1.5}, 0},
            {2, {1, 2}, {3, 4}, {0, 0}, 0, {DBL_MAX, -DBL_MAX, DBL_MAX}, 0},
            {2, {1, 2}, {3, 4}, {0, 0}, 0, {nan, 0.5, inf}, 0},
            {2, {1, 2}, {3, 4}, {0, 0}, 0, {inf, inf, 0.5}, 0},
            {3, {nan, 1, 2}, {3, nan, 2}, {0, 0, 1}, 1, {1, 1, 1, 1}, 0},
            {-1, {}, {}, {}, 0, {}, 0},
            {-3, {}, {}, {}, 2, {}, 0},
        };
    }
};

} // namespace

QORLAB_FUZZ_TARGET(Place)
