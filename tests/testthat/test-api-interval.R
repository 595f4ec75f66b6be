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
  expect_identical(b$lower_mass, c(NA, NA, 1, 0))
  expect_identical(b$upper_mass, c(NA, NA, 1, 0))
  empty <- mass_bounds(p[0, ], c(-1, 1))
  expect_identical(c(empty$lower_mass, empty$upper_mass), c(0, 0, 0, 0))
})

test_that("turnbull() puts the masses on the innermost intervals", {
  tb <- turnbull(c(0, 1, 2, 4), c(2, 3, Inf, 5))
  expect_s3_class(tb, "qor_turnbull")
  expect_identical(tb$left, c(2, 4))
  expect_identical(tb$right, c(2, 5))
  expect_equal(tb$mass, c(2 / 3, 1 / 3), tolerance = 1e-10)
  # The refinement sets the mass of a candidate that adds nothing exactly to 0.
  tb <- turnbull(c(4, 8, 1, 8, 2, 2), c(Inf, 12, 5, 8, 2, 3))
  expect_identical(tb$left, c(2, 4, 8))
  expect_equal(tb$mass, c(1 / 2, 0, 1 / 2), tolerance = 1e-12)
  expect_identical(tb$mass[2], 0)
  # Exact data, a single unbounded interval, and the empty sample.
  expect_equal(turnbull(c(3, 1, 2))$mass, rep(1 / 3, 3), tolerance = 1e-12)
  expect_identical(as.data.frame(turnbull(0, Inf)),
                   data.frame(left = 0, right = Inf, mass = 1))
  expect_identical(nrow(turnbull(numeric(0))), 0L)
})

test_that("survival_bounds() returns all ten columns, one row per query point", {
  sb <- survival_bounds(left = 0.2, right = 0.6, query = c(0.1, 0.4, 0.8))
  expect_s3_class(sb, "qor_survival")
  expect_identical(names(sb),
                   c("query", "surv_lower", "surv_upper", "lower_mass", "upper_mass",
                     "tb_lower", "tb_upper", "count_lower", "count_upper",
                     "tb_beyond_left", "tb_beyond_right"))
  half <- c(1 / 2, 0, 0)
  up <- c(1, 1, 1 / 2)
  for (col in c("surv_lower", "lower_mass", "tb_lower", "count_lower"))
    expect_equal(sb[[col]], half, tolerance = 1e-14, label = col)
  for (col in c("surv_upper", "upper_mass", "tb_upper", "count_upper"))
    expect_equal(sb[[col]], up, tolerance = 1e-14, label = col)
  expect_equal(sb$tb_beyond_left, c(1, 0, 0), tolerance = 1e-14)
  expect_equal(sb$tb_beyond_right, c(1, 1, 0), tolerance = 1e-14)
  # The default query points are the distinct finite ends.
  expect_identical(survival_bounds(c(2, 1, 1), c(3, Inf, 1))$query, c(1, 2, 3))
})

test_that("survival_bounds() and its methods give the routine's bounds", {
  # The result keeps what the stages left and reads every further point
  # from it; each column is the one C_qor_bounds gives at that point, or,
  # for a point among the tie-broken copies of a data value, inside its gap
  # beyond them, and rounding past 0 or 1 is settled.
  routine_bounds <- function(sb, query) {
    query <- qorlab:::gap_points(attr(sb, "pipeline")$gaps, query)
    obs <- attr(sb, "observations")
    set <- attr(sb, "settings")
    outputs <- rep(list(double(length(query))), length(qorlab:::SURVIVAL_OUTPUTS))
    names(outputs) <- qorlab:::SURVIVAL_OUTPUTS
    res <- do.call(.C, c(list(getNativeSymbolInfo("C_qor_bounds", PACKAGE = "qorlab"),
                              n = nrow(obs), left = obs$left, right = obs$right,
                              exact = as.integer(obs$exact), step = set$step,
                              close_right = as.integer(set$close_right),
                              n_query = length(query), query = query),
                         outputs, list(NAOK = TRUE)))
    as.data.frame(lapply(res[qorlab:::SURVIVAL_OUTPUTS], function(v) pmin(pmax(v, 0), 1)))
  }
  set.seed(5)
  t <- round(rexp(400) * 20) / 20
  c <- round(rexp(400, 0.5) * 20) / 20
  x <- inspection_sample(200)
  cases <- list(
    right = list(pmin(t, c), ifelse(t <= c, pmin(t, c), Inf)),
    left = list(ifelse(t >= c, pmax(t, c), 0), pmax(t, c)),
    mixed = list(x$left, x$right, close_right = TRUE),
    stepped = list(x$left, x$right, step = 1e-4),
    shifted = list(c(-3, -1, 0, 2, -2, 5, 1, 1) + 3, c(-1, Inf, 0, 4, -2, Inf, 3, 1) + 3),
    exact = list(c(3, 1, 2, 2, 5)),
    empty = list(numeric(0)))
  for (name in names(cases)) {
    sb <- do.call(survival_bounds, cases[[name]])
    obs <- attr(sb, "observations")
    ends <- sort(unique(c(obs$left, obs$right)))
    at <- c(-Inf, ends, (ends[-1] + ends[-length(ends)]) / 2, Inf, -10, 0)
    expect_identical(as.data.frame(sb)[-1], routine_bounds(sb, sb$query), label = name)
    s <- summary(sb, times = at)
    expect_identical(as.data.frame(s)[-1], routine_bounds(sb, at), label = name)
    # A result without the stages' output runs them again, to the same values.
    bare <- sb
    attr(bare, "pipeline") <- NULL
    expect_identical(summary(bare, times = at), s, label = name)
    expect_identical(quantile(bare), quantile(sb), label = name)
  }
  # On data that tie-breaking leaves alone, the component's gap is that of
  # turnbull() on the same intervals, up to the rounding of the masses.
  sb <- survival_bounds(x$left, x$right)
  expect_true(attr(sb, "turnbull")$converged)
  expect_lt(abs(attr(sb, "turnbull")$gap - summary(turnbull(x$left, x$right))$gap), 1e-12)
})

test_that("survival_bounds() passes the edges through", {
  # No data: 0 and 1 everywhere.
  sb <- survival_bounds(numeric(0), query = c(-1, 0, 5))
  expect_identical(sb$surv_lower, c(0, 0, 0))
  expect_identical(sb$surv_upper, c(1, 1, 1))
  expect_identical(sb$count_upper, c(1, 1, 1))
  # +Inf lies below nothing: Turnbull and count bounds 0 and 1/(n + 1).
  # NaN and NA query points give NA in every column.
  sb <- survival_bounds(c(1, 2, 4), c(3, Inf, 4), query = c(NaN, Inf, NA))
  for (col in c("tb_lower", "count_lower", "tb_beyond_left", "tb_beyond_right"))
    expect_identical(sb[[col]][2], 0, label = col)
  expect_equal(sb$tb_upper[2], 1 / 4, tolerance = 1e-15)
  expect_equal(sb$count_upper[2], 1 / 4, tolerance = 1e-15)
  expect_true(all(is.na(as.matrix(as.data.frame(sb)[c(1, 3), -1]))))
  # An unbounded interval lies beyond every finite query point.
  sb <- survival_bounds(c(1, 2, 4), c(3, Inf, 4), query = 1000)
  expect_equal(sb$count_upper, 2 / 4, tolerance = 1e-15)
  expect_identical(nrow(survival_bounds(1, query = numeric(0))), 0L)
})

test_that("interval results print compactly and plot to a file device", {
  sb <- survival_bounds(c(0, 1, 2), c(2, 3, Inf), query = c(0.5, 2.5))
  out <- capture.output(print(summary(sb)))
  expect_match(out, "^ *query +surv_lower +surv_upper$", all = FALSE)
  expect_match(out[length(out)], "8 component columns not shown")
  expect_output(print(sb, components = TRUE), "tb_beyond_right")
  file <- tempfile(fileext = ".pdf")
  pdf(file)
  on.exit({ dev.off(); unlink(file) })
  expect_null(plot(survival_bounds(c(0, 1, 2, 2), c(2, 3, Inf, 2))))
  expect_null(plot(survival_bounds(numeric(0), query = NaN)))
  expect_null(plot(turnbull(c(0, 1, 2, 4, 6), c(2, 3, Inf, 5, 6))))
  expect_null(plot(turnbull(numeric(0))))
})
