// Progress reports of the registered routines, as the host stub receives
// them (host_stub.h), and the console line that the R host makes of them.
//
// The promises:
//   * the stop check reports a stage at its first poll, so every stage that
//     polls at all is seen, each once and in the order of the call;
//   * the counts of a report lie within the stage's budget, and the
//     refinement's carry its cycle, its active-set size and its part;
//   * every call ends with exactly one last report, after all the others;
//   * the console line waits 2 s, is rewritten at most every 0.5 s, blanks
//     out what is left of a longer line before it, and is blanked out at
//     the end.
#include "../host_stub.h"
#include "parallel.h"
#include "progress.h"
#include "qorlab.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct report {
    qorlab::progress_record record;
    bool last;
    std::thread::id thread;
};
std::vector<report> reports;

} // namespace

namespace qorlab {
void watch_progress(const progress_record& record, bool last)
{
    reports.push_back({record, last, std::this_thread::get_id()});
}
} // namespace qorlab

namespace {

void hook(qorlab::progress_record& record, bool last) { qorlab::watch_progress(record, last); }

using qorlab::stage;
using qorlab::stage_part;

// n intervals [u, u + w] with u uniform on [0, 10) and w on [0, 3).
void random_intervals(int n, unsigned seed, std::vector<double>& left, std::vector<double>& right)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 10.0), w(0.0, 3.0);
    left.resize(n);
    right.resize(n);
    for (int i = 0; i < n; i++) {
        left[i] = u(gen);
        right[i] = left[i] + w(gen);
    }
}

void survival_call()
{
    std::vector<double> left, right;
    random_intervals(3000, 7, left, right);
    int n = 3000, nq = 200, close = 0;
    std::vector<int> exact(n, 0);
    std::vector<double> q(nq);
    for (int k = 0; k < nq; k++) q[k] = 0.065 * k;
    double step = 0.0;
    std::vector<std::vector<double>> out(10, std::vector<double>(nq));
    C_qor_bounds(&n, left.data(), right.data(), exact.data(), &step, &close, &nq, q.data(),
                 out[0].data(), out[1].data(), out[2].data(), out[3].data(), out[4].data(),
                 out[5].data(), out[6].data(), out[7].data(), out[8].data(), out[9].data());
}

// An observation that covers no candidate makes the refinement fail at
// once; both EM passes run their 50 updates (em_tol 0).
void turnbull_fallback_call()
{
    std::vector<double> left, right;
    random_intervals(500, 11, left, right);
    left.push_back(3.0);
    right.push_back(2.0);
    int n = 501, max_iter = 50, n_tb = 0;
    double em_tol = 0.0;
    std::vector<double> tl(n), tr(n), tm(n);
    C_qor_turnbull(&n, left.data(), right.data(), &max_iter, &em_tol, &n_tb, tl.data(), tr.data(),
                   tm.data());
}

// Intervals [-k, k], k = 1 .. 3000: every one holds all narrower ones.
void share_nested_call()
{
    int n = 3000;
    std::vector<double> left(n), right(n), mass(n + 1);
    std::vector<int> exact(n, 0);
    for (int k = 0; k < n; k++) {
        left[k] = -(k + 1.0);
        right[k] = k + 1.0;
    }
    C_qor_share(&n, left.data(), right.data(), exact.data(), mass.data());
}

void twolevel_call()
{
    std::vector<double> left = {0.1, 0.2, 0.25, 0.4, 0.5, 0.55, 0.7},
                        right = {0.3, 0.6, 0.25, 0.9, 0.8, 1.0, 0.95};
    int n = 7, m = 10000, nr = 2, close = 0;
    std::vector<int> r = {1, 5000};
    std::vector<double> lo(nr), up(nr);
    C_qor_twolevel(&n, left.data(), right.data(), &m, r.data(), &nr, &close, lo.data(), up.data());
}

void bern_call()
{
    int n = 10, s = 5, m = 100000, nr = 2;
    std::vector<int> r = {50000, 90000};
    std::vector<double> lo(nr), up(nr);
    C_qor_bern(&n, &s, &m, r.data(), &nr, lo.data(), up.data());
}

void mfuture_call()
{
    std::vector<double> x = {1, 2, 3, 4, 5}, q = {0.5, 2.5, 4.5};
    int n = 5, m = 100000, r = 50000, below = 1, nq = 3;
    std::vector<double> lo(nq), up(nq);
    C_qor_mfuture(&n, x.data(), x.data(), &m, &r, &below, &nq, q.data(), lo.data(), up.data());
}

void rc_call()
{
    std::vector<double> x = {3, 1, 2, 5, 4};
    std::vector<int> event = {1, 0, 1, 1, 0};
    int n = 5;
    std::vector<double> a(n + 1), b(n + 1), c(n + 1);
    C_qor_rc(&n, x.data(), event.data(), a.data(), b.data(), c.data());
}

struct progress_case {
    const char* name;
    void (*call)();
    std::vector<stage> required;   // in order; the call may report more
};

const progress_case kCases[] = {
    {"survival bounds", survival_call,
     {stage::untie, stage::share_counts, stage::share, stage::place, stage::mbounds,
      stage::turnbull_em, stage::turnbull_refine, stage::bounds_queries}},
    {"Turnbull with a fallback", turnbull_fallback_call,
     {stage::turnbull_em, stage::turnbull_refine, stage::turnbull_fallback}},
    {"mass sharing, nested", share_nested_call, {stage::share_counts, stage::share}},
    {"two-level bounds", twolevel_call,
     {stage::untie, stage::place, stage::mbounds, stage::turnbull_refine, stage::bounds_queries,
      stage::twolevel}},
    {"Bernoulli bounds", bern_call, {stage::bern}},
    {"future observations", mfuture_call, {stage::mfuture}},
    {"right-censored masses", rc_call, {stage::rc}},
};

// Runs the case and checks its reports; `all`: every required stage was
// seen.  With several threads a stage whose work the workers take before
// the calling thread polls may pass unseen.
void check_reports(const progress_case& c, bool all)
{
    SCOPED_TRACE(c.name);
    reports.clear();
    c.call();
    ASSERT_FALSE(reports.empty());
    // One last report, the final one; all from the calling thread.
    for (std::size_t k = 0; k + 1 < reports.size(); k++)
        EXPECT_FALSE(reports[k].last) << "report " << k;
    EXPECT_TRUE(reports.back().last);
    for (const report& r : reports)
        EXPECT_EQ(r.thread, std::this_thread::get_id());

    // The stages as they come, each once: in the order of the pipeline
    // (the order of the enumeration).
    std::vector<stage> seen;
    std::string names;
    for (const report& r : reports)
        if (!r.last && (seen.empty() || seen.back() != r.record.what)) {
            seen.push_back(r.record.what);
            names += std::string(qorlab::stage_name(r.record.what)) + "; ";
        }
    for (std::size_t k = 1; k < seen.size(); k++)
        EXPECT_LT(static_cast<int>(seen[k - 1]), static_cast<int>(seen[k])) << names;
    std::size_t at = 0;
    for (stage s : seen)
        if (at < c.required.size() && s == c.required[at]) at++;
    if (all) {
        EXPECT_EQ(at, c.required.size()) << "missing: " << qorlab::stage_name(c.required[at])
                                         << "; seen: " << names;
    }

    for (const report& r : reports) {
        const qorlab::progress_record& p = r.record;
        EXPECT_GE(p.done, 0);
        if (p.budget > 0) {
            EXPECT_LE(p.done, p.budget) << qorlab::stage_name(p.what);
        }
        EXPECT_GE(p.seconds, 0.0);
        if (p.what == stage::turnbull_refine && !r.last && p.round > 0) {
            EXPECT_EQ(p.budget, 400);
            EXPECT_GE(p.done, 1);
            EXPECT_GE(p.active, 1);
            EXPECT_NE(p.part, stage_part::none);
        }
    }
}

TEST(Progress, EveryRoutineReportsItsStagesInOrderAndEndsOnce)
{
    qt::scoped_env one("QORLAB_THREADS", "1");
    for (const progress_case& c : kCases)
        check_reports(c, true);
}

TEST(Progress, WithThreadsReportsComeFromTheCallingThreadInOrder)
{
    qt::scoped_env four("QORLAB_THREADS", "4");
    for (const progress_case& c : kCases)
        check_reports(c, false);
}

// The EM passes count their updates, up to their caps; the last report
// holds the counts as the call left them.
TEST(Progress, EmPassesCountTheirUpdates)
{
    reports.clear();
    turnbull_fallback_call();
    for (const report& r : reports)
        if (r.record.what == stage::turnbull_em || r.record.what == stage::turnbull_fallback) {
            EXPECT_EQ(r.record.budget, 50);
            EXPECT_GE(r.record.done, 1);
        }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().record.what, stage::turnbull_fallback);
    EXPECT_EQ(reports.back().record.done, 50);
}

// The stop check reports a new stage at the next poll, with or without a
// host to ask about interrupts, and gives a last report when it goes.
TEST(Progress, StopCheckReportsEachNewStageAndTheEnd)
{
    reports.clear();
    {
        qorlab::stop_check check(nullptr, &hook);
        qorlab::run_control ctl;
        ctl.stop = &check;
        ctl.progress().stage(stage::untie);
        EXPECT_FALSE(ctl.poll());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].record.what, stage::untie);
        ctl.progress().stage(stage::place, 9).step(4);
        ctl.poll();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1].record.what, stage::place);
        EXPECT_EQ(reports[1].record.done, 4);
        EXPECT_EQ(reports[1].record.budget, 9);
    }
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_TRUE(reports[2].last);

    // Without a stop check the notes go nowhere.
    const qorlab::run_control none;
    none.progress().stage(stage::share).step(3).active(2).part(stage_part::hessian);
    EXPECT_FALSE(none.poll());
    EXPECT_EQ(reports.size(), 3u);
}

std::string console(qorlab::progress_record& r, double seconds, bool last = false)
{
    char buf[qorlab::kProgressRoom];
    r.seconds = seconds;
    const int n = qorlab::progress_console(r, last, buf);
    EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(buf));
    return std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

TEST(Progress, ConsoleLineWaitsRewritesAtMostTwiceASecondAndIsBlankedOut)
{
    qorlab::progress_record r;
    qorlab::progress_note(&r).stage(stage::turnbull_em, 2000).step(812);
    EXPECT_EQ(console(r, 0.1), "");
    EXPECT_EQ(console(r, 1.9), "");
    EXPECT_EQ(console(r, 2.05), "\rqorlab 2 s: Turnbull EM, update 812/2000");
    EXPECT_EQ(console(r, 2.3), "");   // within 0.5 s of the last line
    qorlab::progress_note(&r).stage(stage::turnbull_refine).round(3).budget(400).step(37)
        .active(215).part(stage_part::hessian_elimination);
    const std::string second = "qorlab 2 s: Turnbull refinement, iteration 37/400, cycle 3, "
                               "215 active, Hessian and elimination";
    EXPECT_EQ(console(r, 2.6), "\r" + second.substr(0, qorlab::kProgressWidth));
    // A shorter line blanks out the rest of the longer one.
    qorlab::progress_note(&r).stage(stage::place);
    const std::string third = "qorlab 1 min 05 s: mass placement";
    EXPECT_EQ(console(r, 65.2),
              "\r" + third + std::string(qorlab::kProgressWidth - third.size(), ' '));
    EXPECT_EQ(console(r, 65.4, true), "\r" + std::string(qorlab::kProgressWidth, ' ') + "\r");
    EXPECT_EQ(console(r, 65.5, true), "");   // nothing left to blank out

    // A wider console takes the whole line.
    qorlab::progress_record wide;
    wide.host.columns = 119;
    qorlab::progress_note(&wide).stage(stage::turnbull_refine).round(3).budget(400).step(37)
        .active(215).part(stage_part::hessian_elimination);
    EXPECT_EQ(console(wide, 2.0), "\r" + second);

    // A call that ends before 2 s leaves nothing.
    qorlab::progress_record quick;
    EXPECT_EQ(console(quick, 1.0), "");
    EXPECT_EQ(console(quick, 1.5, true), "");
}

TEST(Progress, TextNamesEveryStageAndPart)
{
    for (int s = 0; s < static_cast<int>(stage::count); s++)
        EXPECT_GT(std::strlen(qorlab::stage_name(static_cast<stage>(s))), 0u) << s;
    for (int p = 1; p < static_cast<int>(stage_part::count); p++)
        EXPECT_GT(std::strlen(qorlab::part_name(static_cast<stage_part>(p))), 0u) << p;
    EXPECT_STREQ(qorlab::part_name(stage_part::none), "");
    qorlab::progress_record r;
    r.what = stage::mfuture;
    char buf[qorlab::kProgressWidth + 1];
    qorlab::progress_text(r, qorlab::kProgressWidth, buf);
    EXPECT_STREQ(buf, "qorlab 0 s: future-observation tail sums");
    r.done = 3;
    qorlab::progress_text(r, qorlab::kProgressWidth, buf);
    EXPECT_STREQ(buf, "qorlab 0 s: future-observation tail sums, query point 3");
    qorlab::progress_text(r, 6, buf);
    EXPECT_STREQ(buf, "qorlab");
}

} // namespace
