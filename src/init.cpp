// init.cpp -- registration of the .C routines with R.
//
// R calls R_init_qorlab once after loading the library.  It registers the
// routine table below and turns off the lookup of unregistered symbols, so
// that R reaches the library only through these names.  The table is the
// package's native interface on one page: registered name, function,
// number of arguments; no argument types are declared.
#include "fp_env.h"
#include "qorlab.h"

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

namespace {

#define ROUTINE(name, nargs) { #name, reinterpret_cast<DL_FUNC>(&name), nargs, nullptr }

const R_CMethodDef c_routines[] = {
    ROUTINE(C_qor_bern,      7),
    ROUTINE(C_qor_mfuture,  10),
    ROUTINE(C_qor_untie,     9),
    ROUTINE(C_qor_share,     5),
    ROUTINE(C_qor_place,     9),
    ROUTINE(C_qor_mbounds,   9),
    ROUTINE(C_qor_turnbull,  9),
    ROUTINE(C_qor_bounds,   18),
    ROUTINE(C_qor_rc,        6),
    ROUTINE(C_qor_twolevel,  9),
    { nullptr, nullptr, 0, nullptr }
};

#undef ROUTINE

} // namespace

extern "C" attribute_visible void R_init_qorlab(DllInfo* dll)
{
    R_registerRoutines(dll, c_routines, nullptr, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
