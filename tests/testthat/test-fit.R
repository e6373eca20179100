# The maximum-likelihood fit of models without closed form, the cells it
# leaves at 0, the degrees of freedom there, and ties of the statistic
# judged to the fit's accuracy.

no3 <- list(c(1, 2), c(1, 3), c(2, 3))

# The fitted counts by glm(family = poisson), fitted as far as it goes, on
# the cells that are not structural zeros: a fit independent of the
# package's.
glm_fitted <- function(x, terms, zeros = NULL) {
  grid <- expand.grid(lapply(dim(x), function(k) factor(seq_len(k))))
  names(grid) <- paste0("f", seq_along(dim(x)))
  grid$count <- as.vector(x)
  keep <- if (is.null(zeros)) rep(TRUE, length(x)) else !as.vector(zeros)
  fit <- suppressWarnings(stats::glm(stats::as.formula(paste("count ~", terms)), poisson,
                                     data = grid[keep, ],
                                     control = stats::glm.control(epsilon = 1e-15, maxit = 200)))
  e <- numeric(length(x))
  e[keep] <- fitted(fit)
  e
}

# The exact Pearson p-value over the tables of the fiber, with ties
# judged by a tolerance of its own.
pearson_fiber_p <- function(x, fiber, e) {
  on <- e > 0
  stat <- colSums((fiber[on, , drop = FALSE] - e[on])^2 / e[on])
  obs <- sum((as.vector(x)[on] - e[on])^2 / e[on])
  w <- exp(-colSums(lgamma(fiber + 1)))
  sum(w[stat >= obs * (1 - 1e-9)]) / sum(w)
}

test_that("tables tied by a symmetry of the margins count as ties, exact and sampled", {
  zero_diag <- diag(4) == 1
  cases <- list(
    list(x = matrix(c(0, 2, 3, 5, 4, 0, 4, 4, 3, 6, 0, 3, 3, 4, 5, 0), 4), zeros = zero_diag,
         margins = list(1, 2), terms = "f1 + f2", p = 0.7690),
    list(x = matrix(c(0, 3, 1, 4, 2, 0, 5, 1, 6, 1, 0, 2, 1, 4, 2, 0), 4), zeros = zero_diag,
         margins = list(1, 2), terms = "f1 + f2", p = 0.0542944),
    list(x = array(c(3, 4, 0, 3, 2, 2, 1, 1, 0, 1, 2, 1, 3, 4, 1, 0, 2, 0, 4, 0, 1, 0, 0, 1, 1, 1, 8),
                   c(3, 3, 3)), zeros = NULL, margins = no3, terms = "(f1 + f2 + f3)^2",
         p = 0.3223))
  for (case in cases) {
    x <- case$x
    res <- exact_gof_test(x, margins = case$margins, zeros = case$zeros, method = "exact")
    e <- glm_fitted(x, case$terms, case$zeros)
    expect_equal(as.vector(res$expected), e, tolerance = 1e-9)
    fiber <- enumerate_fiber(x, case$margins, as.vector(case$zeros))
    expect_identical(res$tables, as.double(ncol(fiber)))
    expect_equal(res$p.value, pearson_fiber_p(x, fiber, e), tolerance = 1e-10)
    expect_equal(res$p.value, case$p, tolerance = 5e-5 / case$p)
  }
  # the margins of the first table are symmetric: its transpose shares the
  # fiber, the fit is symmetric and the two statistics tie
  x <- cases[[1]]$x
  res <- exact_gof_test(x, zeros = zero_diag, method = "exact")
  expect_equal(res$expected, t(res$expected), tolerance = 1e-13)
  # both statistics are 184/65, to within a few units in the last place
  expect_equal(res$statistic[[1]], 184 / 65, tolerance = 1e-14)
  expect_equal(gof_stat(as.vector(t(x)), as.vector(res$expected)), 184 / 65, tolerance = 1e-14)
  expect_true(quorvex:::reaches_observed(gof_stat(as.vector(t(x)), as.vector(res$expected)),
                                         res$statistic[[1]], "pearson"))
  # the walk judges its tables by the same rule: 200 tables, every one of
  # which is the observed table or its transpose, all hits
  twins <- cbind(as.vector(x), as.vector(t(x)))[, rep(1:2, 100)]
  score <- quorvex:::make_score(as.vector(res$expected), "pearson", 2 / 3)
  expect_true(all(quorvex:::reaches_observed(score(twins), res$statistic[[1]], "pearson")))
})

test_that("ties are judged relative to the observed value, within the fit's accuracy", {
  # by probability (sum log x!), relative to the probability, as
  # fisher.test() judges: on a table whose sum log x! is 1000, a table
  # 1.00005 times as likely as the observed one is not a tie, although its
  # sum is within 1e-7 of 1000 relative to it
  rule <- data.frame(
    observed = c(2.8307692307899, 2.8307692307899, 10, 10, 0, Inf, Inf, 1000, 1000, 1000),
    sampled = c(2.8307692306992, 2.8307692307899 * (1 - 2e-7), 10 * (1 - 5e-8), 10 - 1e-5, 0,
                1e308, Inf, 1000 - log(1.00005), 1000 - log(1 + 5e-8), 1000 - log(1.00005)),
    statistic = c(rep("pearson", 7), "probability", "probability", "likelihood-ratio"),
    hit = c(TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, TRUE))
  for (i in seq_len(nrow(rule)))
    expect_identical(quorvex:::reaches_observed(rule$sampled[i], rule$observed[i],
                                                rule$statistic[i]),
                     rule$hit[i], label = sprintf("case %d", i))
})

test_that("a fit that IPF leaves unsettled is taken to convergence", {
  # no three-way interaction with one tiny cell in large counts: IPF moves
  # by a fraction of a count per round and stops far from the fit
  for (scale in c(1, 10)) {
    x <- array(c(1, 30000, 31000, 29000, 40000, 32000, 25000, 2) * c(1, rep(scale, 6), 1),
               c(2, 2, 2))
    fit <- expect_no_warning(quorvex:::fitted_counts(x, dim(x), no3, NULL))
    e <- glm_fitted(x, "(f1 + f2 + f3)^2")
    expect_equal(as.vector(fit), e, tolerance = 1e-9)
    # the fitted margins are the observed ones to the fit's accuracy
    A <- config_matrix(x, no3)
    expect_lte(max(abs(A %*% (as.vector(fit) - as.vector(x)))), quorvex:::fit_accuracy * sum(x))
    if (scale == 1) expect_equal(gof_stat(x, as.vector(fit)), 1.0123, tolerance = 1e-4)
  }
})

test_that("on the boundary the fit is 0 where no table can fill a cell and the df is the fiber's dimension", {
  cases <- list(
    list(x = array(c(0, 3, 2, 4, 5, 1, 6, 0), c(2, 2, 2)), df = 0, tables = 1),
    list(x = array(c(1, 1, 2, 2, 0, 1, 2, 0, 0, 0, 0, 0, 0, 2, 1, 2, 1, 1), c(3, 3, 2)),
         df = 0, tables = 1),
    list(x = array(c(1, 1, 2, 0, 0, 0, 0, 1, 2, 2, 0, 3, 3, 1, 0, 1, 0, 1), c(3, 3, 2)),
         df = 1, tables = 2),
    list(x = array(c(0, 1, 1, 0, 1, 2, 0, 0, 1, 0, 1, 1, 2, 0, 0, 0, 0, 0), c(3, 3, 2)),
         df = 0, tables = 1))
  for (case in cases) {
    x <- case$x
    w <- NULL
    res <- withCallingHandlers(exact_gof_test(x, margins = no3, method = "exact"),
                               quorvex_fit_warning = function(c) {
                                 w <<- c
                                 invokeRestart("muffleWarning")
                               })
    expect_match(conditionMessage(w), "lies on the boundary")
    fiber <- enumerate_fiber(x, no3)
    expect_identical(res$tables, as.double(case$tables))
    # the df is the dimension of the tables with these margins
    expect_identical(res$parameter[["df"]], as.double(qr(fiber - as.vector(x))$rank))
    expect_identical(res$parameter[["df"]], case$df)
    # cells that no table fills are fitted 0, and the fit keeps the margins
    never <- rowSums(fiber) == 0
    expect_true(all(res$expected[never] == 0))
    expect_true(all(res$expected[!never] > 0))
    A <- config_matrix(x, no3)
    expect_lte(max(abs(A %*% (as.vector(res$expected) - as.vector(x)))), 1e-9)
    if (case$df == 0) {
      expect_identical(as.vector(res$expected), as.vector(x))
      expect_true(is.na(res$asymptotic[["p.value"]]))
    }
  }
  # zeros that leave the fit inside give no warning
  y <- array(c(1, 1, 3, 0, 2, 1, 1, 2, 1, 1, 3, 1, 0, 1, 1, 1, 0, 0), c(3, 3, 2))
  expect_no_warning(res <- exact_gof_test(y, margins = no3, method = "exact"))
  fiber <- enumerate_fiber(y, no3)
  expect_identical(res$parameter[["df"]], as.double(qr(fiber - as.vector(y))$rank))
})

test_that("the model matrix of a fit is the sparse matrix of its entries", {
  skip_if_not_installed("Matrix")
  # whole configurations, some cells left out, a statistic that no cell
  # left counts, and a design with entries above 1 and below 0
  A <- quorvex:::build_config(list(dim = c(3L, 3L, 2L)), list(c(1L, 2L), c(1L, 3L), c(2L, 3L)))
  design <- rbind(c(2, 0, 1, 0), c(0, -1, 0, 3), c(0, 0, 0, 0))
  for (M in list(A, A[, c(1:5, 9:18)], A[, -(1:3)], design, design[, 2:3, drop = FALSE])) {
    idx <- which(M != 0, arr.ind = TRUE)
    expect_identical(quorvex:::model_matrix(M),
                     Matrix::sparseMatrix(i = idx[, 2], j = idx[, 1], x = as.double(M[idx]),
                                          dims = rev(dim(M))))
  }
})
