// parallel.cpp -- the thread-count policy of the registered routines.
#include "fp_env.h"
#include "parallel.h"

#include <cstdlib>

#ifndef _WIN32
#include <unistd.h>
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

int default_thread_count()
{
    const int procs = processors();
    int n;
    const char* rest = nullptr;
    const int chosen = env_number("QORLAB_THREADS", &rest);
    if (chosen >= 0) {
        if (*rest == '%')
            n = static_cast<int>(static_cast<long long>(procs) * (chosen > 100 ? 100 : chosen) / 100);
        else
            n = chosen == 0 ? procs : chosen;
    } else {
        n = procs / 2;
        const int num = env_count("OMP_NUM_THREADS");
        if (num > 0 && num < n) n = num;
    }
    if (n < 1) n = 1;
    if (n > procs) n = procs;
    if (env_set("_R_CHECK_LIMIT_CORES_") && n > 2) n = 2;
    if (forked_child()) n = 1;
    return usable_threads(n);
}

} // namespace qorlab
