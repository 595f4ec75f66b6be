# Result objects: data frames with a class of their own and a one-line
# description of the computation, so that print() can say what the numbers
# are.  Subsetting with `[` keeps the class; the description is kept as an
# attribute and printed only when it is still there.

new_result <- function(df, class, title) {
  attr(df, "qor_title") <- title
  class(df) <- c(class, "qor_result", "data.frame")
  df
}

plain_frame <- function(x) {
  attr(x, "qor_title") <- NULL
  for (a in c("observations", "settings", "pipeline", "closed", "below", "na.action",
              "turnbull", "merged", "surv", "method"))
    attr(x, a) <- NULL
  class(x) <- "data.frame"
  x
}

# The ten outputs of C_qor_bounds, in the order of its arguments (the
# library's survival_outputs): the combined bounds, the mass bounds of
# placement, the rescaled Turnbull bounds, the count bounds and the two
# Turnbull sums.
SURVIVAL_OUTPUTS <- c("surv_lower", "surv_upper", "lower_mass", "upper_mass",
                      "tb_lower", "tb_upper", "count_lower", "count_upper",
                      "tb_beyond_left", "tb_beyond_right")

# Columns that hold probabilities or masses; the other columns hold data
# values (query points, thresholds, ends of ranges).
PROB_COLUMNS <- c("lower", "upper", "mass", SURVIVAL_OUTPUTS)

# Each probability with `digits` significant digits, trailing zeros kept, so
# that every entry of a table carries the same precision (0.9593 beside
# 0.07466 and 0.1280); an exact 0 is shown as 0, values below 1e-4 in
# scientific notation.
format_probability <- function(x, digits) {
  out <- formatC(x, digits = digits, format = "g", flag = "#")
  out[!is.na(x) & x == 0] <- "0"
  out[is.na(x)] <- "NA"
  out
}

#' Format and print qorlab results
#'
#' Every computation of the package returns a data frame with a class of its
#' own.  `format()` gives the rounded character table that `print()` shows,
#' below a line that says what was computed.  Use [as.data.frame()] to get
#' the plain data frame.
#'
#' @param x a result of one of the package's functions.
#' @param digits number of significant digits of the probabilities and
#'   masses; every one is shown with that many.  By default
#'   `max(3, getOption("digits") - 3)`, 4 with R's default options, as
#'   `print.survfit()` chooses them.  Data values (query points, ends,
#'   thresholds) are shown as `format()` shows them.
#' @param ... passed on to [format.data.frame()].
#' @return `format()`: a data frame of character columns; `print()`: `x`,
#'   invisibly.
#' @name qorlab-results
#' @keywords internal
NULL

#' @rdname qorlab-results
#' @export
format.qor_result <- function(x, digits = NULL, ...) {
  digits <- digits %||% print_digits()
  df <- plain_frame(x)
  probs <- intersect(prob_columns(x), names(df))
  for (col in probs)
    df[[col]] <- format_probability(df[[col]], digits)
  for (col in setdiff(names(df), probs))
    if (is.double(df[[col]]))
      df[[col]] <- format(df[[col]], digits = distinct_digits(df[[col]]))
  format.data.frame(df, ...)
}

# The significant digits, at least 7 (R's default), that show distinct data
# values as distinct: 1.7e9 + 0:3 needs 10.  Up to 17, which tells every
# two doubles apart.
distinct_digits <- function(v) {
  u <- unique(v[is.finite(v)])
  for (d in 7:16)
    if (!anyDuplicated(signif(u, d)) && !anyDuplicated(format(u, digits = d)))
      return(d)
  17L
}

#' @export
rbind.qor_result <- function(..., deparse.level = 1) {
  # Rows of different results (two strata, two calls) share no description,
  # data or settings: the rows are bound as plain data frames.
  parts <- lapply(list(...), function(p) if (inherits(p, "qor_result")) plain_frame(p) else p)
  do.call(rbind, c(parts, list(deparse.level = deparse.level)))
}

# The probability columns of a result; quantile tables hold values instead.
prob_columns <- function(x) {
  if (inherits(x, "qor_quantile")) character(0) else PROB_COLUMNS
}

#' @rdname qorlab-results
#' @export
print.qor_result <- function(x, digits = NULL, ...) {
  digits <- digits %||% print_digits()
  title <- attr(x, "qor_title")
  if (!is.null(title))
    cat_wrapped(title)
  if (nrow(x) == 0L) {
    cat("<no rows>\n")
  } else {
    print(format(x, digits = digits, ...), row.names = FALSE)
  }
  dropped_note(x)
  invisible(x)
}

#' @export
as.data.frame.qor_result <- function(x, ...) plain_frame(x)

# Significant digits of printed probabilities, from options(digits) as
# print.survfit() takes them: 4 with R's default of 7.
print_digits <- function() max(3L, getOption("digits") - 3L)

# Text printed as lines no wider than getOption("width").
cat_wrapped <- function(...) {
  for (text in c(...))
    cat(strwrap(text, width = getOption("width")), sep = "\n")
}

# What print() shows of a whole survival_bounds() or turnbull() result, as
# print.survfit() shows a fit: one row of the number of observations, the
# events among them (exact values, for data not given as Surv) and the
# bounds on the median of a further value.  NULL for a result that keeps no
# data (a subset of its rows, a hand-made table).
overview_row <- function(x) {
  if (inherits(x, "summary.qor_survival"))
    return(NULL)
  if (inherits(x, "qor_survival")) {
    obs <- attr(x, "observations", exact = TRUE)
    settings <- attr(x, "settings", exact = TRUE)
    if (is.null(obs) || is.null(settings))
      return(NULL)
    surv <- !is.null(settings$origin)
    exact <- sum(obs$exact)
    med <- survival_quantiles(x, 0.5, round = OVERVIEW_ROUND)
  } else if (inherits(x, "qor_turnbull")) {
    if (!is.null(turnbull_problem(x)))
      return(NULL)
    obs <- attr(x, "observations", exact = TRUE)
    surv <- isTRUE(attr(x, "surv", exact = TRUE))
    exact <- sum(obs$left == obs$right)
    med <- quantile(x, 0.5)
  } else {
    return(NULL)
  }
  out <- data.frame(n = nrow(obs), events = exact, median_lower = med$lower,
                    median_upper = med$upper)
  if (!surv) names(out)[2L] <- "exact"
  out
}

# The points one round of the median search of print() evaluates: a few
# rounds of 64 points find it on any sample, at a small cost against the
# search of quantile(), which takes fewer, larger rounds.
OVERVIEW_ROUND <- 64L

# The overview rows of results by stratum, or NULL when one of them has none.
overview_rows <- function(parts) {
  rows <- lapply(parts, overview_row)
  if (length(rows) == 0L || any(vapply(rows, is.null, TRUE)))
    return(NULL)
  kinds <- unique(vapply(rows, function(r) names(r)[2L], ""))
  # Surv data and plain ends side by side count exact values in both.
  rows <- lapply(rows, function(r) { names(r)[2L] <- if (length(kinds) == 1L) kinds else "exact"; r })
  out <- do.call(rbind, rows)
  rownames(out) <- names(parts)
  out
}

# The compact print of a whole result: its heading, the overview rows and
# what to call for the rest.
print_overview <- function(heading, rows, notes, digits) {
  cat_wrapped(heading)
  # The medians are data values, shown with the digits that tell them apart.
  both <- c(rows$median_lower, rows$median_upper)
  shown <- format(both, digits = distinct_digits(both))
  rows$median_lower <- shown[seq_len(nrow(rows))]
  rows$median_upper <- shown[nrow(rows) + seq_len(nrow(rows))]
  print(rows, digits = max(digits, 3L), row.names = !is.null(rownames(rows)) &&
          !identical(rownames(rows), as.character(seq_len(nrow(rows)))))
  cat_wrapped(notes)
}

# The note that says what the survival bounds are at a data value, beside
# survfit()'s S(t).
SURVIVAL_MEANING <- paste(
  "At a data value t the bounds are for P(T >= t), elsewhere for P(T > t);",
  "survfit()'s S(t) is P(T > t): at an event time compare its left limit S(t-).")

# An empty plot for probabilities against positions: x range from the
# finite positions, y from 0 to 1.
plot_frame <- function(at, xlab, ylab, main, xlim = NULL, ...) {
  at <- at[is.finite(at)]
  if (is.null(xlim)) {
    xlim <- if (length(at) == 0L) c(0, 1) else range(at)
    if (diff(xlim) == 0) xlim <- xlim + c(-1, 1)
  }
  graphics::plot(xlim, c(0, 1), type = "n", xlab = xlab, ylab = ylab,
                 main = main, xlim = xlim, ...)
}

# Lower and upper probabilities drawn into the current plot: the upper bound
# solid (or in line type `lty`), the lower dashed, the band between them
# shaded.  With type "s" the value at at[k] holds up to at[k + 1]; otherwise
# each position gets a vertical bar and points joined by lines.
draw_bounds <- function(at, lower, upper, type, col, lwd = 2, lty = 1, ...) {
  keep <- is.finite(at) & !is.na(lower) & !is.na(upper)
  o <- order(at[keep])
  at <- at[keep][o]
  lower <- lower[keep][o]
  upper <- upper[keep][o]
  k <- length(at)
  if (k == 0L) return(invisible(NULL))
  if (type == "s" && k > 1L) {
    graphics::rect(at[-k], lower[-k], at[-1L], upper[-k],
                   col = grDevices::adjustcolor(col, 0.15), border = NA)
  } else {
    graphics::segments(at, lower, at, upper,
                       col = grDevices::adjustcolor(col, 0.4), lwd = 3)
  }
  graphics::lines(at, upper, type = type, col = col, lwd = lwd, lty = lty, pch = 19,
                  cex = 0.8, ...)
  graphics::lines(at, lower, type = type, col = col, lwd = lwd, lty = 2, pch = 19,
                  cex = 0.8, ...)
  invisible(NULL)
}

# The legend names the two curves as bounds: the band between them holds
# the probabilities that the data leave open, and is no confidence region.
bounds_legend <- function(legend_at, col) {
  if (!is.null(legend_at))
    graphics::legend(legend_at, legend = c("upper bound", "lower bound"), lty = c(1, 2),
                     lwd = 2, col = col, bg = "white", inset = 0.02)
}

SURVIVAL_PLOT_TITLE <- "Lower and upper survival probabilities"

# Arguments of survfit()'s plot() and lines() that these plots do not take,
# and why.  Passed on, they would reach plot.default() as unknown graphical
# parameters and give a warning per curve; they are refused at once.
SURVFIT_PLOT_ARGS <- local({
  band <- "the band between the bounds is no confidence interval (see ?bounds_meaning), so there is none to add"
  scale <- "rescale the times themselves before the call (for instance time / 365.25)"
  c(conf.int = band, conf.times = band, conf.cap = band, conf.offset = band,
    conf.type = band,
    fun = "the bounds are drawn as survival probabilities only (1 - upper and 1 - lower bound the cumulative probability)",
    cumhaz = "the bounds are drawn as survival probabilities only",
    xscale = scale, yscale = "the bounds are probabilities, drawn on [0, 1]",
    firstx = "use xlim", firsty = "use ylim", xmax = "use xlim", ymin = "use ylim",
    noplot = "not supported", censor = "use mark.time")
})

refuse_survfit_args <- function(...) {
  given <- intersect(names(list(...)), names(SURVFIT_PLOT_ARGS))
  if (length(given) > 0L)
    fail("these plots do not take ", paste0("`", given, "`", collapse = ", "),
         " (arguments of survfit's plot()): ",
         paste0(given, ": ", SURVFIT_PLOT_ARGS[given], collapse = "; "))
}

# Censoring marks, as survfit()'s mark.time draws them: `mark.time` TRUE
# marks the right-censored observations (right end Inf) at their left ends,
# a numeric vector marks those times; `height(t)` gives the heights of the
# curves at t, a vector per curve.
draw_marks <- function(mark.time, obs, height, col, mark = 3L) {
  if (isFALSE(mark.time) || is.null(mark.time))
    return(invisible(NULL))
  times <- if (isTRUE(mark.time)) {
    if (is.null(obs)) numeric(0) else obs$left[!is.finite(obs$right)]
  } else if (is.numeric(mark.time)) {
    mark.time[is.finite(mark.time)]
  } else {
    fail("`mark.time` must be TRUE, FALSE or a vector of times")
  }
  times <- sort(unique(times))
  if (length(times) > 0L)
    for (h in height(times))
      graphics::points(times, h, pch = mark, col = col, cex = 0.8)
  invisible(NULL)
}

# Probabilities plotted against a position (threshold or query point).
plot_bounds <- function(at, lower, upper, type, xlab, ylab, main, col,
                        legend_at = "topright", ...) {
  plot_frame(at, xlab = xlab, ylab = ylab, main = main, ...)
  draw_bounds(at, lower, upper, type, col)
  bounds_legend(legend_at, col)
  invisible(NULL)
}
