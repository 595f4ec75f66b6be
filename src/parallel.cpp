// parallel.cpp -- the thread-count policy of the registered routines.
#include "fp_env.h"
#include "parallel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif

namespace qorlab {
namespace {

// A team larger than this is never asked for.
const int kMostThreads = 1 << 10;

// A non-negative integer at the start of the variable's value (after
// spaces), with what follows it; -1 when there is none ("4", "4,2" as
// OpenMP's nested lists, "50%"; "", "abc", "-1" give -1).
int env_number(const char* name, const char** rest = nullptr)
{
    const char* s = std::getenv(name);
    if (s == nullptr) return -1;
    for (; *s == ' '; ++s) {}
    if (!(*s >= '0' && *s <= '9')) return -1;
    int v = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        if (v <= kMostThreads) v = v * 10 + (*s - '0');
    if (rest != nullptr) *rest = s;
    return v > kMostThreads ? kMostThreads + 1 : v;
}

// A positive count from the variable, else 0.
int env_count(const char* name)
{
    const int v = env_number(name);
    return v > 0 ? v : 0;
}

bool env_set(const char* name)
{
    const char* s = std::getenv(name);
    if (s == nullptr || *s == '\0') return false;
    // R CMD check writes TRUE/true; anything but an explicit false counts.
    return !(s[0] == 'f' || s[0] == 'F' || (s[0] == '0' && s[1] == '\0'));
}

int processors()
{
    const int n = online_processors();
    return n > kMostThreads ? kMostThreads : n;
}

// The first line of a small file, without its newline; false when it
// cannot be read.
bool read_line(const std::string& path, char* buf, int room)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    const bool ok = std::fgets(buf, room, f) != nullptr;
    std::fclose(f);
    if (ok) buf[std::strcspn(buf, "\n")] = '\0';
    return ok;
}

// A whole number at the start of s (after spaces), with what follows it;
// false when there is none.  "max" and negative numbers are not numbers.
bool leading_number(const char*& s, long long& v)
{
    for (; *s == ' '; ++s) {}
    if (!(*s >= '0' && *s <= '9')) return false;
    v = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        if (v < (1LL << 50)) v = v * 10 + (*s - '0');
    return true;
}

// Processors' worth of a quota of `quota` microseconds per `period`,
// rounded up (at least 1); 0 when there is no quota.
int quota_processors(long long quota, long long period)
{
    if (quota <= 0 || period <= 0) return 0;
    const long long n = (quota + period - 1) / period;
    return n < 1 ? 1 : n > kMostThreads ? kMostThreads : static_cast<int>(n);
}

// The quota of one cgroup directory (0: none): cgroup v2's cpu.max
// ("max 100000" or "150000 100000"), else v1's cpu.cfs_quota_us (-1: none)
// over cpu.cfs_period_us.
int directory_quota(const std::string& dir)
{
    char buf[128];
    long long quota = 0, period = 0;
    if (read_line(dir + "/cpu.max", buf, sizeof buf)) {
        const char* s = buf;
        if (!leading_number(s, quota)) return 0;   // "max": no quota
        return leading_number(s, period) ? quota_processors(quota, period) : 0;
    }
    const char* s = buf;
    if (!read_line(dir + "/cpu.cfs_quota_us", buf, sizeof buf) || !leading_number(s, quota))
        return 0;
    s = buf;
    if (!read_line(dir + "/cpu.cfs_period_us", buf, sizeof buf) || !leading_number(s, period))
        return 0;
    return quota_processors(quota, period);
}

// The smallest quota of a cgroup and its ancestors under `mount` (0: none).
// A container may see its own cgroup at the mount point while
// /proc/self/cgroup names it by the host's path: the ancestors that do not
// exist under the mount are skipped and the mount point itself is read.
int path_quota(const std::string& mount, std::string path)
{
    int best = 0;
    for (;;) {
        const int q = directory_quota(mount + path);
        if (q > 0 && (best == 0 || q < best)) best = q;
        const std::size_t slash = path.find_last_of('/');
        if (path.empty() || slash == std::string::npos) break;
        path.erase(slash);
    }
    return best;
}

} // namespace

int affinity_processors()
{
#ifdef __linux__
    // A mask of up to 1024 processors first, then larger ones as the
    // kernel asks for them (EINVAL: the mask is too small).
    for (int cpus = 1024; cpus <= (1 << 16); cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return n;
        if (errno != EINVAL) return 0;
    }
#endif
    return 0;
}

int cgroup_processors(const char* self_cgroup, const char* root)
{
    std::FILE* f = std::fopen(self_cgroup, "r");
    if (f == nullptr) return 0;
    int best = 0;
    char line[4096];
    const std::string top(root);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        // "hierarchy:controllers:path"; v2's line is "0::path".
        char* c1 = std::strchr(line, ':');
        char* c2 = c1 != nullptr ? std::strchr(c1 + 1, ':') : nullptr;
        if (c2 == nullptr || c2[1] != '/') continue;
        const std::string controllers(c1 + 1, c2);
        std::string path(c2 + 1);
        if (path == "/") path.clear();
        int q = 0;
        if (controllers.empty()) {
            // v2: mounted at the root, or beside v1 hierarchies at unified/
            q = path_quota(top, path);
            if (q == 0) q = path_quota(top + "/unified", path);
        } else {
            bool cpu = false;
            for (std::size_t a = 0; a <= controllers.size();) {
                std::size_t b = controllers.find(',', a);
                if (b == std::string::npos) b = controllers.size();
                cpu = cpu || controllers.compare(a, b - a, "cpu") == 0;
                a = b + 1;
            }
            if (!cpu) continue;
            // v1: the hierarchy's directory is named by its controllers
            // ("cpu,cpuacct"), usually with a link "cpu" beside it.
            q = path_quota(top + "/" + controllers, path);
            if (q == 0) q = path_quota(top + "/cpu", path);
        }
        if (q > 0 && (best == 0 || q < best)) best = q;
    }
    std::fclose(f);
    return best;
}

thread_facts host_thread_facts()
{
    thread_facts f;
    f.processors = processors();
    f.mask = affinity_processors();
#ifdef __linux__
    // The cgroup reader builds its paths in std::string, which throws when
    // memory runs out; this runs at the start of every routine, where no
    // exception may leave, so a failed read is an unknown quota.
    try {
        f.quota = cgroup_processors("/proc/self/cgroup", "/sys/fs/cgroup");
    } catch (...) {
        f.quota = 0;
    }
#endif
    return f;
}

int thread_allowance(const thread_facts& f)
{
    int n = f.processors < 1 ? 1 : f.processors;
    if (f.mask > 0 && f.mask < n) n = f.mask;
    if (f.quota > 0 && f.quota < n) n = f.quota;
    return n > kMostThreads ? kMostThreads : n;
}

namespace {

// True in a process forked from the one that loaded the library: the
// registration (init.cpp) leaves the loading process's id in
// QORLAB_LOADED_PID, which a forked child inherits.
bool forked_child()
{
#ifdef _WIN32
    return false;
#else
    const char* s = std::getenv("QORLAB_LOADED_PID");
    if (s == nullptr || *s == '\0') return false;
    char* end = nullptr;
    const long pid = std::strtol(s, &end, 10);
    return *end == '\0' && pid > 0 && pid != static_cast<long>(getpid());
#endif
}

} // namespace

int usable_threads(int wanted)
{
#ifdef QORLAB_NO_THREADS
    (void)wanted;
    return 1;
#else
    if (wanted < 1) return 1;
    if (wanted > kMostThreads) wanted = kMostThreads;
    const int limit = env_count("OMP_THREAD_LIMIT");
    return limit > 0 && limit < wanted ? limit : wanted;
#endif
}

int thread_count_for(const thread_facts& facts)
{
    const int allowance = thread_allowance(facts);
    int n;
    const char* rest = nullptr;
    const int chosen = env_number("QORLAB_THREADS", &rest);
    if (chosen >= 0) {
        if (*rest == '%')
            n = static_cast<int>(static_cast<long long>(allowance) * (chosen > 100 ? 100 : chosen) /
                                 100);
        else
            n = chosen == 0 ? allowance : chosen;
    } else {
        n = allowance / 2;
        const int num = env_count("OMP_NUM_THREADS");
        if (num > 0 && num < n) n = num;
    }
    if (n < 1) n = 1;
    if (n > allowance) n = allowance;
    if (env_set("_R_CHECK_LIMIT_CORES_") && n > 2) n = 2;
    if (forked_child()) n = 1;
    return usable_threads(n);
}

int default_thread_count() { return thread_count_for(host_thread_facts()); }

} // namespace qorlab
