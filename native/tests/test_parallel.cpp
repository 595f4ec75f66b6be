// Thread-count policy and the stop check.
#include "parallel.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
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
