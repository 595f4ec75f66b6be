# Answers that must not be silently wrong: query points between a data value
# and its tie-broken copies, shifted data, rounding past the bounds, sizes
# and long calls announced before anything runs.

# The combined bounds that C_qor_bounds gives at `query` on a result's data.
routine_surv <- function(sb, query) {
  obs <- attr(sb, "observations")
  set <- attr(sb, "settings")
  q <- length(query)
  res <- .C(getNativeSymbolInfo("C_qor_bounds", PACKAGE = "qorlab"),
            n = nrow(obs), left = obs$left, right = obs$right, exact = as.integer(obs$exact),
            step = set$step, close_right = as.integer(set$close_right), n_query = q,
            query = as.double(query), surv_lower = double(q), surv_upper = double(q),
            lower_mass = double(q), upper_mass = double(q), tb_lower = double(q),
            tb_upper = double(q), count_lower = double(q), count_upper = double(q),
            tb_beyond_left = double(q), tb_beyond_right = double(q), NAOK = TRUE)
  list(lower = pmin(pmax(res$surv_lower, 0), 1), upper = pmin(pmax(res$surv_upper, 0), 1))
}

test_that("a query point that is not a data value gets the bounds of its gap", {
  set.seed(11)
  samples <- list(
    exact = function(n) list(round(rexp(n) * 10)),
    right = function(n) {
      t <- round(rexp(n) * 10); c <- round(rexp(n) * 12)
      list(pmin(t, c), ifelse(t <= c, t, Inf))
    },
    interval = function(n) {
      l <- round(runif(n) * 20)
      list(l, l + sample(c(0, 0, 1, 2, 5, Inf), n, replace = TRUE))
    })
  for (kind in names(samples)) {
    for (i in 1:100) {
      ends <- samples[[kind]](sample(3:40, 1))
      sb <- do.call(survival_bounds, c(ends, list(close_right = i %% 2 == 0)))
      obs <- attr(sb, "observations")
      v <- sort(unique(c(0, obs$left, obs$right[is.finite(obs$right)])))
      k <- length(v)
      gap <- diff(v)
      # In every gap: just above its lower end (among the moved copies),
      # anywhere inside, and just below its upper end; above the largest
      # value likewise.
      inner <- c(v[-k] + gap * 1e-6, v[-k] + gap * runif(k - 1), v[-1] - gap * 1e-6)
      top <- v[k] + c(1e-9, 1e-3, 0.5, 50)
      mid <- c(rep((v[-k] + v[-1]) / 2, 3), rep(v[k] + max(1, v[k]), 4))
      got <- summary(sb, times = c(inner, top))
      want <- routine_surv(sb, mid)
      label <- paste(kind, i)
      expect_identical(got$surv_lower, want$lower, label = label)
      expect_identical(got$surv_upper, want$upper, label = label)
    }
  }
  # survival_bounds() itself and the plotted curve read the same way.
  expect_equal(unlist(survival_bounds(c(100, 200, 300), query = 300.5)[2:3]),
               c(surv_lower = 0, surv_upper = 0.25))
  fb <- future_bounds(300.5, future = 1, r = 1, x = c(100, 200, 300), below = FALSE)
  expect_equal(unlist(survival_bounds(c(100, 200, 300), query = 300.5)[2:3]),
               c(surv_lower = fb$lower, surv_upper = fb$upper))
  curve <- qorlab:::survival_curve(survival_bounds(c(100, 200, 300), query = c(50, 300.5)))
  expect_identical(tail(curve$at, 2), c(300, 300.5))
  expect_equal(tail(curve$upper, 1), 0.25)
  rc <- survival_bounds(Surv(c(100, 200, 300, 400), c(1, 1, 1, 0)), query = 300.5)
  expect_true(rc$surv_lower <= 0.25 && 0.25 <= rc$surv_upper)
})

test_that("Kaplan-Meier lies within the bounds just after every event time", {
  for (case in list(list(Surv(time, status) ~ 1, survival::lung),
                    list(Surv(time, status) ~ 1, survival::veteran),
                    list(Surv(futime, fustat) ~ 1, survival::ovarian))) {
    fit <- survival::survfit(case[[1]], data = case[[2]])
    t <- unique(fit$time[fit$n.event > 0]) + 0.001
    km <- summary(fit, times = t, extend = TRUE)$surv
    b <- summary(survival_bounds(case[[1]], data = case[[2]]), times = t)
    expect_true(all(b$surv_lower <= km + 1e-12 & km <= b$surv_upper + 1e-12),
                label = deparse(case[[1]]))
  }
})

test_that("two-level bounds read the top cell beyond the moved copies of the largest end", {
  # No unit reaches 1, and the top cell (0.999, 1) is narrower than
  # tie-breaking moves 0.999: there the bounds are those above every unit.
  left <- c(0.3, 0.999)
  tl <- twolevel_bounds(left, future = 50, r = c(1, 25, 50))
  grid <- c(0, 0.3, 0.999, 1)
  sb <- survival_bounds(left, query = c(0.15, 0.6495))
  top <- survival_bounds(left, query = 2)
  s_lower <- c(sb$surv_lower, top$surv_lower)
  s_upper <- c(sb$surv_upper, top$surv_upper)
  for (j in seq_along(tl$r)) {
    d <- diff(pbinom(tl$r[j] - 1, 50, grid, lower.tail = FALSE))
    expect_equal(tl$lower[j], sum(s_lower * d), tolerance = 1e-12)
    expect_equal(tl$upper[j], sum(s_upper * d), tolerance = 1e-12)
  }
  # The routine alone reads that cell as if at 0.999.
  routine <- .C(getNativeSymbolInfo("C_qor_twolevel", PACKAGE = "qorlab"), n = 2L, left = left,
                right = left, m = 50L, r = 50L, n_r = 1L, close_right = 0L, lower = 0, upper = 0)
  expect_gt(routine$lower - tl$lower[3], 0.01)
  # Where every midpoint lies beyond the copies, the result is the routine's.
  low <- c(0.80, 0.85, 0.70, 0.90, 0.75, 0.88)
  high <- c(0.90, 0.95, 0.85, 0.90, 0.90, 0.97)
  tl <- twolevel_bounds(low, high, future = 10, r = 0:11)
  res <- .C(getNativeSymbolInfo("C_qor_twolevel", PACKAGE = "qorlab"), n = 6L, left = low,
            right = high, m = 10L, r = 0:11, n_r = 12L, close_right = 0L, lower = double(12),
            upper = double(12))
  expect_identical(tl$lower, res$lower)
  expect_identical(tl$upper, res$upper)
})

test_that("shifted samples give the same masses, or an error naming the argument", {
  set.seed(12)
  for (i in 1:50) {
    n <- sample(2:25, 1)
    l <- sample(0:20, n, replace = TRUE)
    r <- l + sample(c(0, 0, 1, 3, 7, Inf), n, replace = TRUE)
    m <- share_mass(l, r)$mass
    expect_identical(share_mass(l - 64, r - 64)$mass, m)
    expect_identical(share_mass(l + 64, r + 64)$mass, m)
    # Above 0, shifting keeps every end on the same side of the extra
    # block's position.
    l <- l + 1
    r <- r + 1
    sb <- survival_bounds(l, r)
    up <- survival_bounds(l + 64, r + 64, query = sb$query + 64)
    expect_identical(up[2:3], sb[2:3])
  }
  expect_error(survival_bounds(l - 64, r - 64), "`left` must not be negative", fixed = TRUE)
  expect_error(place_mass(c(-1, 2), c(3, 4), rep(1 / 3, 3)), "`left` must not be negative",
               fixed = TRUE)
  # turnbull() takes any real ends, and its estimate moves with them.
  tb <- turnbull(l, r)
  expect_equal(turnbull(l - 64, r - 64)$left, tb$left - 64)
})

test_that("random valid calls of every function keep 0 <= lower <= upper <= 1", {
  set.seed(13)
  ok <- function(lo, up, label) {
    expect_true(all(0 <= lo & lo <= up & up <= 1, na.rm = TRUE), label = label)
  }
  quiet <- function(expr) expect_warning(expr, NA)
  b <- bernoulli_bounds(45, 48, future = 1e5)
  ok(b$lower, b$upper, "bernoulli_bounds(45, 48, 1e5)")
  expect_identical(b$lower[1], b$upper[1])
  for (i in 1:150) {
    n <- sample(c(1:50, 1000, 1e5), 1)
    s <- sample(0:n, 1)
    m <- sample(c(1:30, 1e3, 1e5), 1)
    r <- unique(c(1, sample(0:(m + 1), 5, replace = TRUE), m))
    quiet(b <- bernoulli_bounds(s, n, m, r))
    ok(b$lower, b$upper, paste("bernoulli", s, n, m))
    x <- round(rnorm(sample(1:40, 1)) * 5, sample(0:2, 1))
    quiet(f <- future_bounds(c(-Inf, sort(x), 0, Inf), future = m, r = r, x = x,
                                         below = i %% 2 == 0))
    ok(f$lower, f$upper, paste("future", i))
  }
  for (i in 1:60) {
    n <- sample(1:40, 1)
    l <- round(runif(n), sample(1:3, 1))
    h <- pmin(1, l + sample(c(0, 0, 0.01, 0.1, 0.5, Inf), n, replace = TRUE))
    quiet(tl <- twolevel_bounds(l, h, future = sample(c(1:20, 500), 1)))
    ok(tl$lower, tl$upper, paste("twolevel", i))
    t <- round(rexp(n) * 10, 1)
    st <- rbinom(n, 1, 0.7)
    w <- sample(c(1, 2, 7, 300), n, replace = TRUE)
    quiet(sb <- survival_bounds(Surv(t, st) ~ 1, weights = w))
    for (lo_up in list(c("surv_lower", "surv_upper"), c("tb_lower", "tb_upper"),
                       c("count_lower", "count_upper")))
      ok(sb[[lo_up[1]]], sb[[lo_up[2]]], paste("survival", i, lo_up[1]))
    for (col in c("lower_mass", "upper_mass", "tb_beyond_left", "tb_beyond_right"))
      ok(0, sb[[col]], paste("survival", i, col))
    p <- place_mass(t, ifelse(st == 1, t, Inf), share_mass(t, ifelse(st == 1, t, Inf))$mass)
    mb <- mass_bounds(p, c(-1, t, Inf))
    ok(0, mb$lower_mass, paste("mass_bounds", i))
    ok(0, mb$upper_mass, paste("mass_bounds", i))
  }
})

test_that("a crossing beyond the sums' rounding error is reported, not hidden", {
  expect_warning(s <- qorlab:::settle_bounds(c(0.5, 1 + 1e-15), c(0.4, 1), 1e-12, "f"),
                 "1 pair of bounds leave 0 <= lower <= upper <= 1 by up to 0.1", fixed = TRUE)
  expect_identical(s, list(lower = c(0.5, 1), upper = c(0.4, 1)))
  expect_identical(qorlab:::settle_bounds(c(1 + 1e-15, 0.3 + 1e-15, -1e-16, NA),
                                          c(1 + 2e-15, 0.3, 0.2, NA), 1e-12, "f"),
                   list(lower = c(1, 0.3, 0, NA), upper = c(1, 0.3, 0.2, NA)))
})

test_that("sizes are checked before the default thresholds are built", {
  for (call in list(quote(bernoulli_bounds(22, 29, future = 1e9)),
                    quote(future_bounds(1, future = 1e9, x = 1:3)),
                    quote(twolevel_bounds(0.5, future = 1e9))))
    expect_error(eval(call), "`future` = 1,000,000,000 with the default `r`", fixed = TRUE)
  expect_error(bernoulli_bounds(22, 29, future = 2e9, r = seq_len(2e9)),
               "`r` holds 2,000,000,000 thresholds", fixed = TRUE)
  expect_error(future_bounds(1:100, future = 1e7, x = 1:3),
               "asks for 1,000,000,000 rows (for 100 points in `query`)", fixed = TRUE)
  withr_budget <- options(qorlab.memory_budget = 1e5)
  on.exit(options(withr_budget), add = TRUE)
  expect_error(survival_bounds(1:1000), "`left` holds 1,000 observations", fixed = TRUE)
  expect_error(bernoulli_bounds(2, 3, 5000), "the memory budget is 100 kB", fixed = TRUE)
  expect_silent(bernoulli_bounds(2, 3, 5000, r = 1:10))
  options(withr_budget)
  # Under a memory limit the call is refused by name, before R would fail
  # to allocate.
  skip_on_os("windows")
  skip_on_cran()
  r <- file.path(R.home("bin"), "Rscript")
  lib <- dirname(system.file(package = "qorlab"))
  code <- sprintf(paste0("library(qorlab, lib.loc = %s); ",
                         "e <- tryCatch(bernoulli_bounds(22, 29, future = 1e9), error = conditionMessage); ",
                         "cat(e)"), deparse(lib))
  out <- system(paste("ulimit -v 3000000;", shQuote(r), "--vanilla -e", shQuote(code), "2>&1"),
                intern = TRUE)
  expect_match(paste(out, collapse = "\n"), "`future` = 1,000,000,000 with the default `r`",
               fixed = TRUE)
})

test_that("long calls of the pipeline say so before they start", {
  long <- function(expr) tryCatch({ expr; NA_character_ },
                                  qorlab_long_call = function(m) conditionMessage(m))
  set.seed(14)
  l <- runif(8000)
  expect_match(long(twolevel_bounds(l, pmin(1, l + runif(8000)), future = 12)),
               "^twolevel_bounds\\(\\) .* runs the interval pipeline on 8000 units")
  w <- 8e4
  expect_match(long(survival_bounds(Surv(c(1, 2), c(10, 5), type = "interval2") ~ 1,
                                    weights = c(w, w))),
               "^survival_bounds\\(\\) runs the interval pipeline on this sample")
  expect_match(long(share_mass(-seq_len(1e5), seq_len(1e5))), "^share_mass\\(\\) runs mass sharing")
  expect_match(long(mass_bounds(place_mass(1:2e4, 1:2e4 + 1, rep(1 / (2e4 + 1), 2e4 + 1)),
                                rep(0, 1e6))),
               "^mass_bounds\\(\\) runs sums over the placement rows")
  # Ordinary samples say nothing.
  expect_silent(survival_bounds(Surv(time, status) ~ sex, data = survival::lung))
  expect_silent(twolevel_bounds(l[1:500], pmin(1, l[1:500] + 0.1), future = 12))
})

test_that("stage functions refuse ends out of order and placements upside down", {
  expect_error(share_mass(c(1, 3), c(2, 2)), "`left` must not exceed `right` (first at position 2)",
               fixed = TRUE)
  expect_error(place_mass(c(1, 3), c(2, 2), rep(1 / 3, 3)),
               "`left` must not exceed `right` (first at position 2)", fixed = TRUE)
  expect_error(mass_bounds(data.frame(lower = 1, upper = 0, mass = 1), query = 0.5),
               "`placement` has a row whose `lower` exceeds its `upper` (first in row 1)", fixed = TRUE)
  # A point mass at the query point: lower_mass above upper_mass, and the
  # print says why.
  mb <- mass_bounds(data.frame(lower = c(0, 2), upper = c(2, 2), mass = c(0.5, 0.5)), query = 2)
  expect_gt(mb$lower_mass, mb$upper_mass)
  expect_output(print(mb), "lower_mass > upper_mass at 1 query point: a slice placed exactly at")
})
