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
