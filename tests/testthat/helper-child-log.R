# Reading the log that a child R process of a test writes, line by line.
# child_log(path)$wait_for(pattern, seconds) returns the first line that
# matches, or NA once the child has ended (a line "status ...") or the
# seconds are over; $lines() all lines so far.
child_log <- function(path) {
  lines <- function() if (file.exists(path)) readLines(path, warn = FALSE) else character()
  wait_for <- function(pattern, seconds) {
    deadline <- Sys.time() + seconds
    while (Sys.time() < deadline) {
      # One read per look: a line written between two reads must not be
      # taken for the end of the child without being matched.
      now <- lines()
      hit <- grep(pattern, now, value = TRUE)
      if (length(hit) > 0) return(hit[1])
      if (any(startsWith(now, "status"))) break
      Sys.sleep(0.02)
    }
    NA_character_
  }
  list(lines = lines, wait_for = wait_for)
}

# The first lines of a child's script: the installed qorlab, and say() and
# stamp() to write time-stamped lines to the log at `path`.
child_script_head <- function(path) {
  c(sprintf("library(qorlab, lib.loc = %s)", deparse(dirname(system.file(package = "qorlab")))),
    sprintf("log <- %s", deparse(path)),
    "say <- function(...) cat(..., '\\n', file = log, append = TRUE)",
    "stamp <- function() format(as.numeric(Sys.time()), digits = 15)")
}
