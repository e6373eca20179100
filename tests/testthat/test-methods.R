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


test_that("print shows the htest lines, then the estimate, R-hat, chains, model and acceptance", {
  set.seed(1)
  res <- fake_result(x)
  out <- paste(capture.output(print(res)), collapse = "\n")
  expect_match(out, "Exact conditional test of independence, Pearson's X-squared")
  expect_match(out, sprintf("X-squared = %s, p-value = %s", format(round(res$statistic, 4)),
                            format.pval(res$p.value, digits = 4)), fixed = TRUE)
  expect_match(out, sprintf("Monte Carlo estimate of the exact p-value (600 tables, s.e. %s)\n",
                            format(res$std_err, digits = 2)), fixed = TRUE)
  expect_match(out, sprintf("effective sample size of the p-value: %d\n", round(res$ess)), fixed = TRUE)
  expect_match(out, sprintf("R-hat of the statistic: %s", formatC(res$rhat, digits = 4, format = "fg", flag = "#")),
               fixed = TRUE)
  expect_match(out, "3 chains of a Metropolis walk, 600 stored tables in all", fixed = TRUE)
  expect_match(out, sprintf("model: independence, df = 3; asymptotic chi-squared p-value %s\n",
                            format.pval(res$asymptotic[["p.value"]], digits = 4)), fixed = TRUE)
  expect_no_match(out, "beside the exact")
  expect_match(out, "mean acceptance probability: 0\\.\\d\\d")
  expect_identical(withVisible(print(res))[c("value", "visible")],
                   list(value = res, visible = FALSE)) |> capture.output()

  # independent draws: no R-hat, no acceptance; an unknown df is left out
  res <- fake_result(x, "direct")
  res$asymptotic <- c(df = NA, p.value = NA)
  out <- paste(capture.output(print(res)), collapse = "\n")
  expect_match(out, "independent draws, 200 stored tables in all", fixed = TRUE)
  expect_match(out, "effective sample size of the p-value: 200", fixed = TRUE)
  expect_match(out, "model: independence\n", fixed = TRUE)
  expect_no_match(out, "R-hat|acceptance|df =")
})

test_that("a p-value that nothing reached prints as the bound 1/(B + 1)", {
  set.seed(2)
  res <- fake_result(x, observed = 1e6)
  expect_identical(res$p.value, 1 / 601)
  out <- paste(capture.output(print(res)), collapse = "\n")
  expect_match(out, "p-value <= 0.001664", fixed = TRUE)
  expect_match(out, "p <= 1/(B + 1) = 0.001664: no sampled table reached the observed statistic\n",
               fixed = TRUE)
  expect_no_match(out, "Monte Carlo estimate")
  # a constant statistic (every table of the fiber scores the same) has no R-hat
  res <- fake_result(matrix(c(0, 0, 3, 2, 0, 1), 2))
  expect_true(all(res$sampled == res$statistic))
  expect_output(print(res), "R-hat of the statistic: not estimable\n")
  expect_output(print(res), "p-value = 1\n\nMonte Carlo estimate of the exact p-value \\(600 tables, s.e. 0\\)")
})

# Real tests of small tables whose printouts pin the words: an exact
# p-value, its Monte Carlo estimate, the floor of a sampled one, and the
# probability statistic, which has no chi-squared reference.
small <- matrix(c(3, 1, 2, 6, 2, 5), 2)
worded <- local({
  set.seed(11)
  mc <- exact_gof_test(small, method = "direct", B = 500)
  set.seed(12)
  floor <- muffled(exact_gof_test(margin.table(HairEyeColor, 1:2), B = 200),
                   "quorvex_floor_warning")
  list(exact = exact_gof_test(small), mc = mc, floor = floor,
       probability = exact_gof_test(small, statistic = "probability"),
       walk = local({
         set.seed(13)
         muffled(exact_gof_test(small, method = "walk", B = 400, statistic = "G2"),
                 "quorvex_mixing_warning")
       }))
})

test_that("print says whether the p-value is exact, a Monte Carlo estimate or its floor", {
  for (r in worded) expect_snapshot(print(r))
})

test_that("format gives one line fit for a paper", {
  cases <- list(
    list(worded$exact, "X^2 = 3.19, df = 2, exact p = 0.2862 (30 tables)"),
    list(worded$mc, sprintf("X^2 = 3.19, df = 2, Monte Carlo p = %s (s.e. %s, 500 tables)",
                            format.pval(worded$mc$p.value, digits = 4),
                            format(worded$mc$std_err, digits = 2))),
    list(worded$floor, "X^2 = 138.29, df = 9, Monte Carlo p <= 0.004975 (200 tables, none reached the observed statistic)"),
    list(worded$probability, sprintf("sum log x! = %.2f, exact p = %s (30 tables)",
                                     unname(worded$probability$statistic),
                                     format.pval(worded$probability$p.value, digits = 4))))
  for (case in cases) expect_identical(format(case[[1]]), case[[2]])
  withr::local_options(cli.unicode = TRUE)
  expect_identical(format(worded$exact), "X\u00b2 = 3.19, df = 2, exact p = 0.2862 (30 tables)")
  expect_match(format(worded$floor), "Monte Carlo p \u2264 0.004975", fixed = TRUE)
  expect_match(format(worded$walk), "^G\u00b2 = ")
})

test_that("summary gives the sampler, the chains and how far they can be trusted", {
  set.seed(3)
  res <- fake_result(x, thin = 3L, burn = 40L)
  s <- summary(res)
  expect_s3_class(s, "summary.quorvex_test")
  expect_identical(s[c("sampler", "chains", "B", "thin", "rhat", "ess", "p.value", "std_err",
                       "p_type", "n_tables")],
                   list(sampler = "walk", chains = 3L, B = 600L, thin = 3L, rhat = res$rhat,
                        ess = res$ess, p.value = res$p.value, std_err = res$std_err,
                        p_type = "monte carlo", n_tables = 600))
  expect_identical(s$per_chain, data.frame(chain = 1:3, stored = rep(200L, 3), burn = rep(40L, 3),
                                           accept_prob = res$accept_prob, distinct = res$distinct))
  # quantiles of the sampled statistics, beside the chi-squared ones
  expect_identical(s$quantiles$value, unname(quantile(res$sampled, s$quantiles$probability, type = 1)))
  expect_identical(s$quantiles$chisq, qchisq(s$quantiles$probability, 3))
  out <- capture.output(print(s))
  expect_true(any(grepl("^sampler: Metropolis walk, 3 chains, thin 3$", out)))
  expect_true(any(grepl("^R-hat of the statistic: 1\\.\\d+$", out)))
  expect_true(any(grepl(sprintf("^effective sample size of the p-value: %d$", round(res$ess)), out)))
  expect_true(any(grepl("chain stored burn-in acceptance distinct tables", out, fixed = TRUE)))
  expect_true(any(grepl(sprintf("^ +3 +200 +40 +%s +%d$", formatC(res$accept_prob[3], digits = 3, format = "fg", flag = "#"),
                                res$distinct[3]), out)))
  expect_true(any(grepl(sprintf("^p-value: .*, Monte Carlo estimate of the exact p-value \\(600 tables, s.e. %s\\)$",
                                format(res$std_err, digits = 2)), out)))
  expect_true(any(grepl("^asymptotic chi-squared p-value: .* \\(df = 3\\)$", out)))

  s <- summary(fake_result(x, "direct"))
  expect_identical(s$per_chain$burn, 0L)
  # direct draws are counted only when a summary asks
  set.seed(2)
  res <- exact_gof_test(x, B = 300, method = "direct", keep_tables = FALSE)
  expect_identical(res$distinct, NA_integer_)
  set.seed(2)
  tables <- quorvex:::direct_draw(x, quorvex:::resolve_model(x)$direct, 300)
  expect_identical(summary(res)$per_chain$distinct, nrow(unique(t(tables))))
  out <- capture.output(print(s))
  expect_true(any(grepl("^sampler: independent draws", out)))
  expect_true(any(grepl("^distinct tables: \\d+$", out)))
  expect_false(any(grepl("R-hat|acceptance", out)))
})

test_that("the summary of an exact test gives quantiles of its law, not its extremes", {
  res <- worded$exact
  s <- summary(res)
  law <- res$law
  cdf <- cumsum(law$probability)
  # each quantile is the smallest value whose distribution function reaches
  # its probability
  for (i in seq_along(s$quantiles$probability)) {
    q <- s$quantiles$probability[i]
    v <- s$quantiles$value[i]
    expect_gte(sum(law$probability[law[[1]] <= v]), q - 1e-12)
    expect_lt(sum(law$probability[law[[1]] < v]), q)
  }
  expect_identical(s$n_tables, 30)
  expect_snapshot(print(s))
  # the probability statistic has no chi-squared column
  expect_true(all(is.na(summary(worded$probability)$quantiles$chisq)))
  expect_snapshot(print(summary(worded$floor)))
})

# Each plot is drawn to a PNG file, which is kept when
# QUORVEX_PLOT_DIR names a directory (to look at them), and checked to be
# a picture.
draw_png <- function(name, expr) {
  dir <- Sys.getenv("QUORVEX_PLOT_DIR", tempdir())
  path <- file.path(dir, paste0(name, ".png"))
  grDevices::png(path, width = 700, height = 500)
  ok <- tryCatch({
    force(expr)
    TRUE
  }, finally = grDevices::dev.off())
  expect_true(ok)
  expect_gt(file.size(path), 2000)
  invisible(path)
}

test_that("every plot of a test renders, the observed value in view", {
  skip_if(!capabilities("png"), "no PNG device")
  set.seed(4)
  fakes <- list(walk = fake_result(x, "walk", observed = 60),
                direct = fake_result(x, "direct", observed = 60))
  for (sampler in names(fakes)) {
    res <- fakes[[sampler]]
    expect_lt(max(res$sampled), 60)
    for (type in c("histogram", "trace", "law")) {
      draw_png(paste("fake", sampler, type, sep = "-"), {
        expect_identical(plot(res, type), res)
        usr <- par("usr")
        shown <- if (type == "trace") usr[3:4] else usr[1:2]
        expect_true(shown[1] <= min(res$sampled) && shown[2] >= 60,
                    label = paste(sampler, type))
      })
    }
    res <- fake_result(x, sampler, observed = -5)
    draw_png(paste("fake", sampler, "below"), {
      plot(res, "trace")
      expect_lte(par("usr")[3], -5)
    })
  }
  for (name in names(worded)) {
    res <- worded[[name]]
    types <- c("law", "histogram", "residuals", if (name %in% c("mc", "floor", "walk")) "trace")
    for (type in types)
      draw_png(paste(name, type, sep = "-"), expect_identical(plot(res, type), res))
    # the default: the law of an exact test, the histogram of a sampled one
    draw_png(paste(name, "default", sep = "-"), plot(res))
  }
  draw_png("mine", expect_identical(plot(res, breaks = 5, main = "mine"), res))
  # a law of more values than the plot draws one by one: 199,621 of them
  big <- exact_gof_test(table(infert$education, infert$induced), method = "exact")
  expect_gt(nrow(summary(big)$law), quorvex:::max_drawn_steps)
  draw_png("large-law", plot(big))
  draw_png("large-law-histogram", plot(big, "histogram"))
  expect_error(plot(res, "density"), "'type' must be one of")
  expect_r_error(plot(worded$exact, "trace"),
                 "'type' \"trace\" needs chains, and 'x' enumerated its tables: use \"law\" or \"histogram\"")
})

test_that("the law plot's step function is the upper tail of the law", {
  law <- data.frame(statistic = c(1, 2, 4), probability = c(0.5, 0.3, 0.2))
  expect_identical(quorvex:::upper_tail(law), c(1, 0.5, 0.2))
  # the tail between and beyond the values, as the plot of a large law reads it
  g <- c(0, 1, 1.5, 2, 3, 4, 5)
  expect_equal(quorvex:::tail_at(law$statistic, quorvex:::upper_tail(law), g),
               vapply(g, function(v) sum(law$probability[law$statistic >= v]), 0))
  # the tail at the observed value is the exact p-value
  res <- worded$exact
  at <- which(quorvex:::reaches_observed(res$law[[1]], unname(res$statistic), "pearson"))[1]
  expect_equal(quorvex:::upper_tail(res$law)[at], res$p.value, tolerance = 1e-12)
})

test_that("residuals are drawn by cell, through vcd or in base graphics", {
  skip_if(!capabilities("png"), "no PNG device")
  res <- worded$floor
  draw_png("residuals-base", residual_plot(res, engine = "base"))
  draw_png("residuals-base-adjusted", residual_plot(res, "adjusted", engine = "base"))
  y <- array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2), c(2, 2, 3))
  three <- exact_gof_test(y, margins = list(c(1, 2), c(1, 3), c(2, 3)))
  draw_png("residuals-three-way-base", residual_plot(three, "adjusted", engine = "base"))
  # a one-way table and its structural zeros
  one <- exact_gof_test(c(3, 0, 5, 2), expected = rep(2.5, 4), moves = cbind(c(1, -1, 0, 0),
                        c(0, 1, -1, 0), c(0, 0, 1, -1)), B = 100) |>
    muffled(c("quorvex_unchecked_warning", "quorvex_mixing_warning"))
  draw_png("residuals-one-way", residual_plot(one, engine = "base"))
  expect_r_error(residual_plot(one, "adjusted"),
                 "'x' has no adjusted residuals (a test of expected counts and moves with no model): use type = \"pearson\"")
  expect_r_error(residual_plot(list()), "'x' must be a test of exact_gof_test()")
  skip_if_not_installed("vcd")
  draw_png("residuals-vcd", expect_identical(residual_plot(res), res))
  draw_png("residuals-three-way-vcd", residual_plot(three, "adjusted", engine = "vcd"))
  expect_r_error(residual_plot(one, engine = "vcd"),
                 "'engine' \"vcd\" draws tables of two or more factors: use engine = \"base\" for a one-way table")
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


test_that("broom::tidy says what the p-value is, its interval in columns of its own", {
  skip_if_not_installed("broom")
  set.seed(6)
  res <- fake_result(x)
  tidied <- broom::tidy(res)
  expect_identical(names(tidied), c("statistic", "statistic.name", "p.value", "parameter",
                                    "p.value.type", "p.value.note", "n.tables",
                                    "p.value.std.error", "p.value.low", "p.value.high",
                                    "p.value.level", "method", "ess", "rhat"))
  expect_identical(nrow(tidied), 1L)
  expect_identical(unname(tidied$statistic), unname(res$statistic))
  expect_identical(as.list(tidied[c("statistic.name", "p.value", "p.value.type", "p.value.note",
                                    "n.tables", "p.value.std.error", "method")]),
                   list(statistic.name = "pearson", p.value = res$p.value,
                        p.value.type = "monte carlo", p.value.note = NA_character_,
                        n.tables = 600, p.value.std.error = res$std_err, method = res$method))
  # a result without the fields of an interval or a df still tidies
  expect_identical(c(tidied$p.value.low, tidied$parameter), c(NA_real_, NA_real_))
  res$parameter <- c(df = 2)
  expect_identical(broom::tidy(res)$parameter, 2)

  # every kind of result: the number of tables, the type and the floor
  rows <- lapply(worded, broom::tidy)
  expect_identical(vapply(rows, `[[`, "", "p.value.type"),
                   c(exact = "exact", mc = "monte carlo", floor = "monte carlo",
                     probability = "exact", walk = "monte carlo"))
  expect_identical(vapply(rows, `[[`, 0, "n.tables"),
                   c(exact = 30, mc = 500, floor = 200, probability = 30, walk = 400))
  expect_identical(vapply(rows, `[[`, "", "statistic.name"),
                   c(exact = "pearson", mc = "pearson", floor = "pearson",
                     probability = "probability", walk = "likelihood-ratio"))
  expect_identical(rows$floor$p.value.note,
                   "p <= 1/(B + 1): no sampled table reached the observed statistic")
  expect_identical(c(rows$exact$p.value.low, rows$exact$p.value.high), rep(worded$exact$p.value, 2))
  expect_identical(c(rows$mc$p.value.low, rows$mc$p.value.high), as.vector(worded$mc$conf.int))
  expect_identical(vapply(lapply(worded, broom::glance), `[[`, 0, "n.tables"),
                   vapply(rows, `[[`, 0, "n.tables"))
  # bound to a tidied fisher.test, the odds ratio's interval stays its own
  skip_if_not_installed("dplyr")
  both <- dplyr::bind_rows(rows$exact, broom::tidy(fisher.test(matrix(c(3, 1, 2, 6), 2))))
  expect_identical(is.na(both$conf.low), c(TRUE, FALSE))
  expect_identical(is.na(both$p.value.low), c(FALSE, TRUE))
})

test_that("a test of a term is formatted, summarised and plotted without a chi-squared reference", {
  res <- exact_odds_ratio_test(aperm(UCBAdmissions, c(2, 1, 3)))
  expect_identical(format(res), sprintf("S = 1,198.00, exact p = %s (1,719,197,241,840 tables)",
                                        format.pval(res$p.value, digits = 4)))
  expect_true(all(is.na(summary(res)$quantiles$chisq)))
  skip_if(!capabilities("png"), "no PNG device")
  draw_png("term-law", expect_identical(plot(res), res))
})
