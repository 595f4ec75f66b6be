# Multiple future observations and right-censored masses through .C.

routine <- function(name) getNativeSymbolInfo(name, PACKAGE = "qorlab")

test_that("C_qor_mfuture bounds future observations at or below and above a point", {
  x <- c(2.5, NaN)
  call <- function(below) {
    .C(routine("C_qor_mfuture"), n = 3L, lo = c(1, 2, 3), hi = c(3, 1, 2), m = 2L,
       r = 1L, below = below, n_query = 2L, query = x,
       lower = double(2), upper = double(2), NAOK = TRUE)
  }
  # lo and hi hold the same data in different orders: exact data 1, 2, 3.
  res <- call(1L)
  expect_equal(res$lower, c(7 / 10, 0), tolerance = 1e-13)
  expect_equal(res$upper, c(9 / 10, 2 / 5), tolerance = 1e-13)
  res <- call(0L)
  expect_equal(res$lower, c(2 / 5, 9 / 10), tolerance = 1e-13)
  expect_equal(res$upper, c(7 / 10, 1), tolerance = 1e-13)
  expect_identical(res$query, x)
})

test_that("C_qor_rc gives the ranges and masses of a right-censored sample", {
  res <- .C(routine("C_qor_rc"), n = 3L, x = c(1, 2, 3), event = c(1L, 0L, 1L),
            row_start = double(4), row_end = double(4), row_mass = double(4))
  expect_identical(res$row_start, c(0, 1, 2, 3))
  expect_identical(res$row_end, c(1, 3, 3, Inf))
  expect_equal(res$row_mass, c(1 / 4, 1 / 4, 1 / 8, 3 / 8), tolerance = 1e-15)
  expect_identical(res$event, c(1L, 0L, 1L))
})
