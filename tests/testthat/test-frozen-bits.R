# The bits of the default results, pinned.  Each case is an exported call
# at its defaults on a fixed sample; its hash is the MD5 sum of every column
# of as.data.frame() written as little-endian doubles.  A change of any bit
# of any result fails here, so a change that is meant to alter results must
# say so by updating the hash it changes.  The bits of the sums that use
# lgamma(), exp() and log() are those of the platform's C library: the
# hashes were taken on x86_64 Linux with glibc, and are checked only there.

FROZEN <- c(
  lung_strata = "8548010ffba347d829e5ac513c9a2888", veteran = "7dabacfab754a0f29bd2c2d3720e828b",
  interval = "bfdc71f028160d30831a3d4b6c8547ac", interval_q = "fa497633782fbbfe2bcec8dc1b721976",
  tb_lung = "ab2b7bc51a59dc8ddafef46322374c02", tb_interval = "500a99033eeb1f1c104cde38713de744",
  rc_lung = "107b5877908436a8c33cb342f5f58350", bern = "db4b5d894bf2c06e3d1e48c171ee6cb3",
  future = "3fd30e5af5519272dab4762ab1b79fe4", twolevel = "0fe655a500a7bcc5d7fb83c9d16d3582",
  untie = "c866521e22b731915ba0e9f89800a17c", share = "1a2ea49f395ed3a1dc9d8c9bb975f036")

bits_hash <- function(x) {
  x <- as.data.frame(x)
  v <- unlist(lapply(x, as.double), use.names = FALSE)
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(v, f, endian = "little")
  unname(tools::md5sum(f))
}

test_that("the default results keep their bits", {
  skip_if_not(identical(R.version$platform, "x86_64-pc-linux-gnu"),
              "hashes taken on x86_64 Linux")
  skip_if_not_installed("survival")
  lung <- survival::lung
  vet <- survival::veteran
  set.seed(20270104)
  n <- 300
  L <- round(runif(n, 0, 10), 1)
  R <- L + sample(c(0, 0, 0.5, 1, 2, Inf), n, TRUE)
  cases <- list(
    lung_strata = quote(survival_bounds(Surv(time, status) ~ sex, data = lung)),
    veteran     = quote(survival_bounds(Surv(time, status) ~ 1, data = vet)),
    interval    = quote(survival_bounds(L, R)),
    interval_q  = quote(survival_bounds(L, R, query = c(0, 2.5, 5, 7.5, 10, 20))),
    tb_lung     = quote(turnbull(Surv(time, status) ~ 1, data = lung)),
    tb_interval = quote(turnbull(L, R)),
    rc_lung     = quote(right_censored_masses(Surv(time, status) ~ 1, data = lung)),
    bern        = quote(bernoulli_bounds(7, 12, future = 5)),
    future      = quote(future_bounds(c(22, 24, 26), future = 3,
                                      x = c(23.1, 25.4, 21.8, 24.9, 26.3, 22.7, 25.0, 23.8,
                                            24.2, 27.1))),
    twolevel    = quote(twolevel_bounds(c(0.80, 0.85, 0.70, 0.90, 0.75, 0.88),
                                        c(0.90, 0.95, 0.85, 0.90, 0.90, 0.97),
                                        future = 10, r = 6:10)),
    untie       = quote(untie_intervals(L, R)),
    share       = quote(share_mass(L, R)))
  got <- vapply(cases, function(cl) suppressWarnings(suppressMessages(bits_hash(eval(cl)))), "")
  expect_identical(got, FROZEN)
})
