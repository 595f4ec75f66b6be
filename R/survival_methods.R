# The methods of survival_bounds() results: format and print, the plotted
# curves, and the bounds at chosen times (summary(), predict(), nobs()).

#' @rdname qorlab-results
#' @param components for [survival_bounds()] results: `TRUE` to show all ten
#'   columns, `FALSE` (the default) for the query points and the two
#'   combined bounds only.  A whole result prints compactly, as
#'   `print.survfit()` prints a fit: a line of the number of observations,
#'   the events (exact values) and the bounds on the median; with
#'   `components = TRUE` or `table = TRUE` it prints the table, as
#'   `summary()` does.
#' @export
format.qor_survival <- function(x, digits = NULL, components = FALSE, ...) {
  if (!components)
    x <- x[intersect(c("query", "surv_lower", "surv_upper"), names(x))]
  format.qor_result(x, digits = digits, ...)
}

#' @rdname qorlab-results
#' @export
print.qor_survival <- function(x, digits = NULL, components = FALSE, table = components, ...) {
  digits <- digits %||% print_digits()
  row <- if (!table) overview_row(x)
  if (is.null(row))
    return(print_survival_table(x, digits, components, ...))
  obs <- attr(x, "observations", exact = TRUE)
  print_overview(
    sprintf("Lower and upper survival probabilities from %d observations, at %d query points",
            nrow(obs), nrow(x)),
    row, survival_print_notes(x), digits)
  survival_fit_note(list(x))
  dropped_note(x)
  invisible(x)
}

# What the compact print adds below its rows: where the bounds at the query
# points are, and what they mean at data values (for Surv data, beside
# survfit()'s S(t)).
survival_print_notes <- function(x) {
  surv <- !is.null(attr(x, "settings", exact = TRUE)$origin)
  c(if (surv) SURVIVAL_MEANING,
    "summary(x) lists the bounds at the query points.")
}

# A line for each result whose Turnbull component did not converge, after
# one that names the fast method when it gave the Turnbull components.
survival_fit_note <- function(parts) {
  if (any(vapply(parts, function(p) identical(attr(p, "method", exact = TRUE), "fast"), TRUE)))
    cat("(Turnbull component by method = \"fast\")\n")
  for (k in seq_along(parts)) {
    fit <- attr(parts[[k]], "turnbull", exact = TRUE)
    if (!is.null(fit) && isFALSE(fit$converged))
      cat_wrapped(sprintf("Warning: %sthe Turnbull component did not converge (optimality gap %s > %s)",
                          if (is.null(names(parts))) "" else paste0(names(parts)[k], ": "),
                          format(signif(fit$gap, 2L)), format(TURNBULL_GAP_TOL)))
  }
}

# The table of a survival_bounds() result, a row per query point: the
# query points and the two bounds, or with `components` all ten columns.
print_survival_table <- function(x, digits, components, ...) {
  print.qor_result(x, digits = digits, components = components, ...)
  hidden <- setdiff(names(x), c("query", "surv_lower", "surv_upper"))
  if (!components && length(hidden) > 0L)
    cat_wrapped(sprintf("(%d component columns not shown: print(x, components = TRUE))",
                        length(hidden)))
  survival_fit_note(list(x))
  invisible(x)
}

#' @rdname summary.qor_survival
#' @param x a `summary()` of a [survival_bounds()] result.
#' @param digits significant digits of the bounds; by default
#'   `max(3, getOption("digits") - 3)`.
#' @param components `TRUE` to show all ten columns.
#' @export
print.summary.qor_survival <- function(x, digits = NULL, components = FALSE, ...) {
  digits <- digits %||% print_digits()
  if (!is.null(attr(x, "settings", exact = TRUE)$origin))
    attr(x, "qor_title") <- c(attr(x, "qor_title"), SURVIVAL_MEANING)
  print_survival_table(x, digits, components, ...)
}

#' Plot lower and upper survival probabilities
#'
#' `plot()` draws the lower and upper survival probabilities of a
#' [survival_bounds()] result over the range of its finite query points
#' (from 0 for data given as `Surv`, whose times start there), with the
#' band between them shaded; `lines()` adds them to an existing
#' plot, for instance to compare strata or to lay them over a Kaplan-Meier
#' curve.  The curves are drawn from the data kept in the result: on each gap
#' between two data values they show the bounds on \eqn{P(T > t)} there, with
#' a step at each data value.  The values at the query points themselves
#' are those on the gap below them, or (at an interval's right end) on the gap
#' above.  Each value drawn costs a sum over the data beyond it, so with more than
#' 10,000 data values in range the curves are drawn at 10,000 of their
#' steps, evenly spaced in rank (each at its exact value): more steps than
#' a plot shows.
#'
#' The band between the two curves holds the survival probabilities that
#' the data leave open; it is no confidence band (see [bounds_meaning]), and
#' the legend names the curves as bounds.
#'
#' `mark.time = TRUE` marks the right-censored observations on both curves,
#' as survfit's `mark.time` does; a numeric `mark.time` marks those times.
#' The other arguments of survfit's plot that have no meaning here
#' (`conf.int`, `fun`, `xscale`, `firstx`, ...) are refused with one message
#' saying why, rather than passed on as graphical parameters.
#'
#' @param x a result of [survival_bounds()].
#' @param xlab,ylab,main axis labels and title; `xlab` is `"time"` for data
#'   given as `Surv`, `"query point"` otherwise.
#' @param col colour of the bounds.
#' @param legend_at position of the legend (see [graphics::legend()]);
#'   `NULL` draws none.
#' @param mark.time `TRUE` to mark the right-censored observations, a vector
#'   of times to mark those, `FALSE` (the default) for no marks.
#' @param mark plotting symbol of the marks.
#' @param ... further graphical parameters, passed to [plot.default()] by
#'   `plot()` and to [graphics::lines()] by `lines()`.
#' @return `NULL`, invisibly.
#' @examples
#' # Months to infection, known only to lie between the last negative and
#' # the first positive clinic visit; Inf where no visit was positive.
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' plot(survival_bounds(last_neg, first_pos, query = c(0, 15)), xlab = "months")
#' lines(survival_bounds(last_neg[1:4], first_pos[1:4]), col = "steelblue4")
#' @export
plot.qor_survival <- function(x, xlab = NULL, ylab = "survival probability",
                              main = SURVIVAL_PLOT_TITLE, col = "firebrick3",
                              legend_at = "topright", mark.time = FALSE, mark = 3L, ...) {
  refuse_survfit_args(...)
  origin <- attr(x, "settings", exact = TRUE)$origin
  plot_frame(c(x$query, origin), xlab = xlab %||% if (is.null(origin)) "query point" else "time",
             ylab = ylab, main = main, ...)
  lines(x, col = col, mark.time = mark.time, mark = mark)
  bounds_legend(legend_at, col)
  invisible(NULL)
}

#' @rdname plot.qor_survival
#' @export
lines.qor_survival <- function(x, col = "firebrick3", mark.time = FALSE, mark = 3L, ...) {
  refuse_survfit_args(...)
  curve <- survival_curve(x)
  if (is.null(curve)) {
    draw_bounds(x$query, x$surv_lower, x$surv_upper, type = "s", col = col, ...)
  } else {
    draw_bounds(curve$at, curve$lower, curve$upper, type = "s", col = col, ...)
    # A mark at t sits on the values of the gap above t, where survfit's
    # curve marks a censoring at t.
    draw_marks(mark.time, attr(x, "observations"), function(t) {
      inside <- t >= curve$at[1L] & t <= curve$at[length(curve$at)]
      k <- findInterval(t, curve$at)
      list(ifelse(inside, curve$upper[k], NA), ifelse(inside, curve$lower[k], NA))
    }, col, mark)
  }
  invisible(NULL)
}

# The points at which the bounds can change: the data values and 0, where
# the lower placement puts the extra block.  Tie-breaking moves the steps
# of exact values and left ends just above these points.
jump_points <- function(obs) {
  sort(unique(c(0, obs$left, obs$right[is.finite(obs$right)])))
}

# The bounds as step functions over the range of the finite query points:
# at[k] and the values on the gap from at[k] to at[k + 1] (the last value
# repeated at the end).  NULL when the result keeps no data or has fewer
# than two distinct finite query points.
survival_curve <- function(x) {
  obs <- attr(x, "observations")
  # Times of a Surv object start at the origin, where the bounds are known
  # as well: the curves start there.
  q <- c(x$query, attr(x, "settings", exact = TRUE)$origin)
  q <- q[is.finite(q)]
  if (is.null(obs) || is.null(attr(x, "settings")) || length(unique(q)) < 2L)
    return(NULL)
  lim <- range(q)
  j <- jump_points(obs)
  at <- sort(unique(c(lim, j[j > lim[1L] & j < lim[2L]])))
  k <- length(at)
  # Each value is taken inside the gap just above its step.  Every point is
  # a sum over all placement rows, so with more than CURVE_STEPS steps in
  # range the curve is drawn at CURVE_STEPS of them, evenly spaced in rank
  # (the first and last included): far more steps than a plot has pixels.
  keep <- if (k - 1L > CURVE_STEPS) unique(round(seq(1, k - 1L, length.out = CURVE_STEPS)))
          else seq_len(k - 1L)
  b <- bounds_of(x, (at[keep] + at[keep + 1L]) / 2)
  m <- length(keep)
  list(at = c(at[keep], at[k]), lower = c(b$surv_lower, b$surv_lower[m]),
       upper = c(b$surv_upper, b$surv_upper[m]))
}

# The most steps a plotted curve is drawn at.
CURVE_STEPS <- 10000L

#' Survival bounds at chosen times
#'
#' Evaluates the bounds of a [survival_bounds()] result anew at the times
#' asked for, from the data and the pipeline's stages that the result
#' keeps, as `summary()` of a `survfit()` object does; the values are those
#' that `survival_bounds()` gives with these times as query points.
#'
#' @param object a result of [survival_bounds()].
#' @param times times at which to evaluate the bounds; by default the
#'   result's own query points.
#' @param ... not used: an argument given here is an error.
#' @return A `qor_survival` data frame at `times` (see [survival_bounds()]).
#' The table that `summary()` prints starts with the reminder that at a data
#' value the bounds are for \eqn{P(T \ge t)}{P(T >= t)}, where `survfit()`'s
#' \eqn{S(t)} is \eqn{P(T > t)} (see [survival_bounds()]).
#'
#' @examples
#' library(survival)
#' sb <- survival_bounds(Surv(time, status) ~ 1, data = lung)
#' summary(sb, times = c(90, 180, 365, 730))
#' predict(sb, times = c(90, 180))
#' nobs(sb)
#' @export
summary.qor_survival <- function(object, times = object$query, ...) {
  refuse_dots("summary", "`times`", ...)
  s <- survival_state(object, "object")
  times <- as_reals(times, "times", inf = "both", nan = TRUE)
  check_budget(as.double(length(times)) * QUERY_ROW_BYTES,
               sprintf("%s `times` ask for ten columns each", count_text(length(times))),
               "ask for fewer times")
  out <- new_result(data.frame(query = times, bounds_from(s$state, s$settings, times)),
                    c("summary.qor_survival", "qor_survival"), attr(object, "qor_title"))
  attr(object, "pipeline") <- s$state
  for (a in c("observations", "settings", "pipeline", "turnbull", "merged", "na.action", "method"))
    attr(out, a) <- attr(object, a, exact = TRUE)
  out
}

#' @rdname summary.qor_survival
#' @description `predict()` gives the two bounds alone at `times`, as
#'   `predict()` of a [turnbull()] estimate gives its survival, and
#'   `nobs()` the number of observations.
#' @return `predict()`: a data frame of class `qor_survival_prediction`
#'   with columns `time`, `surv_lower` and `surv_upper`, a row per time in
#'   the order given.  `nobs()`: an integer.
#' @export
predict.qor_survival <- function(object, times = object$query, ...) {
  refuse_dots("predict", "`times`", ...)
  if (!is.null(dim(times)))
    fail("`times` must be a plain vector, not a ", kind_of(times))
  times <- as_reals(times, "times", inf = "both", nan = TRUE)
  b <- bounds_of(object, times, "object")
  new_result(data.frame(time = times, surv_lower = b$surv_lower, surv_upper = b$surv_upper),
             "qor_survival_prediction",
             sprintf("Lower and upper survival probabilities from %d observations",
                     nrow(attr(object, "observations", exact = TRUE))))
}

#' @rdname summary.qor_survival
#' @export
nobs.qor_survival <- function(object, ...) {
  obs <- attr(object, "observations", exact = TRUE)
  if (is.null(obs))
    fail("`object` keeps no data: compute it with survival_bounds()")
  nrow(obs)
}

# Arguments that a method does not take are refused by name, rather than
# ignored: quantile(x, conf.int = TRUE) asks for something these bounds are
# not (see ?bounds_meaning).
refuse_dots <- function(method, takes, ...) {
  dots <- list(...)
  if (length(dots) > 0L) {
    extra <- names(dots) %||% character(length(dots))
    extra[extra == ""] <- "(unnamed)"
    fail(method, "() of this result takes ", takes, ", not ",
         paste0("`", extra, "`", collapse = ", "),
         if ("conf.int" %in% extra) ": the bounds are no confidence limits (see ?bounds_meaning)")
  }
}
