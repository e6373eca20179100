# The test between nested log-linear models: its likelihood-ratio and
# score statistics and exact p-values against a plain enumeration of the
# null fiber with plain fits of the larger model, the goodness-of-fit
# test it becomes against the saturated model, its sampled versions, and
# what it refuses.

no3 <- list(c(1, 2), c(1, 3), c(2, 3))
ci13 <- list(c(1, 3), c(2, 3))

nested_cases <- list(
  "2 x 2 x 3, the A:B term given C" =
    list(x = array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2), c(2, 2, 3)), null = ci13, larger = no3),
  "2 x 3 x 2, no three-way against conditional independence, a sparse table" =
    list(x = array(c(2, 0, 1, 3, 1, 2, 0, 2, 3, 1, 1, 0), c(2, 3, 2)), null = ci13, larger = no3),
  "3 x 3 independence against the saturated model" =
    list(x = matrix(c(3, 1, 2, 0, 4, 2, 1, 1, 3), 3), null = list(1, 2), larger = list(c(1, 2))),
  "2 x 2 x 2 mutual independence against a chain" =
    list(x = array(c(3, 1, 2, 2, 0, 3, 1, 2), c(2, 2, 2)), null = list(1, 2, 3),
         larger = list(c(1, 2), c(2, 3)))
)

test_that("exact statistics and p-values are those of a plain enumeration with plain fits", {
  skip_if_not_installed("MASS")
  for (nm in names(nested_cases)) {
    cs <- nested_cases[[nm]]
    ref <- nested_reference(cs$x, cs$null, cs$larger)
    lr <- exact_anova(cs$x, cs$null, cs$larger)
    sc <- exact_anova(cs$x, cs$null, cs$larger, statistic = "score")
    expect_identical(lr$p_type, "exact")
    expect_equal(unname(lr$statistic), ref$lr, tolerance = 1e-9, info = nm)
    expect_equal(unname(sc$statistic), ref$score, tolerance = 1e-9, info = nm)
    expect_equal(lr$p.value, ref$p_lr, tolerance = 1e-10, info = nm)
    expect_equal(sc$p.value, ref$p_score, tolerance = 1e-10, info = nm)
    expect_equal(lr$n_tables, ref$tables, info = nm)
    expect_equal(sum(lr$law$probability), 1, tolerance = 1e-12)
  }
})

test_that("against the saturated model the statistics are G-squared and X-squared of the goodness-of-fit test", {
  x <- matrix(c(3, 1, 2, 0, 4, 2, 1, 1, 3), 3, dimnames = list(A = letters[1:3], B = LETTERS[1:3]))
  lr <- exact_anova(x, ~ A + B, ~ A * B)
  sc <- exact_anova(x, ~ A + B, ~ A * B, statistic = "score")
  g2 <- exact_gof_test(x, statistic = "likelihood-ratio", method = "exact")
  x2 <- exact_gof_test(x, method = "exact")
  expect_equal(unname(lr$statistic), unname(g2$statistic), tolerance = 1e-12)
  expect_equal(unname(sc$statistic), unname(x2$statistic), tolerance = 1e-12)
  expect_equal(lr$p.value, g2$p.value, tolerance = 1e-12)
  expect_equal(sc$p.value, x2$p.value, tolerance = 1e-12)
  expect_equal(lr$parameter, c(df = 4))
  expect_equal(lr$asymptotic[["p.value"]], g2$asymptotic[["p.value"]], tolerance = 1e-12)
})

test_that("the statistic of a one-df term is the common odds ratio test in 2 x 2 x K tables", {
  tables <- list(nested_cases[[1]]$x, array(c(2, 1, 0, 3, 1, 1, 2, 2, 3, 0, 1, 1, 0, 2, 2, 1), c(2, 2, 4)))
  for (y in tables) for (alt in c("two.sided", "less", "greater")) {
    res <- exact_anova(y, ci13, no3, statistic = "term", alternative = alt)
    expect_equal(res$p.value, exact_odds_ratio_test(y, alternative = alt)$p.value, tolerance = 1e-12)
    expect_equal(res$p.value, mantelhaen.test(y, exact = TRUE, alternative = alt)$p.value,
                 tolerance = 1e-12)
    expect_equal(unname(res$statistic), sum(y[1, 1, ]))
  }
  # sampled, two-sided: the smaller tail doubled
  set.seed(2)
  s <- exact_anova(tables[[2]], ci13, no3, statistic = "term", method = "direct", B = 3000)
  hits_low <- sum(s$sampled <= s$statistic)
  hits_high <- sum(s$sampled >= s$statistic)
  expect_equal(s$p.value, min(1, 2 * (1 + min(hits_low, hits_high)) / 3001))
  doubled <- 2 * min(exact_odds_ratio_test(tables[[2]], alternative = "less")$p.value,
                     exact_odds_ratio_test(tables[[2]], alternative = "greater")$p.value)
  expect_lt(abs(s$p.value - min(1, doubled)), 4 * s$std_err)
  expect_error(exact_anova(nested_cases[[2]]$x, ci13, no3, statistic = "term"), "one degree",
               class = "quorvex_error")
  expect_error(exact_anova(tables[[1]], ci13, no3, alternative = "less"), "'alternative'",
               class = "quorvex_error")
})

test_that("a design as the larger model is fitted on every table", {
  skip_if_not_installed("MASS")
  x <- matrix(c(4, 2, 1, 3, 5, 1, 0, 2, 3), 3)
  ref <- nested_reference(x, list(1, 2), NULL, design1 = quasi_symmetry(x))
  res <- exact_anova(x, list(1, 2), quasi_symmetry(x))
  expect_equal(unname(res$statistic), ref$lr, tolerance = 1e-8)
  expect_equal(res$p.value, ref$p_lr, tolerance = 1e-10)
  expect_equal(res$parameter, c(df = 3))
})

test_that("sampled tests repeat under set.seed and lie near the exact p-value", {
  cs <- nested_cases[[1]]
  exact <- exact_anova(cs$x, cs$null, cs$larger)
  runs <- list(direct = list(method = "direct"), walk = list(method = "walk", chains = 2))
  for (nm in names(runs)) {
    go <- function() do.call(exact_anova, c(list(cs$x, cs$null, cs$larger, B = 2000), runs[[nm]]))
    set.seed(5)
    a <- suppressWarnings(go())
    set.seed(5)
    b <- suppressWarnings(go())
    expect_identical(a$p.value, b$p.value, info = nm)
    expect_identical(a$sampled, b$sampled, info = nm)
    expect_identical(a$p_type, "monte carlo")
    expect_identical(a$sampler, nm)
    expect_lt(abs(a$p.value - exact$p.value), 4 * a$std_err)
  }
  # a null model with no direct sampler is walked
  y <- array(c(3, 1, 2, 2, 1, 3, 2, 2, 1, 1, 2, 3), c(2, 2, 3))
  set.seed(1)
  w <- suppressWarnings(exact_anova(y, no3, list(1:3), exact_limit = 0, B = 400, chains = 2))
  expect_identical(w$sampler, "walk")
  expect_true(is.finite(w$rhat))
})

test_that("two loglm fits are tested on their table; what is not nested is refused", {
  skip_if_not_installed("MASS")
  ucb <- UCBAdmissions[, , 1:2]
  f0 <- MASS::loglm(~ Admit * Dept + Gender * Dept, data = ucb)
  f1 <- MASS::loglm(~ Admit * Gender + Admit * Dept + Gender * Dept, data = ucb)
  by_fits <- exact_anova(f0, f1)
  by_table <- exact_anova(ucb, ~ Admit * Dept + Gender * Dept,
                          ~ Admit * Gender + Admit * Dept + Gender * Dept)
  expect_identical(by_fits$p.value, by_table$p.value)
  expect_equal(unname(by_fits$statistic), anova(f0, f1)[2, "Delta(Dev)"], tolerance = 1e-6)
  out <- capture.output(print(by_table))
  expect_true(any(grepl("null model: \\[Admit Dept\\]\\[Gender Dept\\]", out)))
  expect_true(any(grepl("term tested: \\[Admit Gender\\]", out)))
  y <- nested_cases[[1]]$x
  expect_error(exact_anova(y, list(c(1, 2), 3), ci13), "not nested", class = "quorvex_error")
  expect_error(exact_anova(y, ci13, list(c(2, 3), c(3, 1))), "same model", class = "quorvex_error")
  expect_error(exact_anova(y, no3, list(1:3), method = "direct"), "decomposable", class = "quorvex_error")
  expect_error(exact_anova(y, ci13, no3, statistic = "pearson"), "'statistic'", class = "quorvex_error")
  expect_error(exact_anova(y, ci13), "\"larger\" is missing", class = "quorvex_error")
  expect_error(exact_anova(y, ci13, "A"), "'larger' must be", class = "quorvex_error")
  expect_error(exact_anova(f0, ucb), "'larger' must be a loglm fit", class = "quorvex_error")
  expect_error(exact_anova(f0, MASS::loglm(~ Admit * Gender, data = UCBAdmissions[, , 1:3])),
               "same table", class = "quorvex_error")
})
