# The four stages of the interval-censored pipeline, one exported function
# each.  survival_bounds() runs them all (with tie-breaking tolerance 1e-9
# and non-strict cumulative bounds); these functions let a user run and
# inspect each stage by itself.

# The masses of a mass vector add up to 1 only up to the rounding of their
# sums.
MASS_TOL <- 1e-9

#' Break ties in an interval-censored sample
#'
#' First stage of the interval-censored pipeline behind [survival_bounds()]:
#' returns a sample in which every left end is distinct and every tie between
#' ends is resolved.  Ends within a relative tolerance `tol` of each other
#' are first snapped to one common value; the left ends are then spread
#' apart by multiples of a small step, in an order that puts exact
#' observations first and wider intervals before narrower ones.
#'
#' With the automatic step (`step = 0`) the rules mean: an interval does not
#' contain an exact observation at its left end; it contains one at its right
#' end only when `close_right = TRUE`; intervals that share a left end become
#' nested; and an interval whose ends snap together becomes a point (its
#' exact flag stays `FALSE`).
#'
#' @param left left ends of the intervals (finite); or a `Surv` object, read
#'   as in [survival_bounds()].
#' @param right right ends (finite, or `Inf` for an interval unbounded above);
#'   defaults to `left`.  Must not be below `left`.
#' @param exact `TRUE` for an observation known exactly (its `left` and
#'   `right` are equal); defaults to `left == right`.
#' @param step tie step; 0 chooses it from the smallest gap between distinct
#'   ends, small enough that no shift reaches the next distinct value.  A
#'   positive step is used as it is, with a warning when it moves a left end
#'   above its right end.
#' @param close_right `TRUE` to move a right end just above the exact
#'   observations tied with it, so that the interval contains them.
#' @param tol merging tolerance, relative to the largest absolute end; by
#'   default `1e-9`.
#' @return A data frame with columns `left`, `right` and `exact`, one row
#'   per observation in the order given.  A warning says when the result
#'   breaks one of the rules above: a left end moved above its right end (a
#'   `step` larger than the gaps between ends), or tied left ends that the
#'   step could not separate (a step below the spacing of the doubles at the
#'   data's values, as for subnormal values or a tiny `step`).
#' @seealso [share_mass()], the next stage.
#' @examples
#' # Months to infection, known only to lie between the last negative and
#' # the first positive clinic visit; Inf where no visit was positive.
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' untie_intervals(last_neg, first_pos)
#'
#' # The full pipeline:
#' u <- untie_intervals(last_neg, first_pos)
#' m <- share_mass(u$left, u$right, u$exact)
#' p <- place_mass(u$left, u$right, m$mass)
#' mass_bounds(p, query = c(0, 3, 6, 9, 12))
#' @export
untie_intervals <- function(left, right = left, exact = left == right, step = 0,
                            close_right = FALSE, tol = UNTIE_TOL) {
  ends <- interval_data(left, right, exact, !missing(right), !missing(exact))
  left <- ends$left
  right <- ends$right
  exact <- ends$exact
  check_stage_cost("untie_intervals", length(left))
  step <- as_real(step, "step", lower = 0)
  close_right <- as_flag(close_right, "close_right")
  tol <- as_real(tol, "tol", lower = 0)
  out <- untie_warned(left, right, exact, step, close_right, tol)
  attr(out, "merged") <- NULL
  out
}

# Tie-breaking of validated ends (exact and close_right as 0/1), with the
# warnings when it altered the data beyond its rules.  `positions` are the
# rows' positions in the caller's data, which the warnings name.
untie_warned <- function(left, right, exact, step, close_right, tol,
                         positions = seq_along(left)) {
  merged <- warn_merged_ends(left, right, tol)
  n <- length(left)
  res <- .C(C_qor_untie, n = n, left = left, right = right, exact = exact,
            step = step, close_right = close_right, tol = tol,
            untied_left = double(n), untied_right = double(n), NAOK = TRUE)
  check_allocation(res[c("untied_left", "untied_right")], what = "tie-breaking")
  warn_untie(res, step, positions)
  structure(data.frame(left = res$untied_left, right = res$untied_right,
                       exact = as.logical(exact)), merged = merged)
}

# Tie-breaking alters the data by design; a warning says when the result
# breaks its rules: a left end moved above its right end (only a positive
# `step` larger than the gaps between ends does that: the automatic step
# stays below a 64th of the smallest gap), or left ends that stay tied (the
# step, or its multiples, vanish in the rounding of the values they are
# added to: subnormal data, a tiny `step`, or a huge sample whose smallest
# gap is close to the spacing of the doubles).
warn_untie <- function(res, step, positions) {
  past <- sort(positions[res$untied_left > res$untied_right])
  if (length(past) > 0L)
    warning(sprintf(paste0("`step` = %s moved the left end above the right end of %d interval%s ",
                           "(first at position %d); a step below the smallest gap between ends, ",
                           "or step = 0, keeps every interval in order"),
                    format(step, digits = 15L), length(past), if (length(past) > 1L) "s" else "",
                    past[1L]), call. = FALSE)
  tied <- duplicated(res$untied_left) | duplicated(res$untied_left, fromLast = TRUE)
  if (any(tied))
    warning(sprintf(paste0("tie-breaking could not separate the left ends of %d observations ",
                           "(first at position %d): %s is lost in the rounding of values of this size"),
                    sum(tied), min(positions[tied]),
                    if (step > 0) sprintf("`step` = %s", format(step, digits = 15L))
                    else "the automatic step (a 64th of the smallest gap over n + 2)"),
            call. = FALSE)
  invisible(res)
}

# The tie-breaking stage of survival_bounds(), with the merging tolerance
# UNTIE_TOL, on its rows `obs` (in the pipeline's row order; `positions`
# their places in the user's data): the untied ends that the later stages
# and the convergence check of the Turnbull component read, with the
# warnings when tie-breaking altered the data.
check_untie <- function(obs, step, close_right, positions) {
  untie_warned(obs$left, obs$right, as.integer(obs$exact), step, close_right, UNTIE_TOL,
               positions)
}

#' Share probability mass among nested intervals
#'
#' Second stage of the interval-censored pipeline behind
#' [survival_bounds()]: assigns a probability mass to every observation and
#' to one extra block that belongs to none.  Every mass starts at `1/(n + 1)`;
#' then each interval, the outermost first, keeps one part of its mass and
#' gives an equal part to each observation that lies within it, so that mass
#' flows inwards from wide intervals to the intervals and exact observations
#' nested in them.  Exact observations only receive.  The total stays 1.
#'
#' The sample is normally the output of [untie_intervals()].
#'
#' @section Shifted data:
#' The masses depend only on which observations lie within which intervals,
#' so they are the same for data shifted by any amount (as long as the
#' shift keeps the ends' order); negative ends are taken.  Each mass is
#' within some `4 n eps` of its exact value.
#'
#' @param left,right ends of the intervals: finite left ends, right ends
#'   finite or `Inf`, `left` not above `right`.
#' @param exact `TRUE` for an exact observation (equal ends); defaults to
#'   `left == right`.
#' @return A data frame with `n + 1` rows and columns `observation` (0 for
#'   the extra block, otherwise the observation's index), `left`, `right`
#'   (`-Inf` and `Inf` for the extra block) and `mass`.
#' @seealso [untie_intervals()], the previous stage; [place_mass()], the next.
#' @examples
#' # Months to infection, known only to lie between the last negative and
#' # the first positive clinic visit; Inf where no visit was positive.
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' u <- untie_intervals(last_neg, first_pos)
#' m <- share_mass(u$left, u$right, u$exact)
#' m
#' @export
share_mass <- function(left, right = left, exact = left == right) {
  ends <- as_intervals(left, right)
  left <- ends$left
  right <- ends$right
  exact <- as_exact(exact, left, right)
  n <- length(left)
  if (n == INT_MAX)
    fail("`left` is too long: at most ", INT_MAX - 1L, " observations")
  check_stage_cost("share_mass", n, share_seconds(left, right, exact != 0L), "mass sharing")
  res <- .C(C_qor_share, n = n, left = left, right = right, exact = exact,
            mass = double(n + 1L), NAOK = TRUE)
  check_allocation(res["mass"], what = "mass sharing")
  data.frame(observation = 0:n, left = c(-Inf, left), right = c(Inf, right),
             mass = res$mass)
}

#' Place the masses of an interval sample at their lowest and highest
#' positions
#'
#' Third stage of the interval-censored pipeline behind
#' [survival_bounds()].  Under the lower placement each observation's mass
#' sits at its left end and the extra block at the very bottom; under the
#' upper placement each mass sits at its right end and the extra block at
#' `+Inf`.  Both placements are walked upwards together by cumulative mass,
#' and the total mass is cut into slices: each row says where one slice of
#' probability lies under the lower placement and where under the upper one.
#' Slices of at most `1e-14` are dropped.  Each slice's mass is a
#' difference of running masses, within some `2 n eps` of its exact value
#' (`eps = .Machine$double.eps`).
#'
#' @section Negative data:
#' The extra block's lower position is recorded at 0, the lower limit of the
#' data, so negative ends would lie below it: they are refused (an error
#' names `left`).
#'
#' @param left,right ends of the intervals, normally from
#'   [untie_intervals()]: finite left ends, not negative and not above
#'   `right`; right ends finite or `Inf`.
#' @param mass the mass vector: `n + 1` non-negative masses summing to 1
#'   (up to `1e-9`), the extra block first, normally the `mass` column of
#'   [share_mass()].
#' @return A data frame with at most `2n + 1` rows and columns `lower` (the
#'   slice's position under the lower placement; 0 for the extra block),
#'   `upper` (its position under the upper placement) and `mass`.
#' @seealso [share_mass()], the previous stage; [mass_bounds()], the next.
#' @examples
#' # Months to infection, known only to lie between the last negative and
#' # the first positive clinic visit; Inf where no visit was positive.
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' u <- untie_intervals(last_neg, first_pos)
#' m <- share_mass(u$left, u$right, u$exact)
#' p <- place_mass(u$left, u$right, m$mass)
#' p
#' sum(p$mass)
#' @export
place_mass <- function(left, right, mass) {
  ends <- as_intervals(left, right)
  left <- ends$left
  right <- ends$right
  check_not_negative(left, "left")
  mass <- as_reals(mass, "mass")
  n <- length(left)
  if (length(mass) != n + 1)
    fail("`mass` must have one more entry than `left` (", length(mass),
         " against ", n + 1, ")")
  if (any(mass < 0))
    fail("`mass` must not be negative")
  # The placement cuts the total mass into slices; the later stages read
  # them as probabilities, so the masses must add up to 1.
  total <- sum(mass)
  if (abs(total - 1) > MASS_TOL)
    fail("`mass` must sum to 1 (it sums to ", format(total, digits = 15L), ")")
  check_rows_fit(n, "left")
  check_stage_cost("place_mass", n)
  rows <- 2L * n + 1L
  res <- .C(C_qor_place, n = n, left = left, right = right, exact = integer(n),
            mass = mass, n_place = 0L, place_left = double(rows),
            place_right = double(rows), place_mass = double(rows), NAOK = TRUE)
  check_allocation(count = res$n_place, what = "mass placement")
  k <- seq_len(res$n_place)
  data.frame(lower = res$place_left[k], upper = res$place_right[k],
             mass = res$place_mass[k])
}

#' Cumulative masses above query points
#'
#' Fourth stage of the interval-censored pipeline behind
#' [survival_bounds()].  For each query point `t` it adds up the slices of a
#' placement that lie at or above `t` under the lower placement and those
#' that lie above `t` under the upper placement: the lower and the upper mass
#' beyond `t`.
#'
#' @param placement a data frame (or list) with columns `lower`, `upper` and
#'   `mass`, normally the result of [place_mass()].
#' @param query query points; an `NA` or `NaN` point gets `NA` and `NA`.
#'   By default (`NULL`) the distinct finite positions of the placement, or
#'   beyond 10^4 of them 10^4 evenly spaced in rank (with a message).  The
#'   work grows as the number of rows times the number of query points.
#' @param strict `TRUE` to count a lower position only when it lies strictly
#'   above the query point.
#' @return A data frame of class `qor_mass_bounds`, one row per query
#'   point, with columns `query`, `lower_mass` and `upper_mass`.  Both masses
#'   lie in \eqn{[0, 1]} up to the rounding of their sums (at most
#'   `(rows + 2) * .Machine$double.eps` beyond a placement whose masses sum
#'   to 1).  With `strict = FALSE`, a slice placed exactly at the query point
#'   under both placements (a point mass, such as an exact observation)
#'   counts toward `lower_mass` (at or above the point) but not toward
#'   `upper_mass` (above it), so there `lower_mass` may exceed `upper_mass`;
#'   printing says where.
#' @seealso [place_mass()], the previous stage; [qorlab_threads] for the
#'   threads a long call uses and how Ctrl-C stops it.
#' @examples
#' # Months to infection, known only to lie between the last negative and
#' # the first positive clinic visit; Inf where no visit was positive.
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' u <- untie_intervals(last_neg, first_pos)
#' m <- share_mass(u$left, u$right, u$exact)
#' p <- place_mass(u$left, u$right, m$mass)
#' mass_bounds(p, query = c(0, 3, 6, 9, 12))
#' mass_bounds(p, query = c(0, 3, 6, 9, 12), strict = TRUE)
#' @export
mass_bounds <- function(placement, query = NULL, strict = FALSE) {
  if (!is.list(placement) || !all(c("lower", "upper", "mass") %in% names(placement)))
    fail("`placement` must be a data frame with columns `lower`, `upper` and `mass`")
  lower <- as_reals(placement$lower, "placement$lower", inf = "both")
  upper <- as_reals(placement$upper, "placement$upper", inf = "both")
  mass <- as_reals(placement$mass, "placement$mass")
  same_length(upper, "placement$upper", lower, "placement$lower")
  same_length(mass, "placement$mass", lower, "placement$lower")
  if (any(mass < 0))
    fail("`placement$mass` must not be negative")
  check_placement_order(lower, upper)
  if (is.null(query)) {
    ends <- c(lower, upper)
    query <- default_query(ends[is.finite(ends)], "mass_bounds")
  }
  query <- as_reals(query, "query", inf = "both", nan = TRUE)
  strict <- as_flag(strict, "strict")
  ask <- which(!is.na(query))
  n_query <- length(ask)
  check_budget(as.double(length(query)) * THRESHOLD_ROW_BYTES,
               sprintf("%s query points ask for three columns each", count_text(length(query))),
               "ask for fewer query points")
  announce_long_pipeline(as.double(length(lower)) * n_query * SUM_SECONDS_PER_ROW, "mass_bounds",
                         "sums over the placement rows at every query point")
  res <- .C(C_qor_mbounds, n_place = length(lower), place_left = lower,
            place_right = upper, place_mass = mass, strict = strict,
            n_query = n_query, query = query[ask], lower_mass = double(n_query),
            upper_mass = double(n_query), NAOK = TRUE)
  lower_mass <- upper_mass <- rep(NA_real_, length(query))
  # Rounding past 1 of sums over a placement of total 1 is settled to 1.
  err <- (length(mass) + 2) * EPS
  lower_mass[ask] <- settle_rounding(res$lower_mass, err)
  upper_mass[ask] <- settle_rounding(res$upper_mass, err)
  out <- data.frame(query = query, lower_mass = lower_mass, upper_mass = upper_mass)
  class(out) <- c("qor_mass_bounds", "data.frame")
  out
}

#' @rdname mass_bounds
#' @param x a result of `mass_bounds()`.
#' @param ... passed to [print.data.frame()].
#' @export
print.qor_mass_bounds <- function(x, ...) {
  print(structure(x, class = "data.frame"), ...)
  over <- sum(x$lower_mass > x$upper_mass, na.rm = TRUE)
  if (over > 0L)
    cat(sprintf(paste0("(lower_mass > upper_mass at %d query point%s: a slice placed exactly at ",
                       "the point counts as at or above it for lower_mass, not as above it for upper_mass)\n"),
                over, if (over == 1L) "" else "s"))
  invisible(x)
}

# The distinct ends that tie-breaking with merging tolerance `tol` puts on
# one grid value although they differ by more than rounding.  Tie-breaking
# keeps the smallest of the sorted distinct ends, and every further one that
# lies more than h = tol x (the largest |end|) above the last one kept; the
# others merge into that one.  Two neighbours that lie more than h apart
# never merge, so only the runs of closer neighbours are walked.
#
# Which merges are worth a warning.  A group whose ends agree to 1e-12 of
# their size differs only by rounding (0.1 + 0.2 and 0.3).  In continuous
# data, two values now and then lie closer than h by chance: in 10^5
# exponential times h is about 1e-8, and some 50 pairs merge, each moving
# a value by less than a thousandth of the gaps around it; survfit() merges
# such values silently, with the larger tolerance sqrt(eps).  Measured
# against the value itself such a move can still look large (1e-8 on a
# time of 1e-4), so the value alone does not decide.  The merges change
# the data when the tolerance itself is out of proportion:
#   - h exceeds sqrt(eps) times the largest |end| below the largest one: a
#     single huge end (1e10 standing for Inf) sets the tolerance, which
#     then reaches the spacing of all the other data;
#   - or the merges close more than MERGE_SHARE of the gaps between
#     neighbouring distinct ends: the tolerance reaches the resolution the
#     data were recorded with (whole seconds near 1.7e9).
# Returns a list of the groups worth a warning, each the sorted distinct
# ends that became its first one, with the attribute `count`: the number
# of distinct ends merged into another, rounding-level merges included.
merged_ends <- function(left, right, tol) {
  none <- structure(list(), count = 0L)
  u <- sort(unique(c(left, right[is.finite(right)])))
  if (length(u) < 2L || !(tol > 0))
    return(none)
  scale <- max(abs(u))
  if (!(scale > 0)) scale <- 1
  h <- tol * scale
  close <- which(diff(u) <= h) + 1L
  if (length(close) == 0L)
    return(none)
  kept <- u
  for (j in close)
    if (u[j] - kept[j - 1L] <= h) kept[j] <- kept[j - 1L]
  groups <- split(u, match(kept, u))
  groups <- groups[lengths(groups) > 1L]
  count <- sum(lengths(groups) - 1L)
  real <- vapply(groups, function(g) g[length(g)] - g[1L] > 1e-12 * max(abs(g)), TRUE)
  groups <- unname(groups[real])
  sizes <- sort(unique(abs(u)), decreasing = TRUE)
  rest <- if (length(sizes) > 1L) sizes[2L] else 0
  material <- h > sqrt(.Machine$double.eps) * rest ||
    sum(lengths(groups) - 1L) > MERGE_SHARE * (length(u) - 1L)
  structure(if (material) groups else list(), count = count)
}

# The share of the gaps between distinct ends above which merges are more
# than chance near-coincidences of continuous values (these close some
# 1e-9 x n of the gaps).
MERGE_SHARE <- 0.01

# A warning when tie-breaking with tolerance `tol` merges distinct ends:
# which ones, and how to avoid it.
warn_merged_ends <- function(left, right, tol) {
  groups <- merged_ends(left, right, tol)
  count <- attr(groups, "count")
  if (length(groups) == 0L)
    return(invisible(count))
  show <- function(g) {
    d <- distinct_digits(g)
    v <- vapply(g, function(e) format(e, digits = d), "")
    if (length(g) > 3L) v <- c(v[1:2], "...", v[length(v)])
    paste0(paste(v, collapse = ", "), " (", length(g), " ends) as ", v[1L])
  }
  scale <- max(abs(c(left, right[is.finite(right)])))
  warning(sprintf(paste0(
    "tie-breaking treats ends closer than %s x the largest |end| (%s) as equal, and so merged ",
    "distinct ends in %d place%s: %s%s.  Give an unbounded end as Inf, not as a large number, ",
    "and rescale data whose ends span many orders of magnitude"),
    format(tol), format(scale), length(groups), if (length(groups) == 1L) "" else "s",
    paste(vapply(groups[seq_len(min(3L, length(groups)))], show, ""), collapse = "; "),
    if (length(groups) > 3L) "; ..." else ""), call. = FALSE)
  invisible(count)
}
