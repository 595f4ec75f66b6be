#' Lower and upper survival probabilities for censored data
#'
#' From an interval-censored sample, computes for each query point `q` a lower
#' and an upper probability that a further observation lies beyond `q`,
#' without assuming a distribution.  Each observation is an interval
#' `[left, right]` known to hold its value, `right = Inf` for a value known
#' only to lie above `left` and `left == right` for a value known exactly.
#' Right-censored data are the special case of exact events and intervals
#' `[time, Inf]`.  The data can also be given as a `Surv` object or as a
#' formula with strata, as for `survfit()`.
#'
#' **At a data value `t` the bounds are for \eqn{P(T \ge t)}{P(T >= t)},
#' where `survfit()`'s \eqn{S(t)} is \eqn{P(T > t)}.**  A further value equal
#' to an observed time counts as beyond it, so at an event time the bounds
#' enclose the Kaplan-Meier left limit \eqn{S(t-)}, the estimate just before
#' the events at `t`, and \eqn{S(t)} itself often lies below `surv_lower`
#' there.  Between data values both are about \eqn{P(T > t)}, and the
#' Kaplan-Meier estimate lies within the bounds.  The section below says it
#' exactly, for every kind of observation.
#'
#' @section Meaning of the bounds at data values:
#' Before the masses are placed, tie-breaking ([untie_intervals()]) moves
#' every exact observation and every left end just above its value.  At a
#' query point `q` that is not a data value the bounds are bounds on
#' \eqn{P(T > q)} for a further value \eqn{T}.  At a query point equal to a
#' data value, an exact observation equal to `q` and an interval that
#' starts at `q` (a right-censored time `q` among them) count as beyond
#' `q`, while an interval that ends at `q` does not.  For right-censored
#' data the bounds at a data value `q` are therefore bounds on
#' \eqn{P(T \ge q)}{P(T >= q)}: between two data values nothing changes, so
#' the value at `q` is the value on the whole gap below `q`.
#'
#' In particular, for right-censored data the Kaplan-Meier estimate
#' \eqn{S_{KM}} relates to the bounds through its left limit: at every event
#' time `q`, \eqn{S_{KM}(q-)}, the estimate just before the events at `q`,
#' lies between `surv_lower` and `surv_upper`, and between data values
#' \eqn{S_{KM}(q)} does.  \eqn{S_{KM}(q)} at an event time itself has already
#' removed the events at `q` and often lies below `surv_lower` there.  The
#' plot method draws the bounds on the gaps between data values, where they
#' bound \eqn{P(T > t)}, so that a Kaplan-Meier curve drawn over them stays
#' within the band.
#'
#' @section Query points between the data:
#' A query point that is not a data value gets the bounds of the gap of the
#' original data that it lies in: tie-breaking moves values and left ends
#' just above their data value, and a point between a value and its moved
#' copies is read beyond them, at the midpoint between the largest moved
#' copy and the next data value (above the largest data value, at a point
#' above every moved end).  The result reports the query points as given.
#' So `survival_bounds(c(100, 200, 300), query = 300.5)` gives the bounds of
#' the gap above 300, 0 and 0.25, and the Kaplan-Meier estimate just after
#' an event time lies within the bounds there.  The same holds for
#' `summary(times =)`, `quantile()` and the plotted curves.
#'
#' @section Negative data:
#' The lower placement puts the extra block at 0, the lower limit of the
#' data: negative ends would lie below it, and the bounds would change when
#' the data are shifted.  Negative ends are therefore refused (an error
#' names `left`); shift such data to start at 0 or above.  [turnbull()]
#' takes any real ends.
#'
#' @section Accuracy:
#' Every mass is a sum of at most `2n + 1` placement rows or `n` Turnbull
#' masses, from a mass vector whose entries add up to 1 up to some
#' `4 n eps` (`n` the number of observations after the weights,
#' `eps = .Machine$double.eps`), so each column is within `(8 n + 16) eps` of
#' its exact value.  Within that error a column above 1 is set to 1 and one
#' below 0 to 0, so that `0 <= surv_lower <= surv_upper <= 1` holds; a larger
#' departure is left as computed, with a warning.
#'
#' @section Computation:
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
#' Tie-breaking snaps ends within `1e-9` times the largest absolute end to
#' one value.  In continuous data a few values lie that close by chance (in
#' 10^5 exponential times some 50 pairs, each moved by less than 1e-8, a
#' thousandth of the gaps around it); they are merged without a word, as
#' `survfit()` merges values within its own, larger, tolerance, and the
#' attribute `merged` of the result counts the distinct ends merged into a
#' neighbour.  A warning names the merged ends when the tolerance itself is
#' out of proportion to the data: when it exceeds `sqrt(.Machine$double.eps)`
#' times the largest absolute end below the largest one (a large number
#' given for an unbounded end, `1e10` for `Inf`, sets it), or when the
#' merges close more than 1% of the gaps between neighbouring distinct
#' ends (whole seconds near 1.7e9 lie within it).  Distinct times are then
#' made equal and the bounds change: give unbounded ends as `Inf`, or
#' measure the times from a nearer origin.
#'
#' The Turnbull estimate inside is the one [turnbull()] computes on the
#' tie-broken sample with `max_iter`, `tol` and `method` (by default the
#' settings of the routine `C_qor_bounds`, whose bounds the defaults give
#' bit for bit); when it stops short of the maximum
#' (see [summary.qor_turnbull()]) a warning says so, the print method adds
#' a line, and the attribute `turnbull` of the result, a list with the
#' optimality `gap` and `converged`, keeps the fact.  The gap is the one
#' [summary.qor_turnbull()] gives, on the tie-broken ends, in
#' O(n + candidates) once the estimate is known.  For exact data the check
#' is not needed (their estimate is the empirical distribution, reached by
#' the first EM update) and `gap` is `NA`.
#'
#' `method = "fast"` (see the section on it in [turnbull()]) reaches the
#' maximum where the default stops short, and at registry scale: for
#' right-censored data the masses are the product-limit masses, so that
#' the survival bounds of 10^6 observations take seconds (the other stages
#' and the sums at the query points are the same registered routines).
#' Where both estimates are the maximum, a bound differs from the
#' default's by at most some 1e-8.  The print method says when the
#' estimate came from the fast method, and the attribute `method` of the
#' result keeps it.
#'
#' Before a call whose work is estimated (in O(n log n), from the Turnbull
#' estimate's candidate intervals, the nested pairs that mass sharing visits
#' and the sums at the query points) to exceed some 6 seconds, a message of
#' class `"qorlab_long_call"` says how long it may take, and names
#' `method = "fast"` when the ordered Turnbull estimate is the long part
#' (`suppressMessages()` silences it); Ctrl-C stops the call.  The sample's
#' work arrays and the columns at the query points must fit the memory
#' budget `getOption("qorlab.memory_budget")`.
#'
#' The stages run once per call.  What they leave (the placement rows, the
#' Turnbull estimate and the tie-broken ends, O(n) numbers) is kept with the
#' result, so that `summary()`, `quantile()`, `plot()` and `lines()` read
#' the bounds at further points from it, each point a sum over the rows
#' beyond it, without estimating anything again.
#'
#' The rows are put in one fixed order (by left end, exact observations
#' first, then by decreasing right end) before they reach the routine, so
#' the order of the data never changes the result.  With no data the bounds
#' are 0 and 1.  A query point of `NA` or `NaN` gives `NA` in every column.
#'
#' @section Surv objects and formulas:
#' A `Surv` object is read by its type: `"right"` (status 0/1, `FALSE`/`TRUE`
#' or 1/2, as `Surv()` reads it): an event is an exact value, a censored
#' time `t` the interval `[t, Inf]`; `"left"`: a censored time `t` is
#' `[0, t]`; `"interval"` and `"interval2"`: right-censored rows
#' (`interval2`: `NA` or `Inf` right end) are `[t, Inf]`, left-censored rows
#' (`interval2`: `NA` left end) start at 0, the lower limit of the time
#' scale, and interval rows are `[time1, time2]`.  Negative times are
#' refused, and so are counting-process data.  The survival package reads
#' interval rows as \eqn{(time1, time2]}; the pipeline's tie-breaking
#' already keeps an exact value at `time1` out of such an interval, and
#' `close_right = TRUE` lets one at `time2` in (the section on the reading
#' of interval ends in [turnbull()] sets the two functions' settings side by
#' side).  Since the times of a `Surv` object start at 0, both bounds are 1
#' at query points below 0 (the component columns keep the pipeline's
#' values there); with plain ends the data may lie anywhere.
#'
#' With a formula, `Surv(...) ~ 1` gives one result, and terms on the right
#' (`~ sex`, `~ sex + ph.ecog`, `~ strata(sex)`) one result per stratum,
#' returned as a [qor_strata] list.  The specials of survival's formulas are
#' read as `survfit()` reads them for an estimate: `strata()` is a stratum
#' term like any other; `cluster()` changes only `survfit()`'s variance,
#' which these bounds do not have, and is left out with a note; `offset()`
#' is left out with `survfit()`'s warning "Offset term ignored"; the terms
#' of regression models (`tt()`, `frailty()`, `ridge()`, `pspline()`) are
#' refused, naming them.  `data`, `subset` and `na.action` work
#' as in `survfit()` (rows with missing values are dropped by
#' `na.action = na.omit`, the usual default, and the printed result says
#' how many).  `weights` are not `survfit()`'s case weights: they must be
#' whole-number counts, and fractional weights are refused; a row with
#' weight `w` stands for `w`
#' identical observations (their total may be at most 2147483647, and the
#' repeated rows must fit the memory budget
#' `getOption("qorlab.memory_budget")`, 8e9 bytes by default at some 400
#' bytes an observation).  The data frame may also be given by position,
#' as the second argument (`survival_bounds(Surv(time, status) ~ sex, lung)`).
#' Data without rows (after `subset` and `na.action`) are an error.  The
#' query points default to each stratum's own data values.
#'
#' @inheritSection turnbull Reading of interval ends, here and in survival_bounds()
#' @param left left ends of the intervals (finite); or a `Surv` object; or a
#'   formula `Surv(...) ~ terms`.
#' @param right right ends (finite, or `Inf` for an interval unbounded above);
#'   defaults to `left`.  Must not be below `left`.  Not given with a `Surv`
#'   object or a formula.
#' @param exact `TRUE` for an observation known exactly; defaults to
#'   `left == right`.
#' @param query query points, in any order; by default (`NULL`) the distinct
#'   finite ends of the data, or beyond 10^4 of them 10^4 evenly spaced in
#'   rank (with a message).  The work grows as the number of observations
#'   times the number of query points.
#' @param step tie step of [untie_intervals()]; 0 chooses it automatically.
#' @param close_right `TRUE` to let an interval contain the exact
#'   observations tied with its right end (see [untie_intervals()]).
#' @param data,subset,weights,na.action for a formula: the data frame in
#'   which it is evaluated, a subset of its rows, counts of identical
#'   observations per row, and the handling of missing values, as in
#'   [stats::model.frame()].
#' @param max_iter,tol iteration limit and convergence threshold of the
#'   Turnbull estimate, as in [turnbull()].
#' @param method `"ordered"` (the default) or `"fast"`: how the Turnbull
#'   estimate is reached, as in [turnbull()].
#' @return A data frame of class `qor_survival`, one row per query point, with
#'   columns `query`, `surv_lower`, `surv_upper` and the eight components
#'   they are built from: `lower_mass`, `upper_mass` (the pipeline's masses
#'   beyond the query point), `tb_lower`, `tb_upper` (the rescaled Turnbull
#'   bounds), `count_lower`, `count_upper` (the bounds from counting ends) and
#'   `tb_beyond_left`, `tb_beyond_right` (the Turnbull masses `TL` and `TR`).
#'   The data (in their fixed order) are kept as the attribute
#'   `observations`, the Turnbull estimate's convergence as the attribute
#'   `turnbull` and its method as the attribute `method`, what the stages
#'   left as the attribute `pipeline`.
#'   The count of distinct ends that tie-breaking merged is the attribute
#'   `merged`.  Printing shows, as for `survfit()`, the number of
#'   observations, the events (exact values) and the bounds on the median;
#'   `summary(x)` lists the bounds at the query points and
#'   `print(x, components = TRUE)` all ten columns.  There are `plot`, `lines`,
#'   `summary`, `quantile` and `median` methods.  With strata: a
#'   [qor_strata] list of such results.
#' @references
#' Hill, B. M. (1968). Posterior distribution of percentiles: Bayes' theorem
#' for sampling from a population. \emph{Journal of the American Statistical
#' Association} 63, 677--691. (The exchangeability assumption: the next
#' value falls into each of the n + 1 gaps between the ordered data with
#' equal probability.)
#'
#' Turnbull, B. W. (1976). The empirical distribution function with
#' arbitrarily grouped, censored and truncated data. \emph{Journal of the
#' Royal Statistical Society, Series B} 38, 290--295.
#'
#' Kaplan, E. L. and Meier, P. (1958). Nonparametric estimation from
#' incomplete observations. \emph{Journal of the American Statistical
#' Association} 53, 457--481.
#' @seealso [bounds_meaning] for what the bounds are and are not;
#'   [plot.qor_survival()], [quantile.qor_survival()], [turnbull()],
#'   [right_censored_masses()], [twolevel_bounds()]; [qorlab_threads] for
#'   the threads a long call uses and how Ctrl-C stops it.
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
#'
#' # Right-censored data as a formula, by stratum, with Kaplan-Meier curves.
#' library(survival)
#' sb <- survival_bounds(Surv(time, status) ~ sex, data = lung)
#' sb
#' plot(sb, xlab = "days")
#' lines(survfit(Surv(time, status) ~ sex, data = lung), col = c("firebrick3", "steelblue4"))
#' summary(sb, times = c(180, 365))
#'
#' # A registry: the Turnbull component by product-limit masses.
#' sb <- survival_bounds(Surv(time, status) ~ 1, data = lung, method = "fast")
#' @export
survival_bounds <- function(left, right = left, exact = left == right, query = NULL,
                            step = 0, close_right = FALSE, data, subset, weights,
                            na.action, max_iter = TURNBULL_MAX_ITER, tol = TURNBULL_EM_TOL,
                            method = c("ordered", "fast")) {
  call <- match.call()
  method <- match_method(method)
  if (inherits(left, "formula")) {
    force(query); force(step); force(close_right); force(max_iter); force(tol)
    return(fit_formula(call, parent.frame(), "left", c("right", "exact"),
                       if (!missing(right)) right, !missing(exact), function(y)
      survival_bounds(y, query = query, step = step, close_right = close_right,
                      max_iter = max_iter, tol = tol, method = method)))
  }
  refuse_formula_args(call, "left")
  from_surv <- inherits(left, "Surv")
  ends <- interval_data(left, right, exact, !missing(right), !missing(exact))
  left <- ends$left
  right <- ends$right
  exact <- ends$exact
  check_not_negative(left, "left")
  if (is.null(query))
    query <- default_query(c(left, right[is.finite(right)]), "survival_bounds")
  query <- as_reals(query, "query", inf = "both", nan = TRUE)
  step <- as_real(step, "step", lower = 0)
  close_right <- as_flag(close_right, "close_right")
  max_iter <- as_count(max_iter, "max_iter")
  tol <- as_real(tol, "tol", lower = 0)
  check_rows_fit(length(left), "left")
  check_survival_cost(left, right, exact, length(query), "survival_bounds", method)
  # The rows in one fixed order (left end, exact first, then the wider
  # interval first), so that the order of the data never changes a result,
  # not even in its last bit: rows that tie on all three are identical.
  o <- order(left, -exact, -right)
  obs <- data.frame(left = left[o], right = right[o], exact = exact[o] != 0L)
  settings <- list(step = step, close_right = close_right != 0L,
                   origin = if (from_surv) TIME_ORIGIN, max_iter = max_iter, tol = tol,
                   method = method)
  # The stages run one by one.  Tie-breaking first, with the warnings when
  # it altered the data beyond its rules (merged ends, a left end moved
  # past its right end, ties it could not separate); the other stages
  # follow on its ends, and the bounds are read from what they leave,
  # which the result keeps for its methods.
  untied <- check_untie(obs, step, close_right, o)
  state <- pipeline_state(obs, untied, max_iter, tol, method)
  b <- bounds_from(state, settings, query)
  fit <- turnbull_check(obs, untied, state)
  out <- new_result(
    data.frame(query = query, b),
    "qor_survival",
    sprintf("Bounds on the probability of a value beyond the query point (an exact value equal to it counts as beyond), from %d observations, %d of them %s",
            nrow(obs), sum(obs$exact), if (from_surv) "events" else "exact"))
  rownames(out) <- NULL
  attr(out, "observations") <- obs
  attr(out, "settings") <- settings
  attr(out, "pipeline") <- state
  attr(out, "turnbull") <- fit
  attr(out, "merged") <- attr(untied, "merged")
  attr(out, "method") <- method
  if (isFALSE(fit$converged))
    warning(turnbull_component_warning(fit$gap, max_iter, tol, method), call. = FALSE)
  out
}

# Whether the Turnbull estimate of the pipeline (`state`) converged: its
# optimality gap (see turnbull_fit()) on the tie-broken ends, which are the
# observations the estimate was fitted to.
turnbull_check <- function(obs, untied, state) {
  n <- nrow(obs)
  if (n == 0L)
    return(list(gap = 0, converged = TRUE))
  # Exact data need no check: each observation covers one candidate, so the
  # first EM update gives the empirical masses and the fit has converged.
  if (all(obs$exact))
    return(list(gap = NA_real_, converged = TRUE))
  gap <- turnbull_fit(state$tb_mass, state$tb_left, state$tb_right,
                      untied$left, untied$right)$gap
  list(gap = gap, converged = converged_gap(gap))
}

turnbull_component_warning <- function(gap, max_iter = TURNBULL_MAX_ITER, tol = TURNBULL_EM_TOL,
                                       method = "ordered") {
  sprintf(paste("the Turnbull estimate inside survival_bounds() did not converge (optimality gap %s > %s):",
                "tb_lower and tb_upper, and the bounds where they decide, come from masses short of",
                "the maximum likelihood.  %s"),
          format(signif(gap, 2L)), format(TURNBULL_GAP_TOL),
          if (method == "fast")
            sprintf("The fast method stopped at `max_iter` = %d; a larger `max_iter` lets it go on", max_iter)
          else
            sprintf(paste("method = \"fast\" reaches the maximum; or a larger `max_iter` (now %d)",
                          "or a smaller `tol` (now %s) lets the EM updates go on, and fewer",
                          "distinct ends (times rounded to the precision they were measured with)",
                          "let them converge sooner"), max_iter, format(tol)))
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

#' @rdname qorlab-results
#' @param components for [survival_bounds()] results: `TRUE` to show all ten
#'   columns, `FALSE` (the default) for the query points and the two
#'   combined bounds only.  A whole result prints compactly, as
#'   `print.survfit()` prints a fit: a line of the number of observations,
#'   the events (exact values) and the bounds on the median; with
#'   `components = TRUE` or `table = TRUE` it prints the table, as
#'   `summary()` does.
#' @export
format.qor_survival <- function(x, digits = NULL, components = FALSE, ...) {
  if (!components)
    x <- x[intersect(c("query", "surv_lower", "surv_upper"), names(x))]
  format.qor_result(x, digits = digits, ...)
}

#' @rdname qorlab-results
#' @export
print.qor_survival <- function(x, digits = NULL, components = FALSE, table = components, ...) {
  digits <- digits %||% print_digits()
  row <- if (!table) overview_row(x)
  if (is.null(row))
    return(print_survival_table(x, digits, components, ...))
  obs <- attr(x, "observations", exact = TRUE)
  print_overview(
    sprintf("Lower and upper survival probabilities from %d observations, at %d query points",
            nrow(obs), nrow(x)),
    row, survival_print_notes(x), digits)
  survival_fit_note(list(x))
  dropped_note(x)
  invisible(x)
}

# What the compact print adds below its rows: where the bounds at the query
# points are, and what they mean at data values (for Surv data, beside
# survfit()'s S(t)).
survival_print_notes <- function(x) {
  surv <- !is.null(attr(x, "settings", exact = TRUE)$origin)
  c(if (surv) SURVIVAL_MEANING,
    "summary(x) lists the bounds at the query points.")
}

# A line for each result whose Turnbull component did not converge, after
# one that names the fast method when it gave the Turnbull components.
survival_fit_note <- function(parts) {
  if (any(vapply(parts, function(p) identical(attr(p, "method", exact = TRUE), "fast"), TRUE)))
    cat("(Turnbull component by method = \"fast\")\n")
  for (k in seq_along(parts)) {
    fit <- attr(parts[[k]], "turnbull", exact = TRUE)
    if (!is.null(fit) && isFALSE(fit$converged))
      cat_wrapped(sprintf("Warning: %sthe Turnbull component did not converge (optimality gap %s > %s)",
                          if (is.null(names(parts))) "" else paste0(names(parts)[k], ": "),
                          format(signif(fit$gap, 2L)), format(TURNBULL_GAP_TOL)))
  }
}

# The table of a survival_bounds() result, a row per query point: the
# query points and the two bounds, or with `components` all ten columns.
print_survival_table <- function(x, digits, components, ...) {
  print.qor_result(x, digits = digits, components = components, ...)
  hidden <- setdiff(names(x), c("query", "surv_lower", "surv_upper"))
  if (!components && length(hidden) > 0L)
    cat_wrapped(sprintf("(%d component columns not shown: print(x, components = TRUE))",
                        length(hidden)))
  survival_fit_note(list(x))
  invisible(x)
}

#' @rdname summary.qor_survival
#' @param x a `summary()` of a [survival_bounds()] result.
#' @param digits significant digits of the bounds; by default
#'   `max(3, getOption("digits") - 3)`.
#' @param components `TRUE` to show all ten columns.
#' @export
print.summary.qor_survival <- function(x, digits = NULL, components = FALSE, ...) {
  digits <- digits %||% print_digits()
  if (!is.null(attr(x, "settings", exact = TRUE)$origin))
    attr(x, "qor_title") <- c(attr(x, "qor_title"), SURVIVAL_MEANING)
  print_survival_table(x, digits, components, ...)
}

#' Plot lower and upper survival probabilities
#'
#' `plot()` draws the lower and upper survival probabilities of a
#' [survival_bounds()] result over the range of its finite query points
#' (from 0 for data given as `Surv`, whose times start there), with the
#' band between them shaded; `lines()` adds them to an existing
#' plot, for instance to compare strata or to lay them over a Kaplan-Meier
#' curve.  The curves are drawn from the data kept in the result: on each gap
#' between two data values they show the bounds on \eqn{P(T > t)} there, with
#' a step at each data value.  The values at the query points themselves
#' are those on the gap below them, or (at an interval's right end) on the gap
#' above.  Each value drawn costs a sum over the data beyond it, so with more than
#' 10,000 data values in range the curves are drawn at 10,000 of their
#' steps, evenly spaced in rank (each at its exact value): more steps than
#' a plot shows.
#'
#' The band between the two curves holds the survival probabilities that
#' the data leave open; it is no confidence band (see [bounds_meaning]), and
#' the legend names the curves as bounds.
#'
#' `mark.time = TRUE` marks the right-censored observations on both curves,
#' as survfit's `mark.time` does; a numeric `mark.time` marks those times.
#' The other arguments of survfit's plot that have no meaning here
#' (`conf.int`, `fun`, `xscale`, `firstx`, ...) are refused with one message
#' saying why, rather than passed on as graphical parameters.
#'
#' @param x a result of [survival_bounds()].
#' @param xlab,ylab,main axis labels and title; `xlab` is `"time"` for data
#'   given as `Surv`, `"query point"` otherwise.
#' @param col colour of the bounds.
#' @param legend_at position of the legend (see [graphics::legend()]);
#'   `NULL` draws none.
#' @param mark.time `TRUE` to mark the right-censored observations, a vector
#'   of times to mark those, `FALSE` (the default) for no marks.
#' @param mark plotting symbol of the marks.
#' @param ... further graphical parameters, passed to [plot.default()] by
#'   `plot()` and to [graphics::lines()] by `lines()`.
#' @return `NULL`, invisibly.
#' @examples
#' # Months to infection, known only to lie between the last negative and
#' # the first positive clinic visit; Inf where no visit was positive.
#' last_neg  <- c(0, 3, 6, 2, 9, 4, 12, 6)
#' first_pos <- c(3, 6, 9, 5, Inf, 8, Inf, 6)
#' plot(survival_bounds(last_neg, first_pos, query = c(0, 15)), xlab = "months")
#' lines(survival_bounds(last_neg[1:4], first_pos[1:4]), col = "steelblue4")
#' @export
plot.qor_survival <- function(x, xlab = NULL, ylab = "survival probability",
                              main = SURVIVAL_PLOT_TITLE, col = "firebrick3",
                              legend_at = "topright", mark.time = FALSE, mark = 3L, ...) {
  refuse_survfit_args(...)
  origin <- attr(x, "settings", exact = TRUE)$origin
  plot_frame(c(x$query, origin), xlab = xlab %||% if (is.null(origin)) "query point" else "time",
             ylab = ylab, main = main, ...)
  lines(x, col = col, mark.time = mark.time, mark = mark)
  bounds_legend(legend_at, col)
  invisible(NULL)
}

#' @rdname plot.qor_survival
#' @export
lines.qor_survival <- function(x, col = "firebrick3", mark.time = FALSE, mark = 3L, ...) {
  refuse_survfit_args(...)
  curve <- survival_curve(x)
  if (is.null(curve)) {
    draw_bounds(x$query, x$surv_lower, x$surv_upper, type = "s", col = col, ...)
  } else {
    draw_bounds(curve$at, curve$lower, curve$upper, type = "s", col = col, ...)
    # A mark at t sits on the values of the gap above t, where survfit's
    # curve marks a censoring at t.
    draw_marks(mark.time, attr(x, "observations"), function(t) {
      inside <- t >= curve$at[1L] & t <= curve$at[length(curve$at)]
      k <- findInterval(t, curve$at)
      list(ifelse(inside, curve$upper[k], NA), ifelse(inside, curve$lower[k], NA))
    }, col, mark)
  }
  invisible(NULL)
}

# The points at which the bounds can change: the data values and 0, where
# the lower placement puts the extra block.  Tie-breaking moves the steps
# of exact values and left ends just above these points.
jump_points <- function(obs) {
  sort(unique(c(0, obs$left, obs$right[is.finite(obs$right)])))
}

# The bounds as step functions over the range of the finite query points:
# at[k] and the values on the gap from at[k] to at[k + 1] (the last value
# repeated at the end).  NULL when the result keeps no data or has fewer
# than two distinct finite query points.
survival_curve <- function(x) {
  obs <- attr(x, "observations")
  # Times of a Surv object start at the origin, where the bounds are known
  # as well: the curves start there.
  q <- c(x$query, attr(x, "settings", exact = TRUE)$origin)
  q <- q[is.finite(q)]
  if (is.null(obs) || is.null(attr(x, "settings")) || length(unique(q)) < 2L)
    return(NULL)
  lim <- range(q)
  j <- jump_points(obs)
  at <- sort(unique(c(lim, j[j > lim[1L] & j < lim[2L]])))
  k <- length(at)
  # Each value is taken inside the gap just above its step.  Every point is
  # a sum over all placement rows, so with more than CURVE_STEPS steps in
  # range the curve is drawn at CURVE_STEPS of them, evenly spaced in rank
  # (the first and last included): far more steps than a plot has pixels.
  keep <- if (k - 1L > CURVE_STEPS) unique(round(seq(1, k - 1L, length.out = CURVE_STEPS)))
          else seq_len(k - 1L)
  b <- bounds_of(x, (at[keep] + at[keep + 1L]) / 2)
  m <- length(keep)
  list(at = c(at[keep], at[k]), lower = c(b$surv_lower, b$surv_lower[m]),
       upper = c(b$surv_upper, b$surv_upper[m]))
}

# The most steps a plotted curve is drawn at.
CURVE_STEPS <- 10000L

#' Survival bounds at chosen times
#'
#' Evaluates the bounds of a [survival_bounds()] result anew at the times
#' asked for, from the data and the pipeline's stages that the result
#' keeps, as `summary()` of a `survfit()` object does; the values are those
#' that `survival_bounds()` gives with these times as query points.
#'
#' @param object a result of [survival_bounds()].
#' @param times times at which to evaluate the bounds; by default the
#'   result's own query points.
#' @param ... not used: an argument given here is an error.
#' @return A `qor_survival` data frame at `times` (see [survival_bounds()]).
#' The table that `summary()` prints starts with the reminder that at a data
#' value the bounds are for \eqn{P(T \ge t)}{P(T >= t)}, where `survfit()`'s
#' \eqn{S(t)} is \eqn{P(T > t)} (see [survival_bounds()]).
#'
#' @examples
#' library(survival)
#' sb <- survival_bounds(Surv(time, status) ~ 1, data = lung)
#' summary(sb, times = c(90, 180, 365, 730))
#' predict(sb, times = c(90, 180))
#' nobs(sb)
#' @export
summary.qor_survival <- function(object, times = object$query, ...) {
  refuse_dots("summary", "`times`", ...)
  s <- survival_state(object, "object")
  times <- as_reals(times, "times", inf = "both", nan = TRUE)
  check_budget(as.double(length(times)) * QUERY_ROW_BYTES,
               sprintf("%s `times` ask for ten columns each", count_text(length(times))),
               "ask for fewer times")
  out <- new_result(data.frame(query = times, bounds_from(s$state, s$settings, times)),
                    c("summary.qor_survival", "qor_survival"), attr(object, "qor_title"))
  attr(object, "pipeline") <- s$state
  for (a in c("observations", "settings", "pipeline", "turnbull", "merged", "na.action", "method"))
    attr(out, a) <- attr(object, a, exact = TRUE)
  out
}

#' @rdname summary.qor_survival
#' @description `predict()` gives the two bounds alone at `times`, as
#'   `predict()` of a [turnbull()] estimate gives its survival, and
#'   `nobs()` the number of observations.
#' @return `predict()`: a data frame of class `qor_survival_prediction`
#'   with columns `time`, `surv_lower` and `surv_upper`, a row per time in
#'   the order given.  `nobs()`: an integer.
#' @export
predict.qor_survival <- function(object, times = object$query, ...) {
  refuse_dots("predict", "`times`", ...)
  if (!is.null(dim(times)))
    fail("`times` must be a plain vector, not a ", kind_of(times))
  times <- as_reals(times, "times", inf = "both", nan = TRUE)
  b <- bounds_of(object, times, "object")
  new_result(data.frame(time = times, surv_lower = b$surv_lower, surv_upper = b$surv_upper),
             "qor_survival_prediction",
             sprintf("Lower and upper survival probabilities from %d observations",
                     nrow(attr(object, "observations", exact = TRUE))))
}

#' @rdname summary.qor_survival
#' @export
nobs.qor_survival <- function(object, ...) {
  obs <- attr(object, "observations", exact = TRUE)
  if (is.null(obs))
    fail("`object` keeps no data: compute it with survival_bounds()")
  nrow(obs)
}

# Arguments that a method does not take are refused by name, rather than
# ignored: quantile(x, conf.int = TRUE) asks for something these bounds are
# not (see ?bounds_meaning).
refuse_dots <- function(method, takes, ...) {
  dots <- list(...)
  if (length(dots) > 0L) {
    extra <- names(dots) %||% character(length(dots))
    extra[extra == ""] <- "(unnamed)"
    fail(method, "() of this result takes ", takes, ", not ",
         paste0("`", extra, "`", collapse = ", "),
         if ("conf.int" %in% extra) ": the bounds are no confidence limits (see ?bounds_meaning)")
  }
}

#' Bounds on quantiles
#'
#' Lower and upper bounds on the `p`-quantile of a further value \eqn{T},
#' \eqn{Q(p) = \inf\{t : P(T > t) \le 1 - p\}}{Q(p) = inf {t : P(T > t) <= 1 - p}},
#' from the survival bounds or from the Turnbull estimate.
#'
#' For a [survival_bounds()] result, since `surv_lower` \eqn{\le P(T > t) \le}
#' `surv_upper`, \eqn{Q(p)} lies between the first point at which
#' `surv_lower` falls to `1 - p` or below and the first point at which
#' `surv_upper` does.  The bounds are evaluated anew from the data that the
#' result keeps, on every gap between data values and at every data value,
#' so the answer does not depend on the query points.  The bounds change
#' only at data values or just above them (tie-breaking moves exact values
#' and left ends up by a tiny step), so each quantile bound is a data value
#' (the infimum lies at it or within that step above it), `-Inf` when the
#' bound is at most `1 - p` below every data value (as for the lower bound
#' when `p <= 1/(n + 1)`) and `Inf` when it never falls that low (as for
#' the upper bound when `p > n/(n + 1)`).  Times of a `Surv` object start
#' at 0, and no quantile bound lies below it: `quantile(x, 0)` is 0, as
#' for `survfit()`, where with plain ends it is `-Inf`.
#'
#' For a [turnbull()] estimate, the mass of each candidate interval lies
#' somewhere within it, so \eqn{Q(p)} lies within the first candidate
#' interval at which the cumulative mass reaches `p`: its `left` and `right`
#' ends are the bounds (with `closed = "right"`, `left` is the next double
#' above the interval's open end); for `p` = 0 they are `-Inf`, or 0 for
#' the estimate of a `Surv` object.
#'
#' Levels are compared with a tolerance of `sqrt(.Machine$double.eps)`, as
#' survival's quantiles are.
#'
#' @param x a result of [survival_bounds()] or [turnbull()].
#' @param probs probabilities, in \eqn{[0, 1]}.
#' @param na.rm not used: there are no missing values to remove.
#' @param ... not used: an argument given here (such as survfit's
#'   `conf.int`) is an error.
#' @return A data frame of class `qor_quantile` with columns `prob`, `lower`
#'   and `upper`; `median()` gives its row for `p = 0.5`.
#' @examples
#' library(survival)
#' sb <- survival_bounds(Surv(time, status) ~ 1, data = lung)
#' quantile(sb)
#' median(sb)
#' median(survfit(Surv(time, status) ~ 1, data = lung))
#' @export
quantile.qor_survival <- function(x, probs = c(0.25, 0.5, 0.75), ...) {
  refuse_dots("quantile", "`probs`", ...)
  survival_quantiles(x, as_probabilities(probs))
}

# The quantile bounds of quantile.qor_survival(), searched in rounds of at
# most `round` points (the answer does not depend on it).
survival_quantiles <- function(x, probs, round = QUANTILE_ROUND) {
  s <- survival_state(x, "x")
  obs <- s$observations
  j <- jump_points(obs)
  k <- length(j)
  below <- j[1L] - max(1, abs(j[1L]))
  above <- j[k] + max(1, abs(j[k]))
  # The pieces in increasing order: (-Inf, j1), {j1}, (j1, j2), {j2}, ...,
  # {jk}, (jk, Inf); a point inside each, and the infimum of each.
  inside <- c(below, as.vector(rbind(j, c((j[-1L] + j[-k]) / 2, above))))
  start <- c(-Inf, rep(j, each = 2L))
  # The quantile is the infimum of the first piece whose bound is at most
  # 1 - p.  The bounds do not increase from piece to piece, so that piece
  # is found by a search, in rounds that each evaluate a few points of
  # every bracket still open in one call.
  first <- first_piece_at_most(length(inside), c(1 - probs, 1 - probs) + QUANTILE_TOL,
                               function(at) {
                                 b <- bounds_from(s$state, s$settings, inside[at])
                                 list(b$surv_lower, b$surv_upper)
                               }, round = round)
  # Times of a Surv object start at the origin, below which a further value
  # never lies: no quantile is below it (quantile(x, 0) is 0, as survfit's).
  floor_at <- s$settings$origin %||% -Inf
  found <- function(i) pmax(ifelse(i > length(inside), Inf, start[pmin(i, length(inside))]),
                            floor_at)
  p <- length(probs)
  new_quantiles(probs, found(first[seq_len(p)]), found(first[p + seq_len(p)]),
                sprintf("Bounds on quantiles of a further value, from the survival bounds of %d observations",
                        nrow(obs)))
}

# For each of the levels `level` (the first half for the first of the two
# non-increasing sequences that `values(at)` returns at the indices `at` of
# 1..n, the second half for the second), the first index whose value is at
# most the level, or n + 1 where there is none.  Up to `round` indices
# are evaluated in one call: every index at once when n is that
# small, else `per` points that split every bracket still open into
# per + 1 parts, so each round shrinks each bracket about per + 1 times.
first_piece_at_most <- function(n, level, values, round = QUANTILE_ROUND) {
  half <- length(level) / 2
  lo <- rep(1, length(level))        # the answer is in [lo, hi]
  hi <- rep(n + 1, length(level))
  repeat {
    open <- which(lo < hi)
    if (length(open) == 0L) break
    per <- max(1, floor(round / length(open)))
    at <- sort(unique(unlist(lapply(open, function(i) {
      width <- hi[i] - lo[i]
      if (width <= per) seq(lo[i], hi[i] - 1)
      else unique(lo[i] + floor(seq_len(per) * width / (per + 1)))
    }))))
    v <- values(at)
    for (i in open) {
      inside <- at >= lo[i] & at < hi[i]
      hit <- at[inside][v[[if (i <= half) 1L else 2L]][inside] <= level[i]]
      miss <- at[inside][!(v[[if (i <= half) 1L else 2L]][inside] <= level[i])]
      if (length(hit) > 0L) hi[i] <- min(hit)
      below <- miss[miss < hi[i]]
      if (length(below) > 0L) lo[i] <- max(below) + 1
    }
  }
  lo
}

# How many points one round of the quantile search evaluates at most.
# Each point costs a sum over the rows beyond it, and each round a pass
# over the rows, so a few hundred points a round are cheapest: at 10^6
# observations 5 quantiles take 0.5 s in rounds of 401 points, 7 s in
# rounds of 20001.
QUANTILE_ROUND <- 401L

#' @rdname quantile.qor_survival
#' @export
median.qor_survival <- function(x, na.rm = FALSE, ...) quantile(x, probs = 0.5, ...)

QUANTILE_TOL <- sqrt(.Machine$double.eps)

as_probabilities <- function(probs) {
  probs <- as_reals(probs, "probs")
  if (any(probs < 0 | probs > 1))
    fail("`probs` must lie in [0, 1]")
  probs
}

new_quantiles <- function(probs, lower, upper, title) {
  new_result(data.frame(prob = probs, lower = lower, upper = upper),
             "qor_quantile", title)
}
