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
#' `lines`, `quantile`, `median`, `predict`, `nobs`, `tidy`, `glance` and
#' (with ggplot2) `autoplot` methods ([qorlab-tidy]).
#'
#' Censored data can be given as `Surv` objects or as formulas
#' `Surv(...) ~ terms` with `data`, `subset` and `na.action` as for
#' `survfit()`, and `weights` as whole-number counts of identical rows
#' (survfit()'s fractional case weights are refused); terms on the right
#' give one result per stratum
#' ([qor_strata]).  `vignette("qorlab")` goes through each kind of data on
#' real data sets.
#'
#' The computations run in a C++ library whose results are defined bit for
#' bit: every sum and comparison is done in a fixed order.  All arguments are
#' checked in R before they reach it.
#'
#' @section Progress of long calls:
#' A call that runs for more than about 2 seconds shows what it is doing on
#' one line of the console, rewritten in place about twice a second and
#' blanked out when the call ends (also when it is interrupted): the stage
#' (tie-breaking, mass sharing, mass placement, cumulative mass bounds, the
#' first EM pass of the Turnbull estimate, its refinement, its fallback EM
#' pass, the survival bounds at the query points, the tail sums of the other
#' functions), how far it is (EM updates of the pass's limit; the
#' refinement's cycle, its iteration of a budget of 400, the size of its
#' active set and whether it builds or solves the Newton system; query
#' points; grid cells) and the seconds since the call began, for instance
#' \preformatted{qorlab 14 s: Turnbull refinement, iteration 37/400, cycle 2, 215 active, Hessian}
#' The line is cut to `getOption("width")` characters and goes to the
#' console's error stream, so it stays out of printed results and of
#' [capture.output()].  Reporting changes no result.
#'
#' @section Options:
#' \describe{
#'   \item{`qorlab.progress`}{`TRUE` shows the progress line of long calls,
#'     `FALSE` (or `NULL`) does not.  When the package is loaded it is set
#'     to [interactive()] unless it is set already, so non-interactive
#'     sessions (`Rscript`, `R CMD BATCH`) show nothing unless they ask for
#'     it.  It is read once per call.}
#'   \item{`qorlab.memory_budget`}{the bytes that one call may take for its
#'     results and work arrays (default 8e9): the rows repeated by formula
#'     `weights` and the pipeline's work on a sample, at some 400 bytes an
#'     observation (a stage function by itself, 120 to 450); the rows of thresholds (the default `r` of
#'     [bernoulli_bounds()], [future_bounds()] and [twolevel_bounds()] is
#'     every threshold from 1 to `future`) and of query points.  A call
#'     that would take more is refused before anything is built, naming the
#'     argument that asks for it.}
#' }
#' The number of threads is set with [qorlab_threads()].
#'
#' @useDynLib qorlab, .registration = TRUE
#' @importFrom graphics plot lines points segments rect arrows legend par
#' @importFrom grDevices adjustcolor
#' @references
#' Hill, B. M. (1968). Posterior distribution of percentiles: Bayes' theorem
#' for sampling from a population. \emph{Journal of the American Statistical
#' Association} 63, 677--691. (The exchangeability assumption: the next
#' value falls into each of the n + 1 gaps between the ordered data with
#' equal probability.)
#'
#' Turnbull, B. W. (1976). The empirical distribution function with
#' arbitrarily grouped, censored and truncated data. \emph{Journal of the
#' Royal Statistical Society, Series B} 38, 290--295.
#'
#' Kaplan, E. L. and Meier, P. (1958). Nonparametric estimation from
#' incomplete observations. \emph{Journal of the American Statistical
#' Association} 53, 457--481.
"_PACKAGE"

# The default of the progress option: on in interactive sessions.
.onLoad <- function(libname, pkgname) {
  if (is.null(getOption("qorlab.progress")))
    options(qorlab.progress = interactive())
  invisible()
}
