// alloc_fail.h -- forced into every library source of the fuzz build
// (-include): the library's malloc and calloc go through a counter that the
// harness can arm to make one chosen allocation of a call fail, so that the
// paths a routine takes without scratch memory are fuzzed too.  The
// counter is defined in harness.h; nothing changes while it is not armed.
#ifndef QORLAB_FUZZ_ALLOC_FAIL_H
#define QORLAB_FUZZ_ALLOC_FAIL_H

#include <cstddef>
#include <cstdlib>

extern "C" void* qorlab_fuzz_malloc(std::size_t size);
extern "C" void* qorlab_fuzz_calloc(std::size_t count, std::size_t size);

// The library calls std::malloc and std::calloc.
namespace std {
using ::qorlab_fuzz_calloc;
using ::qorlab_fuzz_malloc;
} // namespace std

#define malloc qorlab_fuzz_malloc
#define calloc qorlab_fuzz_calloc

#endif
