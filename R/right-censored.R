#' Probability masses of a right-censored sample
#'
#' Orders a right-censored sample and returns `n + 1` ranges, each with a
#' probability mass: the first runs from 0 to the smallest event time, and the
#' one for the `k`-th smallest time runs from it to the next event time that
#' follows it in the order (`Inf` when none follows).
#'
#' Every range starts with mass `1/(n + 1)`.  A censored time passes its
#' mass on in equal parts to the positions above it, so each range is
#' scaled up by `(n - p + 2)/(n - p + 1)` for every censored time at an
#' earlier position `p`, and a censored time's own range keeps only the part
#' that its own position receives.  The masses sum to 1.  Tied times keep
#' the order in which they are given.
#'
#' @param time observed times (finite; a negative value is ordered like any
#'   other).
#' @param event event indicator, one per time: `TRUE` (or 1) when the time is
#'   an event, `FALSE` (or 0) when the value is right-censored at that time.
#' @return A data frame of class `qor_rc` with `n + 1` rows (one row, from 0
#'   to `Inf` with mass 1, for an empty sample) and columns `start`, `end` and
#'   `mass`.  It has `print` and `format` methods.
#' @examples
#' # Remission times (weeks) of eight patients; FALSE marks a patient who was
#' # still in remission when last seen.
#' weeks <- c(6, 9, 10, 13, 16, 22, 23, 32)
#' relapse <- c(TRUE, TRUE, FALSE, TRUE, FALSE, TRUE, TRUE, FALSE)
#' m <- right_censored_masses(weeks, relapse)
#' m
#' sum(m$mass)
#' @export
right_censored_masses <- function(time, event) {
  time <- as_reals(time, "time")
  event <- as_flags(event, "event")
  same_length(event, "event", time, "time")
  n <- length(time)
  if (n == INT_MAX)
    fail("`time` is too long: at most ", INT_MAX - 1L, " values")
  rows <- n + 1L
  res <- .C(C_qor_rc, n = n, x = time, event = event, row_start = double(rows),
            row_end = double(rows), row_mass = double(rows), NAOK = TRUE)
  check_allocation(res[c("row_start", "row_end", "row_mass")],
                   what = "the right-censored masses")
  new_result(
    data.frame(start = res$row_start, end = res$row_end, mass = res$row_mass),
    "qor_rc",
    sprintf("Ranges and probability masses of %d right-censored values, %d of them events",
            n, sum(event)))
}
