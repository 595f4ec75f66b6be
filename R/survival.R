#' Lower and upper survival probabilities for interval-censored data
#'
#' From an interval-censored sample, computes for each query point `q` a lower
#' and an upper probability that a further observation lies strictly beyond
#' `q`, without assuming a distribution.  Each observation is an interval
#' `[left, right]` known to hold its value, `right = Inf` for a value known
#' only to lie above `left` and `left == right` for a value known exactly.
#'
#' The sample runs through the four stages of the interval pipeline
#' ([untie_intervals()] with tolerance `1e-9`, [share_mass()],
#' [place_mass()], [mass_bounds()] with non-strict counting) and through
#' [turnbull()] on the tie-broken sample.  With `n` observations and the
#' Turnbull masses `TL` of candidates whose left end lies beyond `q` and `TR`
#' of those whose right end does, the Turnbull bounds are
#' `tb_lower = TL n/(n + 1)` and `tb_upper = (TR n + 1)/(n + 1)`.  The lower
#' survival probability is the smaller of `lower_mass` and `tb_lower`, the
#' upper one the larger of `upper_mass` and `tb_upper`.  A pair of bounds
#' from counting the tie-broken ends beyond `q` is reported as well but
#' takes no part in the combination.
#'
#' With no data the bounds are 0 and 1.  A query point of `NA` or `NaN` lies
#' below nothing: the Turnbull and count bounds are 0 and `1/(n + 1)` there.
#'
#' @param left left ends of the intervals (finite).
#' @param right right ends (finite, or `Inf` for an interval unbounded above);
#'   defaults to `left`.  Must not be below `left`.
#' @param exact `TRUE` for an observation known exactly; defaults to
#'   `left == right`.
#' @param query query points, in any order; by default the distinct finite
#'   ends of the data.
#' @param step tie step of [untie_intervals()]; 0 chooses it automatically.
#' @param close_right `TRUE` to let an interval contain the exact
#'   observations tied with its right end (see [untie_intervals()]).
#' @return A data frame of class `qor_survival`, one row per query point, with
#'   columns `query`, `surv_lower`, `surv_upper` and the eight components
#'   they are built from: `lower_mass`, `upper_mass` (the pipeline's masses
#'   beyond the query point), `tb_lower`, `tb_upper` (the rescaled Turnbull
#'   bounds), `count_lower`, `count_upper` (the bounds from counting ends) and
#'   `tb_beyond_left`, `tb_beyond_right` (the Turnbull masses `TL` and `TR`).
#'   Printing shows the first three columns; `print(x, components = TRUE)`
#'   shows all.  There is a `plot` method.
#' @seealso [plot.qor_survival()], [turnbull()], [twolevel_bounds()].
#' @examples
#' # Months to infection, known only to lie between the last negative and
#' # the first positive clinic visit; Inf where no visit was positive.
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' sb <- survival_bounds(last_neg, first_pos, query = c(0, 3, 6, 9, 12))
#' sb
#' print(sb, components = TRUE)
#'
#' # By default the query points are the distinct finite ends.
#' plot(survival_bounds(last_neg, first_pos), xlab = "months")
#' @export
survival_bounds <- function(left, right = left, exact = left == right,
                            query = sort(unique(c(left, right[is.finite(right)]))),
                            step = 0, close_right = FALSE) {
  ends <- as_intervals(left, right)
  left <- ends$left
  right <- ends$right
  exact <- as_exact(exact, left, right)
  query <- as_reals(query, "query", inf = "both", nan = TRUE)
  step <- as_real(step, "step", lower = 0)
  close_right <- as_flag(close_right, "close_right")
  n <- length(left)
  check_rows_fit(n, "left")
  q <- length(query)
  res <- .C(C_qor_bounds, n = n, left = left, right = right, exact = exact,
            step = step, close_right = close_right, n_query = q, query = query,
            surv_lower = double(q), surv_upper = double(q),
            lower_mass = double(q), upper_mass = double(q),
            tb_lower = double(q), tb_upper = double(q),
            count_lower = double(q), count_upper = double(q),
            tb_beyond_left = double(q), tb_beyond_right = double(q),
            NAOK = TRUE)
  out <- res[c("surv_lower", "surv_upper", "lower_mass", "upper_mass",
               "tb_lower", "tb_upper", "count_lower", "count_upper",
               "tb_beyond_left", "tb_beyond_right")]
  check_allocation(out, what = "the survival bounds")
  new_result(
    data.frame(query = query, out),
    "qor_survival",
    sprintf("Probability of a value beyond the query point, from %d observations, %d of them exact",
            n, sum(exact)))
}

#' @rdname qorlab-results
#' @param components for [survival_bounds()] results: `TRUE` to show all ten
#'   columns, `FALSE` (the default) for the query points and the two
#'   combined bounds only.
#' @export
format.qor_survival <- function(x, digits = 4L, components = FALSE, ...) {
  df <- plain_frame(x)
  if (!components)
    df <- df[intersect(c("query", "surv_lower", "surv_upper"), names(df))]
  format.data.frame(df, digits = digits, ...)
}

#' @rdname qorlab-results
#' @export
print.qor_survival <- function(x, digits = 4L, components = FALSE, ...) {
  NextMethod(digits = digits, components = components)
  hidden <- setdiff(names(x), c("query", "surv_lower", "surv_upper"))
  if (!components && length(hidden) > 0L)
    cat(sprintf("(%d component columns not shown: print(x, components = TRUE))\n",
                length(hidden)))
  invisible(x)
}

#' Plot lower and upper survival probabilities
#'
#' Draws the lower and upper survival probabilities of a
#' [survival_bounds()] result as step curves over the finite query points, in
#' increasing order, with the band between them shaded.
#'
#' @param x a result of [survival_bounds()].
#' @param xlab,ylab,main axis labels and title.
#' @param col colour of the bounds.
#' @param ... further graphical parameters passed to [plot.default()].
#' @return `NULL`, invisibly.
#' @examples
#' # Months to infection, known only to lie between the last negative and
#' # the first positive clinic visit; Inf where no visit was positive.
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' plot(survival_bounds(last_neg, first_pos, query = seq(0, 15, by = 0.5)),
#'      xlab = "months")
#' @export
plot.qor_survival <- function(x, xlab = "query point", ylab = "survival probability",
                              main = "Survival bounds", col = "firebrick3", ...) {
  plot_bounds(x$query, x$surv_lower, x$surv_upper, type = "s", xlab = xlab,
              ylab = ylab, main = main, col = col, ...)
}
