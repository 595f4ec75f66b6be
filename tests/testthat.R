library(testthat)
library(qorlab)

test_check("qorlab")
