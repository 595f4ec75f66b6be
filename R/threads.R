#' Threads and interrupts
#'
#' The long computations of the interval-censored pipeline run on several
#' threads: [survival_bounds()], [turnbull()], [mass_bounds()] and
#' [twolevel_bounds()].  The work is split by output element only (one query
#' point, one observation, one candidate interval, one column of an
#' elimination), and every sum keeps its order, so the results are the
#' same, bit for bit, whatever the number of threads.
#'
#' @section How many threads:
#' Each call decides afresh, from the environment at that moment:
#' * half the processors of the machine, at least 1;
#' * never more than `OMP_THREAD_LIMIT` or `OMP_NUM_THREADS` (its first
#'   entry, as in `"4,2"`), when they are set to a positive whole number;
#' * at most 2 while `_R_CHECK_LIMIT_CORES_` is set, as `R CMD check
#'   --as-cran` does;
#' * 1 in a process forked from R (the workers of `parallel::mclapply()`),
#'   which could not start the threads of its parent's OpenMP runtime;
#' * 1 when the package was built without OpenMP.
#'
#' A small problem may use fewer threads than that, where starting them
#' would cost more than they save.  The `.C` interface of the package has no
#' argument for a thread count, so the environment variables are the way to
#' choose one:
#' ```
#' Sys.setenv(OMP_NUM_THREADS = 1)   # one thread from the next call on
#' Sys.setenv(OMP_NUM_THREADS = 4)   # up to four
#' Sys.unsetenv("OMP_NUM_THREADS")   # back to the default
#' ```
#' Set `OMP_NUM_THREADS = 1` in R processes that already run in parallel,
#' such as the workers of a cluster, so that they do not compete for the
#' same processors.  `OMP_THREAD_LIMIT` set
#' before R starts also caps the OpenMP runtime itself, and through it every
#' other package that uses OpenMP.
#'
#' @section Interrupts:
#' A long call looks for a user interrupt (Ctrl-C, or `SIGINT`) about every
#' 0.1 s.  It then stops, releases the memory it took and signals R's
#' ordinary interrupt condition: the session goes on, and
#' `tryCatch(..., interrupt = function(e) ...)` catches it as it catches an
#' interrupt of R code.
#'
#' @name qorlab_threads
#' @aliases qorlab-threads
#' @examples
#' x <- round(rexp(2000), 2)
#' old <- Sys.getenv("OMP_NUM_THREADS", unset = NA)
#' Sys.setenv(OMP_NUM_THREADS = 1)
#' one <- survival_bounds(x)
#' Sys.setenv(OMP_NUM_THREADS = 2)
#' two <- survival_bounds(x)
#' identical(one, two)
#' if (is.na(old)) Sys.unsetenv("OMP_NUM_THREADS") else Sys.setenv(OMP_NUM_THREADS = old)
NULL
