# The Turnbull estimate through .C: candidate intervals with their masses,
# and an unbounded candidate coming back as Inf.

routine <- function(name) getNativeSymbolInfo(name, PACKAGE = "qorlab")

test_that("C_qor_turnbull is registered with 9 arguments", {
  routines <- getDLLRegisteredRoutines("qorlab")$.C
  expect_identical(routines[["C_qor_turnbull"]]$numParameters, 9L)
})

test_that("C_qor_turnbull puts 2/3 on (2, 2) and 1/3 on (4, 5)", {
  n <- 4L
  res <- .C(routine("C_qor_turnbull"), n = n, left = c(0, 1, 2, 4),
            right = c(2, 3, Inf, 5), max_iter = 20000L, em_tol = 1e-13,
            n_tb = 0L, tb_left = double(n), tb_right = double(n),
            tb_mass = double(n), NAOK = TRUE)
  expect_identical(res$n_tb, 2L)
  k <- seq_len(res$n_tb)
  expect_identical(res$tb_left[k], c(2, 4))
  expect_identical(res$tb_right[k], c(2, 5))
  expect_equal(res$tb_mass[k], c(2 / 3, 1 / 3), tolerance = 1e-12)
  # Entries past n_tb are not written.
  expect_identical(res$tb_mass[3:4], c(0, 0))

  res <- .C(routine("C_qor_turnbull"), n = 1L, left = 0, right = Inf,
            max_iter = 20000L, em_tol = 1e-13, n_tb = 0L, tb_left = 0,
            tb_right = 0, tb_mass = 0, NAOK = TRUE)
  expect_identical(c(res$n_tb, res$tb_left, res$tb_right, res$tb_mass),
                   c(1, 0, Inf, 1))
})
