# The native interface as R sees it: registered routines, their argument
# counts, and the .C calling convention (including NA, NaN and Inf values,
# which .C only passes with NAOK = TRUE).

routine <- function(name) getNativeSymbolInfo(name, PACKAGE = "qorlab")

test_that("the routine table is registered and dynamic lookup is off", {
  routines <- getDLLRegisteredRoutines("qorlab")
  counts <- vapply(routines$.C, function(r) r$numParameters, integer(1))
  expect_identical(counts, c(C_qor_bern = 7L, C_qor_mfuture = 10L, C_qor_untie = 9L,
                             C_qor_share = 5L, C_qor_place = 9L, C_qor_mbounds = 9L,
                             C_qor_turnbull = 9L, C_qor_bounds = 18L, C_qor_rc = 6L,
                             C_qor_twolevel = 9L))
  expect_length(routines$.Call, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  dll <- getLoadedDLLs()[["qorlab"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
})

test_that("the shared library exports only the init routine and the routines", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["qorlab"]][["path"]]
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  syms <- sort(sub("^.* ", "", out))
  routines <- names(getDLLRegisteredRoutines("qorlab")$.C)
  expect_setequal(syms, c("R_init_qorlab", routines))
})

test_that("C_qor_bern gives the bounds for 3 successes in 10 trials", {
  res <- .C(routine("C_qor_bern"), n = 10L, s = 3L, m = 5L, r = c(1L, 2L),
            n_r = 2L, lower = double(2), upper = double(2))
  expect_equal(res$lower, c(67 / 91, 37 / 91), tolerance = 1e-13)
  expect_equal(res$upper, c(11 / 13, 81 / 143), tolerance = 1e-13)
  res <- .C(routine("C_qor_bern"), 2L, 1L, 1L, 1L, 1L,
            lower = double(1), upper = double(1))
  expect_equal(c(res$lower, res$upper), c(1 / 3, 2 / 3), tolerance = 1e-13)
})

test_that(".C hands NA, NaN and Inf through to the routine and back", {
  # Output slots preset to special values come back overwritten; with
  # n_r = 0 they come back exactly as they went in.
  res <- .C(routine("C_qor_bern"), 4L, 2L, 3L, 1L, 1L,
            lower = NA_real_, upper = NaN, NAOK = TRUE)
  expect_false(anyNA(c(res$lower, res$upper)))
  res <- .C(routine("C_qor_bern"), 4L, 2L, 3L, NA_integer_, 0L,
            lower = c(NA, NaN, Inf), upper = -Inf, NAOK = TRUE)
  expect_identical(res$lower, c(NA, NaN, Inf))
  expect_identical(res$upper, -Inf)
  # An NA count arrives as INT_MIN: with n = NA and s = 0 the lower row is
  # c = -1 (0) and the upper row c = 0 > n (1).
  res <- .C(routine("C_qor_bern"), NA_integer_, 0L, 3L, 1L, 1L,
            lower = 0.5, upper = 0.5, NAOK = TRUE)
  expect_identical(c(res$lower, res$upper), c(0, 1))
  expect_error(.C(routine("C_qor_bern"), NA_integer_, 0L, 3L, 1L, 1L,
                  lower = 0.5, upper = 0.5), "NA")
})
