# The progress line of a long call (options(qorlab.progress), on by
# default in interactive sessions only).  A child R process runs a call
# that would take minutes (mass sharing on 10^5 nested intervals) with its
# error stream in a file; the test interrupts the call once the line has
# shown or, where none is to come, 3 s into it (the line comes at 2 s), and
# reads the stream: one line, rewritten in place and blanked out when the
# interrupt ends the call, or nothing at all.

test_that("a long call shows one progress line when asked, and nothing otherwise", {
  skip_on_os("windows")
  skip_on_cran()

  cases <- list(
    list(name = "option TRUE, Rscript", option = "TRUE", interactive = FALSE, line = TRUE),
    list(name = "option FALSE, interactive", option = "FALSE", interactive = TRUE, line = FALSE),
    list(name = "default, Rscript", option = NULL, interactive = FALSE, line = FALSE),
    list(name = "default, interactive", option = NULL, interactive = TRUE, line = TRUE)
  )
  dir <- tempfile("progress")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  r <- file.path(R.home("bin"), "R")

  for (k in seq_along(cases)) {
    case <- cases[[k]]
    log <- file.path(dir, paste0("log", k))
    err <- file.path(dir, paste0("err", k))
    script <- file.path(dir, paste0("child", k, ".R"))
    writeLines(c(
      child_script_head(log),
      if (!is.null(case$option)) sprintf("options(qorlab.progress = %s)", case$option),
      "say('pid', Sys.getpid(), interactive())",
      "nest <- 1e5",
      "say('start')",
      "got <- tryCatch({ suppressMessages(share_mass(-seq_len(nest), seq_len(nest))); 'finished' },",
      "                interrupt = function(e) 'interrupted')",
      "say(got)"
    ), script)
    input <- if (case$interactive) paste("--interactive <", shQuote(script)) else
      paste("-f", shQuote(script))
    cmd <- paste(shQuote(r), "--vanilla --no-echo", input, "> /dev/null 2>", shQuote(err), ";",
                 "echo status $? >>", shQuote(log))
    # Started from a forked copy of this process that waits for it (see
    # test-interrupt.R: a background command would ignore SIGINT).
    parallel::mcparallel(system2("sh", c("-c", shQuote(cmd)), env = "OMP_NUM_THREADS=1"),
                         detached = TRUE)
    child <- child_log(log)

    pid_line <- child$wait_for("^pid ", 60)
    expect_false(is.na(pid_line), label = paste(case$name, ": the child started"))
    if (is.na(pid_line)) next
    fields <- strsplit(pid_line, " ")[[1]]
    pid <- as.integer(fields[2])
    expect_identical(fields[3], if (case$interactive) "TRUE" else "FALSE", label = case$name)
    expect_false(is.na(child$wait_for("^start", 30)), label = paste(case$name, ": the call began"))
    stream <- function() {
      if (!file.exists(err)) return("")
      size <- file.size(err)
      if (size == 0) "" else readChar(err, size, useBytes = TRUE)
    }
    if (case$line) {
      deadline <- Sys.time() + 60
      while (!grepl("qorlab [0-9]+ s: mass sharing", stream()) && Sys.time() < deadline)
        Sys.sleep(0.05)
    } else {
      Sys.sleep(3)
    }
    tools::pskill(pid, tools::SIGINT)
    got <- child$wait_for("^(interrupted|finished)", 30)
    if (is.na(got)) tools::pskill(pid, tools::SIGKILL)
    expect_match(got, "^interrupted", label = paste(case$name, ": the call ran until interrupted"))
    expect_identical(child$wait_for("^status ", 60), "status 0", label = case$name)

    text <- stream()
    if (case$line) {
      # Rewritten in place (carriage returns, no newline), then blanked out.
      expect_match(text, "^\rqorlab [0-9]+ s: mass sharing", label = case$name)
      expect_false(grepl("\n", text), label = paste(case$name, ": a newline"))
      parts <- strsplit(text, "\r", fixed = TRUE)[[1]]
      expect_match(parts[length(parts)], "^ +$", label = paste(case$name, ": the end"))
      expect_true(endsWith(text, "\r"), label = paste(case$name, ": the end"))
    } else {
      expect_identical(text, "", label = case$name)
    }
  }
})
