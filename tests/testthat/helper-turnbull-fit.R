# Samples and plain references for the Turnbull fit methods.

# Mixed-case interval censoring: each subject has an exponential event time
# (rate 1) and visits the clinic at random times (gaps uniform on (0, 0.5))
# until a uniform end of follow-up on (0, 5).  The event lies between the
# last visit before it and the first visit at or after it, or beyond the
# last visit (right-censored, about a quarter of the subjects).
inspection_sample <- function(n) {
  visit_sample(n, function() rexp(1), 5, function(prev) prev + 0.5 * runif(1))
}

# n subjects, each with an event time from event() and a uniform end of
# follow-up on (0, follow), visited at the times that next_visit() gives
# after the previous one (from 0): the interval from the last visit before
# the event to the first at or after it, or beyond the last visit.
visit_sample <- function(n, event, follow, next_visit) {
  left <- right <- numeric(n)
  for (i in seq_len(n)) {
    t <- event()
    end <- follow * runif(1)
    prev <- 0
    repeat {
      cur <- next_visit(prev)
      if (cur > end) {
        left[i] <- prev
        right[i] <- Inf
        break
      }
      if (cur >= t) {
        left[i] <- prev
        right[i] <- cur
        break
      }
      prev <- cur
    }
  }
  list(left = left, right = right)
}

# The next double above a whole number x >= 0: x + 2^(e - 52) for
# 2^e <= x < 2^(e + 1) (log2 is exact enough on whole numbers), the
# smallest subnormal above 0.  Reading (L, R] moves the left ends so.
next_above_whole <- function(x) {
  stopifnot(all(x >= 0 & x == trunc(x)))
  ifelse(x == 0, 2^-1074, x + 2^(floor(log2(x)) - 52))
}

# The (L, R] estimate as turnbull(closed = "right") builds it: the routine
# run on the moved left ends, which the result keeps as its observations.
# An exact observation stays a point (moved, it would be empty).
turnbull_right_closed <- function(left, right) turnbull(left, right, closed = "right")

# Plain references: the covering relation tested on every pair (i, k), the
# sums taken one term at a time (Reduce is a left fold in double precision).
brute_cover <- function(tb) {
  obs <- attr(tb, "observations")
  outer(obs$left, tb$left, "<=") & outer(obs$right, tb$right, ">=")
}

fold <- function(x) Reduce(`+`, x, 0)

brute_probabilities <- function(tb) {
  cover <- brute_cover(tb)
  vapply(seq_len(nrow(cover)), function(i) fold(tb$mass[cover[i, ]]), 0)
}

brute_loglik <- function(tb) sum(log(brute_probabilities(tb)))

brute_gap <- function(tb) {
  cover <- brute_cover(tb)
  p <- brute_probabilities(tb)
  score <- vapply(seq_len(ncol(cover)), function(k) fold(1 / p[cover[, k]]), 0)
  max(score / nrow(cover)) - 1
}

# The methods read the diagnostics from cumulative sums, to a relative
# accuracy of some 1e-12 in every P_i: the log-likelihood and the scores
# agree with the plain sums to that accuracy.
expect_fit_near <- function(tb, label = NULL) {
  s <- summary(tb)
  gap <- brute_gap(tb)
  expect_lte(abs(s$gap - max(gap, 0)), 1e-11 * (1 + abs(gap)), label = label)
  expect_equal(as.numeric(s$logLik), brute_loglik(tb), tolerance = 1e-12, label = label)
}

# Survival at t: the masses wholly above t (lower) or with some point above
# t (upper), added from the last candidate down.
brute_survival <- function(tb, times) {
  one <- function(t, ends) if (is.na(t)) NA_real_ else sum(rev(tb$mass[ends > t]))
  data.frame(lower = vapply(times, one, 0, ends = tb$left),
             upper = vapply(times, one, 0, ends = tb$right))
}
