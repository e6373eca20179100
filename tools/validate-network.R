# The exact p-values of two-way tables by the network over their columns:
# against a full enumeration of small fibers by plain R code (every
# statistic, with and without structural zeros; 1e-12 relative), the
# probability ordering against fisher.test on the bench's tables (1e-9),
# and on a fiber of more than 1e12 tables against 1e6 tables drawn
# directly by r2dtable (within 3 standard errors).
#
# Sourced by tools/validate.R; alone: Rscript tools/validate-network.R [lib]
if (!exists("enumerate_fiber")) {
  args <- commandArgs(trailingOnly = TRUE)
  .libPaths(c(normalizePath(if (length(args) >= 1) args[[1]] else ".lib"), .libPaths()))
  suppressPackageStartupMessages(library(quorvex))
  source(file.path("tests", "testthat", "helper-models.R"))
}

cat("\n== the network over the columns of two-way tables ==\n")
cat("\n   small fibers: the network against a plain-R enumeration (relative difference)\n\n")
plain_p <- function(x, zeros, e, statistic, lambda) {
  fiber <- enumerate_fiber(x, list(1, 2))
  if (any(zeros)) fiber <- fiber[, colSums(fiber[zeros, , drop = FALSE]) == 0, drop = FALSE]
  plain_fiber_p(fiber, x, e, statistic, lambda)
}
small <- list(
  "4 x 4, total 17" = list(matrix(c(2, 0, 1, 1, 3, 0, 0, 1, 2, 1, 0, 1, 0, 2, 1, 2), 4), NULL),
  "3 x 5, total 21, equal row sums" =
    list(matrix(c(2, 3, 2, 1, 1, 2, 0, 2, 1, 3, 1, 1, 1, 0, 1), 3), NULL),
  "2 x 6, total 24" = list(matrix(c(3, 1, 0, 4, 2, 2, 5, 0, 1, 3, 2, 1), 2), NULL),
  "4 x 4 quasi-independence, total 20" =
    list(matrix(c(0, 2, 1, 3, 2, 0, 3, 1, 1, 2, 0, 1, 1, 1, 2, 0), 4), diag(4) == 1)
)
stats <- list(pearson = 2 / 3, "likelihood-ratio" = 2 / 3, neyman = 2 / 3,
              "cressie-read" = 2 / 3, "cressie-read" = -0.5, probability = 2 / 3)
rows <- list()
for (nm in names(small)) {
  x <- small[[nm]][[1]]
  zeros <- small[[nm]][[2]]
  for (k in seq_along(stats)) {
    res <- suppressWarnings(exact_gof_test(x, zeros = zeros, statistic = names(stats)[k],
                                           lambda = stats[[k]], method = "exact"))
    z <- if (is.null(zeros)) array(FALSE, dim(x)) else zeros
    want <- plain_p(x, z, as.vector(res$expected), names(stats)[k], stats[[k]])
    # the same fiber settled by the bounds and the completions' laws alone
    # (the test of a fiber this small walks its law in full)
    model <- suppressWarnings(quorvex:::resolve_model(x, zeros = zeros, need_moves = FALSE))
    code <- quorvex:::network_statistic(model, names(stats)[k], stats[[k]], res$statistic)
    n <- quorvex:::network_order(model)
    bounded <- quorvex:::network_walk(list(x = n$x, expected = n$expected, zeros = n$zeros,
                                           code = code, lambda = stats[[k]],
                                           observed = unname(res$statistic)), FALSE, 1e9)
    rows[[length(rows) + 1]] <- data.frame(
      table = nm, statistic = names(stats)[k], lambda = stats[[k]], tables = want[["tables"]],
      by = res$exact_by, p_network = res$p.value, p_bounds = bounded$p.value,
      p_enumerated = want[["p"]],
      rel_diff = max(abs(c(res$p.value, bounded$p.value) / want[["p"]] - 1)))
  }
}
small_rows <- do.call(rbind, rows)
print(small_rows, row.names = FALSE, digits = 6)
cat(sprintf("   largest relative difference %.2g (goal 1e-12): %s\n", max(small_rows$rel_diff),
            if (max(small_rows$rel_diff) <= 1e-12) "met" else "NOT MET"))

cat("\n   statistic = \"probability\" against fisher.test on the bench's tables\n\n")
mk <- function(seed, r, c, n) {
  set.seed(seed)
  matrix(rmultinom(1, n, rep(1, r * c)), r, c)
}
job <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4)
bench_tables <- list("4 x 5, total 20" = mk(7, 4, 5, 20), "5 x 5, total 25" = mk(5, 5, 5, 25),
                     "3 x 6, total 60" = mk(1, 3, 6, 60), "job satisfaction 4 x 4" = job,
                     "3 x 6, total 100" = mk(2, 3, 6, 100), "2 x 10, total 400" = mk(3, 2, 10, 400))
rows <- list()
for (nm in names(bench_tables)) {
  x <- bench_tables[[nm]]
  res <- exact_gof_test(x, statistic = "probability", method = "exact", exact_limit = 1e8)
  f <- fisher.test(x, workspace = 2e8)$p.value
  rows[[length(rows) + 1]] <- data.frame(table = nm, tables = res$n_tables, p_network = res$p.value,
                                         p_fisher = f, rel_diff = abs(res$p.value / f - 1))
}
fisher_rows <- do.call(rbind, rows)
print(fisher_rows, row.names = FALSE, digits = 8)
cat(sprintf("   largest relative difference %.2g (goal 1e-9): %s\n", max(fisher_rows$rel_diff),
            if (max(fisher_rows$rel_diff) <= 1e-9) "met" else "NOT MET"))

cat("\n   a fiber of more than 1e12 tables: the network against 1e6 tables drawn by r2dtable\n\n")
x <- bench_tables[["2 x 10, total 400"]]
e <- outer(rowSums(x), colSums(x)) / sum(x)
rows <- list()
set.seed(29)
draws <- lapply(1:10, function(i) {
  m <- vapply(r2dtable(1e5, rowSums(x), colSums(x)), as.double, numeric(length(x)))
  list(pearson = gof_stat(m, e, "pearson"), "likelihood-ratio" = gof_stat(m, e, "likelihood-ratio"))
})
for (statistic in c("pearson", "likelihood-ratio")) {
  res <- exact_gof_test(x, statistic = statistic, method = "exact", exact_limit = 1e8)
  s <- unlist(lapply(draws, `[[`, statistic))
  hits <- s >= res$statistic - quorvex:::tie_tolerance * abs(res$statistic)
  p_mc <- mean(hits)
  se <- sqrt(p_mc * (1 - p_mc) / length(s))
  rows[[length(rows) + 1]] <- data.frame(statistic = statistic, tables = res$n_tables,
                                         p_network = res$p.value, p_r2dtable = p_mc, se = se,
                                         z = (res$p.value - p_mc) / se)
}
# the probability ordering on the 10 x 10 table of total 60 (1.0e28
# tables), where fisher.test's answer is not the exact one
set.seed(2960)
x <- mk(4, 10, 10, 60)
e <- outer(rowSums(x), colSums(x)) / sum(x)
res <- exact_gof_test(x, statistic = "probability", method = "exact", exact_limit = 1e8)
s <- unlist(lapply(1:10, function(i) gof_stat(vapply(r2dtable(1e5, rowSums(x), colSums(x)),
                                                     as.double, numeric(length(x))),
                                              e, "probability")))
p_mc <- mean(exp(res$statistic - s) <= 1 + quorvex:::tie_tolerance)
se <- sqrt(p_mc * (1 - p_mc) / length(s))
rows[[length(rows) + 1]] <- data.frame(statistic = "probability (10 x 10, total 60)",
                                       tables = res$n_tables, p_network = res$p.value,
                                       p_r2dtable = p_mc, se = se, z = (res$p.value - p_mc) / se)
big_rows <- do.call(rbind, rows)
print(big_rows, row.names = FALSE, digits = 6)
cat(sprintf("   largest |z| %.2f (goal 3): %s\n", max(abs(big_rows$z)),
            if (max(abs(big_rows$z)) <= 3) "met" else "NOT MET"))
