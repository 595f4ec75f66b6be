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
ropes <- future_bounds(query = seq(20, 28, by = 0.05), future = 3, r = 1, x = strength)

section("Right-censored data")
cat("Remission times (weeks) of eight patients; three were still in remission\n",
    "when last seen. Ranges between the observations and their masses:\n\n", sep = "")
weeks <- c(6, 9, 10, 13, 16, 22, 23, 32)
relapse <- c(TRUE, TRUE, FALSE, TRUE, FALSE, TRUE, TRUE, FALSE)
print(right_censored_masses(weeks, relapse))

section("Interval-censored data")
cat("Months to infection, known only to lie between the last negative and the\n",
    "first positive clinic visit (Inf: no visit was positive). The pipeline's\n",
    "lower and upper masses beyond each month:\n\n", sep = "")
last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
u <- untie_intervals(last_neg, first_pos)
m <- share_mass(u$left, u$right, u$exact)
p <- place_mass(u$left, u$right, m$mass)
print(mass_bounds(p, query = c(0, 3, 6, 9, 12)), row.names = FALSE)

dir.create("demo-output", showWarnings = FALSE)
file <- file.path("demo-output", "future-bounds.png")
grDevices::png(file, width = 720, height = 480)
plot(ropes, main = "At least one of 3 future ropes breaks at or below the load",
     xlab = "load (kN)")
invisible(grDevices::dev.off())
cat("\nPlot saved to", normalizePath(file), "\n")
