#' qorlab: lower and upper probabilities for future observations
#'
#' Distribution-free lower and upper probabilities for future observations
#' from success/failure, real-valued, right-censored, interval-censored and
#' two-level data.  No distribution is assumed: every bound follows from the
#' order of past and future observations alone.
#'
#' @section Functions by kind of data:
#' \describe{
#'   \item{success/failure data}{[bernoulli_bounds()]: lower and upper
#'     probabilities that at least `r` of `future` trials succeed.}
#'   \item{real-valued data, exact or given by low and high ends}{
#'     [future_bounds()]: lower and upper probabilities that at least `r` of
#'     `future` observations lie at or below, or above, each query point.}
#'   \item{right-censored data}{[right_censored_masses()]: the ordered ranges
#'     between the observations with their probability masses.}
#'   \item{interval-censored data}{[survival_bounds()]: lower and upper
#'     survival probabilities at query points; [turnbull()]: Turnbull's
#'     nonparametric maximum-likelihood estimate; the pipeline stages
#'     [untie_intervals()], [share_mass()], [place_mass()] and
#'     [mass_bounds()].}
#'   \item{two-level data}{[twolevel_bounds()]: lower and upper probabilities
#'     for future successes when each unit's success probability is known
#'     only within an interval.}
#' }
#'
#' Every result is a data frame, one row per threshold or query point, with
#' `print` and `format` methods; the bounds and the Turnbull estimate also
#' have `plot` methods, and the survival bounds and the Turnbull estimate
#' `lines`, `quantile` and `median` methods.
#'
#' Censored data can be given as `Surv` objects or as formulas
#' `Surv(...) ~ terms` with `data`, `subset`, `weights` and `na.action`, as
#' for `survfit()`; terms on the right give one result per stratum
#' ([qor_strata]).  `vignette("qorlab")` goes through each kind of data on
#' real data sets.
#'
#' The computations run in a C++ library whose results are defined bit for
#' bit: every sum and comparison is done in a fixed order.  All arguments are
#' checked in R before they reach it.
#'
#' @useDynLib qorlab, .registration = TRUE
#' @importFrom graphics plot lines points segments rect arrows legend par
#' @importFrom grDevices adjustcolor
"_PACKAGE"
