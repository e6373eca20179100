# Base measures (sourced by tools/validate.R): tests whose tables are
# weighted by prod(w^x / x!). Exact p-values of Hardy-Weinberg
# equilibrium (two, three and six alleles), of tables with an offset and
# of one-way multinomial tests beside full enumerations by plain R code
# (tests/testthat/helper-weights.R, helper-models.R); then the sampled
# versions under many seeds: the spread of the p-value over the seeds
# beside the reported standard error (ratio near 1 for an honest error)
# and the mean beside the exact p-value.
source(file.path("tests", "testthat", "helper-weights.R"))

cat("B1. Exact p-values with a base measure against plain-R enumeration\n")
cat("    (rel = |p / reference - 1|; vectorised = hwe_pvalues() for biallelic loci)\n\n")
compositions_of <- function(n, k) {
  if (k == 1) return(matrix(n, 1, 1))
  do.call(cbind, lapply(0:n, function(a) rbind(a, compositions_of(n - a, k - 1))))
}
set.seed(20)
big2 <- c(60, 55, 85)  # 200 genotypes, too few heterozygotes
g3 <- c(6, 2, 5, 3, 1, 4)
g6 <- c(2, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0)
g6b <- c(3, 0, 1, 1, 0, 2, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1)
off_x <- matrix(c(3, 1, 0, 4, 2, 2), 2)
off_s <- matrix(c(1, 2, 0.5, 1, 3, 1), 2)
off3 <- matrix(c(3, 1, 1, 2, 4, 1, 1, 2, 3), 3)
off3_s <- matrix(c(1, 1, 2, 1, 0.5, 1, 3, 1, 1), 3)
exact_cases <- list(
  "HWE 2 alleles (10, 4, 6)" = list(x = c(10, 4, 6), statistic = "probability"),
  "HWE 2 alleles, 200 genotypes" = list(x = big2, statistic = "probability"),
  "HWE 2 alleles, Pearson" = list(x = c(10, 4, 6), statistic = "pearson"),
  "HWE 3 alleles" = list(x = g3, statistic = "probability"),
  "HWE 3 alleles, G-squared" = list(x = g3, statistic = "likelihood-ratio"),
  "HWE 6 alleles" = list(x = g6, statistic = "probability"),
  "HWE 6 alleles, second" = list(x = g6b, statistic = "probability"),
  "offset 2 x 3 (start)" = list(x = off_x, start = off_s, statistic = "probability"),
  "offset 2 x 3 (start), Pearson" = list(x = off_x, start = off_s, statistic = "pearson"),
  "offset 3 x 3 (weights)" = list(x = off3, weights = log(off3_s), statistic = "probability"),
  "one-way 3 equal" = list(x = c(10, 5, 3), p = rep(1 / 3, 3), statistic = "probability"),
  "one-way 4 given p" = list(x = c(12, 3, 5, 0), p = c(0.4, 0.2, 0.3, 0.1), statistic = "probability"),
  "one-way 4 given p, Pearson" = list(x = c(12, 3, 5, 0), p = c(0.4, 0.2, 0.3, 0.1), statistic = "pearson"))
run_case <- function(case, ...) {
  x <- case$x
  if (grepl("^HWE", case$name)) return(hwe_test(x, statistic = case$statistic, ...))
  args <- c(list(x, statistic = case$statistic), case[intersect(names(case), c("start", "weights", "p"))],
            list(...))
  do.call(exact_gof_test, args)
}
reference_of <- function(case, e) {
  x <- case$x
  if (grepl("^HWE", case$name)) {
    k <- (sqrt(8 * length(x) + 1) - 1) / 2
    fiber <- hwe_fiber(allele_counts(x))
    return(list(p = weighted_p_value(x, fiber, hwe_logw(k), e, case$statistic), size = ncol(fiber)))
  }
  if (!is.null(case$p)) {
    fiber <- compositions_of(sum(x), length(x))
    logw <- ifelse(case$p > 0, log(case$p), 0)
    fiber <- fiber[, colSums(fiber[case$p == 0, , drop = FALSE]) == 0, drop = FALSE]
    return(list(p = weighted_p_value(x, fiber, logw, e, case$statistic), size = ncol(fiber)))
  }
  logw <- if (!is.null(case$weights)) as.vector(case$weights) else log(as.vector(case$start))
  fiber <- enumerate_fiber(x, list(1, 2))
  list(p = weighted_p_value(x, fiber, logw, e, case$statistic), size = ncol(fiber))
}
for (nm in names(exact_cases)) exact_cases[[nm]]$name <- nm
exact_rows <- lapply(exact_cases, function(case) {
  res <- run_case(case)
  ref <- reference_of(case, as.vector(res$expected))
  vec <- if (grepl("^HWE 2", case$name) && case$statistic == "probability") hwe_pvalues(case$x) else NA
  data.frame(case = case$name, statistic = case$statistic, tables = res$distinct, ref_tables = ref$size,
             exact_p = signif(res$p.value, 6), reference = signif(ref$p, 6),
             rel = signif(abs(res$p.value / ref$p - 1), 2),
             vectorised = signif(vec, 6), row.names = NULL)
})
print(do.call(rbind, exact_rows), row.names = FALSE)
off_fit <- exact_gof_test(off_x, start = off_s)$expected
cat(sprintf("\n    fitted counts with the offset: max |quorvex - loglin(start = )| = %.1e, max |quorvex - glm(offset = )| = %.1e\n",
            max(abs(off_fit - loglin(off_x, list(1, 2), start = off_s, fit = TRUE, print = FALSE,
                                     eps = 1e-12)$fit)),
            max(abs(as.vector(off_fit) - fitted(glm(Freq ~ Var1 + Var2, family = poisson,
                                                   offset = log(as.vector(off_s)),
                                                   data = as.data.frame(as.table(off_x))))))))

cat("\nB2. Sampled p-values with a base measure over seeds against the exact p-value\n")
cat(sprintf("    (%d seeds per row, B as given; ratio = sd over seeds / mean reported SE, honest within\n", seeds))
cat("    0.8-1.25; z = (mean p - target) / (sd / sqrt(seeds)), the target (1 + B p) / (1 + B) being\n")
cat("    the mean of the estimate (1 + k) / (1 + B) at the exact p; ci_cover = share of seeds whose\n")
cat("    95% interval holds the exact p)\n\n")
sampled_cases <- list(
  "HWE 3 alleles, direct" = list(case = exact_cases[["HWE 3 alleles"]], args = list(method = "direct"),
                                 B = 10000),
  "HWE 3 alleles, line walk" = list(case = exact_cases[["HWE 3 alleles"]], args = list(method = "walk"),
                                    B = 10000),
  "HWE 6 alleles, direct" = list(case = exact_cases[["HWE 6 alleles"]], args = list(method = "direct")),
  "HWE 6 alleles, Metropolis" = list(case = exact_cases[["HWE 6 alleles"]],
                                     args = list(method = "walk", kernel = "metropolis")),
  "HWE 2 alleles (10, 4, 6), walk" = list(case = exact_cases[["HWE 2 alleles (10, 4, 6)"]],
                                          args = list(method = "walk")),
  "offset 2 x 3, line walk" = list(case = exact_cases[["offset 2 x 3 (start)"]], args = list(method = "walk")),
  "offset 3 x 3, Metropolis" = list(case = exact_cases[["offset 3 x 3 (weights)"]],
                                    args = list(method = "walk", kernel = "metropolis")),
  "one-way 4, rmultinom" = list(case = exact_cases[["one-way 4 given p"]], args = list(method = "direct")),
  "one-way 4, line walk" = list(case = exact_cases[["one-way 4 given p"]], args = list(method = "walk")))
sampled_rows <- lapply(names(sampled_cases), function(nm) {
  sc <- sampled_cases[[nm]]
  exact <- run_case(sc$case)$p.value
  B <- if (is.null(sc$B)) 2000 else sc$B
  target <- (1 + B * exact) / (1 + B)
  runs <- future_lapply(seq_len(seeds), function(seed) {
    set.seed(seed)
    res <- suppressMessages(suppressWarnings(do.call(run_case, c(list(sc$case, B = B), sc$args))))
    c(p = res$p.value, se = res$std_err, lo = res$conf.int[1], hi = res$conf.int[2])
  }, future.seed = TRUE)
  m <- do.call(rbind, runs)
  data.frame(case = nm, B = B, exact_p = signif(exact, 4), mean_p = signif(mean(m[, "p"]), 4),
             sd_p = signif(sd(m[, "p"]), 3), mean_se = signif(mean(m[, "se"]), 3),
             ratio = round(sd(m[, "p"]) / mean(m[, "se"]), 3),
             z = round((mean(m[, "p"]) - target) / (sd(m[, "p"]) / sqrt(seeds)), 2),
             ci_cover = mean(m[, "lo"] <= exact & exact <= m[, "hi"]))
})
print(do.call(rbind, sampled_rows), row.names = FALSE)
cat("\n")

cat("B3. The six-allele fiber by both walks under 3 x the seeds (B = 2000)\n\n")
b3_rows <- lapply(c("metropolis", "line"), function(kernel) {
  case <- exact_cases[["HWE 6 alleles"]]
  exact <- run_case(case)$p.value
  n_seeds <- 3L * seeds
  m <- do.call(rbind, future_lapply(seq_len(n_seeds), function(seed) {
    set.seed(seed)
    res <- suppressWarnings(run_case(case, method = "walk", kernel = kernel, B = 2000))
    c(p = res$p.value, se = res$std_err)
  }, future.seed = TRUE))
  data.frame(kernel = kernel, seeds = n_seeds, exact_p = signif(exact, 4),
             mean_p = signif(mean(m[, "p"]), 4), ratio = round(sd(m[, "p"]) / mean(m[, "se"]), 3),
             z = round((mean(m[, "p"]) - (1 + 2000 * exact) / 2001) / (sd(m[, "p"]) / sqrt(n_seeds)), 2))
})
print(do.call(rbind, b3_rows), row.names = FALSE)
cat("\n")
