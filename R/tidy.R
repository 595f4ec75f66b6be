# Results as the tidy tools of the R ecosystem read them: tidy() gives the
# rows of a result as a plain data frame, glance() one row that describes
# it, autoplot() a ggplot2 figure.  as.data.frame() stays the base: tidy()
# starts from it and adds nothing that it does not hold.

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' Tidy data frames and ggplot2 figures of survival bounds and Turnbull
#' estimates
#'
#' `tidy()` gives the rows of a [survival_bounds()] or [turnbull()] result
#' as a plain data frame, `glance()` one row that describes the whole
#' result, and `autoplot()` (with the ggplot2 package) draws it as
#' [plot.qor_survival()] and [plot.qor_turnbull()] do.  Results by stratum
#' give the rows of all strata, with a first column `strata` (a factor), and
#' one figure with a colour per stratum.
#'
#' `tidy()` of survival bounds has a row per query point with `time` (the
#' query point), `surv_lower` and `surv_upper`, and with `components = TRUE`
#' the eight component columns of [survival_bounds()] as well.  At a data
#' value the bounds are for \eqn{P(T \ge t)}{P(T >= t)} (see
#' [survival_bounds()]).  `tidy()` of a Turnbull estimate has a row per
#' candidate interval with `left`, `right` and `mass`, its
#' [as.data.frame()].
#'
#' `glance()` gives `n`, the number of observations; `events`, how many of
#' them are exact values (the events of right-censored data); the bounds
#' `median_lower` and `median_upper` on the median of a further value (see
#' [quantile.qor_survival()]); for survival bounds `queries`, the number of
#' query points, `merged`, the number of distinct ends that tie-breaking
#' merged into a neighbour (see [survival_bounds()]), and `converged`, the
#' verdict on its Turnbull component; for Turnbull estimates `candidates`,
#' `positive` (the candidates with positive mass), `logLik`, `gap` and
#' `converged` as [summary.qor_turnbull()] gives them.
#'
#' `autoplot()` draws the bounds as two step functions, the upper one solid
#' and the lower one dashed, with the band between them shaded (it is no
#' confidence band, see [bounds_meaning]); a Turnbull estimate is drawn as
#' its masses (`what = "mass"`) or its survival curve (`what =
#' "survival"`), by stratum as survival curves.  The methods are registered
#' for `ggplot2::autoplot()` when ggplot2 is loaded.
#'
#' @param x,object a result of [survival_bounds()] or [turnbull()], or such
#'   results by stratum.
#' @param components for survival bounds: `TRUE` to add the eight component
#'   columns.
#' @param what for a Turnbull estimate: `"mass"` or `"survival"`; by stratum
#'   only `"survival"`.
#' @param ... not used.
#' @return `tidy()` and `glance()`: data frames.  `autoplot()`: a `ggplot`
#'   object.
#' @examples
#' library(survival)
#' sb <- survival_bounds(Surv(time, status) ~ sex, data = lung)
#' head(tidy(sb))
#' glance(sb)
#' glance(turnbull(Surv(time, status) ~ sex, data = lung))
#' if (requireNamespace("ggplot2", quietly = TRUE))
#'   ggplot2::autoplot(sb)
#' @name qorlab-tidy
NULL

#' @rdname qorlab-tidy
#' @export
tidy.qor_survival <- function(x, components = FALSE, ...) {
  refuse_dots("tidy", "`components`", ...)
  df <- as.data.frame(x)
  if (!isTRUE(components))
    df <- df[intersect(c("query", "surv_lower", "surv_upper"), names(df))]
  names(df)[names(df) == "query"] <- "time"
  df
}

#' @rdname qorlab-tidy
#' @export
tidy.qor_turnbull <- function(x, ...) {
  refuse_dots("tidy", "no arguments", ...)
  as.data.frame(x)
}

#' @rdname qorlab-tidy
#' @export
tidy.qor_strata <- function(x, ...) {
  stack_strata(lapply(unclass(x), tidy, ...), names(x))
}

#' @rdname qorlab-tidy
#' @export
glance.qor_survival <- function(x, ...) {
  refuse_dots("glance", "no arguments", ...)
  row <- overview_row(x)
  if (is.null(row))
    fail("`x` keeps no data: compute it with survival_bounds()")
  fit <- attr(x, "turnbull", exact = TRUE)
  names(row)[2L] <- "events"
  cbind(row, data.frame(queries = nrow(x), merged = attr(x, "merged", exact = TRUE) %||% NA_integer_,
                        converged = isTRUE(fit$converged)))
}

#' @rdname qorlab-tidy
#' @export
glance.qor_turnbull <- function(x, ...) {
  refuse_dots("glance", "no arguments", ...)
  check_turnbull(x, "x")
  row <- overview_row(x)
  names(row)[2L] <- "events"
  s <- summary(x)
  cbind(row, data.frame(candidates = s$candidates, positive = s$positive,
                        logLik = as.numeric(s$logLik), gap = s$gap, converged = s$converged))
}

#' @rdname qorlab-tidy
#' @export
glance.qor_strata <- function(x, ...) {
  stack_strata(lapply(unclass(x), glance, ...), names(x))
}

# Data frames of the strata stacked, with a first column `strata`.
stack_strata <- function(parts, labels) {
  out <- do.call(rbind, lapply(seq_along(parts), function(k)
    cbind(data.frame(strata = factor(rep(labels[k], nrow(parts[[k]])), levels = labels)),
          parts[[k]])))
  rownames(out) <- NULL
  out
}

# The bounds of a survival_bounds() result as the data of a figure: the
# steps of the two curves (the values on each gap between data values, as
# plot() draws them), or the values at the query points where the result
# keeps no data.
survival_steps <- function(x) {
  curve <- survival_curve(x)
  if (is.null(curve)) {
    keep <- is.finite(x$query) & !is.na(x$surv_lower)
    curve <- list(at = x$query[keep], lower = x$surv_lower[keep], upper = x$surv_upper[keep])
  }
  curve
}

# The survival curve of a Turnbull estimate over [from, to], as lines()
# draws it.
turnbull_steps <- function(x, from, to) {
  if (nrow(x) == 0L)
    return(list(x = numeric(0), y = numeric(0)))
  turnbull_curve(x, c(from, to))
}

#' @rdname qorlab-tidy
#' @exportS3Method ggplot2::autoplot
autoplot.qor_survival <- function(object, ...) {
  autoplot_survival(list(object), NULL, ...)
}

#' @rdname qorlab-tidy
#' @exportS3Method ggplot2::autoplot
autoplot.qor_turnbull <- function(object, what = c("mass", "survival"), ...) {
  what <- match.arg(what)
  if (what == "survival")
    return(autoplot_turnbull(list(object), NULL, ...))
  refuse_dots("autoplot", "`what`", ...)
  need_ggplot()
  surv <- surv_data(object)
  df <- data.frame(left = object$left, right = object$right, mass = object$mass)
  finite <- c(df$left, df$right[is.finite(df$right)], if (surv) TIME_ORIGIN)
  top <- if (length(finite) > 0L) max(finite) else 1
  width <- if (length(finite) > 0L) diff(range(finite)) else 1
  df$right[!is.finite(df$right)] <- top + 0.25 * max(width, 1)
  point <- df$left == df$right
  ggplot2::ggplot(df) +
    ggplot2::geom_rect(data = df[!point, , drop = FALSE],
                       ggplot2::aes(xmin = left, xmax = right, ymin = 0, ymax = mass),
                       fill = "seagreen4", alpha = 0.35, colour = "seagreen4") +
    ggplot2::geom_segment(data = df[point, , drop = FALSE],
                          ggplot2::aes(x = left, xend = left, y = 0, yend = mass),
                          colour = "seagreen4", linewidth = 1) +
    ggplot2::expand_limits(x = if (surv) TIME_ORIGIN) +
    ggplot2::labs(x = if (surv) "time" else "value", y = "mass", title = "Turnbull estimate")
}

#' @rdname qorlab-tidy
#' @exportS3Method ggplot2::autoplot
autoplot.qor_strata <- function(object, ...) {
  if (length(object) == 0L)
    fail("`object` holds no strata to plot")
  first <- object[[1L]]
  if (inherits(first, "qor_survival"))
    autoplot_survival(unclass(object), names(object), ...)
  else if (inherits(first, "qor_turnbull"))
    autoplot_turnbull(unclass(object), names(object), ...)
  else
    fail("there is no figure for results of class ", class(first)[1L], " by strata")
}

need_ggplot <- function() {
  if (!requireNamespace("ggplot2", quietly = TRUE))
    fail("autoplot() needs the ggplot2 package")
}

# The bounds of one or more results (`labels` the strata, or NULL) as step
# curves: a colour per stratum, the lower bound dashed, the band shaded.
autoplot_survival <- function(parts, labels, ...) {
  refuse_dots("autoplot", "no arguments", ...)
  need_ggplot()
  labels <- labels %||% ""
  steps <- lapply(parts, survival_steps)
  curves <- do.call(rbind, lapply(seq_along(steps), function(k) {
    s <- steps[[k]]
    m <- length(s$at)
    data.frame(strata = rep(labels[k], 2L * m), time = rep(s$at, 2L), surv = c(s$upper, s$lower),
               bound = rep(c("upper bound", "lower bound"), each = m))
  }))
  bands <- do.call(rbind, lapply(seq_along(steps), function(k) {
    s <- steps[[k]]
    m <- length(s$at)
    if (m < 2L) return(NULL)
    data.frame(strata = labels[k], from = s$at[-m], to = s$at[-1L], lower = s$lower[-m],
               upper = s$upper[-m])
  }))
  curves$strata <- factor(curves$strata, levels = labels)
  curves$bound <- factor(curves$bound, levels = c("upper bound", "lower bound"))
  surv <- surv_data(parts[[1L]])
  strata <- length(parts) > 1L || !identical(labels, "")
  p <- ggplot2::ggplot(curves, ggplot2::aes(x = time, y = surv, linetype = bound))
  if (!is.null(bands)) {
    bands$strata <- factor(bands$strata, levels = labels)
    p <- p + ggplot2::geom_rect(data = bands, inherit.aes = FALSE,
                                ggplot2::aes(xmin = from, xmax = to, ymin = lower, ymax = upper,
                                             fill = strata), alpha = 0.15)
  }
  p <- p + ggplot2::geom_step(ggplot2::aes(colour = strata), linewidth = 0.8) +
    ggplot2::scale_linetype_manual(values = c("upper bound" = "solid", "lower bound" = "dashed"),
                                   name = NULL) +
    ggplot2::coord_cartesian(ylim = c(0, 1)) +
    ggplot2::labs(x = if (surv) "time" else "query point", y = "survival probability",
                  title = SURVIVAL_PLOT_TITLE)
  if (strata) {
    p + ggplot2::scale_colour_manual(values = strata_colours(length(parts)), name = "strata") +
      ggplot2::scale_fill_manual(values = strata_colours(length(parts)), guide = "none")
  } else {
    p + ggplot2::scale_colour_manual(values = "firebrick3", guide = "none") +
      ggplot2::scale_fill_manual(values = "firebrick3", guide = "none")
  }
}

# The survival curves of Turnbull estimates, a colour per stratum.
autoplot_turnbull <- function(parts, labels, ...) {
  refuse_dots("autoplot", "`what`", ...)
  need_ggplot()
  labels <- labels %||% ""
  surv <- surv_data(parts[[1L]])
  ends <- unlist(lapply(parts, function(x) c(x$left, x$right[is.finite(x$right)])))
  ends <- c(ends, if (surv) TIME_ORIGIN)
  lim <- if (length(ends) > 0L) range(ends) else c(0, 1)
  lim[2L] <- lim[2L] + 0.04 * max(diff(lim), 1)
  curves <- do.call(rbind, lapply(seq_along(parts), function(k) {
    s <- turnbull_steps(parts[[k]], lim[1L], lim[2L])
    if (length(s$x) == 0L) return(NULL)
    data.frame(strata = labels[k], time = s$x, surv = s$y)
  }))
  if (is.null(curves))
    curves <- data.frame(strata = character(0), time = numeric(0), surv = numeric(0))
  curves$strata <- factor(curves$strata, levels = labels)
  strata <- length(parts) > 1L || !identical(labels, "")
  p <- ggplot2::ggplot(curves, ggplot2::aes(x = time, y = surv, colour = strata)) +
    ggplot2::geom_line(linewidth = 0.8) +
    ggplot2::coord_cartesian(ylim = c(0, 1)) +
    ggplot2::labs(x = if (surv) "time" else "value", y = "survival probability",
                  title = "Turnbull estimate")
  if (strata)
    p + ggplot2::scale_colour_manual(values = strata_colours(length(parts)), name = "strata")
  else
    p + ggplot2::scale_colour_manual(values = "seagreen4", guide = "none")
}

# Columns that the figures name inside ggplot2::aes().
#' @importFrom utils globalVariables
NULL
utils::globalVariables(c("time", "surv", "bound", "from", "to", "lower", "upper", "left",
                         "right", "mass"))
