#' Threads and interrupts
#'
#' The long computations of the interval-censored pipeline run on several
#' threads: [survival_bounds()], [turnbull()], [mass_bounds()] and
#' [twolevel_bounds()].  The work is split by output element only (one query
#' point, one observation, one candidate interval, one column of an
#' elimination), and every sum keeps its order, so the results are the
#' same, bit for bit, whatever the number of threads.
#'
#' `qorlab_threads()` reports how many threads the next call may use;
#' `qorlab_threads(4)` sets that number for the rest of the session,
#' `qorlab_threads(0)` uses every processor, `qorlab_threads(percent = 50)`
#' a share of them, and `qorlab_threads(NA)` goes back to the default.
#'
#' @param threads a whole number: the threads a call may use, 0 for every
#'   processor, `NA` for the default; `NULL` (the default) leaves the
#'   setting as it is.
#' @param percent instead of `threads`, a share of the processors in
#'   percent (1 to 100).
#' @return The number of threads a call may use now, an integer; when
#'   `threads` or `percent` is given, the number before the change,
#'   invisibly.
#'
#' @section How many threads:
#' Each call decides afresh, from the environment at that moment:
#' * the number set by `qorlab_threads()`, which it keeps in the
#'   environment variable `QORLAB_THREADS` (`"4"`, `"0"` for every
#'   processor, `"50%"`), so that it can also be set before R starts;
#' * otherwise half the processors of the machine, at least 1, and never
#'   more than `OMP_NUM_THREADS` (its first entry, as in `"4,2"`) when that
#'   is set to a positive whole number;
#' * in either case never more than the processors, nor than
#'   `OMP_THREAD_LIMIT` when it is set to a positive whole number, and at
#'   most 2 while `_R_CHECK_LIMIT_CORES_` is set, as `R CMD check
#'   --as-cran` does;
#' * 1 in a process forked from the R session that loaded the package (the
#'   workers of `parallel::mclapply()`), which would otherwise compete with
#'   its siblings for the same processors;
#' * 1 when the package was built where threads are not available.
#'
#' A small problem uses fewer threads than that, where waking them would
#' cost more than they save.  The threads are the package's own: they are
#' started by the first part of a call that needs them and kept, asleep,
#' for the next calls (they use no processor and hold no data between
#' calls); they end when the package is unloaded or R exits, and a forked
#' process never uses its parent's.  When the system cannot start one
#' (memory or a process limit), the call goes on with the threads it has,
#' down to the calling thread alone.  A call never takes more threads than
#' the processors that the machine's other work leaves free (on Linux it
#' counts the threads the system has ready to run when it starts its
#' threads and whenever it would take more), so on a machine whose
#' processors are all busy it runs on one thread.  And when the threads of
#' a call spend more time waiting for each other than working (the machine
#' became busy during the call), the call goes on with half as many, down
#' to one, and tries more again after a while, so that it takes its
#' threads back when the machine frees up: threads never make a call much
#' slower than one thread would be.
#'
#' Use `qorlab_threads(1)` in R processes that already run in parallel,
#' such as the workers of a socket cluster, so that they do not compete for
#' the same processors.
#'
#' @section Interrupts:
#' A long call looks for a user interrupt (Ctrl-C, or `SIGINT`) about every
#' 0.1 s.  It then stops, releases the memory it took and signals R's
#' ordinary interrupt condition: the session goes on, and
#' `tryCatch(..., interrupt = function(e) ...)` catches it as it catches an
#' interrupt of R code.
#'
#' @aliases qorlab-threads
#' @examples
#' qorlab_threads()
#' x <- round(rexp(2000), 2)
#' old <- qorlab_threads(1)
#' one <- survival_bounds(x)
#' qorlab_threads(2)
#' two <- survival_bounds(x)
#' identical(one, two)
#' qorlab_threads(old)
#' @export
qorlab_threads <- function(threads = NULL, percent = NULL) {
  if (is.null(threads) && is.null(percent))
    return(thread_count())
  if (!is.null(threads) && !is.null(percent))
    fail("give `threads` or `percent`, not both")
  old <- thread_count()
  if (!is.null(percent)) {
    if (!is.numeric(percent) || length(percent) != 1L || is.na(percent) ||
        percent != round(percent) || percent < 1 || percent > 100)
      fail("`percent` must be a whole number from 1 to 100")
    Sys.setenv(QORLAB_THREADS = sprintf("%d%%", as.integer(percent)))
  } else if (length(threads) == 1L && is.na(threads) && !is.nan(threads)) {
    Sys.unsetenv("QORLAB_THREADS")
  } else {
    if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
        threads != round(threads) || threads < 0 || threads > 1024)
      fail("`threads` must be a whole number from 0 to 1024, or NA")
    Sys.setenv(QORLAB_THREADS = as.character(as.integer(threads)))
  }
  invisible(old)
}

# The count the native code takes from the same environment
# (default_thread_count() in src/parallel.cpp); the processors as R counts
# them, which on Linux are the online processors the library counts.
thread_count <- function() {
  env_number <- function(name) {
    v <- regmatches(Sys.getenv(name), regexec("^ *([0-9]+)(.*)$", Sys.getenv(name)))[[1L]]
    if (length(v) == 0L) return(list(n = -1L, rest = ""))
    list(n = suppressWarnings(as.integer(min(as.numeric(v[2L]), 1025))), rest = v[3L])
  }
  procs <- suppressWarnings(parallel::detectCores())
  if (is.na(procs) || procs < 1L) procs <- 1L
  chosen <- env_number("QORLAB_THREADS")
  if (chosen$n >= 0L) {
    n <- if (startsWith(chosen$rest, "%")) floor(procs * min(chosen$n, 100L) / 100)
         else if (chosen$n == 0L) procs else chosen$n
  } else {
    n <- procs %/% 2L
    num <- env_number("OMP_NUM_THREADS")$n
    if (num > 0L && num < n) n <- num
  }
  n <- max(1L, min(n, procs))
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && !(substr(check, 1L, 1L) %in% c("f", "F") || check == "0"))
    n <- min(n, 2L)
  pid <- Sys.getenv("QORLAB_LOADED_PID")
  if (nzchar(pid) && pid != as.character(Sys.getpid()))
    n <- 1L
  limit <- env_number("OMP_THREAD_LIMIT")$n
  if (limit > 0L) n <- min(n, limit)
  as.integer(n)
}
