# The interval pipeline behind survival_bounds(), run stage by stage, and
# the bounds read from what it leaves.
#
# The routine C_qor_bounds runs tie-breaking, mass sharing, placement and
# Turnbull's estimate and then sums, at every query point, the placement
# rows and the Turnbull masses beyond it.  Everything it computes before the
# query points is a function of the sample alone; only the sums depend on
# the query points.  survival_bounds() therefore calls the registered stages
# itself, with the routine's fixed settings, and keeps what they return on
# its result (attribute `pipeline`):
#
#   place_left, place_right, place_mass   the placement rows (at most 2n + 1)
#   tb_left, tb_right, tb_mass            the Turnbull estimate (at most n)
#   sorted_left, sorted_right             the tie-broken ends, ascending
#
# O(n) numbers in all.  Bounds at any further query points (summary(),
# quantile(), the plotted curves) are then the sums alone, without a second
# estimate.  The sums go through C_qor_mbounds, which adds the rows that
# pass its test in row order from 0, exactly as the routine's own sums do:
# with strict = 0 over the placement rows it gives lower_mass and
# upper_mass, with strict = 1 over the Turnbull candidates (left end > q,
# right end > q) the masses TL and TR.  The counts of tie-broken ends beyond
# q are counts, the same by any method: binary searches in the sorted ends.
# The formulas that combine them are the routine's, operation by operation,
# so every column is the one the routine gives.

# The stages after tie-breaking on the validated rows `obs` (in the
# pipeline's row order) with their tie-broken ends `untied` (as
# check_untie() returns them).  The Turnbull estimate comes from the
# estimator routine with `max_iter` and `tol` (C_qor_bounds' fixed
# settings by default), or with method = "fast" from turnbull_fast() on the
# same tie-broken ends.
pipeline_state <- function(obs, untied, max_iter = TURNBULL_MAX_ITER, tol = TURNBULL_EM_TOL,
                           method = "ordered") {
  n <- nrow(obs)
  exact <- as.integer(obs$exact)
  ul <- untied$left
  ur <- untied$right
  shared <- .C(C_qor_share, n = n, left = ul, right = ur, exact = exact,
               mass = double(n + 1L), NAOK = TRUE)
  check_allocation(shared["mass"], what = "mass sharing")
  rows <- 2L * n + 1L
  placed <- .C(C_qor_place, n = n, left = ul, right = ur, exact = exact, mass = shared$mass,
               n_place = 0L, place_left = double(rows), place_right = double(rows),
               place_mass = double(rows), NAOK = TRUE)
  check_allocation(count = placed$n_place, what = "mass placement")
  tb <- turnbull_by(method, ul, ur, max_iter, tol)
  p <- seq_len(placed$n_place)
  k <- seq_len(tb$n_tb)
  list(n = n,
       place_left = placed$place_left[p], place_right = placed$place_right[p],
       place_mass = placed$place_mass[p],
       tb_left = tb$tb_left[k], tb_right = tb$tb_right[k], tb_mass = tb$tb_mass[k],
       sorted_left = sort(ul), sorted_right = sort(ur),
       gaps = gap_index(jump_points(obs), c(ul, ur)))
}

# The pipeline of a survival_bounds() result: the one it keeps, or, for a
# result that keeps only its data and settings, the pipeline run anew on
# them (without the warnings, which the result's own call gave).
survival_state <- function(x, name) {
  obs <- attr(x, "observations", exact = TRUE)
  settings <- attr(x, "settings", exact = TRUE)
  if (is.null(obs) || is.null(settings))
    fail("`", name, "` keeps no data: compute it with survival_bounds()")
  state <- attr(x, "pipeline", exact = TRUE)
  if (is.null(state)) {
    untied <- suppressWarnings(check_untie(obs, settings$step, as.integer(settings$close_right),
                                           seq_len(nrow(obs))))
    state <- pipeline_state(obs, untied, settings$max_iter %||% TURNBULL_MAX_ITER,
                            settings$tol %||% TURNBULL_EM_TOL, settings$method %||% "ordered")
  }
  list(state = state, observations = obs, settings = settings)
}

# The ten columns of the survival bounds at `query` from the pipeline
# `state`.  NA and NaN query points give NA in every column; the sums are
# taken at the others.  Data from a Surv object lie at or above the origin
# of the time scale (`settings$origin`), so below it both bounds are 1; the
# components keep the pipeline's values.
bounds_from <- function(state, settings, query) {
  ask <- which(!is.na(query))
  q <- query[ask]
  # A point that is not a data value is read inside its gap, beyond the
  # tie-broken copies of the values below it (see gap_points()).
  if (!is.null(state$gaps))
    q <- gap_points(state$gaps, q)
  placed <- mbounds_sums(state$place_left, state$place_right, state$place_mass, q, FALSE)
  tb <- mbounds_sums(state$tb_left, state$tb_right, state$tb_mass, q, TRUE)
  lower_mass <- placed$lower_mass
  upper_mass <- placed$upper_mass
  TL <- tb$lower_mass
  TR <- tb$upper_mass
  N <- as.double(state$n)
  D <- N + 1
  tb_lower <- (TL * N) / D
  tb_upper <- (TR * N + 1) / D
  CL <- state$n - findInterval(q, state$sorted_left)
  CR <- state$n - findInterval(q, state$sorted_right)
  # The smaller (larger) of the two, the Turnbull value on a tie or a NaN.
  first_if <- function(take, a, b) {
    take[is.na(take)] <- FALSE
    b[take] <- a[take]
    b
  }
  cols <- list(surv_lower = first_if(lower_mass < tb_lower, lower_mass, tb_lower),
               surv_upper = first_if(upper_mass > tb_upper, upper_mass, tb_upper),
               lower_mass = lower_mass, upper_mass = upper_mass,
               tb_lower = tb_lower, tb_upper = tb_upper,
               count_lower = as.double(CL) / D, count_upper = (as.double(CR) + 1) / D,
               tb_beyond_left = TL, tb_beyond_right = TR)
  cols <- settle_survival(cols, state$n)
  full <- lapply(cols, function(v) {
    w <- rep(NA_real_, length(query))
    w[ask] <- v
    w
  })
  if (!is.null(settings$origin)) {
    below <- which(query < settings$origin)
    full$surv_lower[below] <- 1
    full$surv_upper[below] <- 1
  }
  as.data.frame(full)
}

# The sums of C_qor_mbounds at `query`: for each query point q, the masses
# of the rows with left >= q (left > q when `strict`) in `lower_mass` and
# those of the rows with right > q in `upper_mass`, each added from 0 over
# the rows in their order.  Keys that do not decrease make the rows that
# pass a suffix, found by binary search; the additions themselves run in
# compiled code, several sums side by side.
mbounds_sums <- function(left, right, mass, query, strict) {
  nq <- length(query)
  .C(C_qor_mbounds, n_place = length(mass), place_left = as.double(left),
     place_right = as.double(right), place_mass = mass, strict = as.integer(strict),
     n_query = nq, query = as.double(query), lower_mass = double(nq),
     upper_mass = double(nq), NAOK = TRUE)
}

# The sums from 0, in row order, of the values whose key passes the test at
# each query point (key >= q, or key > q when `strict`).
sums_beyond <- function(key, value, query, strict = FALSE) {
  mbounds_sums(key, key, value, query, strict)$lower_mass
}

# The bounds of a survival_bounds() result `x` at `query`.
bounds_of <- function(x, query, name = "x") {
  s <- survival_state(x, name)
  bounds_from(s$state, s$settings, query)
}
