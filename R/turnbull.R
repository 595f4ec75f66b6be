#' Turnbull's nonparametric maximum-likelihood estimate
#'
#' Estimates the distribution behind an interval-censored sample without
#' assuming its form: the candidate intervals on which the estimate may put
#' probability (Turnbull's innermost intervals, each a left end followed by a
#' right end with no other end in between) and the mass on each.
#'
#' The masses are found by a short run of Turnbull's self-consistency (EM)
#' updates from equal masses, followed by Newton steps over an active set of
#' candidates, which sets the masses of candidates that do not raise the
#' likelihood exactly to 0.  When the Newton refinement cannot proceed, the
#' EM updates continue instead, for at most `max_iter` updates and until the
#' largest change of a mass is below `tol`.
#'
#' @section Closed and half-open intervals:
#' With `closed = "both"` (the default) every observation is the closed
#' interval `[left, right]`: a value equal to either end lies within it.
#' With `closed = "right"` every observation with `left < right` is the
#' half-open interval `(left, right]`, as survival's `"interval"` and
#' `"interval2"` data and other estimators of this kind read them: a subject
#' who tested negative at month 3 was not infected at month 3.  On doubles,
#' `(left, right]` is the closed interval from the next representable double
#' above `left` to `right`, and that is what reaches the routine; exact
#' observations (`left == right`) stay as they are.  The `left` column of
#' the result then holds such a next double (printed as `left`), and the
#' printed intervals show `(left, right]`.  For right-censored data
#' (exact events and `[time, Inf]`), `closed = "right"` makes a time
#' censored at an event time lie above it, and the estimate is the
#' Kaplan-Meier estimate.
#'
#' @section Surv objects and formulas:
#' A `Surv` object or a formula `Surv(...) ~ terms` is read as in
#' [survival_bounds()] (a left-censored row starts at 0); with terms on the
#' right there is one estimate per stratum, in a [qor_strata] list.  The
#' rows are put in order of their ends before they reach the routine, so
#' the order of the data never changes the estimate.
#'
#' @section Memory:
#' Beyond O(n + candidates), the estimate needs one EM plan of about half a
#' byte per covered (observation, candidate) pair.  On right-censored data
#' (every observation an exact value or unbounded above) the Newton
#' refinement keeps a few numbers per observation and per candidate.  Other
#' samples use a general Newton system under a fixed budget, the same on
#' every machine: a dense system of m candidates only when 16 m^2 bytes fit
#' 256 MiB (m <= 4096), the lists of covered candidates only when 20 bytes
#' a pair fit 256 MiB.  A refinement that would need more gives up, as when
#' memory cannot be had, and the EM updates with `max_iter` and `tol` give
#' the estimate (so do left-censored samples of more than 4096 candidates).
#'
#' @param left left ends of the intervals (finite); or a `Surv` object; or a
#'   formula `Surv(...) ~ terms`.
#' @param right right ends (finite, or `Inf` for an interval unbounded
#'   above); defaults to `left`, exact data.  Must not be below `left`.
#' @param max_iter iteration limit of the EM updates; 0 runs none, so the
#'   Newton refinement starts from equal masses.
#' @param tol convergence threshold of the EM updates that run when the
#'   Newton refinement fails.
#' @param closed `"both"` for closed intervals `[left, right]`, `"right"`
#'   for half-open intervals `(left, right]`.
#' @param data,subset,weights,na.action for a formula, as in
#'   [survival_bounds()].
#' @return A data frame of class `qor_turnbull`, one row per candidate
#'   interval in increasing order, with columns `left`, `right` (`Inf` for an
#'   unbounded interval) and `mass`; the masses sum to 1.  An empty sample
#'   gives no rows.  The attribute `closed` holds `closed`, and the
#'   attribute `observations` a data frame with the columns `left` and
#'   `right` of the observations exactly as the routine received them (in
#'   their fixed order, left ends moved up with `closed = "right"`, `Inf`
#'   for unbounded ones).  There are `print`, `format`, `plot`, `lines`,
#'   `quantile` and `median` methods.  With strata: a [qor_strata] list.
#' @seealso [plot.qor_turnbull()], [quantile.qor_survival()],
#'   [survival_bounds()]; [qorlab_threads] for the threads a long call uses
#'   and how Ctrl-C stops it.
#' @examples
#' # Months to infection, known only to lie between the last negative and
#' # the first positive clinic visit; Inf where no visit was positive.
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' tb <- turnbull(last_neg, first_pos)
#' tb
#' plot(tb)
#'
#' # Negative at the last visit, positive at the first: (last_neg, first_pos].
#' turnbull(last_neg, first_pos, closed = "right")
#'
#' # Right-censored data read as (time, Inf): the Kaplan-Meier estimate.
#' library(survival)
#' km <- turnbull(Surv(time, status) ~ sex, data = lung, closed = "right")
#' median(km)
#' @export
turnbull <- function(left, right = left, max_iter = 20000L, tol = 1e-13,
                     closed = c("both", "right"), data, subset, weights, na.action) {
  call <- match.call()
  closed <- match_closed(closed)
  if (inherits(left, "formula")) {
    if (!missing(right))
      fail("`right` is read from the Surv object of the formula: do not give it")
    frame <- formula_frame(call, parent.frame(), "left")
    force(max_iter); force(tol)
    return(fit_strata(frame, function(y)
      turnbull(y, max_iter = max_iter, tol = tol, closed = closed)))
  }
  refuse_formula_args(call, "left")
  if (inherits(left, "Surv")) {
    if (!missing(right))
      fail("`right` is read from the Surv object in `left`: do not give it")
    ends <- surv_ends(left, "left")
    left <- ends$left
    right <- ends$right
  }
  ends <- as_intervals(left, right)
  left <- ends$left
  right <- ends$right
  max_iter <- as_count(max_iter, "max_iter")
  tol <- as_real(tol, "tol", lower = 0)
  if (closed == "right") {
    open <- left < right
    left[open] <- next_double(left[open])
  }
  # One fixed order of the rows, so that the order of the data never
  # changes the estimate, not even in its last bit.
  o <- order(left, right)
  obs <- data.frame(left = left[o], right = right[o])
  n <- nrow(obs)
  res <- .C(C_qor_turnbull, n = n, left = obs$left, right = obs$right,
            max_iter = max_iter, em_tol = tol, n_tb = 0L, tb_left = double(n),
            tb_right = double(n), tb_mass = double(n), NAOK = TRUE)
  check_allocation(count = res$n_tb, what = "the Turnbull estimate")
  k <- seq_len(res$n_tb)
  new_turnbull(res$tb_left[k], res$tb_right[k], res$tb_mass[k], obs, closed)
}

match_closed <- function(closed) {
  if (identical(closed, c("both", "right")))
    return("both")
  if (!is.character(closed) || length(closed) != 1L || !closed %in% c("both", "right"))
    fail("`closed` must be \"both\" or \"right\"")
  closed
}

# The one constructor of Turnbull results, single or per stratum: the
# candidate intervals with their masses, the attribute `closed` ("both" or
# "right") and the attribute `observations`, a data frame of the `left` and
# `right` ends exactly as the routine received them (left ends moved to the
# next double when closed = "right", Inf for unbounded intervals), from
# which the probability of each observation can be recomputed.
new_turnbull <- function(left, right, mass, observations, closed) {
  out <- new_result(
    data.frame(left = left, right = right, mass = mass),
    "qor_turnbull",
    sprintf("Turnbull estimate from %d intervals%s: %d candidate intervals",
            nrow(observations), if (closed == "right") ", read as (left, right]" else "",
            length(left)))
  attr(out, "closed") <- closed
  attr(out, "observations") <- observations
  out
}

# The candidate intervals as text: "[l, r]", or "(l, r]" for an interval
# whose left end was moved to the next double above l; unbounded ones end
# with ")".
candidate_labels <- function(x) {
  left <- x$left
  right <- x$right
  open <- rep(FALSE, length(left))
  if (identical(attr(x, "closed"), "right")) {
    obs <- attr(x, "observations")
    moved <- if (is.null(obs)) left != right else left %in% obs$left[obs$left != obs$right]
    open <- moved & left != right
    left[open] <- prev_double(left[open])
  }
  end <- function(v) trimws(formatC(v, digits = 7L, format = "g"))
  paste0(ifelse(open, "(", "["), end(left), ", ", end(right),
         ifelse(is.finite(right), "]", ")"))
}

#' @rdname qorlab-results
#' @export
format.qor_turnbull <- function(x, digits = 4L, ...) {
  format.data.frame(data.frame(interval = candidate_labels(x),
                               mass = format_probability(x$mass, digits)), ...)
}

#' @rdname quantile.qor_survival
#' @export
quantile.qor_turnbull <- function(x, probs = c(0.25, 0.5, 0.75), ...) {
  probs <- as_probabilities(probs)
  cum <- cumsum(x$mass)
  pick <- function(p, end) {
    if (p <= QUANTILE_TOL) return(-Inf)
    k <- which(cum >= p - QUANTILE_TOL)
    if (length(k) == 0L) NA_real_ else end[k[1L]]
  }
  new_quantiles(probs, vapply(probs, pick, 0, end = x$left),
                vapply(probs, pick, 0, end = x$right),
                sprintf("Bounds on quantiles from the Turnbull estimate of %d intervals",
                        nrow(attr(x, "observations") %||% x)))
}

#' @rdname quantile.qor_survival
#' @export
median.qor_turnbull <- function(x, na.rm = FALSE, ...) quantile(x, probs = 0.5)

`%||%` <- function(a, b) if (is.null(a)) b else a

#' Plot the Turnbull estimate
#'
#' `plot()` draws the masses of a [turnbull()] result (`what = "mass"`, the
#' default) or its survival function (`what = "survival"`); `lines()` adds
#' the survival function to an existing plot, such as one of survival bounds
#' or of a `survfit()` curve.
#'
#' The masses are drawn as bars of height equal to the mass, spanning each
#' candidate interval; an interval that is a single point is drawn as a
#' vertical line with a dot, and an interval unbounded above as a bar that
#' runs to the right edge of the plot with an arrow.  The survival function
#' \eqn{P(T > t)} of the estimate is flat between candidate intervals; within
#' a candidate interval the estimate does not say where its mass lies, and
#' the curve falls along a straight line from one end to the other (an
#' unbounded interval keeps the curve at its height up to the right edge).
#'
#' @param x a result of [turnbull()].
#' @param what `"mass"` or `"survival"`.
#' @param xlab,ylab,main axis labels and title.
#' @param col colour of the bars or of the curve.
#' @param ... further graphical parameters, passed to [plot.default()] by
#'   `plot()` and to [graphics::lines()] by `lines()`.
#' @return `NULL`, invisibly.
#' @examples
#' # Months to infection, known only to lie between the last negative and
#' # the first positive clinic visit; Inf where no visit was positive.
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' plot(turnbull(last_neg, first_pos), xlab = "months")
#' plot(survival_bounds(last_neg, first_pos, query = c(0, 15)), xlab = "months")
#' lines(turnbull(last_neg, first_pos, closed = "right"), col = "seagreen4")
#' @export
plot.qor_turnbull <- function(x, what = c("mass", "survival"), xlab = "value",
                              ylab = if (what == "mass") "mass" else "survival probability",
                              main = "Turnbull estimate", col = "seagreen4", ...) {
  what <- match.arg(what)
  if (what == "survival") {
    ends <- c(x$left, x$right)
    plot_frame(ends, xlab = xlab, ylab = ylab, main = main, ...)
    lines(x, col = col)
    return(invisible(NULL))
  }
  left <- x$left
  right <- x$right
  mass <- x$mass
  ends <- c(left, right[is.finite(right)])
  if (length(ends) == 0L) ends <- c(0, 1)
  xlim <- range(ends)
  width <- diff(xlim)
  if (width == 0) width <- max(1, abs(xlim[1L]))
  unbounded <- !is.finite(right)
  if (any(unbounded)) xlim[2L] <- xlim[2L] + 0.25 * width
  xlim <- xlim + c(-0.04, 0.04) * width
  top <- if (length(mass) > 0L) max(mass) else 1
  graphics::plot(xlim, c(0, top * 1.08), type = "n", xaxs = "i", yaxs = "i",
                 xlab = xlab, ylab = ylab, main = main, ...)
  edge <- graphics::par("usr")[2L]
  point <- is.finite(right) & right == left
  bar <- !point
  if (any(bar)) {
    r <- ifelse(unbounded, edge, right)
    graphics::rect(left[bar], 0, r[bar], mass[bar],
                   col = grDevices::adjustcolor(col, 0.35), border = col)
  }
  if (any(unbounded)) {
    y <- mass[unbounded] / 2
    graphics::arrows(edge - 0.12 * width, y, edge, y, length = 0.08, col = col)
  }
  if (any(point)) {
    graphics::segments(left[point], 0, left[point], mass[point], col = col, lwd = 2)
    graphics::points(left[point], mass[point], pch = 19, col = col)
  }
  invisible(NULL)
}

#' @rdname plot.qor_turnbull
#' @export
lines.qor_turnbull <- function(x, col = "seagreen4", ...) {
  k <- nrow(x)
  if (k == 0L) return(invisible(NULL))
  usr <- graphics::par("usr")
  surv <- 1 - c(0, cumsum(x$mass))  # before candidate 1, after candidate j
  # Flat up to each candidate's left end, then straight down to its right
  # end; an unbounded candidate (always the last) stays flat to the edge.
  px <- min(usr[1L], x$left[1L])
  py <- 1
  for (j in seq_len(k)) {
    if (is.finite(x$right[j])) {
      px <- c(px, x$left[j], x$right[j])
      py <- c(py, surv[j], surv[j + 1L])
    } else {
      px <- c(px, x$left[j], max(usr[2L], x$left[j]))
      py <- c(py, surv[j], surv[j])
    }
  }
  if (is.finite(x$right[k])) {
    px <- c(px, max(usr[2L], x$right[k]))
    py <- c(py, surv[k + 1L])
  }
  graphics::lines(px, py, col = col, lwd = 2, ...)
  invisible(NULL)
}
