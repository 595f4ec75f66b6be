# A short analysis with qorlab: run by `make demo` after installing the
# package into the project-local library.
library(qorlab)

routine <- function(name) getNativeSymbolInfo(name, PACKAGE = "qorlab")

cat("Success/failure data: 3 successes in 10 past trials.\n")
cat("Lower and upper probabilities that at least r of 5 future trials succeed:\n\n")
r <- 0:6
res <- .C(routine("C_qor_bern"), n = 10L, s = 3L, m = 5L, r = r, n_r = length(r),
          lower = double(length(r)), upper = double(length(r)))
print(data.frame(r = r, lower = round(res$lower, 4), upper = round(res$upper, 4)),
      row.names = FALSE)
