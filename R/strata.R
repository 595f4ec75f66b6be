# Survival data as the survival package holds it: Surv objects, formulas
# with a Surv response and strata on the right-hand side, and the container
# of one result per stratum.

#' @importFrom survival Surv
#' @export
survival::Surv

# The lower limit of the time scale: a left-censored value (known only to be
# at most t) is read as the interval [0, t], and no time may lie below it.
TIME_ORIGIN <- 0

# Reads a Surv object as interval data, one row per observation in the order
# given: `left` (finite), `right` (finite or Inf) and `exact` (left == right).
#   right     status 1: exact at time; status 0: [time, Inf]
#   left      status 1: exact at time; status 0: [0, time]
#   interval  (interval2 is stored as interval) status 0: [time1, Inf],
#             1: exact at time1, 2: [0, time1], 3: [time1, time2]
# Counting-process (start, stop] data describe risk sets, not values, and
# are refused.
surv_ends <- function(y, name = "left", types = c("right", "left", "interval")) {
  type <- attr(y, "type")
  if (is.null(type) || !type %in% types)
    fail("`", name, "` is a Surv object of type \"", type, "\"; ",
         "this function reads the types ", paste0("\"", types, "\"", collapse = ", "),
         if ("interval" %in% types) " (and \"interval2\", stored as \"interval\")")
  m <- unclass(y)
  attributes(m) <- attributes(m)["dim"]
  status <- m[, ncol(m)]
  bad <- which(rowSums(is.na(m[, c(1L, if (type == "interval" && any(status == 3, na.rm = TRUE)) 2L),
                              drop = FALSE])) > 0L | is.na(status))
  if (length(bad) > 0L)
    fail("`", name, "` (a Surv object) has missing values (first in row ", bad[1L],
         "): remove those rows, or use the formula interface, whose `na.action` does")
  time <- m[, 1L]
  if (type == "interval") {
    time2 <- ifelse(status == 3, m[, 2L], time)
    left <- ifelse(status == 2, TIME_ORIGIN, time)
    right <- ifelse(status == 0, Inf, time2)
    ends <- c(time, time2[status == 3])
  } else {
    event <- status == 1
    left <- if (type == "left") ifelse(event, time, TIME_ORIGIN) else time
    right <- if (type == "left") time else ifelse(event, time, Inf)
    ends <- time
  }
  if (any(ends < TIME_ORIGIN))
    fail("`", name, "` (a Surv object) holds negative times (first in row ",
         which(ends < TIME_ORIGIN)[1L], "): survival times start at 0")
  if (any(!is.finite(left)) || any(right == -Inf | is.nan(right)))
    fail("`", name, "` (a Surv object) holds an infinite time where a finite one is needed (first in row ",
         which(!is.finite(left) | right == -Inf | is.nan(right))[1L], ")")
  list(left = as.double(left), right = as.double(right), exact = left == right,
       type = type)
}

# The next double above x (for finite x): x plus the spacing of the doubles
# just above it.  For |x| in [2^e, 2^(e+1)) that spacing is 2^(e - 52) above
# |x| and the same below it, except at |x| = 2^e, where the spacing below is
# half of it; below 2^-1022 (subnormal numbers) it is 2^-1074 throughout.
# The sum x + spacing is the next double itself, so it is formed exactly.
next_double <- function(x) {
  a <- abs(x)
  e <- floor(log2(a))
  # log2 can be off by one near powers of two: settle 2^e <= a < 2^(e+1).
  e <- ifelse(2^e > a, e - 1, e)
  e <- ifelse(2^(e + 1) <= a, e + 1, e)
  e <- pmax(e, -1022)
  up <- 2^(e - 52)
  down <- ifelse(a == 2^e & e > -1022, up / 2, up)
  out <- ifelse(x > 0, x + up, x + down)
  out[x == 0] <- 2^-1074
  out
}

# The previous double below x: the mirror image of next_double().
prev_double <- function(x) -next_double(-x)

# The model frame of a formula call: `call` is the match.call() of the
# calling function, whose first argument (named `first`) holds the formula.
# subset, weights and na.action work as in model.frame().
formula_frame <- function(call, env, first) {
  keep <- match(c(first, "data", "subset", "weights", "na.action"), names(call), 0L)
  m <- call[c(1L, keep)]
  names(m)[2L] <- "formula"
  m[[1L]] <- quote(stats::model.frame)
  # The formula as terms that know survival's specials, so that they are
  # read as survfit() reads them rather than as strata.
  m$formula <- special_terms(eval(m$formula, env))
  # Surv() warns about its empty status column when there are no rows; the
  # warnings of the evaluation wait until the frame is known to hold some.
  held <- list()
  mf <- withCallingHandlers(eval(m, env), warning = function(w) {
    held[[length(held) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  dropped <- attr(mf, "na.action")
  if (nrow(mf) > 0L)
    for (w in held) warning(w)
  if (nrow(mf) == 0L)
    fail("the data hold no observations to use",
         if (!is.null(dropped)) paste0(" (", length(dropped), " rows dropped for missing values)"),
         ": check `data`, `subset` and `na.action`")
  y <- stats::model.response(mf)
  if (!inherits(y, "Surv"))
    fail("the left-hand side of the formula must be a Surv object, such as Surv(time, status)")
  w <- stats::model.weights(mf)
  if (!is.null(w)) {
    if (!is.numeric(w) || anyNA(w) || any(!is.finite(w) | w < 0 | w != trunc(w)))
      fail("`weights` must be counts: whole numbers, not negative; ",
           "each row stands for that many observations")
  }
  check_weights_total(w)
  ignored <- ignored_specials(attr(mf, "terms"))
  vars <- mf[setdiff(seq_along(mf), c(1L, ignored, grep("^\\(.*\\)$", names(mf))))]
  strata <- NULL
  if (length(vars) > 0L) {
    parts <- lapply(names(vars), function(nm) {
      v <- vars[[nm]]
      f <- if (is.factor(v)) droplevels(v) else factor(v)
      # Labelled "name=value" as survfit() labels them; survival's strata()
      # already names its levels so, and gets the prefix all the same
      # ("strata(sex)=sex=1").
      levels(f) <- paste0(nm, "=", levels(f))
      f
    })
    strata <- interaction(parts, drop = TRUE, lex.order = TRUE, sep = ", ")
  }
  list(y = y, weights = w, strata = strata, dropped = dropped)
}

# The specials of survival's formulas, and what a formula term of each kind
# means for an estimate without covariates.  strata() names a stratum, as
# any other term does.  cluster() only changes survfit()'s variance, which
# these results do not have: it is left out with a note.  offset() is left
# out with a warning, as survfit() leaves it out.  The others belong to
# regression models (time-dependent covariates, penalized terms, random
# effects) and are refused by name.
MODEL_SPECIALS <- c("tt", "frailty", "frailty.gamma", "frailty.gaussian", "frailty.t",
                    "ridge", "pspline", "nsk")

special_terms <- function(formula) {
  if (!inherits(formula, "formula"))
    fail("the formula must be a formula such as Surv(time, status) ~ group")
  tt <- stats::terms(formula, specials = c("strata", "cluster", MODEL_SPECIALS))
  vars <- as.list(attr(tt, "variables"))[-1L]
  model <- unlist(attr(tt, "specials")[MODEL_SPECIALS])
  if (length(model) > 0L)
    fail("the formula holds ", paste0(vapply(vars[sort(model)], deparse1, ""), collapse = ", "),
         ": terms of regression models (time-dependent covariates, penalized or random ",
         "effects) have no meaning here; the right-hand side names strata only")
  tt
}

# The variables of a model frame's terms that give no strata: cluster() terms
# (with a note) and offset() terms (with a warning), as in survfit().
ignored_specials <- function(tt) {
  vars <- vapply(as.list(attr(tt, "variables"))[-1L], deparse1, "")
  cluster <- attr(tt, "specials")$cluster
  offset <- attr(tt, "offset")
  if (length(cluster) > 0L)
    message(paste(vars[cluster], collapse = ", "), " ignored: a cluster term changes only ",
            "survfit()'s variance, and these results have none; the other terms give the strata")
  if (length(offset) > 0L)
    warning("Offset term ignored: ", paste(vars[offset], collapse = ", "), call. = FALSE)
  c(cluster, offset)
}

# A formula call whose data frame came by position, in the place of the
# second argument (`second`), as survfit(Surv(time, status) ~ sex, lung)
# reads it: the call with that argument renamed to `data`.  `value` is the
# second argument's value, NULL when it was not given.
data_by_position <- function(call, second, value) {
  if (is.data.frame(value) && !"data" %in% names(call))
    names(call)[names(call) == second] <- "data"
  call
}

# Splits the rows of a formula frame by stratum and applies `fit` to the
# Surv object of each (rows repeated by their weights).  Without strata the
# single result is returned as it is.
# The rows dropped for missing values are kept on the result (attribute
# `na.action`, as model.frame() gives it), and print() reports them.  A
# warning raised for one stratum names it.
fit_strata <- function(frame, fit) {
  y <- frame$y
  rows <- seq_len(nrow(y))
  if (!is.null(frame$weights))
    rows <- rep(rows, frame$weights)
  if (is.null(frame$strata)) {
    out <- fit(y[rows])
  } else {
    g <- frame$strata[rows]
    # By position: a lookup by name walks the names.
    pieces <- surv_pieces(y, unname(split(rows, g)))
    out <- lapply(seq_along(pieces), function(k) withCallingHandlers(
      fit(pieces[[k]]),
      warning = function(w) {
        warning(levels(g)[k], ": ", conditionMessage(w), call. = FALSE)
        invokeRestart("muffleWarning")
      }))
    names(out) <- levels(g)
    out <- new_strata(out)
  }
  attr(out, "na.action") <- frame$dropped
  out
}

# The note that print() adds for rows dropped for missing values.
dropped_note <- function(x) {
  dropped <- attr(x, "na.action", exact = TRUE)
  if (length(dropped) > 0L)
    cat(sprintf("(%d observation%s deleted due to missingness)\n", length(dropped),
                if (length(dropped) == 1L) "" else "s"))
}

# Refuses the arguments `replaced` that a Surv object replaces, given beside
# it; `where` says where the Surv object is ("of the formula", "in `left`").
refuse_replaced <- function(replaced, where) {
  one <- length(replaced) == 1L
  fail(paste0("`", replaced, "`", collapse = " and "), if (one) " is" else " are",
       " read from the Surv object ", where, ": ", if (one) "do not give it" else "give neither")
}

# The formula interface of the functions whose first argument `first` may
# be a formula with a Surv response: `fit` applied to the Surv object of
# each stratum (see fit_strata()).  The data frame may come by position in
# the place of the second argument, replaced[1] (its value `second`, NULL
# when it was not given); the arguments that the Surv object replaces may
# not be given (`others`: one of replaced[-1] was).
fit_formula <- function(call, env, first, replaced, second, others, fit) {
  call <- data_by_position(call, replaced[1L], second)
  if (replaced[1L] %in% names(call) || others)
    refuse_replaced(replaced, "of the formula")
  fit_strata(formula_frame(call, env, first), fit)
}

# Arguments that only the formula interface reads.
refuse_formula_args <- function(call, first) {
  given <- intersect(c("data", "subset", "weights", "na.action"), names(call))
  if (length(given) > 0L)
    fail("`", given[1L], "` is read only when `", first, "` is a formula, such as Surv(time, status) ~ group")
}

# One result per stratum: a list of single results, named by stratum.
new_strata <- function(results) {
  class(results) <- "qor_strata"
  results
}

#' Results by stratum
#'
#' A formula with terms on its right-hand side, such as
#' `Surv(time, status) ~ sex`, gives one result per stratum: a list of
#' class `qor_strata` whose elements are the single results (each one what
#' the function returns for that stratum's data alone), named `"sex=1"`,
#' `"sex=2"` (`"strata(sex)=sex=1"` for `~ strata(sex)`) as in `survfit()`.
#' Strata are the combinations of the values of all variables on the
#' right-hand side that occur in the data.
#'
#' `print()` of survival bounds and Turnbull estimates by stratum shows, as
#' `print.survfit()` does, a line per stratum with the number of
#' observations, the events (exact values) and the bounds on the median
#' (`print(x, table = TRUE)` the table of each stratum); other results by
#' stratum print one block per stratum.  Both say how many rows were
#' dropped for missing values (the attribute `na.action`).
#' `rbind()` joins results by stratum of one kind into one, refusing a
#' stratum name that two of them share.  `as.data.frame()` stacks the
#' results with a first column `strata` (a factor); `plot()` overlays the
#' strata in one figure with a legend and `lines()` adds them to a plot
#' (Turnbull estimates as survival curves); `summary()`, `quantile()`,
#' `median()` and `predict()` apply to each stratum and return their results
#' by stratum in the same way.  `logLik()` of Turnbull estimates by stratum
#' is the log-likelihood of all strata together, the sum of theirs, with
#' their degrees of freedom and observations added up; `nobs()` adds up the
#' observations; `tidy()`, `glance()` and `autoplot()` stack or overlay the
#' strata ([qorlab-tidy]).  `x[[k]]` or `x[["sex=1"]]` is a single result, `x[k]`
#' keeps the class; a name or number that is no stratum is an error.  A
#' warning raised for one stratum starts with its name.
#'
#' @param x,object a result by strata.
#' @param col colours of the strata, recycled.
#' @param legend_at position of the legend (see [graphics::legend()]);
#'   `NULL` draws none.
#' @param xlab,ylab,main axis labels and title; by default those of the
#'   single results' plots.
#' @param i indices or names of strata.
#' @param what for Turnbull estimates, `"survival"`: by stratum they are
#'   drawn as survival curves.
#' @param mark.time `TRUE` to mark the right-censored observations, as in
#'   [plot.qor_survival()].
#' @param row.names,optional ignored.
#' @param ... passed on to the method of the single results; for `rbind()`,
#'   the results by stratum to join.
#' @return `print()`, `plot()` and `lines()`: `x`, invisibly (`NULL` for
#'   `plot()` and `lines()`); `as.data.frame()`: a data frame; `summary()`,
#'   `quantile()`, `median()`: results by stratum.
#' @examples
#' library(survival)
#' sb <- survival_bounds(Surv(time, status) ~ sex, data = lung)
#' names(sb)
#' median(sb)
#' head(as.data.frame(sb))
#' plot(sb, xlab = "days")
#' @name qor_strata
NULL

#' @rdname qor_strata
#' @export
print.qor_strata <- function(x, ...) {
  # Whole results, printed without arguments that ask for their tables,
  # print as survfit()'s strata do: a row per stratum.
  dots <- list(...)
  table <- isTRUE(dots$components) || isTRUE(dots$table)
  rows <- if (!table && length(x) > 0L) overview_rows(unclass(x))
  if (!is.null(rows)) {
    first <- x[[1L]]
    digits <- dots$digits %||% print_digits()
    n <- sum(rows$n)
    if (inherits(first, "qor_survival")) {
      print_overview(sprintf("Lower and upper survival probabilities by stratum, from %d observations", n),
                     rows, survival_print_notes(first), digits)
      survival_fit_note(unclass(x))
    } else {
      print_overview(sprintf("Turnbull estimates by stratum, from %d observations, %s", n,
                             reading_text(first)),
                     rows, turnbull_print_notes(), digits)
      turnbull_fit_note(unclass(x))
    }
    dropped_note(x)
    return(invisible(x))
  }
  for (k in seq_along(x)) {
    if (k > 1L) cat("\n")
    cat(names(x)[k], "\n", sep = "")
    print(x[[k]], ...)
  }
  dropped_note(x)
  invisible(x)
}

#' @rdname qor_strata
#' @export
as.data.frame.qor_strata <- function(x, row.names = NULL, optional = FALSE, ...) {
  parts <- lapply(seq_along(x), function(k) {
    df <- as.data.frame(x[[k]])
    cbind(data.frame(strata = factor(rep(names(x)[k], nrow(df)), levels = names(x))), df)
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

#' @rdname qor_strata
#' @export
`[.qor_strata` <- function(x, i) {
  if (missing(i))
    return(x)
  check_strata_index(x, i)
  new_strata(unclass(x)[i])
}

#' @rdname qor_strata
#' @export
`[[.qor_strata` <- function(x, i) {
  if (length(i) != 1L)
    fail("`[[` takes one stratum, by name or number")
  check_strata_index(x, i)
  .subset2(x, i)
}

# Strata are picked by name or by number; a name that is not a stratum, a
# number beyond them or NA is an error, as survfit()'s `[` makes it, rather
# than a stratum called NA.
check_strata_index <- function(x, i) {
  k <- length(x)
  bad <- if (is.character(i)) {
    i[is.na(i) | !i %in% names(x)]
  } else if (is.numeric(i)) {
    i[is.na(i) | abs(i) > k]
  } else if (is.logical(i)) {
    if (anyNA(i) || length(i) > k) i[is.na(i)] else NULL
  } else {
    fail("strata are picked by name or number, not by ", kind_of(i))
  }
  if (length(bad) > 0L || (is.logical(i) && length(i) > k))
    fail("no such stratum: ", if (is.logical(i)) "a logical index longer than the strata or NA"
         else paste0(if (is.character(i)) "\"", bad, if (is.character(i)) "\"",
                     collapse = ", "),
         "; the ", k, " strata are ", paste0("\"", names(x), "\"", collapse = ", "))
  invisible(i)
}

strata_colours <- function(n, col = NULL) {
  if (is.null(col))
    col <- c("firebrick3", "steelblue4", "darkorange3", "seagreen4", "purple4",
             "goldenrod4", "grey25", "deeppink3")
  rep_len(col, n)
}

#' @rdname qor_strata
#' @export
plot.qor_strata <- function(x, col = NULL, legend_at = "topright", xlab = NULL,
                            ylab = "survival probability", main = NULL, what = "survival",
                            mark.time = FALSE, ...) {
  refuse_survfit_args(...)
  if (length(x) == 0L)
    fail("`x` holds no strata to plot")
  col <- strata_colours(length(x), col)
  first <- x[[1L]]
  surv <- surv_data(first)
  if (inherits(first, "qor_survival")) {
    at <- c(unlist(lapply(x, function(el) el$query)), if (surv) TIME_ORIGIN)
    plot_frame(at, xlab = xlab %||% if (surv) "time" else "query point", ylab = ylab,
               main = main %||% SURVIVAL_PLOT_TITLE, ...)
  } else if (inherits(first, "qor_turnbull")) {
    # By stratum the estimates are drawn as survival curves, one over the
    # other; their masses need a plot each: plot(x[[k]]).
    if (!identical(what, "survival"))
      fail("by stratum, Turnbull estimates are drawn as survival curves (what = \"survival\"); ",
           "plot the masses of one stratum with plot(x[[k]])")
    at <- c(unlist(lapply(x, function(el) c(el$left, el$right))), if (surv) TIME_ORIGIN)
    plot_frame(at, xlab = xlab %||% if (surv) "time" else "value", ylab = ylab,
               main = main %||% "Turnbull estimate", ...)
  } else {
    fail("there is no plot for results of class ", class(first)[1L], " by strata")
  }
  lines(x, col = col, mark.time = mark.time)
  if (!is.null(legend_at)) {
    # For the bounds, two more entries say which line is which bound.
    bounds <- inherits(first, "qor_survival")
    graphics::legend(legend_at, legend = c(names(x), if (bounds) c("upper bound", "lower bound")),
                     col = c(col, if (bounds) c("grey30", "grey30")),
                     lty = c(rep(1, length(x)), if (bounds) c(1, 2)), lwd = 2,
                     bg = "white", inset = 0.02)
  }
  invisible(NULL)
}

# Whether a result holds data given as a Surv object (times from 0).
surv_data <- function(x) {
  if (inherits(x, "qor_survival"))
    !is.null(attr(x, "settings", exact = TRUE)$origin)
  else isTRUE(attr(x, "surv", exact = TRUE))
}

#' @rdname qor_strata
#' @export
lines.qor_strata <- function(x, col = NULL, ...) {
  col <- strata_colours(length(x), col)
  for (k in seq_along(x))
    lines(x[[k]], col = col[k], ...)
  invisible(NULL)
}

#' @rdname qor_strata
#' @param deparse.level ignored.
#' @export
rbind.qor_strata <- function(..., deparse.level = 1) {
  parts <- list(...)
  if (!all(vapply(parts, inherits, TRUE, "qor_strata")))
    fail("rbind() of results by stratum takes results by stratum only; ",
         "as.data.frame() stacks any of them as a data frame")
  all <- do.call(c, lapply(parts, unclass))
  kinds <- unique(vapply(all, function(el) class(el)[1L], ""))
  if (length(kinds) > 1L)
    fail("rbind() joins strata of one kind of result, not ", paste(kinds, collapse = " and "))
  twice <- unique(names(all)[duplicated(names(all))])
  if (length(twice) > 0L)
    fail("rbind() would give two strata called ", paste0("\"", twice, "\"", collapse = ", "),
         ": rename one first (names(x) <- ...)")
  new_strata(all)
}

#' @rdname qor_strata
#' @export
predict.qor_strata <- function(object, ...) {
  new_strata(lapply(unclass(object), stats::predict, ...))
}

#' @rdname qor_strata
#' @export
logLik.qor_strata <- function(object, ...) {
  parts <- lapply(unclass(object), stats::logLik, ...)
  structure(sum(vapply(parts, as.numeric, 0)),
            df = sum(vapply(parts, attr, 0, "df")),
            nobs = sum(vapply(parts, attr, 0, "nobs")), class = "logLik")
}

#' @rdname qor_strata
#' @export
nobs.qor_strata <- function(object, ...) {
  sum(vapply(unclass(object), stats::nobs, 0L, ...))
}

#' @rdname qor_strata
#' @export
summary.qor_strata <- function(object, ...) {
  new_strata(lapply(unclass(object), summary, ...))
}

#' @rdname qor_strata
#' @importFrom stats quantile median
#' @export
quantile.qor_strata <- function(x, ...) {
  new_strata(lapply(unclass(x), stats::quantile, ...))
}

#' @rdname qor_strata
#' @param na.rm ignored: the results hold no missing values to remove.
#' @export
median.qor_strata <- function(x, na.rm = FALSE, ...) {
  new_strata(lapply(unclass(x), stats::median, ...))
}
