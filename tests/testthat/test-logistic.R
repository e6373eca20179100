# The exact test of a logistic regression coefficient: the law of its
# statistic against every response vector of small data, fisher.test on
# 2 x 2 tables and mantelhaen.test(exact = TRUE) on strata given as
# dummies, the median-unbiased estimate at an end of the range, and what
# it refuses.

dose <- data.frame(dose = rep(0:3, each = 4), male = rep(c(0, 1), 8),
                   dead = c(0, 0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1))

test_that("the conditional law and p-values are those of every response vector", {
  fit <- glm(dead ~ dose + male, family = binomial, data = dose)
  X <- model.matrix(fit)
  for (term in c("dose", "male")) for (alt in c("two.sided", "less", "greater")) {
    res <- exact_logistic_test(fit, term, alternative = alt)
    ref <- logistic_reference(X, dose$dead, match(term, colnames(X)), alt)
    expect_equal(res$law$value, ref$value, info = term)
    expect_equal(res$law$probability, ref$probability, tolerance = 1e-12, info = term)
    expect_equal(res$p.value, ref$p, tolerance = 1e-12, info = paste(term, alt))
    expect_equal(res$n_tables, ref$tables, info = term)
  }
  # successes and failures by pattern give the same test as the cases
  grouped <- aggregate(cbind(dead, n = 1) ~ dose + male, data = dose, FUN = sum)
  gfit <- glm(cbind(dead, n - dead) ~ dose + male, family = binomial, data = grouped)
  expect_equal(exact_logistic_test(gfit, "dose")$p.value, exact_logistic_test(fit, "dose")$p.value,
               tolerance = 1e-14)
  expect_equal(exact_logistic_test(dead ~ dose + male, "dose", data = dose)$estimate,
               exact_logistic_test(fit, "dose")$estimate)
})

# cases of a 2 x 2 x K table (rows the covariate, columns the response)
as_cases <- function(x) {
  df <- as.data.frame(as.table(x))
  df <- df[rep(seq_len(nrow(df)), df$Freq), ]
  data.frame(x = as.numeric(df$Var1 == levels(df$Var1)[1]),
             y = as.numeric(df$Var2 == levels(df$Var2)[1]), stratum = df$Var3)
}

test_that("a binary covariate is fisher.test on a 2 x 2 table and mantelhaen.test across strata", {
  for (x in list(matrix(c(5, 2, 3, 7), 2), matrix(c(1, 6, 4, 2), 2))) {
    d <- as_cases(array(x, c(2, 2, 1)))
    for (alt in c("two.sided", "less", "greater")) {
      res <- exact_logistic_test(glm(y ~ x, binomial, d), "x", alternative = alt)
      ref <- fisher.test(x, alternative = alt)
      expect_equal(res$p.value, ref$p.value, tolerance = 1e-12)
      expect_true(near_reference(exp(res$estimate), ref$estimate))
      expect_true(near_reference(exp(res$conf.int), ref$conf.int))
    }
  }
  y <- array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2), c(2, 2, 3))
  d <- as_cases(y)
  res <- exact_logistic_test(glm(y ~ x + stratum, binomial, d), "x")
  expect_equal(res$p.value, mantelhaen.test(y, exact = TRUE)$p.value, tolerance = 1e-12)
  expect_true(near_reference(exp(res$estimate), mantelhaen.test(y, exact = TRUE)$estimate))
})

test_that("an observed statistic at an end of its range gives the median-unbiased estimate", {
  d <- data.frame(x = c(0, 0, 0, 0, 1, 1, 1), y = c(0, 0, 0, 1, 1, 1, 1))
  res <- exact_logistic_test(suppressWarnings(glm(y ~ x, binomial, d)), "x")
  expect_identical(res$estimate_type, "median unbiased")
  law <- res$law
  tilt <- exp(log(law$probability) + res$estimate * law$value)
  tilt <- tilt / sum(tilt)
  expect_equal(sum(tilt[law$value >= res$statistic]), 0.5, tolerance = 1e-9)
  expect_identical(res$conf.int[2], Inf)
  expect_equal(res$p.value, fisher.test(table(-d$x, -d$y))$p.value, tolerance = 1e-12)
  ok <- exact_logistic_test(glm(dead ~ dose, binomial, dose), "dose")
  expect_identical(ok$estimate_type, "conditional MLE")
})

test_that("what has no exact conditional law here is refused", {
  fit <- glm(dead ~ dose + male, family = binomial, data = dose)
  expect_error(exact_logistic_test(fit, "age"), "'term' must name", class = "quorvex_error")
  expect_error(exact_logistic_test(glm(dose ~ male, data = dose), "male"), "binomial",
               class = "quorvex_error")
  half <- transform(dose, dose = dose / 2)
  expect_error(exact_logistic_test(glm(dead ~ dose + male, binomial, half), "male"), "whole numbers",
               class = "quorvex_error")
  cnd <- expect_error(exact_logistic_test(fit, "dose", max_states = 5, method = "exact"), "'max_states'",
                      class = "quorvex_exact_limit_error")
  expect_equal(cnd$limit, 5)
  expect_gt(cnd$size, 5)
  twice <- transform(dose, d2 = 2 * dose)
  expect_error(exact_logistic_test(glm(dead ~ dose + d2, binomial, twice), "d2"), "aliased",
               class = "quorvex_error")
  expect_error(exact_logistic_test(glm(dead ~ dose + male, binomial, dose), "dose", alternative = "up"),
               "'alternative'", class = "quorvex_error")
})

test_that("a law too large to find whole is walked: reproducible, near the exact tails", {
  skip_if_no_markov()
  fit <- glm(dead ~ dose + male, family = binomial, data = dose)
  greater <- exact_logistic_test(fit, "dose", alternative = "greater")
  less <- exact_logistic_test(fit, "dose", alternative = "less")
  run <- function(...) suppressMessages(exact_logistic_test(fit, "dose", B = 4000, chains = 2, ...))
  set.seed(3)
  a <- run(alternative = "greater", method = "walk")
  set.seed(3)
  b <- run(alternative = "greater", max_states = 5)
  expect_identical(a$p.value, b$p.value)
  expect_identical(a$sampled, b$sampled)
  expect_identical(a$p_type, "monte carlo")
  expect_lt(abs(a$p.value - greater$p.value), 4 * a$std_err)
  set.seed(4)
  two <- run(method = "walk")
  expect_lt(abs(two$p.value - 2 * min(greater$p.value, less$p.value)), 4 * two$std_err)
  expect_null(two$estimate)
})

