#' What the bounds mean
#'
#' The package's results are lower and upper probabilities for the next
#' observation (or the next few), not estimates with a confidence band.
#' This page says in plain words what they are, what they are not, and how
#' they relate to the Kaplan-Meier estimate.
#'
#' @section Lower and upper probabilities for the next observation:
#' [survival_bounds()] answers: given these `n` observations, how probable is
#' it that one further observation lies beyond `t`?  The only assumption is
#' exchangeability: the `n` observations and the further one are taken as a
#' sequence in which every ordering is equally likely, as for values drawn
#' one after another from the same population, whatever it is.  Under that
#' assumption alone the probability is not one number: the data leave a
#' range of values open, and `surv_lower` and `surv_upper` are a lower and
#' an upper end for it.  The other functions give bounds of the same kind:
#' [bernoulli_bounds()] and [future_bounds()] for several future
#' observations, [twolevel_bounds()] for two-level data.
#'
#' Two things keep the range open.  The further value can fall into any of
#' the `n + 1` gaps between the ordered data, each with probability
#' `1/(n + 1)`; where in its gap it falls is not known, so one gap's worth,
#' about `1/(n + 1)`, separates the bounds even for exact data.  Censoring
#' adds to that: a value known only to lie beyond 200 days, or within an
#' interval, may lie anywhere in it, and the bounds allow for every place.
#'
#' @section Not a confidence band:
#' A confidence band is a statement about a procedure: over repeated
#' samples, 95\% of the bands it draws cover the population's survival
#' curve.  Its width reflects how much a new sample would differ, and
#' shrinks like `1/sqrt(n)`.  The bounds make no statement about repeated
#' samples and do not claim to cover the population's curve: they are the
#' probabilities, for this sample, that the next value lies beyond `t`.  So
#' they do not widen with small samples the way a confidence band does;
#' their width is about the `1/(n + 1)` of the next value's gap plus what
#' censoring leaves open.  On the lung data (`survival::lung`, sex = 1, at
#' 365 days) the bounds are 0.3322 and 0.3416, while survfit's 95\%
#' interval for the survival probability runs from 0.261 to 0.433: two
#' answers to two different questions, and the narrow one is not the more
#' precise answer to the wide one's question.  The plots shade the band
#' between the bounds and name the curves `upper bound` and `lower bound`;
#' read the shading as the range the data leave open for the next value,
#' not as a region that holds an unknown curve with some confidence.
#'
#' @section Relation to Kaplan-Meier and Turnbull:
#' For right-censored data the Kaplan-Meier estimate lies within the bounds:
#' between data values \eqn{S_{KM}(t)} does, and at an event time `q` its
#' left limit \eqn{S_{KM}(q-)} does, since at a data value the bounds count
#' a further value equal to `q` as beyond it (see [survival_bounds()]).
#' For interval-censored data the bounds take Turnbull's nonparametric
#' maximum-likelihood estimate ([turnbull()]) as one of their two
#' components, rescaled by `n/(n + 1)`; the other comes from sharing the
#' mass of each observation among the intervals nested in it.  An estimate
#' answers "what is the survival curve most likely to be"; the bounds answer
#' "how probable is it that the next value lies beyond `t`, whatever the
#' population is".
#'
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
#'
#' See `citation("qorlab")` for how to cite the package and these works.
#' @seealso [survival_bounds()], [turnbull()], [plot.qor_survival()],
#'   `vignette("qorlab")`.
#' @examples
#' library(survival)
#' sb <- survival_bounds(Surv(time, status) ~ sex, data = lung, query = 365)
#' sb[["sex=1"]]
#' summary(survfit(Surv(time, status) ~ sex, data = lung), times = 365)
#' @name bounds_meaning
NULL
