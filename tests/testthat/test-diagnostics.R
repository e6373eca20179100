# Effective sample sizes, rank-normalised split R-hat and the Monte Carlo
# error of a p-value, where the truth is known: AR(1) chains, i.i.d.
# draws, chains that disagree, and indicators whose spread over many seeds
# is measured directly.

ar1_chains <- function(n, chains, rho) {
  sapply(seq_len(chains), function(i) {
    # a stationary start: the first value has the chain's own variance
    e <- rnorm(n)
    e[1] <- e[1] / sqrt(1 - rho^2)
    as.vector(stats::filter(e, rho, "recursive"))
  })
}

test_that("ESS of AR(1) chains is near n (1 - rho) / (1 + rho)", {
  # the estimate's relative spread over seeds is about 5 % at rho = 0.9
  # with these sizes and under 2 % at the others: the tolerance is 3 of it
  set.seed(20261223)
  n <- 20000
  chains <- 4
  for (rho in c(0, 0.5, 0.9, -0.3)) {
    draws <- ar1_chains(n, chains, rho)
    truth <- n * chains * (1 - rho) / (1 + rho)
    label <- sprintf("rho = %g", rho)
    expect_equal(ess_mean(draws), truth, tolerance = 0.15, label = label)
    expect_equal(ess_bulk(draws), truth, tolerance = 0.15, label = label)
    # a monotone transform changes the mean's ESS but not the ranks
    expect_identical(ess_bulk(exp(draws)), ess_bulk(draws))
    expect_lt(rhat_rank(draws), quorvex:::rhat_limit)
  }
})

test_that("ESS agrees loosely with coda::effectiveSize", {
  skip_if_not_installed("coda")
  set.seed(11)
  draws <- ar1_chains(3000, 3, 0.7)
  theirs <- sum(coda::effectiveSize(coda::mcmc.list(
    lapply(1:3, function(j) coda::mcmc(draws[, j])))))
  expect_equal(ess_mean(draws), theirs, tolerance = 0.25)
})

test_that("R-hat flags chains that disagree in location, spread or over time", {
  set.seed(5)
  n <- 2000
  iid <- matrix(rnorm(4 * n), n)
  cases <- list(
    shifted = list(draws = iid + rep(c(0, 0, 0, 1), each = n), high = TRUE),
    # same centre, one chain twice as wide: only the folded draws see it
    wider = list(draws = iid * rep(c(1, 1, 1, 2), each = n), high = TRUE),
    # one chain drifting: its two halves disagree
    trend = list(draws = iid[, 1] + seq(0, 2, length.out = n), high = TRUE),
    iid = list(draws = iid, high = FALSE),
    one_chain = list(draws = iid[, 1], high = FALSE))
  for (nm in names(cases)) {
    r <- rhat_rank(cases[[nm]]$draws)
    if (cases[[nm]]$high) expect_gt(r, quorvex:::rhat_limit, label = nm) else expect_lt(r, quorvex:::rhat_limit, label = nm)
  }
  # the spread difference escapes the bulk R-hat alone
  z <- quorvex:::split_chains(quorvex:::rank_normal(cases$wider$draws))
  expect_lt(quorvex:::rhat_split(z), quorvex:::rhat_limit)
})

test_that("nothing to estimate gives NA; constant but different chains give R-hat Inf", {
  constant <- matrix(3, 100, 4)
  short <- matrix(c(1, 2, 3, 1, 3, 2), 3)
  for (f in list(ess_mean, ess_bulk, rhat_rank)) {
    expect_identical(f(constant), NA_real_)
    expect_identical(f(short), NA_real_)
  }
  apart <- cbind(rep(0, 50), rep(1, 50))
  expect_identical(rhat_rank(apart), Inf)
  expect_true(is.finite(ess_mean(apart)) && ess_mean(apart) < 10)
  # ranks of tied draws are averaged, as rank() does
  set.seed(3)
  tied <- c(sample(5, 300, TRUE), 2.5, -1, 7)
  expect_identical(quorvex:::average_rank(tied), rank(tied, ties.method = "average"))
  expect_identical(quorvex:::average_rank(4), 1)
  # a vector is one chain; logical draws count as 0/1
  set.seed(2)
  v <- rnorm(200)
  expect_identical(ess_mean(v), ess_mean(matrix(v)))
  expect_identical(ess_mean(v > 0), ess_mean(as.numeric(v > 0)))
})

test_that("bad draws are refused, naming the argument", {
  refused <- list(
    list(quote(ess_mean(letters)), "'draws' must be a numeric matrix, one column per chain"),
    list(quote(ess_bulk(c(1, NA, 3, 4))), "'draws' must not contain NA"),
    list(quote(ess_mean(c(1, Inf, 3, 4))), "'draws' must be finite"),
    list(quote(rhat_rank(c(1, NaN, 3, 4))), "'draws' must not contain NA"),
    list(quote(ess_mean(numeric())), "'draws' must not be empty"),
    list(quote(ess_mean(array(1:8, c(2, 2, 2)))), "'draws' must be a matrix, one column per chain"),
    list(quote(mc_error(c(0, 2, 1))), "'hits' must be logical or hold only 0 and 1"),
    list(quote(mc_error(c(TRUE, NA))), "'hits' must be logical or hold only 0 and 1"),
    list(quote(mc_error(c(TRUE, FALSE), independent = NA)), "'independent' must be TRUE or FALSE"))
  for (r in refused) expect_r_error(eval(r[[1]]), r[[2]], label = deparse(r[[1]]))
})

# The spread of the share of hits over many seeds against the mean of the
# reported standard errors: an honest error gives a ratio near 1.
se_ratio <- function(reps, draw_hits) {
  r <- vapply(seq_len(reps), function(i) {
    h <- draw_hits()
    c(mean(h), mc_error(h)$se)
  }, numeric(2))
  sd(r[1, ]) / mean(r[2, ])
}

test_that("the standard error of an autocorrelated indicator is honest", {
  set.seed(99)
  # a two-state chain that keeps its value with probability `stay`: its
  # lag-t autocorrelation is (2 stay - 1)^t
  sticky <- function(n, stay) cumsum(runif(n) > stay) %% 2 == 1
  for (stay in c(0.5, 0.9, 0.97)) {
    ratio <- se_ratio(200, function() sapply(1:4, function(j) sticky(1000, stay)))
    expect_gt(ratio, 0.8, label = sprintf("stay %g", stay))
    expect_lt(ratio, 1.25, label = sprintf("stay %g", stay))
  }
  # the tail of a latent AR(1) series: a rare, clustered event
  ratio <- se_ratio(200, function() ar1_chains(1000, 4, 0.9) > 1.5 * sqrt(1 / (1 - 0.81)))
  expect_gt(ratio, 0.8)
  expect_lt(ratio, 1.25)
  # its ESS recovers the two-state chain's n (1 - rho) / (1 + rho)
  h <- sapply(1:4, function(j) sticky(5000, 0.9))
  expect_equal(mc_error(h)$ess, 20000 * 0.2 / 1.8, tolerance = 0.15)
})

test_that("the standard error of a walk's p-value is honest at thin 1", {
  x <- matrix(c(3, 0, 1, 4, 0, 2), 2)
  e <- outer(rowSums(x), colSums(x)) / sum(x)
  observed <- gof_stat(x, e)
  moves <- independence_moves(2, 3)
  set.seed(12)
  ratio <- se_ratio(120, function() sapply(1:4, function(j) {
    w <- walk_tables(x, moves, iter = 500, thin = 1, burn = 20)
    gof_stat(w$tables, e) >= observed * (1 - quorvex:::tie_tolerance)
  }))
  expect_gt(ratio, 0.8)
  expect_lt(ratio, 1.25)
})

test_that("a constant indicator: no ESS, and the error of B independent draws at (1 + k) / (1 + B)", {
  B <- 4000
  none <- mc_error(matrix(FALSE, 1000, 4))
  p <- 1 / (1 + B)
  expect_identical(none, list(se = sqrt(p * (1 - p) / B), ess = NA_real_))
  expect_gt(none$se, 0)
  # every table reaches the observed value: p = 1 exactly
  expect_identical(mc_error(matrix(1, 1000, 4)), list(se = 0, ess = NA_real_))
  # independent draws know their ESS, constant or not
  expect_identical(mc_error(rep(FALSE, 500), independent = TRUE)$ess, 500)
  h <- rep(c(TRUE, FALSE, FALSE, FALSE), 250)
  expect_equal(mc_error(h, independent = TRUE),
               list(se = sqrt(0.25 * 0.75 / 1000), ess = 1000))
  # too few tables per chain to estimate the autocorrelation: the same rule
  expect_identical(mc_error(c(TRUE, FALSE, FALSE))$ess, NA_real_)
  expect_equal(mc_error(c(TRUE, FALSE, FALSE))$se, sqrt(0.5 * 0.5 / 3))
  # logical and 0/1 hits agree
  set.seed(4)
  h <- matrix(runif(400) < 0.3, 100)
  expect_identical(mc_error(h), mc_error(h + 0))
})

test_that("warn_mixing says what to increase, once, and only when needed", {
  warn_mixing <- quorvex:::warn_mixing
  cases <- list(
    list(rhat = 1.001, ess = 5000, says = NULL),
    # nothing to estimate is a failure, unless the result needs no judging
    list(rhat = NA, ess = NA, judged = TRUE, says = NULL),
    list(rhat = NA, ess = NA, says = "R-hat of the statistic cannot be estimated.*; the effective sample size of the p-value cannot be estimated"),
    list(rhat = NA, ess = 5000, says = "R-hat of the statistic cannot be estimated \\(chains of fewer than 4"),
    list(rhat = 1.001, ess = NA, says = "effective sample size of the p-value cannot be estimated, so its standard error is only a lower bound"),
    list(rhat = 1.05, ess = 5000, says = "R-hat of the statistic is 1.05 \\(above 1.01\\).*increase 'burn'.*'thin' or 'B'"),
    # the value shown is never the limit it is above
    list(rhat = 1.0101, ess = 5000, says = "R-hat of the statistic is 1.0101 \\(above 1.01\\)"),
    list(rhat = 1.01000004, ess = 5000, says = "R-hat of the statistic is 1.01000004 \\(above 1.01\\)"),
    list(rhat = Inf, ess = NA, judged = TRUE, says = "R-hat of the statistic is Inf"),
    list(rhat = NA, ess = 123.4, judged = TRUE, says = "about 123 effective tables \\(fewer than 400\\): increase 'B', 'thin' or 'chains'"),
    list(rhat = 1.2, ess = 50, says = "R-hat.*; the p-value rests on about 50 effective tables"))
  for (cs in cases) {
    label <- sprintf("rhat %s, ess %s", cs$rhat, cs$ess)
    judged <- isTRUE(cs$judged)
    if (is.null(cs$says)) {
      expect_silent(expect_false(warn_mixing(cs$rhat, cs$ess, judged)))
    } else {
      w <- expect_warning(warned <- warn_mixing(cs$rhat, cs$ess, judged), cs$says,
                          class = "quorvex_mixing_warning", label = label)
      expect_true(warned)
    }
  }
  # every warning is one condition
  n <- 0
  withCallingHandlers(warn_mixing(2, 10), warning = function(w) {
    n <<- n + 1
    invokeRestart("muffleWarning")
  })
  expect_identical(n, 1)
})

test_that("the diagnostics agree with posterior's", {
  skip_if_not_installed("posterior")
  set.seed(20261224)
  ar <- function(rho, n, m) ar1_chains(n, m, rho)
  # the effective sample sizes scale the autocovariance at every lag by
  # n / (n - 1) where posterior scales lag 0 only: a relative gap of
  # about (tau - 1) / n; R-hat of odd-length chains is ranked before the
  # middle draws are left out, posterior's after
  cases <- list(
    iid = list(draws = matrix(rnorm(4000), 1000), ess = 1e-3, rhat = 1e-12),
    ar = list(draws = ar(0.9, 2000, 4), ess = 5e-3, rhat = 1e-12),
    heavy = list(draws = matrix(rcauchy(2000), 500), ess = 5e-3, rhat = 1e-12),
    apart = list(draws = ar(0.3, 500, 4) + rep(c(0, 0, 0, 1), each = 500),
                 ess = 0.02, rhat = 1e-12),
    ties = list(draws = matrix(rpois(2000, 2), 500), ess = 5e-3, rhat = 1e-12),
    hits = list(draws = matrix(runif(4000) < 0.05, 1000) + 0, ess = 1e-3, rhat = 1e-12),
    odd = list(draws = matrix(rnorm(3 * 301), 301), ess = 5e-3, rhat = 1e-4),
    one = list(draws = matrix(rnorm(999), ncol = 1), ess = 5e-3, rhat = 1e-4)
  )
  for (nm in names(cases)) {
    x <- cases[[nm]]$draws
    expect_equal(ess_mean(x), posterior::ess_mean(x), tolerance = cases[[nm]]$ess, label = nm)
    expect_equal(ess_bulk(x), posterior::ess_bulk(x), tolerance = cases[[nm]]$ess, label = nm)
    expect_equal(rhat_rank(x), posterior::rhat(x), tolerance = cases[[nm]]$rhat, label = nm)
  }
})
