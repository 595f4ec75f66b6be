# The survival bounds driver and the two-level routine through .C.

routine <- function(name) getNativeSymbolInfo(name, PACKAGE = "qorlab")

test_that("C_qor_bounds gives the bounds of a single interval", {
  q <- c(0.1, 0.4, 0.8)
  Q <- length(q)
  out <- function() double(Q)
  res <- .C(routine("C_qor_bounds"), n = 1L, left = 0.2, right = 0.6, exact = 0L,
            step = 0, close_right = 0L, n_query = Q, query = q,
            surv_lower = out(), surv_upper = out(), lower_mass = out(),
            upper_mass = out(), tb_lower = out(), tb_upper = out(),
            count_lower = out(), count_upper = out(), tb_beyond_left = out(),
            tb_beyond_right = out())
  expect_equal(res$surv_lower, c(1 / 2, 0, 0), tolerance = 1e-14)
  expect_equal(res$surv_upper, c(1, 1, 1 / 2), tolerance = 1e-14)
  expect_equal(res$tb_beyond_right, c(1, 1, 0), tolerance = 1e-14)
  # +Inf right ends and a NaN query point need NAOK.
  res <- .C(routine("C_qor_bounds"), n = 2L, left = c(1, 2), right = c(Inf, 3),
            exact = c(0L, 0L), step = 0, close_right = 0L, n_query = 2L,
            query = c(NaN, 10), surv_lower = double(2), surv_upper = double(2),
            lower_mass = double(2), upper_mass = double(2), tb_lower = double(2),
            tb_upper = double(2), count_lower = double(2), count_upper = double(2),
            tb_beyond_left = double(2), tb_beyond_right = double(2), NAOK = TRUE)
  expect_equal(res$count_upper, c(1 / 3, 2 / 3))
  expect_equal(res$tb_upper[1], 1 / 3)
})

test_that("C_qor_twolevel gives 0.1 and 0.8 for one unit in [0.2, 0.6]", {
  res <- .C(routine("C_qor_twolevel"), n = 1L, left = 0.2, right = 0.6, m = 1L,
            r = 1L, n_r = 1L, close_right = 0L, lower = double(1), upper = double(1))
  expect_equal(res$lower, 0.1, tolerance = 1e-14)
  expect_equal(res$upper, 0.8, tolerance = 1e-14)
})
