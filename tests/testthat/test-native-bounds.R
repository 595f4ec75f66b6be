# The survival bounds driver and the two-level routine through .C.

routine <- function(name) getNativeSymbolInfo(name, PACKAGE = "qorlab")

# C_qor_bounds with step 0 and close_right 0; NAOK for +Inf ends and NaN
# query points.
bounds_call <- function(left, right, exact, query) {
  outputs <- rep(list(double(length(query))), length(qorlab:::SURVIVAL_OUTPUTS))
  names(outputs) <- qorlab:::SURVIVAL_OUTPUTS
  do.call(.C, c(list(routine("C_qor_bounds"), n = length(left), left = left, right = right,
                     exact = exact, step = 0, close_right = 0L, n_query = length(query),
                     query = query),
                outputs, list(NAOK = TRUE)))
}

test_that("C_qor_bounds gives the bounds of a single interval", {
  res <- bounds_call(0.2, 0.6, 0L, c(0.1, 0.4, 0.8))
  expect_equal(res$surv_lower, c(1 / 2, 0, 0), tolerance = 1e-14)
  expect_equal(res$surv_upper, c(1, 1, 1 / 2), tolerance = 1e-14)
  expect_equal(res$tb_beyond_right, c(1, 1, 0), tolerance = 1e-14)
  # +Inf right ends and a NaN query point need NAOK.
  res <- bounds_call(c(1, 2), c(Inf, 3), c(0L, 0L), c(NaN, 10))
  expect_equal(res$count_upper, c(1 / 3, 2 / 3))
  expect_equal(res$tb_upper[1], 1 / 3)
})

test_that("C_qor_twolevel gives 0.1 and 0.8 for one unit in [0.2, 0.6]", {
  res <- .C(routine("C_qor_twolevel"), n = 1L, left = 0.2, right = 0.6, m = 1L,
            r = 1L, n_r = 1L, close_right = 0L, lower = double(1), upper = double(1))
  expect_equal(res$lower, 0.1, tolerance = 1e-14)
  expect_equal(res$upper, 0.8, tolerance = 1e-14)
})
