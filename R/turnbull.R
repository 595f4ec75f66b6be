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
#' largest change of a mass is below `tol`.  When the estimate that comes
#' out is short of the maximum (its optimality gap, see [summary.qor_turnbull()],
#' is above 1e-6), `turnbull()` says so with a warning that names the gap;
#' a larger `max_iter` brings it closer.  This happens on samples of some
#' thousands of observations with many distinct ends.
#'
#' @section The fast method:
#' `method = "fast"` reaches the same maximum of the likelihood on the same
#' candidate intervals by other means, in R, where the default
#' `method = "ordered"` runs the estimator routine (whose results are
#' defined bit for bit, and stay as they are):
#' * when every observation is an exact value or unbounded above
#'   (right-censored data) the masses are the product-limit (Kaplan-Meier)
#'   masses on the candidates, and for data that are each an exact value
#'   or start at the lowest candidate (left-censored data) their mirror
#'   image: O(n log n) time and O(n) memory, seconds for 10^7
#'   observations;
#' * any other sample goes to a constrained Newton method with support
#'   reduction (Wang, 2008, *Computational Statistics & Data Analysis* 52,
#'   2388-2402): the candidates with the largest scores join the support,
#'   a non-negative least-squares step on the support's Newton system
#'   (Lawson and Hanson's active-set method) and a line search follow,
#'   until the optimality gap (see [summary.qor_turnbull()]) is below
#'   1e-12 or no longer falls; some dozen iterations, a fraction of a
#'   second for 10,000 observations.  Its systems are solved in the
#'   cumulative masses, where they are sparse (a sparse Cholesky factor
#'   from the Matrix package): memory grows with the observations and the
#'   overlaps of their intervals, not with the square of the candidates.
#'
#' Where both reach the maximum, the probabilities of the observations and
#' the log-likelihood agree within 1e-9 (where the masses of the maximum
#' are not unique they may differ); where the ordered estimate stops short,
#' the fast one is at least as likely, with a gap of at most 1e-9.  With
#' `method = "fast"`, `max_iter` limits the Newton iterations and `tol` is
#' not used.  When the ordered estimate would take longer than some 6
#' seconds (predicted from the pairs of an observation and a candidate it
#' covers, and the candidates), a message of class `"qorlab_long_call"`
#' says so and names the fast method.
#'
#' @section Closed and half-open intervals:
#' With `closed = "both"` every observation is the closed interval
#' `[left, right]`: a value equal to either end lies within it.  With
#' `closed = "right"` every observation with `left < right` is the
#' half-open interval `(left, right]`, as a `Surv` object's `"interval"` and
#' `"interval2"` data and other estimators of this kind read them: a subject
#' who tested negative at month 3 was not infected at month 3, and a time
#' censored at `t` lies beyond `t`.  By default (`closed = NULL`) a `Surv`
#' object or a formula is read as `(left, right]`, as `Surv` defines its
#' intervals, and plain `left` and `right` ends as `[left, right]`; the
#' first line of the printed result says which reading was used.  On doubles,
#' `(left, right]` is the closed interval from the next representable double
#' above `left` to `right`, and that is what reaches the routine; exact
#' observations (`left == right`) stay as they are.  The `left` column of
#' the result then holds such a next double (printed as `left`), and the
#' printed intervals show `(left, right]`.  For right-censored data
#' (exact events and `[time, Inf]`), `closed = "right"` makes a time
#' censored at an event time lie above it, and the estimate is the
#' Kaplan-Meier estimate; with `closed = "both"` such a time would count as
#' possibly equal to the event time, which moves the estimate away from
#' Kaplan-Meier.
#'
#' @section Reading of interval ends, here and in survival_bounds():
#' Two settings with similar names decide different things.
#' \tabular{lll}{
#'   setting \tab of \tab decides \cr
#'   `closed = "right"` \tab `turnbull()` \tab every interval is `(left, right]`: a value equal to `left` lies outside it \cr
#'   `closed = "both"` \tab `turnbull()` \tab every interval is `[left, right]` \cr
#'   `close_right = FALSE` \tab `survival_bounds()`, `untie_intervals()` \tab an exact value tied with an interval's right end lies outside it: `(left, right)` against exact values \cr
#'   `close_right = TRUE` \tab `survival_bounds()`, `untie_intervals()` \tab an exact value tied with the right end lies inside: `(left, right]` against exact values
#' }
#' In the survival bounds an exact value tied with an interval's left end
#' always lies outside it, and intervals that share an end are separated by
#' tie-breaking ([untie_intervals()]), whatever the setting.
#'
#' @section Surv objects and formulas:
#' A `Surv` object or a formula `Surv(...) ~ terms` is read as in
#' [survival_bounds()] (a left-censored row starts at 0); with terms on the
#' right there is one estimate per stratum, in a [qor_strata] list.  The
#' data frame may be given by position, as the second argument
#' (`turnbull(Surv(time, status) ~ sex, lung)`).  The rows are put in order
#' of their ends before they reach the routine, so the order of the data
#' never changes the estimate.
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
#'   Newton refinement starts from equal masses.  With `method = "fast"`,
#'   the limit of its Newton iterations.  The default is 20000.
#' @param tol convergence threshold of the EM updates that run when the
#'   Newton refinement fails; not used by `method = "fast"`.  The default is
#'   `1e-13`.
#' @param closed `"both"` for closed intervals `[left, right]`, `"right"`
#'   for half-open intervals `(left, right]`; `NULL` (the default) for
#'   `"right"` with a `Surv` object or a formula and `"both"` with plain
#'   ends.
#' @param data,subset,weights,na.action for a formula, as in
#'   [survival_bounds()].
#' @param method `"ordered"` (the default) for the estimator routine,
#'   `"fast"` for the same maximum by product-limit masses or a
#'   constrained Newton method (see the section on the fast method).
#' @return A data frame of class `qor_turnbull`, one row per candidate
#'   interval in increasing order, with columns `left`, `right` (`Inf` for an
#'   unbounded interval) and `mass`; the masses sum to 1.  An empty sample
#'   gives no rows.  The attribute `closed` holds `closed`, and the
#'   attribute `observations` a data frame with the columns `left` and
#'   `right` of the observations exactly as the routine received them (in
#'   their fixed order, left ends moved up with `closed = "right"`, `Inf`
#'   for unbounded ones), the attribute `surv` whether they came as a
#'   `Surv` object, and the attribute `method` the method that gave the
#'   masses.  Printing shows the number of observations, the events
#'   (exact values) and the bounds on the median, and names the fast
#'   method when it gave the masses; `print(x, table = TRUE)`
#'   lists the candidate intervals.  There are `print`, `format`, `plot`, `lines`,
#'   `quantile`, `median`, `summary`, `logLik` and `predict` methods.  With
#'   strata: a [qor_strata] list.
#' @references
#' Turnbull, B. W. (1976). The empirical distribution function with
#' arbitrarily grouped, censored and truncated data. \emph{Journal of the
#' Royal Statistical Society, Series B} 38, 290--295.
#'
#' Kaplan, E. L. and Meier, P. (1958). Nonparametric estimation from
#' incomplete observations. \emph{Journal of the American Statistical
#' Association} 53, 457--481.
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
#' # A Surv object is read as (L, R]; for right-censored data that gives the
#' # Kaplan-Meier estimate.
#' library(survival)
#' km <- turnbull(Surv(time, status) ~ sex, data = lung)
#' median(km)
#'
#' # The same maximum by the fast method.
#' summary(turnbull(last_neg, first_pos, method = "fast"))
#' @export
turnbull <- function(left, right = left, max_iter = TURNBULL_MAX_ITER, tol = TURNBULL_EM_TOL,
                     closed = NULL, data, subset, weights, na.action,
                     method = c("ordered", "fast")) {
  call <- match.call()
  closed <- match_closed(closed)
  method <- match_method(method)
  if (inherits(left, "formula")) {
    force(max_iter); force(tol)
    return(fit_formula(call, parent.frame(), "left", "right", if (!missing(right)) right,
                       FALSE, function(y)
      turnbull(y, max_iter = max_iter, tol = tol, closed = closed, method = method)))
  }
  refuse_formula_args(call, "left")
  from_surv <- inherits(left, "Surv")
  # A Surv object's intervals are (L, R]: censored at t means beyond t.
  if (is.null(closed)) closed <- if (from_surv) "right" else "both"
  ends <- interval_data(left, right, NULL, !missing(right), FALSE, replaced = "right")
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
  check_stage_cost("turnbull", n,
                   if (method == "ordered") turnbull_seconds(obs$left, obs$right) else 0,
                   "the Turnbull estimate", hint = if (method == "ordered") FAST_HINT else "")
  res <- turnbull_by(method, obs$left, obs$right, max_iter, tol)
  k <- seq_len(res$n_tb)
  out <- new_turnbull(res$tb_left[k], res$tb_right[k], res$tb_mass[k], obs, closed,
                      surv = from_surv, method = method)
  # As glm() does, a fit that stopped short of the maximum says so.
  gap <- turnbull_fit(out$mass, out$left, out$right, obs$left, obs$right)$gap
  if (!converged_gap(gap))
    warning(sprintf(paste("the Turnbull estimate did not converge (optimality gap %s > %s):",
                          "%s; refit with a larger `max_iter` (now %d)%s"),
                    format(signif(gap, 2L)), format(TURNBULL_GAP_TOL),
                    if (method == "fast") "the fast method stopped short of the maximum"
                    else "its refinement gave up and the EM updates stopped short of the maximum",
                    max_iter,
                    if (method == "fast") "" else ", a smaller `tol`, or method = \"fast\""),
            call. = FALSE)
  out
}

# The sums of `x` by the index `at` in 1..size.
run_sums <- function(at, x, size) {
  out <- numeric(size)
  s <- rowsum(x, at, reorder = TRUE)
  out[as.integer(rownames(s))] <- s[, 1L]
  out
}

# NULL (the default: "right" for a Surv object or a formula, "both" for
# plain ends), "both" or "right".
match_closed <- function(closed) {
  if (is.null(closed))
    return(NULL)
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
new_turnbull <- function(left, right, mass, observations, closed, surv = FALSE,
                         method = "ordered") {
  reading <- if (closed == "right") "(left, right]" else "[left, right]"
  out <- new_result(
    data.frame(left = left, right = right, mass = mass),
    "qor_turnbull",
    sprintf("Turnbull estimate from %d intervals, read as %s%s: %d candidate intervals",
            nrow(observations), reading,
            if (surv && closed == "right") " as Surv defines them" else "",
            length(left)))
  attr(out, "closed") <- closed
  attr(out, "observations") <- observations
  attr(out, "surv") <- surv
  attr(out, "method") <- method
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
  digits <- distinct_digits(c(left, right))
  end <- function(v) trimws(formatC(v, digits = digits, format = "g"))
  paste0(ifelse(open, "(", "["), end(left), ", ", end(right),
         ifelse(is.finite(right), "]", ")"))
}

#' @rdname qorlab-results
#' @export
format.qor_turnbull <- function(x, digits = NULL, ...) {
  digits <- digits %||% print_digits()
  format.data.frame(data.frame(interval = candidate_labels(x),
                               mass = format_probability(x$mass, digits)), ...)
}

#' @rdname quantile.qor_survival
#' @export
quantile.qor_turnbull <- function(x, probs = c(0.25, 0.5, 0.75), ...) {
  refuse_dots("quantile", "`probs`", ...)
  probs <- as_probabilities(probs)
  cum <- cumsum(x$mass)
  # Times of a Surv object start at 0: no quantile lies below it.
  pick <- function(p, end) {
    if (p <= QUANTILE_TOL) return(if (surv_data(x)) TIME_ORIGIN else -Inf)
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
median.qor_turnbull <- function(x, na.rm = FALSE, ...) quantile(x, probs = 0.5, ...)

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
#' `mark.time = TRUE` marks the right-censored observations on the survival
#' curve, as survfit's `mark.time` does; arguments of survfit's plot that
#' have no meaning here (`conf.int`, `fun`, `xscale`, ...) are refused with
#' one message.
#'
#' @param x a result of [turnbull()].
#' @param what `"mass"` or `"survival"`.
#' @param xlab,ylab,main axis labels and title; `xlab` is `"time"` for data
#'   given as `Surv` (the axis then starts at 0), `"value"` otherwise.
#' @param col colour of the bars or of the curve.
#' @param mark.time `TRUE` to mark the right-censored observations on the
#'   survival curve, a vector of times to mark those, `FALSE` for none.
#' @param mark plotting symbol of the marks.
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
plot.qor_turnbull <- function(x, what = c("mass", "survival"), xlab = NULL,
                              ylab = if (what == "mass") "mass" else "survival probability",
                              main = "Turnbull estimate", col = "seagreen4",
                              mark.time = FALSE, mark = 3L, ...) {
  refuse_survfit_args(...)
  what <- match.arg(what)
  # Times of a Surv object start at 0, and so does the axis.
  origin <- if (surv_data(x)) TIME_ORIGIN
  xlab <- xlab %||% if (is.null(origin)) "value" else "time"
  if (what == "survival") {
    ends <- c(x$left, x$right, origin)
    plot_frame(ends, xlab = xlab, ylab = ylab, main = main, ...)
    lines(x, col = col, mark.time = mark.time, mark = mark)
    return(invisible(NULL))
  }
  if (!isFALSE(mark.time))
    fail("`mark.time` marks a survival curve: use what = \"survival\"")
  left <- x$left
  right <- x$right
  mass <- x$mass
  ends <- c(left, right[is.finite(right)])
  if (length(ends) == 0L) ends <- c(0, 1)
  xlim <- range(ends, origin)
  width <- diff(xlim)
  if (width == 0) width <- max(1, abs(xlim[1L]))
  unbounded <- !is.finite(right)
  if (any(unbounded)) xlim[2L] <- xlim[2L] + 0.25 * width
  xlim <- xlim + c(if (is.null(origin)) -0.04 else 0, 0.04) * width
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

# The survival curve of a Turnbull estimate of k >= 1 candidates across the
# plot region `usr` (par("usr")): flat up to each candidate's left end, then
# straight down to its right end; an unbounded candidate (always the last)
# stays flat to the right edge.  Two points a candidate, built at once.
turnbull_curve <- function(x, usr) {
  k <- nrow(x)
  surv <- 1 - c(0, cumsum(x$mass))  # before candidate 1, after candidate j
  bounded <- is.finite(x$right)
  before <- surv[seq_len(k)]
  after <- ifelse(bounded, surv[-1L], before)
  list(x = c(min(usr[1L], x$left[1L]),
             rbind(x$left, ifelse(bounded, x$right, pmax(usr[2L], x$left))),
             if (bounded[k]) max(usr[2L], x$right[k])),
       y = c(1, rbind(before, after), if (bounded[k]) surv[k + 1L]))
}

#' @rdname plot.qor_turnbull
#' @export
lines.qor_turnbull <- function(x, col = "seagreen4", mark.time = FALSE, mark = 3L, ...) {
  refuse_survfit_args(...)
  k <- nrow(x)
  if (k == 0L) return(invisible(NULL))
  curve <- turnbull_curve(x, graphics::par("usr"))
  graphics::lines(curve$x, curve$y, col = col, lwd = 2, ...)
  # Marks at the height of the curve just after t: the mass of the
  # candidates that end beyond t.
  tail <- c(rev(cumsum(rev(x$mass))), 0)
  draw_marks(mark.time, attr(x, "observations"),
             function(t) list(tail[findInterval(t, x$right) + 1L]), col, mark)
  invisible(NULL)
}
