# The exact test of a common odds ratio in 2 x 2 x K tables: its law of S
# against a plain enumeration of the strata's (1, 1) cells, its p-value,
# estimate and interval against mantelhaen.test(exact = TRUE) and
# fisher.test, and its defining equations.

ns <- asNamespace("quorvex")

strata_cases <- list(
  "three small strata" = array(c(2, 1, 0, 3, 1, 1, 2, 2, 3, 0, 1, 1), c(2, 2, 3)),
  "a stratum with an empty row" = array(c(2, 1, 0, 3, 0, 2, 0, 2, 3, 0, 1, 1), c(2, 2, 3)),
  "one stratum" = array(c(3, 1, 1, 3), c(2, 2, 1)),
  "five strata" = array(c(1, 2, 2, 1, 0, 3, 1, 1, 2, 0, 2, 2, 1, 1, 3, 0, 2, 2, 1, 1), c(2, 2, 5))
)

test_that("the law of S is the one a plain enumeration of the strata gives", {
  for (nm in names(strata_cases)) {
    x <- strata_cases[[nm]]
    res <- exact_odds_ratio_test(x)
    ref <- brute_law(x)
    expect_equal(res$law$value, ref$value, info = nm)
    expect_equal(res$law$probability, ref$probability, tolerance = 1e-12, info = nm)
    expect_equal(res$n_tables, ref$tables, info = nm)
    d <- ref$probability
    obs <- d[ref$value == sum(x[1, 1, ])]
    expect_equal(res$p.value, min(1, sum(d[d <= obs * (1 + 1e-7)])), tolerance = 1e-12, info = nm)
  }
})

# The defining equations of the estimate and of the interval's ends, at
# the odds ratio psi: E(S) = s, P(S >= s) = alpha at the lower end,
# P(S <= s) = alpha at the upper end.
equations <- function(res, x, alternative, level) {
  law <- ns$odds_ratio_law(x)
  v <- law$value
  s <- sum(x[1, 1, ])
  at <- function(psi) ns$tilted(law, log(psi))
  alpha <- if (alternative == "two.sided") (1 - level) / 2 else 1 - level
  ci <- res$conf.int
  est <- unname(res$estimate)
  c(0, if (is.finite(est) && est > 0) sum(v * at(est)) - s,
    if (ci[1] > 0) sum(at(ci[1])[v >= s]) - alpha,
    if (is.finite(ci[2])) sum(at(ci[2])[v <= s]) - alpha)
}

test_that("p-values, estimates and intervals are those of mantelhaen.test and fisher.test", {
  set.seed(11)
  random <- lapply(1:12, function(i) array(rpois(16, 3), c(2, 2, 4)) + 1)
  tables <- c(list(ucb = aperm(UCBAdmissions, c(2, 1, 3))), strata_cases, random)
  for (i in seq_along(tables)) for (alt in c("two.sided", "less", "greater")) {
    x <- tables[[i]]
    level <- c(0.9, 0.95, 0.99)[1 + i %% 3]
    res <- exact_odds_ratio_test(x, alternative = alt, conf.level = level)
    ref <- if (dim(x)[3] == 1) fisher.test(x[, , 1], alternative = alt, conf.level = level)
      else mantelhaen.test(x, exact = TRUE, alternative = alt, conf.level = level)
    info <- paste(i, alt)
    expect_equal(res$p.value, ref$p.value, tolerance = 1e-10, info = info)
    expect_equal(unname(res$statistic), sum(x[1, 1, ]), info = info)
    expect_true(near_reference(res$estimate, ref$estimate), info = info)
    expect_true(near_reference(res$conf.int, ref$conf.int), info = info)
    expect_equal(attr(res$conf.int, "conf.level"), level, info = info)
    expect_lt(max(abs(equations(res, x, alt, level))), 1e-9, label = info)
  }
})

test_that("an S at an end of its range gives the estimate and interval ends of fisher.test", {
  ends <- list(low = matrix(c(0, 4, 5, 1), 2), high = matrix(c(5, 0, 0, 4), 2))
  for (nm in names(ends)) for (alt in c("two.sided", "less", "greater")) {
    res <- exact_odds_ratio_test(ends[[nm]], alternative = alt)
    ref <- fisher.test(ends[[nm]], alternative = alt)
    expect_equal(unname(res$estimate), unname(ref$estimate), info = paste(nm, alt))
    expect_equal(res$conf.int[ref$conf.int %in% c(0, Inf)],
                 as.vector(ref$conf.int)[ref$conf.int %in% c(0, Inf)], info = paste(nm, alt))
    expect_equal(res$p.value, ref$p.value, tolerance = 1e-12)
  }
})

test_that("three factors give the test of their table, and bad input is refused", {
  x <- strata_cases[["three small strata"]]
  cases <- as.data.frame(as.table(x))
  cases <- cases[rep(seq_len(nrow(cases)), cases$Freq), ]
  by_factors <- exact_odds_ratio_test(cases$Var1, cases$Var2, cases$Var3)
  expect_equal(by_factors$p.value, exact_odds_ratio_test(x)$p.value)
  expect_equal(by_factors$estimate, exact_odds_ratio_test(x)$estimate)
  expect_error(exact_odds_ratio_test(array(1, c(2, 3, 2))), "2 x 2 x K", class = "quorvex_error")
  expect_error(exact_odds_ratio_test(x, conf.level = 1), "'conf.level'", class = "quorvex_error")
  expect_error(exact_odds_ratio_test(x, alternative = "bigger"), "'alternative'", class = "quorvex_error")
  expect_error(exact_odds_ratio_test(cases$Var1, cases$Var2), "'y' and 'z'", class = "quorvex_error")
  expect_error(exact_odds_ratio_test(x - 4), "negative", class = "quorvex_error")
})

test_that("the result prints its estimate and interval, and tidies as a test with an estimate", {
  res <- exact_odds_ratio_test(aperm(UCBAdmissions, c(2, 1, 3)))
  out <- capture.output(print(res))
  expect_true(any(grepl("95 percent confidence interval", out)))
  expect_true(any(grepl("no Monte Carlo error", out)))
  expect_true(any(grepl("term tested: the common odds ratio", out)))
  skip_if_not_installed("broom")
  tid <- broom::tidy(res)
  expect_equal(tid$estimate, unname(res$estimate))
  expect_equal(c(tid$conf.low, tid$conf.high), as.vector(res$conf.int))
  expect_equal(tid$p.value.std.error, 0)
  expect_identical(tid$p.value.type, "exact")
  expect_equal(broom::glance(res)$n.tables, res$n_tables)
})
