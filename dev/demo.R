# A short analysis with qorlab, one per kind of data: run by `make demo`
# after installing the package into the project-local library.
library(qorlab)

section <- function(title) cat("\n==", title, "==\n\n")

section("Success/failure data")
cat("A new treatment helped 7 of 12 patients. How likely is it that at least r\n",
    "of the next 5 patients are helped?\n\n", sep = "")
print(bernoulli_bounds(successes = 7, trials = 12, future = 5))

section("Real-valued data")
cat("Breaking strength (kN) of ten rope samples. How likely is it that at least\n",
    "one of the next 3 ropes breaks at or below each load?\n\n", sep = "")
strength <- c(23.1, 25.4, 21.8, 24.9, 26.3, 22.7, 25.0, 23.8, 24.2, 27.1)
print(future_bounds(query = c(21, 22, 23, 24, 25, 26), future = 3, r = 1, x = strength))

section("Right-censored data")
cat("Remission times (weeks) of eight patients; three were still in remission\n",
    "when last seen. Ranges between the observations and their masses:\n\n", sep = "")
weeks <- c(6, 9, 10, 13, 16, 22, 23, 32)
relapse <- c(TRUE, TRUE, FALSE, TRUE, FALSE, TRUE, TRUE, FALSE)
print(right_censored_masses(weeks, relapse))
cat("\nLung cancer patients (survival::lung) by sex: bounds on the median survival\n",
    "time of a further patient, and the bounds at half a year and a year.\n\n", sep = "")
library(survival)
lung_bounds <- survival_bounds(Surv(time, status) ~ sex, data = lung)
print(median(lung_bounds))
cat("\n")
print(summary(lung_bounds, times = c(182, 365)))

section("Interval-censored data")
cat("Months to infection, known only to lie between the last negative and the\n",
    "first positive clinic visit (Inf: no visit was positive).\n\n", sep = "")
last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
print(turnbull(last_neg, first_pos, closed = "right"))
cat("\n")
print(survival_bounds(last_neg, first_pos, query = c(0, 3, 6, 9, 12)))
infection <- survival_bounds(last_neg, first_pos, query = seq(0, 15, by = 0.05))

section("Two-level data")
cat("Past audits of six suppliers bound the probability that one of their parts\n",
    "passes inspection. For a supplier like these, how likely is it that at\n",
    "least r of 10 parts pass?\n\n", sep = "")
low  <- c(0.80, 0.85, 0.70, 0.90, 0.75, 0.88)
high <- c(0.90, 0.95, 0.85, 0.90, 0.90, 0.97)
print(twolevel_bounds(low, high, future = 10, r = 6:10))

dir.create("demo-output", showWarnings = FALSE)
file <- file.path("demo-output", "survival-bounds.png")
grDevices::png(file, width = 720, height = 480)
plot(infection, main = "Probability that infection comes later than the month",
     xlab = "months")
invisible(grDevices::dev.off())
cat("\nPlot saved to", normalizePath(file), "\n")
file <- file.path("demo-output", "lung-bounds.png")
grDevices::png(file, width = 720, height = 480)
plot(lung_bounds, main = "Survival bounds and Kaplan-Meier curves, lung cancer", xlab = "days")
lines(survfit(Surv(time, status) ~ sex, data = lung), col = c("firebrick3", "steelblue4"), lty = 3)
invisible(grDevices::dev.off())
cat("Plot saved to", normalizePath(file), "\n")
