# Decomposable models tested as users call them: peak memory and time of
# the default exact test of a table of many factors, each beside the
# default test of a two-way table with as many cells and the same total,
# measured side by side in one run, each call in a fresh R process.
#
# Usage (after make install): Rscript bench/decomposable.R [lib]
# QUORVEX_BENCH_QUICK=1 runs smaller sizes.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[[1]] else ".lib")
quick <- nzchar(Sys.getenv("QUORVEX_BENCH_QUICK"))
cat(sprintf("quorvex decomposable bench: %s, R %s, %d cores (each call on one), %s\n\n",
            format(Sys.Date()), getRversion(), parallel::detectCores(),
            if (quick) "quick" else "full"))

# Runs `setup` and then `call` in a fresh R process: the rise of gc()'s
# "max used" (R's heap, garbage not yet collected included) and of the
# peak resident size (VmHWM) over the process before the call, both in MB,
# and the median elapsed seconds of `reps` runs (the first one measured
# for memory).
in_fresh_process <- function(setup, call, reps = 3) {
  script <- paste(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(quorvex)); options(quorvex.progress = FALSE)",
    setup,
    "kb <- function(f) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(f, readLines('/proc/self/status'), value = TRUE)))",
    "gc(); try(writeLines('5', '/proc/self/clear_refs'), silent = TRUE)",
    "rss0 <- kb('^VmRSS'); heap0 <- sum(gc(reset = TRUE)[, 2])",
    sprintf("t <- numeric(%d)", reps),
    sprintf("for (i in seq_len(%d)) { set.seed(i); t0 <- proc.time()[[3]]; r <- suppressWarnings(%s); t[i] <- proc.time()[[3]] - t0", reps, call),
    "  if (i == 1) { heap <- sum(gc()[, 6]) - heap0; rss <- (kb('^VmHWM') - rss0) / 1024 } }",
    "cat(heap, rss, median(t), '\\n')", sep = "\n")
  file <- tempfile(fileext = ".R")
  writeLines(script, file)
  on.exit(unlink(file))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", file), stdout = TRUE)
  got <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
  c(heap_MB = got[1], rss_MB = got[2], seconds = got[3])
}

# A table of `dims` with Poisson(`mean`) counts, and a two-way table of
# `rows` x `cols` cells with the same total spread evenly at random.
fixtures <- function(dims, mean, rows, cols, seed) sprintf(paste(
  "set.seed(%d); x <- array(rpois(%.0f, %g), c(%s))",
  "y <- matrix(rmultinom(1, sum(x), rep(1, %d * %d)), %d, %d)", sep = "; "),
  seed, prod(dims), mean, paste(dims, collapse = ", "), rows, cols, rows, cols)

cases <- if (quick) list(
  list(name = "4^4, [1][2][3][4]", dims = rep(4, 4), margins = "as.list(1:4)", rows = 16, cols = 16, B = 2000),
  list(name = "6 x 6 x 6, [1][2][3]", dims = rep(6, 3), margins = "list(1, 2, 3)", rows = 18, cols = 12, B = 2000)
) else list(
  list(name = "6^4, [1][2][3][4]", dims = rep(6, 4), margins = "as.list(1:4)", rows = 36, cols = 36, B = 10000),
  list(name = "10 x 10 x 10, [1][2][3]", dims = rep(10, 3), margins = "list(1, 2, 3)", rows = 40, cols = 25, B = 10000),
  list(name = "10 x 10 x 10, [1 2][3]", dims = rep(10, 3), margins = "list(c(1, 2), 3)", rows = 40, cols = 25, B = 10000)
)

rows <- list()
for (k in cases) {
  setup <- fixtures(k$dims, 2, k$rows, k$cols, 1)
  many <- in_fresh_process(setup, sprintf("exact_gof_test(x, margins = %s, B = %d)", k$margins, k$B))
  two <- in_fresh_process(setup, sprintf("exact_gof_test(y, B = %d)", k$B))
  rows[[length(rows) + 1]] <- data.frame(
    table = k$name, beside = sprintf("%d x %d", k$rows, k$cols), B = k$B,
    seconds = round(many[["seconds"]], 3), two_way_seconds = round(two[["seconds"]], 3),
    time_ratio = round(many[["seconds"]] / two[["seconds"]], 2),
    peak_rss_MB = round(many[["rss_MB"]], 1), two_way_rss_MB = round(two[["rss_MB"]], 1),
    rss_ratio = round(many[["rss_MB"]] / max(two[["rss_MB"]], 1), 2),
    heap_MB = round(many[["heap_MB"]], 1), two_way_heap_MB = round(two[["heap_MB"]], 1),
    heap_ratio = round(many[["heap_MB"]] / two[["heap_MB"]], 2))
}
cat("1. The default exact test (Pearson, method = \"auto\": direct draws) of a table of many\n")
cat("   factors beside that of a two-way table with as many cells and the same total\n")
cat("   (ratios: the table of many factors over the two-way one; time the median of 3 runs)\n\n")
print(do.call(rbind, rows), row.names = FALSE)

# A two-way table too large for its configuration matrix: the test beside
# its floor, the native draws of the same margins and their statistic.
n <- if (quick) 300 else 1100
B <- 5
setup <- sprintf("x <- matrix(1, %d, %d); e <- outer(rowSums(x), colSums(x)) / sum(x)", n, n)
test <- in_fresh_process(setup, sprintf("exact_gof_test(x, B = %d)", B))
floor <- in_fresh_process(setup, sprintf(
  "gof_stat(quorvex:::direct_tables(rowSums(x), colSums(x), %d), e)", B))
cat(sprintf("\n2. exact_gof_test(matrix(1, %d, %d), B = %d) beside its floor, the native draws of the\n", n, n, B))
cat("   same margins scored by gof_stat()\n\n")
print(data.frame(
  call = c("exact_gof_test", "direct_tables + gof_stat"),
  seconds = round(c(test[["seconds"]], floor[["seconds"]]), 3),
  peak_rss_MB = round(c(test[["rss_MB"]], floor[["rss_MB"]]), 1),
  heap_MB = round(c(test[["heap_MB"]], floor[["heap_MB"]]), 1)), row.names = FALSE)
cat(sprintf("   ratios, test / floor: time %.2f, peak RSS %.2f, heap %.2f; the table alone is %.1f MB\n",
            test[["seconds"]] / floor[["seconds"]], test[["rss_MB"]] / floor[["rss_MB"]],
            test[["heap_MB"]] / floor[["heap_MB"]], 8 * n^2 / 2^20))

# The walk forced on mutual independence of the 6^4 table: the basis is
# refused by its estimated size before anything is allocated.
if (!quick) {
  got <- in_fresh_process(fixtures(rep(6, 4), 2, 36, 36, 1), paste(
    "tryCatch(exact_gof_test(x, margins = as.list(1:4), method = 'walk'),",
    "quorvex_basis_size_error = function(e) NULL)"), reps = 1)
  cat(sprintf("\n3. method = \"walk\" on the 6^4 table under [1][2][3][4]: refused in %.3f s, peak RSS rise %.1f MB\n",
              got[["seconds"]], got[["rss_MB"]]))
}
