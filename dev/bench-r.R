# bench-r.R -- timings from R, beside the native benchmarks of `make bench`.
#
#   usage: Rscript dev/bench-r.R      (from the repository root, with qorlab
#                                     installed in R_LIBS)
#
# Google Benchmark cannot call R, so the R yardsticks are timed here, on the
# same kind of data as native/bench/bench_future_rc.cpp:
#
#   - right-censored masses: base R's order() on the values, the bare .C
#     call of C_qor_rc (which includes the copies .C makes of every
#     argument) and right_censored_masses(), for n = 10^5 and 10^6;
#   - right_censored_masses() with one stratum per row (2 x 10^4 and 10^5
#     rows), and the refusal of bernoulli_bounds(22, 29, future = 1e9);
#   - Bernoulli bounds with every threshold 1 .. m, m = 10^5: pbinom over
#     the same thresholds (one binomial tail per threshold), the bare .C
#     call of C_qor_bern and bernoulli_bounds();
#   - interval-censored data at study scale: turnbull() on the mixed case of
#     native/bench/bench_turnbull.cpp (exponential event times seen between
#     random inspections, right-censored after the last one) for n = 2,000
#     and 4,000, and survival_bounds() on 20,000 exact values with 3
#     decimals (with the peak growth of the resident set during the call);
#   - the methods of large results: print(), summary(), logLik(),
#     predict(), quantile(), plot() and lines() (to a null device) of a
#     turnbull() fit and a survival_bounds() result of 10^5 right-censored
#     observations (times exponential, about a third censored), each fit
#     once, with the time of that fit beside them;
#   - the calls of a study (turnbull(), survival_bounds() on mixed and
#     exact data, twolevel_bounds()) at the default thread count
#     (?qorlab_threads) and on one thread, on an idle machine and with as
#     many busy processes beside them as there are processors (there the
#     two in turn, with the median ratio of the pairs); turnbull() also on
#     every processor.
#
# Each figure is the smallest elapsed time of 7 runs (of 3 for the calls of
# a study, of 1 at n = 4,000 and in each busy pair), in milliseconds per
# call.
suppressPackageStartupMessages(library(qorlab))

# Smallest time of `reps` runs, each running `expr` `inner` times (so that
# a run is long enough for the clock's resolution), per evaluation.
best_ms <- function(expr, reps = 7L, inner = 1L) {
  expr <- substitute(expr)
  env <- parent.frame()
  times <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(for (j in seq_len(inner)) eval(expr, env))[["elapsed"]]
  }, numeric(1))
  1000 * min(times) / inner
}

row <- function(what, n, ms) cat(sprintf("%-40s %9s %10.1f ms\n", what, format(as.integer(n), big.mark = ","), ms))

cat(sprintf("%-40s %9s %13s\n", "R timing", "n", "per call"))
set.seed(1)
for (n in c(1e5, 1e6)) {
  time <- round(rexp(n, 0.1) * 100) / 100
  event <- runif(n) > 1 / 3
  ni <- as.integer(n)
  ev <- as.integer(event)
  inner <- if (n < 1e6) 20L else 2L
  row("order(time)", n, best_ms(order(time), inner = inner))
  row(".C(C_qor_rc, ...)", n, best_ms(
    .C(qorlab:::C_qor_rc, n = ni, x = time, event = ev, row_start = double(ni + 1L),
       row_end = double(ni + 1L), row_mass = double(ni + 1L), NAOK = TRUE), inner = inner))
  row("right_censored_masses(time, event)", n,
      best_ms(right_censored_masses(time, event), inner = inner))
}

# One stratum per row: the loop over the strata is linear in the rows.
for (n in c(2e4, 1e5)) {
  d <- data.frame(time = round(rexp(n) * 100) / 100, status = rbinom(n, 1, 0.7), x = seq_len(n))
  row("right_censored_masses(~ one stratum/row)", n,
      best_ms(right_censored_masses(Surv(time, status) ~ x, data = d), reps = 1L))
}
# A refusal by size, before the default thresholds are built.
row("bernoulli_bounds(22, 29, 1e9) refused", 1e9,
    best_ms(tryCatch(bernoulli_bounds(22, 29, future = 1e9), error = function(e) NULL)))

m <- 100000L
trials <- 250000L
successes <- 100000L
r <- seq_len(m)
row("pbinom(r - 1, m, s/n, lower = FALSE)", m,
    best_ms(pbinom(r - 1L, m, successes / trials, lower.tail = FALSE), inner = 5L))
row(".C(C_qor_bern, ...)", m, best_ms(
  .C(qorlab:::C_qor_bern, n = trials, s = successes, m = m, r = r, n_r = m,
     lower = double(m), upper = double(m)), inner = 5L))
row("bernoulli_bounds(s, n, m)", m, best_ms(bernoulli_bounds(successes, trials, m), inner = 5L))

# The methods of large results, each the smallest of 3 runs; print() to a
# null connection (capture.output() would time its own text connection).
set.seed(3)
n <- 100000L
event_time <- rexp(n)
censor_time <- rexp(n, 0.5)
y <- survival::Surv(pmin(event_time, censor_time), as.integer(event_time <= censor_time))
quiet <- function(expr) {
  sink(nullfile())
  on.exit(sink())
  invisible(expr)
}
cat(sprintf("\n%-40s %9s %13s\n", "methods of large results", "n", "per call"))
fit_ms <- best_ms(tb <- turnbull(y), reps = 1L)
row("turnbull(Surv(time, status)) (the fit)", n, fit_ms)
grDevices::pdf(NULL)
row("  print()", n, best_ms(quiet(print(tb)), reps = 3L))
row("  summary()", n, best_ms(summary(tb), reps = 3L))
row("  logLik()", n, best_ms(logLik(tb), reps = 3L))
row("  predict(), 1,000 times", n, best_ms(predict(tb, times = seq(0, 3, length.out = 1000L)),
                                          reps = 3L))
row("  quantile()", n, best_ms(quantile(tb), reps = 3L))
row("  plot(what = \"survival\")", n, best_ms(plot(tb, what = "survival"), reps = 3L))
row("  lines(mark.time = TRUE)", n, best_ms(lines(tb, mark.time = TRUE), reps = 3L))
fit_ms <- best_ms(sb <- suppressMessages(suppressWarnings(survival_bounds(y))), reps = 1L)
row("survival_bounds(Surv(time, status))", n, fit_ms)
row("  print()", n, best_ms(quiet(print(sb)), reps = 3L))
row("  summary(), its 10,000 query points", n, best_ms(summary(sb), reps = 3L))
row("  quantile()", n, best_ms(quantile(sb), reps = 3L))
row("  plot(mark.time = TRUE)", n, best_ms(plot(sb, mark.time = TRUE), reps = 3L))
row("  lines()", n, best_ms(lines(sb), reps = 3L))
invisible(grDevices::dev.off())
rm(tb, sb, y)

# inspection_sample(n), the mixed case of the Turnbull tests.
source(file.path("tests", "testthat", "helper-turnbull-fit.R"))

# Peak growth of the resident set during one evaluation, in MB (Linux:
# writing 5 to clear_refs resets the peak; NA elsewhere).
peak_mb <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  status <- function(key) {
    line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  ok <- tryCatch({ gc(FALSE); writeLines("5", "/proc/self/clear_refs"); TRUE },
                 error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok) return(NA_real_)
  before <- status("VmRSS")
  eval(expr, env)
  status("VmHWM") - before
}

# `threads` threads (qorlab_threads(); NA: the default) for `expr`.
with_threads <- function(threads, expr) {
  old <- Sys.getenv("QORLAB_THREADS", unset = NA)
  qorlab_threads(threads)
  on.exit(if (is.na(old)) Sys.unsetenv("QORLAB_THREADS") else Sys.setenv(QORLAB_THREADS = old))
  expr
}

# Evaluates `expr` with as many busy processes beside it as the machine has
# processors (each a shell loop), the way a shared server or a simulation
# study with many R processes runs; they are ended afterwards.
with_load <- function(expr) {
  procs <- parallel::detectCores()
  pids <- vapply(seq_len(procs), function(i)
    system("sh -c 'while :; do :; done' >/dev/null 2>&1 & echo $!", intern = TRUE), "")
  on.exit(tools::pskill(as.integer(pids)))
  Sys.sleep(0.5)
  expr
}

# The calls of a study, timed at the default thread count and on one
# thread, on an idle machine and beside the busy processes; turnbull() also
# on every processor (qorlab_threads(0)).  On a busy machine the default
# should not lose to one thread: a call whose threads wait more than they
# work goes on with fewer (?qorlab_threads).
set.seed(2)
mixed2000 <- inspection_sample(2000L)
mixed4000 <- inspection_sample(4000L)
mixed1000 <- inspection_sample(1000L)
exact <- round(rexp(20000L) * 1000) / 1000
units_low <- round(runif(300L, 0, 0.7), 2)
units_high <- pmin(units_low + round(runif(300L, 0, 0.3), 2), 1)
calls <- list(
  "turnbull(), mixed case n = 2,000" = function() turnbull(mixed2000$left, mixed2000$right),
  "survival_bounds(), mixed n = 1,000" = function() survival_bounds(mixed1000$left, mixed1000$right),
  "survival_bounds(), 20,000 exact" = function() survival_bounds(exact),
  "twolevel_bounds(), 300 units" = function() twolevel_bounds(units_low, units_high, future = 50L)
)
time_call <- function(f, threads, reps = 3L) with_threads(threads, best_ms(f(), reps = reps))
# Beside the busy processes, whose share of the machine drifts: the default
# and one thread in turn, `pairs` times; the median of each and the median
# of the pairs' ratios (default / one thread).
busy_pairs <- function(f, pairs = 5L) {
  r <- vapply(seq_len(pairs), function(i) c(time_call(f, NA, 1L), time_call(f, 1L, 1L)),
              numeric(2))
  c(apply(r, 1L, median), median(r[1L, ] / r[2L, ]))
}
cat(sprintf("\n%-36s %10s %10s %10s %10s %6s %10s\n", "interval-censored and two-level",
            sprintf("default %d", with_threads(NA, qorlab_threads())), "1 thread",
            "busy: def.", "busy: 1", "ratio", "all"))
for (name in names(calls)) {
  f <- calls[[name]]
  idle <- c(time_call(f, NA), time_call(f, 1L))
  busy <- with_load(busy_pairs(f))
  all <- if (startsWith(name, "turnbull")) time_call(f, 0L) else NA
  cat(sprintf("%-36s %7.1f ms %7.1f ms %7.1f ms %7.1f ms %6.2f %7.1f ms\n", name, idle[1],
              idle[2], busy[1], busy[2], busy[3], all))
}
f <- function() turnbull(mixed4000$left, mixed4000$right)
big <- c(time_call(f, NA, 1L), time_call(f, 1L, 1L), time_call(f, 0L, 1L))
cat(sprintf("%-36s %7.1f ms %7.1f ms %10s %10s %6s %7.1f ms (%.1fx one thread)\n",
            "turnbull(), mixed case n = 4,000", big[1], big[2], "", "", "", big[3],
            big[2] / big[3]))
x <- round(rexp(20000L) * 1000) / 1000
q <- seq(0, 5, length.out = 200L)
cat(sprintf("%-40s %9s %10.1f ms   peak %.0f MB\n", "survival_bounds(x, query = q), exact",
            "20,000", best_ms(survival_bounds(x, query = q), reps = 3L),
            peak_mb(survival_bounds(x, query = q))))
