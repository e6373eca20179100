# The methods of an exact test's result: print, summary, plot, coda's
# chains and broom's tidy. The results are built here from real walks (or
# r2dtable draws, for independent sampling) in the shape exact_gof_test
# returns, so the methods are tested on known contents.

fake_result <- function(x, sampler = c("walk", "direct"), chains = 3,
                        stored = 200, thin = 2L, burn = 30L, observed = NULL) {
  sampler <- match.arg(sampler)
  e <- outer(rowSums(x), colSums(x)) / sum(x)
  if (is.null(observed)) observed <- gof_stat(x, e)
  if (sampler == "walk") {
    moves <- independence_moves(nrow(x), ncol(x))
    walks <- lapply(seq_len(chains), function(j)
      walk_tables(x, moves, stored, thin, burn))
    sampled <- sapply(walks, function(w) gof_stat(w$tables, e))
    accept <- vapply(walks, `[[`, 0, "accept_prob")
    distinct <- vapply(walks, function(w) quorvex:::count_distinct(w$tables), 0L)
  } else {
    tables <- sapply(r2dtable(stored, rowSums(x), colSums(x)), as.vector)
    sampled <- matrix(gof_stat(tables, e), ncol = 1)
    walks <- NULL
    accept <- NA_real_
    distinct <- quorvex:::count_distinct(tables)
    chains <- 1L
    thin <- 1L
    burn <- 0L
  }
  hits <- sampled >= observed * (1 - quorvex:::tie_tolerance)
  err <- mc_error(hits, independent = sampler == "direct")
  df <- (nrow(x) - 1) * (ncol(x) - 1)
  structure(list(
    statistic = c("X-squared" = observed), parameter = NULL,
    p.value = (1 + sum(hits)) / (1 + length(hits)),
    method = "Exact conditional test of independence, Pearson's X-squared",
    data.name = "x", std_err = err$se, ess = err$ess,
    rhat = if (sampler == "walk") rhat_rank(sampled) else NA_real_,
    asymptotic = c(df = df, p.value = pchisq(observed, df, lower.tail = FALSE)),
    model = "independence", margins = list(1, 2), sampler = sampler,
    chains = as.integer(chains), B = length(sampled), thin = thin, burn = burn,
    accept_prob = accept, distinct = distinct, observed = x, expected = e,
    sampled = sampled, walks = walks),
    class = c("quorvex_test", "htest"))
}

x <- matrix(c(3, 0, 1, 4, 0, 2, 2, 1), 2)

test_that("print shows the htest lines, then the error, R-hat, chains, model and acceptance", {
  set.seed(1)
  res <- fake_result(x)
  out <- paste(capture.output(print(res)), collapse = "\n")
  expect_match(out, "Exact conditional test of independence, Pearson's X-squared")
  expect_match(out, sprintf("X-squared = %s, p-value = %s", format(round(res$statistic, 4)),
                            format.pval(res$p.value, digits = 4)), fixed = TRUE)
  expect_match(out, sprintf("Monte Carlo standard error of the p-value: %s (effective sample size %d)",
                            format(res$std_err, digits = 2), round(res$ess)), fixed = TRUE)
  expect_match(out, sprintf("R-hat of the statistic: %s", formatC(res$rhat, digits = 4, format = "fg", flag = "#")),
               fixed = TRUE)
  expect_match(out, "3 chains of a Metropolis walk, 600 stored tables in all", fixed = TRUE)
  expect_match(out, sprintf("model: independence, df = 3; asymptotic chi-squared p-value %s beside the exact %s",
                            format.pval(res$asymptotic[["p.value"]], digits = 4),
                            format.pval(res$p.value, digits = 4)), fixed = TRUE)
  expect_match(out, "mean acceptance probability: 0\\.\\d\\d")
  expect_identical(withVisible(print(res))[c("value", "visible")],
                   list(value = res, visible = FALSE)) |> capture.output()

  # independent draws: no R-hat, no acceptance; an unknown df is left out
  res <- fake_result(x, "direct")
  res$asymptotic <- c(df = NA, p.value = NA)
  out <- paste(capture.output(print(res)), collapse = "\n")
  expect_match(out, "independent draws, 200 stored tables in all", fixed = TRUE)
  expect_match(out, "effective sample size 200)", fixed = TRUE)
  expect_match(out, "model: independence\n", fixed = TRUE)
  expect_no_match(out, "R-hat|acceptance|df =")
})

test_that("a p-value that nothing reached prints as (1 + 0) / (1 + B) with its error", {
  set.seed(2)
  res <- fake_result(x, observed = 1e6)
  expect_identical(res$p.value, 1 / 601)
  out <- paste(capture.output(print(res)), collapse = "\n")
  expect_match(out, "p-value = 0.001664")
  expect_match(out, sprintf("standard error of the p-value: %s (effective sample size not estimable)",
                            format(res$std_err, digits = 2)), fixed = TRUE)
  # a constant statistic (every table of the fiber scores the same) has no R-hat
  res <- fake_result(matrix(c(0, 0, 3, 2, 0, 1), 2))
  expect_true(all(res$sampled == res$statistic))
  expect_output(print(res), "R-hat of the statistic: not estimable\n")
  expect_output(print(res), "p-value = 1\n\nMonte Carlo standard error of the p-value: 0 \\(")
})

test_that("summary gives the sampler, the chains and how far they can be trusted", {
  set.seed(3)
  res <- fake_result(x, thin = 3L, burn = 40L)
  s <- summary(res)
  expect_s3_class(s, "summary.quorvex_test")
  expect_identical(s[c("sampler", "chains", "B", "thin", "rhat", "ess", "p.value", "std_err")],
                   list(sampler = "walk", chains = 3L, B = 600L, thin = 3L, rhat = res$rhat,
                        ess = res$ess, p.value = res$p.value, std_err = res$std_err))
  expect_identical(s$per_chain, data.frame(chain = 1:3, stored = rep(200L, 3), burn = rep(40L, 3),
                                           accept_prob = res$accept_prob, distinct = res$distinct))
  out <- capture.output(print(s))
  expect_true(any(grepl("^sampler: Metropolis walk, 3 chains, thin 3$", out)))
  expect_true(any(grepl("^R-hat of the statistic: 1\\.\\d+$", out)))
  expect_true(any(grepl(sprintf("^effective sample size of the p-value: %d$", round(res$ess)), out)))
  expect_true(any(grepl("chain stored burn-in acceptance distinct tables", out, fixed = TRUE)))
  expect_true(any(grepl(sprintf("^ +3 +200 +40 +%s +%d$", formatC(res$accept_prob[3], digits = 3, format = "fg", flag = "#"),
                                res$distinct[3]), out)))
  expect_true(any(grepl(sprintf("^p-value: .* \\(Monte Carlo standard error %s\\)$",
                                format(res$std_err, digits = 2)), out)))
  expect_true(any(grepl("^asymptotic chi-squared p-value: .* \\(df = 3\\)$", out)))

  s <- summary(fake_result(x, "direct"))
  expect_identical(s$per_chain$burn, 0L)
  out <- capture.output(print(s))
  expect_true(any(grepl("^sampler: independent draws", out)))
  expect_true(any(grepl("^distinct tables: \\d+$", out)))
  expect_false(any(grepl("R-hat|acceptance", out)))
})

test_that("plot shows the observed statistic even outside the sampled range", {
  pdf(NULL)
  on.exit(dev.off())
  set.seed(4)
  for (sampler in c("walk", "direct")) {
    res <- fake_result(x, sampler, observed = 60)
    expect_lt(max(res$sampled), 60)
    for (type in c("histogram", "trace")) {
      expect_identical(plot(res, type), res)
      usr <- par("usr")
      shown <- if (type == "histogram") usr[1:2] else usr[3:4]
      expect_true(shown[1] <= min(res$sampled) && shown[2] >= 60,
                  label = paste(sampler, type))
    }
    res <- fake_result(x, sampler, observed = -5)
    plot(res, "trace")
    expect_lte(par("usr")[3], -5)
  }
  expect_identical(plot(res, breaks = 5, main = "mine"), res)
  expect_error(plot(res, "density"), "'type' must be one of")
})

test_that("as.mcmc and as.mcmc.list give coda chains counted in proposals", {
  skip_if_not_installed("coda")
  set.seed(5)
  res <- fake_result(x, thin = 4L, burn = 20L)
  w <- res$walks[[2]]
  m <- coda::as.mcmc(w)
  expect_s3_class(m, "mcmc")
  expect_identical(as.vector(m), log_uprob(w$tables))
  expect_identical(coda::mcpar(m), c(24, 20 + 4 * 200, 4))
  e <- res$expected
  expect_identical(as.vector(coda::as.mcmc(w, "pearson", e)), gof_stat(w$tables, e))
  expect_r_error(coda::as.mcmc(w, "pearson"), "'expected' is needed to trace 'pearson'")
  w$tables <- NULL
  expect_r_error(coda::as.mcmc(w), "'x' holds no stored tables: run the walk with its tables kept")

  chains <- coda::as.mcmc.list(res)
  expect_s3_class(chains, "mcmc.list")
  expect_identical(coda::nchain(chains), 3L)
  expect_identical(coda::varnames(chains), "X-squared")
  expect_identical(sapply(chains, as.vector), res$sampled)
  expect_identical(coda::mcpar(chains[[1]]), c(24, 20 + 4 * 200, 4))
  g <- coda::gelman.diag(chains)
  expect_true(is.finite(g$psrf[1, 1]))
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(coda::traceplot(chains))

  direct <- coda::as.mcmc.list(fake_result(x, "direct"))
  expect_identical(coda::nchain(direct), 1L)
  expect_identical(coda::mcpar(direct[[1]]), c(1, 200, 1))
})

test_that("coda stays optional: loading the package does not load it", {
  skip_if_not_installed("coda")
  got <- in_child(function() {
    before <- "coda" %in% loadedNamespaces()
    set.seed(1)
    w <- walk_tables(matrix(c(3, 1, 2, 6), 2), independence_moves(2, 2), 20)
    list(before = before, class = class(coda::as.mcmc(w)))
  })
  expect_identical(got, list(before = FALSE, class = "mcmc"))
})

test_that("broom::tidy reads the result as an htest, with the Monte Carlo columns", {
  skip_if_not_installed("broom")
  set.seed(6)
  res <- fake_result(x)
  tidied <- broom::tidy(res)
  expect_identical(names(tidied), c("statistic", "p.value", "parameter", "std.error", "conf.low",
                                    "conf.high", "method", "ess", "rhat"))
  expect_identical(nrow(tidied), 1L)
  expect_identical(unname(tidied$statistic), unname(res$statistic))
  expect_identical(tidied$p.value, res$p.value)
  expect_identical(tidied$std.error, res$std_err)
  expect_identical(tidied$method, res$method)
  # a result without the fields of an interval or a df still tidies
  expect_identical(c(tidied$conf.low, tidied$parameter), c(NA_real_, NA_real_))
  res$parameter <- c(df = 2)
  expect_identical(broom::tidy(res)$parameter, 2)
})
