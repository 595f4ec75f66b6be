# Weibull event times (shape 1.5, scale 10) seen at clinic visits whose gaps
# are uniform on (0, 3), each visit time recorded to 2 decimals, until a
# uniform end of follow-up on (0, 30).  The event lies between the last
# visit before it and the first visit at or after it, or beyond the last
# visit.  Many distinct ends on a coarse grid: at n = 5,000 some 1,300
# candidate intervals, where the estimator routine's fallback EM stops
# short of the maximum.
weibull_visits <- function(n) {
  left <- right <- numeric(n)
  for (i in seq_len(n)) {
    t <- rweibull(1, 1.5, 10)
    end <- 30 * runif(1)
    prev <- 0
    repeat {
      cur <- round(prev + 3 * runif(1), 2)
      if (cur > end) {
        left[i] <- prev
        right[i] <- Inf
        break
      }
      if (cur >= t) {
        left[i] <- prev
        right[i] <- cur
        break
      }
      prev <- cur
    }
  }
  list(left = left, right = right)
}
