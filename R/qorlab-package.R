#' qorlab: lower and upper probabilities for future observations
#'
#' Distribution-free lower and upper probabilities for future observations
#' from success/failure, real-valued, right-censored, interval-censored and
#' two-level data.
#'
#' @keywords internal
"_PACKAGE"
