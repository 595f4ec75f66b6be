# Interval-censored data: the four pipeline stages, the Turnbull estimate
# and the survival bounds through the R interface.

# A sample with every kind of tie: an exact value at 1 that is also the left
# end of two intervals, two intervals sharing the left end 1, an unbounded
# interval, and an exact value at 2 that is the right end of an interval.
tied <- list(left = c(1, 1, 1, 2, 2), right = c(1, 3, 2, Inf, 2),
             exact = c(TRUE, FALSE, FALSE, FALSE, TRUE))
s <- 1 / 448   # the automatic tie step: smallest gap 1 / ((5 + 2) * 64)

test_that("the four stages chain into the cumulative mass bounds", {
  u <- untie_intervals(tied$left, tied$right, tied$exact)
  expect_equal(u$left, c(1 + s, 1 + 2 * s, 1 + 3 * s, 2 + 5 * s, 2 + 4 * s), tolerance = 1e-15)
  expect_equal(u$right, c(1 + s, 3, 2, Inf, 2 + 4 * s), tolerance = 1e-15)
  expect_identical(u$exact, tied$exact)
  m <- share_mass(u$left, u$right, u$exact)
  expect_identical(m$observation, 0:5)
  expect_identical(m$left[1], -Inf)
  expect_equal(m$mass, c(1 / 6, 1 / 6, 1 / 18, 2 / 9, 1 / 6, 2 / 9), tolerance = 1e-15)
  p <- place_mass(u$left, u$right, m$mass)
  expect_equal(p$lower, c(0, 1 + s, 1 + 2 * s, 1 + 3 * s, 2 + 4 * s, 2 + 4 * s, 2 + 5 * s),
               tolerance = 1e-15)
  expect_identical(p$upper[6:7], c(Inf, Inf))
  expect_equal(p$mass, c(1 / 6, 1 / 6, 1 / 18, 2 / 9, 1 / 18, 1 / 6, 1 / 6), tolerance = 1e-14)
  q <- c(0, 1, 1.5, 2, 2.5, 3)
  b <- mass_bounds(p, q)
  expect_equal(b$lower_mass, c(1, 5 / 6, 7 / 18, 7 / 18, 0, 0), tolerance = 1e-14)
  expect_equal(b$upper_mass, c(1, 1, 5 / 6, 11 / 18, 7 / 18, 1 / 3), tolerance = 1e-14)
  expect_equal(mass_bounds(p, q, strict = TRUE)$lower_mass[1], 5 / 6, tolerance = 1e-14)
  # close_right lets the interval [1, 2] contain the exact value at 2.
  uc <- untie_intervals(tied$left, tied$right, tied$exact, close_right = TRUE)
  expect_equal(uc$right[3], 2 + 4 * s + s / 2, tolerance = 1e-15)
  expect_equal(share_mass(uc$left, uc$right, uc$exact)$mass,
               c(1 / 6, 1 / 6, 1 / 18, 1 / 9, 1 / 6, 1 / 3), tolerance = 1e-15)
})

test_that("the stages pass their edges through", {
  expect_identical(nrow(untie_intervals(numeric(0))), 0L)
  expect_identical(share_mass(numeric(0))$mass, 1)
  expect_identical(place_mass(numeric(0), numeric(0), 1),
                   data.frame(lower = 0, upper = Inf, mass = 1))
  # A positive step is used as given.
  expect_identical(untie_intervals(c(5, 5), step = 0.5)$left, c(5.5, 6))
  p <- data.frame(lower = c(0, 1), upper = c(1, Inf), mass = c(0.25, 0.75))
  b <- mass_bounds(p, c(NaN, NA, -Inf, Inf))
  expect_identical(b$lower_mass, c(0, 0, 1, 0))
  expect_identical(b$upper_mass, c(0, 0, 1, 0))
  empty <- mass_bounds(p[0, ], c(-1, 1))
  expect_identical(c(empty$lower_mass, empty$upper_mass), c(0, 0, 0, 0))
})
