# Survival data as the survival package holds it: Surv objects, formulas
# with strata, row order, the meaning of the bounds at data values and the
# half-open reading of Turnbull intervals, on lung, veteran and the breast
# cosmesis data.

library(survival)

lung_ends <- function(d) {
  list(left = d$time, right = ifelse(d$status == 2, d$time, Inf))
}

strip <- function(x) as.data.frame(x)

# survival_bounds() of the ends spelled out, as it reads the same data from a
# Surv object: knowing that the times start at 0 (both bounds 1 below it).
from_origin <- function(sb) {
  attr(sb, "settings")$origin <- 0
  attr(sb, "qor_title") <- sub("exact$", "events", attr(sb, "qor_title"))
  sb
}

# A Turnbull estimate of the ends spelled out, marked as one of Surv data.
as_surv <- function(x) {
  attr(x, "surv") <- TRUE
  x
}

# turnbull(closed = "right") of the ends spelled out, as it reads a Surv
# object by default: the header says that the reading is the Surv one.
surv_reading <- function(x) {
  attr(x, "qor_title") <- sub(":", " as Surv defines them:", attr(x, "qor_title"))
  as_surv(x)
}

test_that("a Surv object is read by its type, never as plain numbers", {
  t <- c(5, 3, 8, 3, 9)
  e <- c(1, 0, 1, 1, 0)
  spelled <- from_origin(survival_bounds(t, ifelse(e == 1, t, Inf)))
  # Status as 0/1, as FALSE/TRUE and as 1/2 are the same data.
  for (y in list(Surv(t, e), Surv(t, e == 1), Surv(t, e + 1)))
    expect_identical(survival_bounds(y), spelled)
  # interval2: NA left end (left-censored, from 0), NA or Inf right end
  # (right-censored), equal ends exact; "interval" with status codes and
  # "left" data mean the same.
  l <- c(NA, 2, 4, 6, 1)
  r <- c(3, NA, Inf, 6, 5)
  ends <- list(left = c(0, 2, 4, 6, 1), right = c(3, Inf, Inf, 6, 5))
  # A Surv object's intervals are (L, R], and turnbull() reads them so.
  expect_identical(turnbull(Surv(l, r, type = "interval2")),
                   surv_reading(turnbull(ends$left, ends$right, closed = "right")))
  expect_identical(turnbull(Surv(c(3, 2, 4, 6, 1), c(0, 0, 0, 0, 5), c(2, 0, 0, 1, 3),
                                 type = "interval")),
                   surv_reading(turnbull(ends$left, ends$right, closed = "right")))
  expect_identical(turnbull(Surv(l, r, type = "interval2"), closed = "both"),
                   as_surv(turnbull(ends$left, ends$right)))
  expect_identical(survival_bounds(Surv(l, r, type = "interval2")),
                   from_origin(survival_bounds(ends$left, ends$right)))
  expect_identical(untie_intervals(Surv(c(4, 2), c(0, 1), type = "left")),
                   untie_intervals(c(0, 2), c(4, 2)))
  # The issue's own example: right ends given as NA.
  l <- c(0, 3, 6, 2, 9, 4, 12, 6)
  r <- c(3, 6, 9, 5, NA, 8, NA, 6)
  expect_identical(turnbull(Surv(l, r, type = "interval2"), closed = "both"),
                   as_surv(turnbull(l, ifelse(is.na(r), Inf, r))))
})

test_that("Surv objects and matrices where a vector is expected are refused", {
  y <- Surv(c(5, 3), c(1, 0))
  expect_messages(list(
    list(quote(future_bounds(1, 2, x = y)), "`x` must be a vector, not a Surv object"),
    list(quote(survival_bounds(1:2, right = y)), "`right` must be a vector, not a Surv object"),
    list(quote(share_mass(y)), "`left` must be a vector, not a Surv object"),
    list(quote(twolevel_bounds(matrix(0.5, 2, 2), future = 2)),
         "`left` must be a vector, not a 2 x 2 matrix"),
    list(quote(bernoulli_bounds(2, 4, 3, r = matrix(1:4, 2))), "`r` must be a vector"),
    list(quote(mass_bounds(place_mass(1, 2, c(0.5, 0.5)), query = cbind(1, 2))),
         "`query` must be a vector, not a 1 x 2 matrix"),
    list(quote(right_censored_masses(Surv(c(1, NA), c(3, 4), type = "interval2"))),
         "`time` is a Surv object of type \"interval\""),
    list(quote(turnbull(Surv(c(0, 1), c(2, 3), c(1, 0)))), "of type \"counting\""),
    list(quote(survival_bounds(Surv(c(-1, 2), c(1, 1)))), "holds negative times (first in row 1)"),
    list(quote(survival_bounds(Surv(c(1, NA), c(1, 1)))),
         "has missing values (first in row 2): remove those rows, or use the formula"),
    list(quote(survival_bounds(y, right = 1:2)), "`right` and `exact` are read from the Surv"),
    list(quote(turnbull(y, 1:2)), "`right` is read from the Surv object"),
    list(quote(right_censored_masses(y, c(1, 1))), "`event` is read from the Surv object"),
    list(quote(survival_bounds(1:3, data = lung)), "`data` is read only when `left` is a formula"),
    list(quote(turnbull(time ~ sex, data = lung)),
         "the left-hand side of the formula must be a Surv object"),
    list(quote(survival_bounds(Surv(time, status) ~ 1, data = lung, weights = rep(0.5, 228))),
         "`weights` must be counts"),
    list(quote(turnbull(1:2, closed = "left")), "`closed` must be \"both\" or \"right\""),
    list(quote(right_censored_masses(c(2, -3), c(1, 1))),
         "`time` must not be negative (first at position 2)"),
    list(quote(place_mass(1, 2, c(0.5, 1))), "`mass` must sum to 1 (it sums to 1.5)"),
    list(quote(quantile(survival_bounds(1:3), probs = 1.5)), "`probs` must lie in [0, 1]")
  ))
})

test_that("a formula gives the same result as the data spelled out, one per stratum", {
  e <- lung_ends(lung)
  expect_identical(survival_bounds(Surv(time, status) ~ 1, data = lung),
                   from_origin(survival_bounds(e$left, e$right)))
  sb <- survival_bounds(Surv(time, status) ~ sex, data = lung)
  expect_s3_class(sb, "qor_strata")
  expect_identical(names(sb), c("sex=1", "sex=2"))
  for (s in 1:2) {
    e <- lung_ends(lung[lung$sex == s, ])
    expect_identical(sb[[s]], from_origin(survival_bounds(e$left, e$right)))
  }
  # subset, na.action (ph.ecog has a missing value) and weights as counts.
  tb <- turnbull(Surv(time, status) ~ 1, data = lung, subset = age > 70)
  e <- lung_ends(lung[lung$age > 70, ])
  expect_identical(tb, surv_reading(turnbull(e$left, e$right, closed = "right")))
  by_ecog <- right_censored_masses(Surv(time, status) ~ ph.ecog, data = lung)
  expect_identical(names(by_ecog), paste0("ph.ecog=", 0:3))
  expect_identical(sum(vapply(by_ecog, nrow, 0L)), 227L + 4L)
  expect_error(right_censored_masses(Surv(time, status) ~ ph.ecog, data = lung,
                                     na.action = na.fail), "missing values")
  d <- data.frame(time = c(4, 7, 9), status = c(1, 0, 1), n = c(2, 1, 3))
  expect_identical(survival_bounds(Surv(time, status) ~ 1, data = d, weights = n),
                   survival_bounds(Surv(rep(d$time, d$n), rep(d$status, d$n))))
  # Two variables: the combinations that occur, labelled as survfit() labels
  # them, strata() too ("strata(sex)=sex=1").
  sb <- survival_bounds(Surv(time, status) ~ sex + ph.ecog, data = lung)
  fit <- survfit(Surv(time, status) ~ sex + ph.ecog, data = lung)
  expect_identical(names(sb), names(fit$strata))
  expect_identical(names(turnbull(Surv(time, status) ~ strata(sex), data = lung)),
                   names(survfit(Surv(time, status) ~ strata(sex), data = lung)$strata))
})

test_that("the order of the rows never changes a result", {
  set.seed(13)
  for (d in list(lung, veteran)) {
    o <- sample(nrow(d))
    s <- d$status == max(d$status)
    expect_identical(right_censored_masses(d$time[o], s[o]),
                     right_censored_masses(d$time, s))
    right <- ifelse(s, d$time, Inf)
    expect_identical(strip(survival_bounds(d$time[o], right[o])),
                     strip(survival_bounds(d$time, right)))
    expect_identical(turnbull(d$time[o], right[o], closed = "right"),
                     turnbull(d$time, right, closed = "right"))
  }
  # A censored value tied with an event lies above it, whichever comes first.
  a <- right_censored_masses(c(5, 5, 8), c(FALSE, TRUE, TRUE))
  expect_identical(a, right_censored_masses(c(5, 5, 8), c(TRUE, FALSE, TRUE)))
  expect_identical(a$end, c(5, 8, 8, Inf))
  expect_equal(a$mass, c(1 / 4, 1 / 4, 1 / 8, 3 / 8), tolerance = 1e-15)
})

test_that("Kaplan-Meier's left limit lies within the bounds at every event time", {
  # At a data value q an exact value equal to q counts as beyond it, so the
  # bounds there enclose S(q-) = P(T >= q), not S(q).  Between data values
  # they enclose S itself.
  for (d in list(lung, veteran)) {
    sb <- survival_bounds(Surv(time, status) ~ 1, data = d)
    km <- survfit(Surv(time, status) ~ 1, data = d)
    events <- km$n.event > 0
    before <- c(1, km$surv)[seq_along(km$surv)][events]
    at <- match(km$time[events], sb$query)
    expect_true(all(sb$surv_lower[at] <= before + 1e-12))
    expect_true(all(before <= sb$surv_upper[at] + 1e-12))
    # S(q) itself already lacks the events at q: below the lower bound.
    expect_gt(mean(km$surv[events] < sb$surv_lower[at]), 0.5)
    times <- sort(unique(d$time))
    mid <- (times[-1] + times[-length(times)]) / 2
    s <- summary(km, times = mid, extend = TRUE)$surv
    between <- summary(sb, times = mid)
    expect_true(all(between$surv_lower <= s + 1e-12 & s <= between$surv_upper + 1e-12))
  }
})

test_that("closed = \"right\" reads the intervals as (left, right]", {
  last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
  first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
  both <- turnbull(last_neg, first_pos)
  half <- turnbull(last_neg, first_pos, closed = "right")
  # Negative at month 3 means infected after month 3: no mass on [3, 3].
  expect_gt(both$mass[both$left == 3 & both$right == 3], 0.29)
  expect_false(any(half$left == 3 & half$right == 3))
  expect_identical(c(qorlab:::prev_double(half$left[1]), half$right[1]), c(2, 3))
  expect_identical(attr(half, "closed"), "right")
  expect_identical(attr(both, "closed"), "both")
  obs <- attr(half, "observations")
  expect_identical(names(obs), c("left", "right"))
  # Left ends move to the next double above them, exact values stay.
  o <- order(ifelse(last_neg < first_pos, qorlab:::next_double(last_neg), last_neg), first_pos)
  expect_identical(obs$right, first_pos[o])
  expect_identical(obs$left[obs$left == obs$right], 6)
  expect_identical(qorlab:::prev_double(obs$left[obs$left < obs$right]),
                   last_neg[o][last_neg[o] < first_pos[o]])
  out <- capture.output(print(half, table = TRUE))
  expect_match(out[1], "read as \\(left, right\\]")
  expect_true(any(grepl("^ *\\(2, 3\\] ", out)))
  expect_true(any(grepl("^ *\\[6, 6\\] ", out)))
  expect_true(any(grepl("^ *\\(12, Inf\\) ", out)))
  # Right-censored data: (time, Inf) gives the Kaplan-Meier estimate.
  km <- survfit(Surv(time, status) ~ 1, data = lung)
  tb <- turnbull(Surv(time, status) ~ 1, data = lung, closed = "right")
  s <- vapply(km$time, function(t) sum(tb$mass[tb$right > t]), 0)
  expect_lt(max(abs(s - km$surv)), 1e-9)
})

test_that("the cosmesis data agree with survfit's interval2 fit up to its convergence", {
  skip_if_not_installed("npsurv")
  env <- new.env()
  utils::data("cancer", package = "npsurv", envir = env)
  cosmesis <- env$cancer
  # The log-likelihood of a survival curve's jumps under (L, R] intervals.
  loglik <- function(at, p, l, r) sum(log(vapply(seq_along(l), function(i)
    sum(p[at > l[i] & at <= r[i]]), 0)))
  for (g in levels(cosmesis$group)) {
    d <- cosmesis[cosmesis$group == g, ]
    fit <- survfit(Surv(L, R, type = "interval2") ~ 1, data = d)
    tb <- turnbull(Surv(L, R, type = "interval2") ~ 1, data = d, closed = "right")
    closed <- turnbull(Surv(L, R, type = "interval2") ~ 1, data = d, closed = "both")
    # A Surv object is read as (L, R] unless told otherwise.
    expect_identical(turnbull(Surv(L, R, type = "interval2") ~ 1, data = d), tb)
    beyond <- function(tb, t) vapply(t, function(u) sum(tb$mass[tb$left > u]), 0)
    # survfit stops its EM when the curve changes by less than 5e-5.
    expect_lt(max(abs(beyond(tb, fit$time) - fit$surv)), 1e-3)
    expect_gt(max(abs(beyond(closed, fit$time) - fit$surv)), 0.1)
    # Converged further, the estimate is at least as likely as survfit's.
    jumps <- -diff(c(1, fit$surv))
    ours <- loglik(tb$right, tb$mass, d$L, d$R)
    expect_gte(ours, loglik(fit$time, jumps, d$L, d$R))
  }
})

test_that("next_double() steps to the adjacent double", {
  bits <- function(x) readBin(writeBin(x, raw()), "integer", n = 2L)
  x <- c(1, 3, 0.1, 2^-1022, 2^-1070, 123456.789, 2^52, 1e300, 2 - 2^-52,
         -1, -0.1, -2^-1022, -2^-1073, -2, 0)
  y <- qorlab:::next_double(x)
  expect_true(all(y > x))
  # Nothing lies between x and y: their midpoint rounds to one of them.
  mid <- x / 2 + y / 2
  expect_true(all(mid == x | mid == y))
  # Positive x: the 64-bit pattern counts up by one (words little-endian;
  # the low word read as unsigned).
  for (i in which(x > 0)) {
    b0 <- bits(x[i])
    b1 <- bits(y[i])
    expect_identical((b1[2] - b0[2]) * 2^32 + (b1[1] %% 2^32 - b0[1] %% 2^32), 1,
                     label = format(x[i]))
  }
  expect_identical(qorlab:::prev_double(y), x)
  expect_identical(qorlab:::next_double(0), 2^-1074)
  expect_identical(qorlab:::next_double(.Machine$double.xmax), Inf)
})

test_that("quantile bounds enclose Kaplan-Meier's and Turnbull's quantiles", {
  sb <- survival_bounds(Surv(time, status) ~ sex, data = lung)
  km <- survfit(Surv(time, status) ~ sex, data = lung)
  med <- as.data.frame(median(sb))
  expect_identical(names(med), c("strata", "prob", "lower", "upper"))
  q <- quantile(km, probs = c(0.25, 0.5))$quantile
  qb <- quantile(sb, probs = c(0.25, 0.5))
  for (s in 1:2) {
    expect_true(all(qb[[s]]$lower <= q[s, ] & q[s, ] <= qb[[s]]$upper))
  }
  # Exact data 1, 2, 3: four equally likely gaps, the median lies in [1, 2];
  # no bound below the data for p <= 1/4, none above for p > 3/4, and the
  # 0.8-quantile lies above 3.
  qx <- quantile(survival_bounds(c(3, 1, 2)), probs = c(0, 0.25, 0.5, 0.8, 1))
  expect_identical(qx$lower, c(-Inf, -Inf, 1, 3, 3))
  expect_identical(qx$upper, c(-Inf, 1, 2, Inf, Inf))
  # Turnbull: the candidate interval at which the cumulative mass reaches p.
  tb <- turnbull(c(0, 1, 2, 4), c(2, 3, Inf, 5))
  expect_identical(median(tb)$lower, 2)
  expect_identical(quantile(tb, c(0.5, 0.9))$upper, c(2, 5))
  km1 <- turnbull(Surv(time, status) ~ 1, data = lung, closed = "right")
  expect_identical(median(km1)$upper, unname(quantile(survfit(Surv(time, status) ~ 1,
                                                              data = lung), 0.5)$quantile))
})

test_that("summary() evaluates the bounds at chosen times", {
  sb <- survival_bounds(Surv(time, status) ~ 1, data = veteran)
  times <- c(30, NA, 100.5, 365)
  s <- summary(sb, times = times)
  expect_s3_class(s, "qor_survival")
  e <- list(left = veteran$time, right = ifelse(veteran$status == 1, veteran$time, Inf))
  expect_identical(strip(s), strip(survival_bounds(e$left, e$right, query = times)))
  by_sex <- summary(survival_bounds(Surv(time, status) ~ sex, data = lung), times = 365)
  expect_identical(vapply(by_sex, nrow, 0L), c(`sex=1` = 1L, `sex=2` = 1L))
})

test_that("future_bounds() takes a vector of thresholds", {
  x <- c(23.1, 25.4, 21.8, 24.9, 26.3)
  f <- future_bounds(c(22, 24), future = 3, x = x)
  expect_identical(f$r, rep(1:3, 2))
  expect_identical(f$query, rep(c(22, 24), each = 3))
  for (r in 1:3) {
    one <- future_bounds(c(22, 24), future = 3, r = r, x = x)
    expect_identical(f$lower[f$r == r], one$lower)
    expect_identical(f$upper[f$r == r], one$upper)
  }
})

test_that("printed probabilities carry the same number of significant digits", {
  out <- capture.output(print(bernoulli_bounds(successes = 7, trials = 12, future = 5)))
  expect_match(out, "^ 1 +0\\.9593 +0\\.9796$", all = FALSE)
  expect_match(out, "^ 5 +0\\.07466 +0\\.1280$", all = FALSE)
  expect_output(print(summary(survival_bounds(Surv(time, status) ~ sex, data = lung))),
                "sex=1\n.*sex=2\n")
})

test_that("strata, Turnbull curves and several thresholds plot to a file device", {
  file <- tempfile(fileext = ".pdf")
  pdf(file)
  on.exit({ dev.off(); unlink(file) })
  sb <- survival_bounds(Surv(time, status) ~ sex, data = lung)
  expect_null(plot(sb, xlab = "days"))
  expect_null(lines(survival_bounds(Surv(time, status) ~ 1, data = lung), lty = 3, lwd = 1))
  tb <- turnbull(Surv(time, status) ~ sex, data = lung, closed = "right")
  expect_null(plot(tb))
  expect_null(plot(tb[[1]], what = "survival"))
  expect_null(lines(turnbull(c(0, 1, 2, 4), c(2, 3, Inf, 5))))
  expect_null(plot(future_bounds(seq(20, 28, 0.5), future = 3, x = c(23, 25, 22, 26))))
  expect_error(plot(right_censored_masses(Surv(time, status) ~ sex, data = lung)),
               "no plot for results of class qor_rc")
})

test_that("the quantile search finds the first piece at most the level, whatever the round size", {
  # Non-increasing sequences with long flat runs, levels on, between and
  # outside their values; rounds from one point (bisection) to all at once.
  search <- qorlab:::first_piece_at_most
  set.seed(11)
  for (n in c(1L, 2L, 7L, 300L)) {
    a <- sort(round(runif(n), 1), decreasing = TRUE)
    b <- sort(round(runif(n), 2), decreasing = TRUE)
    levels <- c(-1, 0, 0.5, a[ceiling(n / 2)], 2)
    scan <- c(vapply(levels, function(l) c(which(a <= l), n + 1L)[1L], 0),
              vapply(levels, function(l) c(which(b <= l), n + 1L)[1L], 0))
    for (round in c(1L, 3L, 50L, 20001L)) {
      got <- search(n, c(levels, levels), function(at) list(a[at], b[at]), round = round)
      expect_identical(got, as.numeric(scan), label = sprintf("n = %d, round = %d", n, round))
    }
  }
})
