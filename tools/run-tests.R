# Runs the testthat suite against the package installed in .lib and ends
# with the plain line "N passed, N failed". Exits non-zero on any failure.
#
#   Rscript tools/run-tests.R [LIB [FILTER]]
#
# With QUORVEX_TEST_SHARDS=N (N > 1) the test files (those FILTER
# matches) are split into N groups of about equal size, each run by an R
# process of its own at the same time; each group's output is printed in
# turn as it ends, and the line at the end adds up their counts. A group
# whose process dies counts as one failure more.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
filter <- if (length(args) >= 2) args[[2]] else NULL
shards <- suppressWarnings(as.integer(Sys.getenv("QUORVEX_TEST_SHARDS", "1")))
if (is.na(shards) || shards < 1L) shards <- 1L

# The test files a testthat filter selects, by the name between "test-"
# and ".R", largest first.
test_names <- function(filter) {
  files <- list.files("tests/testthat", pattern = "^test-.*\\.R$")
  names <- sub("^test-(.*)\\.R$", "\\1", files)
  keep <- if (is.null(filter)) rep(TRUE, length(names)) else grepl(filter, names)
  sizes <- file.size(file.path("tests/testthat", files[keep]))
  names[keep][order(-sizes, names[keep])]
}

# Groups of about equal total size: each file, largest first, goes to the
# group that is smallest so far.
split_files <- function(names, n) {
  sizes <- file.size(file.path("tests/testthat", paste0("test-", names, ".R")))
  load <- numeric(n)
  group <- integer(length(names))
  for (k in seq_along(names)) {
    g <- which.min(load)
    group[k] <- g
    load[g] <- load[g] + sizes[k]
  }
  split(names, factor(group, seq_len(n)))
}

if (shards > 1L) {
  names <- test_names(filter)
  groups <- Filter(length, split_files(names, min(shards, length(names))))
  script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[[1]]))
  logs <- vapply(seq_along(groups), function(g) tempfile(sprintf("shard-%d-", g), fileext = ".log"), "")
  # one child R per group (with QUORVEX_TEST_SHARDS=1), started together
  jobs <- lapply(seq_along(groups), function(g) {
    pattern <- paste0("^(", paste(groups[[g]], collapse = "|"), ")$")
    parallel::mcparallel(system2(file.path(R.home("bin"), "Rscript"),
                                 c(shQuote(script), shQuote(lib), shQuote(pattern)),
                                 stdout = logs[[g]], stderr = logs[[g]],
                                 env = "QUORVEX_TEST_SHARDS=1"))
  })
  counts <- c(passed = 0, failed = 0, skipped = 0)
  for (g in seq_along(groups)) {
    status <- parallel::mccollect(jobs[[g]])[[1]]
    out <- readLines(logs[[g]], warn = FALSE)
    cat(sprintf("== tests, group %d of %d: %s\n", g, length(groups), paste(groups[[g]], collapse = ", ")))
    cat(out, sep = "\n")
    line <- grep("^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$", out, value = TRUE)
    found <- if (length(line) == 1L) as.numeric(regmatches(line, gregexpr("[0-9]+", line))[[1]])
    if (!is.null(found)) counts <- counts + found
    # a group that ended without its count, or failed with none failed
    if (is.null(found) || (!identical(as.integer(status), 0L) && found[[2]] == 0)) {
      counts[["failed"]] <- counts[["failed"]] + 1
      cat(sprintf("== group %d ended with status %s\n", g, format(status)))
    }
  }
  cat(sprintf("\n%d passed, %d failed, %d skipped\n", counts[["passed"]], counts[["failed"]],
              counts[["skipped"]]))
  quit(status = if (counts[["failed"]] > 0) 1 else 0)
}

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
