// Thread-count policy and the stop check.
#include "parallel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Sets or clears an environment variable for the lifetime of the object.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~scoped_env() { if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_); }
private:
    const char* name_;
    bool had_;
    std::string old_;
};

TEST(Parallel, DefaultThreadCountFollowsTheEnvironment)
{
    scoped_env a("OMP_THREAD_LIMIT", nullptr), b("OMP_NUM_THREADS", nullptr),
               c("_R_CHECK_LIMIT_CORES_", nullptr);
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
