// host_stub.cpp -- the host side of user interrupts and progress for the
// native suite and the fuzz targets.
//
// The package takes these from R (init.cpp).  Here no interrupt is ever
// pending; tests that exercise stopping construct a stop_check with a poll
// function of their own, or call stop_check::request().  Every progress
// report is made into the text and the console line that R would show (and
// dropped), so that the records of every routine go through that code
// under the sanitizers, and then handed to the test's watch_progress when
// it has one (host_stub.h).
#include "host_stub.h"
#include "parallel.h"

namespace qorlab {
bool host_interrupt_pending() { return false; }
void host_raise_interrupt() {}

void host_progress(progress_record& record, bool last)
{
    char line[kProgressRoom];
    progress_text(record, kProgressMostWidth, line);
    progress_console(record, last, line);
    if (watch_progress != nullptr) watch_progress(record, last);
}
} // namespace qorlab
