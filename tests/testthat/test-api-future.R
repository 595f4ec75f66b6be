# Success/failure and real-valued data: bernoulli_bounds(), future_bounds()
# and right_censored_masses() through the R interface.

test_that("bernoulli_bounds() gives one row per threshold with the exact fractions", {
  b <- bernoulli_bounds(successes = 3, trials = 10, future = 5, r = c(1, 2))
  expect_s3_class(b, c("qor_bernoulli", "data.frame"))
  expect_identical(b$r, c(1L, 2L))
  expect_equal(b$lower, c(67 / 91, 37 / 91), tolerance = 1e-13)
  expect_equal(b$upper, c(11 / 13, 81 / 143), tolerance = 1e-13)
  expect_identical(nrow(bernoulli_bounds(3, 10, 5)), 5L)
})

test_that("bernoulli_bounds() passes the edges through", {
  # r <= 0 is certain, r > future impossible; no past trials give 0 and 1;
  # no future trials leave only the thresholds r <= 0 met.
  b <- bernoulli_bounds(2, 4, 3, r = c(-5, 0, 4, 10))
  expect_identical(b$lower, c(1, 1, 0, 0))
  expect_identical(b$upper, c(1, 1, 0, 0))
  b <- bernoulli_bounds(0, 0, 3, r = 1:3)
  expect_identical(c(b$lower, b$upper), c(0, 0, 0, 1, 1, 1))
  b <- bernoulli_bounds(2, 4, 0, r = 0:1)
  expect_identical(c(b$lower, b$upper), c(1, 0, 1, 0))
  expect_identical(nrow(bernoulli_bounds(2, 4, 0)), 0L)
  # All successes: the upper bound is a single term, 1 up to rounding.
  b <- bernoulli_bounds(4, 4, 2, r = 2)
  expect_equal(c(b$lower, b$upper), c(2 / 3, 1), tolerance = 1e-13)
})

test_that("future_bounds() reproduces the bounds for exact data 1, 2, 3", {
  x <- c(3, 1, 2)
  q <- c(0.5, 1, 2.5, 3, 4)
  below <- future_bounds(q, future = 2, r = 1, x = x)
  expect_s3_class(below, "qor_future")
  expect_identical(below$query, q)
  expect_equal(below$lower, c(0, 2 / 5, 7 / 10, 9 / 10, 9 / 10), tolerance = 1e-13)
  expect_equal(below$upper, c(2 / 5, 7 / 10, 9 / 10, 1, 1), tolerance = 1e-13)
  above <- future_bounds(q, future = 2, r = 1, x = x, below = FALSE)
  expect_equal(above$lower, c(9 / 10, 7 / 10, 2 / 5, 0, 0), tolerance = 1e-13)
  expect_equal(above$upper, c(1, 9 / 10, 7 / 10, 2 / 5, 2 / 5), tolerance = 1e-13)
  # Ranges with equal ends are the same data as exact values.
  expect_identical(future_bounds(q, 2, 1, low = x, high = x), below)
})

test_that("future_bounds() passes the edges through", {
  # A missing or NaN query point gives NA bounds; -Inf lies below all data.
  f <- future_bounds(c(NaN, NA, -Inf, 0.5), future = 2, r = 1, x = 1:3)
  expect_identical(f$lower[1:2], c(NA_real_, NA_real_))
  expect_identical(f$upper[1:2], c(NA_real_, NA_real_))
  expect_equal(f$lower[3:4], rep(0, 2))
  expect_equal(f$upper[3:4], rep(2 / 5, 2), tolerance = 1e-13)
  for (below in c(TRUE, FALSE)) {
    # No data: 0 and 1 for 1 <= r <= future.
    f <- future_bounds(c(-1, 0, 1), future = 3, r = 2, x = numeric(0), below = below)
    expect_identical(c(f$lower, f$upper), rep(c(0, 1), each = 3))
    expect_identical(unlist(future_bounds(1, 3, 0, x = 1:2, below = below)[3:4]),
                     c(lower = 1, upper = 1))
    expect_identical(unlist(future_bounds(1, 3, 4, x = 1:2, below = below)[3:4]),
                     c(lower = 0, upper = 0))
  }
  # A high end of Inf never lies at or below a finite query point.
  f <- future_bounds(c(1, 2), future = 1, r = 1, low = c(1, 2), high = c(1, Inf))
  expect_equal(f$lower, c(1 / 3, 1 / 3), tolerance = 1e-13)
  expect_equal(f$upper, c(2 / 3, 1), tolerance = 1e-13)
  expect_identical(nrow(future_bounds(numeric(0), 2, 1, x = 1:3)), 0L)
})

test_that("right_censored_masses() returns n + 1 ranges whose masses sum to 1", {
  rc <- right_censored_masses(time = c(1, 2, 3), event = c(TRUE, FALSE, TRUE))
  expect_s3_class(rc, "qor_rc")
  expect_identical(rc$start, c(0, 1, 2, 3))
  expect_identical(rc$end, c(1, 3, 3, Inf))
  expect_equal(rc$mass, c(1 / 4, 1 / 4, 1 / 8, 3 / 8), tolerance = 1e-15)
  # 0/1 indicators work like logicals; at a tie the event comes first, so
  # the censored value lies above it.
  rc <- right_censored_masses(c(2, 2), c(0, 1))
  expect_identical(rc$end, c(2, Inf, Inf))
  expect_equal(rc$mass, c(1 / 3, 1 / 3, 1 / 3), tolerance = 1e-15)
  # The empty sample: one range from 0 to Inf with mass 1.
  rc <- right_censored_masses(numeric(0), logical(0))
  expect_identical(as.data.frame(rc), data.frame(start = 0, end = Inf, mass = 1))
})

test_that("results print their description and a rounded table", {
  b <- bernoulli_bounds(3, 10, 5, r = 1)
  out <- capture.output(print(b))
  expect_match(paste(out, collapse = " "),
               "at least r of 5 future trials succeed, after 3 successes in 10 trials")
  expect_match(out, "^ *1 +0.7363 +0.8462$", all = FALSE)
  expect_identical(as.character(format(b, digits = 2)$lower), "0.74")
  expect_identical(class(as.data.frame(b)), "data.frame")
  expect_output(print(right_censored_masses(numeric(0), logical(0))), "0 +Inf +1")
  expect_output(print(b[0, ]), "<no rows>")
})

test_that("the plot methods for bounds draw to a file device", {
  file <- tempfile(fileext = ".png")
  png(file)
  on.exit({ dev.off(); unlink(file) })
  expect_null(plot(bernoulli_bounds(7, 12, 5)))
  expect_null(plot(future_bounds(seq(0, 4, 0.5), 2, 1, x = 1:3)))
  expect_null(plot(future_bounds(c(NaN, 1), 2, 1, x = 1:3, below = FALSE)))
  expect_null(plot(bernoulli_bounds(7, 12, 0)))
})
