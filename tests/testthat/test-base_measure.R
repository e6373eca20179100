# Tests whose tables are weighted by prod(w^x / x!): the multinomial test
# of a vector of counts against a plain-R sum over every vector with its
# total, and the weighted line walk against the law of a line.

ns <- asNamespace("quorvex")

# Every vector of k counts with total n, one per column.
compositions <- function(n, k) {
  if (k == 1) return(matrix(n, 1, 1))
  do.call(cbind, lapply(0:n, function(a) rbind(a, compositions(n - a, k - 1))))
}

# The exact multinomial p-value by plain R: the vectors whose statistic is
# at least the observed one (probability: whose probability is at most
# the observed one's), each with its multinomial probability.
multinomial_reference <- function(x, p, statistic) {
  tables <- compositions(sum(x), length(x))
  prob <- apply(tables, 2, stats::dmultinom, prob = p)
  e <- sum(x) * p
  value <- function(t) if (statistic == "probability") -stats::dmultinom(t, prob = p, log = TRUE) else
    gof_stat(t, e, statistic)
  s <- apply(tables, 2, value)
  sum(prob[s >= value(x) - 1e-9 * abs(value(x))])
}

test_that("the exact multinomial test sums the multinomial probabilities of the vectors at least as extreme", {
  cases <- list(
    list(x = c(10, 5, 3), p = rep(1 / 3, 3), statistic = "probability"),
    list(x = c(12, 3, 5, 0), p = c(0.4, 0.2, 0.3, 0.1), statistic = "probability"),
    list(x = c(12, 3, 5, 0), p = c(0.4, 0.2, 0.3, 0.1), statistic = "pearson"),
    list(x = c(1, 7, 2), p = c(0.5, 0.25, 0.25), statistic = "likelihood-ratio"),
    list(x = c(0, 0, 6, 1, 1), p = c(0.1, 0.3, 0.2, 0.2, 0.2), statistic = "probability"))
  for (case in cases) {
    r <- exact_gof_test(case$x, p = case$p, statistic = case$statistic)
    expect_identical(r$sampler, "exact")
    expect_equal(r$p.value, multinomial_reference(case$x, case$p, case$statistic),
                 tolerance = 1e-12, label = deparse1(case))
    expect_identical(unname(r$parameter), length(case$x) - 1)
    expect_equal(as.vector(r$expected), sum(case$x) * case$p)
  }
})

test_that("expected counts, equal probabilities by default and the issue's case agree", {
  x <- c(10, 5, 3)
  by_expected <- exact_gof_test(x, expected = c(6, 6, 6), statistic = "probability")
  expect_identical(by_expected$p.value, exact_gof_test(x, statistic = "probability")$p.value)
  expect_equal(by_expected$p.value, multinomial_reference(x, rep(1 / 3, 3), "probability"),
               tolerance = 1e-12)
  # equal probabilities carry no base measure: the statistic is sum log x!
  expect_identical(names(by_expected$statistic), "sum log x!")
  expect_equal(exact_gof_test(c(8, 2, 2), expected = c(6, 3, 3))$p.value,
               exact_gof_test(c(8, 2, 2), p = c(0.5, 0.25, 0.25))$p.value)
  weighted <- exact_gof_test(c(8, 2, 2), p = c(0.5, 0.25, 0.25), statistic = "probability")
  expect_identical(names(weighted$statistic), "sum log x! - x log w")
  expect_equal(unname(weighted$statistic), -dmultinom(c(8, 2, 2), prob = c(0.5, 0.25, 0.25), log = TRUE) +
                 lfactorial(12), tolerance = 1e-12)
})

test_that("a category of probability 0 is a structural zero, the same test as without it", {
  with_zero <- exact_gof_test(c(4, 0, 6, 2), p = c(0.3, 0, 0.5, 0.2), statistic = "probability")
  without <- exact_gof_test(c(4, 6, 2), p = c(0.3, 0.5, 0.2), statistic = "probability")
  expect_equal(with_zero$p.value, without$p.value, tolerance = 1e-14)
  expect_identical(with_zero$parameter, without$parameter)
  expect_error(exact_gof_test(c(4, 1, 6, 2), p = c(0.3, 0, 0.5, 0.2)),
               "category 2 of 'x' holds counts but its probability is 0", class = "quorvex_error")
})

test_that("past the exact limit, rmultinom draws give a Monte Carlo estimate within its error", {
  x <- c(12, 3, 5, 0)
  p <- c(0.4, 0.2, 0.3, 0.1)
  exact <- multinomial_reference(x, p, "probability")
  set.seed(3)
  drawn <- exact_gof_test(x, p = p, statistic = "probability", exact_limit = 10, B = 4000)
  expect_identical(drawn$sampler, "direct")
  expect_lt(abs(drawn$p.value - exact), 4 * drawn$std_err)
  set.seed(3)
  walked <- exact_gof_test(x, p = p, statistic = "probability", method = "walk", B = 4000)
  expect_identical(walked$sampler, "walk")
  expect_lt(abs(walked$p.value - exact), 4 * walked$std_err)
  set.seed(3)
  again <- exact_gof_test(x, p = p, statistic = "probability", exact_limit = 10, B = 4000)
  expect_identical(again$sampled, drawn$sampled)
})

test_that("a one-way test says what is wrong with its probabilities", {
  errors <- list(
    list(quote(exact_gof_test(c(3, 4), p = c(0.5, 0.5), expected = c(3, 4))), "either 'p' or 'expected'"),
    list(quote(exact_gof_test(c(3, 4), p = c(0.5, 0.6))), "add up to 1, not 1.1"),
    list(quote(exact_gof_test(c(3, 4), p = c(0.5, 0.25, 0.25))), "'p' must have the shape of 'x'"),
    list(quote(exact_gof_test(c(3, 4), p = c(1, 0))), "holds counts but its probability is 0"),
    list(quote(exact_gof_test(c(3, 0), p = c(1, 0))), "at least 2 categories"),
    list(quote(exact_gof_test(matrix(1:4, 2), p = rep(0.25, 4))), "'p' gives the probabilities of a vector"),
    list(quote(exact_gof_test(5, p = 1)), "at least 2 categories"))
  for (e in errors) expect_error(eval(e[[1]]), e[[2]], fixed = TRUE, class = "quorvex_error")
})

test_that("the weighted walks draw from the law of their line and keep the unweighted walks' bits", {
  x <- c(3L, 3L)
  m <- matrix(c(1L, -1L), 2)
  # law on the line: proportional to 2^x1 / (x1! x2!), binomial(6, 2/3)
  want <- stats::dbinom(0:6, 6, 2 / 3)
  for (heat in 0:1) {
    set.seed(1)
    steps <- ns$.weighted_line_walk(x, m, 20000L, 1L, 0L, heat, c(log(2), 0))$steps
    freq <- tabulate(steps[1, ] + 1, 7) / ncol(steps)
    expect_lt(max(abs(freq - want)), 0.02, label = sprintf("heat %d", heat))
  }
  y <- c(2L, 0L, 1L, 3L, 1L, 2L)
  moves <- cbind(c(1L, -1L, 0L, -1L, 1L, 0L), c(0L, 1L, -1L, 0L, -1L, 1L))
  for (heat in 0:1) for (combine in 0:1) {
    set.seed(2)
    plain <- ns$.line_walk(y, moves, 50L, 3L, as.integer(combine), heat)
    set.seed(2)
    zero <- ns$.weighted_line_walk(y, moves, 50L, 3L, as.integer(combine), heat, numeric(6))
    expect_identical(zero, plain)
  }
  # the Metropolis walk along sparse moves, with either sign
  set.seed(1)
  steps <- ns$.weighted_metropolis_sparse(x, c(0L, 2L), c(1L, 2L), c(1L, -1L), 40000L, 1L, 1L,
                                          c(log(2), 0))$steps
  freq <- tabulate(steps[1, ] + 1, 7) / ncol(steps)
  expect_lt(max(abs(freq - want)), 0.02, label = "metropolis")
  sparse <- ns$walk_moves(moves, TRUE)
  set.seed(3)
  plain <- ns$.metropolis_sparse(y, sparse$starts, sparse$rows, sparse$changes, 50L, 3L, 1L)
  set.seed(3)
  zero <- ns$.weighted_metropolis_sparse(y, sparse$starts, sparse$rows, sparse$changes, 50L, 3L, 1L,
                                         numeric(6))
  expect_identical(zero, plain)
  expect_error(ns$.weighted_metropolis_sparse(x, c(0L, 2L), c(1L, 2L), c(1L, -1L), 1L, 1L, 1L, 0),
               "one per cell")
  expect_error(ns$.weighted_line_walk(x, m, 1L, 1L, 0L, 1L, 0), "one per cell")
  expect_error(ns$.weighted_line_walk(x, m, 1L, 1L, 0L, 1L, c(0, -Inf)), "must be finite")
})

# A 2 x 3 table with a base measure that independence does not absorb.
offset_x <- matrix(c(3, 1, 0, 4, 2, 2), 2)
offset_start <- matrix(c(1, 2, 0.5, 1, 3, 1), 2)

test_that("an unequal start is an offset: the fitted counts of loglin and glm, the law of the weights", {
  r <- exact_gof_test(offset_x, start = offset_start, statistic = "pearson")
  fit <- loglin(offset_x, list(1, 2), start = offset_start, fit = TRUE, print = FALSE, eps = 1e-10)$fit
  expect_equal(as.vector(r$expected), as.vector(fit), tolerance = 1e-8)
  d <- as.data.frame(as.table(offset_x))
  g <- glm(Freq ~ Var1 + Var2, offset = log(as.vector(offset_start)), family = poisson, data = d)
  expect_equal(as.vector(r$expected), unname(fitted(g)), tolerance = 1e-8)
  expect_identical(unname(r$parameter), 2)
  fiber <- enumerate_fiber(offset_x, list(1, 2))
  logw <- log(as.vector(offset_start))
  for (statistic in c("pearson", "probability")) {
    r <- exact_gof_test(offset_x, start = offset_start, statistic = statistic)
    expect_equal(r$p.value, weighted_p_value(offset_x, fiber, logw, as.vector(r$expected), statistic),
                 tolerance = 1e-12, label = statistic)
    by_weights <- exact_gof_test(offset_x, weights = logw, statistic = statistic)
    expect_identical(by_weights$p.value, r$p.value)
  }
  expect_match(r$method, "independence with a base measure", fixed = TRUE)
})

test_that("a walk with a base measure estimates its exact p-value within its error", {
  exact <- exact_gof_test(offset_x, start = offset_start, statistic = "probability")$p.value
  walks <- list(line = list(kernel = "line"), metropolis = list(kernel = "metropolis"),
                lattice = list(kernel = "line", basis = "lattice"))
  for (name in names(walks)) {
    set.seed(11)
    r <- do.call(exact_gof_test, c(list(offset_x, start = offset_start, statistic = "probability",
                                        method = "walk", B = 4000), walks[[name]]))
    expect_lt(abs(r$p.value - exact), 4 * r$std_err, label = name)
  }
  expect_error(exact_gof_test(offset_x, start = offset_start, method = "direct"), "decomposable",
               class = "quorvex_error")
})

test_that("weights the margins absorb leave the test as it is without them, to the bit", {
  x <- matrix(c(3, 1, 0, 4, 2, 2, 5, 1, 1), 3)
  product <- outer(log(c(1, 2, 0.5)), log(c(3, 1, 0.2)), `+`)
  for (method in c("exact", "direct")) {
    set.seed(5)
    plain <- exact_gof_test(x, method = method, B = 500)
    set.seed(5)
    weighted <- exact_gof_test(x, weights = product, method = method, B = 500)
    expect_identical(weighted$p.value, plain$p.value)
    expect_identical(weighted$expected, plain$expected)
    expect_identical(weighted$method, plain$method)
  }
})

test_that("weights are checked", {
  errors <- list(
    list(quote(exact_gof_test(offset_x, weights = c(0, 1))), "'weights' must have the shape of 'x'"),
    list(quote(exact_gof_test(offset_x, weights = c(0, 1, Inf, 0, 0, 0))), "'weights' must be finite"),
    list(quote(exact_gof_test(offset_x, weights = numeric(6), start = offset_start)), "either by 'weights'"),
    list(quote(exact_gof_test(offset_x, weights = "a")), "'weights' must be numeric"))
  for (e in errors) expect_error(eval(e[[1]]), e[[2]], fixed = TRUE, class = "quorvex_error")
})

test_that("walk_tables() with weights walks the weighted law, and without them is the walk it was", {
  set.seed(1)
  w <- walk_tables(c(3, 3), c(1, -1), iter = 20000, weights = c(log(2), 0))
  freq <- tabulate(w$tables[1, ] + 1, 7) / 20000
  expect_lt(max(abs(freq - stats::dbinom(0:6, 6, 2 / 3))), 0.02)
  x <- matrix(c(3, 1, 2, 6), 2)
  set.seed(2)
  plain <- walk_tables(x, independence_moves(2, 2), iter = 50, thin = 3)
  set.seed(2)
  zero <- walk_tables(x, independence_moves(2, 2), iter = 50, thin = 3, weights = numeric(4))
  expect_identical(zero$tables, plain$tables)
  expect_identical(zero$accept_prob, plain$accept_prob)
  expect_error(walk_tables(x, independence_moves(2, 2), iter = 5, weights = 1:3),
               "'weights' must have one value per cell of 'start' (4), not 3", fixed = TRUE,
               class = "quorvex_error")
})
