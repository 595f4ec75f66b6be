// address_limit.h -- for tests that run in a forked child (EXPECT_EXIT):
// limits the child's address space to what it uses now plus `extra` bytes,
// so that large allocations, or the stacks of new threads, are refused.
// Linux only (reads /proc/self/statm); not for sanitized builds, whose
// shadow memory needs far more address space than the limit leaves.
#ifndef QORLAB_ADDRESS_LIMIT_H
#define QORLAB_ADDRESS_LIMIT_H

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace qt {

inline void limit_address_space(std::size_t extra)
{
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                        static_cast<rlim_t>(extra);
    struct rlimit lim;
    lim.rlim_cur = room;
    lim.rlim_max = room;
    setrlimit(RLIMIT_AS, &lim);
}

} // namespace qt

#endif
