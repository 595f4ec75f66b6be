// Fuzz target: C_qor_mbounds (cumulative mass bounds).
//
// The placement triples are decoded as any doubles, or with a normalised
// mass column, or produced by the pipeline from a sample (tie-breaking when
// asked, mass sharing, placement).  Query points are any doubles.  The
// routine must give the bits of the plain transcription for every input.
// With non-negative finite masses both outputs lie between 0 and the total
// mass, and neither grows as the query point moves up.
#include "harness.h"
#include "pipeline.h"
#include "ref_stages.h"

namespace {

// One test case. codec() fills the decoded fields, derive() turns them into np, pl, pr and pm, and
// invoke() and check() then read only those derived triples plus strict and the query points.
// derive() must therefore run after codec() and before the other two.
struct Mbounds {
    int source = 0;   // 0 triples as decoded, 1 with normalised masses, 2 from a sample
    int n_place = 0;
    std::vector<double> place_left, place_right, raw_mass;
    int n = 0, via_untie = 0, close_right = 0;
    std::vector<double> left, right;
    std::vector<int> exact;
    int strict = 0, n_query = 0;
    std::vector<double> query;
    // derived
    int np = 0;
    std::vector<double> pl, pr, pm;

    // source goes first because it decides which fields follow: the triples for 0 and 1, a sample
    // for 2. Fields of the branch not taken keep their defaults, and derive() does not look at
    // them.
    template <class IO> void codec(IO& io)
    {
        io.count("source", source, 0, 2);
        if (source <= 1) {
            io.count("n_place", n_place, -2, 24);
            io.values("place_left", place_left, n_place);
            io.values("place_right", place_right, n_place);
            io.values("place_mass", raw_mass, n_place);
        } else {
            io.count("n", n, 0, 12);
            io.values("left", left, n);
            io.values("right", right, n);
            io.flags("exact", exact, n);
            io.flag("via_untie", via_untie);
            io.flag("close_right", close_right);
        }
        io.flag("strict", strict);
        io.count("n_query", n_query, -2, 8);
        io.values("query", query, n_query);
    }

    // Sources 0 and 1 use the decoded rows as they are, except that source 1 normalises the mass
    // column. Source 2 runs the sample through sharing and placement, so the rows have the shape
    // the pipeline gives.
    void derive()
    {
        if (source <= 1) {
            np = n_place;
            pl = place_left, pr = place_right;
            pm = source == 0 ? raw_mass : fz::normalised(raw_mass);
            return;
        }
        // Start from copies, so that a sample that skips tie-breaking still reaches sharing and
        // placement, and the decoded ends stay as they were.
        std::vector<double> l(left), r(right);
        if (via_untie != 0)
            fz::untie_sample(n, left, right, exact, close_right, l, r);
        std::vector<double> mass = fz::share_masses(n, l, r, exact);
        // Placement writes at most 2n + 1 rows, so n = 5 needs room for 11. codec() keeps n at 0
        // or above here, which leaves at least one row.
        const std::size_t rows = static_cast<std::size_t>(2 * n + 1);
        pl.assign(rows, 0.0), pr.assign(rows, 0.0), pm.assign(rows, 0.0);
        std::vector<int> e(exact);
        C_qor_place(&n, l.data(), r.data(), e.data(), mass.data(), &np, pl.data(), pr.data(), pm.data());
        // Cut the columns down to the rows in use, so that invoke() passes arrays of exactly np
        // entries. The clamp comes before the cast because a negative count would become a huge
        // size.
        const std::size_t got = static_cast<std::size_t>(std::max(np, 0));
        pl.resize(got), pr.resize(got), pm.resize(got);
    }

    void invoke(fz::Frame& f) const
    {
        int* a_np = f.in("n_place", np);
        double* a_pl = f.in("place_left", pl);
        double* a_pr = f.in("place_right", pr);
        double* a_pm = f.in("place_mass", pm);
        int* a_strict = f.in("strict", strict);
        int* a_nq = f.in("n_query", n_query);
        double* a_q = f.in("query", query);
        double* lower = f.out_dbl("lower_mass", n_query);
        double* upper = f.out_dbl("upper_mass", n_query);
        f.call([&] { C_qor_mbounds(a_np, a_pl, a_pr, a_pm, a_strict, a_nq, a_q, lower, upper); });
    }

    void check(const fz::Frame& f) const
    {
        const int Q = std::max(n_query, 0);
        fz::written(f, "lower_mass", Q);
        fz::written(f, "upper_mass", Q);
        const auto& lower = f.d("lower_mass");
        const auto& upper = f.d("upper_mass");
        std::vector<double> wl(Q), wu(Q);
        ref::mbounds(np, pl.data(), pr.data(), pm.data(), strict, n_query, query.data(), wl.data(),
                     wu.data());
        fz::same_bits("lower_mass", lower, wl);
        fz::same_bits("upper_mass", upper, wu);

        // Negative, infinite and NaN masses end the check here, after the bit comparison; the
        // negated test is what catches NaN. The range checks below add no rounding tolerance to
        // the total.
        double total = 0.0;
        for (double x : pm) {
            if (!(x >= 0.0) || !std::isfinite(x)) return;
            total += x;
        }
        fz::all_within("lower_mass", lower, 0.0, total);
        fz::all_within("upper_mass", upper, 0.0, total);
        // Each ordered pair of query points is compared, since they come in any order. Equal
        // points, -0.0 against 0.0, and NaN fail the < test and are skipped.
        for (int a = 0; a < Q; a++)
            for (int b = 0; b < Q; b++)
                if (query[a] < query[b])
                    FZ_CHECK(lower[a] >= lower[b] && upper[a] >= upper[b],
                             "query %d below query %d has less mass above it", a, b);
    }

    static std::vector<Mbounds> seeds()
    {
        const double inf = fz::kInf, nan = fz::kNaN;
        const double s = 1.0 / 448;
        const std::vector<double> q = {0, 1, 1.5, 2, 2.5, 3};
        // Placement of the five-observation sample used below, after tie-breaking with close_right
        // 0. Its seven masses sum to 1; the two rows ending at 2 hold 1/6 + 1/18 = 2/9, one
        // observation's share split by the walk.
        Mbounds example{0, 7,
                        {0.0, 1 + s, 1 + 2 * s, 1 + 3 * s, 2 + 4 * s, 2 + 4 * s, 2 + 5 * s},
                        {1 + s, 2, 2, 2 + 4 * s, 3, inf, inf},
                        {1.0 / 6, 1.0 / 6, 1.0 / 18, 2.0 / 9, 1.0 / 18, 1.0 / 6, 1.0 / 6}};
        example.n_query = 6, example.query = q;
        // Same rows with only the flag changed; query 2 equals two upper positions, so ties are
        // met under both settings.
        Mbounds strict_example = example;
        strict_example.strict = 1;
        // n must match the lengths of l, r and e, as it is passed by hand; n_query is taken from
        // qs.
        auto sample = [&](int n, std::vector<double> l, std::vector<double> r, std::vector<int> e,
                          int via, int close, std::vector<double> qs) {
            Mbounds m;
            m.source = 2, m.n = n, m.left = l, m.right = r, m.exact = e;
            m.via_untie = via, m.close_right = close;
            m.n_query = static_cast<int>(qs.size()), m.query = qs;
            return m;
        };
        auto triples = [&](int src, std::vector<double> l, std::vector<double> r, std::vector<double> w,
                           std::vector<double> qs) {
            Mbounds m;
            m.source = src, m.n_place = static_cast<int>(l.size());
            m.place_left = l, m.place_right = r, m.raw_mass = w;
            m.n_query = static_cast<int>(qs.size()), m.query = qs;
            return m;
        };
        // The last entry, with masses -1 and inf, gets only the written and bit checks.
        return {
            example,
            strict_example,
            sample(5, {1, 1, 1, 2, 2}, {1, 3, 2, inf, 2}, {1, 0, 0, 0, 1}, 1, 0, q),
            sample(5, {1, 1, 1, 2, 2}, {1, 3, 2, inf, 2}, {1, 0, 0, 0, 1}, 1, 1, q),
            sample(0, {}, {}, {}, 0, 0, {-inf, 0, inf}),
            triples(0, {}, {}, {}, {1, 2}),
            triples(0, {0.0, -1}, {2, inf}, {0.5, 0.5}, {-inf, -0.0, 0.0, inf, nan}),
            triples(1, {nan, 1, 2}, {3, nan, inf}, {1, 2, 3}, {1, 2, 3, nan}),
            triples(0, {1, 2}, {3, 4}, {-1, inf}, {0, 2.5}),
        };
    }
};

} // namespace

QORLAB_FUZZ_TARGET(Mbounds)
