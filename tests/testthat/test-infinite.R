# Infinite statistics: the Cressie-Read statistic at lambda = -1 (and
# within its limit width) is +Inf on a table with a zero count where a
# positive one is expected. Such values are values: a sampled +Inf reaches
# any observed value, an observed +Inf only +Inf. Exponents that would
# overflow the terms are refused with the range that works.

# The exact p-value over the enumerated fiber, with the rule for +Inf.
exact_p_inf <- function(x, margins, lambda) {
  fiber <- enumerate_fiber(x, margins)
  e <- outer(rowSums(x), colSums(x)) / sum(x)
  s <- gof_stat(fiber, e, "cressie-read", lambda)
  obs <- gof_stat(x, e, "cressie-read", lambda)
  w <- exp(-colSums(lgamma(fiber + 1)))
  hit <- if (obs == Inf) s == Inf else s >= obs * (1 - quorvex:::tie_tolerance)
  sum(w[hit]) / sum(w)
}

test_that("lambda = -1 on sparse tables: the p-value of the enumerated fiber, direct and by the walk, and plots", {
  cases <- expand.grid(table = c("zero", "no_zero"), lambda = c(-1, -1 + 1e-9),
                       method = c("direct", "walk"), stringsAsFactors = FALSE)
  tables <- list(zero = matrix(c(3, 0, 2, 6), 2), no_zero = matrix(c(3, 1, 2, 6), 2))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    x <- tables[[cs$table]]
    label <- paste(cs$table, cs$lambda, cs$method)
    set.seed(i)
    res <- quiet(exact_gof_test(x, statistic = "cressie-read", lambda = cs$lambda, B = 4000,
                                method = cs$method))
    expect_identical(unname(res$statistic) == Inf, cs$table == "zero", label = label)
    # sampled tables with a zero count are infinite, and taken as such
    expect_true(any(res$sampled == Inf), label = label)
    truth <- exact_p_inf(x, list(1, 2), cs$lambda)
    expect_lt(abs(res$p.value - truth), 5 * res$std_err + 1e-3)
    expect_true(is.finite(res$std_err) && res$std_err > 0, label = label)
    if (cs$method == "walk") expect_true(is.finite(res$rhat), label = label)
    expect_no_error(plot(res))
    expect_no_error(plot(res, "trace"))
    expect_output(print(summary(res)), "p-value")
  }
})

test_that("a sampled +Inf reaches any observed value; an observed +Inf only +Inf", {
  reaches <- quorvex:::reaches_observed
  sampled <- c(Inf, 5, 5 * (1 - 1e-15), 3)
  cases <- list(
    list(observed = Inf, hits = c(TRUE, FALSE, FALSE, FALSE)),
    list(observed = 5, hits = c(TRUE, TRUE, TRUE, FALSE)),
    list(observed = 0, hits = c(TRUE, TRUE, TRUE, TRUE)))
  for (cs in cases) expect_identical(reaches(sampled, cs$observed, "pearson"), cs$hits,
                                     label = format(cs$observed))
})

test_that("exponents whose terms overflow are refused by name, with the range that works", {
  x <- matrix(c(3, 1, 2, 6), 2)
  e <- outer(rowSums(x), colSums(x)) / sum(x)
  range <- quorvex:::cressie_read_range(sum(x), e)
  shown <- sprintf("from %s to %s", format(signif(range[1], 4)), format(signif(range[2], 4)))
  for (lambda in c(1100, -1100, range[2] * 1.01, range[1] * 1.01))
    expect_r_error(exact_gof_test(x, statistic = "cressie-read", lambda = lambda),
                   sprintf(paste0("'lambda' = %s makes the terms (x / e)^lambda of the Cressie-Read ",
                                  "statistic overflow the doubles on tables with the margins of 'x'; ",
                                  "with these expected counts 'lambda' must lie %s"),
                           format(lambda), shown))
  # inside the range every table of the fiber has a finite statistic
  fiber <- enumerate_fiber(x, list(1, 2))
  for (lambda in range * 0.999)
    expect_true(all(is.finite(gof_stat(fiber, e, "cressie-read", lambda))), label = format(lambda))
  set.seed(1)
  expect_true(is.finite(exact_gof_test(x, statistic = "cressie-read", lambda = range[2] * 0.999,
                                       B = 200)$p.value))
})

test_that("rank diagnostics take infinite draws as the largest ranks; ess_mean is scale-free", {
  set.seed(8)
  d <- matrix(rnorm(400), 100)
  d[sample(400, 30)] <- Inf
  d[sample(400, 5)] <- -Inf
  finite <- d
  finite[d == Inf] <- 1e300
  finite[d == -Inf] <- -1e300
  ranks <- matrix(rank(d), nrow(d))
  expect_identical(ess_bulk(d), ess_bulk(finite))
  # the folded R-hat folds the ranks when a draw is infinite
  expect_identical(rhat_rank(d), rhat_rank(ranks))
  expect_true(is.finite(rhat_rank(d)) && is.finite(ess_bulk(d)))
  v <- rnorm(100)
  expect_identical(ess_mean(v * 2^500), ess_mean(v))
  expect_equal(ess_mean(v * 1e160), ess_mean(v), tolerance = 1e-12)
  expect_equal(ess_mean(v * 1e-300), ess_mean(v), tolerance = 1e-12)
})

test_that("plots draw infinite values at the edge of the finite range, with a note", {
  view <- quorvex:::plot_values
  cases <- list(
    list(sampled = c(1, 3), observed = 2, at = c(1, 3), obs = 2, span = c(1, 3), note = NULL),
    list(sampled = c(1, Inf, 3), observed = 2, at = c(1, 3.2, 3), obs = 2, span = c(1, 3.2),
         note = "infinite, drawn at the edge: 1 sampled value"),
    list(sampled = c(Inf, 1, 3, Inf), observed = Inf, at = c(3.2, 1, 3, 3.2), obs = 3.2,
         span = c(1, 3.2), note = "infinite, drawn at the edge: 2 sampled values and the observed value"),
    list(sampled = c(Inf, Inf), observed = Inf, at = c(0.1, 0.1), obs = 0.1,
         span = c(0, 0.1), note = "infinite, drawn at the edge: 2 sampled values and the observed value"))
  for (cs in cases) {
    v <- view(cs$sampled, cs$observed)
    expect_equal(v$sampled, cs$at)
    expect_equal(v$observed, cs$obs)
    expect_equal(v$span, cs$span)
    expect_identical(v$note, cs$note)
  }
  # every sampled value infinite still plots
  res <- structure(list(statistic = c("Cressie-Read" = Inf), p.value = 1, std_err = 0,
                        sampled = matrix(Inf, 10, 2)), class = c("quorvex_test", "htest"))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_no_error(plot(res))
  expect_no_error(plot(res, "trace"))
  expect_no_error(plot(res, freq = FALSE))
})

test_that("the exact law of Cressie-Read at lambda = -1 keeps its infinite value, and plots", {
  x <- matrix(c(3, 0, 2, 6), 2)
  res <- exact_gof_test(x, statistic = "cressie-read", lambda = -1, method = "exact")
  fiber <- enumerate_fiber(x, list(1, 2))
  w <- exp(-colSums(lgamma(fiber + 1)))
  w <- w / sum(w)
  stat <- gof_stat(fiber, as.vector(res$expected), "cressie-read", lambda = -1)
  law <- res$law
  expect_identical(law[[1]][nrow(law)], Inf)
  expect_equal(law$probability[nrow(law)], sum(w[stat == Inf]), tolerance = 1e-12)
  expect_equal(sum(law$probability), 1, tolerance = 1e-12)
  expect_equal(res$p.value, sum(w[stat == Inf]), tolerance = 1e-12)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(res), res)
  set.seed(1)
  sampled <- exact_gof_test(x, statistic = "cressie-read", lambda = -1, method = "direct", B = 50)
  for (type in c("histogram", "trace")) expect_identical(plot(sampled, type = type), sampled)
})
