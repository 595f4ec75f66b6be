# Two-level data: twolevel_bounds() through the R interface.

test_that("twolevel_bounds() integrates the binomial tail against the survival bounds", {
  # One unit with success probability in [0.2, 0.6], one future trial: the
  # lower bound puts half the probability at 0.2, the upper half at 1.
  tl <- twolevel_bounds(0.2, 0.6, future = 1, r = 1)
  expect_s3_class(tl, "qor_twolevel")
  expect_equal(c(tl$lower, tl$upper), c(0.1, 0.8), tolerance = 1e-14)
  # An unbounded upper end is read as 1.
  expect_identical(twolevel_bounds(0.2, Inf, future = 2)[, -1],
                   twolevel_bounds(0.2, 1, future = 2)[, -1])
  tl <- twolevel_bounds(c(0.1, 0.3, 0.5, 0.5), c(0.4, 0.3, 0.9, 0.5), future = 4)
  expect_identical(tl$r, 1:4)
  expect_true(all(tl$lower <= tl$upper))
  expect_true(all(diff(tl$upper) <= 0))
})

test_that("twolevel_bounds() passes the edges through", {
  tl <- twolevel_bounds(c(0.2, 0.5), c(0.6, 0.5), future = 3, r = c(-1, 0, 4, 9))
  expect_identical(tl$lower, c(1, 1, 0, 0))
  expect_identical(tl$upper, c(1, 1, 0, 0))
  tl <- twolevel_bounds(numeric(0), future = 3)
  expect_identical(c(tl$lower, tl$upper), rep(c(0, 1), each = 3))
  expect_identical(nrow(twolevel_bounds(0.5, future = 0)), 0L)
})

test_that("the two-level plot method draws to a file device", {
  file <- tempfile(fileext = ".png")
  png(file)
  on.exit({ dev.off(); unlink(file) })
  expect_null(plot(twolevel_bounds(c(0.1, 0.3, 0.5), c(0.4, 0.3, 0.9), future = 6)))
})
