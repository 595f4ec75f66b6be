# What a survival user reads at a glance: warnings for approximations and
# merged ends, the Surv reading of intervals, formula and strata behaviour as
# survfit() has it, plot arguments and the smaller things of printing.

library(survival)

# Every warning of an expression, with its value.
warnings_of <- function(expr) {
  seen <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = seen)
}

test_that("an estimate short of the maximum warns, in turnbull() and in survival_bounds()", {
  # Some 3000 interval-censored observations with distinct ends: the
  # refinement gives up, and the fallback EM stops a few 1e-6 short.
  set.seed(1)
  x <- inspection_sample(3200)
  tb <- warnings_of(turnbull(x$left, x$right))
  expect_length(tb$warnings, 1L)
  expect_match(tb$warnings, "did not converge \\(optimality gap [0-9.e-]+ > 1e-06\\).*larger `max_iter`")
  expect_false(summary(tb$value)$converged)

  # survival_bounds() reads the same fact from its own routine's output,
  # without a second estimate: the gap is that of the estimate of the
  # tie-broken sample, to within rounding.
  d <- data.frame(l = x$left, r = x$right, g = 1)
  d <- rbind(d, data.frame(l = c(1, 2), r = c(3, Inf), g = 2))
  sb <- warnings_of(survival_bounds(Surv(l, r, type = "interval2") ~ g, data = d, query = 1))
  expect_length(sb$warnings, 1L)
  expect_match(sb$warnings, "^g=1: the Turnbull estimate inside survival_bounds\\(\\) did not converge")
  fit <- attr(sb$value[["g=1"]], "turnbull")
  u <- untie_intervals(x$left, x$right)
  alone <- summary(suppressWarnings(turnbull(u$left, u$right)))
  expect_false(fit$converged)
  expect_equal(fit$gap, alone$gap, tolerance = 1e-6)
  expect_true(attr(sb$value[["g=2"]], "turnbull")$converged)
  expect_match(capture.output(print(sb$value[["g=1"]])),
               "Turnbull component did not converge", all = FALSE)
  expect_false(attr(summary(sb$value[["g=1"]], times = 2), "turnbull")$converged)

  # Converged fits say nothing.
  quiet <- list(quote(turnbull(Surv(time, status) ~ sex, data = lung)),
                quote(survival_bounds(Surv(time, status) ~ sex, data = lung)),
                quote(survival_bounds(c(0, 3, 6, 2), c(3, 6, 9, Inf))),
                quote(survival_bounds(numeric(0))))
  for (e in quiet) {
    r <- warnings_of(eval(e))
    expect_identical(r$warnings, character(0), label = deparse(e))
  }
  expect_true(attr(survival_bounds(Surv(time, status) ~ 1, data = lung), "turnbull")$converged)
})

test_that("ends merged by the tie-breaking tolerance are named in a warning", {
  big <- with(lung, ifelse(status == 2, time, 1e10))
  cases <- list(
    list(quote(survival_bounds(lung$time, big, query = 200)), "as 5;"),
    list(quote(survival_bounds(c(1, 2, 1e300))), "1, 2 \\(2 ends\\) as 1"),
    list(quote(untie_intervals(c(1, 2, 1e300))), "1, 2 \\(2 ends\\) as 1"),
    list(quote(untie_intervals(c(1, 1.5, 3), tol = 0.2)), "1, 1.5 \\(2 ends\\) as 1"),
    list(quote(survival_bounds(Surv(c(1, 2, 1e12), c(1, 1, 0)))), "1, 2 \\(2 ends\\) as 1"))
  for (case in cases) {
    r <- warnings_of(eval(case[[1]]))
    expect_length(r$warnings, 1L)
    expect_match(r$warnings, "merged distinct ends", label = deparse(case[[1]]))
    expect_match(r$warnings, case[[2]], label = deparse(case[[1]]))
    expect_match(r$warnings, "Give an unbounded end as Inf")
  }
  # Ends that differ by rounding only, ends apart by more than the
  # tolerance, and a tolerance of 0 merge nothing worth a word.
  quiet <- list(quote(survival_bounds(c(0.1 + 0.2, 0.3, 1))),
                quote(survival_bounds(Surv(time, status) ~ 1, data = lung)),
                quote(survival_bounds(1.7e9 + c(0, 10, 20))),
                quote(untie_intervals(c(1, 2, 1e300), tol = 0)))
  for (e in quiet)
    expect_identical(warnings_of(eval(e))$warnings, character(0), label = deparse(e))
})

test_that("turnbull() reads a Surv object as (L, R] and says so; plain ends stay closed", {
  km <- survfit(Surv(time, status) ~ 1, data = lung)
  tb <- turnbull(Surv(time, status) ~ 1, data = lung)
  expect_identical(attr(tb, "closed"), "right")
  s <- predict(tb, km$time)$surv_upper
  expect_lt(max(abs(s - km$surv)), 1e-9)
  expect_match(paste(capture.output(print(tb)), collapse = " "),
               "read as \\(left, right\\] as Surv defines them")
  l <- c(0, 3, 6, 2, 9, 4, 12, 6)
  r <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
  cases <- list(
    list(fit = turnbull(Surv(l, r, type = "interval2")), closed = "right", header = "\\(left, right\\] as Surv"),
    list(fit = turnbull(Surv(l, r, type = "interval2"), closed = "both"), closed = "both", header = "\\[left, right\\]"),
    list(fit = turnbull(l, r), closed = "both", header = "\\[left, right\\]"),
    list(fit = turnbull(l, r, closed = "right"), closed = "right", header = "\\(left, right\\]: "))
  for (case in cases) {
    expect_identical(attr(case$fit, "closed"), case$closed)
    expect_match(attr(case$fit, "qor_title"), case$header)
  }
  expect_identical(as.data.frame(cases[[1]]$fit), as.data.frame(cases[[4]]$fit))
})

test_that("the package has a citation and a help topic on what the bounds mean", {
  cit <- utils::citation("qorlab")
  expect_s3_class(cit, "citation")
  text <- format(cit, style = "text")
  for (work in c("qorlab", "Hill.*1968", "Turnbull.*1976", "Kaplan.*Meier.*1958"))
    expect_match(text, work, all = FALSE)
  expect_true(file.exists(system.file("help", "AnIndex", package = "qorlab")))
  expect_match(readLines(system.file("help", "AnIndex", package = "qorlab")),
               "^bounds_meaning", all = FALSE)
})

test_that("formulas and strata behave as survfit()'s do", {
  sb <- survival_bounds(Surv(time, status) ~ sex, data = lung)
  # The data frame by position, as survfit(Surv(time, status) ~ sex, lung).
  expect_identical(survival_bounds(Surv(time, status) ~ sex, lung), sb)
  expect_identical(turnbull(Surv(time, status) ~ sex, lung),
                   turnbull(Surv(time, status) ~ sex, data = lung))
  expect_identical(right_censored_masses(Surv(time, status) ~ sex, lung),
                   right_censored_masses(Surv(time, status) ~ sex, data = lung))
  # Labels as survfit() writes them.
  for (f in list(Surv(time, status) ~ strata(sex), Surv(time, status) ~ sex + ph.ecog))
    expect_identical(names(survival_bounds(f, data = lung)),
                     names(survfit(f, data = lung)$strata))
  # Strata that do not exist, and data without rows, are errors that say so
  # (and leak no warning from the evaluation of the formula).
  expect_messages(list(
    list(quote(sb[3]), "no such stratum: 3; the 2 strata are \"sex=1\", \"sex=2\""),
    list(quote(sb["nope"]), "no such stratum: \"nope\""),
    list(quote(sb[c("sex=1", NA)]), "no such stratum: \"NA\""),
    list(quote(sb[["nope"]]), "no such stratum: \"nope\""),
    list(quote(sb[[5]]), "no such stratum: 5"),
    list(quote(survival_bounds(Surv(time, status) ~ sex, data = lung, subset = age > 200)),
         "the data hold no observations to use"),
    list(quote(turnbull(Surv(time, status) ~ sex, data = lung[0, ])),
         "the data hold no observations to use")))
  expect_identical(warnings_of(try(survival_bounds(Surv(time, status) ~ 1, data = lung[0, ]),
                                   silent = TRUE))$warnings, character(0))
  expect_identical(names(sb["sex=2"]), "sex=2")
  expect_identical(names(sb[-1]), "sex=2")
  # Rows dropped for missing values are reported, as survfit() reports them.
  by_ecog <- survival_bounds(Surv(time, status) ~ ph.ecog, data = lung, query = 100)
  expect_length(attr(by_ecog, "na.action"), 1L)
  expect_match(capture.output(print(by_ecog)), "^\\(1 observation deleted due to missingness\\)$",
               all = FALSE)
  d <- data.frame(time = c(4, NA, 9, 2), status = c(1, 1, NA, 0))
  one <- turnbull(Surv(time, status) ~ 1, data = d)
  expect_match(capture.output(print(one)), "^\\(2 observations deleted", all = FALSE)
  expect_null(attr(survival_bounds(Surv(time, status) ~ sex, data = lung), "na.action"))
  # predict(), logLik() and nobs() by stratum.
  tb <- turnbull(Surv(time, status) ~ sex, data = lung)
  p <- predict(tb, times = c(100, 365))
  expect_s3_class(p, "qor_strata")
  for (k in 1:2)
    expect_identical(p[[k]], predict(tb[[k]], times = c(100, 365)))
  ll <- logLik(tb)
  expect_s3_class(ll, "logLik")
  expect_identical(as.numeric(ll), as.numeric(logLik(tb[[1]])) + as.numeric(logLik(tb[[2]])))
  expect_identical(attr(ll, "df"), as.numeric(attr(logLik(tb[[1]]), "df") + attr(logLik(tb[[2]]), "df")))
  expect_identical(nobs(tb), 228L)
})

test_that("plots take mark.time and refuse survfit's other arguments in one message", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  sb <- survival_bounds(Surv(time, status) ~ sex, data = lung)
  tb <- turnbull(Surv(time, status) ~ sex, data = lung)
  drawn_marks <- new.env()
  drawn_marks$n <- 0L
  suppressMessages(trace("points", bquote(assign("n", get("n", envir = .(drawn_marks)) + 1L,
                                                  envir = .(drawn_marks))),
                         where = asNamespace("graphics"), print = FALSE))
  on.exit(suppressMessages(untrace("points", where = asNamespace("graphics"))), add = TRUE)
  drawn <- list(quote(plot(sb, mark.time = TRUE)), quote(plot(sb[[1]], mark.time = c(100, 200))),
                quote(plot(tb, what = "survival")), quote(plot(tb[[2]], what = "survival", mark.time = TRUE)),
                quote(lines(tb, mark.time = TRUE)))
  for (e in drawn) {
    before <- drawn_marks$n
    expect_identical(warnings_of(eval(e))$warnings, character(0), label = deparse(e))
    expect_identical(drawn_marks$n > before, !grepl("^plot\\(tb, ", deparse(e)), label = deparse(e))
  }
  refused <- list(
    list(quote(plot(sb, conf.int = TRUE)), "do not take `conf.int`.*no confidence interval"),
    list(quote(plot(sb[[1]], fun = "event", xscale = 365)), "do not take `fun`, `xscale`"),
    list(quote(lines(sb, conf.int = TRUE)), "do not take `conf.int`"),
    list(quote(plot(tb[[1]], what = "survival", firstx = 10)), "do not take `firstx`"),
    list(quote(plot(tb, what = "mass")), "drawn as survival curves"))
  for (case in refused) {
    r <- warnings_of(tryCatch(eval(case[[1]]), error = conditionMessage))
    expect_identical(r$warnings, character(0))
    expect_match(r$value, case[[2]], label = deparse(case[[1]]))
  }
})

test_that("the smaller things: times below 0, distinct values printed, unknown arguments, rbind", {
  sb <- survival_bounds(Surv(time, status) ~ sex, data = lung)
  # Surv times start at 0: below it a further value is surely beyond.
  s <- summary(sb[[1]], times = c(-5, -1e-9, 0))
  expect_identical(s$surv_lower[1:2], c(1, 1))
  expect_identical(s$surv_upper[1:2], c(1, 1))
  expect_lt(s$surv_lower[3], 1)
  # Plain ends may lie anywhere: nothing changes there.
  expect_identical(summary(survival_bounds(c(1, 2, 3)), times = -5)$surv_lower, 0.75)
  # Data values print with the digits that tell them apart.
  cases <- list(list(x = survival_bounds(1.7e9 + c(0, 10, 20)), column = "query"),
                list(x = turnbull(1.7e9 + c(0, 10, 20)), column = "interval"),
                list(x = quantile(survival_bounds(1.7e9 + 10 * (0:9))), column = "lower"),
                list(x = right_censored_masses(1.7e9 + c(0, 10, 20), c(1, 0, 1)), column = "start"))
  for (case in cases) {
    shown <- trimws(format(case$x)[[case$column]])
    expect_false(anyDuplicated(shown) > 0, label = paste(shown, collapse = " "))
  }
  expect_match(capture.output(print(summary(cases[[1]]$x))), "^ +1700000010 ", all = FALSE)
  expect_identical(as.character(trimws(format(survival_bounds(c(1, 2.5, 3)))$query)),
                   c("1.0", "2.5", "3.0"))
  # Arguments a method does not take are refused by name.
  tb <- turnbull(Surv(time, status) ~ 1, data = lung)
  expect_messages(list(
    list(quote(quantile(sb[[1]], conf.int = TRUE)),
         "quantile() of this result takes `probs`, not `conf.int`: the bounds are no confidence limits"),
    list(quote(median(sb[[1]], conf.int = TRUE)), "not `conf.int`"),
    list(quote(quantile(sb, conf.int = TRUE)), "not `conf.int`"),
    list(quote(quantile(tb, 0.5, TRUE)), "not `(unnamed)`"),
    list(quote(summary(sb[[1]], times = 5, extend = TRUE)), "summary() of this result takes `times`, not `extend`")))
  # rbind of two results keeps neither one's description.
  both <- rbind(sb[[1]], sb[[2]])
  expect_identical(class(both), "data.frame")
  expect_null(attr(both, "qor_title"))
  expect_identical(nrow(both), nrow(sb[[1]]) + nrow(sb[[2]]))
  expect_identical(both, rbind(as.data.frame(sb[[1]]), as.data.frame(sb[[2]])))
})
