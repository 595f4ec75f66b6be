// Fuzz target: C_qor_turnbull (Turnbull estimator).
//
// Endpoints are any doubles (a right end that is not finite means
// unbounded; NaN and infinite left ends lie outside the domain), as decoded
// or first tie-broken as the survival bounds driver does.  The iteration
// limit and the tolerance take the driver's settings, edge values or small
// counts; the EM limit is at most 500 for more than 12 intervals and at most
// 2000 with a tolerance other than the driver's (see codec and derive: the
// fuzzer's slowest inputs ran 20000 updates).  n_tb never exceeds n, exactly the first n_tb entries of the three
// arrays are written, and nothing else when n <= 0.  Within the domain
// (finite left ends) there are no candidates exactly when every left end
// lies above its working right end; otherwise the candidate intervals are
// ascending and disjoint, each from a left end to a right end (+Inf when
// unbounded), and their masses are non-negative and sum to 1; and the
// result has the bits of the plain transcription.  When the refinement's
// scratch memory cannot be had, plain EM decides the masses (as the
// routine documents): the same candidates, masses that are still valid.
#include "harness.h"
#include "pipeline.h"
#include "ref_turnbull.h"

#include <set>

namespace {

struct Turnbull {
    int n = 0;
    std::vector<double> left, right;
    std::vector<int> exact;
    int max_iter = qorlab::pipeline::kMaxIter;
    double em_tol = qorlab::pipeline::kEmTol;
    int via_untie = 0, close_right = 0;
    // derived: the sample the routine gets
    std::vector<double> l, r;

    template <class IO> void codec(IO& io)
    {
        // Mostly small; up to 40 now and then, so that active sets beyond
        // the 16 columns of one elimination panel occur.
        io.count("n", n, -2, 12, 40);
        io.values("left", left, n);
        io.values("right", right, n);
        // The EM limit: the driver's 20000 among edge values for the usual
        // sizes, at most 500 for the rare large ones.  On 30 intervals,
        // most of them with the left end above the right, whose masses go
        // subnormal, 20000 EM updates took seconds under the sanitizers
        // (the plain transcription some ten times as long as the routine),
        // and the large sizes held the target to ~100 runs a second; the
        // refinement beyond one elimination panel, which is what they are
        // for, still runs after 500 updates.
        if (n <= 12)
            io.pick("max_iter", max_iter,
                    {qorlab::pipeline::kMaxIter, qorlab::pipeline::kMaxIter, 0, -1, 1, 2, 5, 50,
                     2000},
                    -3, 100);
        else
            io.pick("max_iter", max_iter, {500, 500, 0, -1, 1, 2, 5, 50, 200}, -3, 100);
        io.pick("em_tol", em_tol,
                {qorlab::pipeline::kEmTol, qorlab::pipeline::kEmTol, 0.0, -1.0, fz::kNaN, 1e-3,
                 1e-10, fz::kInf});
        io.flag("via_untie", via_untie);
        if (via_untie != 0) {
            io.flags("exact", exact, n);
            io.flag("close_right", close_right);
        }
    }

    void derive()
    {
        // Only the driver's tolerance lets EM converge before a large limit;
        // with 0, a negative, NaN or tiny one it runs to the limit, and the
        // updates past the 2000th repeat what the first ones did.
        if (max_iter > 2000 && fz::bits(em_tol) != fz::bits(qorlab::pipeline::kEmTol))
            max_iter = 2000;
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
        int* a_iter = f.in("max_iter", max_iter);
        double* a_tol = f.in("em_tol", em_tol);
        int* n_tb = f.out_int("n_tb", 1);
        double* tl = f.out_dbl("tb_left", n);
        double* tr = f.out_dbl("tb_right", n);
        double* tm = f.out_dbl("tb_mass", n);
        f.call([&] { C_qor_turnbull(a_n, a_left, a_right, a_iter, a_tol, n_tb, tl, tr, tm); });
    }

    void check(const fz::Frame& f) const
    {
        invariants(f);
        if (n <= 0 || !fz::all_finite(l))
            return;
        const int k = f.i("n_tb")[0];
        std::vector<double> wl(n), wr(n), wm(n);
        const int want = ref::turnbull(n, l.data(), r.data(), max_iter, em_tol, wl.data(), wr.data(), wm.data());
        FZ_CHECK(k == want, "n_tb = %d, the plain transcription gives %d", k, want);
        wl.resize(want), wr.resize(want), wm.resize(want);
        fz::same_bits("tb_left", f.d("tb_left"), wl);
        fz::same_bits("tb_right", f.d("tb_right"), wr);
        fz::same_bits("tb_mass", f.d("tb_mass"), wm);
    }

    // Without the refinement's scratch memory the refinement gives up and
    // the fallback EM pass decides the masses: the same candidates, other
    // valid masses.
    void degraded(const fz::Frame& normal, const fz::Frame& failed) const
    {
        invariants(failed);
        FZ_CHECK(failed.i("n_tb")[0] == normal.i("n_tb")[0], "n_tb %d without scratch, %d normally",
                 failed.i("n_tb")[0], normal.i("n_tb")[0]);
        const int k = std::max(normal.i("n_tb")[0], 0);
        const auto cut = [k](std::vector<double> v) { v.resize(k); return v; };
        fz::same_bits("tb_left (without scratch)", failed.d("tb_left"), cut(normal.d("tb_left")));
        fz::same_bits("tb_right (without scratch)", failed.d("tb_right"), cut(normal.d("tb_right")));
    }

    void invariants(const fz::Frame& f) const
    {
        fz::written(f, "n_tb", 1);
        const int k = f.i("n_tb")[0];
        FZ_CHECK(k >= 0 && k <= std::max(n, 0), "n_tb = %d with n = %d", k, n);
        fz::written(f, "tb_left", k);
        fz::written(f, "tb_right", k);
        fz::written(f, "tb_mass", k);
        if (n <= 0 || !fz::all_finite(l))
            return;

        // Working right ends: the finite ones, else R = 3 M + 1.
        double M = 0.0;
        for (int i = 0; i < n; i++) {
            if (l[i] > M) M = l[i];
            if (std::isfinite(r[i]) && r[i] > M) M = r[i];
        }
        const double R = 3.0 * M + 1.0;
        bool any = false;
        for (int i = 0; i < n; i++)
            any = any || l[i] <= (std::isfinite(r[i]) ? r[i] : R);
        FZ_CHECK((k > 0) == any, "n_tb = %d, but %s observation has its left end at or below its right end",
                 k, any ? "an" : "no");

        const auto& tl = f.d("tb_left");
        const auto& tr = f.d("tb_right");
        const auto& tm = f.d("tb_mass");
        const std::set<double> lefts(l.begin(), l.end()), rights(r.begin(), r.end());
        double total = 0.0;
        for (int c = 0; c < k; c++) {
            fz::within("tb_mass", c, tm[c], 0.0, 1.0);
            total += tm[c];
            FZ_CHECK(lefts.count(tl[c]), "candidate %d starts at %.17g, no left end", c, tl[c]);
            FZ_CHECK(tr[c] == fz::kInf || rights.count(tr[c]), "candidate %d ends at %.17g, no right end", c,
                     tr[c]);
            FZ_CHECK(tl[c] <= tr[c], "candidate %d: (%.17g, %.17g)", c, tl[c], tr[c]);
            if (c > 0)
                FZ_CHECK(tr[c - 1] < tl[c], "candidates %d and %d overlap", c - 1, c);
        }
        FZ_CHECK(k == 0 || std::fabs(total - 1.0) <= fz::kSumTol, "masses sum to %.17g", total);
    }

    static std::vector<Turnbull> seeds()
    {
        const double inf = fz::kInf, nan = fz::kNaN;
        auto s = [](std::vector<double> l, std::vector<double> r, int iter = 20000, double tol = 1e-13) {
            Turnbull t;
            t.n = static_cast<int>(l.size()), t.left = l, t.right = r, t.max_iter = iter, t.em_tol = tol;
            return t;
        };
        Turnbull piped = s({1, 1, 1, 2, 2}, {1, 3, 2, inf, 2});
        piped.via_untie = 1, piped.exact = {1, 0, 0, 0, 1};
        Turnbull closed = piped;
        closed.close_right = 1;
        return {
            s({}, {}),
            s({2}, {2}),
            s({0}, {inf}), s({0}, {nan}), s({0}, {-inf}),
            s({1, 2, 3}, {1, 2, 3}),
            s({0, 1, 2, 4}, {2, 3, inf, 5}),
            s({1, 1}, {3, 3}),
            s({5}, {3}),
            s({-5, -4}, {-3, nan}),
            s({1, 2, 3}, {1, 2, 3}, 0),
            s({4, 8, 1, 8, 2, 2}, {inf, 12, 5, 8, 2, 3}),
            s({0, 3}, {1, 2}), s({0, 3}, {1, 2}, 0),
            s({0, 1, 2, 3}, {2, 3, 4, 5}, 20000, -1.0),
            s({1e300, -1e300, 0}, {inf, 1e300, DBL_MAX}),
            s({nan, 1, inf}, {2, nan, inf}),
            s({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
              {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 500),
            s({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0.5, 2.5, 4.5, 6.5,
               8.5, 10.5, 12.5, 14.5, 16.5, 18.5},
              {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 1.5, 3.5, 5.5, 7.5,
               9.5, 11.5, 13.5, 15.5, 17.5, inf},
              500),
            piped, closed,
        };
    }
};

} // namespace

QORLAB_FUZZ_TARGET(Turnbull)
