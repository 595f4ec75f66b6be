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
check_single_number <- function(x, name) {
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
# when it was given.
interval_data <- function(left, right, exact, right_given, exact_given) {
  if (inherits(left, "Surv")) {
    ends <- surv_ends(left, "left", others = right_given || exact_given)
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
