// Thread-count policy and the stop check.
#include "parallel.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using qt::scoped_env;

TEST(Parallel, DefaultThreadCountFollowsTheEnvironment)
{
    scoped_env a("OMP_THREAD_LIMIT", nullptr), b("OMP_NUM_THREADS", nullptr),
               c("_R_CHECK_LIMIT_CORES_", nullptr), d("QORLAB_THREADS", nullptr),
               e("QORLAB_LOADED_PID", nullptr);
    const int procs = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    const int base = qorlab::default_thread_count();
    EXPECT_GE(base, 1);
    {
        scoped_env n("OMP_NUM_THREADS", "1");
        EXPECT_EQ(qorlab::default_thread_count(), 1);
    }
    {
        scoped_env n("OMP_NUM_THREADS", "1,4");   // a nested list: its first entry
        EXPECT_EQ(qorlab::default_thread_count(), 1);
    }
    {
        scoped_env l("OMP_THREAD_LIMIT", "1");
        EXPECT_EQ(qorlab::default_thread_count(), 1);
    }
    {
        scoped_env n("OMP_NUM_THREADS", "100000");   // never above the default
        EXPECT_EQ(qorlab::default_thread_count(), base);
    }
    for (const char* junk : {"", "abc", "0", "-3"}) {
        scoped_env n("OMP_NUM_THREADS", junk);
        EXPECT_EQ(qorlab::default_thread_count(), base) << '"' << junk << '"';
    }
    {
        scoped_env r("_R_CHECK_LIMIT_CORES_", "TRUE");
        EXPECT_LE(qorlab::default_thread_count(), 2);
        EXPECT_GE(qorlab::default_thread_count(), 1);
    }
    EXPECT_EQ(qorlab::usable_threads(0), 1);
    EXPECT_EQ(qorlab::usable_threads(-5), 1);
    // The session's own choice (qorlab_threads() in R) may go above the
    // default, up to every processor, but never above the hard caps.
    struct Chosen {
        const char* value;
        int want;
    };
    const Chosen chosen[] = {{"1", 1}, {"0", procs}, {"100000", procs}, {"100%", procs},
                             {"1%", 1}, {"50%", procs / 2 > 0 ? procs / 2 : 1},
                             {"junk", 1}};   // junk: not set, so OMP_NUM_THREADS = 1 counts
    for (const Chosen& ch : chosen) {
        scoped_env q("QORLAB_THREADS", ch.value), n("OMP_NUM_THREADS", "1");
        EXPECT_EQ(qorlab::default_thread_count(), ch.want) << ch.value;
        scoped_env l("OMP_THREAD_LIMIT", "1");
        EXPECT_EQ(qorlab::default_thread_count(), 1) << ch.value;
    }
    {
        scoped_env q("QORLAB_THREADS", "0"), r("_R_CHECK_LIMIT_CORES_", "true");
        EXPECT_EQ(qorlab::default_thread_count(), procs < 2 ? procs : 2);
    }
    {
        // A process forked from the one that loaded the library: one thread.
        scoped_env q("QORLAB_THREADS", "0");
        const std::string self = std::to_string(static_cast<long>(getpid()));
        const std::string other = std::to_string(static_cast<long>(getpid()) + 1);
        scoped_env p1("QORLAB_LOADED_PID", self.c_str());
        EXPECT_EQ(qorlab::default_thread_count(), procs);
        scoped_env p2("QORLAB_LOADED_PID", other.c_str());
        EXPECT_EQ(qorlab::default_thread_count(), 1);
    }
}

// Regions of the team: every element of a claimed fold is taken exactly
// once, a barrier holds every thread until all have arrived, an elastic
// region runs with whichever workers join; a team whose workers cannot be
// started runs everything on the calling thread; the test hooks' delays
// change none of it.
TEST(Team, RegionsClaimEveryChunkOnceAndMeetAtBarriers)
{
    for (int starts : {-1, 0, 2})
        for (double delay : {0.0, 1e-4}) {
            qorlab::worker_team crew(6);
            crew.set_adapt(false);
            crew.limit_starts_for_tests(starts);
            crew.delay_for_tests(1, delay);
            const int len = 1000;
            std::vector<std::atomic<int>> hits(len);
            for (int rep = 0; rep < 20; rep++) {
                for (auto& h : hits) h.store(0);
                std::atomic<int> next{0}, arrived{0}, late{0};
                const int nt = crew.run(6, [&](int t, int n) {
                    qorlab::claim_chunks(next, len, 7, [&](int a, int b) {
                        for (int x = a; x < b; x++) hits[x].fetch_add(1);
                    });
                    arrived.fetch_add(1);
                    crew.barrier(t, n);
                    if (arrived.load() != n) late.fetch_add(1);
                });
                EXPECT_EQ(nt, starts < 0 ? 6 : starts + 1);
                EXPECT_EQ(late.load(), 0);
                for (int x = 0; x < len; x++) ASSERT_EQ(hits[x].load(), 1) << x;
                std::atomic<int> next2{0};
                const int took = crew.run_elastic(6, [&](int t, int n) {
                    EXPECT_LT(t, n);
                    qorlab::claim_chunks(next2, len, 3, [&](int a, int b) {
                        for (int x = a; x < b; x++) hits[x].fetch_add(1);
                    });
                });
                EXPECT_GE(took, 1);
                EXPECT_LE(took, nt);
                for (int x = 0; x < len; x++) ASSERT_EQ(hits[x].load(), 2) << x;
            }
            EXPECT_EQ(crew.threads(), starts < 0 ? 6 : starts + 1);
        }
}

// Sums of the squares of 0 .. len-1 by claimed chunks on `crew`, region
// after region; true when every region gave the serial sum.
bool regions_add_up(qorlab::worker_team& crew, int T, int regions)
{
    const int len = 5000;
    long long want = 0;
    for (long long x = 0; x < len; x++) want += x * x;
    for (int r = 0; r < regions; r++) {
        std::atomic<long long> sum{0};
        std::atomic<int> next{0};
        auto body = [&](int, int) {
            qorlab::claim_chunks(next, len, 64, [&](int a, int b) {
                long long s = 0;
                for (long long x = a; x < b; x++) s += x * x;
                sum.fetch_add(s);
            });
        };
        if (r % 2 == 0) crew.run(T, body); else crew.run_elastic(T, body);
        if (sum.load() != want) return false;
    }
    return true;
}

// The workers outlive the team that started them (the pool): teams one
// after another, of growing and shrinking sizes, and teams at the same
// time on several threads of the program (all but one of which find the
// pool lent and use crews of their own) all compute every region right.
TEST(Team, TeamsOneAfterAnotherAndAtOnceShareOrMakeTheirCrews)
{
    for (int most : {3, 8, 2, 6, 1, 8}) {
        qorlab::worker_team crew(most);
        crew.set_adapt(false);
        EXPECT_TRUE(regions_add_up(crew, most, 30)) << most;
        EXPECT_EQ(crew.threads(), most);
    }
    std::vector<std::thread> calls;
    std::atomic<int> good{0};
    for (int c = 0; c < 4; c++)
        calls.emplace_back([&good, c] {
            for (int rep = 0; rep < 10; rep++) {
                qorlab::worker_team crew(2 + (c + rep) % 4);
                crew.set_adapt(false);
                if (regions_add_up(crew, 8, 10)) good.fetch_add(1);
            }
        });
    for (auto& th : calls) th.join();
    EXPECT_EQ(good.load(), 40);
}

#if defined(__SANITIZE_THREAD__)
#define QT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QT_TSAN 1
#endif
#endif

// ThreadSanitizer cannot start threads in a process forked from one that
// has threads, so the sanitized build leaves this test out.
#ifndef QT_TSAN
// In a process forked from one whose pool has running workers, those
// workers do not exist: a team there must neither wait for them nor join
// them when the process ends (exit runs the static destructors).
[[noreturn]] void teams_in_a_forked_child()
{
    bool ok = true;
    for (int most : {4, 8}) {
        qorlab::worker_team crew(most);
        crew.set_adapt(false);
        ok = ok && regions_add_up(crew, most, 20) && crew.threads() == most;
    }
    std::exit(ok ? 0 : 1);
}

TEST(Team, AForkedChildMakesItsOwnWorkers)
{
    {
        qorlab::worker_team crew(8);
        crew.set_adapt(false);
        ASSERT_TRUE(regions_add_up(crew, 8, 5));   // the pool now has 7 workers
    }
    EXPECT_EXIT(teams_in_a_forked_child(), ::testing::ExitedWithCode(0), "");
    qorlab::worker_team crew(8);   // and the parent's pool still serves
    EXPECT_TRUE(regions_add_up(crew, 8, 5));
}
#endif

// The adaptation rule, one judged epoch (wait, work, largest team) at a
// time: a team that waits more than it works goes on with half its
// threads; once the hold is over it tries more (two
// from one thread, then twice as many while waits stay below a third of
// the work, up to its most); a growth that does not make a quarter more
// threads busy is undone and doubles the hold.  Without adaptation
// nothing changes.
TEST(Team, TheAdaptationShrinksWhenWaitsWinAndGrowsBackAfterAHold)
{
    // The checks that a hold is not yet over are made only when this
    // thread was not kept off its processor for that long meanwhile.
    const double hold = qorlab::worker_team::kHoldSeconds;
    auto sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    qorlab::worker_team crew(8);
    crew.spare_for_tests(64);   // a machine with processors to spare
    EXPECT_EQ(crew.threads(), 8);
    crew.judge_for_tests(0.4, 1.0, 8);   // waits below work, above a third: no change
    EXPECT_EQ(crew.threads(), 8);
    double t0 = qorlab::team_clock();
    crew.judge_for_tests(6.0, 4.0, 8);   // waits win: half the threads
    EXPECT_EQ(crew.threads(), 4);
    crew.judge_for_tests(0.1, 1.0, 4);   // the hold is not over: no growth
    if (qorlab::team_clock() - t0 < hold) { EXPECT_EQ(crew.threads(), 4); }
    crew.judge_for_tests(9.0, 1.0, 4);
    EXPECT_EQ(crew.threads(), 2);
    t0 = qorlab::team_clock();
    crew.judge_for_tests(9.0, 1.0, 2);
    if (qorlab::team_clock() - t0 < hold) { EXPECT_EQ(crew.threads(), 1); }
    sleep(1.5 * hold);
    EXPECT_EQ(crew.threads(), 2);        // the hold is over: two threads again
    EXPECT_EQ(crew.growths(), 1);
    t0 = qorlab::team_clock();
    crew.judge_for_tests(3.0, 1.0, 2);   // 0.5 busy, not 1.25: back to one, twice the hold
    EXPECT_EQ(crew.threads(), 1);
    sleep(1.5 * hold);
    if (qorlab::team_clock() - t0 < 2.0 * hold) { EXPECT_EQ(crew.threads(), 1); }
    sleep(hold);
    EXPECT_EQ(crew.threads(), 2);
    crew.judge_for_tests(0.1, 1.0, 2);   // the growth held, and waits are low: 4
    EXPECT_EQ(crew.threads(), 4);
    crew.judge_for_tests(0.1, 1.0, 3);   // a smaller region says nothing of four
    EXPECT_EQ(crew.threads(), 4);
    crew.judge_for_tests(0.1, 1.0, 4);
    EXPECT_EQ(crew.threads(), 8);
    crew.judge_for_tests(0.0, 1.0, 8);   // never above the most
    EXPECT_EQ(crew.threads(), 8);
    EXPECT_EQ(crew.growths(), 4);

    qorlab::worker_team slow(8);
    slow.spare_for_tests(64);
    slow.judge_for_tests(6.0, 4.0, 8);
    ASSERT_EQ(slow.threads(), 4);
    sleep(1.5 * hold);
    slow.judge_for_tests(0.1, 1.0, 4);   // the hold is over: 8
    ASSERT_EQ(slow.threads(), 8);
    t0 = qorlab::team_clock();
    slow.judge_for_tests(1.0, 1.5, 8);   // 4.8 busy, not 5: back to 4
    EXPECT_EQ(slow.threads(), 4);
    sleep(1.5 * hold);
    slow.judge_for_tests(0.1, 1.0, 4);   // the hold is now twice as long
    if (qorlab::team_clock() - t0 < 2.0 * hold) { EXPECT_EQ(slow.threads(), 4); }

    qorlab::worker_team fixed(8);
    fixed.set_adapt(false);
    fixed.judge_for_tests(9.0, 1.0, 8);
    sleep(1.5 * hold);
    EXPECT_EQ(fixed.threads(), 8);
    qorlab::worker_team one(1);
    one.judge_for_tests(9.0, 1.0, 1);
    sleep(1.5 * hold);
    EXPECT_EQ(one.threads(), 1);
}

// A team never takes more threads than the machine's other work leaves
// processors for: its first region has at most that many, a growth stops
// there, and with none to spare a team on one thread stays on it after the
// hold.  Without adaptation the count is left alone.
TEST(Team, TheAdaptationTakesNoMoreThreadsThanTheMachineSpares)
{
    const double hold = qorlab::worker_team::kHoldSeconds;
    auto sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    auto first_region = [](qorlab::worker_team& crew) {
        return crew.run(8, [](int, int) {});
    };
    qorlab::worker_team three(8);
    three.spare_for_tests(3);
    EXPECT_EQ(first_region(three), 3);
    EXPECT_EQ(three.threads(), 3);
    sleep(1.5 * hold);
    three.judge_for_tests(0.1, 1.0, 3);   // low waits after the hold, but no spare processor
    EXPECT_EQ(three.threads(), 3);
    EXPECT_EQ(three.growths(), 0);
    three.judge_for_tests(6.0, 4.0, 3);
    EXPECT_EQ(three.threads(), 1);
    three.spare_for_tests(5);
    sleep(1.5 * hold);
    EXPECT_EQ(three.threads(), 2);        // a second processor is free again
    three.judge_for_tests(0.1, 1.0, 2);   // the growth held: twice, up to the five spare
    EXPECT_EQ(three.threads(), 4);
    three.judge_for_tests(0.1, 1.0, 4);
    EXPECT_EQ(three.threads(), 5);

    qorlab::worker_team busy(8);
    busy.spare_for_tests(1);
    EXPECT_EQ(first_region(busy), 1);
    sleep(1.5 * hold);
    EXPECT_EQ(busy.threads(), 1);
    EXPECT_EQ(busy.growths(), 0);

    qorlab::worker_team fixed(8);
    fixed.set_adapt(false);
    fixed.spare_for_tests(1);
    EXPECT_EQ(first_region(fixed), 8);
}

#ifdef __linux__
// The count of spare processors comes from the system: with as many
// threads of this process spinning as there are processors, none is spare,
// and a new team's first region runs on the calling thread alone.
TEST(Team, AMachineWithoutSpareProcessorsGetsOneThread)
{
    const int procs = qorlab::online_processors();
    std::atomic<bool> stop{false};
    std::atomic<int> spinning{0};
    std::vector<std::thread> spinners;
    for (int i = 0; i < procs; i++)
        spinners.emplace_back([&] {
            spinning.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) {}
        });
    while (spinning.load() < procs) std::this_thread::yield();
    int nt = 0;
    {
        qorlab::worker_team crew(4);
        nt = crew.run(4, [](int, int) {});
    }
    stop.store(true);
    for (std::thread& th : spinners) th.join();
    EXPECT_EQ(nt, 1);
}
#endif

int polls = 0;
bool yes_on_second_poll() { return ++polls >= 2; }

TEST(Parallel, StopCheckPollsTheHostSparinglyAndStaysStopped)
{
    qorlab::stop_check never;
    EXPECT_FALSE(never.poll());
    EXPECT_FALSE(never.stopped());
    never.request();
    EXPECT_TRUE(never.poll());

    polls = 0;
    qorlab::stop_check sc(&yes_on_second_poll);
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(sc.poll());   // well within 0.1 s
    EXPECT_EQ(polls, 0);

    qorlab::run_control rc;
    EXPECT_FALSE(rc.poll());
    EXPECT_FALSE(rc.stopped());
}

} // namespace
