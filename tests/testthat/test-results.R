# The fields of a test's result that follow chisq.test(), the interval of
# the Monte Carlo p-value, broom's summaries, the pooled coda trace, and the
# classes of the package's conditions.

no3 <- list(c(1, 2), c(1, 3), c(2, 3))
y <- array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2), c(2, 2, 3))
# a Markov basis of no three-way interaction in 2 x 2 x 3
y_moves <- cbind(c(0, 0, 0, 0, 1, -1, -1, 1, -1, 1, 1, -1),
                 c(1, -1, -1, 1, -1, 1, 1, -1, 0, 0, 0, 0),
                 c(1, -1, -1, 1, 0, 0, 0, 0, -1, 1, 1, -1))

test_that("residuals, stdres, expected and df of two-way independence are chisq.test's", {
  cases <- list(
    plain = matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3),
    named = HairEyeColor[, , "Female"],
    sparse = matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4))
  for (nm in names(cases)) {
    x <- cases[[nm]]
    ct <- suppressWarnings(chisq.test(x))
    for (method in c("auto", "walk")) {
      set.seed(1)
      res <- muffled(exact_gof_test(x, B = 200, method = method), "quorvex_warning")
      label <- paste(nm, method)
      expect_identical(residuals(res), ct$residuals, label = label)
      expect_identical(residuals(res, type = "adjusted"), ct$stdres, label = label)
      # the expected counts keep the observed table's class, as they did
      expect_identical(as.vector(res$expected), as.vector(ct$expected), label = label)
      expect_identical(dimnames(res$expected), dimnames(ct$expected), label = label)
      expect_equal(res$parameter, ct$parameter, label = label)
    }
  }
  expect_r_error(residuals(res, "deviance"),
                 "'type' must be one of \"pearson\", \"adjusted\", not \"deviance\"")
})

test_that("adjusted residuals of other models come from the leverages of the fit", {
  # two-way independence by the general route (margins in the other order)
  x <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3)
  model <- quorvex:::resolve_model(x)
  model$margins <- list(2L, 1L)
  expect_equal(quorvex:::adjusted_residuals(model), suppressWarnings(chisq.test(x))$stdres,
               tolerance = 1e-12)
  # conditional independence: each stratum's own two-way adjusted residuals
  set.seed(1)
  res <- muffled(exact_gof_test(HairEyeColor, margins = list(c(1, 3), c(2, 3)), B = 100),
                 "quorvex_warning")
  for (k in 1:2)
    expect_equal(res$stdres[, , k], suppressWarnings(chisq.test(HairEyeColor[, , k]))$stdres,
                 tolerance = 1e-12)
  expect_equal(res$residuals, (HairEyeColor - res$expected) / sqrt(res$expected))
  # no three-way interaction: the leverages add up to the model's free
  # parameters, cells - df
  set.seed(1)
  res <- muffled(exact_gof_test(y, moves = y_moves, margins = no3, B = 100), "quorvex_warning")
  h <- 1 - (res$residuals / res$stdres)^2
  expect_equal(sum(h), length(y) - res$parameter[["df"]], tolerance = 1e-9)
  expect_identical(dim(res$stdres), dim(y))
  # a stratum with an empty row: its cells have e = 0, and the other row is
  # fixed by the margins; both are NaN, as chisq.test gives for e = 0
  z <- array(c(3, 1, 2, 4, 0, 2, 0, 3), c(2, 2, 2))
  set.seed(1)
  res <- muffled(exact_gof_test(z, margins = list(c(1, 3), c(2, 3)), B = 100), "quorvex_warning")
  expect_true(all(is.nan(res$stdres[, , 2])))
  expect_true(all(is.finite(res$stdres[, , 1])))
  expect_true(all(is.nan(res$residuals[1, , 2])))
  # the user's own expected counts and moves: no model, no leverages
  set.seed(1)
  res <- muffled(exact_gof_test(y, array(sum(y) / 12, dim(y)), y_moves, B = 100), "quorvex_warning")
  expect_null(res$stdres)
  expect_null(res$parameter)
  expect_identical(residuals(res), (y - res$expected) / sqrt(res$expected))
  expect_message(expect_null(residuals(res, type = "adjusted")),
                 "the adjusted residuals of this test were not computed", class = "quorvex_residuals_message")
})

test_that("leverages come from the smaller decomposition, the same either way", {
  # the kernel of the configuration matrix (a lattice basis, df columns)
  # against its rows: no three-way interaction, and a 2^5 table with its
  # four-way margins (1 degree of freedom against 80 rows)
  set.seed(3)
  for (d in list(c(3, 3, 4), rep(2, 5))) {
    k <- length(d)
    margins <- utils::combn(k, k - 1, simplify = FALSE)
    x <- array(rpois(prod(d), 6) + 1, d)
    model <- quorvex:::resolve_model(x, margins = margins, need_moves = FALSE)
    kernel <- quorvex:::leverages(model, model$expected)
    plain <- model
    plain$margins <- NULL  # no lattice basis: the rows' decomposition
    plain$design <- unname(as.matrix(model$config(FALSE)))
    rows <- quorvex:::leverages(plain, model$expected)
    expect_equal(kernel, rows, tolerance = 1e-9)
    expect_equal(sum(1 - kernel), prod(d) - model$df, tolerance = 1e-9)
  }
  # 2^10 with its nine-way margins: 5120 rows, one degree of freedom
  x <- array(rpois(2^10, 3) + 1, rep(2, 10))
  model <- quorvex:::resolve_model(x, margins = utils::combn(10, 9, simplify = FALSE), need_moves = FALSE)
  free <- quorvex:::leverages(model, model$expected)
  expect_equal(sum(free), 1, tolerance = 1e-9)
  # the lattice bases kept for the session are each shape's own: one
  # table's dimensions under other margins in turn, by integers and by
  # doubles, and again, give the basis formed afresh
  d <- c(2L, 2L, 3L)
  for (m in list(list(c(1, 3), c(2, 3)), list(c(1, 2), c(1, 3), c(2, 3)), list(c(1L, 3L), c(2L, 3L)),
                 list(c(1, 2), c(1, 3)), list(c(1, 3), c(2, 3))))
    expect_identical(quorvex:::model_lattice_basis(d, m, 1), quorvex:::lattice_basis(d, m))
})

test_that("adjusted residuals of models with structural zeros or a design", {
  # leverages add up to the free parameters; cells the model fits exactly
  # (structural zeros, the diagonal under quasi-symmetry) are NaN. The
  # residuals need the fit alone, not the moves of a walk
  z <- matrix(c(0, 3, 2, 1, 4, 0, 2, 1, 1, 3, 0, 4, 2, 2, 3, 0), 4)
  cases <- list(
    list(x = z, args = list(zeros = diag(4) == 1), cells = 16, fixed = 4),
    list(x = occupationalStatus, args = list(design = quasi_symmetry(occupationalStatus)),
         cells = 64, fixed = 8))
  for (k in cases) {
    model <- do.call(quorvex:::resolve_model, c(list(k$x, need_moves = FALSE), k$args))
    expect_null(model$moves)
    stdres <- quorvex:::adjusted_residuals(model)
    h <- 1 - (quorvex:::pearson_residuals(k$x, model$expected) / stdres)^2
    expect_identical(sum(is.nan(stdres)), as.integer(k$fixed), label = names(k$args))
    expect_equal(sum(h, na.rm = TRUE) + k$fixed, k$cells - model$df, tolerance = 1e-9,
                 label = names(k$args))
  }
  # a test's result carries the same residuals
  set.seed(1)
  res <- exact_gof_test(z, zeros = diag(4) == 1, method = "exact")
  expect_identical(res$stdres, array(quorvex:::adjusted_residuals(
    quorvex:::resolve_model(z, zeros = diag(4) == 1, need_moves = FALSE)), dim(z)),
    ignore_attr = TRUE)
})

test_that("the interval of the p-value rests on its effective sample size", {
  # integer counts on n draws: the beta-quantile interval is binom.test's,
  # the score interval prop.test's without continuity correction
  for (k in c(0, 3, 40, 200)) {
    cp <- quorvex:::p_value_interval(k, 200, 200, 0.95, "clopper-pearson")
    expect_equal(as.vector(cp), as.vector(binom.test(k, 200)$conf.int), tolerance = 1e-12)
    expect_identical(attr(cp, "conf.level"), 0.95)
    expect_equal(as.vector(quorvex:::p_value_interval(k, 200, 200, 0.95, "wilson")),
                 as.vector(suppressWarnings(prop.test(k, 200, correct = FALSE))$conf.int),
                 tolerance = 1e-12)
  }
  # fewer effective draws than draws: a wider interval around the same share
  wide <- quorvex:::p_value_interval(40, 1000, 100)
  narrow <- quorvex:::p_value_interval(40, 1000, 1000)
  expect_true(wide[1] < narrow[1] && narrow[2] < wide[2])
  # the size a walk's interval rests on
  sizes <- list(list(hits = NA, median = NA, want = 1000),
                list(hits = NA, median = 300, want = 300),
                list(hits = 500, median = 300, want = 300),
                list(hits = 200, median = 2000, want = 200),
                list(hits = 800, median = NA, want = 800))
  for (s in sizes)
    expect_identical(quorvex:::walk_interval_size(s$hits, s$median, 1000), s$want)
  # the result: direct draws are binomial in B
  x <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3)
  set.seed(2)
  res <- exact_gof_test(x, B = 2000, method = "direct")
  k <- round(res$p.value * 2001) - 1
  expect_equal(as.vector(res$conf.int), as.vector(binom.test(k, 2000)$conf.int))
  expect_identical(attr(res$conf.int, "conf.level"), 0.95)
  expect_output(print(res), "95 percent Monte Carlo interval of the p-value: 0\\.0\\d+ to 0\\.0\\d+")
  expect_false(any(grepl("^95 percent confidence interval", capture.output(print(res)))))

  # conf.level: the same draws, their interval at the level asked
  set.seed(2)
  at99 <- exact_gof_test(x, B = 2000, method = "direct", conf.level = 0.99)
  expect_identical(at99$p.value, res$p.value)
  expect_equal(as.vector(at99$conf.int), as.vector(binom.test(k, 2000, conf.level = 0.99)$conf.int))
  expect_identical(attr(at99$conf.int, "conf.level"), 0.99)
  expect_output(print(at99), "99 percent Monte Carlo interval of the p-value")
  # a walk's at the level asked, on the sample size of its default interval
  set.seed(3)
  w95 <- exact_gof_test(x, B = 2000, method = "walk")
  set.seed(3)
  w80 <- exact_gof_test(x, B = 2000, method = "walk", conf.level = 0.8)
  expect_identical(w80$p.value, w95$p.value)
  expect_true(w95$conf.int[1] < w80$conf.int[1] && w80$conf.int[2] < w95$conf.int[2])
  # an exact p-value's interval is the point at every level
  exact <- exact_gof_test(matrix(c(3, 1, 2, 6, 2, 5), 2), conf.level = 0.9)
  expect_identical(as.vector(exact$conf.int), rep(exact$p.value, 2))
  expect_identical(attr(exact$conf.int, "conf.level"), 0.9)
  for (bad in list(0, 1, 1.5, "0.9", c(0.9, 0.95), NA))
    expect_r_error(exact_gof_test(x, conf.level = bad),
                   "'conf.level' must be one number between 0 and 1")
})

test_that("broom's tidy and glance and coda's pooled trace of a test", {
  x <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3)
  set.seed(3)
  walk <- exact_gof_test(x, B = 2000, method = "walk")
  set.seed(3)
  direct <- exact_gof_test(x, B = 2000, method = "direct")
  skip_if_not_installed("broom")
  t <- broom::tidy(walk)
  expect_s3_class(t, "tbl_df")
  expect_identical(as.list(t[c("statistic", "p.value", "parameter", "p.value.std.error", "ess", "rhat")]),
                   list(statistic = unname(walk$statistic), p.value = walk$p.value, parameter = 4,
                        p.value.std.error = walk$std_err, ess = walk$ess, rhat = walk$rhat))
  expect_identical(c(t$p.value.low, t$p.value.high), as.vector(walk$conf.int))
  g <- broom::glance(direct)
  expect_identical(names(g), c("statistic", "statistic.name", "p.value", "p.value.type",
                               "p.value.note", "n.tables", "p.value.std.error", "p.value.low",
                               "p.value.high", "p.value.level", "ess", "rhat", "df",
                               "p.value.asymptotic", "chains", "accept.prob", "nobs", "method"))
  expect_identical(as.list(g[c("df", "n.tables", "chains", "nobs", "rhat", "accept.prob")]),
                   list(df = 4, n.tables = 2000, chains = 1L, nobs = sum(x), rhat = NA_real_,
                        accept.prob = NA_real_))
  # an enumerated test counts its tables too
  exact <- exact_gof_test(matrix(c(3, 1, 2, 6, 2, 5), 2))
  expect_identical(as.list(broom::glance(exact)[c("n.tables", "p.value.type", "chains")]),
                   list(n.tables = 30, p.value.type = "exact", chains = NA_integer_))
  expect_equal(broom::glance(walk)$accept.prob, mean(walk$accept_prob))
  skip_if_not_installed("coda")
  # one column of independent draws is one chain; four chains pooled in order
  expect_identical(coda::as.mcmc(direct), coda::as.mcmc.list(direct)[[1]])
  pooled <- coda::as.mcmc(walk)
  expect_s3_class(pooled, "mcmc")
  expect_identical(as.vector(pooled), as.vector(walk$sampled))
  expect_identical(colnames(pooled), "X-squared")
  walk$sampled <- NULL
  expect_r_error(coda::as.mcmc(walk), "'x' holds no sampled statistics to trace")
})

test_that("errors on user input are the package's own, and the fit's warning its words", {
  x <- matrix(c(3, 1, 2, 6, 2, 5), 2)
  missing_args <- list(
    list(quote(exact_gof_test()), "x"), list(quote(walk_tables(x)), "moves"),
    list(quote(walk_tables(x, independence_moves(2, 3))), "iter"),
    list(quote(gof_stat(x)), "expected"), list(quote(log_uprob()), "tables"),
    list(quote(mc_error()), "hits"), list(quote(ess_bulk()), "draws"),
    list(quote(config_matrix(x)), "margins"), list(quote(independence_moves(2)), "ncol"))
  for (m in missing_args)
    expect_r_error(eval(m[[1]]), sprintf("argument \"%s\" is missing, with no default", m[[2]]),
                   label = deparse(m[[1]]))
  expect_r_error(exact_gof_test(x, method = "exakt"),
                 "'method' must be one of \"auto\", \"exact\", \"walk\", \"direct\", not \"exakt\"")
  expect_identical(exact_gof_test(x, method = "dir", B = 10)$sampler, "direct")
  # zeros that leave the fit of no three-way interaction on the boundary
  z <- array(0, c(3, 3, 3))
  z[c(1, 5, 9, 11, 13, 16, 20, 22, 24, 27)] <- c(2, 1, 3, 1, 2, 1, 3, 2, 1, 1)
  w <- tryCatch(quorvex:::fitted_counts(z, dim(z), no3, NULL), warning = identity)
  expect_s3_class(w, c("quorvex_fit_warning", "quorvex_warning"))
  expect_match(conditionMessage(w), paste0(
    "^the maximum-likelihood fit of the model lies on the boundary: [0-9]+ cells holding 0 ",
    "\\(the first \\([0-9, ]+\\)\\) are 0 in every table.*whose fit is inside$"))
  expect_no_warning(quorvex:::fitted_counts(y, dim(y), no3, NULL))
})

test_that("progress reaches progressr from every chain and takes no random numbers", {
  skip_if_not_installed("progressr")
  wanted <- list(list(opt = TRUE, want = TRUE), list(opt = FALSE, want = FALSE),
                 list(opt = NULL, want = interactive()))
  for (w in wanted) {
    saved <- options(quorvex.progress = w$opt)
    expect_identical(quorvex:::progress_wanted(), w$want)
    options(saved)
  }
  updates <- progress_updates
  x <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3)
  old <- options(quorvex.progress = TRUE, quorvex.segment = 2000)
  on.exit(options(old))
  set.seed(5)
  short_walk <- function() muffled(exact_gof_test(x, B = 400, method = "walk", thin = 20, burn = 100),
                                   "quorvex_mixing_warning")
  got <- updates(res <- short_walk())
  expect_identical(sum(vapply(got, `[[`, 0, "amount")), 4 * (100 + 100 * 20))
  expect_setequal(unique(vapply(got, `[[`, "", "message")), sprintf("chain %d of 4", 1:4))
  got <- updates(exact_gof_test(x, B = 5000, method = "direct"))
  expect_identical(sum(vapply(got, `[[`, 0, "amount")), 5000)
  expect_identical(unique(vapply(got, `[[`, "", "message")), "Drawing tables")
  got <- updates(walk_tables(x, independence_moves(3, 3), iter = 300, thin = 10))
  expect_identical(sum(vapply(got, `[[`, 0, "amount")), 3000)
  options(quorvex.progress = FALSE)
  expect_length(updates(short_walk()), 0)
  set.seed(5)
  quiet <- short_walk()
  expect_identical(quiet$sampled, res$sampled)
})

test_that("every method's result has one shape", {
  x <- matrix(c(3, 1, 2, 6, 2, 5), 2)
  set.seed(1)
  quiet <- function(expr) suppressMessages(muffled(expr, "quorvex_warning"))
  results <- list(
    exact = exact_gof_test(x, method = "exact"),
    direct = quiet(exact_gof_test(x, method = "direct", B = 50)),
    line = quiet(exact_gof_test(x, method = "walk", B = 50)),
    metropolis = quiet(exact_gof_test(x, method = "walk", B = 50, kernel = "metropolis")),
    # the network's answer with its law left for summary(), and the layers'
    network = exact_gof_test(matrix(c(2, 0, 1, 1, 0, 1, 2, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1, 0, 2, 1),
                                    4, byrow = TRUE), method = "exact"),
    layers = exact_gof_test(array(c(3, 1, 2, 0, 4, 2, 1, 3, 2, 2, 0, 1, 3, 1, 2, 2, 1, 0),
                                  c(3, 3, 2)), margins = list(c(1, 2), c(1, 3), c(2, 3))))
  expect_identical(results$network$exact_by, "network")
  expect_null(results$network$law)
  expect_identical(results$layers$exact_by, "layers")
  shape <- names(results$exact)
  for (nm in names(results)) {
    r <- results[[nm]]
    expect_identical(names(r), shape, label = nm)
    expect_s3_class(quorvex:::validate_quorvex_test(r), "quorvex_test")
    exact <- nm %in% c("exact", "network", "layers")
    expect_identical(r$p_type, if (exact) "exact" else "monte carlo", label = nm)
    expect_identical(is.na(r$n_tables), !exact, label = nm)
  }
  expect_identical(results$exact$n_tables, 30)
  expect_identical(names(results$exact$law), c("value", "probability"))
  expect_false(is.unsorted(results$exact$law$value))
  expect_identical(results$line$kernel, "line")
  expect_identical(results$metropolis$kernel, "metropolis")
})
