# How good a Turnbull estimate is, and what it says about survival: the
# log-likelihood of the sample under the returned masses, the optimality gap
# of those masses, and lower and upper survival at chosen times.
#
# Everything here is read from a turnbull() result: its candidate intervals
# and masses, and two attributes that turnbull() attaches, `observations`
# (the ends exactly as the routine read them, unbounded right ends as Inf)
# and `closed` ("both", or "right" when the left ends were moved to the next
# double above them, which makes closed intervals on doubles of (L, R]).
# Observation i covers candidate k when left_i <= tb_left_k and
# tb_right_k <= right_i; with the stored ends that is the relation the
# routine used in either reading.
#
# The candidates are disjoint and ascending in both ends, so the candidates
# that observation i covers are a run lo_i..hi_i: lo_i is the first with
# tb_left >= left_i, hi_i the last with tb_right <= right_i (two binary
# searches).  The diagnostics are read from those runs with cumulative sums
# (turnbull_fit()), in O(n + K) time and memory; they need no particular
# order of additions, only a relative accuracy far below the 1e-6 at which
# the gap counts.

# The candidates that a sample yields: for each distinct left end f, the
# smallest distinct right end g >= f, kept when no left end lies in (f, g]
# and some observation reaches from at most f to at least g.  Unbounded
# right ends are Inf, above every finite end, as the routine's ceiling is.
turnbull_candidates <- function(left, right) {
  if (length(left) == 0L)
    return(list(left = numeric(0), right = numeric(0)))
  f <- sort(unique(left))
  g_all <- sort(unique(right))
  j <- findInterval(f, g_all, left.open = TRUE) + 1L
  g <- g_all[j]                                # NA where no right end is >= f
  next_left <- c(f[-1L], NA)
  o <- order(left)
  reach <- cummax(right[o])[findInterval(f, left[o])]
  keep <- !is.na(g) & (is.na(next_left) | next_left > g) & reach >= g
  list(left = f[keep], right = g[keep])
}

# NULL when `x` is a whole turnbull() result with its observations attached,
# else the reason why not.
turnbull_problem <- function(x) {
  obs <- attr(x, "observations", exact = TRUE)
  closed <- attr(x, "closed", exact = TRUE)
  if (!is.data.frame(obs) || !is.double(obs$left) || !is.double(obs$right) ||
      anyNA(obs$left) || anyNA(obs$right))
    return("carries no observations (compute it with turnbull())")
  if (!identical(closed, "both") && !identical(closed, "right"))
    return("does not say how its intervals were read (compute it with turnbull())")
  if (!is.double(x$left) || !is.double(x$right) || !is.double(x$mass) || anyNA(x$mass))
    return("has no candidate intervals with masses")
  cand <- turnbull_candidates(obs$left, obs$right)
  if (!identical(cand$left, x$left) || !identical(cand$right, x$right))
    return("is not a whole Turnbull estimate: its candidate intervals are not those of its observations")
  NULL
}

check_turnbull <- function(x, name = "object") {
  if (!inherits(x, "qor_turnbull"))
    fail("`", name, "` must be a result of turnbull(), not ", kind_of(x))
  problem <- turnbull_problem(x)
  if (!is.null(problem))
    fail("`", name, "` ", problem)
  invisible(x)
}

# Log-likelihood, positive masses and optimality gap of a checked estimate.
turnbull_fit_stats <- function(x) {
  obs <- attr(x, "observations", exact = TRUE)
  fit <- turnbull_fit(x$mass, x$left, x$right, obs$left, obs$right)
  list(n = nrow(obs), candidates = nrow(x), positive = sum(x$mass > 0),
       loglik = sum(log(fit$p)), gap = fit$gap,
       closed = attr(x, "closed", exact = TRUE))
}

# How masses `mass` on the candidates (cand_left, cand_right) fit the
# observations (left, right): the probability P_i of each observation and
# the optimality gap.  The one place that computes either; turnbull(),
# survival_bounds() and the methods here all read them from it.
#
# Observation i covers the run lo_i..hi_i of candidates, so P_i is the
# mass of that run.  The gap is max over candidates k of s_k / n - 1, with
# s_k the sum of 1 / P_i over the observations covering k.  s_k - n is the
# derivative of the log-likelihood (with the Lagrange term of the unit
# total) in the direction of mass on k, so at the maximum s_k = n where the
# mass is positive and s_k <= n elsewhere: the gap is 0 up to rounding, and
# a positive gap says mass could still move to k and raise the likelihood.
# The s_k are run additions: a difference array and one cumulative sum.
# An observation that no positive mass covers has P_i = 0, so the
# log-likelihood is -Inf and the gap Inf.  An empty sample, or one without
# candidates, has gap 0.
turnbull_fit <- function(mass, cand_left, cand_right, left, right) {
  n <- length(left)
  K <- length(mass)
  lo <- findInterval(left, cand_left, left.open = TRUE) + 1L
  hi <- findInterval(right, cand_right)
  p <- covered_mass(mass, lo, hi)
  gap <- if (n == 0L || K == 0L) 0
         else if (any(!(p > 0))) Inf
         else max(run_scores(1 / p, lo, hi, K)) / n - 1
  list(p = p, gap = gap)
}

# The masses of the runs lo_i..hi_i of candidates (0 for an empty run): the
# difference of two cumulative sums, from whichever end of the candidates
# the run lies nearer.  A difference far below the sum it subtracts has
# lost digits (a tiny P_i between large cumulative masses); those runs are
# summed directly.  Below CANCEL_SHARE of the subtrahend the difference is
# summed again, so every P_i keeps a relative accuracy of some 1e-12, far
# below the 1e-6 at which the gap counts.
covered_mass <- function(mass, lo, hi) {
  K <- length(mass)
  head <- c(0, cumsum(mass))
  tail <- c(rev(cumsum(rev(mass))), 0)
  empty <- lo > hi
  a <- pmin(lo, K + 1L)
  b <- pmax(hi, 0L)
  from_head <- head[b + 1L] <= tail[a]
  minus <- ifelse(from_head, head[a], tail[b + 1L])
  p <- ifelse(from_head, head[b + 1L], tail[a]) - minus
  lost <- which(!empty & p < CANCEL_SHARE * minus)
  p[lost] <- vapply(lost, function(i) sum(mass[a[i]:b[i]]), 0)
  p[empty] <- 0
  p
}

converged_gap <- function(gap) !is.na(gap) && gap <= TURNBULL_GAP_TOL

convergence_warning <- function(gap) {
  sprintf(paste("Warning: not converged (optimality gap %s > %s):",
                "refit with a larger `max_iter` or method = \"fast\""),
          format(signif(gap, 2L)), format(TURNBULL_GAP_TOL))
}

#' Log-likelihood and optimality of a Turnbull estimate
#'
#' `logLik()` gives the log-likelihood of the sample under the masses of a
#' [turnbull()] result, `summary()` says how close those masses are to the
#' maximum, and the print method of a result adds a one-line warning when
#' they are not.
#'
#' The likelihood of observation i is P_i, the total mass of the candidate
#' intervals that its interval covers; the log-likelihood is the sum of
#' log P_i over the observations, on the intervals as the estimate read them
#' (closed, or half-open with `closed = "right"`).  P_i is read from
#' cumulative sums of the masses (summed over its candidates directly where
#' the difference of those sums would lose digits), to a relative accuracy
#' of some 1e-12.
#'
#' The optimality gap is the largest, over all candidate intervals k, of
#' s_k / n - 1, where s_k is the sum of 1 / P_i over the observations that
#' cover k.  At the maximum-likelihood estimate s_k equals n wherever the
#' mass is positive and is at most n elsewhere, so the gap is 0 up to
#' rounding (of the order of 1e-15); a positive gap means that moving mass
#' to candidate k would raise the likelihood.  The estimate counts as
#' `converged` when the gap is at most 1e-6.  For any masses that sum to 1
#' the mass-weighted mean of the s_k is exactly n, so the largest is at
#' least n and the gap is never negative but through rounding: `summary()`
#' gives such a value (some -1e-14) as 0.
#'
#' The `df` of `logLik()` is the size of the estimate's support: the number
#' of candidate intervals with positive mass.  For a converged estimate that
#' is the support of the maximum, since the Newton refinement sets the
#' other masses exactly to 0; an estimate that stopped short of the maximum
#' (the EM updates) keeps small positive masses on many more candidates and
#' counts them all.  It is no count of free parameters for AIC: the support
#' is itself chosen by the data, and the masses sum to 1.
#'
#' [turnbull()] ends in one of two ways: its Newton refinement meets its
#' optimality check, and the gap is then at rounding level; or the
#' refinement gives up and the result is that of the EM updates, which stop
#' after `max_iter` of them.  EM approaches the maximum slowly, so on
#' samples of some thousands the gap can stay near 1e-5 after the default
#' 20000 updates: a larger `max_iter` brings it down.
#'
#' An empty sample has log-likelihood 0, no candidates and gap 0.  An
#' observation that no positive mass covers makes the log-likelihood `-Inf`
#' and the gap `Inf`.
#'
#' The methods read the candidate intervals and masses and the observations
#' that [turnbull()] keeps with its result (attributes `observations`, the
#' ends as the estimator read them, and `closed`), so they need the whole
#' result: a subset of its rows is refused.  The cost is some
#' O(n + candidates) steps, small against the estimate itself.
#'
#' @param object a result of [turnbull()].
#' @param times optional times at which `summary()` also reads the survival
#'   bounds, as [predict.qor_turnbull()] does.
#' @param x a `summary()` of a Turnbull result.
#' @param digits significant digits of the printed log-likelihood.
#' @param ... ignored.
#' @return `logLik()`: an object of class `logLik`, with attributes `df`
#'   (the number of candidate intervals with positive mass, see above) and `nobs` (the
#'   number of observations).  `nobs()`: the number of observations.
#'   `summary()`: a list of class `summary.qor_turnbull` with `n`, `closed`,
#'   `logLik`, `candidates` (the number of candidate intervals), `positive`
#'   (how many have positive mass), `gap`, `converged` (`gap <= 1e-6`),
#'   `method` (the `method` of [turnbull()] that gave the masses) and,
#'   when `times` is given, `survival`; its print method shows them and the
#'   warning when the estimate is not converged.
#' @seealso [turnbull()], [predict.qor_turnbull()].
#' @examples
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' tb <- turnbull(last_neg, first_pos)
#' logLik(tb)
#' summary(tb)
#' # Masses short of the maximum, here equal masses (what the estimator
#' # returns with max_iter = 0 when its refinement gives up), are flagged.
#' off <- tb
#' off$mass <- rep(1 / nrow(tb), nrow(tb))
#' summary(off)
#' @name turnbull-fit
#' @importFrom stats logLik nobs predict
NULL

#' @rdname turnbull-fit
#' @export
logLik.qor_turnbull <- function(object, ...) {
  check_turnbull(object)
  st <- turnbull_fit_stats(object)
  structure(st$loglik, df = st$positive, nobs = st$n, class = "logLik")
}

#' @rdname turnbull-fit
#' @export
nobs.qor_turnbull <- function(object, ...) {
  check_turnbull(object)
  nrow(attr(object, "observations", exact = TRUE))
}

#' @rdname turnbull-fit
#' @export
summary.qor_turnbull <- function(object, times = NULL, ...) {
  check_turnbull(object)
  st <- turnbull_fit_stats(object)
  # For masses that sum to 1 the mass-weighted mean of the s_k is n, so
  # the gap is never below 0 but in rounding: such a value is shown as 0.
  gap <- if (!is.na(st$gap) && st$gap < 0) 0 else st$gap
  out <- list(n = st$n, closed = st$closed,
              logLik = structure(st$loglik, df = st$positive, nobs = st$n, class = "logLik"),
              candidates = st$candidates, positive = st$positive, gap = gap,
              converged = converged_gap(st$gap),
              method = attr(object, "method", exact = TRUE) %||% "ordered")
  if (!is.null(times))
    out$survival <- predict.qor_turnbull(object, times)
  class(out) <- "summary.qor_turnbull"
  out
}

#' @rdname turnbull-fit
#' @export
print.summary.qor_turnbull <- function(x, digits = 6L, ...) {
  reading <- if (identical(x$closed, "right")) "(L, R]" else "[L, R]"
  cat_wrapped(sprintf("Turnbull estimate from %d observations, intervals read as %s",
                      x$n, reading))
  cat(sprintf("  log-likelihood   %s (df = %d)\n",
              format(as.numeric(x$logLik), digits = digits), x$positive))
  cat(sprintf("  candidates       %d, %d with positive mass\n", x$candidates, x$positive))
  cat(sprintf("  optimality gap   %s (%s)\n", format(signif(x$gap, 2L)),
              if (x$converged) "converged" else "not converged"))
  if (!is.null(x$method))
    cat(sprintf("  method           \"%s\"\n", x$method))
  if (!x$converged)
    cat(convergence_warning(x$gap), "\n", sep = "")
  if (!is.null(x$survival)) {
    cat("\n")
    print(x$survival)
  }
  invisible(x)
}

#' @rdname qorlab-results
#' @param table for [turnbull()] and [survival_bounds()] results: `TRUE`
#'   to list the candidate intervals with their masses, or the bounds at the
#'   query points; `FALSE` (the default) prints a line of
#'   the number of observations, the events (exact values) among them and
#'   the bounds on the median, as `print.survfit()` does.  A subset of the
#'   rows always prints as a table.
#' @export
print.qor_turnbull <- function(x, digits = NULL, table = FALSE, components = FALSE, ...) {
  table <- table || components
  digits <- digits %||% print_digits()
  row <- if (!table) overview_row(x)
  if (is.null(row)) {
    print.qor_result(x, digits = digits, ...)
    # A subset of the rows or a hand-made table prints without the check.
    if (is.null(turnbull_problem(x)))
      turnbull_fit_note(list(x))
    return(invisible(x))
  }
  print_overview(sprintf("Turnbull estimate from %d observations, %s: %d candidate intervals, %d with positive mass",
                         row$n, reading_text(x), nrow(x), sum(x$mass > 0)),
                 row, turnbull_print_notes(), digits)
  turnbull_fit_note(list(x))
  dropped_note(x)
  invisible(x)
}

# How the intervals of a Turnbull estimate were read, for its heading.
reading_text <- function(x) {
  closed <- attr(x, "closed", exact = TRUE)
  paste0("intervals read as ", if (identical(closed, "right")) "(left, right]" else "[left, right]",
         if (identical(closed, "right") && isTRUE(attr(x, "surv", exact = TRUE)))
           " as Surv defines them")
}

turnbull_print_notes <- function() {
  paste("print(x, table = TRUE) lists the candidate intervals with their masses,",
        "summary(x) gives the log-likelihood and the optimality gap, predict(x, times) the survival.")
}

# The convergence warning of each estimate short of the maximum, after a
# line that names the fast method when it gave the masses.
turnbull_fit_note <- function(parts) {
  if (any(vapply(parts, function(p) identical(attr(p, "method", exact = TRUE), "fast"), TRUE)))
    cat("(masses by method = \"fast\")\n")
  for (k in seq_along(parts)) {
    gap <- turnbull_fit_stats(parts[[k]])$gap
    if (!converged_gap(gap))
      cat_wrapped(paste0(if (!is.null(names(parts))) paste0(names(parts)[k], ": "),
                         convergence_warning(gap)))
  }
}

#' @export
as.data.frame.qor_turnbull <- function(x, ...) {
  attr(x, "observations") <- NULL
  attr(x, "closed") <- NULL
  attr(x, "method") <- NULL
  plain_frame(x)
}

#' Survival at chosen times from a Turnbull estimate
#'
#' Reads the survival function P(T > t) of a [turnbull()] estimate at the
#' given times.  The estimate puts each mass somewhere inside its candidate
#' interval without saying where, so where t lies inside a candidate the
#' survival is not identified: it lies between the lower value, which
#' counts only the candidates wholly above t (left end > t), and the upper
#' value, which counts every candidate with some point above t (right end >
#' t).  Between candidates the two agree.
#'
#' With `closed = "right"` the candidates are half-open, (a, b], and the
#' same rule holds: at t = a the lower value counts the candidate.
#'
#' Each value is the sum of the masses concerned, added from the last
#' candidate down, so that small survival probabilities far out keep their
#' relative accuracy (no 1 - F).  Below every candidate both values are the
#' total mass, 1 up to rounding; above every candidate they are 0.  A time
#' that is `NA` or `NaN` gives `NA`.
#'
#' @param object a result of [turnbull()].
#' @param times the times t, a numeric vector; infinite times are allowed.
#' @param ... ignored.
#' @return A data frame of class `qor_turnbull_survival`, one row per time in
#'   the order given, with columns `time`, `surv_lower` and `surv_upper`.
#' @seealso [turnbull()], [summary.qor_turnbull()].
#' @examples
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' tb <- turnbull(last_neg, first_pos)
#' predict(tb, times = c(0, 3, 4.5, 6, 10, 20))
#' @export
predict.qor_turnbull <- function(object, times, ...) {
  check_turnbull(object)
  if (missing(times))
    fail("`times` is missing: give the times at which to read the survival")
  if (!is.null(dim(times)))
    fail("`times` must be a plain vector, not a ", kind_of(times))
  times <- as_reals(times, "times", inf = "both", nan = TRUE)
  mass <- object$mass
  K <- length(mass)
  # tail[j]: the masses of candidates j..K, summed from K down; tail[K + 1] = 0.
  tail <- c(rev(cumsum(rev(mass))), 0)
  known <- !is.na(times)
  lower <- upper <- rep(NA_real_, length(times))
  lower[known] <- tail[findInterval(times[known], object$left) + 1L]
  upper[known] <- tail[findInterval(times[known], object$right) + 1L]
  n <- nrow(attr(object, "observations", exact = TRUE))
  new_result(data.frame(time = times, surv_lower = lower, surv_upper = upper),
             "qor_turnbull_survival",
             sprintf("Survival P(T > t) from the Turnbull estimate of %d observations: lower and upper where t lies inside a candidate interval",
                     n))
}
