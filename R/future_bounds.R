#' Lower and upper probabilities for future real-valued observations
#'
#' From a sample of real values, computes for each query point a lower and an
#' upper probability that at least `r` of `future` further observations lie
#' at or below it (`below = TRUE`) or above it (`below = FALSE`), without
#' assuming a distribution.  Data known exactly are given as `x`; data known
#' only to lie between two values are given by their `low` and `high` ends
#' (a right-censored value has `high = Inf`).
#'
#' The bounds take every ordering of past and future observations as equally
#' likely.  With `c` data at or below the query point, the chance that `j` of
#' the `future` observations fall among the lowest `c + 1` of the gaps
#' between the ordered data is
#' \deqn{w_c(j) = \binom{c + j}{c}\binom{n - c - 1 + m - j}{n - c - 1} / \binom{m + n}{m}.}{w_c(j) = choose(c + j, c) choose(n - c - 1 + m - j, n - c - 1) / choose(m + n, m).}
#' Counting the low ends at or below the query point gives one row `c`,
#' counting the high ends gives the other, and each bound sums one row's
#' weights over the future counts that make the event happen.  A datum equal
#' to the query point counts as at or below it.
#'
#' Thresholds \eqn{r \le 0}{r <= 0} give 1 and 1; thresholds above `future` give 0 and 0.
#' With no data the bounds are 0 and 1.  A query point that is `NA` or `NaN`
#' gives `NA` bounds.
#'
#' @section Accuracy:
#' Each bound is a sum of `k = future - r + 1` terms \eqn{e^x}{exp(x)}
#' whose exponents combine nine `lgamma()` values of arguments up to
#' `N + 1`, with `N = future + n` (`n` the number of data`.  Each of these is correct to a few units in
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
#' The work grows with `future`: each threshold `r` between 1 and `future`
#' takes `future - r + 1` terms for every distinct count of data at or below
#' the query points (at most the number of data, and at most two per query
#' point), some 60 ns a term, so `future = 1e8` takes seconds to minutes.
#' Before a call of more than 10^8 terms a message says how long it may
#' take (`suppressMessages()` silences it); Ctrl-C stops the call (see
#' [qorlab_threads]).  The rows (query points times thresholds) must fit the
#' memory budget `getOption("qorlab.memory_budget")` (some 100 bytes a row):
#' a huge `future` with the default `r` is refused before any threshold is
#' built, naming `future` and `r`.
#'
#' @param query query points.
#' @param future number of future observations.
#' @param r thresholds: the event for each is that at least `r` of the
#'   `future` observations lie on the chosen side of the query point.
#'   Defaults to every threshold from 1 to `future`.
#' @param x the data, when known exactly.
#' @param low,high low and high ends of each datum, when the data are known
#'   only to lie within ranges (instead of `x`, not with it).  Infinite ends
#'   are allowed, `low` must not exceed `high`.
#' @param below `TRUE` for future observations at or below the query point,
#'   `FALSE` for those above it.
#' @return A data frame of class `qor_future`, one row per query point and
#'   threshold (the thresholds of each query point together, in the order
#'   given), with columns `query`, `r`, `lower` and `upper`.  It has `print`, `format` and
#'   `plot` methods.
#' @seealso [plot.qor_future()], [bernoulli_bounds()].
#' @examples
#' # Breaking strength (kN) of ten rope samples from one batch.
#' strength <- c(23.1, 25.4, 21.8, 24.9, 26.3, 22.7, 25.0, 23.8, 24.2, 27.1)
#'
#' # How likely is it that at least one of the next 3 ropes breaks at or
#' # below each load?
#' future_bounds(query = c(21, 22, 23, 24, 25), future = 3, r = 1, x = strength)
#'
#' # ... and that all 3 hold more than each load?
#' future_bounds(query = c(21, 22, 23, 24, 25), future = 3, r = 3, x = strength,
#'               below = FALSE)
#'
#' # Readings rounded to whole kN are known only within half a unit.
#' f <- future_bounds(seq(20, 28, by = 0.25), future = 3, r = 1,
#'                    low = round(strength) - 0.5, high = round(strength) + 0.5)
#' plot(f)
#' @export
future_bounds <- function(query, future, r = seq_len(future), x, low, high,
                          below = TRUE) {
  if (!missing(x) && (!missing(low) || !missing(high)))
    fail("give the data either as `x` or as `low` and `high`, not both")
  if (missing(x) && (missing(low) || missing(high)))
    fail("supply the data as `x`, or as both `low` and `high`")
  query <- as_reals(query, "query", inf = "both", nan = TRUE)
  future <- as_count(future, "future")
  # The size first: the default r = seq_len(future) is not built before.
  check_threshold_rows(if (missing(r)) future else length(r), missing(r),
                       n_query = max(1, length(query)), query_name = "query")
  r <- as_whole_numbers(r, "r")
  if (missing(x)) {
    low <- as_reals(low, "low", inf = "both")
    high <- as_reals(high, "high", inf = "both")
    same_length(high, "high", low, "low")
  } else {
    low <- high <- as_reals(x, "x", inf = "both")
  }
  if (any(low > high))
    fail("`low` must not exceed `high` (first at position ", which(low > high)[1L], ")")
  below <- as_flag(below, "below")
  n <- length(low)
  if (as.double(future) + n > INT_MAX)
    fail("the number of data plus `future` must be at most ", INT_MAX)
  if (length(r) > 0L && as.double(future) - min(r) + 1 > INT_MAX)
    fail("`r` is too small: `future` - `r` + 1 must be at most ", INT_MAX)
  # NA and NaN query points get NA bounds; the routine sees only the others.
  ask <- which(!is.na(query))
  n_query <- length(ask)
  sums <- r[r >= 1L & r <= future]
  announce_long_call(sum(as.double(future) - sums + 1) * min(n, 2 * n_query), "future_bounds")
  lower <- upper <- matrix(NA_real_, length(r), length(query))
  for (j in seq_along(r)) {
    res <- .C(C_qor_mfuture, n = n, lo = low, hi = high, m = future, r = r[j],
              below = below, n_query = n_query, query = query[ask],
              lower = double(n_query), upper = double(n_query), NAOK = TRUE)
    b <- settle_bounds(res$lower, res$upper,
                       tail_error(as.double(future) + n, as.double(future) - r[j] + 1),
                       "future_bounds")
    lower[j, ask] <- b$lower
    upper[j, ask] <- b$upper
  }
  out <- new_result(
    data.frame(query = rep(query, each = length(r)), r = rep(r, length(query)),
               lower = as.vector(lower), upper = as.vector(upper)),
    "qor_future",
    sprintf("Probability that at least %s of %d future observations lie %s the query point, from %d data",
            if (length(r) == 1L) as.character(r) else "r", future,
            if (below) "at or below" else "above", n))
  attr(out, "below") <- as.logical(below)
  out
}

#' Plot lower and upper probabilities against the query point
#'
#' Draws the lower and upper probabilities of a [future_bounds()] result as
#' step curves over the finite query points, in increasing order; with
#' several thresholds, one pair of curves per threshold in its own colour.
#'
#' @param x a result of [future_bounds()].
#' @param xlab,ylab,main axis labels and title.
#' @param col colour of the bounds.
#' @param ... further graphical parameters passed to [plot.default()].
#' @return `NULL`, invisibly.
#' @examples
#' strength <- c(23.1, 25.4, 21.8, 24.9, 26.3, 22.7, 25.0, 23.8, 24.2, 27.1)
#' plot(future_bounds(seq(20, 28, by = 0.1), future = 3, r = 1, x = strength))
#' @export
plot.qor_future <- function(x, xlab = "query point", ylab = "probability",
                            main = "Future observations", col = "darkorange3", ...) {
  below <- attr(x, "below")
  legend_at <- if (isTRUE(below)) "bottomright" else "topright"
  thresholds <- unique(x$r)
  if (length(thresholds) <= 1L)
    return(plot_bounds(x$query, x$lower, x$upper, type = "s", xlab = xlab,
                       ylab = ylab, main = main, col = col, legend_at = legend_at, ...))
  plot_frame(x$query, xlab = xlab, ylab = ylab, main = main, ...)
  col <- strata_colours(length(thresholds), if (missing(col)) NULL else col)
  for (j in seq_along(thresholds)) {
    rows <- x$r == thresholds[j]
    draw_bounds(x$query[rows], x$lower[rows], x$upper[rows], type = "s", col = col[j])
  }
  graphics::legend(legend_at, legend = c(paste("r =", thresholds), "upper", "lower"),
                   col = c(col, "black", "black"), lty = c(rep(1, length(thresholds)), 1, 2),
                   lwd = 2, bg = "white", inset = 0.02)
  invisible(NULL)
}
