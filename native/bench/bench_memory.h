// bench_memory.h -- the peak growth of the resident set during one call,
// for the benchmarks (Linux; 0 elsewhere).
#ifndef QORLAB_BENCH_MEMORY_H
#define QORLAB_BENCH_MEMORY_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qbench {

// Resident-set figures of this process in kB (Linux; 0 elsewhere).
inline long status_kb(const char* name)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::size_t len = std::strlen(name);
    while (std::getline(f, line))
        if (line.compare(0, len, name) == 0)
            return std::atol(line.c_str() + len);
    return 0;
}

// Peak resident growth of one call: the heap is trimmed, the peak reset
// to the current resident set, and the peak read afterwards.
template <class Call>
inline double peak_mb(Call call)
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    const long before = status_kb("VmRSS:");
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    call();
    const long peak = status_kb("VmHWM:");
    return peak > before ? (peak - before) / 1024.0 : 0.0;
}

} // namespace qbench

#endif
