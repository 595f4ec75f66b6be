# Weibull event times (shape 1.5, scale 10) seen at clinic visits whose gaps
# are uniform on (0, 3), each visit time recorded to 2 decimals, until a
# uniform end of follow-up on (0, 30) (visit_sample() of
# helper-turnbull-fit.R).  Many distinct ends on a coarse grid: at
# n = 5,000 some 1,300 candidate intervals, where the estimator routine's
# fallback EM stops short of the maximum.
weibull_visits <- function(n) {
  visit_sample(n, function() rweibull(1, 1.5, 10), 30,
               function(prev) round(prev + 3 * runif(1), 2))
}
