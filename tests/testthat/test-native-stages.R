# The first four stages of the interval pipeline called from R, one .C call
# per stage, on a sample with an exact observation tied with an interval's
# left end, one tied with an interval's right end, intervals sharing a left
# end and an unbounded interval.  Inf only passes .C with NAOK = TRUE.

routine <- function(name) getNativeSymbolInfo(name, PACKAGE = "qorlab")

smp <- list(n = 5L, left = c(1, 1, 1, 2, 2), right = c(1, 3, 2, Inf, 2),
            exact = c(1L, 0L, 0L, 0L, 1L))
s <- 1 / 448   # d / ((n + 2) * 64) with d = 1

untie <- function(close_right) {
  .C(routine("C_qor_untie"), smp$n, smp$left, smp$right, smp$exact,
     step = 0, close_right = as.integer(close_right), tol = 1e-9,
     untied_left = double(5), untied_right = double(5), NAOK = TRUE)
}
share <- function(u) {
  .C(routine("C_qor_share"), smp$n, u$untied_left, u$untied_right, smp$exact,
     mass = double(6), NAOK = TRUE)$mass
}
place <- function(u, mass) {
  res <- .C(routine("C_qor_place"), smp$n, u$untied_left, u$untied_right,
            smp$exact, mass, n_place = 0L, place_left = double(11),
            place_right = double(11), place_mass = double(11), NAOK = TRUE)
  k <- seq_len(res$n_place)
  list(left = res$place_left[k], right = res$place_right[k],
       mass = res$place_mass[k], n_place = res$n_place)
}
mbounds <- function(rows, strict, query) {
  .C(routine("C_qor_mbounds"), rows$n_place, rows$left, rows$right, rows$mass,
     strict = as.integer(strict), n_query = length(query), query = query,
     lower_mass = double(length(query)), upper_mass = double(length(query)),
     NAOK = TRUE)[c("lower_mass", "upper_mass")]
}

test_that("the four stages are registered in table order with their counts", {
  routines <- getDLLRegisteredRoutines("qorlab")$.C
  stages <- c("C_qor_untie", "C_qor_share", "C_qor_place", "C_qor_mbounds")
  counts <- vapply(routines[stages], function(r) r$numParameters, integer(1))
  expect_equal(unname(counts), c(9L, 5L, 9L, 9L))
  expect_false(is.unsorted(match(c("C_qor_bern", stages), names(routines))))
})

test_that("tie-breaking spreads the tied ends", {
  u <- untie(0)
  expect_equal(u$untied_left, c(1 + s, 1 + 2 * s, 1 + 3 * s, 2 + 5 * s, 2 + 4 * s),
               tolerance = 1e-15)
  expect_equal(u$untied_right, c(1 + s, 3, 2, Inf, 2 + 4 * s), tolerance = 1e-15)
  u1 <- untie(1)
  expect_identical(u1$untied_left, u$untied_left)
  expect_equal(u1$untied_right, c(1 + s, 3, 2 + 4 * s + s / 2, Inf, 2 + 4 * s),
               tolerance = 1e-15)
  expect_identical(u1$untied_right[-3], u$untied_right[-3])
})

test_that("mass sharing gives the mass vectors of both close_right settings", {
  expect_equal(share(untie(0)), c(1 / 6, 1 / 6, 1 / 18, 2 / 9, 1 / 6, 2 / 9),
               tolerance = 1e-14)
  expect_equal(share(untie(1)), c(1 / 6, 1 / 6, 1 / 18, 1 / 9, 1 / 6, 1 / 3),
               tolerance = 1e-14)
})

test_that("placement pairs the lowest and highest placements in seven rows", {
  u <- untie(0)
  rows <- place(u, share(u))
  expect_identical(rows$n_place, 7L)
  expect_equal(rows$left, c(0, 1 + s, 1 + 2 * s, 1 + 3 * s, 2 + 4 * s, 2 + 4 * s, 2 + 5 * s),
               tolerance = 1e-15)
  expect_equal(rows$right, c(1 + s, 2, 2, 2 + 4 * s, 3, Inf, Inf), tolerance = 1e-15)
  expect_equal(rows$mass, c(1 / 6, 1 / 6, 1 / 18, 2 / 9, 1 / 18, 1 / 6, 1 / 6),
               tolerance = 1e-14)
})

test_that("cumulative mass bounds at query points, strict and not", {
  u <- untie(0)
  rows <- place(u, share(u))
  q <- c(0, 1, 1.5, 2, 2.5, 3)
  m0 <- mbounds(rows, 0, q)
  expect_equal(m0$lower_mass, c(1, 5 / 6, 7 / 18, 7 / 18, 0, 0), tolerance = 1e-14)
  expect_equal(m0$upper_mass, c(1, 1, 5 / 6, 11 / 18, 7 / 18, 1 / 3), tolerance = 1e-14)
  m1 <- mbounds(rows, 1, q)
  expect_equal(m1$lower_mass, c(5 / 6, m0$lower_mass[-1]), tolerance = 1e-14)
  expect_identical(m1$upper_mass, m0$upper_mass)
  # Special query points: a NaN point is beyond nothing.
  m <- mbounds(rows, 0, c(-Inf, Inf, NaN))
  expect_equal(m$lower_mass, c(1, 0, 0), tolerance = 1e-14)
  expect_equal(m$upper_mass, c(1, 0, 0), tolerance = 1e-14)
})
