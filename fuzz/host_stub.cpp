// host_stub.cpp -- the host side of user interrupts for the fuzz targets.
//
// The package takes these from R (init.cpp).  Here no interrupt is ever
// pending; tests that exercise stopping construct a stop_check with a poll
// function of their own, or call stop_check::request().
#include "parallel.h"

namespace qorlab {
bool host_interrupt_pending() { return false; }
void host_raise_interrupt() {}
} // namespace qorlab
