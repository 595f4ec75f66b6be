#' Lower and upper probabilities for future successes
#'
#' From `successes` successes in `trials` past trials, computes for each
#' threshold `r` a lower and an upper probability that at least `r` of
#' `future` further trials are successes, without assuming a success
#' probability.
#'
#' With `c` past successes, the probability that `j` of the `future` trials
#' are successes is taken as
#' \deqn{w_c(j) = \binom{c + j}{c}\binom{n - c - 1 + m - j}{n - c - 1} / \binom{m + n}{m},}{w_c(j) = choose(c + j, c) choose(n - c - 1 + m - j, n - c - 1) / choose(m + n, m),}
#' with `n = trials` and `m = future`: every ordering of past and future
#' outcomes is equally likely.  The lower bound sums the row `c = successes - 1`
#' and the upper bound the row `c = successes` over `j >= r`.  The sums are
#' formed term by term in log space and capped at 1.
#'
#' A threshold \eqn{r \le 0}{r <= 0} is always met (both bounds 1) and a threshold above
#' `future` never (both 0).  With no past trials the bounds are 0 and 1.
#'
#' @section Accuracy:
#' Each bound is a sum of `k = future - r + 1` terms \eqn{e^x}{exp(x)}
#' whose exponents combine nine `lgamma()` values of arguments up to
#' `N + 1`, with `N = future + trials`.  Each of these is correct to a few units in
#' the last place of its size, so a bound is within
#' \deqn{\epsilon (16 (\log\Gamma(N + 2) + 1) + 2k + 8)}{eps (16 (lgamma(N + 2) + 1) + 2 k + 8)}
#' of its exact value, `eps = .Machine$double.eps` (some `2e-9` at
#' `N = 10^5`; against the weights recomputed from their ratios on random
#' arguments up to `future = 10^6` the error stays below
#' `2 eps lgamma(N + 2)`).  Near 1 the two bounds of a threshold can then
#' cross or pass 1 by rounding: within that error a bound above 1 is set to 1
#' and a lower bound above its upper bound is lowered to it, so that
#' `0 <= lower <= upper <= 1` always holds; a larger departure would be no
#' rounding and is left as computed, with a warning.
#'
#' @section Cost:
#' The work grows with `future`, not with the data: the two sums take
#' `future - min(r) + 1` terms each (over the thresholds between 1 and
#' `future`; all thresholds share one pass), some 60 ns a term, so
#' `future = 1e9` takes minutes.  Before a call of more than 10^8 terms a
#' message says how long it may take (`suppressMessages()` silences it);
#' Ctrl-C stops the call (see [qorlab_threads]).  The rows of the thresholds
#' must fit the memory budget `getOption("qorlab.memory_budget")` (some 100
#' bytes a row): a huge `future` with the default `r` is refused before any
#' threshold is built, naming `future` and `r`.
#'
#' @param successes number of successes among the past trials, between 0 and
#'   `trials`.
#' @param trials number of past trials.
#' @param future number of future trials.
#' @param r thresholds: the event for each is "at least `r` of the `future`
#'   trials are successes".  Defaults to every threshold from 1 to `future`.
#' @return A data frame of class `qor_bernoulli`, one row per threshold, with
#'   columns `r`, `lower` and `upper`.  It has `print`, `format` and `plot`
#'   methods.
#' @seealso [plot.qor_bernoulli()], [twolevel_bounds()] when each unit's
#'   success probability is known only within an interval.
#' @examples
#' # A new treatment helped 7 of 12 patients.  How likely is it that at least
#' # r of the next 5 patients are helped?
#' b <- bernoulli_bounds(successes = 7, trials = 12, future = 5)
#' b
#' plot(b)
#'
#' # Thresholds outside 1..future need no data.
#' bernoulli_bounds(7, 12, 5, r = c(0, 6))
#' @export
bernoulli_bounds <- function(successes, trials, future, r = seq_len(future)) {
  trials <- as_count(trials, "trials")
  successes <- as_count(successes, "successes")
  if (successes > trials)
    fail("`successes` must not exceed `trials`")
  future <- as_count(future, "future")
  if (as.double(future) + trials > INT_MAX)
    fail("`trials` + `future` must be at most ", INT_MAX)
  # The size first: the default r = seq_len(future) is not built before.
  check_threshold_rows(if (missing(r)) future else length(r), missing(r))
  r <- as_whole_numbers(r, "r")
  if (length(r) > 0L && as.double(future) - min(r) + 1 > INT_MAX)
    fail("`r` is too small: `future` - `r` + 1 must be at most ", INT_MAX)
  n_r <- length(r)
  sums <- r[r >= 1L & r <= future]
  if (length(sums) > 0L)
    announce_long_call((as.double(future) - min(sums) + 1) *
                         ((successes >= 1L) + (successes < trials)), "bernoulli_bounds")
  res <- .C(C_qor_bern, n = trials, s = successes, m = future, r = r,
            n_r = n_r, lower = double(n_r), upper = double(n_r))
  b <- settle_bounds(res$lower, res$upper,
                     tail_error(as.double(future) + trials, as.double(future) - r + 1),
                     "bernoulli_bounds")
  new_result(
    data.frame(r = r, lower = b$lower, upper = b$upper),
    "qor_bernoulli",
    sprintf("Probability that at least r of %d future trials succeed, after %d successes in %d trials",
            future, successes, trials))
}

#' Plot lower and upper probabilities against the threshold
#'
#' Draws the lower and upper probabilities of a [bernoulli_bounds()] or
#' [twolevel_bounds()] result against the threshold `r`, joined by a
#' vertical bar at each threshold.
#'
#' @param x a result of [bernoulli_bounds()] or [twolevel_bounds()].
#' @param xlab,ylab,main axis labels and title.
#' @param col colour of the bounds.
#' @param ... further graphical parameters passed to [plot.default()].
#' @return `NULL`, invisibly.
#' @examples
#' plot(bernoulli_bounds(successes = 7, trials = 12, future = 5))
#' @export
plot.qor_bernoulli <- function(x, xlab = "threshold r", ylab = "probability of at least r successes",
                               main = "Future successes", col = "steelblue4", ...) {
  plot_bounds(x$r, x$lower, x$upper, type = "o", xlab = xlab, ylab = ylab,
              main = main, col = col, legend_at = "bottomleft", ...)
}
