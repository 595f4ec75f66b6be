# Safeguards around the routines' results: query points between a data
# value and its tie-broken copies, the memory a call would take, the
# rounding of the tail sums, and the cost of a call before it starts.

EPS <- .Machine$double.eps

# ---------------------------------------------------------------------------
# Query points in the gaps of the data.
#
# Tie-breaking moves every exact value and left end just above its data
# value (by up to a 64th of the smallest gap, or by the multiples of a
# given `step`).  A query point that is not a data value but lies between
# a value and its moved copies would be answered as if it were at the
# value.  The bounds are therefore read at a representative point of the
# gap of the original data that the query point lies in, beyond every
# moved copy: the midpoint between the gap's upper end and the largest
# tie-broken end below it; above the largest data value, a point safely
# above every tie-broken end.  Data values themselves, points below the
# smallest one (nothing moved lies there) and infinite points are read
# where they are.  The result still reports the query points asked for.

# The gaps of the data: their lower ends `values` (the sorted distinct data
# values and 0, where the lower placement puts the extra block) and, for
# each, `floors`, the largest of its lower end and the tie-broken ends that
# lie below its upper end (below +Inf for the top gap).
gap_index <- function(values, untied_ends) {
  v <- sort(unique(values))
  u <- sort(untied_ends[is.finite(untied_ends)])
  k <- length(v)
  if (k == 0L)
    return(list(values = v, floors = v))
  below <- findInterval(c(v[-1L], Inf), u, left.open = TRUE)
  moved <- rep(-Inf, k)
  moved[below > 0L] <- u[below[below > 0L]]
  list(values = v, floors = pmax(v, moved))
}

# The points at which to read the bounds for the query points `q` (no NA).
gap_points <- function(gaps, q) {
  v <- gaps$values
  k <- length(v)
  if (k == 0L || length(q) == 0L)
    return(q)
  i <- findInterval(q, v)
  # Only the points that do not lie beyond every moved copy below them.
  move <- which(is.finite(q) & i >= 1L)
  move <- move[v[i[move]] != q[move] & q[move] <= gaps$floors[i[move]]]
  if (length(move) == 0L)
    return(q)
  g <- i[move]
  f <- gaps$floors[g]
  top <- g == k
  at <- ifelse(top, f + pmax(1, abs(f)), (f + v[pmin(g + 1L, k)]) / 2)
  # A point that rounding puts on an end of its gap (neighbouring doubles)
  # is read where it was asked.
  ok <- is.finite(at) & at > f & (top | at < v[pmin(g + 1L, k)])
  q[move[ok]] <- at[ok]
  q
}

# ---------------------------------------------------------------------------
# Memory.  A call whose results or work arrays would exceed the budget
# getOption("qorlab.memory_budget") (default WEIGHTS_BUDGET_BYTES) is
# refused before anything is built.  The figures per row are the peak bytes
# of the R code around the routines (the argument checks, the copies that
# .C makes and the data frame of the result), with some room.

# A row of thresholds (bernoulli_bounds(), twolevel_bounds()) or of query
# points and thresholds (future_bounds()).
THRESHOLD_ROW_BYTES <- 96
# A query point of survival_bounds() and its summary(): ten columns.
QUERY_ROW_BYTES <- 320

memory_budget <- function() {
  budget <- getOption("qorlab.memory_budget", WEIGHTS_BUDGET_BYTES)
  if (!is.numeric(budget) || length(budget) != 1L || is.na(budget) || budget <= 0)
    fail("getOption(\"qorlab.memory_budget\") must be a positive number of bytes")
  budget
}

# Refuses a call that would take `bytes`, saying what takes them (`what`)
# and which arguments to change (`fix`).
check_budget <- function(bytes, what, fix) {
  budget <- memory_budget()
  if (bytes > budget)
    fail(what, ", which would take some ", bytes_text(bytes), "; the memory budget is ",
         bytes_text(budget), " (options(qorlab.memory_budget = bytes) sets it): ", fix)
  invisible(bytes)
}

count_text <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)

# The rows of thresholds `r` (for `n_query` query points each), checked
# before `r` is built: `n_r` is `future` for the default r = seq_len(future).
check_threshold_rows <- function(n_r, default_r, n_query = 1, query_name = NULL) {
  rows <- as.double(n_r) * n_query
  what <- if (default_r) {
    sprintf("`future` = %s with the default `r` (every threshold from 1 to `future`) asks for %s rows",
            count_text(n_r), count_text(rows))
  } else {
    sprintf("`r` holds %s thresholds, %s rows", count_text(n_r), count_text(rows))
  }
  if (!is.null(query_name))
    what <- sub(" rows$", sprintf(" rows (for %s points in `%s`)", count_text(n_query), query_name),
                what)
  check_budget(rows * THRESHOLD_ROW_BYTES, what,
               "give the thresholds wanted as `r`, or fewer of them")
}

# Work arrays that grow with the sample: the pipeline's scratch and stages
# take about WEIGHTED_ROW_BYTES per observation; a stage by itself less
# (STAGE_BYTES: the peak growth of the resident set per observation,
# measured at 2 x 10^6 intervals, rounded up).
STAGE_BYTES <- c(untie_intervals = 450, share_mass = 120, place_mass = 200,
                 turnbull = 360, right_censored_masses = 120)

check_sample_memory <- function(n, name, bytes = WEIGHTED_ROW_BYTES) {
  check_budget(as.double(n) * bytes,
               sprintf("`%s` holds %s observations", name, count_text(n)),
               "use a smaller sample")
}

# ---------------------------------------------------------------------------
# Rounding.  Every bound is a probability, so 0 <= lower <= upper <= 1 in
# exact arithmetic; the computed sums carry rounding errors.  Where a pair
# of bounds leaves that order by no more than `err` (the stated accuracy of
# its sums, one value or one per row), it is resolved conservatively: a
# bound below 0 becomes 0 and one above 1 becomes 1 (a valid bound on a
# probability either way), and a lower bound above its upper bound is
# lowered to it.  A larger departure is no rounding error: it is left as
# computed, and a warning says so.
settle_bounds <- function(lower, upper, err, fun) {
  excess <- pmax(0, lower - upper, upper - 1, lower - 1, -lower, -upper)
  known <- !is.na(excess)
  beyond <- known & excess > err
  if (any(beyond))
    warning(sprintf(paste0("%s(): %d pair%s of bounds leave 0 <= lower <= upper <= 1 by up to %s, ",
                           "more than the rounding error of the sums (%s); they are left as computed"),
                    fun, sum(beyond), if (sum(beyond) == 1L) "" else "s",
                    format(max(excess[beyond]), digits = 3L),
                    format(max(rep_len(err, length(excess))[beyond]), digits = 3L)),
            call. = FALSE)
  fix <- which(known & excess > 0 & !beyond)
  if (length(fix) > 0L) {
    up <- pmin(pmax(upper[fix], 0), 1)
    lower[fix] <- pmin(pmin(pmax(lower[fix], 0), 1), up)
    upper[fix] <- up
  }
  list(lower = lower, upper = upper)
}

# Keeps one probability column within [0, 1] up to `err` (see
# settle_bounds()).
settle_column <- function(x, err, fun) {
  settle_bounds(x, x, err, fun)$lower
}

# The accuracy of the tail sums of bernoulli_bounds() and future_bounds().
# Each of the k terms is exp(b + a - ld), whose exponent combines nine
# lgamma values of arguments up to N + 1 (N = future + the number of data);
# each lgamma value is correct to a few units in the last place of its size,
# at most lgamma(N + 2), so an exponent is off by at most some
# 16 eps lgamma(N + 2) and so, relatively, each term; the k additions add at
# most k eps of a sum at most 1.  Measured against the weights recomputed
# by their ratios on random arguments (future up to 10^6), the error stays
# below 2 eps lgamma(N + 2).
TAIL_ULPS <- 16

tail_error <- function(N, k) {
  EPS * (TAIL_ULPS * (lgamma(as.double(N) + 2) + 1) + 2 * pmax(as.double(k), 0) + 8)
}

# The accuracy of twolevel_bounds().  Each binomial tail T(p) of `future`
# = m trials sums up to m + 1 terms exp(log_choose + j log p + (m - j)
# log(1 - p)), whose exponents are off by some 16 eps (3 lgamma(m + 2) + m);
# the Stieltjes sum sum_c S_c (T(p_c+1) - T(p_c)), rearranged by parts,
# weighs the error of each T(p_c) by the change of the monotone bound S
# there, at most 3 times the largest in all, plus the rounding of its
# 2 n_cell products and additions.
twolevel_error <- function(m, n_cell) {
  m <- as.double(m)
  t <- EPS * (TAIL_ULPS * (3 * lgamma(m + 2) + m + 1) + 2 * m + 8)
  3 * t + EPS * (4 * as.double(n_cell) + 8)
}

# The accuracy of survival_bounds(): every mass is a sum of at most 2n + 1
# placement rows or n Turnbull masses, each from a mass vector whose n + 1
# entries add up to 1 up to some 4 n eps (mass sharing takes and gives each
# part once), so a mass is within some (8 n + 16) eps of its exact value.
survival_error <- function(n) EPS * (8 * as.double(n) + 16)

# ---------------------------------------------------------------------------
# Long calls.  Besides the tail sums (announce_long_call()), the work of
# the interval pipeline grows with the sample, in ways measured on random
# samples of several shapes (within a factor of about 3 of these figures):
#   * the Turnbull estimate with the incidences of observations and
#     candidate intervals (nnz, the candidates each observation covers):
#     some 30 ns each; and, unless every interval is exact, unbounded above
#     or starts at the smallest left end (right- or left-censored data,
#     whose structure the refinement exploits), 0.15 to 0.4 ns per
#     incidence and candidate (nnz x K; the larger figure is taken):
#     8,000 random intervals on [0, 1] take some 6 to 30 seconds, growing
#     like n^3.5;
#   * mass sharing with the (container, contained) pairs of nested
#     observations, some 1.8 ns each (two nested intervals of weight
#     8 x 10^4 each make 2 x 10^10 of them).
TURNBULL_SECONDS_PER_INCIDENCE <- 3e-8
TURNBULL_SECONDS_PER_DENSE <- 4e-10
SHARE_SECONDS_PER_PAIR <- 1.8e-9

# Seconds the interval pipeline may take on the ends `left`, `right` (after
# the weights), in O(n log n).
pipeline_seconds <- function(left, right, exact) {
  if (length(left) < 2L || all(exact))
    return(0)
  turnbull_seconds(left, right, exact) + share_seconds(left, right, exact)
}

turnbull_seconds <- function(left, right, exact = left == right) {
  n <- length(left)
  if (n < 2L || all(exact))
    return(0)
  cand <- turnbull_candidates(left, right)
  k <- length(cand$left)
  nnz <- sum(as.double(findInterval(right, cand$right) -
                       findInterval(left, cand$left, left.open = TRUE)))
  fin <- is.finite(right)
  open <- !exact
  structured <- all(!fin[open] | left[open] == min(left))
  nnz * TURNBULL_SECONDS_PER_INCIDENCE +
    if (structured) 0 else nnz * k * TURNBULL_SECONDS_PER_DENSE
}

# Observations whose left end lies within each interval: an upper bound on
# the nested pairs that mass sharing visits.
share_seconds <- function(left, right, exact = left == right) {
  open <- !exact
  # Right-censored data (every interval unbounded above) share along one
  # chain in O(n log n), whatever their nesting.
  if (!any(is.finite(right[open])))
    return(0)
  sl <- sort(left)
  inside <- findInterval(right[open], sl) - findInterval(left[open], sl, left.open = TRUE)
  sum(as.double(inside)) * SHARE_SECONDS_PER_PAIR
}

# The note for a call of the pipeline that may take long.
announce_long_pipeline <- function(seconds, fun, what = "the interval pipeline", hint = "") {
  if (!(seconds > LONG_CALL_TERMS * SECONDS_PER_TERM))
    return(invisible(FALSE))
  long_call_message(sprintf(paste0("%s() runs %s on this sample, roughly %s here; %s",
                                   "Ctrl-C stops it (suppressMessages() silences this note)"),
                            fun, what, seconds_text(seconds), hint))
  invisible(TRUE)
}

# The ten columns of the survival bounds kept within [0, 1], and the
# combined pair in order, up to the accuracy of their sums.
settle_survival <- function(cols, n) {
  err <- survival_error(n)
  pair <- settle_bounds(cols$surv_lower, cols$surv_upper, err, "survival_bounds")
  cols$surv_lower <- pair$lower
  cols$surv_upper <- pair$upper
  for (nm in setdiff(names(cols), c("surv_lower", "surv_upper")))
    cols[[nm]] <- settle_column(cols[[nm]], err, "survival_bounds")
  cols
}

# ---------------------------------------------------------------------------
# Negative data.  The lower placement puts the extra block at 0, the floor
# of the data's scale: data below 0 would lie below the block, which then
# sits above part of the sample.  The functions whose results rest on the
# placement refuse negative ends rather than give bounds that change when
# the data are shifted.
check_not_negative <- function(x, name) {
  bad <- which(x < 0)
  if (length(bad) > 0L)
    fail("`", name, "` must not be negative (first at position ", bad[1L], "): ",
         "the placement puts the extra block at 0, the lower limit of the data; ",
         "shift the data to start at 0 or above")
  invisible(x)
}

# A placement row places its slice at `lower` under the lower placement and
# at `upper` under the upper one; the lower placement never lies above the
# upper one.
check_placement_order <- function(lower, upper) {
  bad <- which(lower > upper)
  if (length(bad) > 0L)
    fail("`placement` has a row whose `lower` exceeds its `upper` (first in row ", bad[1L],
         "): the lower placement of a slice never lies above its upper placement")
  invisible(TRUE)
}

# ---------------------------------------------------------------------------
# Two-level data.  The routine reads the survival bounds at the midpoints of
# the cells between the units' ends (and 0 and 1).  A cell between two data
# values is wider than the tie-breaking step allows the copies to move, but
# the top cell, from the largest end below 1 up to 1 when no unit reaches
# 1, can be narrower: its midpoint may then lie among the moved copies of
# that end.  Only then the sum is formed here, from the same pipeline with
# the bounds read inside each gap (gap_points()) and the binomial tails of
# pbinom(); otherwise the routine's result stands as it is.

# The derived interval sample of the routine: exact units keep their value,
# an unbounded or too large upper end becomes 1.
twolevel_sample <- function(left, right) {
  exact <- left == right
  uright <- ifelse(exact, left, ifelse(!is.finite(right) | right >= 1, 1, right))
  list(left = left, right = uright, exact = as.integer(exact))
}

twolevel_grid <- function(left, right) {
  inside <- c(left, right)
  inside <- inside[is.finite(inside) & inside > 0 & inside < 1]
  sort(unique(c(0, 1, inside)))
}

# The pipeline state of the derived sample when one of the routine's query
# points lies among moved copies, NULL otherwise.
twolevel_window_state <- function(s, close_right, grid) {
  n <- length(s$left)
  if (n == 0L)
    return(NULL)
  u <- .C(C_qor_untie, n = n, left = s$left, right = s$right, exact = s$exact, step = 0,
          close_right = close_right, tol = UNTIE_TOL, untied_left = double(n),
          untied_right = double(n), NAOK = TRUE)
  check_allocation(u[c("untied_left", "untied_right")], what = "tie-breaking")
  mids <- (grid[-1L] + grid[-length(grid)]) * 0.5
  gaps <- gap_index(c(0, s$left, s$right), c(u$untied_left, u$untied_right))
  if (identical(gap_points(gaps, mids), mids))
    return(NULL)
  obs <- data.frame(left = s$left, right = s$right, exact = s$exact != 0L)
  pipeline_state(obs, list(left = u$untied_left, right = u$untied_right))
}

# The Stieltjes sums of the routine, with the bounds from `state` read
# inside the gaps and T(p) = P(X >= r) for X binomial(future, p).
twolevel_sums <- function(state, grid, future, r) {
  mids <- (grid[-1L] + grid[-length(grid)]) * 0.5
  b <- bounds_from(state, list(), mids)
  lower <- upper <- double(length(r))
  for (j in seq_along(r)) {
    t <- stats::pbinom(r[j] - 1, future, grid, lower.tail = FALSE)
    d <- diff(t)
    lower[j] <- min(1, t[1L] + sum(b$surv_lower * d))
    upper[j] <- min(1, t[1L] + sum(b$surv_upper * d))
  }
  list(lower = lower, upper = upper)
}

# The long-call note of twolevel_bounds(): the binomial tails (up to
# future + 1 terms at each distinct end inside (0, 1)), the Stieltjes sums
# (some 150 ns a cell and threshold) and the pipeline on the units.
TWOLEVEL_SECONDS_PER_CELL <- 1.5e-7

announce_twolevel <- function(s, grid, future, thresholds) {
  per_term <- if (future <= 2^22) 2e-8 else SECONDS_PER_TERM
  terms <- (length(grid) - 2) * (as.double(future) + 1)
  cells <- (length(grid) - 1) * as.double(thresholds)
  seconds <- terms * per_term + cells * TWOLEVEL_SECONDS_PER_CELL +
    pipeline_seconds(s$left, s$right, s$exact != 0L)
  if (!(seconds > LONG_CALL_TERMS * SECONDS_PER_TERM))
    return(invisible(FALSE))
  long_call_message(sprintf(paste0("twolevel_bounds() sums up to %s terms of binomial tails, ",
                                   "%s cells over the thresholds, and runs the interval pipeline on ",
                                   "%d units here, roughly %s; Ctrl-C stops it ",
                                   "(suppressMessages() silences this note)"),
                            format(terms, digits = 3L, big.mark = ","),
                            format(cells, digits = 3L, big.mark = ","), length(s$left),
                            seconds_text(seconds)))
  invisible(TRUE)
}

# The memory and the time of survival_bounds() on a sample of n
# observations with `n_query` query points: the pipeline's work arrays, the
# ten columns, and the sums over the (at most 3n + 1) placement rows and
# Turnbull candidates at each query point, some 1 ns a row.
SUM_SECONDS_PER_ROW <- 1e-9

check_survival_cost <- function(left, right, exact, n_query, fun, method = "ordered") {
  n <- length(left)
  check_sample_memory(n, "left")
  check_budget(as.double(n_query) * QUERY_ROW_BYTES,
               sprintf("%s query points ask for ten columns each", count_text(n_query)),
               "ask for fewer query points")
  # The Turnbull estimate by method = "fast" takes O(n log n) for
  # right-censored data and a fraction of a second for studies: only the
  # ordered one counts, and a note on it names the fast one.
  turnbull <- if (method == "ordered") turnbull_seconds(left, right, exact != 0L) else 0
  seconds <- turnbull + share_seconds(left, right, exact != 0L) +
    (3 * as.double(n) + 1) * n_query * SUM_SECONDS_PER_ROW
  announce_long_pipeline(seconds, fun,
                         hint = if (turnbull > LONG_CALL_TERMS * SECONDS_PER_TERM) FAST_HINT else "")
}

# The stage functions: their memory and, where it grows faster than the
# sample, their time.
check_stage_cost <- function(fun, n, seconds = 0, what = fun, hint = "") {
  check_sample_memory(n, "left", STAGE_BYTES[[fun]])
  announce_long_pipeline(seconds, fun, what, hint)
}

# ---------------------------------------------------------------------------
# Strata.  The Surv object of each stratum, for the row indices `by_level`
# (a list named by stratum), from one unclassed copy of the matrix: the
# `[` method of Surv copies the whole matrix on every call, which with one
# stratum per row makes the loop over the strata quadratic.
surv_pieces <- function(y, by_level) {
  m <- unclass(y)
  keep <- attributes(y)[c("type", "states", "inputAttributes")]
  keep <- keep[!vapply(keep, is.null, TRUE)]
  lapply(by_level, function(i) {
    piece <- m[i, , drop = FALSE]
    if ("inputAttributes" %in% names(keep))
      keep$inputAttributes <- lapply(attr(y, "inputAttributes"), function(z) {
        if (any(names(z) == "names")) z$names <- z$names[i]
        z
      })
    for (a in names(keep))
      attr(piece, a) <- keep[[a]]
    class(piece) <- "Surv"
    piece
  })
}

# A data frame of plain columns of equal length, built directly: the same
# object as data.frame() gives for them, without its checks and name
# handling, which dominate the cost of a small result.
plain_data_frame <- function(...) {
  cols <- list(...)
  structure(cols, class = "data.frame", row.names = .set_row_names(length(cols[[1L]])))
}

# Values above 1 by at most `err` become 1; others are left as they are
# (a placement of a total above 1 gives masses above 1).
settle_rounding <- function(x, err) {
  x[!is.na(x) & x > 1 & x <= 1 + err] <- 1
  x
}
