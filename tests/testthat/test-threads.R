# The thread count is decided by qorlab_threads() and handed to the compiled
# code in QORLAB_THREADS; it never changes a result.

with_threads <- function(value, code) {
  qorlab_threads(value)
  on.exit(qorlab_threads(NA))
  code
}

# Runs `lines` in a child R process (with the package from this library and
# the environment given), with a time limit so that a hang fails the test
# instead of the suite; its standard output, trimmed.
child_r <- function(lines, env = character()) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    sprintf("library(qorlab, lib.loc = %s)", deparse(dirname(system.file(package = "qorlab")))),
    lines), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", shQuote(script)), stdout = TRUE,
                                  stderr = FALSE, timeout = 120, env = env))
  trimws(out)
}

test_that("the suite runs on at most 2 threads", {
  expect_true(as.integer(Sys.getenv("OMP_THREAD_LIMIT")) %in% 1:2)
  expect_true(qorlab_threads() %in% 1:2)
})

test_that("qorlab_threads() reports, sets and restores the count", {
  on.exit(qorlab_threads(NA))
  qorlab_threads(NA)
  allowance <- parallelly::availableCores()
  base <- qorlab_threads()
  expect_type(base, "integer")
  expect_identical(base, as.integer(max(1L, min(allowance %/% 2L, 2L))))  # OMP_THREAD_LIMIT = 2
  # The count is handed to the compiled code in QORLAB_THREADS.
  expect_identical(Sys.getenv("QORLAB_THREADS"), as.character(base))
  expect_identical(qorlab_threads(1), base)   # the count before, invisibly
  expect_identical(Sys.getenv("QORLAB_THREADS"), "1")
  expect_identical(qorlab_threads(), 1L)
  qorlab_threads(0)
  expect_identical(qorlab_threads(), as.integer(min(2L, allowance)))
  expect_message(qorlab_threads(1024), "1024 threads asked for, but this process may use")
  expect_identical(qorlab_threads(), as.integer(min(2L, allowance)))
  qorlab_threads(percent = 50)
  expect_identical(qorlab_threads(), as.integer(max(1L, min(2L, allowance %/% 2L))))
  # A value set from outside becomes the setting; NA goes back to the default.
  Sys.setenv(QORLAB_THREADS = "1")
  expect_identical(qorlab_threads(), 1L)
  expect_identical(qorlab_threads(), 1L)
  qorlab_threads(NA)
  expect_identical(qorlab_threads(), base)
  for (bad in list(-1, 1.5, "2", c(1, 2), Inf, NaN, 1025))
    expect_error(qorlab_threads(bad), "`threads`")
  for (bad in list(0, 101, 2.5, NA))
    expect_error(qorlab_threads(percent = bad), "`percent`")
  expect_error(qorlab_threads(2, percent = 50), "not both")
  expect_error(qorlab_threads(verbose = NA), "`verbose`")
})

test_that("qorlab_threads(verbose = TRUE) shows every input of the decision", {
  out <- capture.output(n <- qorlab_threads(verbose = TRUE))
  expect_identical(n, qorlab_threads())
  for (input in c("processors", "affinity mask", "cgroup v1 CPU quota", "cgroup v2 CPU quota",
                  "allowance", "OMP_THREAD_LIMIT +\"2\"", "OMP_NUM_THREADS", "_R_CHECK_LIMIT_CORES_",
                  "option mc.cores", "setting", "forked", "spare processors"))
    expect_true(any(grepl(input, out)), label = input)
  expect_match(out[length(out)], sprintf("=> %d thread", n))
})

test_that("the affinity mask bounds the count of R and of the compiled code", {
  # Child R processes pinned with taskset to one processor, and to four:
  # the default, the whole allowance, and the threads a long call started
  # (the process's tasks in /proc) with the compiled code's own rule.
  skip_on_os(c("windows", "mac", "solaris"))
  skip_on_cran()
  skip_if(!nzchar(Sys.which("taskset")), "no taskset")
  skip_if(!dir.exists("/proc/self/task"), "no /proc/self/task")
  pinned <- function(cpus) {
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script))
    writeLines(c(
      sprintf("library(qorlab, lib.loc = %s)", deparse(dirname(system.file(package = "qorlab")))),
      "tasks <- function() length(list.files('/proc/self/task'))",
      "d <- qorlab_threads()",
      "before <- tasks()",
      "x <- round(rexp(3000), 3)",
      "a <- survival_bounds(x, query = seq(0, 5, length.out = 5000))",
      "started <- tasks() - before",
      "qorlab_threads(0)",
      "cat(d, qorlab_threads(), started, '\\n')"), script)
    out <- suppressWarnings(system2("taskset", c("-c", cpus, file.path(R.home("bin"), "Rscript"),
                                                 "--vanilla", shQuote(script)),
                                    stdout = TRUE, stderr = FALSE, timeout = 120,
                                    env = c("OMP_THREAD_LIMIT=", "_R_CHECK_LIMIT_CORES_=")))
    as.integer(strsplit(trimws(out[length(out)]), " +")[[1L]])
  }
  expect_identical(pinned("0"), c(1L, 1L, 0L))   # one thread: no worker started
  skip_if(parallel::detectCores() < 4L, "fewer than 4 processors")
  four <- pinned("0-3")
  quota <- as.integer(min(4L, parallelly::availableCores()))   # a quota may leave fewer
  expect_identical(four[1:2], c(max(1L, quota %/% 2L), quota))
  expect_lte(four[3], four[1] - 1L)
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
    one <- with_threads(1, calls[[name]]())
    for (setting in list(2, 0, NA)) {
      expect_identical(with_threads(setting, calls[[name]]()), one,
                       label = paste(name, "with qorlab_threads", setting))
    }
  }
})

test_that("a process forked after a threaded call computes on one thread", {
  skip_on_os("windows")
  skip_on_cran()
  out <- child_r(c(
    "x <- round(rexp(2000), 3)",
    "q <- seq(0, 5, length.out = 5000)",
    "a <- survival_bounds(x, query = q)",
    "r <- parallel::mclapply(1:2, function(i) c(qorlab_threads(), identical(survival_bounds(x, query = q), a)), mc.cores = 2)",
    "cat(unlist(r), '\\n')"
  ))
  expect_identical(out, "1 1 1 1")
})

test_that("a call whose threads cannot all be started goes on with the same result", {
  # The address space of a child R process is limited to what it uses plus
  # a little more than the computation needs, so that the threads' stacks
  # find no room: most or all of them cannot be started.
  skip_on_os(c("windows", "mac", "solaris"))
  skip_on_cran()
  skip_if(!nzchar(Sys.which("prlimit")), "no prlimit")
  out <- child_r(c(
    "set.seed(3)",
    "visit <- round(runif(3000, 0, 3), 2)",
    "width <- sample(c(0.25, 0.5, Inf), 3000, replace = TRUE, prob = c(0.4, 0.35, 0.25))",
    "qorlab_threads(1)",
    "one <- turnbull(visit, visit + width)",
    "qorlab_threads(8)",
    "vm <- as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmSize', readLines('/proc/self/status'), value = TRUE)))",
    "invisible(system(sprintf('prlimit --pid %d --as=%.0f', Sys.getpid(), (vm + 24 * 1024) * 1024)))",
    "many <- turnbull(visit, visit + width)",
    "cat(identical(one, many), '\\n')"
  ), env = c("OMP_THREAD_LIMIT=", "_R_CHECK_LIMIT_CORES_="))
  expect_identical(out, "TRUE")
})

test_that("the threads kept between calls serve the next calls and end with the library", {
  # Calls one after another on the threads kept from the first; then the
  # library is unloaded (its threads must be ended first: they would
  # otherwise wake in code that is gone), loaded again and used again.
  # The process's threads are counted in /proc (Linux).
  skip_on_os("windows")
  skip_on_cran()
  skip_if(!dir.exists("/proc/self/task"), "no /proc/self/task")
  out <- child_r(c(
    "tasks <- function() length(list.files('/proc/self/task'))",
    "before <- tasks()",
    "qorlab_threads(2)",
    "x <- round(rexp(3000), 3)",
    "q <- seq(0, 5, length.out = 5000)",
    "a <- survival_bounds(x, query = q)",
    "kept <- tasks() > before",
    "same <- all(vapply(1:5, function(i) identical(survival_bounds(x, query = q), a), NA))",
    "lib <- dirname(system.file(package = 'qorlab'))",
    "unloadNamespace('qorlab')",
    "library.dynam.unload('qorlab', file.path(lib, 'qorlab'))",
    "ended <- tasks() == before",
    "library(qorlab, lib.loc = lib)",
    "cat(kept, same, ended, identical(survival_bounds(x, query = q), a), '\\n')"
  ), env = c("OMP_THREAD_LIMIT=", "_R_CHECK_LIMIT_CORES_="))
  expect_identical(out, "TRUE TRUE TRUE TRUE")
})
