// parallel.cpp -- the thread-count policy of the registered routines.
#include "fp_env.h"
#include "parallel.h"

#include <cstdlib>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace qorlab {
namespace {

// A positive integer at the start of the variable's value, else 0
// ("4", "4,2" as OpenMP's nested lists; "", "abc", "0", "-1" give 0).
int env_count(const char* name)
{
    const char* s = std::getenv(name);
    if (s == nullptr) return 0;
    int v = 0;   // at most 10 * 2^20 + 9
    for (; *s == ' '; ++s) {}
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > 1 << 20) return 1 << 20;
    }
    return static_cast<int>(v);
}

bool env_set(const char* name)
{
    const char* s = std::getenv(name);
    if (s == nullptr || *s == '\0') return false;
    // R CMD check writes TRUE/true; anything but an explicit false counts.
    return !(s[0] == 'f' || s[0] == 'F' || (s[0] == '0' && s[1] == '\0'));
}

} // namespace

int usable_threads(int wanted)
{
#ifdef _OPENMP
    if (wanted < 1) return 1;
    const int limit = omp_get_thread_limit();   // OMP_THREAD_LIMIT at start-up
    return wanted < limit ? wanted : (limit < 1 ? 1 : limit);
#else
    (void)wanted;
    return 1;
#endif
}

int default_thread_count()
{
#ifdef _OPENMP
    int n = omp_get_num_procs() / 2;
    if (n < 1) n = 1;
    const int limit = env_count("OMP_THREAD_LIMIT");
    if (limit > 0 && limit < n) n = limit;
    const int num = env_count("OMP_NUM_THREADS");
    if (num > 0 && num < n) n = num;
    if (env_set("_R_CHECK_LIMIT_CORES_") && n > 2) n = 2;
    // The runtime's own default: OMP_NUM_THREADS as it was at start-up, or
    // 1 in a process forked from R (init.cpp).
    const int max = omp_get_max_threads();
    if (max >= 1 && max < n) n = max;
    return usable_threads(n);
#else
    return 1;
#endif
}

} // namespace qorlab
