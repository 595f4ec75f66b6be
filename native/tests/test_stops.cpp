// User interrupts of the routines whose work grows with an argument or
// quadratically with the data: the Bernoulli and future-observation tails,
// the two-level bounds, mass sharing (and the driver through it), and the
// stages whose work is a sort (tie-breaking, placement, right-censored
// masses).
//
// The promises:
//   * a check that never fires changes no bit of any result;
//   * a host that says yes is first asked 0.1 s into a call that would run
//     for seconds or minutes, and the call returns then (a routine that
//     failed to poll would make its test run that long);
//   * the stages whose work is a sort stop after it when the check was
//     requested before the call;
//   * a stopped call leaves the values its interface documents.
#include "future.h"
#include "interval.h"
#include "rightcens.h"
#include "test_util.h"
#include "twolevel.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

int host_asks = 0;
bool never() { ++host_asks; return false; }
bool always() { ++host_asks; return true; }

// One call of a routine on fixed inputs, run with a given control; returns
// every output as doubles.
typedef std::function<std::vector<double>(const qorlab::run_control&)> Call;

struct Routine {
    const char* name;
    Call small;   // quick, for the bits
    Call big;     // seconds to minutes unless stopped (null: only a sort of
                  // a very large sample takes that long)
};

std::vector<double> join(std::initializer_list<const std::vector<double>*> parts)
{
    std::vector<double> out;
    for (const std::vector<double>* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

Call bern_call(int n, int s, int m, std::vector<int> r)
{
    return [=](const qorlab::run_control& ctl) {
        std::vector<double> lo(r.size()), up(r.size());
        qorlab::bern(n, s, m, r.data(), static_cast<int>(r.size()), lo.data(), up.data(), ctl);
        return join({&lo, &up});
    };
}

Call mfuture_call(std::vector<double> x, int m, int r, int below, std::vector<double> q,
                  bool scan)
{
    return [=](const qorlab::run_control& ctl) {
        const int n = static_cast<int>(x.size()), nq = static_cast<int>(q.size());
        std::vector<double> lo(q.size()), up(q.size());
        if (scan)
            qorlab::mfuture_scan(n, x.data(), x.data(), m, r, below, nq, q.data(), lo.data(),
                                 up.data(), ctl);
        else
            qorlab::mfuture(n, x.data(), x.data(), m, r, below, nq, q.data(), lo.data(),
                            up.data(), ctl);
        return join({&lo, &up});
    };
}

Call twolevel_call(std::vector<double> left, std::vector<double> right, int M, std::vector<int> r)
{
    return [=](const qorlab::run_control& ctl) {
        std::vector<double> lo(r.size()), up(r.size());
        qorlab::twolevel(static_cast<int>(left.size()), left.data(), right.data(), M, r.data(),
                         static_cast<int>(r.size()), false, lo.data(), up.data(), ctl);
        return join({&lo, &up});
    };
}

// Intervals [-k, k], k = 1 .. n: every one holds all narrower ones, the
// quadratic case of mass sharing.
void nested(int n, std::vector<double>& left, std::vector<double>& right)
{
    left.resize(n);
    right.resize(n);
    for (int k = 0; k < n; k++) {
        left[k] = -(k + 1.0);
        right[k] = k + 1.0;
    }
}

Call share_call(std::vector<double> left, std::vector<double> right)
{
    return [=](const qorlab::run_control& ctl) {
        std::vector<int> exact(left.size(), 0);
        std::vector<double> mass(left.size() + 1);
        qorlab::share(static_cast<int>(left.size()), left.data(), right.data(), exact.data(),
                      mass.data(), ctl);
        return mass;
    };
}

Call bounds_call(std::vector<double> left, std::vector<double> right, std::vector<double> q)
{
    return [=](const qorlab::run_control& ctl) {
        std::vector<int> exact(left.size(), 0);
        for (std::size_t i = 0; i < left.size(); i++) exact[i] = left[i] == right[i];
        std::vector<double> block(qorlab::survival_outputs::count * q.size());
        qorlab::survival_bounds(static_cast<int>(left.size()), left.data(), right.data(),
                                exact.data(), 0.0, false, static_cast<int>(q.size()), q.data(),
                                qorlab::survival_outputs::in_block(block.data(), q.size()), ctl);
        return block;
    };
}

Call untie_call(std::vector<double> left, std::vector<double> right, std::vector<int> exact)
{
    return [=](const qorlab::run_control& ctl) {
        std::vector<double> ul(left.size()), ur(left.size());
        qorlab::untie(static_cast<int>(left.size()), left.data(), right.data(), exact.data(), 0.0,
                      true, 1e-9, ul.data(), ur.data(), ctl);
        return join({&ul, &ur});
    };
}

Call place_call(std::vector<double> left, std::vector<double> right, std::vector<double> mass)
{
    return [=](const qorlab::run_control& ctl) {
        const std::size_t rows = 2 * left.size() + 1;
        std::vector<double> pl(rows, qt::sentinel()), pr(rows, qt::sentinel()),
            pm(rows, qt::sentinel());
        const qorlab::counted c = qorlab::place(static_cast<int>(left.size()), left.data(),
                                                right.data(), mass.data(), pl.data(), pr.data(),
                                                pm.data(), ctl);
        std::vector<double> out = join({&pl, &pr, &pm});
        out.push_back(c.count);
        return out;
    };
}

Call rc_call(std::vector<double> x, std::vector<int> event)
{
    return [=](const qorlab::run_control& ctl) {
        const std::size_t rows = x.size() + 1;
        std::vector<double> a(rows), b(rows), c(rows);
        qorlab::right_censored(static_cast<int>(x.size()), x.data(), event.data(), a.data(),
                               b.data(), c.data(), ctl);
        return join({&a, &b, &c});
    };
}

struct Samples {
    std::vector<double> left, right, nest_left, nest_right, x, grid_left, grid_right;
    std::vector<int> exact, event;
};

const Samples& samples()
{
    static const Samples s = [] {
        Samples t;
        std::mt19937_64 rng(27);
        std::uniform_int_distribution<int> tick(0, 40);
        for (int i = 0; i < 300; i++) {
            const double a = tick(rng) * 0.25;
            const int kind = tick(rng) % 4;
            t.left.push_back(a);
            t.right.push_back(kind == 0 ? a : kind == 1 ? qt::kInf : a + tick(rng) * 0.5);
            t.exact.push_back(kind == 0);
            t.x.push_back(tick(rng) * 0.5);
            t.event.push_back(tick(rng) % 3 != 0);
        }
        nested(20000, t.nest_left, t.nest_right);
        // 100 units spread over (0, 1): some 200 grid cells.
        for (int i = 0; i < 100; i++) {
            t.grid_left.push_back(0.3 + i * 0.002);
            t.grid_right.push_back(0.5 + i * 0.003);
        }
        return t;
    }();
    return s;
}

// n observations with their ends on a grid of 2^16 values: most of them
// tied, a quarter exact.
void many_ties(int n, std::vector<double>& left, std::vector<double>& right,
               std::vector<int>& exact)
{
    std::mt19937_64 rng(5);
    left.resize(n);
    right.resize(n);
    exact.resize(n);
    for (int i = 0; i < n; i++) {
        left[i] = static_cast<double>(rng() % 65536);
        exact[i] = rng() % 4 == 0;
        right[i] = exact[i] ? left[i] : left[i] + static_cast<double>(1 + rng() % 9);
    }
}

std::vector<double> uniform_mass(std::size_t n)
{
    return std::vector<double>(n + 1, 1.0 / (static_cast<double>(n) + 1.0));
}

std::vector<Routine> routines()
{
    const Samples& s = samples();
    std::vector<double> x10;
    for (int k = 1; k <= 10; k++) x10.push_back(k);
    return {
        {"bern", bern_call(40, 17, 300, {1, 5, 300, 150}),
         bern_call(500000000, 250000000, 1000000000, {1, 500000000})},
        {"mfuture sorted", mfuture_call(s.x, 50, 3, 1, s.left, false),
         mfuture_call(x10, 200000000, 1, 1, {1, 2, 3}, false)},
        {"mfuture scan", mfuture_call(s.x, 50, 3, 0, {4.5}, true),
         mfuture_call(x10, 200000000, 1, 0, {5}, true)},
        // Direct side on a huge M without the table, and the complement side
        // with it at every one of some 200 grid points.
        {"twolevel", twolevel_call({0.1, 0.2, 0.4}, {0.5, 0.2, 0.9}, 30, {0, 3, 20, 31}),
         twolevel_call({6.22e-76, 8.91e-76}, {6.22e-76, qt::kInf}, INT_MAX, {2})},
        {"twolevel table", twolevel_call(s.grid_left, s.grid_right, 200, {50, 150}),
         twolevel_call(s.grid_left, s.grid_right, 4000000, {1999999, 2000000})},
        {"share", share_call(s.left, s.right), share_call(s.nest_left, s.nest_right)},
        {"survival bounds", bounds_call(s.left, s.right, s.x),
         [](const qorlab::run_control& ctl) {
             std::vector<double> l, r;
             nested(200000, l, r);
             return bounds_call(l, r, {0.0})(ctl);
         }},
        // Millions of ties on a coarse grid: a second or so of sorting and
        // snapping (more under the sanitizers), which poll between pieces.
        {"untie", untie_call(s.left, s.right, s.exact),
         [](const qorlab::run_control& ctl) {
             std::vector<double> l, r;
             std::vector<int> e;
             many_ties(1 << 20, l, r, e);
             return untie_call(l, r, e)(ctl);
         }},
        {"place", place_call(s.left, s.right, uniform_mass(s.left.size())),
         [](const qorlab::run_control& ctl) {
             std::vector<double> l, r;
             std::vector<int> e;
             many_ties(1 << 22, l, r, e);
             return place_call(l, r, uniform_mass(l.size()))(ctl);
         }},
        {"rc", rc_call(s.x, s.event), nullptr},
    };
}

std::string bits_of(const std::vector<double>& v)
{
    std::string b;
    for (double x : v) b += std::to_string(qt::bits(x)) + " ";
    return b;
}

} // namespace

TEST(Stops, ChecksThatNeverFireChangeNoBit)
{
    // On 1, 2, 3 and 8 threads (the driver's folds and the two-level
    // bounds through it use them), against one thread without a check.
    for (const Routine& rt : routines()) {
        const std::vector<double> plain = rt.small(qorlab::run_control());
        for (int t : {1, 2, 3, 8}) {
            qorlab::stop_check quiet(&never);
            qorlab::run_control ctl;
            ctl.threads = t;
            ctl.stop = &quiet;
            EXPECT_EQ(bits_of(rt.small(ctl)), bits_of(plain)) << rt.name << ", threads " << t;
            EXPECT_FALSE(quiet.stopped()) << rt.name;
        }
    }
}

TEST(Stops, ARequestBeforeTheCallStopsASortingStageAfterItsFirstSort)
{
    // A million observations: the stopped call leaves its outputs short of
    // the full result.
    const int n = 1000000;
    std::vector<double> left(n), right(n), x(n);
    std::vector<int> exact(n, 0), event(n, 1);
    for (int i = 0; i < n; i++) {
        left[i] = static_cast<double>((i * 7919LL) % 1000003);
        right[i] = left[i] + 1 + i % 5;
        x[i] = left[i];
    }
    const Routine large[] = {
        {"untie", untie_call(left, right, exact), nullptr},
        {"place", place_call(left, right, uniform_mass(left.size())), nullptr},
        {"rc", rc_call(x, event), nullptr},
    };
    for (const Routine& rt : large) {
        const std::vector<double> full = rt.small(qorlab::run_control());
        qorlab::stop_check early;
        early.request();
        qorlab::run_control ctl;
        ctl.stop = &early;
        EXPECT_NE(bits_of(rt.small(ctl)), bits_of(full)) << rt.name << " ran to the end";
    }
}

TEST(Stops, AHostThatSaysYesStopsALongCallMidWay)
{
    for (const Routine& rt : routines()) {
        if (!rt.big) continue;
        host_asks = 0;
        qorlab::stop_check host(&always);
        qorlab::run_control ctl;
        ctl.stop = &host;
        rt.big(ctl);
        EXPECT_TRUE(host.stopped()) << rt.name;
        EXPECT_EQ(host_asks, 1) << rt.name << ": the call goes on after the host said yes";
    }
}

TEST(Stops, StoppedStagesReturnTheirDocumentedValues)
{
    // A stopped two-level call and a stopped driver leave NaN; a stopped
    // placement reports no rows.
    qorlab::stop_check early;
    early.request();
    qorlab::run_control ctl;
    ctl.stop = &early;
    const Samples& s = samples();
    for (double v : twolevel_call(s.grid_left, s.grid_right, 4000000, {2000000})(ctl))
        EXPECT_TRUE(std::isnan(v));
    for (double v : bounds_call(s.nest_left, s.nest_right, {0.0, 1.0})(ctl))
        EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(place_call(s.left, s.right, uniform_mass(s.left.size()))(ctl).back(), 0.0);
}
