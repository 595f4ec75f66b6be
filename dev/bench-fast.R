# bench-fast.R -- the Turnbull estimate by method = "fast" beside the
# default method = "ordered", and survival_bounds() at registry scale beside
# survfit().
#
#   usage: Rscript dev/bench-fast.R   (from the repository root, with
#                                     qorlab installed in R_LIBS)
#   QORLAB_BENCH_FAST_MAX=1e6 leaves out the larger registry sizes.
#
# 1. Right-censored registries: times exponential (rate 1), censoring
#    exponential (rate 1/2, about a third censored), n = 10^5, 10^6, 10^7.
#    survival_bounds(Surv(time, status), method = "fast") with its default
#    query points, then summary() at 3 times, quantile() and plot() of its
#    result, and survfit() on the same data, each in a fresh R process at
#    the default thread count: elapsed seconds and the peak growth of the
#    resident set during the call (Linux; NA elsewhere), also per
#    observation, and the ratio of the seconds of survival_bounds() to
#    those of survfit().
# 2. Interval-censored studies, in this process: turnbull() on the mixed
#    case of the Turnbull tests (exponential event times between random
#    inspections, right-censored after the last; inspection_sample() of
#    tests/testthat/helper-turnbull-fit.R) for n = 2,000 to 8,000, and on
#    Weibull event times seen at visits recorded to 2 decimals
#    (weibull_visits() of tests/testthat/helper-fast.R), n = 5,000: both methods, with the seconds,
#    the optimality gap and the log-likelihood of summary().
source(file.path("tests", "testthat", "helper-turnbull-fit.R"))
source(file.path("tests", "testthat", "helper-fast.R"))
source(file.path("dev", "bench-child.R"))
suppressPackageStartupMessages(library(qorlab))

largest <- as.numeric(Sys.getenv("QORLAB_BENCH_FAST_MAX", "1e7"))

# One call in a fresh R process on the right-censored sample of size n:
# elapsed seconds and peak MB.
registry_calls <- c(
  survival_bounds = "survival_bounds(y, method = 'fast')",
  summary = "summary(sb, times = c(0.5, 1, 2))",
  quantile = "quantile(sb)",
  plot = "plot(sb)",
  survfit = "survival::survfit(y ~ 1)")

child <- function(n, call) {
  measure_in_child(c(
    "suppressPackageStartupMessages(library(qorlab))",
    "set.seed(23)",
    sprintf("n <- %d", as.integer(n)),
    "t <- rexp(n)",
    "c <- rexp(n, 0.5)",
    "y <- survival::Surv(pmin(t, c), as.integer(t <= c))",
    "rm(t, c)",
    if (call %in% c("summary", "quantile", "plot"))
      "sb <- suppressWarnings(suppressMessages(survival_bounds(y, method = 'fast')))",
    if (call == "plot") "grDevices::pdf(NULL)"),
    sprintf("suppressWarnings(suppressMessages(invisible(%s)))", registry_calls[[call]]))
}

cat("Right-censored registries (fresh process per call, default threads:",
    qorlab_threads(), ")\n")
cat(sprintf("%-16s %10s %9s %9s %10s\n", "call", "n", "seconds", "peak MB", "bytes/obs"))
for (n in c(1e5, 1e6, 1e7)) {
  if (n > largest) next
  times <- list()
  for (call in names(registry_calls)) {
    r <- child(n, call)
    times[[call]] <- r
    cat(sprintf("%-16s %10s %9.2f %9.1f %10.0f\n", call,
                format(as.integer(n), big.mark = ","), r[1], r[2], r[2] * 2^20 / n))
  }
  cat(sprintf("  survival_bounds() / survfit(): %.2f times the seconds\n",
              times$survival_bounds[1] / times$survfit[1]))
}

# Seconds, gap and log-likelihood of turnbull() by `method`.
study <- function(x, method) {
  s <- system.time(tb <- suppressWarnings(turnbull(x$left, x$right, method = method)))[["elapsed"]]
  sm <- summary(tb)
  list(seconds = s, gap = sm$gap, loglik = as.numeric(sm$logLik), K = nrow(tb),
       positive = sm$positive)
}

cat("\nInterval-censored studies: turnbull() by both methods\n")
cat(sprintf("%-22s %6s %6s %-8s %9s %10s %20s\n", "sample", "n", "K", "method", "seconds",
            "gap", "log-likelihood"))
samples <- list()
for (n in c(2000L, 4000L, 8000L)) {
  set.seed(12345 + n)
  samples[[sprintf("mixed %d", n)]] <- inspection_sample(n)
}
set.seed(5000)
samples[["Weibull, 2 decimals"]] <- weibull_visits(5000L)
for (label in names(samples)) {
  x <- samples[[label]]
  for (method in c("ordered", "fast")) {
    r <- study(x, method)
    cat(sprintf("%-22s %6d %6d %-8s %9.3f %10.2g %20.10f\n", label, length(x$left), r$K,
                method, r$seconds, r$gap, r$loglik))
  }
}
