# The suite runs on at most 2 threads, as R CMD check asks of a package;
# the thread count is read from the environment at every call.  The limit
# stays set for the rest of the R process that runs the suite.
local({
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT")))
  if (is.na(limit) || limit < 1L || limit > 2L)
    Sys.setenv(OMP_THREAD_LIMIT = "2")
})
