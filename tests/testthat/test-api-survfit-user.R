# What a survfit() user meets: the specials of survival's formulas, quiet
# merges of near-coincident continuous values, compact printing, the
# methods of the results and their tidy forms and figures.

library(survival)

conditions_of <- function(expr) {
  seen <- list(message = character(0), warning = character(0))
  value <- withCallingHandlers(expr,
    message = function(m) {
      seen$message <<- c(seen$message, conditionMessage(m))
      invokeRestart("muffleMessage")
    },
    warning = function(w) {
      seen$warning <<- c(seen$warning, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  c(list(value = value), seen)
}

test_that("formula specials are read as survfit() reads them, or refused by name", {
  # cluster() changes only survfit()'s variance: the strata are those of
  # the other terms, on the rows the cluster variable leaves (inst has one NA).
  r <- conditions_of(survival_bounds(Surv(time, status) ~ sex + cluster(inst), data = lung))
  expect_identical(names(r$value), c("sex=1", "sex=2"))
  expect_match(r$message, "^cluster\\(inst\\) ignored")
  expect_identical(r$warning, character(0))
  plain <- survival_bounds(Surv(time, status) ~ sex, data = lung[!is.na(lung$inst), ])
  for (k in 1:2)
    expect_identical(as.data.frame(r$value[[k]]), as.data.frame(plain[[k]]))
  tb <- conditions_of(turnbull(Surv(time, status) ~ cluster(inst), data = lung))
  expect_s3_class(tb$value, "qor_turnbull")
  # offset() is left out with survfit()'s warning.
  d <- data.frame(time = c(2, 5, 3, 8, 6, 1), status = c(1, 0, 1, 1, 0, 1), x = c(1, 2, 1, 2, 1, 2))
  off <- conditions_of(right_censored_masses(Surv(time, status) ~ offset(x), data = d))
  expect_match(off$warning, "^Offset term ignored: offset\\(x\\)")
  expect_identical(off$value, right_censored_masses(Surv(time, status) ~ 1, data = d))
  # strata() is a stratum term like any other.
  expect_identical(names(turnbull(Surv(time, status) ~ strata(x), data = d)),
                   c("strata(x)=x=1", "strata(x)=x=2"))
  # Terms of regression models are refused, naming them.
  refused <- list(
    list(quote(survival_bounds(Surv(time, status) ~ tt(x), data = d)), "holds tt(x):"),
    list(quote(turnbull(Surv(time, status) ~ x + frailty(x), data = d)), "holds frailty(x):"),
    list(quote(right_censored_masses(Surv(time, status) ~ ridge(x) + pspline(x), data = d)),
         "holds ridge(x), pspline(x):"))
  expect_messages(refused)
})

test_that("chance merges of continuous values are silent and counted; real ones warn", {
  sample_rc <- function(n, seed) {
    set.seed(seed)
    t <- rexp(n)
    c <- rexp(n, 0.3)
    Surv(pmin(t, c), as.numeric(t <= c))
  }
  # Tie-breaking merges some values closer than 1e-9 x the largest time,
  # moving each by less than 1e-8: nothing to warn about.
  counts <- integer(0)
  for (case in c(lapply(1:20, function(s) c(1e4, s)), list(c(2e4, 1), c(1e5, 1)))) {
    r <- conditions_of(untie_intervals(sample_rc(case[1], case[2])))
    expect_identical(r$warning, character(0), label = paste(case, collapse = " / "))
    expect_null(attr(r$value, "merged"))
  }
  sb <- conditions_of(survival_bounds(sample_rc(2e4, 2), query = 1))
  expect_identical(sb$warning, character(0))
  expect_gt(attr(sb$value, "merged"), 0L)
  expect_identical(glance(sb$value)$merged, attr(sb$value, "merged"))
  expect_identical(attr(survival_bounds(c(1, 2, 3)), "merged"), 0L)
  # A huge number standing for Inf, and a tolerance that reaches the
  # resolution of the data (whole seconds near 1.7e9), still warn.
  big <- with(lung, ifelse(status == 2, time, 1e10))
  loud <- list(quote(survival_bounds(lung$time, big, query = 200)),
               quote(survival_bounds(1.7e9 + c(0, 1, 2, 5, 9))))
  for (e in loud)
    expect_match(conditions_of(eval(e))$warning, "merged distinct ends", label = deparse(e))
})

test_that("results print a line per stratum, within the console's width", {
  sb <- survival_bounds(Surv(time, status) ~ sex, data = lung)
  tb <- turnbull(Surv(time, status) ~ sex, data = lung)
  shown <- list(sb = sb, sb1 = sb[[1]], tb = tb, tb1 = tb[[1]], summary = summary(sb, times = c(100, 365)),
                table = sb[[1]][1:3, ], tb_table = tb[[1]][1:3, ], fit = summary(tb[[1]]),
                quantiles = quantile(sb))
  for (width in c(60L, 80L)) {
    old <- options(width = width)
    for (name in names(shown)) {
      out <- capture.output(print(shown[[name]]))
      expect_lte(max(nchar(out)), width, label = paste(name, "at width", width))
    }
    expect_lte(length(capture.output(print(sb))), 10L)
    expect_lte(length(capture.output(print(tb))), 10L)
    options(old)
  }
  out <- capture.output(print(sb))
  expect_match(out, "^sex=1 +138 +112 +269 +270$", all = FALSE)
  expect_match(out, "^sex=2 +90 +53 +371 +426$", all = FALSE)
  expect_match(out, "P\\(T >= t\\)", all = FALSE)
  expect_match(capture.output(print(tb)), "^sex=2 +90 +53 +426 +426$", all = FALSE)
  # Surv data count events; plain ends count exact values.
  expect_match(capture.output(print(sb[[1]])), "^ +n +events +median_lower", all = FALSE)
  expect_match(capture.output(print(turnbull(c(1, 2, 2), c(1, 4, Inf)))), "^ +n +exact ", all = FALSE)
  # The tables stay a call away, with options(digits) honoured.
  expect_match(capture.output(print(sb[[1]], components = TRUE)), "tb_beyond_right", all = FALSE)
  expect_match(capture.output(print(tb[[1]], table = TRUE)), "^ +\\[11, 11\\] +0.02174$", all = FALSE)
  old <- options(digits = 5)
  expect_match(capture.output(print(summary(sb[[1]], times = 100))), "^ +100 +0.820 +0.827$", all = FALSE)
  options(old)
})

test_that("predict(), nobs(), rbind() and quantile() work on single and strata results", {
  sb <- survival_bounds(Surv(time, status) ~ sex, data = lung)
  times <- c(0, 100, NA, 365.5, 2000)
  p <- predict(sb, times = times)
  expect_s3_class(p, "qor_strata")
  for (k in 1:2) {
    s <- summary(sb[[k]], times = times)
    expect_identical(as.data.frame(p[[k]]),
                     data.frame(time = times, surv_lower = s$surv_lower, surv_upper = s$surv_upper))
  }
  expect_identical(predict(sb[[1]])$time, sb[[1]]$query)
  expect_identical(nobs(sb), 228L)
  expect_identical(nobs(sb[[2]]), 90L)
  # rbind() joins strata into one result by strata, refusing a name twice.
  both <- rbind(sb["sex=2"], sb["sex=1"])
  expect_s3_class(both, "qor_strata")
  expect_identical(names(both), c("sex=2", "sex=1"))
  expect_identical(both[["sex=1"]], sb[["sex=1"]])
  tb <- turnbull(Surv(time, status) ~ sex, data = lung)
  expect_messages(list(
    list(quote(rbind(sb, sb)), "two strata called \"sex=1\", \"sex=2\""),
    list(quote(rbind(sb, tb)), "strata of one kind of result")))
  # Times of a Surv object start at 0, and so do the quantiles.
  expect_identical(quantile(sb[[1]], probs = c(0, 0.5))$lower, c(0, 269))
  expect_identical(quantile(survival_bounds(c(2, 3)), probs = 0)$lower, -Inf)
  expect_identical(quantile(tb[[1]], probs = 0)$lower, 0)
})

test_that("summary() of a Turnbull estimate shows no negative gap", {
  # Masses at the maximum whose computed gap is -1.1e-16: 0 up to rounding.
  set.seed(38)
  l <- round(runif(30, 0, 10))
  r <- l + round(runif(30, 0, 5))
  r[sample(30, 5)] <- Inf
  tb <- turnbull(l, r)
  expect_lt(qorlab:::turnbull_fit_stats(tb)$gap, 0)
  s <- summary(tb)
  expect_identical(s$gap, 0)
  expect_true(s$converged)
  expect_match(capture.output(print(s)), "optimality gap +0 \\(converged\\)", all = FALSE)
})

test_that("tidy(), glance() and autoplot() take single and strata results", {
  sb <- survival_bounds(Surv(time, status) ~ sex, data = lung)
  tb <- turnbull(Surv(time, status) ~ sex, data = lung)
  t1 <- tidy(sb[[1]])
  expect_identical(t1, setNames(as.data.frame(sb[[1]])[1:3], c("time", "surv_lower", "surv_upper")))
  expect_identical(ncol(tidy(sb[[1]], components = TRUE)), 11L)
  ts <- tidy(sb)
  expect_identical(levels(ts$strata), names(sb))
  expect_identical(nrow(ts), nrow(sb[[1]]) + nrow(sb[[2]]))
  expect_identical(tidy(tb[[2]]), as.data.frame(tb[[2]]))
  g <- glance(sb)
  expect_identical(g$n, c(138L, 90L))
  expect_identical(g$median_upper, c(270, 426))
  gt <- glance(tb[[1]])
  expect_identical(gt$logLik, as.numeric(logLik(tb[[1]])))
  expect_identical(gt$positive, attr(logLik(tb[[1]]), "df"))
  expect_identical(nrow(glance(tb)), 2L)

  skip_if_not_installed("ggplot2")
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit({ grDevices::dev.off(); unlink(file) })
  ib <- survival_bounds(c(0, 3, 6, 2, 9), c(3, 6, 9, 5, Inf))
  figures <- list(sb = sb, sb1 = sb[[1]], tb = tb, tb1 = tb[[1]], ib = ib,
                  tb_surv = quote(ggplot2::autoplot(tb[[1]], what = "survival")),
                  sb_empty = survival_bounds(numeric(0)), tb_empty = turnbull(numeric(0)))
  for (name in names(figures)) {
    f <- figures[[name]]
    p <- if (is.call(f)) eval(f) else ggplot2::autoplot(f)
    expect_s3_class(p, "ggplot")
    r <- conditions_of(print(p))
    expect_identical(r$warning, character(0), label = name)
  }
  expect_identical(ggplot2::autoplot(sb)$labels$x, "time")
  expect_identical(ggplot2::autoplot(ib)$labels$x, "query point")
})
