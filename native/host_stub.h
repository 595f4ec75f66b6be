// host_stub.h -- what the native suite's host side lets a test watch.
//
// The stub's progress hook hands every report to watch_progress when a
// test program defines that function (a weak reference: the benchmarks,
// which define none, link without it).  Each report comes on the calling
// thread of the routine, the last one with `last` set.
#ifndef QORLAB_HOST_STUB_H
#define QORLAB_HOST_STUB_H

#include "progress.h"

namespace qorlab {
void watch_progress(const progress_record& record, bool last) __attribute__((weak));
} // namespace qorlab

#endif
