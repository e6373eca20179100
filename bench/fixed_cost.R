# The fixed cost of a test: small calls, where R's work around the native
# routines is most of the time, timed on installed builds of the package
# side by side (fresh R processes, one core each, one per build in turn,
# QUORVEX_BENCH_ROUNDS rounds, 3 by default; the same calls, seeds and
# loops), with fisher.test() and chisq.test() timed beside them in each
# process. The last column is the last build's time over the first's.
# Usage: Rscript bench/fixed_cost.R FIRST_LIB [OTHER_LIB ...] LAST_LIB
options(width = 160)
libs <- commandArgs(trailingOnly = TRUE)
if (length(libs) < 2) stop("usage: Rscript bench/fixed_cost.R FIRST_LIB [OTHER_LIB ...] LAST_LIB")
libs <- normalizePath(libs)
rounds <- as.integer(Sys.getenv("QUORVEX_BENCH_ROUNDS", "3"))

# Runs in a child R process: milliseconds a call of each, the median of 5
# loops of `n` calls.
child <- function(lib) {
  library(quorvex, lib.loc = lib)
  job <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4)
  x45 <- matrix(c(2, 0, 1, 1, 0, 1, 2, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1, 0, 2, 1), 4, 5, byrow = TRUE)
  small <- matrix(c(3, 1, 2, 6, 2, 5), 2)
  strat <- array(c(3, 1, 2, 4, 2, 2, 1, 3, 4, 0, 2, 3), c(2, 2, 3))
  three <- array(c(3, 1, 2, 0, 4, 2, 1, 3, 2, 2, 0, 1, 3, 1, 2, 2, 1, 0), c(3, 3, 2))
  ci <- list(c(1, 3), c(2, 3))
  calls <- list(
    "default, job satisfaction 4 x 4, B = 2000" = quote(exact_gof_test(job, B = 2000)),
    "  chisq.test(simulate.p.value = TRUE, B = 2000)" =
      quote(chisq.test(job, simulate.p.value = TRUE, B = 2000)),
    "direct, job satisfaction 4 x 4, B = 2000" =
      quote(exact_gof_test(job, B = 2000, method = "direct")),
    "exact probability, 4 x 5 total 20" =
      quote(exact_gof_test(x45, statistic = "probability", method = "exact")),
    "  fisher.test" = quote(fisher.test(x45)),
    "exact X^2, 4 x 5 total 20" = quote(exact_gof_test(x45, method = "exact")),
    "default, 2 x 3 of the help page (exact)" = quote(exact_gof_test(small)),
    "default, stratified 2 x 2 x 3 (exact)" = quote(exact_gof_test(strat, margins = ci)),
    "direct, stratified 2 x 2 x 3, B = 2000" =
      quote(exact_gof_test(strat, margins = ci, method = "direct", B = 2000)),
    "default, 3 x 3 x 2 no three-way interaction (exact)" =
      quote(exact_gof_test(three, margins = list(c(1, 2), c(1, 3), c(2, 3)))))
  env <- environment()
  vapply(calls, function(call) {
    set.seed(1)
    eval(call, env)
    one <- system.time(eval(call, env))[["elapsed"]]
    n <- max(20L, min(2000L, as.integer(0.1 / max(one, 1e-5))))
    loops <- vapply(1:5, function(i)
      system.time(for (k in seq_len(n)) eval(call, env))[["elapsed"]] / n, numeric(1))
    1000 * stats::median(loops)
  }, numeric(1))
}

run_child <- function(lib) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(paste0("child <- ", paste(deparse(child), collapse = "\n")),
               sprintf("saveRDS(child(%s), %s)", deparse(lib), deparse(out))), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = FALSE)
  if (status != 0) stop(sprintf("the child for %s failed", lib))
  readRDS(out)
}

load <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
cat(sprintf("fixed cost of a test: %s, R %s, %d cores (one used), load %s\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), getRversion(), parallel::detectCores(), load()))
for (k in seq_along(libs)) cat(sprintf("build %d: %s\n", k, libs[k]))
times <- list()
for (r in seq_len(rounds)) for (k in seq_along(libs))
  times[[length(times) + 1]] <- list(k = k, t = run_child(libs[k]))
med <- function(k) apply(sapply(Filter(function(x) x$k == k, times), `[[`, "t"), 1, stats::median)
ms <- lapply(seq_along(libs), med)
cat(sprintf("milliseconds a call (medians of %d processes a build, in turn; load at the end %s)\n",
            rounds, load()))
out <- data.frame(call = names(ms[[1]]), check.names = FALSE)
for (k in seq_along(libs)) out[[sprintf("build %d", k)]] <- sprintf("%.3f", ms[[k]])
out[[sprintf("%d / 1", length(libs))]] <- sprintf("%.2f", ms[[length(libs)]] / ms[[1]])
print(out, row.names = FALSE, right = FALSE)
