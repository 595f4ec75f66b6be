# The thread count comes from the environment at every call and never
# changes a result.

with_threads <- function(value, code) {
  old <- Sys.getenv("OMP_NUM_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("OMP_NUM_THREADS") else Sys.setenv(OMP_NUM_THREADS = old))
  Sys.setenv(OMP_NUM_THREADS = value)
  code
}

test_that("the suite runs on at most 2 threads", {
  expect_true(as.integer(Sys.getenv("OMP_THREAD_LIMIT")) %in% 1:2)
})

test_that("results are identical on 1 and 2 threads and with any setting", {
  set.seed(11)
  # Exact values with ties, and a mixed sample: intervals between visits,
  # some unbounded; enough query points that the work is split.
  x <- round(rexp(1500), 3)
  visit <- round(runif(600, 0, 3), 2)
  width <- sample(c(0.25, 0.5, Inf), 600, replace = TRUE, prob = c(0.4, 0.35, 0.25))
  q <- c(seq(-0.5, 4, length.out = 3000), NA, -Inf, Inf)
  mb_rows <- place_mass(visit, visit + width, share_mass(visit, visit + width)$mass)
  calls <- list(
    exact = function() survival_bounds(x),
    mixed = function() survival_bounds(visit, visit + width, query = q),
    mass = function() mass_bounds(mb_rows, q),
    twolevel = function() twolevel_bounds(pmin(visit / 3, 1), pmin((visit + 0.3) / 3, 1),
                                          future = 20)
  )
  for (name in names(calls)) {
    one <- with_threads("1", calls[[name]]())
    for (setting in c("2", "2,1", "junk", "0")) {
      expect_identical(with_threads(setting, calls[[name]]()), one,
                       label = paste(name, "with OMP_NUM_THREADS =", setting))
    }
  }
})

test_that("a process forked after a threaded call computes on one thread", {
  # The forked child has the OpenMP runtime's pool but not its threads; it
  # must not wait for them.  Run in a child R process with a time limit, so
  # that a hang fails the test instead of the suite.
  skip_on_os("windows")
  skip_on_cran()
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    sprintf("library(qorlab, lib.loc = %s)", deparse(dirname(system.file(package = "qorlab")))),
    "x <- round(rexp(2000), 3)",
    "q <- seq(0, 5, length.out = 5000)",
    "a <- survival_bounds(x, query = q)",
    "r <- parallel::mclapply(1:2, function(i) survival_bounds(x, query = q), mc.cores = 2)",
    "cat(vapply(r, identical, logical(1), a), '\\n')"
  ), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = FALSE, timeout = 60))
  expect_identical(trimws(out), "TRUE TRUE")
})
