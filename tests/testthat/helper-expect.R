# Each case is a call and the message it must stop with.
expect_messages <- function(cases, env = parent.frame()) {
  for (case in cases) {
    expect_error(eval(case[[1]], env), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]], width.cutoff = 200L))
  }
}
