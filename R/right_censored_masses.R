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
#' that its own position receives.  The masses sum to 1, each within some
#' `2 n eps` of its exact value (a product of at most `n` factors;
#' `eps = .Machine$double.eps`).
#'
#' Tied times are ordered events first, as the Kaplan-Meier estimate orders
#' them: a value censored at an event time is known to lie above it.  So the
#' result does not depend on the order of the rows.  Times start at 0 (the
#' first range does), and negative times are refused.
#'
#' The data can also be given as a `Surv` object of type `"right"` or as a
#' formula `Surv(time, status) ~ terms` with `data`, `subset` and
#' `na.action` as for `survfit()` and `weights` as whole-number counts of
#' identical rows (fractional case weights are refused); terms on
#' the right give one result per stratum, in a [qor_strata] list.
#'
#' @param time observed times (finite, not negative); or a `Surv` object of
#'   type `"right"`; or a formula `Surv(time, status) ~ terms`.
#' @param event event indicator, one per time: `TRUE` (or 1) when the time is
#'   an event, `FALSE` (or 0) when the value is right-censored at that time.
#'   Not given with a `Surv` object or a formula.
#' @param data,subset,weights,na.action for a formula, as in
#'   [survival_bounds()].
#' @return A data frame of class `qor_rc` with `n + 1` rows (one row, from 0
#'   to `Inf` with mass 1, for an empty sample) and columns `start`, `end` and
#'   `mass`.  It has `print` and `format` methods.  With strata: a
#'   [qor_strata] list of such results.
#' @examples
#' # Remission times (weeks) of eight patients; FALSE marks a patient who was
#' # still in remission when last seen.
#' weeks <- c(6, 9, 10, 13, 16, 22, 23, 32)
#' relapse <- c(TRUE, TRUE, FALSE, TRUE, FALSE, TRUE, TRUE, FALSE)
#' m <- right_censored_masses(weeks, relapse)
#' m
#' sum(m$mass)
#'
#' # A censored time tied with an event lies above it, whatever the order.
#' right_censored_masses(c(5, 5, 8), c(FALSE, TRUE, TRUE))
#'
#' library(survival)
#' right_censored_masses(Surv(time, status) ~ 1, data = veteran, subset = celltype == "large")
#' @export
right_censored_masses <- function(time, event, data, subset, weights, na.action) {
  call <- match.call()
  if (inherits(time, "formula"))
    return(fit_formula(call, parent.frame(), "time", "event", if (!missing(event)) event,
                       FALSE, function(y) right_censored_masses(y)))
  refuse_formula_args(call, "time")
  if (inherits(time, "Surv")) {
    if (!missing(event))
      refuse_replaced("event", "in `time`")
    ends <- surv_ends(time, "time", types = "right")
    time <- ends$left
    event <- ends$exact
  }
  time <- as_reals(time, "time")
  event <- as_flags(event, "event")
  same_length(event, "event", time, "time")
  if (any(time < 0))
    fail("`time` must not be negative (first at position ", which(time < 0)[1L],
         "): the ranges start at 0")
  n <- length(time)
  check_sample_memory(n, "time", STAGE_BYTES[["right_censored_masses"]])
  if (n == INT_MAX)
    fail("`time` is too long: at most ", INT_MAX - 1L, " values")
  # Events before censored values at equal times.  The routine orders by
  # value and then by position, so handing it every event ahead of every
  # censored value (a stable partition, O(n)) is enough; rows that tie on
  # both value and status are interchangeable, so the result does not
  # depend on the order of the user's rows.
  o <- c(which(event == 1L), which(event != 1L))
  time <- time[o]
  event <- event[o]
  rows <- n + 1L
  res <- .C(C_qor_rc, n = n, x = time, event = event, row_start = double(rows),
            row_end = double(rows), row_mass = double(rows), NAOK = TRUE)
  check_allocation(res[c("row_start", "row_end", "row_mass")],
                   what = "the right-censored masses")
  new_result(
    plain_data_frame(start = res$row_start, end = res$row_end, mass = res$row_mass),
    "qor_rc",
    sprintf("Ranges and probability masses of %d right-censored values, %d of them events",
            n, sum(event)))
}
