# Hardy-Weinberg equilibrium: exact p-values against a plain-R enumeration
# of the genotype tables with the observed allele counts, the forms of
# genotype data, the vectorised biallelic test, sampled p-values within
# their error, and the design that needs its base measure named.

hwe_cases <- list(
  "biallelic, too few heterozygotes" = list(x = c(10, 4, 6), statistic = "probability"),
  "biallelic, Pearson" = list(x = c(10, 4, 6), statistic = "pearson"),
  "biallelic, excess heterozygotes" = list(x = c(1, 18, 2), statistic = "probability"),
  "three alleles" = list(x = c(6, 2, 5, 3, 1, 4), statistic = "probability"),
  "three alleles, likelihood ratio" = list(x = c(6, 2, 5, 3, 1, 4), statistic = "likelihood-ratio"),
  "six alleles" = list(x = c(2, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0),
                       statistic = "probability"))

test_that("exact Hardy-Weinberg p-values are those of the plain-R enumeration of the fiber", {
  for (name in names(hwe_cases)) {
    case <- hwe_cases[[name]]
    k <- (sqrt(8 * length(case$x) + 1) - 1) / 2
    fiber <- hwe_fiber(allele_counts(case$x))
    r <- hwe_test(case$x, statistic = case$statistic)
    expect_identical(r$sampler, "exact", label = name)
    expect_identical(r$distinct, as.double(ncol(fiber)), label = name)
    expect_equal(r$p.value, weighted_p_value(case$x, fiber, hwe_logw(k), as.vector(r$expected),
                                             case$statistic), tolerance = 1e-12, label = name)
    expect_identical(unname(r$parameter), k * (k - 1) / 2, label = name)
  }
  expect_equal(hwe_test(c(10, 4, 6))$p.value, 0.0153, tolerance = 1e-3 / 0.0153)
})

test_that("the fitted counts of equilibrium have the observed allele counts", {
  x <- c(6, 2, 5, 3, 1, 4)
  e <- as.vector(hwe_test(x)$expected)
  expect_equal(allele_counts(e), allele_counts(x), tolerance = 1e-12)
  p <- allele_counts(x) / (2 * sum(x))
  expect_equal(e, sum(x) * c(p[1]^2, 2 * p[2] * p[1], p[2]^2, 2 * p[3] * p[1], 2 * p[3] * p[2], p[3]^2))
})

test_that("genotype counts as a vector, a lower-triangular matrix, genotypes or a factor are one test", {
  x <- c(6, 2, 5, 3, 1, 4)
  m <- matrix(0, 3, 3, dimnames = list(c("A", "B", "C"), c("A", "B", "C")))
  m[lower.tri(m, diag = TRUE)] <- c(6, 2, 3, 5, 1, 4)
  g <- c(rep("A/A", 6), rep("B/A", 2), rep("B|B", 5), rep("A/C", 3), "C/B", rep("C/C", 4), NA)
  want <- hwe_test(x)
  for (form in list(m, g, factor(g), sample(g))) {
    r <- hwe_test(form)
    expect_identical(r$p.value, want$p.value)
    expect_identical(unname(as.vector(r$observed)), x)
  }
  expect_identical(names(hwe_test(g)$observed), c("A/A", "A/B", "B/B", "A/C", "B/C", "C/C"))
  # an allele that is not observed is left out
  expect_identical(hwe_test(c(6, 2, 5, 0, 0, 0))$p.value, hwe_test(c(6, 2, 5))$p.value)
  errors <- list(
    list(c(1, 2, 3, 4), "one count per genotype in lower-triangular order"),
    list(matrix(1, 2, 2), "in its lower triangle"),
    list(c("A/B", "AB"), "genotype 2 of 'x' (\"AB\") is not two alleles"),
    list(c(5, 0, 0), "only one allele is observed"),
    list(c(1, -1, 3), "'x' must not be negative"))
  for (e in errors) expect_error(hwe_test(e[[1]]), e[[2]], fixed = TRUE, class = "quorvex_error")
})

test_that("the vectorised biallelic test gives every locus its exact p-value", {
  set.seed(4)
  counts <- cbind(rpois(60, 12), rpois(60, 9), rpois(60, 3))
  counts <- rbind(counts, c(10, 4, 6), c(0, 0, 7), c(0, 9, 0), c(1, 0, 1))
  p <- hwe_pvalues(counts)
  want <- apply(counts, 1, function(x) weighted_p_value(x, hwe_fiber(allele_counts(x)), hwe_logw(2),
                                                        numeric(3), "probability"))
  expect_equal(p, want, tolerance = 1e-12)
  expect_identical(hwe_pvalues(c(10, 4, 6)), p[61])
  expect_identical(hwe_pvalues(matrix(0L, 1, 3)), NA_real_)
  expect_identical(hwe_pvalues(data.frame(AA = 10, AB = 4, BB = 6)), p[61])
  expect_error(hwe_pvalues(matrix(1, 2, 2)), "three columns", class = "quorvex_error")
  expect_error(hwe_pvalues(c(1.5, 2, 3)), "whole counts", class = "quorvex_error")
})

test_that("direct draws and the weighted walk estimate the exact p-value within their error", {
  x <- c(6, 2, 5, 3, 1, 4)
  exact <- hwe_test(x)$p.value
  runs <- list(direct = list(method = "direct"), line = list(method = "walk"),
               metropolis = list(method = "walk", kernel = "metropolis"))
  for (name in names(runs)) {
    set.seed(7)
    r <- do.call(hwe_test, c(list(x, B = 4000), runs[[name]]))
    expect_lt(abs(r$p.value - exact), 4 * r$std_err, label = name)
  }
  set.seed(7)
  big <- hwe_test(x, B = 2000, exact_limit = 10)
  expect_identical(big$sampler, "direct")
})

test_that("the allele-swap moves keep the allele counts and join every table of a fiber", {
  for (k in 2:5) {
    mv <- quorvex:::hwe_moves(k)
    expect_true(all(hwe_design(k) %*% mv == 0))
  }
  x <- c(2, 1, 0, 1, 1, 1)
  fiber <- hwe_fiber(allele_counts(x))
  set.seed(1)
  r <- quiet(hwe_test(x, method = "walk", B = 2000, chains = 1))
  seen <- unique(t(r$walks[[1]]$tables))
  expect_identical(nrow(seen), ncol(fiber))
})

test_that("a design that counts a cell twice needs its base measure named", {
  A <- hwe_design(2)
  x <- c(10, 4, 6)
  expect_error(exact_gof_test(x, design = A, statistic = "probability"), "use hwe_test(x)",
               fixed = TRUE, class = "quorvex_base_measure_error")
  weighted <- exact_gof_test(x, design = A, weights = c(0, log(2), 0), statistic = "probability")
  expect_equal(weighted$p.value, hwe_test(x)$p.value, tolerance = 1e-12)
})
