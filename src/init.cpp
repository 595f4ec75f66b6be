// init.cpp -- registration of the .C routines with R.
//
// R calls R_init_qorlab once after loading the library.  It registers the
// routine table below and turns off the lookup of unregistered symbols, so
// that R reaches the library only through these names.  The table is the
// package's native interface on one page: registered name, function,
// number of arguments (deduced from the prototype); no argument types are
// declared.
//
// It also holds the host side of user interrupts (parallel.h), the only
// other place where the library meets R: the core asks whether an interrupt
// is pending without unwinding anything, and a registered routine whose
// core stopped hands the interrupt back to R once nothing of C++ is alive;
// and the host side of progress: the console line of a long call.
#include "fp_env.h"
#include "parallel.h"
#include "qorlab.h"

#include <R_ext/Print.h>
#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>   // declares R_interrupts_pending
#include <R_ext/Rdynload.h>
#include <R_ext/Utils.h>
#include <R_ext/Visibility.h>

#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// The number of arguments of a routine, deduced from its prototype in
// qorlab.h.
template <class R, class... A>
constexpr int arg_count(R (*)(A...))
{
    return static_cast<int>(sizeof...(A));
}

#define ROUTINE(name) { #name, reinterpret_cast<DL_FUNC>(&name), arg_count(&name), nullptr }

const R_CMethodDef c_routines[] = {
    ROUTINE(C_qor_bern),
    ROUTINE(C_qor_mfuture),
    ROUTINE(C_qor_untie),
    ROUTINE(C_qor_share),
    ROUTINE(C_qor_place),
    ROUTINE(C_qor_mbounds),
    ROUTINE(C_qor_turnbull),
    ROUTINE(C_qor_bounds),
    ROUTINE(C_qor_rc),
    ROUTINE(C_qor_twolevel),
    { nullptr, nullptr, 0, nullptr }
};

#undef ROUTINE

} // namespace

namespace qorlab {

// R's SIGINT handler sets R_interrupts_pending; reading it consumes nothing,
// so the interrupt is still pending when the routine hands it back.  While
// R has interrupts suspended the core is not stopped: R_CheckUserInterrupt
// would then return, and the R function would take the stopped call's NaN
// outputs for a failed allocation.  R delivers the interrupt once it
// resumes them.
bool host_interrupt_pending() { return R_interrupts_pending != 0 && !R_interrupts_suspended; }

// With the interrupt still pending and not suspended, R_CheckUserInterrupt
// signals R's ordinary interrupt condition and does not return.
void host_raise_interrupt() { R_CheckUserInterrupt(); }

namespace {

// One look at R for the progress hook: whether the call shows progress
// (read once, at its first report), then what to write to the console.
struct progress_look {
    progress_record* record;
    bool last;
};

void look_at_progress(void* data)
{
    progress_look& look = *static_cast<progress_look*>(data);
    progress_record& r = *look.record;
    if (r.host.wanted < 0) {
        // TRUE or FALSE (as.logical of it); unset or NA: no progress.  The
        // package sets it to interactive() when it is loaded.
        const SEXP value = Rf_GetOption1(Rf_install("qorlab.progress"));
        const int on = value == R_NilValue ? 0 : Rf_asLogical(value);
        r.host.wanted = on != NA_LOGICAL && on != 0 ? 1 : 0;
        if (r.host.wanted == 0)
            return;
        // The line fits the console's width (R's option, which the GUIs
        // keep at the console's), one column spare.
        const int width = Rf_asInteger(Rf_GetOption1(Rf_install("width")));
        if (width != NA_INTEGER && width > 10)
            r.host.columns = width - 1 < kProgressMostWidth ? width - 1 : kProgressMostWidth;
    }
    if (r.host.wanted == 0)
        return;
    char line[kProgressRoom];
    if (progress_console(r, look.last, line) > 0)
        REprintf("%s", line);
}

} // namespace

// The progress line goes to the console's error stream, so that it stays
// out of printed results and of what capture.output() collects.  Nothing
// is decided before the first report, nor asked of R after a last report
// with nothing shown.  Reading the option and writing the line cannot
// raise an R error in practice (a failed allocation of the option's name,
// a broken sink connection could); R_ToplevelExec catches one all the same,
// so that nothing unwinds through the core, and the call then shows no
// more progress.
void host_progress(progress_record& record, bool last)
{
    if (record.host.wanted == 0 || (last && record.host.width == 0))
        return;
    progress_look look{&record, last};
    if (!R_ToplevelExec(&look_at_progress, &look))
        record.host.wanted = 0;
}

} // namespace qorlab

extern "C" attribute_visible void R_init_qorlab(DllInfo* dll)
{
    R_registerRoutines(dll, c_routines, nullptr, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    // A process forked from this one (parallel::mclapply and the like)
    // computes on one thread: it finds another process id here
    // (default_thread_count).  Its workers would otherwise compete with
    // their siblings and the parent for the same processors.
#ifndef _WIN32
    char pid[32];
    std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    setenv("QORLAB_LOADED_PID", pid, 1);
#endif
}
