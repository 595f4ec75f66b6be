# bench-censored.R -- right- and left-censored samples from R, as a survival
# user passes them (beside BM_Censored* of native/bench/bench_censored.cpp,
# which gives the stage times).
#
#   usage: Rscript dev/bench-censored.R   (from the repository root, with
#                                         qorlab installed in R_LIBS)
#
# Times exponential (rate 1) with exponential censoring (rate 1/2, about a
# third censored; left-censored: inspection times of rate 2), n = 10^4 and
# 10^5 right-censored, 10^4 left-censored.  Each call runs in a fresh R
# process at the default thread count (?qorlab_threads): elapsed seconds
# and the peak growth of its resident set during the call (Linux; NA
# elsewhere).  Beside them survfit() of the survival package on the same
# right-censored data, the yardstick, and the cost floor of the Turnbull
# fit: the covered pairs (observation, candidate) that each sum of an EM
# update must visit, in millions (right-censored: every event covers its
# own candidate and a censoring at c the events after c).
source(file.path("dev", "bench-child.R"))

covered_pairs <- function(kind, n) {
  set.seed(23)
  t <- rexp(n)
  if (kind != "right") return(NA)
  c <- rexp(n, 0.5)
  time <- pmin(t, c)
  event <- t <= c
  ev <- sort(time[event])
  (sum(event) + sum(length(ev) - findInterval(time[!event], ev))) / 1e6
}
cases <- list(
  list(kind = "right", n = 1e4), list(kind = "right", n = 1e5),
  list(kind = "left", n = 1e4))
calls <- c(
  survival_bounds = "survival_bounds(y)",
  turnbull_right = "turnbull(y, closed = 'right')",
  summary = "summary(fit)",
  survfit = "survival::survfit(y ~ 1)")

child <- function(kind, n, call) {
  measure_in_child(c(
    "suppressPackageStartupMessages(library(qorlab))",
    "set.seed(23)",
    sprintf("n <- %d", as.integer(n)),
    "t <- rexp(n)",
    if (kind == "right") c(
      "c <- rexp(n, 0.5)",
      "y <- survival::Surv(pmin(t, c), as.integer(t <= c))")
    else c(
      "c <- rexp(n, 2)",
      "y <- survival::Surv(pmax(t, c), as.integer(t >= c), type = 'left')"),
    if (call == "summary") "fit <- turnbull(y, closed = 'right')"),
    sprintf("invisible(%s)", calls[[call]]))
}

cat(sprintf("%-16s %-6s %8s %10s %12s %10s\n", "call", "kind", "n", "seconds", "peak MB",
            "pairs M"))
for (cs in cases) {
  pairs <- covered_pairs(cs$kind, cs$n)
  for (call in names(calls)) {
    if (cs$kind == "left" && call %in% c("summary", "survfit")) next
    r <- child(cs$kind, cs$n, call)
    cat(sprintf("%-16s %-6s %8s %10.2f %12.1f %10.1f\n", call, cs$kind,
                format(as.integer(cs$n), big.mark = ","), r[1], r[2], pairs))
  }
}
