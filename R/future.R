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
#' counts no datum at or below it.
#'
#' @param query query points.
#' @param future number of future observations.
#' @param r threshold: the event is that at least `r` of the `future`
#'   observations lie on the chosen side of the query point.
#' @param x the data, when known exactly.
#' @param low,high low and high ends of each datum, when the data are known
#'   only to lie within ranges; both default to `x`.  Infinite ends are
#'   allowed, `low` must not exceed `high`.
#' @param below `TRUE` for future observations at or below the query point,
#'   `FALSE` for those above it.
#' @return A data frame of class `qor_future`, one row per query point, with
#'   columns `query`, `lower` and `upper`.  It has `print`, `format` and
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
future_bounds <- function(query, future, r, x, low = x, high = x, below = TRUE) {
  if (missing(x) && (missing(low) || missing(high)))
    fail("supply the data as `x`, or as both `low` and `high`")
  query <- as_reals(query, "query", inf = "both", nan = TRUE)
  future <- as_count(future, "future")
  r <- as_count(r, "r", lower = -INT_MAX)
  low_name <- if (missing(low)) "x" else "low"
  high_name <- if (missing(high)) "x" else "high"
  low <- as_reals(low, low_name, inf = "both")
  high <- as_reals(high, high_name, inf = "both")
  same_length(high, high_name, low, low_name)
  if (any(low > high))
    fail("`low` must not exceed `high` (first at position ", which(low > high)[1L], ")")
  below <- as_flag(below, "below")
  n <- length(low)
  if (as.double(future) + n > INT_MAX)
    fail("the number of data plus `future` must be at most ", INT_MAX)
  if (as.double(future) - r + 1 > INT_MAX)
    fail("`r` is too small: `future` - `r` + 1 must be at most ", INT_MAX)
  n_query <- length(query)
  res <- .C(C_qor_mfuture, n = n, lo = low, hi = high, m = future, r = r,
            below = below, n_query = n_query, query = query,
            lower = double(n_query), upper = double(n_query), NAOK = TRUE)
  out <- new_result(
    data.frame(query = query, lower = res$lower, upper = res$upper),
    "qor_future",
    sprintf("Probability that at least %d of %d future observations lie %s the query point, from %d data",
            r, future, if (below) "at or below" else "above", n))
  attr(out, "below") <- as.logical(below)
  out
}

#' Plot lower and upper probabilities against the query point
#'
#' Draws the lower and upper probabilities of a [future_bounds()] result as
#' step curves over the finite query points, in increasing order.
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
  plot_bounds(x$query, x$lower, x$upper, type = "s", xlab = xlab, ylab = ylab,
              main = main, col = col,
              legend_at = if (isTRUE(below)) "bottomright" else "topright", ...)
}
