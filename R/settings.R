# The fixed numerical settings of the R layer, each defined once here and
# used by the defaults of the exported functions and by the code.

# Tie-breaking's merging tolerance: ends closer than UNTIE_TOL times the
# largest |end| are one value.  survival_bounds() always runs tie-breaking
# with it; untie_intervals() takes it as its default.
UNTIE_TOL <- 1e-9

# The Turnbull estimator's defaults: the cap on EM updates and the
# tolerance on their change at which the updates stop.  survival_bounds()
# passes them to its Turnbull stage unless told otherwise.
TURNBULL_MAX_ITER <- 20000L
TURNBULL_EM_TOL <- 1e-13

# Optimality gap at or below which an estimate counts as converged.  At the
# maximum the gap is 0 up to rounding; the fallback EM pass typically stops
# a few times 1e-6 short of it on samples of some thousands.
TURNBULL_GAP_TOL <- 1e-6

# A probability P_i computed as the difference of two cumulative masses is
# summed again over its candidates when it is below this share of the sum
# it subtracts: the difference then has lost more than 12 of its 53 bits.
CANCEL_SHARE <- 2^-12
