# Turnbull's estimate by the fast method: the same maximum of the
# likelihood, on the same candidate intervals, reached by other means than
# the estimator routine's EM updates and Newton refinement.
#
# The candidates are those of the routine (turnbull_candidates()), and
# observation i covers the run lo_i..hi_i of them.  Two shapes of sample
# have the maximum in closed form:
#
#   every run a single candidate or a tail lo..K (right-censored data:
#   exact values and intervals unbounded above) -- the product-limit
#   estimate.  With d_k the runs that are the single candidate k < K and
#   Y_k = d_k + (the runs that start above k), the likelihood in the
#   hazards h_k is prod h_k^d_k (1 - h_k)^(Y_k - d_k), maximised by
#   h_k = d_k / Y_k; the mass of k is S_(k-1) h_k with
#   S_k = prod_(j <= k) (Y_j - d_j) / Y_j, and the last candidate takes
#   what is left, S_(K-1).  A tail's probability is then S_(lo-1), a
#   product, so it keeps its relative precision however small it is.
#   O(n log n) for the candidates and runs, O(n + K) after them.
#
#   every run a single candidate or a head 1..hi (left-censored data) --
#   the same on the candidates taken in reverse order.
#
# Every other sample goes to a constrained Newton method with support
# reduction (Wang, 2008, Computational Statistics & Data Analysis 52,
# 2388-2402), which reaches the maximum in a few dozen iterations:
#
#   1. From the current masses w on the support (the candidates with
#      positive mass), P_i and the scores s_k = sum of 1 / P_i over the
#      observations covering k, for every candidate: a difference array
#      over the runs and one cumulative sum.  The optimality gap is
#      max_k s_k / n - 1 (see summary.qor_turnbull()); stop at FAST_GAP.
#   2. Add to the support, between each two neighbouring support points
#      (and beyond the first and the last), the candidate with the largest
#      score when it exceeds n.
#   3. Maximise the quadratic model of the log-likelihood with the
#      Lagrange term of the unit total, sum_i log P_i - n sum_k x_k, on the
#      enlarged support: with S_ik = cover_ik / P_i that is
#      min ||S x - 2||^2 / 2 + n sum_k x_k over x >= 0, solved by the
#      active-set method of Lawson and Hanson on its normal equations
#      S'S x = 2 s - n.  The runs restricted to the support are runs
#      again, so in the cumulative masses the system is a sparse weighted
#      graph Laplacian, one edge per run (passive_solve()): O(n) to build,
#      and a sparse Cholesky factor whose size follows the overlaps of the
#      runs, not the square of the support.
#   4. Normalise x, take the longest step towards it from w that the
#      Armijo test accepts (halving from 1), and drop the support points
#      whose mass is 0.
#
# P_i is a sum of masses over a run of support points, taken as the
# difference of the cumulative sums from whichever end of the support
# lies nearer (both operands below about 1/2 + P_i), so a small P_i at
# either end of the distribution keeps its digits; a small P_i between two
# large cumulative masses is summed directly (covered_mass()).  Every loop
# is bounded:
# at most `max_iter` Newton iterations, a line search of at most 40
# halvings, and an active-set method of at most 3m + 10 rounds.

# The optimality gap at which the Newton method stops, three orders below
# the 1e-9 that its estimates are held to (summary.qor_turnbull() measures
# the gap on the candidates, which differs only in rounding).
# When the log-likelihood no longer rises by more than its rounding the
# method stops as well, at the gap that rounding leaves.
FAST_GAP <- 1e-12


# The estimate of the interval sample (left, right) by the fast method,
# on the routine's candidates: a list with the candidate ends and masses
# (`tb_left`, `tb_right`, `tb_mass`, unbounded ends Inf), how they were
# found (`algorithm`: "none" for an empty estimate, "product-limit",
# "product-limit, mirrored" or "constrained Newton") and the
# `iterations` of the Newton method.
# Observations that cover no candidate (left above right) take no part.
turnbull_fast <- function(left, right, max_iter = 20000L) {
  cand <- turnbull_candidates(left, right)
  K <- length(cand$left)
  out <- list(tb_left = cand$left, tb_right = cand$right, tb_mass = numeric(K),
              algorithm = "none", iterations = 0L)
  if (K == 0L)
    return(out)
  lo <- findInterval(left, cand$left, left.open = TRUE) + 1L
  hi <- findInterval(right, cand$right)
  used <- hi >= lo
  lo <- lo[used]
  hi <- hi[used]
  single <- lo == hi
  if (all(single | hi == K)) {
    out$tb_mass <- product_limit(lo, hi, K)
    out$algorithm <- "product-limit"
  } else if (all(single | lo == 1L)) {
    out$tb_mass <- rev(product_limit(K + 1L - hi, K + 1L - lo, K))
    out$algorithm <- "product-limit, mirrored"
  } else {
    fit <- constrained_newton(lo, hi, K, max_iter)
    out$tb_mass <- fit$mass
    out$iterations <- fit$iterations
    out$algorithm <- "constrained Newton"
  }
  out
}

# The product-limit masses of K candidates for runs that are each a single
# candidate or a tail lo..K.
product_limit <- function(lo, hi, K) {
  if (K == 1L)
    return(1)
  single <- lo == hi & hi < K
  d <- tabulate(lo[single], K)
  starts_above <- c(rev(cumsum(rev(tabulate(lo, K))))[-1L], 0)
  Y <- d + starts_above
  factor <- ifelse(Y > 0, (Y - d) / Y, 1)
  factor[K] <- 0
  before <- c(1, cumprod(factor[-K]))         # S_(k-1)
  mass <- ifelse(Y > 0, before * d / Y, 0)
  mass[K] <- before[K]
  mass
}

# The positions a..b, in the sorted support `sup`, of the support points
# that each run lo..hi covers (a > b when it covers none).
support_runs <- function(lo, hi, sup) {
  list(a = findInterval(lo - 1L, sup) + 1L, b = findInterval(hi, sup))
}

# P_i: the masses `w` of the support points a_i..b_i, by covered_mass()
# (from the nearer end of the support, summed again where the difference
# cancels); 0 for a run that covers none.
support_probabilities <- function(w, runs) covered_mass(w, runs$a, runs$b)

# s_k, the sum of v_i over the runs lo_i..hi_i that cover k, for k in 1..K.
run_scores <- function(v, lo, hi, K) {
  cumsum(run_sums(lo, v, K + 1L) - run_sums(hi + 1L, v, K + 1L))[seq_len(K)]
}

# The maximum of the likelihood for runs lo..hi over K candidates by the
# constrained Newton method with support reduction (see the top of the
# file): the masses of all K candidates and the iterations taken.
constrained_newton <- function(lo, hi, K, max_iter) {
  n <- length(lo)
  sup <- stabbing_points(lo, hi)
  w <- rep(1 / length(sup), length(sup))
  runs <- support_runs(lo, hi, sup)
  p <- support_probabilities(w, runs)
  loglik <- sum(log(p))
  iter <- 0L
  while (iter < max_iter) {
    score <- run_scores(1 / p, lo, hi, K)
    if (max(score) / n - 1 <= FAST_GAP)
      break
    iter <- iter + 1L
    # Between neighbouring support points, the best candidate when its
    # score exceeds n.
    seg <- findInterval(seq_len(K), sup)
    off <- setdiff(seq_len(K), sup)
    off <- off[score[off] > n]
    if (length(off) > 0L) {
      best <- off[order(seg[off], -score[off])]
      best <- best[!duplicated(seg[best])]
      new_sup <- sort(c(sup, best))
    } else {
      new_sup <- sup
    }
    w0 <- numeric(length(new_sup))
    w0[match(sup, new_sup)] <- w
    runs_new <- support_runs(lo, hi, new_sup)
    b <- 2 * score[new_sup] - n
    x <- nnls_runs(runs_new, 1 / p^2, b, w0, w0 > 0 | !(new_sup %in% sup))
    if (!(sum(x) > 0))
      break
    d <- x / sum(x) - w0
    slope <- sum(d * score[new_sup])
    t <- 1
    accepted <- FALSE
    for (halving in 0:40) {
      trial <- w0 + t * d
      trial[trial < 0] <- 0
      pt <- support_probabilities(trial, runs_new)
      lt <- if (all(pt > 0)) sum(log(pt)) else -Inf
      if (lt >= loglik + t * slope / 3) {
        accepted <- TRUE
        break
      }
      t <- t / 2
    }
    if (!accepted || !(lt > loglik)) {
      # Near the maximum the change of the log-likelihood drowns in its
      # rounding; the full step is then taken when it lowers the gap.
      trial <- pmax(x / sum(x), 0)
      pt <- support_probabilities(trial, runs_new)
      if (!all(pt > 0) || abs(sum(log(pt)) - loglik) > 1e-12 * abs(loglik))
        break
      if (!(max(run_scores(1 / pt, lo, hi, K)) < max(score)))
        break
    }
    keep <- trial > 0
    sup <- new_sup[keep]
    w <- trial[keep] / sum(trial[keep])
    runs <- support_runs(lo, hi, sup)
    p <- support_probabilities(w, runs)
    loglik <- sum(log(p))
  }
  mass <- numeric(K)
  mass[sup] <- w
  list(mass = mass, iterations = iter)
}

# A smallest set of candidates such that every run lo..hi covers one of
# them (the greedy stabbing of intervals by their right ends): the start
# of the Newton method, on which every P_i is positive.
stabbing_points <- function(lo, hi) {
  o <- order(hi, lo)
  lo <- lo[o]
  hi <- hi[o]
  reach <- cummax(lo)
  picks <- integer(0)
  at <- 1L
  while (at <= length(hi)) {
    p <- hi[at]
    picks <- c(picks, p)
    # Every run before the first whose left end lies above p covers one
    # of the picks so far.
    at <- findInterval(p, reach) + 1L
  }
  picks
}

# min 0.5 x'Ax - b'x over x >= 0, where A = S'S for the runs a_i..b_i of
# support positions with weights v_i = 1 / P_i^2 (A_kl = the sum of v_i
# over the runs that cover both k and l), by the active-set method of
# Lawson and Hanson from the feasible `x` with the passive set `passive`
# (the points free to move; x may be 0 on some of them).  A is never
# formed: A x is a run sum and a score (O(n + m)), and the systems on a
# passive set are solved in the cumulative masses (passive_solve()).
nnls_runs <- function(runs, v, b, x, passive) {
  m <- length(b)
  times_A <- function(x) {
    sums <- support_probabilities(x, runs)
    run_scores(sums * v, runs$a, runs$b, m)
  }
  tol <- 1e-13 * max(abs(b), 1)
  for (round in seq_len(3L * m + 10L)) {
    repeat {
      z <- numeric(m)
      P <- which(passive)
      if (length(P) > 0L)
        z[P] <- passive_solve(runs, v, b, P)
      bad <- P[!(z[P] > 0)]
      if (length(bad) == 0L) {
        x <- z
        break
      }
      # The longest step from x towards z that keeps x >= 0; a point at 0
      # whose z is not positive stops it at once.  The point that stops it
      # leaves the passive set, so the loop ends after at most m turns.
      ratio <- ifelse(x[bad] > 0, x[bad] / (x[bad] - z[bad]), 0)
      j <- bad[which.min(ratio)]
      x <- x + min(ratio) * (z - x)
      x[j] <- 0
      x[x < 0] <- 0
      passive[j] <- FALSE
      passive[bad[x[bad] <= 0]] <- FALSE
    }
    dual <- b - times_A(x)
    free <- which(!passive & dual > tol)
    if (length(free) == 0L)
      break
    passive[free[which.max(dual[free])]] <- TRUE
  }
  x
}

# The solution z of A_PP z = b_P on the passive positions P (A as in
# nnls_runs()).  With G_l the cumulative sum of z over the first l passive
# points (G_0 = 0), a run that covers the passive points alpha..beta adds
# v (G_beta - G_(alpha-1))^2 / 2 to the quadratic, and b'z is the sum of
# G_l (b_l - b_(l+1)): the Hessian in G is a weighted graph Laplacian with
# one edge (alpha - 1, beta) per run and node 0 held at 0, sparse (a
# single candidate is an edge between neighbours, a run from the first
# passive point an edge to node 0), solved by a sparse Cholesky factor.
# When it is singular (passive points that the same runs cover, whose
# masses the likelihood does not separate), a small ridge settles it.
passive_solve <- function(runs, v, b, P) {
  r <- length(P)
  alpha <- findInterval(runs$a - 1L, P) + 1L
  beta <- findInterval(runs$b, P)
  keep <- alpha <= beta
  u <- alpha[keep] - 1L
  t <- beta[keep]
  w <- v[keep]
  inner <- u >= 1L
  H <- Matrix::sparseMatrix(i = c(t, u[inner], u[inner]), j = c(t, u[inner], t[inner]),
                            x = c(w, w[inner], -w[inner]), dims = c(r, r), symmetric = TRUE)
  rhs <- b[P] - c(b[P][-1L], 0)
  factor <- tryCatch(Matrix::Cholesky(H, perm = TRUE, LDL = FALSE), error = function(e) NULL)
  if (is.null(factor)) {
    ridge <- 1e-12 * max(Matrix::diag(H), 1e-300)
    factor <- Matrix::Cholesky(H, perm = TRUE, LDL = FALSE, Imult = ridge)
  }
  G <- as.vector(Matrix::solve(factor, rhs, system = "A"))
  diff(c(0, G))
}

# "ordered" (the default) or "fast".
match_method <- function(method) {
  if (identical(method, c("ordered", "fast")))
    return("ordered")
  if (!is.character(method) || length(method) != 1L || is.na(method) ||
      !method %in% c("ordered", "fast"))
    fail("`method` must be \"ordered\" or \"fast\"")
  method
}

# Turnbull's estimate of the sample (left, right) by `method`, in the
# form of the estimator routine's outputs (n_tb and the first n_tb entries
# of tb_left, tb_right, tb_mass), and for "fast" the list of
# turnbull_fast() besides.
turnbull_by <- function(method, left, right, max_iter, tol) {
  n <- length(left)
  if (method == "fast") {
    fit <- turnbull_fast(left, right, max_iter)
    return(list(n_tb = length(fit$tb_mass), tb_left = fit$tb_left, tb_right = fit$tb_right,
                tb_mass = fit$tb_mass, fast = fit))
  }
  res <- .C(C_qor_turnbull, n = n, left = left, right = right,
            max_iter = max_iter, em_tol = tol, n_tb = 0L, tb_left = double(n),
            tb_right = double(n), tb_mass = double(n), NAOK = TRUE)
  check_allocation(count = res$n_tb, what = "the Turnbull estimate")
  res
}

# What the note on a long ordered estimate adds (announce_long_pipeline()).
FAST_HINT <- paste0("the Turnbull estimate by method = \"fast\" reaches the same maximum ",
                    "in a fraction of that; ")
