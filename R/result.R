# Result objects: data frames with a class of their own and a one-line
# description of the computation, so that print() can say what the numbers
# are.  Subsetting with `[` keeps the class; the description is kept as an
# attribute and printed only when it is still there.

new_result <- function(df, class, title) {
  attr(df, "qor_title") <- title
  class(df) <- c(class, "qor_result", "data.frame")
  df
}

plain_frame <- function(x) {
  attr(x, "qor_title") <- NULL
  class(x) <- "data.frame"
  x
}

#' Format and print qorlab results
#'
#' Every computation of the package returns a data frame with a class of its
#' own.  `format()` gives the rounded character table that `print()` shows,
#' below a line that says what was computed.  Use [as.data.frame()] to get
#' the plain data frame.
#'
#' @param x a result of one of the package's functions.
#' @param digits number of significant digits shown.
#' @param ... passed on to [format.data.frame()].
#' @return `format()`: a data frame of character columns; `print()`: `x`,
#'   invisibly.
#' @name qorlab-results
#' @keywords internal
NULL

#' @rdname qorlab-results
#' @export
format.qor_result <- function(x, digits = 4L, ...) {
  format.data.frame(plain_frame(x), digits = digits, ...)
}

#' @rdname qorlab-results
#' @export
print.qor_result <- function(x, digits = 4L, ...) {
  title <- attr(x, "qor_title")
  if (!is.null(title))
    cat(title, sep = "\n")
  if (nrow(x) == 0L) {
    cat("<no rows>\n")
  } else {
    print(format(x, digits = digits, ...), row.names = FALSE)
  }
  invisible(x)
}

#' @export
as.data.frame.qor_result <- function(x, ...) plain_frame(x)

# Probabilities plotted against a position (threshold or query point): the
# upper bound solid, the lower dashed, the band between them shaded.
plot_bounds <- function(at, lower, upper, type, xlab, ylab, main, col,
                        legend_at = "topright", ...) {
  keep <- is.finite(at)
  o <- order(at[keep])
  at <- at[keep][o]
  lower <- lower[keep][o]
  upper <- upper[keep][o]
  if (length(at) == 0L) {
    xlim <- c(0, 1)
  } else {
    xlim <- range(at)
    if (diff(xlim) == 0) xlim <- xlim + c(-1, 1)
  }
  graphics::plot(xlim, c(0, 1), type = "n", xlab = xlab, ylab = ylab,
                 main = main, ...)
  if (length(at) > 0L) {
    if (type == "s" && length(at) > 1L) {
      # The band between two step curves: one rectangle per step.
      graphics::rect(at[-length(at)], lower[-length(at)], at[-1L],
                     upper[-length(at)], col = grDevices::adjustcolor(col, 0.15),
                     border = NA)
    } else {
      graphics::segments(at, lower, at, upper,
                         col = grDevices::adjustcolor(col, 0.4), lwd = 3)
    }
    graphics::lines(at, upper, type = type, col = col, lwd = 2, pch = 19, cex = 0.8)
    graphics::lines(at, lower, type = type, col = col, lwd = 2, lty = 2, pch = 19,
                    cex = 0.8)
  }
  graphics::legend(legend_at, legend = c("upper", "lower"), lty = c(1, 2),
                   lwd = 2, col = col, bg = "white", inset = 0.02)
  invisible(NULL)
}
