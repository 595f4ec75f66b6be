# bench-child.R -- one timed call in a fresh R process, for the R benchmarks.
#
# measure_in_child(setup, call) writes a script of the lines `setup` (which
# build the call's data), then times the expression `call` (a string) and
# reads the peak growth of the process's resident set during it, from
# /proc/self/status after clearing the high-water mark through
# /proc/self/clear_refs (Linux; NA elsewhere).  It runs the script with
# Rscript and returns c(elapsed seconds, peak MB).
measure_in_child <- function(setup, call) {
  code <- c(
    setup,
    "status <- function(key) {",
    "  line <- grep(paste0('^', key, ':'), readLines('/proc/self/status'), value = TRUE)",
    "  if (length(line) == 0) NA else as.numeric(gsub('[^0-9]', '', line)) / 1024",
    "}",
    "gc(FALSE)",
    "before <- status('VmRSS')",
    "reset <- tryCatch({ writeLines('5', '/proc/self/clear_refs'); TRUE }, error = function(e) FALSE)",
    sprintf("s <- system.time(%s)[['elapsed']]", call),
    "peak <- if (reset) status('VmHWM') - before else NA",
    "cat(s, peak, '\\n')")
  file <- tempfile(fileext = ".R")
  on.exit(unlink(file))
  writeLines(code, file)
  out <- system2(file.path(R.home("bin"), "Rscript"), file, stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}
