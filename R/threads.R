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
#' `qorlab_threads(0)` uses the whole allowance (below),
#' `qorlab_threads(percent = 50)` a share of it, and `qorlab_threads(NA)`
#' goes back to the default.  `qorlab_threads(verbose = TRUE)` shows every
#' input of the decision and the count it leads to.
#'
#' @param threads a whole number: the threads a call may use, 0 for the
#'   whole allowance, `NA` for the default; `NULL` (the default) leaves the
#'   setting as it is.
#' @param percent instead of `threads`, a share of the allowance in percent
#'   (1 to 100).
#' @param verbose `TRUE` prints the inputs of the decision: the processors,
#'   the affinity mask, the cgroup CPU set and quota, the batch schedulers'
#'   variables and the option `mc.cores` where they are set, the allowance
#'   they give, `OMP_THREAD_LIMIT`, `OMP_NUM_THREADS`,
#'   `_R_CHECK_LIMIT_CORES_`, the session's setting, whether the process
#'   was forked, the processors the machine's load leaves spare, and the
#'   count.
#' @return The number of threads a call may use now, an integer; when
#'   `threads` or `percent` is given, the number before the change,
#'   invisibly; with `verbose = TRUE` alone, the count, invisibly.
#'
#' @section How many threads:
#' The count is decided in one place, by this function, and handed to the
#' package's compiled code in the environment variable `QORLAB_THREADS`; it
#' is decided when the package is loaded and again whenever
#' `qorlab_threads()` is called (call it after changing the variables or
#' options below during a session):
#' * the allowance is the number of processors this process may use, as
#'   [parallelly::availableCores()] finds it: the processors of the
#'   machine, no more than those of the process's affinity mask (`taskset`,
#'   `numactl`, a batch scheduler's CPU binding), its cgroup's CPU set and
#'   CPU quota rounded up (v1 `cpu.cfs_quota_us`, v2 `cpu.max`: containers
#'   started with a CPU limit, Kubernetes limits), the processors a batch
#'   scheduler granted (Slurm, PBS, SGE, LSF, ...), the option `mc.cores`,
#'   and 2 while `_R_CHECK_LIMIT_CORES_` is set, as `R CMD check --as-cran`
#'   does;
#' * the count is the number set by `qorlab_threads()` (or in
#'   `QORLAB_THREADS` before R starts: `"4"`, `"0"` for the whole
#'   allowance, `"50%"`), never more than the allowance (asking for more
#'   says so in a message); otherwise half the allowance, at least 1, and
#'   never more than `OMP_NUM_THREADS` (its first entry, as in `"4,2"`)
#'   when that is set to a positive whole number;
#' * in either case never more than `OMP_THREAD_LIMIT` when it is set to a
#'   positive whole number;
#' * 1 in a process forked from the R session that loaded the package (the
#'   workers of `parallel::mclapply()`), which would otherwise compete with
#'   its siblings for the same processors;
#' * 1 when the package was built where threads are not available.
#'
#' Outside R (the package's own C++ tests and benchmarks) the compiled code
#' applies the same rule with an allowance of its own: the online
#' processors, no more than the affinity mask and the cgroup CPU quota.  A
#' value of `QORLAB_THREADS` set from outside R during a session (with
#' [Sys.setenv()]) is taken as the session's setting at the next
#' `qorlab_threads()`; the compiled code never takes more than its own
#' allowance.
#'
#' A small problem uses fewer threads than that, where waking them would
#' cost more than they save.  The threads are the package's own: they are
#' started by the first part of a call that needs them and kept, asleep,
#' for the next calls (they use no processor and hold no data between
#' calls, so a short call pays for no thread start); they end when the package is unloaded or R exits, and a forked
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
qorlab_threads <- function(threads = NULL, percent = NULL, verbose = FALSE) {
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose))
    fail("`verbose` must be TRUE or FALSE")
  if (!is.null(threads) && !is.null(percent))
    fail("give `threads` or `percent`, not both")
  if (is.null(threads) && is.null(percent)) {
    plan <- thread_plan()
    if (verbose) {
      print_thread_plan(plan)
      return(invisible(plan$count))
    }
    return(plan$count)
  }
  if (!is.null(percent)) {
    if (!is.numeric(percent) || length(percent) != 1L || is.na(percent) ||
        percent != round(percent) || percent < 1 || percent > 100)
      fail("`percent` must be a whole number from 1 to 100")
    choice <- list(percent = as.integer(percent))
  } else if (length(threads) == 1L && is.na(threads) && !is.nan(threads)) {
    choice <- list()
  } else {
    if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
        threads != round(threads) || threads < 0 || threads > 1024)
      fail("`threads` must be a whole number from 0 to 1024, or NA")
    choice <- list(threads = as.integer(threads))
  }
  old <- thread_plan()$count
  thread_state$choice <- choice
  plan <- thread_plan()
  if (!is.null(choice$threads) && choice$threads > plan$allowance)
    message(sprintf(paste("qorlab_threads(): %d threads asked for, but this process may use",
                          "%d processors: calls use %d"),
                    choice$threads, plan$allowance, plan$count))
  if (verbose) print_thread_plan(plan)
  invisible(old)
}

# The thread count of this session, decided here and only here: the C++
# core takes it from QORLAB_THREADS, which thread_plan() writes (the core's
# own rule, from the affinity mask and the cgroup quota, serves hosts
# without R).  `choice` is the session's setting: list() for the default,
# list(threads = n) (0: the whole allowance) or list(percent = p).
# `written` is the value last written to QORLAB_THREADS: a different value
# there was set from outside (before R started, or by Sys.setenv()) and
# becomes the setting.
thread_state <- new.env(parent = emptyenv())
thread_state$choice <- list()
thread_state$written <- NULL

# A setting from the text of QORLAB_THREADS ("4", "0", "50%"; anything
# else: the default).
parse_thread_setting <- function(text) {
  v <- regmatches(text, regexec("^ *([0-9]+)(%?)", text))[[1L]]
  if (length(v) == 0L) return(list())
  n <- suppressWarnings(as.integer(min(as.numeric(v[2L]), 1025)))
  if (nzchar(v[3L])) list(percent = max(1L, min(n, 100L))) else list(threads = n)
}

# The first whole number of a variable ("4", "4,2"), NA when there is none
# or it is 0.
env_count <- function(name) {
  v <- regmatches(Sys.getenv(name), regexec("^ *([0-9]+)", Sys.getenv(name)))[[1L]]
  if (length(v) == 0L) return(NA_integer_)
  n <- suppressWarnings(as.integer(min(as.numeric(v[2L]), 1025)))
  if (n > 0L) n else NA_integer_
}

# The decision and every input to it; writes the count to QORLAB_THREADS.
thread_plan <- function() {
  now <- Sys.getenv("QORLAB_THREADS", unset = NA)
  if (!identical(if (is.na(now)) NULL else now, thread_state$written))
    thread_state$choice <- if (is.na(now)) list() else parse_thread_setting(now)
  choice <- thread_state$choice
  # The processors this process may use, by every rule parallelly knows:
  # the affinity mask (nproc), cgroup CPU sets and quotas (v1 and v2), the
  # option mc.cores, the batch schedulers' variables (Slurm, PBS, SGE, LSF,
  # ...) and _R_CHECK_LIMIT_CORES_.
  allowance <- max(1L, as.integer(parallelly::availableCores()))
  sources <- parallelly::availableCores(which = "all")
  num <- env_count("OMP_NUM_THREADS")
  limit <- env_count("OMP_THREAD_LIMIT")
  n <- if (!is.null(choice$threads)) {
    if (choice$threads == 0L) allowance else choice$threads
  } else if (!is.null(choice$percent)) {
    (allowance * choice$percent) %/% 100L
  } else {
    half <- allowance %/% 2L
    if (!is.na(num)) min(half, num) else half
  }
  n <- max(1L, min(n, allowance))
  if (!is.na(limit)) n <- min(n, limit)
  pid <- Sys.getenv("QORLAB_LOADED_PID")
  forked <- nzchar(pid) && pid != as.character(Sys.getpid())
  if (forked) n <- 1L
  n <- as.integer(n)
  Sys.setenv(QORLAB_THREADS = as.character(n))
  thread_state$written <- as.character(n)
  list(count = n, allowance = allowance, sources = sources, choice = choice,
       omp_num = num, omp_limit = limit, forked = forked)
}

# The processors that the machine's other work leaves free now (Linux:
# online processors less the threads ready to run, this one aside), NA
# where the system does not tell.  A call takes no more threads than these.
spare_processors <- function() {
  load <- tryCatch(readLines("/proc/loadavg", warn = FALSE), error = function(e) "",
                   warning = function(w) "")
  ready <- suppressWarnings(as.integer(sub("^\\S+ \\S+ \\S+ ([0-9]+)/.*$", "\\1", load)))
  procs <- suppressWarnings(parallel::detectCores())
  if (length(ready) != 1L || is.na(ready) || is.na(procs)) return(NA_integer_)
  max(1L, procs - max(0L, ready - 1L))
}

print_thread_plan <- function(plan) {
  shown <- function(x) if (is.na(x)) "unset" else sprintf("\"%s\"", x)
  line <- function(what, value) cat(sprintf("  %-42s %s\n", what, value))
  cat("Threads of a qorlab call\n")
  src <- plan$sources
  labels <- c(system = "processors (detectCores)", nproc = "affinity mask (nproc)",
              cgroups.cpuset = "cgroup CPU set", cgroups.cpuquota = "cgroup v1 CPU quota",
              "cgroups2.cpu.max" = "cgroup v2 CPU quota (cpu.max)",
              mc.cores = "option mc.cores", "_R_CHECK_LIMIT_CORES_" = "_R_CHECK_LIMIT_CORES_")
  for (what in c("system", "nproc", "cgroups.cpuset", "cgroups.cpuquota", "cgroups2.cpu.max"))
    line(labels[[what]], if (what %in% names(src)) format(src[[what]]) else "none")
  for (what in setdiff(names(src), c("system", "nproc", "cgroups.cpuset", "cgroups.cpuquota",
                                     "cgroups2.cpu.max")))
    line(if (what %in% names(labels)) labels[[what]] else what, format(src[[what]]))
  line("allowance (parallelly::availableCores)", plan$allowance)
  for (v in c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS", "_R_CHECK_LIMIT_CORES_", "MC_CORES"))
    line(v, shown(Sys.getenv(v, unset = NA)))
  line("option mc.cores", if (is.null(getOption("mc.cores"))) "unset" else format(getOption("mc.cores")))
  ch <- plan$choice
  line("setting (qorlab_threads, QORLAB_THREADS)",
       if (!is.null(ch$threads) && ch$threads == 0L) "0: the whole allowance"
       else if (!is.null(ch$threads)) ch$threads
       else if (!is.null(ch$percent)) sprintf("%d%% of the allowance", ch$percent)
       else "default: half the allowance")
  line("forked from the loading process", if (plan$forked) "yes: one thread" else "no")
  spare <- spare_processors()
  line("spare processors (the load leaves)", if (is.na(spare)) "not known" else spare)
  cat(sprintf("  => %d thread%s (a call takes no more than the spare processors)\n",
              plan$count, if (plan$count == 1L) "" else "s"))
  invisible(plan)
}
