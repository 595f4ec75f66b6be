# Bad arguments stop in R, before any native routine runs, with a message
# that names the argument.  Each case is a call and the message it must give.

test_that("every function names the argument for the four common mistakes", {
  # Mismatched lengths, NA in the first data argument, a negative count and a
  # non-numeric argument, for every exported function.
  pl <- data.frame(lower = c(0, 1), upper = c(1, Inf), mass = c(0.5, 0.5))
  expect_messages(list(
    list(quote(bernoulli_bounds(NA, 12, 5)), "`successes` must not be NA"),
    list(quote(bernoulli_bounds(7, -12, 5)), "`trials` must not be negative"),
    list(quote(bernoulli_bounds(7, "12", 5)), "`trials` must be a number, not character"),
    list(quote(future_bounds(1, 2, 1, low = 1:2, high = 1:3)),
         "`high` must have the same length as `low`"),
    list(quote(future_bounds(1, 2, 1, x = c(NA, 2))), "`x` must not contain NA or NaN"),
    list(quote(future_bounds(1, -2, 1, x = 1:3)), "`future` must not be negative"),
    list(quote(future_bounds("1", 2, 1, x = 1:3)), "`query` must be numeric, not character"),
    list(quote(right_censored_masses(1:3, c(TRUE, FALSE))),
         "`event` must have the same length as `time`"),
    list(quote(right_censored_masses(c(NA, 2), c(TRUE, FALSE))),
         "`time` must not contain NA or NaN"),
    list(quote(right_censored_masses(factor(1:2), c(TRUE, FALSE))),
         "`time` must be numeric, not factor"),
    list(quote(untie_intervals(1:3, 2:3)), "`right` must have the same length as `left`"),
    list(quote(untie_intervals(c(NA, 1), 2:3)), "`left` must not contain NA or NaN"),
    list(quote(untie_intervals("1")), "`left` must be numeric, not character"),
    list(quote(share_mass(1:3, 2:3)), "`right` must have the same length as `left`"),
    list(quote(share_mass(c(NA, 1), 2:3)), "`left` must not contain NA or NaN"),
    list(quote(share_mass(1, "2")), "`right` must be numeric, not character"),
    list(quote(place_mass(1:3, 2:3, rep(0.25, 4))),
         "`right` must have the same length as `left`"),
    list(quote(place_mass(c(NA, 1), 2:3, rep(1 / 3, 3))), "`left` must not contain NA or NaN"),
    list(quote(place_mass(1, 2, c("a", "b"))), "`mass` must be numeric, not character"),
    list(quote(mass_bounds(list(lower = 0:1, upper = 1:2, mass = 1), 0)),
         "`placement$mass` must have the same length as `placement$lower`"),
    list(quote(mass_bounds(transform(pl, lower = c(NA, 1)), 0)),
         "`placement$lower` must not contain NA or NaN"),
    list(quote(mass_bounds(pl, "0")), "`query` must be numeric, not character"),
    list(quote(turnbull(1:3, 2:3)), "`right` must have the same length as `left`"),
    list(quote(turnbull(c(NA, 1), 2:3)), "`left` must not contain NA or NaN"),
    list(quote(turnbull(1:2, 2:3, max_iter = -1)), "`max_iter` must not be negative"),
    list(quote(turnbull(list(1, 2))), "`left` must be numeric, not list"),
    list(quote(survival_bounds(1:3, 2:3, query = 1)),
         "`right` must have the same length as `left`"),
    list(quote(survival_bounds(c(NA, 1), 2:3, query = 1)), "`left` must not contain NA or NaN"),
    list(quote(survival_bounds(1:2, 2:3, query = "1")), "`query` must be numeric, not character"),
    list(quote(twolevel_bounds(c(0.1, 0.2), 0.3, future = 2)),
         "`right` must have the same length as `left`"),
    list(quote(twolevel_bounds(c(NA, 0.2), future = 2)), "`left` must not contain NA or NaN"),
    list(quote(twolevel_bounds(0.2, future = -2)), "`future` must not be negative"),
    list(quote(twolevel_bounds("0.2", future = 2)), "`left` must be numeric, not character")
  ))
})

test_that("bernoulli_bounds() refuses impossible counts and thresholds", {
  expect_messages(list(
    list(quote(bernoulli_bounds(7.5, 12, 5)), "`successes` must be a whole number"),
    list(quote(bernoulli_bounds(13, 12, 5)), "`successes` must not exceed `trials`"),
    list(quote(bernoulli_bounds(c(1, 2), 12, 5)), "`successes` must be a single number"),
    list(quote(bernoulli_bounds(7, 12, 3e9)), "`future` must be at most 2147483647"),
    list(quote(bernoulli_bounds(7, 12, Inf)), "`future` must be a whole number"),
    list(quote(bernoulli_bounds(7, 12, 5, r = c(1, NA))), "`r` must not contain NA"),
    list(quote(bernoulli_bounds(7, 12, 5, r = 1.5)), "`r` must contain whole numbers only"),
    list(quote(bernoulli_bounds(7, 12, 5, r = "1")), "`r` must be numeric, not character"),
    list(quote(bernoulli_bounds(7, 12, 5, r = -3e9)), "`r` must lie between"),
    # future - r + 1 and trials + future are formed in 32-bit integers.
    list(quote(bernoulli_bounds(7, 12, 5, r = -2147483645)), "`r` is too small"),
    list(quote(bernoulli_bounds(1, 2e9, 2e9)), "`trials` + `future` must be at most")
  ))
})

test_that("future_bounds() refuses malformed data and settings", {
  expect_messages(list(
    list(quote(future_bounds(1, 2, 1)), "supply the data as `x`, or as both `low` and `high`"),
    list(quote(future_bounds(1, 2, 1, low = 1)), "supply the data"),
    list(quote(future_bounds(1, 2, 1.5, x = 1:3)), "`r` must contain whole numbers only"),
    list(quote(future_bounds(1, 2, 1, x = 1:3, low = 0:2)),
         "give the data either as `x` or as `low` and `high`, not both"),
    list(quote(future_bounds(1, 2, 1, x = 1:3, high = 2:4)), "not both"),
    list(quote(future_bounds(1, 2, 1, low = c(2, 1), high = c(1, 2))),
         "`low` must not exceed `high` (first at position 1)"),
    list(quote(future_bounds(1, 2, 1, low = 1, high = NaN)), "`high` must not contain NA or NaN"),
    list(quote(future_bounds(1, 2, 1, x = 1:3, below = NA)), "`below` must be TRUE or FALSE"),
    list(quote(future_bounds(1, 2, 1, x = 1:3, below = "yes")), "`below` must be TRUE or FALSE"),
    list(quote(future_bounds(1, 5, -2147483647, x = 1:3)), "`r` is too small"),
    list(quote(future_bounds(1, 2147483647, 1, x = 1:3)),
         "the number of data plus `future` must be at most")
  ))
})

test_that("right_censored_masses() refuses malformed times and indicators", {
  expect_messages(list(
    list(quote(right_censored_masses(c(1, Inf), c(1, 1))), "`time` must be finite"),
    list(quote(right_censored_masses(1:2, c(0, 2))),
         "`event` must contain only 0 and 1 (or FALSE and TRUE)"),
    list(quote(right_censored_masses(1:2, c(TRUE, NA))), "`event` must not contain NA"),
    list(quote(right_censored_masses(1:2, c("yes", "no"))),
         "`event` must be logical or 0/1, not character")
  ))
})

test_that("the pipeline stages refuse ends outside their domain", {
  pl <- data.frame(lower = c(0, 1), upper = c(1, Inf), mass = c(0.5, 0.5))
  expect_messages(list(
    list(quote(untie_intervals(c(1, Inf), c(2, Inf))), "`left` must be finite"),
    list(quote(untie_intervals(1:2, c(2, -Inf))), "`right` must be finite or +Inf"),
    list(quote(untie_intervals(1:2, c(2, NaN))), "`right` must not contain NA or NaN"),
    list(quote(untie_intervals(c(1, 3), c(2, 2))),
         "`left` must not exceed `right` (first at position 2)"),
    list(quote(untie_intervals(1:2, 2:3, exact = TRUE)),
         "`exact` must have the same length as `left`"),
    list(quote(untie_intervals(1:2, 2:3, exact = c(TRUE, FALSE))),
         "`exact` marks an observation whose `left` and `right` differ (first at position 1)"),
    list(quote(untie_intervals(1:2, step = -1)), "`step` must not be negative"),
    list(quote(untie_intervals(1:2, step = NA)), "`step` must not be NA"),
    list(quote(untie_intervals(1:2, close_right = 1:2)), "`close_right` must be TRUE or FALSE"),
    list(quote(untie_intervals(1:2, tol = Inf)), "`tol` must be finite"),
    list(quote(share_mass(1:2, exact = c(NA, TRUE))), "`exact` must not contain NA"),
    list(quote(place_mass(1, 2, 1)), "`mass` must have one more entry than `left` (1 against 2)"),
    list(quote(place_mass(1, 2, c(-0.5, 1.5))), "`mass` must not be negative"),
    list(quote(place_mass(1, 2, c(0.5, NaN))), "`mass` must not contain NA or NaN"),
    list(quote(mass_bounds(list(1, 2), 0)),
         "`placement` must be a data frame with columns `lower`, `upper` and `mass`"),
    list(quote(mass_bounds(transform(pl, mass = c(-1, 2)), 0)),
         "`placement$mass` must not be negative"),
    list(quote(mass_bounds(pl, 0, strict = NA)), "`strict` must be TRUE or FALSE")
  ))
})

test_that("turnbull() and survival_bounds() refuse bad settings", {
  expect_messages(list(
    list(quote(turnbull(c(1, 3), c(2, 2))), "`left` must not exceed `right`"),
    list(quote(turnbull(1:2, c(2, NaN))), "`right` must not contain NA or NaN"),
    list(quote(turnbull(1:2, max_iter = 1.5)), "`max_iter` must be a whole number"),
    list(quote(turnbull(1:2, tol = -1)), "`tol` must not be negative"),
    list(quote(turnbull(1:2, tol = "small")), "`tol` must be a number, not character"),
    list(quote(survival_bounds(1:2, c(2, -Inf), query = 1)), "`right` must be finite or +Inf"),
    list(quote(survival_bounds(1:2, 2:3, exact = c(1, 0), query = 1)),
         "`exact` marks an observation"),
    list(quote(survival_bounds(1:2, 2:3, query = 1, step = c(0, 1))),
         "`step` must be a single number"),
    list(quote(survival_bounds(1:2, 2:3, query = 1, close_right = NA)),
         "`close_right` must be TRUE or FALSE")
  ))
})

test_that("twolevel_bounds() refuses ends that are not probabilities", {
  expect_messages(list(
    list(quote(twolevel_bounds(c(0.2, 1.5), future = 2)), "`left` must lie in [0, 1]"),
    list(quote(twolevel_bounds(-0.1, 0.5, future = 2)), "`left` must lie in [0, 1]"),
    list(quote(twolevel_bounds(0.2, 1.2, future = 2)), "`right` must lie in [0, 1] (or be Inf)"),
    list(quote(twolevel_bounds(0.6, 0.2, future = 2)), "`left` must not exceed `right`"),
    list(quote(twolevel_bounds(0.2, future = 2, r = NA)), "`r` must not contain NA"),
    list(quote(twolevel_bounds(0.2, future = 2.5)), "`future` must be a whole number"),
    list(quote(twolevel_bounds(0.2, future = 2, close_right = "no")),
         "`close_right` must be TRUE or FALSE")
  ))
})

test_that("out of memory is read by one rule: a count of -1, or every double output NaN", {
  check <- function(...) qorlab:::check_allocation(..., what = "x")
  expect_messages(list(
    list(quote(check(count = -1L)), "could not allocate memory for x"),
    list(quote(check(list(c(NaN, NaN), NaN))), "could not allocate memory for x")
  ))
  # A count that ran, however many NaN doubles beside it; a NaN among numbers;
  # no output at all.
  for (ok in list(quote(check(list(NaN), count = 0L)), quote(check(list(c(NaN, 0.5), NaN))),
                  quote(check(list(double(0)))), quote(check(count = 3L))))
    expect_true(eval(ok), label = deparse(ok))
})
