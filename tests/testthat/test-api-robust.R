# Garbage, huge and adversarial arguments: what a call refuses, what it
# says before it starts a long computation, and what it says when it has
# altered the data.

test_that("a Surv object or a matrix where one number is expected is refused by name", {
  y <- survival::Surv(1, 1)
  cases <- list(
    list(quote(turnbull(9, tol = y)), "`tol` must be a single number, not a Surv object"),
    list(quote(turnbull(9, max_iter = y)), "`max_iter` must be a single number, not a Surv object"),
    list(quote(untie_intervals(1, step = y)), "`step` must be a single number, not a Surv object"),
    list(quote(bernoulli_bounds(1, 2, future = y)), "`future` must be a single number, not a Surv object"),
    list(quote(survival_bounds(1, step = matrix(1:4, 2))), "`step` must be a single number, not a 2 x 2 matrix"),
    list(quote(twolevel_bounds(0.5, future = matrix(3, 1, 2))), "`future` must be a single number, not a 1 x 2 matrix"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  # A matrix of one element is one number.
  expect_equal(turnbull(c(1, 2), tol = matrix(1e-13)), turnbull(c(1, 2)))
})

test_that("weights are refused when their total cannot be expanded, and used otherwise", {
  d <- data.frame(time = c(1, 2, 3), status = c(1, 0, 1))
  fits <- list(
    survival_bounds = function(w) survival_bounds(survival::Surv(time, status) ~ 1, data = d, weights = w),
    turnbull = function(w) turnbull(survival::Surv(time, status) ~ 1, data = d, weights = w),
    right_censored_masses = function(w) right_censored_masses(survival::Surv(time, status) ~ 1,
                                                              data = d, weights = w))
  d$w <- c(3e9, 1, 1)
  for (f in names(fits))
    expect_error(fits[[f]](w), "`weights` add up to 3,000,000,002 observations; the routines take at most",
                 fixed = TRUE, label = f)
  d$w <- c(1e9, 1, 1)
  for (f in names(fits))
    expect_error(fits[[f]](w), "`weights` add up to 1,000,000,002 observations, which would take some",
                 fixed = TRUE, label = f)
  # A stated budget: 1000 observations exceed 100 kB, and fit 10 MB.
  d$w <- c(998, 1, 1)
  old <- options(qorlab.memory_budget = 1e5)
  on.exit(options(old), add = TRUE)
  expect_error(fits$survival_bounds(w), "some 400 kB once every row is repeated that many times; the budget is 100 kB",
               fixed = TRUE)
  options(qorlab.memory_budget = 1e7)
  d$w <- c(3, 1, 2)
  rows <- d[rep(1:3, d$w), ]
  expect_identical(fits$survival_bounds(w),
                   survival_bounds(survival::Surv(time, status) ~ 1, data = rows))
})

test_that("tie-breaking warns when a step reverses intervals or ties stay tied", {
  reversed <- "`step` = 1 moved the left end above the right end of 2 intervals (first at position 1)"
  tied <- "tie-breaking could not separate the left ends of 2 observations (first at position 1)"
  expect_warning(u <- untie_intervals(c(0, 0), c(0.325, 0.778), step = 1), reversed, fixed = TRUE)
  expect_true(all(u$left > u$right))
  expect_warning(survival_bounds(c(0, 0), c(0.325, 0.778), step = 1), reversed, fixed = TRUE)
  expect_warning(u <- untie_intervals(c(5e-324, 5e-324, 0)), tied, fixed = TRUE)
  expect_identical(u$left[1], u$left[2])
  expect_warning(survival_bounds(c(5e-324, 5e-324, 0)), tied, fixed = TRUE)
  expect_warning(untie_intervals(c(1, 1), step = 1e-300), "`step` = 1e-300 is lost", fixed = TRUE)
  # Steps that keep the rules say nothing.
  expect_silent(untie_intervals(c(0, 0), c(0.325, 0.778), step = 0.01))
  expect_silent(survival_bounds(c(0, 3, 6, 2, 9), c(3, 6, 9, 5, Inf)))
})

test_that("a call that sums very many terms says so first, and nothing else is changed", {
  long <- function(expr) tryCatch({ expr; NULL }, qorlab_long_call = function(m) conditionMessage(m))
  # Caught as the call begins: the computation itself never starts.
  cases <- list(
    list(quote(bernoulli_bounds(12, 34, future = 1e9, r = 6)), "bernoulli_bounds() sums up to 2e+09 terms"),
    list(quote(bernoulli_bounds(5e8, 1e9, 1e9, r = c(1, 5e8))), "bernoulli_bounds() sums up to 2e+09 terms"),
    list(quote(future_bounds(1:3, future = 2e8, r = 1, x = 1:10)), "future_bounds() sums up to 1.2e+09 terms"),
    list(quote(twolevel_bounds(c(6.22e-76, 8.91e-76), c(6.22e-76, Inf), future = 2^31 - 1, r = 2)),
         "twolevel_bounds() sums up to 4.29e+09 terms"))
  for (case in cases) {
    got <- long(eval(case[[1]]))
    expect_true(startsWith(got, case[[2]]), label = deparse(case[[1]]))
    expect_match(got, "Ctrl-C stops it")
  }
  # Thresholds that need no sum, and ordinary calls, say nothing.
  expect_silent(bernoulli_bounds(12, 34, future = 1e9, r = c(0, 1e9 + 1)))
  expect_silent(bernoulli_bounds(7, 12, 5))
  expect_silent(future_bounds(1:3, future = 20, x = 1:10))
  expect_silent(twolevel_bounds(c(0.2, 0.5), c(0.6, 0.9), future = 30))
})

test_that("the default query points stay few on large samples; an explicit query is kept", {
  small <- c(5, 1, 3, 3, 9)
  expect_identical(survival_bounds(small)$query, c(1, 3, 5, 9))
  x <- (1:30001)^1.5
  expect_message(sb <- survival_bounds(x),
                 "survival_bounds(): 30001 distinct finite ends; the default query points are 10000 of them",
                 fixed = TRUE)
  expect_length(sb$query, 10000)
  expect_identical(range(sb$query), range(x))
  expect_true(all(sb$query %in% x) && !is.unsorted(sb$query))
  # Evenly spaced in rank: every third value, now and then the fourth.
  expect_true(all(diff(match(sb$query, x)) %in% 3:4))
  expect_identical(summary(sb, times = c(10, 1000))$surv_lower,
                   survival_bounds(x, query = c(10, 1000))$surv_lower)
  expect_silent(q <- survival_bounds(x, query = x[1:20000])$query)
  expect_identical(q, x[1:20000])

  p <- place_mass(x, x, rep(1 / 30002, 30002))
  expect_message(mb <- mass_bounds(p), "mass_bounds(): 30002 distinct finite ends", fixed = TRUE)
  expect_length(mb$query, 10000)
  expect_identical(mass_bounds(place_mass(c(1, 2), c(3, 4), rep(1 / 3, 3)))$query, c(0, 1, 2, 3, 4))
})
