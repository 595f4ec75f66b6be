#' Lower and upper probabilities for future successes from two-level data
#'
#' Two-level data describe units whose success probabilities are not known
#' exactly: each unit's probability lies in an interval `[left, right]`
#' within `[0, 1]` (a unit with `left == right` is known exactly).  For a
#' unit drawn like the sample's units, computes for each threshold `r` a
#' lower and an upper probability that at least `r` of `future` trials
#' succeed.
#'
#' The units' ends cut `[0, 1]` into cells.  [survival_bounds()] gives lower
#' and upper probabilities that a unit's success probability lies beyond the
#' midpoint of each cell, and the binomial probability \eqn{T(p)} of at least
#' `r` successes in `future` trials is integrated against these two curves as
#' a Stieltjes sum over the cells:
#' \deqn{T(0) + \sum_c S(c) (T(p_{c+1}) - T(p_c)),}{T(0) + sum over cells c of S(c) (T(p[c+1]) - T(p[c])),}
#' with \eqn{S} the lower or the upper survival bound.  Both results are
#' capped at 1.  Thresholds \eqn{r \le 0}{r <= 0} give 1 and 1, thresholds above `future`
#' give 0 and 0, and an empty sample gives 0 and 1.
#'
#' @section Query points of the pipeline:
#' The survival bounds are read at the midpoints of the cells.  A cell
#' between two data values is always wide enough, but when no unit reaches
#' 1 the top cell, from the largest end to 1, can be narrower than the
#' tie-breaking moves that end (a 64th of the smallest gap between ends):
#' its midpoint would then be read as if it were at the end.  In that case
#' (only then) the bounds of that cell are those of the gap above the
#' largest end, from the same pipeline, and the sum is formed in R with the
#' binomial tails of [stats::pbinom()]; otherwise the result is the
#' routine's, bit for bit.
#'
#' @section Accuracy:
#' Each binomial tail \eqn{T(p)} sums up to `future + 1` terms whose
#' exponents combine `lgamma()` values and multiples of \eqn{\log p}{log p}
#' and \eqn{\log(1 - p)}{log(1 - p)}; it is within
#' \eqn{t = \epsilon (16 (3 \log\Gamma(m + 2) + m + 1) + 2m + 8)}{t = eps (16 (3 lgamma(m + 2) + m + 1) + 2 m + 8)}
#' of its value (`m = future`, `eps = .Machine$double.eps`).  The Stieltjes
#' sum, rearranged by parts, weighs the error of each \eqn{T(p_c)} by the
#' change of the monotone survival bound there, so a result is within
#' `3 t + (4 cells + 8) eps`.  Within that error a bound above 1 is set to
#' 1, one below 0 to 0 and a lower bound above its upper bound is lowered to
#' it, so that `0 <= lower <= upper <= 1` always holds; a larger departure is
#' left as computed, with a warning.
#'
#' @section Cost:
#' The work grows with `future`: the binomial probabilities of all
#' thresholds take up to `future + 1` terms at each distinct end strictly
#' inside (0, 1), some 60 ns a term (some 20 ns up to `future` = 2^22, where
#' the binomial coefficients are tabulated once), so `future` near 2^31
#' takes minutes even for two units.  Each threshold then sums over the
#' cells (some 150 ns a cell), so with the default `r` the work grows like
#' `future` squared times the units.  The interval pipeline on the units
#' grows faster than their number: the Turnbull estimate of `n` intervals
#' with distinct ends takes seconds at a few thousand and grows like
#' \eqn{n^{3.5}}{n^3.5}.  Before a call whose estimate (from all three,
#' taken in O(n log n)) exceeds some 6 seconds a message says how long it may
#' take (`suppressMessages()` silences it); Ctrl-C stops the call (see
#' [qorlab_threads]).  The rows of the thresholds must fit the memory budget
#' `getOption("qorlab.memory_budget")`: a huge `future` with the default `r`
#' is refused before any threshold is built.
#'
#' @param left lower ends of the units' success probabilities, in `[0, 1]`.
#' @param right upper ends, in `[0, 1]` (`Inf` is read as 1); defaults to
#'   `left`, exact probabilities.  Must not be below `left`.
#' @param future number of future trials.
#' @param r thresholds: the event for each is "at least `r` of the `future`
#'   trials succeed".  Defaults to every threshold from 1 to `future`.
#' @param close_right passed to [survival_bounds()]: `TRUE` to let an interval
#'   contain the exact units tied with its upper end.
#' @return A data frame of class `qor_twolevel`, one row per threshold, with
#'   columns `r`, `lower` and `upper`.  It has `print`, `format` and `plot`
#'   methods.
#' @seealso [plot.qor_twolevel()], [bernoulli_bounds()] for plain
#'   success/failure data; [qorlab_threads] for the threads a long call uses
#'   and how Ctrl-C stops it.
#' @examples
#' # Past audits of six suppliers bound the probability that one of their
#' # parts passes inspection.  For a supplier like these, how likely is it
#' # that at least r of 10 parts pass?
#' low  <- c(0.80, 0.85, 0.70, 0.90, 0.75, 0.88)
#' high <- c(0.90, 0.95, 0.85, 0.90, 0.90, 0.97)
#' tl <- twolevel_bounds(low, high, future = 10, r = 6:10)
#' tl
#' plot(twolevel_bounds(low, high, future = 10))
#' @export
twolevel_bounds <- function(left, right = left, future, r = seq_len(future),
                            close_right = FALSE) {
  ends <- as_intervals(left, right)
  left <- ends$left
  right <- ends$right
  if (any(left < 0 | left > 1))
    fail("`left` must lie in [0, 1]: it holds probabilities")
  if (any(right < 0 | (right > 1 & is.finite(right))))
    fail("`right` must lie in [0, 1] (or be Inf): it holds probabilities")
  future <- as_count(future, "future")
  n <- length(left)
  check_rows_fit(n, "left", extra = 2L)
  # The sizes first: the default r = seq_len(future) is not built before.
  check_threshold_rows(if (missing(r)) future else length(r), missing(r))
  check_sample_memory(n, "left")
  r <- as_whole_numbers(r, "r")
  close_right <- as_flag(close_right, "close_right")
  n_r <- length(r)
  grid <- twolevel_grid(left, right)
  derived <- twolevel_sample(left, right)
  if (any(r >= 1L & r <= future))
    announce_twolevel(derived, grid, future, sum(r >= 1L & r <= future))
  state <- twolevel_window_state(derived, close_right, grid)
  res <- if (is.null(state)) {
    .C(C_qor_twolevel, n = n, left = left, right = right, m = future,
       r = r, n_r = n_r, close_right = close_right, lower = double(n_r),
       upper = double(n_r), NAOK = TRUE)
  } else {
    twolevel_sums(state, grid, future, r)
  }
  check_allocation(res[c("lower", "upper")], what = "the two-level bounds")
  res <- settle_bounds(res$lower, res$upper, twolevel_error(future, length(grid) - 1L),
                       "twolevel_bounds")
  new_result(
    data.frame(r = r, lower = res$lower, upper = res$upper),
    "qor_twolevel",
    sprintf("Probability that at least r of %d future trials succeed, from %d units",
            future, n))
}

#' @rdname plot.qor_bernoulli
#' @export
plot.qor_twolevel <- function(x, xlab = "threshold r", ylab = "probability of at least r successes",
                              main = "Future successes, two-level data",
                              col = "purple4", ...) {
  plot_bounds(x$r, x$lower, x$upper, type = "o", xlab = xlab, ylab = ylab,
              main = main, col = col, legend_at = "bottomleft", ...)
}
