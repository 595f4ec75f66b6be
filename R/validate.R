# Argument checks shared by the exported functions.
#
# Every native routine trusts its caller completely: it reads and writes
# exactly the lengths its arguments imply and checks nothing.  These helpers
# therefore settle types, lengths, missing values and 32-bit ranges in R,
# before any .C call, and stop with a message that names the offending
# argument.  Each helper returns the argument coerced to the storage mode the
# routine expects (integer or double), without names or dimensions.

INT_MAX <- .Machine$integer.max

fail <- function(...) stop(paste0(...), call. = FALSE)

kind_of <- function(x) {
  if (is.null(x)) "NULL" else class(x)[1L]
}

# A vector argument must be a plain vector.  A Surv object or a matrix holds
# several columns; read as numbers it would become a longer vector of mixed
# meaning (times followed by status codes), so it is refused.
check_plain_vector <- function(x, name) {
  if (inherits(x, "Surv"))
    fail("`", name, "` must be a vector, not a Surv object",
         " (survival_bounds(), turnbull(), right_censored_masses() and untie_intervals()",
         " take a Surv object as their first argument)")
  if (length(dim(x)) > 1L)
    fail("`", name, "` must be a vector, not a ", paste(dim(x), collapse = " x "),
         " ", if (is.data.frame(x)) "data frame" else "matrix")
  invisible(x)
}

# One number, not NA: the checks that every scalar argument starts with.
# A Surv object is numeric, and its length() counts rows, so a Surv object
# of one row would pass as a number; it and any matrix of more than one
# element are refused by name.
check_single_number <- function(x, name) {
  if (inherits(x, "Surv"))
    fail("`", name, "` must be a single number, not a Surv object")
  if (length(dim(x)) > 1L && length(unclass(x)) != 1L)
    fail("`", name, "` must be a single number, not a ", paste(dim(x), collapse = " x "),
         " ", if (is.data.frame(x)) "data frame" else "matrix")
  if (is.logical(x) && length(x) == 1L && is.na(x))
    fail("`", name, "` must not be NA")
  if (!is.numeric(x))
    fail("`", name, "` must be a number, not ", kind_of(x))
  if (length(x) != 1L)
    fail("`", name, "` must be a single number, not a vector of length ", length(x))
  if (is.na(x))
    fail("`", name, "` must not be NA")
  invisible(x)
}

# A single whole number within [lower, 2147483647].
as_count <- function(x, name, lower = 0L) {
  check_single_number(x, name)
  if (!is.finite(x) || x != trunc(x))
    fail("`", name, "` must be a whole number")
  if (x < lower)
    fail("`", name, "` must not be ",
         if (lower == 0L) "negative" else paste("less than", lower))
  if (x > INT_MAX)
    fail("`", name, "` must be at most ", INT_MAX)
  as.integer(x)
}

# A vector of whole numbers in the 32-bit range (NA is R's INT_MIN).
as_whole_numbers <- function(x, name) {
  check_plain_vector(x, name)
  if (is.logical(x) && length(x) > 0L && all(is.na(x)))
    fail("`", name, "` must not contain NA")
  if (!is.numeric(x))
    fail("`", name, "` must be numeric, not ", kind_of(x))
  if (anyNA(x))
    fail("`", name, "` must not contain NA")
  if (any(!is.finite(x) | x != trunc(x)))
    fail("`", name, "` must contain whole numbers only")
  if (any(abs(x) > INT_MAX))
    fail("`", name, "` must lie between ", -INT_MAX, " and ", INT_MAX)
  as.integer(x)
}

# A vector of doubles.  `inf` says which infinities may pass: "none",
# "positive" (+Inf only) or "both".  `nan` lets NA and NaN through.
as_reals <- function(x, name, inf = "none", nan = FALSE) {
  check_plain_vector(x, name)
  if (is.logical(x) && length(x) > 0L && all(is.na(x))) {
    if (!nan)
      fail("`", name, "` must not contain NA or NaN")
    x <- as.double(x)
  }
  if (!is.numeric(x))
    fail("`", name, "` must be numeric, not ", kind_of(x))
  x <- as.double(x)
  if (length(x) > INT_MAX)
    fail("`", name, "` is too long: at most ", INT_MAX, " values")
  if (!nan && anyNA(x))
    fail("`", name, "` must not contain NA or NaN")
  bad <- switch(inf,
    none = is.infinite(x),
    positive = x == -Inf,
    both = logical(length(x)))
  if (any(bad, na.rm = TRUE))
    fail("`", name, "` must ", switch(inf,
      none = "be finite",
      positive = "be finite or +Inf"))
  x
}

# A single number (step, tolerance), finite and not below `lower`.
as_real <- function(x, name, lower = -Inf) {
  check_single_number(x, name)
  if (!is.finite(x))
    fail("`", name, "` must be finite")
  if (x < lower)
    fail("`", name, "` must not be ",
         if (lower == 0) "negative" else paste("less than", lower))
  as.double(x)
}

# One flag: TRUE or FALSE.
as_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    fail("`", name, "` must be TRUE or FALSE")
  as.integer(x)
}

# A vector of flags: logical, or numeric with values 0 and 1 only.
as_flags <- function(x, name) {
  check_plain_vector(x, name)
  if (is.logical(x)) {
    if (anyNA(x))
      fail("`", name, "` must not contain NA")
    return(as.integer(x))
  }
  if (!is.numeric(x))
    fail("`", name, "` must be logical or 0/1, not ", kind_of(x))
  if (anyNA(x))
    fail("`", name, "` must not contain NA")
  if (any(x != 0 & x != 1))
    fail("`", name, "` must contain only 0 and 1 (or FALSE and TRUE)")
  as.integer(x)
}

same_length <- function(x, name, ref, ref_name) {
  if (length(x) != length(ref))
    fail("`", name, "` must have the same length as `", ref_name, "` (",
         length(x), " against ", length(ref), ")")
  invisible(x)
}

# Interval data: finite left ends, right ends finite or +Inf, left <= right.
# Returns the two coerced vectors.
as_intervals <- function(left, right, left_name = "left", right_name = "right",
                         ordered = TRUE) {
  left <- as_reals(left, left_name)
  right <- as_reals(right, right_name, inf = "positive")
  same_length(right, right_name, left, left_name)
  if (ordered && any(left > right))
    fail("`", left_name, "` must not exceed `", right_name, "` (first at position ",
         which(left > right)[1L], ")")
  list(left = left, right = right)
}

# Exact flags for interval data: an exact observation has equal ends.
as_exact <- function(exact, left, right, name = "exact") {
  exact <- as_flags(exact, name)
  same_length(exact, name, left, "left")
  if (any(exact != 0L & left != right))
    fail("`", name, "` marks an observation whose `left` and `right` differ (first at position ",
         which(exact != 0L & left != right)[1L], ")")
  exact
}

# The observations of a function on interval data: a Surv object in `left`
# (then neither `right` nor `exact` may be given), or the ends and exact
# flags.  Without `exact`, an observation is exact when its ends are equal
# (compared after the conversion to doubles); `exact` itself is only read
# when it was given.  `replaced`: the arguments of the caller that a Surv
# object replaces, named when they are given beside it.
interval_data <- function(left, right, exact, right_given, exact_given,
                          replaced = c("right", "exact")) {
  if (inherits(left, "Surv")) {
    if (right_given || exact_given)
      refuse_replaced(replaced, "in `left`")
    ends <- surv_ends(left, "left")
    exact <- ends$exact
    exact_given <- TRUE
    left <- ends$left
    right <- ends$right
  }
  ends <- as_intervals(left, right)
  ends$exact <- as_exact(if (exact_given) exact else ends$left == ends$right,
                         ends$left, ends$right)
  ends
}

# A routine that sizes 2n + extra rows from the sample size n must be able to
# count them in 32 bits.
check_rows_fit <- function(n, name, extra = 1L) {
  most <- (INT_MAX - extra) %/% 2
  if (n > most)
    fail("`", name, "` is too long: at most ", most, " observations")
  invisible(n)
}

# Out of memory.  .C has no error channel, so a native routine that cannot
# obtain its scratch memory says so in its outputs, by one rule:
#   * a routine with a count output (n_place of C_qor_place, n_tb of
#     C_qor_turnbull) sets that count to -1, which no call that ran gives;
#   * any other routine writes NaN to every element of every double output
#     it would have written.  A call that ran leaves at least one of them a
#     number, so a single NaN among the outputs is a result, not a failure.
# C_qor_bern, C_qor_mfuture and C_qor_mbounds always give a result.  Pass
# `count` for a routine that has one, otherwise its double outputs.
check_allocation <- function(doubles = list(), count = NULL, what) {
  failed <- if (!is.null(count)) {
    identical(as.integer(count), -1L)
  } else {
    v <- unlist(doubles, use.names = FALSE)
    length(v) > 0L && all(is.nan(v))
  }
  if (failed)
    fail("could not allocate memory for ", what)
  invisible(TRUE)
}

# Work that grows with an argument.  The tail sums of bernoulli_bounds(),
# future_bounds() and twolevel_bounds() take a number of terms that is
# known before the call (it grows with `future`, not with the data), each
# some 50 to 70 ns (two or three lgamma calls and an exp; some 20 ns in
# twolevel_bounds() up to future = 2^22, which tabulates the binomial
# coefficients once: `per_term`).  Above
# LONG_CALL_TERMS terms (several seconds) the function says so before it
# starts, in a message of class "qorlab_long_call" that suppressMessages()
# silences; the call itself is neither refused nor changed, and Ctrl-C
# stops it.
LONG_CALL_TERMS <- 1e8
SECONDS_PER_TERM <- 6e-8

announce_long_call <- function(terms, fun, per_term = SECONDS_PER_TERM, hint = "") {
  if (!(terms > LONG_CALL_TERMS))
    return(invisible(FALSE))
  seconds <- terms * per_term
  text <- sprintf(paste0("%s() sums up to %s terms here, roughly %s at %.2g ns a term; %s",
                         "Ctrl-C stops it (suppressMessages() silences this note)"),
                  fun, format(terms, digits = 3L, big.mark = ","), seconds_text(seconds),
                  per_term * 1e9, hint)
  long_call_message(text)
  invisible(TRUE)
}

seconds_text <- function(seconds) {
  if (seconds < 120) sprintf("%.0f seconds", seconds)
  else if (seconds < 7200) sprintf("%.0f minutes", seconds / 60)
  else sprintf("%.1f hours", seconds / 3600)
}

# The note of a long call, of class "qorlab_long_call".
long_call_message <- function(text) {
  message(structure(class = c("qorlab_long_call", "message", "condition"),
                    list(message = paste0(text, "\n"), call = NULL)))
}

# Default query points of survival_bounds() and mass_bounds(): the distinct
# values of `ends` (the finite ends of the data or the placement).  Every
# query point sums the rows beyond it, so the work is O(rows x queries):
# with every distinct end of a large sample as a query point the default
# call would be quadratic.  Up to QUERY_POINTS_MAX distinct ends are all
# taken; beyond that, QUERY_POINTS_MAX of them evenly spaced in rank, the
# smallest and the largest among them, so that between two neighbouring
# query points lie about 1/QUERY_POINTS_MAX of the ends (the bounds move by
# about that much there, far below what a plot shows), and a message says
# so.  An explicit `query` is never changed.
QUERY_POINTS_MAX <- 10000L

default_query <- function(ends, fun) {
  q <- sort(unique(ends))
  k <- length(q)
  if (k <= QUERY_POINTS_MAX)
    return(q)
  pick <- unique(round(seq(1, k, length.out = QUERY_POINTS_MAX)))
  message(sprintf(paste0("%s(): %d distinct finite ends; the default query points are %d of them, ",
                         "evenly spaced in rank from the smallest to the largest ",
                         "(give `query` to choose others)"),
                  fun, k, length(pick)))
  q[pick]
}

# Formula weights are counts: a row of weight w stands for w identical
# observations, and the rows are repeated that many times before the
# routines see them.  The total must be a sample size that the routines can
# take (at most 2147483647) and fit a memory budget: the expanded sample and
# the scratch of the pipeline take about WEIGHTED_ROW_BYTES bytes per
# observation, and the total may use at most getOption("qorlab.memory_budget")
# bytes (default WEIGHTS_BUDGET_BYTES, 8 GB: 2 x 10^7 observations).  The
# figure per observation is the peak memory of survival_bounds() on a
# weighted formula, measured at 4 x 10^6 observations.
WEIGHTED_ROW_BYTES <- 400
WEIGHTS_BUDGET_BYTES <- 8e9

check_weights_total <- function(w) {
  if (is.null(w))
    return(invisible(w))
  total <- sum(as.double(w))
  if (total > INT_MAX)
    fail("`weights` add up to ", format(total, big.mark = ",", scientific = FALSE), " observations; ",
         "the routines take at most ", format(INT_MAX, big.mark = ",", scientific = FALSE))
  budget <- getOption("qorlab.memory_budget", WEIGHTS_BUDGET_BYTES)
  if (total * WEIGHTED_ROW_BYTES > budget)
    fail("`weights` add up to ", format(total, big.mark = ",", scientific = FALSE), " observations, ",
         "which would take some ", bytes_text(total * WEIGHTED_ROW_BYTES),
         " once every row is repeated that many times; the budget is ", bytes_text(budget),
         " (options(qorlab.memory_budget = bytes) sets it)")
  invisible(w)
}

bytes_text <- function(b) {
  units <- c(GB = 1e9, MB = 1e6, kB = 1e3)
  u <- units[b >= units][1L]
  if (is.na(u)) paste(format(b, digits = 3L), "bytes")
  else paste(format(b / u, digits = 3L), names(u))
}
