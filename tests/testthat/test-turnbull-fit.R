# Log-likelihood, optimality gap and survival at chosen times of a Turnbull
# estimate, against plain sums over every observation and candidate.

clinic <- list(left = c(0, 3, 6, 2, 9, 4, 12, 6), right = c(3, 6, 9, 5, Inf, 8, Inf, 6))

# Estimates of different shapes: the clinic visits, ties with a candidate of
# mass exactly 0, exact data, one unbounded interval, mixed-case samples,
# and the clinic visits read as (L, R].
fits <- local({
  set.seed(20261221)
  m1 <- inspection_sample(60)
  m2 <- inspection_sample(250)
  list(
    clinic = turnbull(clinic$left, clinic$right),
    ties = turnbull(c(4, 8, 1, 8, 2, 2), c(Inf, 12, 5, 8, 2, 3)),
    exact = turnbull(c(3, 1, 2, 2)),
    unbounded = turnbull(0, Inf),
    mixed_60 = turnbull(m1$left, m1$right),
    mixed_250 = turnbull(m2$left, m2$right),
    mixed_250_no_em = turnbull(m2$left, m2$right, max_iter = 0),
    clinic_right = turnbull_right_closed(clinic$left, clinic$right)
  )
})

test_that("turnbull() keeps the observations as the routine read them", {
  tb <- fits$clinic
  # turnbull() hands the routine its rows in the order (left, right), so
  # that the estimate does not depend on the order of the user's rows.
  o <- order(clinic$left, clinic$right)
  expect_identical(attr(tb, "observations"),
                   data.frame(left = clinic$left[o], right = clinic$right[o]))
  expect_identical(attr(tb, "closed"), "both")
  # Read as (L, R]: every left end of a proper interval moved to the next
  # double above it, points kept.
  moved <- ifelse(clinic$left < clinic$right, next_above_whole(clinic$left), clinic$left)
  o <- order(moved, clinic$right)
  expect_identical(attr(fits$clinic_right, "observations"),
                   data.frame(left = moved[o], right = clinic$right[o]))
  expect_identical(attr(fits$clinic_right, "closed"), "right")
  expect_identical(as.data.frame(tb),
                   data.frame(left = tb$left, right = tb$right, mass = tb$mass))
})

test_that("logLik() is the sum of log P_i over the observations", {
  for (name in names(fits)) {
    tb <- fits[[name]]
    ll <- logLik(tb)
    expect_s3_class(ll, "logLik")
    expect_fit_near(tb, label = name)
    expect_identical(attr(ll, "df"), sum(tb$mass > 0), label = name)
    expect_identical(attr(ll, "nobs"), nrow(attr(tb, "observations")), label = name)
    expect_identical(nobs(tb), attr(ll, "nobs"), label = name)
  }
  # Worked values: P = 1 for the single unbounded interval; on the clinic
  # visits P_i is 0.3, 0.75, 0.45, 0.3, 0.25, 0.45, 0.25, 0.45.
  expect_identical(as.numeric(logLik(fits$unbounded)), 0)
  expect_equal(as.numeric(logLik(fits$clinic)),
               2 * log(0.3) + log(0.75) + 3 * log(0.45) + 2 * log(0.25), tolerance = 1e-12)
  # (L, R] moves the clinic's mass off month 3, where a subject tested
  # negative, and the likelihood is read on those intervals.
  expect_false(isTRUE(all.equal(as.numeric(logLik(fits$clinic_right)),
                                as.numeric(logLik(fits$clinic)))))
  expect_equal(AIC(fits$clinic), -2 * as.numeric(logLik(fits$clinic)) + 2 * 3)
})

test_that("the gap is at rounding level and converged where the refinement succeeds", {
  for (name in names(fits)) {
    tb <- fits[[name]]
    s <- summary(tb)
    expect_lte(abs(s$gap), 1e-9, label = name)
    expect_true(s$converged, label = name)
    expect_false(any(grepl("not converged", capture.output(print(tb)))), label = name)
  }
  set.seed(3)
  for (rep in 1:10) {
    x <- inspection_sample(40 * rep)
    s <- summary(turnbull(x$left, x$right, max_iter = c(0, 3, 20000)[rep %% 3 + 1]))
    expect_lte(abs(s$gap), 1e-9)
    expect_true(s$converged)
  }
})

test_that("the sums of censored samples of some thousands are the plain ones", {
  # Right-censored rows run to the last candidate, left-censored ones start
  # at the first, so their P_i are differences of cumulative sums from
  # either end.  Masses mixed with a little of the uniform ones make every
  # score differ from n.
  set.seed(11)
  t <- round(rexp(1500) * 100) / 100
  c <- round(rexp(1500, 0.5) * 100) / 100
  x <- inspection_sample(500)
  shapes <- list(
    right = list(pmin(t, c), ifelse(t <= c, pmin(t, c), Inf), "right"),
    right_closed = list(pmin(t, c), ifelse(t <= c, pmin(t, c), Inf), "both"),
    left = list(ifelse(t >= c, pmax(t, c), 0)[1:800], pmax(t, c)[1:800], "right"),
    mixed = list(c(x$left, rep(0, 100)), c(x$right, t[1:100]), "both"))
  for (name in names(shapes)) {
    sh <- shapes[[name]]
    tb <- turnbull(sh[[1]], sh[[2]], closed = sh[[3]])
    for (share in c(0, 1e-3)) {
      tb$mass <- (1 - share) * tb$mass + share / nrow(tb)
      expect_fit_near(tb, label = paste(name, share))
    }
  }
})

test_that("a tiny probability between large cumulative masses keeps its digits", {
  # P_2 = 1e-14 is the difference of cumulative masses near 0.5, which
  # keeps only two of its digits; the methods sum such a run directly.
  tb <- turnbull(c(1, 2, 3))
  tb$mass <- c(0.5, 1e-14, 0.5 - 1e-14)
  expect_fit_near(tb)
  expect_equal(as.numeric(logLik(tb)), log(0.5) + log(1e-14) + log(0.5 - 1e-14),
               tolerance = 1e-14)
})

test_that("summary() counts the candidates and says how the intervals were read", {
  s <- summary(fits$clinic)
  expect_s3_class(s, "summary.qor_turnbull")
  expect_identical(s[c("n", "closed", "candidates", "positive")],
                   list(n = 8L, closed = "both", candidates = 5L, positive = 3L))
  expect_identical(s$logLik, logLik(fits$clinic))
  out <- capture.output(print(s))
  expect_match(out[1], "from 8 observations, intervals read as \\[L, R\\]")
  expect_match(out, "5, 3 with positive mass", all = FALSE)
  expect_match(out, "optimality gap .*\\(converged\\)", all = FALSE)
  expect_match(capture.output(print(summary(fits$clinic_right)))[1], "read as \\(L, R\\]")
  # The empty sample: nothing to fit, nothing that could move.
  e <- summary(turnbull(numeric(0)))
  expect_identical(e[c("n", "candidates", "positive", "gap", "converged")],
                   list(n = 0L, candidates = 0L, positive = 0L, gap = 0, converged = TRUE))
  expect_identical(as.numeric(e$logLik), 0)
  # With times, the summary carries the survival at them.
  expect_identical(summary(fits$clinic, times = c(2, 7))$survival,
                   predict(fits$clinic, c(2, 7)))
})

test_that("masses short of the maximum are flagged, and print names max_iter", {
  # The uniform start is what turnbull(max_iter = 0) returns when its
  # refinement gives up; mixing a little of it into the maximum gives gaps
  # on either side of the 1e-6 threshold.
  best <- fits$mixed_250
  k <- nrow(best)
  cases <- list(list(share = 1, converged = FALSE),
                list(share = 1e-4, converged = FALSE),
                list(share = 1e-9, converged = TRUE))
  for (case in cases) {
    tb <- best
    tb$mass <- (1 - case$share) * best$mass + case$share / k
    s <- summary(tb)
    expect_fit_near(tb, label = format(case$share))
    expect_identical(s$converged, case$converged, label = format(case$share))
    expect_lt(as.numeric(logLik(tb)), as.numeric(logLik(best)))
    # The warning is one line, wrapped at the console's width.
    printed <- paste(capture.output(print(tb)), collapse = " ")
    warned <- grepl("(^| )Warning: not converged .*`max_iter`", printed)
    expect_identical(sum(warned), if (case$converged) 0L else 1L)
    warned <- grepl("^Warning: not converged .*`max_iter`", capture.output(print(s)))
    expect_identical(sum(warned), if (case$converged) 0L else 1L)
  }
  expect_gt(summary(`$<-`(best, "mass", rep(1 / k, k)))$gap, 1)

  # Points 1, 2, 3 with [1, 2] and [2, 3] twice each: masses 1/2, 0, 1/2
  # are stationary on their own support, but the score of the empty middle
  # candidate is 8 against n = 6, so the gap, taken over every candidate,
  # is 1/3.  Leaving an observation without mass makes P_i = 0.
  face <- turnbull(c(1, 1, 2, 2, 1, 3), c(2, 2, 3, 3, 1, 3))
  expect_identical(face$left, c(1, 2, 3))
  face$mass <- c(0.5, 0, 0.5)
  expect_equal(summary(face)$gap, 1 / 3)
  expect_false(summary(face)$converged)
  face$mass <- c(1, 0, 0)
  expect_identical(as.numeric(logLik(face)), -Inf)
  expect_identical(summary(face)[c("gap", "converged")], list(gap = Inf, converged = FALSE))
  expect_output(print(face), "not converged \\(optimality gap Inf")
})

test_that("predict() gives lower and upper survival, apart inside candidate intervals", {
  # Clinic candidates [3, 3] 0.3, [4, 5] 0, [6, 6] 0.45, [9, 9] 0,
  # [12, Inf] 0.25.
  times <- c(-Inf, 0, 3, 4, 4.5, 6, 10, 12, 20, Inf, NA, NaN)
  p <- predict(fits$clinic, times)
  expect_s3_class(p, "qor_turnbull_survival")
  expect_identical(p$time, times)
  expect_equal(p$surv_lower, c(1, 1, 0.7, 0.7, 0.7, 0.25, 0.25, 0, 0, 0, NA, NA))
  expect_equal(p$surv_upper, c(1, 1, 0.7, 0.7, 0.7, 0.25, 0.25, 0.25, 0.25, 0, NA, NA))
  # Read as (L, R]: candidates (2, 3], (4, 5], [6, 6], (6, 8], (12, Inf],
  # all with positive mass w; at a left end t = a the candidate (a, b] lies
  # wholly above t.
  w <- fits$clinic_right$mass
  expect_identical(fits$clinic_right$right, c(3, 5, 6, 8, Inf))
  tail <- function(j) sum(w[j:5])
  r <- predict(fits$clinic_right, c(2, 3, 4, 4.5, 6, 7, 12, 20))
  expect_equal(r$surv_lower, c(1, tail(2), tail(2), tail(3), tail(4), w[5], w[5], 0))
  expect_equal(r$surv_upper, c(1, tail(2), tail(2), tail(2), tail(4), tail(4), w[5], w[5]))
  # Every shape, at the candidate ends, between them and beyond, against
  # the sums over candidates.
  for (name in names(fits)) {
    tb <- fits[[name]]
    ends <- c(tb$left, tb$right)
    t <- c(ends, (tb$left + pmin(tb$right, max(tb$left) + 1)) / 2, -1, Inf, NA)
    p <- predict(tb, t)
    expect_identical(data.frame(lower = p$surv_lower, upper = p$surv_upper),
                     brute_survival(tb, t), label = name)
  }
  expect_identical(nrow(predict(fits$clinic, numeric(0))), 0L)
  expect_identical(predict(turnbull(numeric(0)), c(1, NA))$surv_upper, c(0, NA))
})

test_that("the survival curve is flat between candidates and straight within them", {
  # Clinic candidates [3, 3] 0.3, [4, 5] 0, [6, 6] 0.45, [9, 9] 0,
  # [12, Inf] 0.25, drawn across 0..20; a bounded last candidate ends the
  # curve at the right edge.
  curve <- qorlab:::turnbull_curve(fits$clinic, c(0, 20, 0, 1))
  expect_identical(curve$x, c(0, 3, 3, 4, 5, 6, 6, 9, 9, 12, 20))
  expect_equal(curve$y, c(1, 1, 0.7, 0.7, 0.7, 0.7, 0.25, 0.25, 0.25, 0.25, 0.25))
  curve <- qorlab:::turnbull_curve(fits$exact, c(0, 10, 0, 1))
  expect_identical(curve$x, c(0, 1, 1, 2, 2, 3, 3, 10))
  expect_equal(curve$y, c(1, 1, 0.75, 0.75, 0.25, 0.25, 0, 0))
})

test_that("the methods refuse what is not a whole Turnbull estimate", {
  tb <- fits$clinic
  bare <- tb
  attr(bare, "observations") <- NULL
  cases <- list(
    list(quote(logLik(tb[tb$mass > 0, ])), "`object` is not a whole Turnbull estimate"),
    list(quote(summary(tb[1:2, ])), "`object` is not a whole Turnbull estimate"),
    list(quote(predict(bare, 1)), "`object` carries no observations"),
    list(quote(nobs(bare)), "`object` carries no observations"),
    list(quote(predict(tb)), "`times` is missing"),
    list(quote(predict(tb, matrix(1:4, 2))), "`times` must be a plain vector, not a matrix"),
    list(quote(predict(tb, "3")), "`times` must be numeric, not character"),
    list(quote(predict(tb, factor(3))), "`times` must be numeric, not factor"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  # A subset still prints, without the check.
  expect_output(print(tb[1:2, ]), "interval +mass")
  # A Surv object is a matrix underneath; it is not read as its numbers.
  surv <- structure(cbind(time = c(1, 2), status = c(1, 0)), type = "right", class = "Surv")
  expect_error(predict(tb, surv), "`times` must be a plain vector, not a Surv")
})
