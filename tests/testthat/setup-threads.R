# The suite runs on at most 2 threads, as R CMD check asks of a package;
# the thread count is read from the environment at every call.
local({
  old <- Sys.getenv("OMP_THREAD_LIMIT", unset = NA)
  limit <- suppressWarnings(as.integer(old))
  if (is.na(limit) || limit < 1L || limit > 2L) {
    Sys.setenv(OMP_THREAD_LIMIT = "2")
    withr::defer(
      if (is.na(old)) Sys.unsetenv("OMP_THREAD_LIMIT") else Sys.setenv(OMP_THREAD_LIMIT = old),
      envir = testthat::teardown_env()
    )
  }
})
