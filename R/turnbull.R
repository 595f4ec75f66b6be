#' Turnbull's nonparametric maximum-likelihood estimate
#'
#' Estimates the distribution behind an interval-censored sample without
#' assuming its form: the candidate intervals on which the estimate may put
#' probability (Turnbull's innermost intervals, each a left end followed by a
#' right end with no other end in between) and the mass on each.
#'
#' The masses are found by a short run of Turnbull's self-consistency (EM)
#' updates from equal masses, followed by Newton steps over an active set of
#' candidates, which sets the masses of candidates that do not raise the
#' likelihood exactly to 0.  When the Newton refinement cannot proceed, the
#' EM updates continue instead, for at most `max_iter` updates and until the
#' largest change of a mass is below `tol`.
#'
#' @param left left ends of the intervals (finite).
#' @param right right ends (finite, or `Inf` for an interval unbounded
#'   above); defaults to `left`, exact data.  Must not be below `left`.
#' @param max_iter iteration limit of the EM updates; 0 runs none, so the
#'   Newton refinement starts from equal masses.
#' @param tol convergence threshold of the EM updates that run when the
#'   Newton refinement fails.
#' @return A data frame of class `qor_turnbull`, one row per candidate
#'   interval in increasing order, with columns `left`, `right` (`Inf` for an
#'   unbounded interval) and `mass`; the masses sum to 1.  An empty sample
#'   gives no rows.  It has `print`, `format` and `plot` methods.
#' @seealso [plot.qor_turnbull()], [survival_bounds()].
#' @examples
#' # Months to infection, known only to lie between the last negative and
#' # the first positive clinic visit; Inf where no visit was positive.
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' tb <- turnbull(last_neg, first_pos)
#' tb
#' plot(tb)
#' @export
turnbull <- function(left, right = left, max_iter = 20000L, tol = 1e-13) {
  ends <- as_intervals(left, right)
  left <- ends$left
  right <- ends$right
  max_iter <- as_count(max_iter, "max_iter")
  tol <- as_real(tol, "tol", lower = 0)
  n <- length(left)
  res <- .C(C_qor_turnbull, n = n, left = left, right = right,
            max_iter = max_iter, em_tol = tol, n_tb = 0L, tb_left = double(n),
            tb_right = double(n), tb_mass = double(n), NAOK = TRUE)
  k <- seq_len(max(res$n_tb, 0L))
  check_allocation(list(res$tb_left[k], res$tb_right[k], res$tb_mass[k]),
                   counts = res$n_tb, what = "the Turnbull estimate")
  tb <- new_result(
    data.frame(left = res$tb_left[k], right = res$tb_right[k], mass = res$tb_mass[k]),
    "qor_turnbull",
    sprintf("Turnbull estimate from %d intervals: %d candidate intervals", n, length(k)))
  # The ends as the routine read them, for logLik(), summary() and predict().
  attr(tb, "observations") <- data.frame(left = left, right = right)
  attr(tb, "closed") <- "both"
  tb
}

#' Plot the Turnbull masses over their intervals
#'
#' Draws each candidate interval of a [turnbull()] result as a bar of height
#' equal to its mass, spanning the interval; an interval that is a single
#' point is drawn as a vertical line with a dot, and an interval unbounded
#' above as a bar that runs to the right edge of the plot with an arrow.
#'
#' @param x a result of [turnbull()].
#' @param xlab,ylab,main axis labels and title.
#' @param col colour of the bars.
#' @param ... further graphical parameters passed to [plot.default()].
#' @return `NULL`, invisibly.
#' @examples
#' # Months to infection, known only to lie between the last negative and
#' # the first positive clinic visit; Inf where no visit was positive.
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' plot(turnbull(last_neg, first_pos), xlab = "months")
#' @export
plot.qor_turnbull <- function(x, xlab = "value", ylab = "mass",
                              main = "Turnbull estimate", col = "seagreen4", ...) {
  left <- x$left
  right <- x$right
  mass <- x$mass
  ends <- c(left, right[is.finite(right)])
  if (length(ends) == 0L) ends <- c(0, 1)
  xlim <- range(ends)
  width <- diff(xlim)
  if (width == 0) width <- max(1, abs(xlim[1L]))
  unbounded <- !is.finite(right)
  if (any(unbounded)) xlim[2L] <- xlim[2L] + 0.25 * width
  xlim <- xlim + c(-0.04, 0.04) * width
  top <- if (length(mass) > 0L) max(mass) else 1
  graphics::plot(xlim, c(0, top * 1.08), type = "n", xaxs = "i", yaxs = "i",
                 xlab = xlab, ylab = ylab, main = main, ...)
  edge <- graphics::par("usr")[2L]
  point <- is.finite(right) & right == left
  bar <- !point
  if (any(bar)) {
    r <- ifelse(unbounded, edge, right)
    graphics::rect(left[bar], 0, r[bar], mass[bar],
                   col = grDevices::adjustcolor(col, 0.35), border = col)
  }
  if (any(unbounded)) {
    y <- mass[unbounded] / 2
    graphics::arrows(edge - 0.12 * width, y, edge, y, length = 0.08, col = col)
  }
  if (any(point)) {
    graphics::segments(left[point], 0, left[point], mass[point], col = col, lwd = 2)
    graphics::points(left[point], mass[point], pch = 19, col = col)
  }
  invisible(NULL)
}
