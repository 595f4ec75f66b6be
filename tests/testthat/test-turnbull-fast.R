# method = "fast": the Turnbull estimate by product-limit masses
# (right- and left-censored samples) or by a constrained Newton method
# (others), held to the estimate of the default method = "ordered".  Where
# the ordered estimate has converged, both are the maximum of the
# likelihood: the probabilities P_i of the observations and the
# log-likelihood agree within 1e-9 and every survival bound within 1e-8.
# Where it stops short, the fast estimate is at least as likely and its
# optimality gap at most 1e-9.

library(survival)

# P_i under an estimate, each summed over its covering candidates.
fast_probabilities <- function(tb) brute_probabilities(tb)

cosmesis <- function() {
  env <- new.env()
  utils::data("cancer", package = "npsurv", envir = env)
  env$cancer
}

test_that("where the ordered estimate converges, the fast one is the same maximum", {
  set.seed(33)
  n <- 300
  t <- round(rexp(n) * 10) / 10
  cens <- round(rexp(n, 0.5) * 10) / 10
  mixed <- inspection_sample(400)
  mixed_ties <- lapply(inspection_sample(400), function(v) round(v, 1))
  grid <- sample(0:30, 250, replace = TRUE)
  width <- sample(c(0, 0, 1:8, Inf), 250, replace = TRUE)
  weib <- weibull_visits(800)
  # Many distinct exact values beside bounded and unbounded intervals: each
  # exact value keeps a support point of its own.
  exact <- round(rexp(400), 3)
  start <- runif(150, 0, 2)
  heavy <- list(c(exact, start, rexp(100)), c(exact, start + runif(150), rep(Inf, 100)))
  # Each case: the data as turnbull() takes them, and as survival_bounds()
  # takes them.
  cases <- list(
    right_ties = list(Surv(pmin(t, cens), as.integer(t <= cens))),
    right_closed = list(pmin(t, cens), ifelse(t <= cens, pmin(t, cens), Inf)),
    left_ties = list(Surv(pmax(t, cens), as.integer(t >= cens), type = "left")),
    mixed = list(mixed$left, mixed$right),
    mixed_ties = list(mixed_ties$left, mixed_ties$right),
    grid = list(grid, grid + width),
    weibull = list(weib$left, weib$right),
    exact_heavy = heavy,
    # A Newton system whose solution puts exactly 0 on a point of mass 0.
    zero_step = list(c(0, 1, 2, 2, 3, 3, 5), c(2, 1, 4, Inf, 4, 5, 5)),
    lung = list(Surv(lung$time, lung$status)),
    veteran = list(Surv(veteran$time, veteran$status)))
  if (requireNamespace("npsurv", quietly = TRUE)) {
    cc <- cosmesis()
    cases$cosmesis <- list(Surv(cc$L, cc$R, type = "interval2"))
  }
  algorithm <- character(0)
  for (name in names(cases)) {
    args <- cases[[name]]
    ordered <- do.call(turnbull, args)
    fast <- do.call(turnbull, c(args, method = "fast"))
    so <- summary(ordered)
    sf <- summary(fast)
    expect_true(so$converged, label = name)
    expect_identical(fast[c("left", "right")], ordered[c("left", "right")], label = name)
    expect_lt(max(abs(fast_probabilities(fast) - fast_probabilities(ordered))), 1e-9,
              label = paste(name, "P_i"))
    expect_lt(abs(as.numeric(sf$logLik) - as.numeric(so$logLik)), 1e-9,
              label = paste(name, "log-likelihood"))
    expect_lte(sf$gap, 1e-9, label = paste(name, "gap"))
    expect_identical(attr(fast, "method"), "fast")
    expect_identical(sf$method, "fast")
    expect_identical(so$method, "ordered")

    # survival_bounds(): every column within 1e-8, at the default query
    # points and on both sides of every data value.
    b_ordered <- do.call(survival_bounds, args)
    b_fast <- do.call(survival_bounds, c(args, method = "fast"))
    obs <- attr(b_ordered, "observations")
    ends <- sort(unique(c(obs$left, obs$right[is.finite(obs$right)])))
    at <- c(ends, (ends[-1] + ends[-length(ends)]) / 2, -1, Inf)
    for (pair in list(list(b_ordered, b_fast),
                      list(summary(b_ordered, times = at), summary(b_fast, times = at)))) {
      diff <- as.matrix(as.data.frame(pair[[2]])[-1]) - as.matrix(as.data.frame(pair[[1]])[-1])
      expect_lt(max(abs(diff)), 1e-8, label = paste(name, "survival bounds"))
    }
    expect_lte(attr(b_fast, "turnbull")$gap, 1e-9, label = name)
    expect_identical(attr(b_fast, "method"), "fast")
    expect_identical(attr(b_ordered, "method"), "ordered")
    # The placement and counting columns do not involve the estimate.
    same <- c("lower_mass", "upper_mass", "count_lower", "count_upper")
    expect_identical(as.data.frame(b_fast)[same], as.data.frame(b_ordered)[same], label = name)
  }
})

test_that("the fast method takes the closed form on right- and left-censored samples", {
  # Product-limit masses: Kaplan-Meier for (L, R] right-censored data.
  km <- survfit(Surv(time, status) ~ 1, data = lung)
  tb <- turnbull(Surv(time, status) ~ 1, data = lung, method = "fast")
  jumps <- -diff(c(1, km$surv))[km$n.event > 0]
  expect_equal(tb$mass[seq_along(jumps)], jumps, tolerance = 1e-13)
  # The shapes the fast method recognises, and the Newton method elsewhere.
  fit <- function(left, right) qorlab:::turnbull_fast(left, right)$algorithm
  expect_identical(fit(c(1, 2, 3, 2.5), c(1, 2, 3, Inf)), "product-limit")
  expect_identical(fit(c(1, 2, 3, 0), c(1, 2, 3, 2.5)), "product-limit, mirrored")
  expect_identical(fit(c(0, 2, 4, 6, 1.5), c(1, 3, 5, 7, 5.5)), "constrained Newton")
  expect_identical(fit(numeric(0), numeric(0)), "none")
})

test_that("where the ordered estimate stops short, the fast one reaches the maximum", {
  # Some 3000 interval-censored observations with distinct ends: the
  # refinement of the estimator routine gives up, and its EM updates stop
  # short of the maximum.
  set.seed(1)
  x <- inspection_sample(3200)
  ordered <- suppressWarnings(turnbull(x$left, x$right))
  expect_warning(fast <- turnbull(x$left, x$right, method = "fast"), NA)
  so <- summary(ordered)
  sf <- summary(fast)
  expect_false(so$converged)
  expect_gte(as.numeric(sf$logLik), as.numeric(so$logLik))
  expect_lte(sf$gap, 1e-9)
  expect_match(capture.output(print(sf)), "method +\"fast\"", all = FALSE)

  # survival_bounds() on the same sample: its warning names the settings
  # that would help, and the fast method does not warn.
  w <- character(0)
  withCallingHandlers(survival_bounds(x$left, x$right, query = 1),
                      warning = function(e) {
                        w <<- c(w, conditionMessage(e))
                        invokeRestart("muffleWarning")
                      })
  expect_length(w, 1L)
  expect_match(w, "did not converge.*method = \"fast\".*`max_iter` \\(now 20000\\).*`tol`")
  expect_warning(sb <- survival_bounds(x$left, x$right, query = c(1, 2), method = "fast"), NA)
  expect_true(attr(sb, "turnbull")$converged)
  expect_lte(attr(sb, "turnbull")$gap, 1e-9)
  expect_match(capture.output(print(sb)), "by method = \"fast\"", all = FALSE)
  expect_match(capture.output(print(summary(sb, times = 3))), "by method = \"fast\"", all = FALSE)
  # The limit of the Newton method's iterations is `max_iter`.
  expect_warning(turnbull(x$left, x$right, method = "fast", max_iter = 1L),
                 "fast method stopped short.*`max_iter` \\(now 1\\)")
})

test_that("method, max_iter and tol are checked, and reach every form of the call", {
  expect_error(turnbull(1:3, method = "quick"), "`method` must be \"ordered\" or \"fast\"")
  expect_error(survival_bounds(1:3, method = c("fast", "ordered")), "`method` must be")
  expect_error(survival_bounds(1:3, max_iter = -1), "`max_iter` must not be negative")
  expect_error(survival_bounds(1:3, tol = NA), "`tol` must not be NA")
  # Strata: each stratum by the method asked for.
  sb <- survival_bounds(Surv(time, status) ~ sex, data = lung, method = "fast")
  expect_identical(vapply(sb, attr, "", "method"), c(`sex=1` = "fast", `sex=2` = "fast"))
  tb <- turnbull(Surv(time, status) ~ sex, data = lung, method = "fast")
  expect_identical(vapply(tb, attr, "", "method"), c(`sex=1` = "fast", `sex=2` = "fast"))
  # A result that keeps no pipeline runs it again by its own method.
  bare <- sb[["sex=1"]]
  attr(bare, "pipeline") <- NULL
  expect_identical(summary(bare, times = c(100, 300)), summary(sb[["sex=1"]], times = c(100, 300)))
})

test_that("a long ordered estimate is announced, naming the fast method", {
  set.seed(3)
  n <- 2e5
  t <- rexp(n)
  cens <- rexp(n, 0.5)
  y <- Surv(pmin(t, cens), as.integer(t <= cens))
  # The note comes before the routine runs; the handler ends the call there.
  note <- tryCatch(turnbull(y), qorlab_long_call = function(m) conditionMessage(m))
  expect_type(note, "character")
  expect_match(note, "method = \"fast\"")
  expect_message(turnbull(y, method = "fast"), NA)
})

test_that("the fast method's P_i keeps a tiny mass between large cumulative masses", {
  w <- c(0.5, 1e-17, 0.5)
  # Runs over the middle point alone, over all three, and over none.
  runs <- list(a = c(2L, 1L, 3L), b = c(2L, 3L, 2L))
  expect_identical(qorlab:::support_probabilities(w, runs), c(1e-17, sum(w), 0))
})
