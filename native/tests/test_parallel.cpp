// Thread-count policy, the pool of workers and the stop check.
#include "interval.h"
#include "parallel.h"
#include "test_util.h"
#include "turnbull_samples.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using qt::scoped_env;

TEST(Parallel, DefaultThreadCountFollowsTheEnvironment)
{
    scoped_env a("OMP_THREAD_LIMIT", nullptr), b("OMP_NUM_THREADS", nullptr),
               c("_R_CHECK_LIMIT_CORES_", nullptr), d("QORLAB_THREADS", nullptr),
               e("QORLAB_LOADED_PID", nullptr);
    // The processors this process may use (a mask or a quota may leave
    // fewer than the machine's).
    const int procs = qorlab::thread_allowance(qorlab::host_thread_facts());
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

// The rule on given facts: the allowance is the fewest of the processors,
// the mask and the quota (0: not known); the default is half of it, the
// session's setting is capped by it, "0" and "P%" are taken of it.
TEST(Parallel, TheCountFollowsTheAllowanceOfMaskAndQuota)
{
    scoped_env a("OMP_THREAD_LIMIT", nullptr), b("OMP_NUM_THREADS", nullptr),
               c("_R_CHECK_LIMIT_CORES_", nullptr), e("QORLAB_LOADED_PID", nullptr);
    struct Case {
        int procs, mask, quota;
        const char* setting;   // QORLAB_THREADS, null: unset
        int allowance, count;
    };
    const Case cases[] = {
        {16, 0, 0, nullptr, 16, 8},     {16, 16, 0, nullptr, 16, 8},
        {16, 1, 0, nullptr, 1, 1},      {16, 4, 0, nullptr, 4, 2},
        {16, 4, 0, "0", 4, 4},          {16, 4, 0, "100", 4, 4},
        {16, 4, 0, "3", 4, 3},          {16, 4, 0, "50%", 4, 2},
        {16, 4, 0, "1%", 4, 1},         {16, 0, 3, nullptr, 3, 1},
        {16, 8, 3, "0", 3, 3},          {16, 2, 6, "0", 2, 2},
        {16, 0, 40, nullptr, 16, 8},    {1, 0, 0, nullptr, 1, 1},
        {16, 5, 0, "junk", 5, 2},
    };
    for (const Case& k : cases) {
        qorlab::thread_facts f;
        f.processors = k.procs;
        f.mask = k.mask;
        f.quota = k.quota;
        scoped_env q("QORLAB_THREADS", k.setting);
        const std::string what = std::to_string(k.procs) + "/" + std::to_string(k.mask) + "/" +
                                 std::to_string(k.quota) + " " + (k.setting ? k.setting : "unset");
        EXPECT_EQ(qorlab::thread_allowance(f), k.allowance) << what;
        EXPECT_EQ(qorlab::thread_count_for(f), k.count) << what;
        scoped_env l("OMP_THREAD_LIMIT", "1");
        EXPECT_EQ(qorlab::thread_count_for(f), 1) << what;
    }
}

// The affinity mask of the calling thread, narrowed on a thread of the
// test's own: one processor gives one thread, whatever the setting; two
// give one by default and two for the whole allowance.
TEST(Parallel, TheAffinityMaskBoundsTheCount)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    ASSERT_GE(cpus.size(), 1u);
    EXPECT_EQ(qorlab::affinity_processors(), static_cast<int>(cpus.size()));
    scoped_env a("OMP_THREAD_LIMIT", nullptr), b("OMP_NUM_THREADS", nullptr),
               c("_R_CHECK_LIMIT_CORES_", nullptr), e("QORLAB_LOADED_PID", nullptr),
               d("QORLAB_THREADS", nullptr);
    for (std::size_t k = 1; k <= 2 && k <= cpus.size(); k++) {
        int mask = 0, by_default = 0, whole = 0, many = 0;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < k; i++) CPU_SET(cpus[i], &some);
            if (sched_setaffinity(0, sizeof some, &some) != 0) return;
            mask = qorlab::affinity_processors();
            by_default = qorlab::default_thread_count();
            {
                scoped_env q("QORLAB_THREADS", "0");
                whole = qorlab::default_thread_count();
            }
            scoped_env q("QORLAB_THREADS", "64");
            many = qorlab::default_thread_count();
        }).join();
        const int want = static_cast<int>(k);
        EXPECT_EQ(mask, want);
        EXPECT_EQ(by_default, 1) << k;
        EXPECT_LE(whole, want);   // a cgroup quota may lower it further
        EXPECT_GE(whole, 1);
        EXPECT_EQ(many, whole);
    }
}

// A cgroup tree of the test's own: files written under a temporary
// directory, removed with it.
class fake_cgroups {
public:
    fake_cgroups()
    {
        char tmpl[] = "/tmp/qorlab-cgroup-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root_ = d != nullptr ? d : "";
    }
    ~fake_cgroups()
    {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) std::remove(it->c_str());
        std::remove(root_.c_str());
    }
    fake_cgroups(const fake_cgroups&) = delete;
    fake_cgroups& operator=(const fake_cgroups&) = delete;
    const std::string& root() const { return root_; }
    // Writes `text` to root/relative, making its directories.
    void put(const std::string& relative, const std::string& text)
    {
        std::string path = root_;
        std::size_t at = 0;
        for (;;) {
            const std::size_t slash = relative.find('/', at);
            if (slash == std::string::npos) break;
            path = root_ + "/" + relative.substr(0, slash);
            if (mkdir(path.c_str(), 0700) == 0) made_.push_back(path);
            at = slash + 1;
        }
        path = root_ + "/" + relative;
        std::ofstream(path) << text;
        made_.push_back(path);
    }

private:
    std::string root_;
    std::vector<std::string> made_;
};

// The quota as the cgroup files give it: v2's cpu.max and v1's
// cfs_quota_us over cfs_period_us, rounded up; the smallest along the
// path to the root; a path that exists only in part (a container's own
// cgroup at the mount point); v2 beside v1 under unified/; lines of other
// controllers and broken lines ignored.
TEST(Parallel, TheCgroupQuotaIsReadFromTheTree)
{
    struct File {
        const char* path;
        const char* text;
    };
    struct Case {
        const char* self;   // the process's /proc/self/cgroup
        std::vector<File> files;
        int want;
    };
    const Case cases[] = {
        {"0::/a/b\n", {{"a/b/cpu.max", "150000 100000\n"}}, 2},
        {"0::/a/b\n", {{"a/b/cpu.max", "max 100000\n"}}, 0},
        {"0::/a/b\n", {{"a/b/cpu.max", "200000 100000\n"}, {"a/cpu.max", "50000 100000\n"}}, 1},
        {"0::/a/b\n", {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "300000 100000\n"}}, 3},
        {"0::/\n", {{"cpu.max", "400000 100000\n"}}, 4},
        {"0::/host/path\n", {{"cpu.max", "250000 100000\n"}}, 3},   // container: only the root
        {"0::/a\n", {{"unified/a/cpu.max", "100001 100000\n"}}, 2},
        {"4:cpu,cpuacct:/x\n",
         {{"cpu,cpuacct/x/cpu.cfs_quota_us", "250000\n"},
          {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
         3},
        {"4:cpuacct,cpu:/x\n",
         {{"cpu/x/cpu.cfs_quota_us", "100000\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}}, 1},
        {"4:cpu,cpuacct:/x\n",
         {{"cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"},
          {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
         0},
        {"9:memory:/x\n4:cpuset:/x\n",
         {{"memory/x/cpu.cfs_quota_us", "100000\n"}, {"memory/x/cpu.cfs_period_us", "100000\n"}},
         0},
        {"4:cpu:/x\n0::/x\n",
         {{"cpu/x/cpu.cfs_quota_us", "500000\n"},
          {"cpu/x/cpu.cfs_period_us", "100000\n"},
          {"x/cpu.max", "300000 100000\n"}},
         3},
        {"garbage\n::\n7:cpu\n0::relative\n", {{"cpu.max", "100000 100000\n"}}, 0},
        {"0::/a\n", {{"a/cpu.max", "\n"}}, 0},
        {"0::/a\n", {{"a/cpu.max", "0 100000\n"}}, 0},
        {"", {}, 0},
    };
    int k = 0;
    for (const Case& c : cases) {
        fake_cgroups tree;
        ASSERT_FALSE(tree.root().empty());
        tree.put("self", c.self);
        for (const File& f : c.files) tree.put(f.path, f.text);
        const std::string self = tree.root() + "/self";
        EXPECT_EQ(qorlab::cgroup_processors(self.c_str(), tree.root().c_str()), c.want)
            << "case " << k;
        k++;
    }
    EXPECT_EQ(qorlab::cgroup_processors("/nonexistent/cgroup", "/nonexistent"), 0);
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

// The threads of this process (Linux: the entries of /proc/self/task).
int process_threads()
{
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// Turnbull estimates one after another on teams of 8, 2, 3 and 8 threads,
// twice: the first team of 8 starts the pool's 7 workers, every
// later call runs on the same ones (the process gains no thread), and every
// estimate has the one-thread estimate's bits.
TEST(Team, ThePoolServesCallAfterCallWithTheSameBits)
{
    const int n = 1000;
    std::vector<double> left, right;
    qt::inspection_sample(n, qt::inspection_seed(n), left, right);
    auto estimate = [&](int threads) {
        std::vector<double> tl(n), tr(n), tm(n);
        qorlab::worker_team crew(threads);
        crew.set_adapt(false);
        qorlab::run_control ctl;
        ctl.threads = threads;
        ctl.workers = &crew;
        const qorlab::counted c = qorlab::turnbull(n, left.data(), right.data(), 20000, 1e-13,
                                                   tl.data(), tr.data(), tm.data(), ctl);
        tl.resize(c.count);
        tr.resize(c.count);
        tm.resize(c.count);
        return std::vector<std::vector<double>>{tl, tr, tm};
    };
    auto same_bits = [](const std::vector<std::vector<double>>& a,
                        const std::vector<std::vector<double>>& b) {
        for (int k = 0; k < 3; k++)
            if (a[k].size() != b[k].size() ||
                std::memcmp(a[k].data(), b[k].data(), a[k].size() * sizeof(double)) != 0)
                return false;
        return true;
    };
    const auto one = estimate(1);
    ASSERT_GT(one[2].size(), 10u);
    const int before = process_threads();
    int pool = -1;
    for (int round = 0; round < 2; round++)
        for (int threads : {8, 2, 3, 8}) {
            EXPECT_TRUE(same_bits(estimate(threads), one)) << round << " " << threads;
            const int now = process_threads();
            if (pool < 0) pool = now;
            if (before > 0) {
                EXPECT_EQ(now, pool) << round << " " << threads;
            }
        }
#ifndef QT_TSAN   // the sanitizer starts a thread of its own meanwhile
    if (before > 0) {
        EXPECT_EQ(pool, before + 7);
    }
#endif
}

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
