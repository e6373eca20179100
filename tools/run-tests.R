# Runs the testthat suite against the package installed in .lib and ends
# with the plain line "N passed, N failed". Exits non-zero on any failure.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
filter <- if (length(args) >= 2) args[[2]] else NULL
.libPaths(c(normalizePath(lib), .libPaths()))
# A developer's run, not CRAN's: the tests that compile C++ run too.
Sys.setenv(NOT_CRAN = "true")
suppressPackageStartupMessages(library(testthat))
library(quorvex)

res <- testthat::test_dir("tests/testthat", package = "quorvex", load_package = "installed",
                          filter = filter, reporter = "summary",
                          stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
passed <- sum(df$nb) - sum(df$failed) - skipped
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
