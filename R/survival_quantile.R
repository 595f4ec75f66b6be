# Bounds on quantiles of survival_bounds() and turnbull() results.

#' Bounds on quantiles
#'
#' Lower and upper bounds on the `p`-quantile of a further value \eqn{T},
#' \eqn{Q(p) = \inf\{t : P(T > t) \le 1 - p\}}{Q(p) = inf {t : P(T > t) <= 1 - p}},
#' from the survival bounds or from the Turnbull estimate.
#'
#' For a [survival_bounds()] result, since `surv_lower` \eqn{\le P(T > t) \le}
#' `surv_upper`, \eqn{Q(p)} lies between the first point at which
#' `surv_lower` falls to `1 - p` or below and the first point at which
#' `surv_upper` does.  The bounds are evaluated anew from the data that the
#' result keeps, on every gap between data values and at every data value,
#' so the answer does not depend on the query points.  The bounds change
#' only at data values or just above them (tie-breaking moves exact values
#' and left ends up by a tiny step), so each quantile bound is a data value
#' (the infimum lies at it or within that step above it), `-Inf` when the
#' bound is at most `1 - p` below every data value (as for the lower bound
#' when `p <= 1/(n + 1)`) and `Inf` when it never falls that low (as for
#' the upper bound when `p > n/(n + 1)`).  Times of a `Surv` object start
#' at 0, and no quantile bound lies below it: `quantile(x, 0)` is 0, as
#' for `survfit()`, where with plain ends it is `-Inf`.
#'
#' For a [turnbull()] estimate, the mass of each candidate interval lies
#' somewhere within it, so \eqn{Q(p)} lies within the first candidate
#' interval at which the cumulative mass reaches `p`: its `left` and `right`
#' ends are the bounds (with `closed = "right"`, `left` is the next double
#' above the interval's open end); for `p` = 0 they are `-Inf`, or 0 for
#' the estimate of a `Surv` object.
#'
#' Levels are compared with a tolerance of `sqrt(.Machine$double.eps)`, as
#' survival's quantiles are.
#'
#' @param x a result of [survival_bounds()] or [turnbull()].
#' @param probs probabilities, in \eqn{[0, 1]}.
#' @param na.rm not used: there are no missing values to remove.
#' @param ... not used: an argument given here (such as survfit's
#'   `conf.int`) is an error.
#' @return A data frame of class `qor_quantile` with columns `prob`, `lower`
#'   and `upper`; `median()` gives its row for `p = 0.5`.
#' @examples
#' library(survival)
#' sb <- survival_bounds(Surv(time, status) ~ 1, data = lung)
#' quantile(sb)
#' median(sb)
#' median(survfit(Surv(time, status) ~ 1, data = lung))
#' @export
quantile.qor_survival <- function(x, probs = c(0.25, 0.5, 0.75), ...) {
  refuse_dots("quantile", "`probs`", ...)
  survival_quantiles(x, as_probabilities(probs))
}

# The quantile bounds of quantile.qor_survival(), searched in rounds of at
# most `round` points (the answer does not depend on it).
survival_quantiles <- function(x, probs, round = QUANTILE_ROUND) {
  s <- survival_state(x, "x")
  obs <- s$observations
  j <- jump_points(obs)
  k <- length(j)
  below <- j[1L] - max(1, abs(j[1L]))
  above <- j[k] + max(1, abs(j[k]))
  # The pieces in increasing order: (-Inf, j1), {j1}, (j1, j2), {j2}, ...,
  # {jk}, (jk, Inf); a point inside each, and the infimum of each.
  inside <- c(below, as.vector(rbind(j, c((j[-1L] + j[-k]) / 2, above))))
  start <- c(-Inf, rep(j, each = 2L))
  # The quantile is the infimum of the first piece whose bound is at most
  # 1 - p.  The bounds do not increase from piece to piece, so that piece
  # is found by a search, in rounds that each evaluate a few points of
  # every bracket still open in one call.
  first <- first_piece_at_most(length(inside), c(1 - probs, 1 - probs) + QUANTILE_TOL,
                               function(at) {
                                 b <- bounds_from(s$state, s$settings, inside[at])
                                 list(b$surv_lower, b$surv_upper)
                               }, round = round)
  # Times of a Surv object start at the origin, below which a further value
  # never lies: no quantile is below it (quantile(x, 0) is 0, as survfit's).
  floor_at <- s$settings$origin %||% -Inf
  found <- function(i) pmax(ifelse(i > length(inside), Inf, start[pmin(i, length(inside))]),
                            floor_at)
  p <- length(probs)
  new_quantiles(probs, found(first[seq_len(p)]), found(first[p + seq_len(p)]),
                sprintf("Bounds on quantiles of a further value, from the survival bounds of %d observations",
                        nrow(obs)))
}

# For each of the levels `level` (the first half for the first of the two
# non-increasing sequences that `values(at)` returns at the indices `at` of
# 1..n, the second half for the second), the first index whose value is at
# most the level, or n + 1 where there is none.  Up to `round` indices
# are evaluated in one call: every index at once when n is that
# small, else `per` points that split every bracket still open into
# per + 1 parts, so each round shrinks each bracket about per + 1 times.
first_piece_at_most <- function(n, level, values, round = QUANTILE_ROUND) {
  half <- length(level) / 2
  lo <- rep(1, length(level))        # the answer is in [lo, hi]
  hi <- rep(n + 1, length(level))
  repeat {
    open <- which(lo < hi)
    if (length(open) == 0L) break
    per <- max(1, floor(round / length(open)))
    at <- sort(unique(unlist(lapply(open, function(i) {
      width <- hi[i] - lo[i]
      if (width <= per) seq(lo[i], hi[i] - 1)
      else unique(lo[i] + floor(seq_len(per) * width / (per + 1)))
    }))))
    v <- values(at)
    for (i in open) {
      inside <- at >= lo[i] & at < hi[i]
      hit <- at[inside][v[[if (i <= half) 1L else 2L]][inside] <= level[i]]
      miss <- at[inside][!(v[[if (i <= half) 1L else 2L]][inside] <= level[i])]
      if (length(hit) > 0L) hi[i] <- min(hit)
      below <- miss[miss < hi[i]]
      if (length(below) > 0L) lo[i] <- max(below) + 1
    }
  }
  lo
}

# How many points one round of the quantile search evaluates at most.
# Each point costs a sum over the rows beyond it, and each round a pass
# over the rows, so a few hundred points a round are cheapest: at 10^6
# observations 5 quantiles take 0.5 s in rounds of 401 points, 7 s in
# rounds of 20001.
QUANTILE_ROUND <- 401L

#' @rdname quantile.qor_survival
#' @export
median.qor_survival <- function(x, na.rm = FALSE, ...) quantile(x, probs = 0.5, ...)

QUANTILE_TOL <- sqrt(.Machine$double.eps)

as_probabilities <- function(probs) {
  probs <- as_reals(probs, "probs")
  if (any(probs < 0 | probs > 1))
    fail("`probs` must lie in [0, 1]")
  probs
}

new_quantiles <- function(probs, lower, upper, title) {
  new_result(data.frame(prob = probs, lower = lower, upper = upper),
             "qor_quantile", title)
}
