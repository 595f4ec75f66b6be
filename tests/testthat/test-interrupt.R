# A user interrupt (SIGINT, as Ctrl-C sends it) stops a long call within
# about a second, R signals its ordinary interrupt condition, and the
# session goes on.  The calls run in a child R process that this test
# interrupts once in each of them; unstopped, each would take seconds to
# minutes:
#   survival_bounds(), mass_bounds()   many query points, each summing all
#                                      placement rows
#   bernoulli_bounds(), future_bounds(),
#   twolevel_bounds()                  tail sums of some 10^9 terms (a huge
#                                      `future`, small data)
#   share_mass(), survival_bounds()    10^5 nested intervals: mass sharing
#   on nested intervals                compares every pair
#   place_mass(), untie_intervals()    10^7 (3 x 10^6) tied intervals:
#                                      sorts, which poll between their pieces
#
# Under `make valgrind` (QORLAB_VALGRIND_CHILD holds the valgrind command)
# the child runs under memcheck too, so that the interrupted calls are
# checked for leaks and memory errors; the child's exit status carries the
# verdict.

test_that("an interrupt stops a long call and the session goes on", {
  skip_on_os("windows")
  skip_on_cran()

  names <- c("survival_bounds", "mass_bounds", "bernoulli_bounds", "future_bounds",
             "twolevel_bounds", "share_mass", "survival_bounds, nested", "place_mass",
             "untie_intervals")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  log <- file.path(dir, "log")
  script <- file.path(dir, "child.R")
  writeLines(c(
    child_script_head(log),
    "n <- 10000",
    "left <- seq_len(n) / n",
    "right <- 2 + seq_len(n) / n",
    "q <- rep(-Inf, 4e5)",
    "rows <- place_mass(left, right, share_mass(left, right)$mass)",
    "nest <- 1e5",
    "big <- 1e7",
    "set.seed(5)",
    "tied_left <- floor(runif(big, 0, 1e6)) / 4",
    "tied_right <- tied_left + sample(0:8, big, TRUE) / 4",
    "tied_mass <- rep(1 / (big + 1), big + 1)",
    "few <- seq_len(3e6)",
    "calls <- list(function() survival_bounds(left, right, query = q),",
    "              function() mass_bounds(rows, rep(-Inf, 1e6)),",
    "              function() bernoulli_bounds(5e8, 1e9, 1e9, r = c(1, 5e8)),",
    "              function() future_bounds(1:3, future = 2e8, r = 1, x = 1:10),",
    "              function() twolevel_bounds(c(6.22e-76, 8.91e-76), c(6.22e-76, Inf),",
    "                                         future = 2^31 - 1, r = 2),",
    "              function() share_mass(-seq_len(nest), seq_len(nest)),",
    "              function() survival_bounds(nest - seq_len(nest), nest + seq_len(nest),",
    "                                         query = nest),",
    "              function() place_mass(tied_left, tied_right, tied_mass),",
    "              function() untie_intervals(tied_left[few], tied_right[few]))",
    sprintf("stopifnot(length(calls) == %d)", length(names)),
    "say('pid', Sys.getpid())",
    "for (k in seq_along(calls)) {",
    "  say('start', k)",
    "  got <- tryCatch({ calls[[k]](); 'finished' },",
    "                  interrupt = function(e) 'interrupted')",
    "  say(got, k, stamp())",
    "}",
    "say('alive', sum(survival_bounds(c(1, 2, 3))$surv_upper))"
  ), script)

  valgrind <- Sys.getenv("QORLAB_VALGRIND_CHILD")
  r <- file.path(R.home("bin"), "R")
  cmd <- paste(shQuote(r), if (nzchar(valgrind)) paste("-d", shQuote(valgrind)),
               "--vanilla --slave -f", shQuote(script), "> /dev/null 2>&1;",
               "echo status $? >>", shQuote(log))
  # Started from a forked copy of this process that waits for it: a command
  # that R starts in the background (wait = FALSE) inherits SIGINT ignored
  # from the shell, and under memcheck R cannot take it back.
  parallel::mcparallel(system2("sh", c("-c", shQuote(cmd)), env = "OMP_NUM_THREADS=1"),
                       detached = TRUE)
  slow <- if (nzchar(valgrind)) 60 else 1

  child <- child_log(log)
  lines <- child$lines
  wait_for <- child$wait_for

  pid_line <- wait_for("^pid ", 60 * slow)
  expect_false(is.na(pid_line), label = "the child started")
  if (is.na(pid_line)) return()
  pid <- as.integer(strsplit(pid_line, " ")[[1]][2])
  # A child that outlives a failed test is ended (by its own pid).
  on.exit(if (!any(startsWith(lines(), "status"))) tools::pskill(pid, tools::SIGKILL),
          add = TRUE, after = FALSE)

  for (k in seq_along(names)) {
    expect_false(is.na(wait_for(paste0("^start ", k, " "), 30 * slow)),
                 label = paste(names[k], "began"))
    Sys.sleep(0.5 * slow)   # well inside the call, which runs for seconds
    sent <- as.numeric(Sys.time())
    tools::pskill(pid, tools::SIGINT)
    got <- wait_for(paste0("^(interrupted|finished) ", k, " "), 10 * slow)
    expect_match(got, paste0("^interrupted ", k, " "), label = names[k])
    if (is.na(got)) return()
    delay <- as.numeric(strsplit(got, " ")[[1]][3]) - sent
    expect_lt(delay, 1.5 * slow, label = paste("seconds from SIGINT to the interrupt of", names[k]))
  }
  expect_false(is.na(wait_for("^alive ", 30 * slow)), label = "the session went on")
  status <- wait_for("^status ", 120 * slow)
  expect_identical(status, "status 0")
})
