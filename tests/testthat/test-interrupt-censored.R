# A right-censored Turnbull fit, and the survival bounds of a Surv object
# (tie-breaking, mass sharing, placement, mass bounds, then the fit),
# answer a user interrupt (SIGINT) in every phase.  A child R process runs
# the call once to time it, then runs it again several times, each
# interrupted at another share of that time; each interrupt must be
# answered within a generous bound, and the memory of the stopped calls
# must be released (the child's resident set after them stays near the one
# after the first call).  The sample has 20000 observations, or
# QORLAB_INTERRUPT_N of them (by hand, e.g. 100000; each answer's delay is
# then reported).

interrupt_every_phase <- function(call) {
  n <- as.integer(Sys.getenv("QORLAB_INTERRUPT_N", "20000"))
  by_hand <- nzchar(Sys.getenv("QORLAB_INTERRUPT_N"))
  dir <- tempfile("interrupt-censored")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  log <- file.path(dir, "log")
  script <- file.path(dir, "child.R")
  shares <- c(0.05, 0.2, 0.35, 0.5, 0.65, 0.8)
  writeLines(c(
    child_script_head(log),
    "rss <- function() {",
    "  line <- grep('^VmRSS:', readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(gsub('[^0-9]', '', line)) / 1024",
    "}",
    "say('pid', Sys.getpid())",
    "set.seed(23)",
    sprintf("n <- %d", n),
    "t <- rexp(n); cens <- rexp(n, 0.5)",
    "time <- pmin(t, cens)",
    "right <- ifelse(t <= cens, time, Inf)",
    "status <- as.integer(t <= cens)",
    "t0 <- Sys.time()",
    sprintf("fit <- %s", call),
    "say('timed', as.numeric(Sys.time()) - as.numeric(t0), rss())",
    sprintf("for (k in seq_len(%d)) {", length(shares)),
    "  say('start', k, stamp())",
    sprintf("  got <- tryCatch({ %s; 'finished' },", call),
    "                  interrupt = function(e) 'interrupted')",
    "  say(got, k, stamp())",
    "  # The parent may have sent its signal just as the fit finished: wait",
    "  # for its go-ahead where a late SIGINT is taken, not at the top level.",
    "  ack <- paste0(log, '.ack', k)",
    "  while (!isTRUE(tryCatch({ Sys.sleep(0.02); file.exists(ack) },",
    "                         interrupt = function(e) FALSE))) {}",
    "}",
    "gc()",
    "say('rss', rss())"
  ), script)

  r <- file.path(R.home("bin"), "R")
  cmd <- paste(shQuote(r), "--vanilla --slave -f", shQuote(script), "> /dev/null 2>&1;",
               "echo status $? >>", shQuote(log))
  # Started from a forked copy of this process that waits for it (see
  # test-interrupt.R).
  parallel::mcparallel(system2("sh", c("-c", shQuote(cmd)), env = "OMP_NUM_THREADS=2"),
                       detached = TRUE)

  child <- child_log(log)
  lines <- child$lines
  wait_for <- child$wait_for
  field <- function(line, j) as.numeric(strsplit(line, " ")[[1]][j])

  timed <- wait_for("^timed ", 600)
  expect_false(is.na(timed), label = "the first fit finished")
  if (is.na(timed)) return()
  seconds <- field(timed, 2)
  rss_fit <- field(timed, 3)
  pid <- as.integer(strsplit(wait_for("^pid ", 1), " ")[[1]][2])
  expect_false(is.na(pid), label = "the child said its pid")
  if (is.na(pid)) return()
  on.exit(if (!any(startsWith(lines(), "status"))) tools::pskill(pid, tools::SIGKILL),
          add = TRUE, after = FALSE)

  stopped <- 0
  for (k in seq_along(shares)) {
    start <- wait_for(paste0("^start ", k, " "), 60)
    expect_false(is.na(start), label = paste("fit", k, "began"))
    if (is.na(start)) return()
    # At this share of the uninterrupted call's time after it began.
    wait <- field(start, 3) + shares[k] * seconds - as.numeric(Sys.time())
    if (wait > 0) Sys.sleep(wait)
    sent <- as.numeric(Sys.time())
    tools::pskill(pid, tools::SIGINT)
    got <- wait_for(paste0("^(interrupted|finished) ", k, " "), 30 + seconds)
    expect_false(is.na(got), label = paste("fit", k, "returned"))
    if (is.na(got)) return()
    # Then the go-ahead for the next fit; a signal that came too late for
    # this one is taken by the child while it waits for it.
    Sys.sleep(0.1)
    file.create(paste0(log, ".ack", k))
    # A fit that ended before the signal arrived is no failure (a late
    # share may come after it when the machine is loaded).
    if (startsWith(got, "interrupted")) {
      stopped <- stopped + 1
      delay <- field(got, 3) - sent
      expect_lt(delay, 1.5, label = sprintf("%s: seconds from SIGINT at %.0f%% to the interrupt",
                                            call, 100 * shares[k]))
      if (by_hand)
        message(sprintf("n = %d, %s (%.1f s): SIGINT at %.0f%% answered in %.3f s", n, call,
                        seconds, 100 * shares[k], delay))
    }
  }
  expect_gte(stopped, 3)
  rss_line <- wait_for("^rss ", 60)
  expect_false(is.na(rss_line), label = "the session went on")
  if (!is.na(rss_line))
    expect_lt(field(rss_line, 2), rss_fit + 100, label = "resident MB after the stopped fits")
  expect_identical(wait_for("^status ", 60), "status 0")
}

test_that("a right-censored fit answers an interrupt in every phase", {
  skip_on_os("windows")
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QORLAB_VALGRIND_CHILD")), "too slow under memcheck")
  interrupt_every_phase("turnbull(time, right)")
})

test_that("survival bounds of a Surv object answer an interrupt in every phase", {
  skip_on_os("windows")
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QORLAB_VALGRIND_CHILD")), "too slow under memcheck")
  interrupt_every_phase("survival_bounds(survival::Surv(time, status))")
})
