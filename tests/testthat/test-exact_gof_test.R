# exact_gof_test(): the Monte Carlo p-value against exact conditional
# p-values from enumerating every table with the observed margins, the
# htest object and its plot, and refused input.

# All vectors of non-negative integers below `caps` that sum to `total`.
rows_with_sum <- function(total, caps) {
  if (length(caps) == 1) return(if (total <= caps) list(total) else list())
  unlist(lapply(0:min(total, caps[1]), function(v)
    lapply(rows_with_sum(total - v, caps[-1]), function(rest) c(v, rest))),
    recursive = FALSE)
}

# Every table with row sums `r` and column sums `c`, one per column, cells
# in as.vector() order.
two_way_fiber <- function(r, c) {
  tables <- function(r, c) {
    if (length(r) == 1) return(list(matrix(c, 1)))
    unlist(lapply(rows_with_sum(r[1], c), function(v)
      lapply(tables(r[-1], c - v), function(m) rbind(v, m, deparse.level = 0))),
      recursive = FALSE)
  }
  sapply(tables(r, c), as.vector)
}

# The exact conditional p-value: tables weighted by 1 / prod(x!), those
# whose statistic is at least the observed one.
exact_p <- function(x, fiber, e, statistic, lambda = 2/3) {
  w <- exp(log_uprob(fiber))
  s <- gof_stat(fiber, e, statistic, lambda)
  obs <- gof_stat(x, e, statistic, lambda)
  sum(w[s >= obs * (1 - quorvex:::tie_tolerance)]) / sum(w)
}

independence <- function(x) outer(rowSums(x), colSums(x)) / sum(x)

test_that("the p-value is close to the exact one for small two-way tables", {
  cases <- list(
    sparse_2x3 = list(x = matrix(c(3, 0, 1, 4, 0, 2), 2), statistic = "pearson"),
    sparse_2x3_g2 = list(x = matrix(c(3, 0, 1, 4, 0, 2), 2), statistic = "likelihood-ratio"),
    sparse_2x3_cr = list(x = matrix(c(3, 0, 1, 4, 0, 2), 2), statistic = "cressie-read"),
    sparse_2x3_neyman = list(x = matrix(c(3, 0, 1, 4, 0, 2), 2), statistic = "neyman"),
    three_by_three = list(x = matrix(c(2, 0, 1, 0, 3, 1, 1, 1, 0), 3), statistic = "pearson"),
    two_by_four = list(x = matrix(c(1, 2, 0, 3, 2, 0, 4, 1), 2), statistic = "pearson")
  )
  for (nm in names(cases)) with(cases[[nm]], {
    fiber <- two_way_fiber(rowSums(x), colSums(x))
    want <- exact_p(x, fiber, independence(x), statistic)
    for (method in c("direct", "walk")) {
      set.seed(20261222)
      res <- exact_gof_test(x, statistic = statistic, B = 5000, thin = 5, burn = 200,
                            method = method)
      expect_identical(res$sampler, method)
      expect_true(is.finite(res$std_err) && res$std_err > 0, label = nm)
      expect_lte(abs(res$p.value - want), 4 * res$std_err + 0.005)
    }
  })
})

test_that("2 x 2 tables agree with fisher.test", {
  # with equal row sums the hypergeometric law is symmetric, so ordering by
  # X^2 and by probability agree and the exact p-values coincide
  for (x in list(matrix(c(7, 2, 3, 8), 2), matrix(c(2, 0, 0, 2), 2),
                 matrix(c(5, 1, 3, 3), 2))) {
    fisher <- fisher.test(x)$p.value
    fiber <- two_way_fiber(rowSums(x), colSums(x))
    expect_equal(exact_p(x, fiber, independence(x), "pearson"), fisher)
    for (method in c("direct", "walk")) {
      set.seed(7)
      res <- quiet(exact_gof_test(x, B = 4000, thin = 2, burn = 100, method = method))
      expect_lte(abs(res$p.value - fisher), 4 * res$std_err + 0.005)
    }
  }
})

test_that("a user's model and moves: no three-way interaction in 2 x 2 x 2", {
  y <- array(c(5, 2, 3, 4, 1, 6, 2, 3), c(2, 2, 2))
  fit <- loglin(y, list(c(1, 2), c(1, 3), c(2, 3)), fit = TRUE, print = FALSE)$fit
  move <- c(1, -1, -1, 1, -1, 1, 1, -1)
  # the fiber is the line y + k * move with no negative cell
  ks <- -5:5
  fiber <- sapply(ks, function(k) as.vector(y) + k * move)
  fiber <- fiber[, colSums(fiber < 0) == 0]
  for (statistic in c("pearson", "likelihood-ratio")) {
    want <- exact_p(as.vector(y), fiber, fit, statistic)
    set.seed(3)
    # the fiber has 8 tables, fewer than the walk takes for a walk that is stuck
    res <- muffled(exact_gof_test(y, fit, move, list(c(1, 2), c(1, 3), c(2, 3)), statistic,
                                  B = 5000, thin = 2, burn = 50, method = "walk"),
                        "quorvex_stuck_warning")
    expect_lte(abs(res$p.value - want), 4 * res$std_err + 0.005)
    expect_match(res$method, "no three-way interaction")
    expect_identical(res$sampler, "walk")
    # every stored table of every chain has the observed two-way margins
    for (w in res$walks) for (k in c(1, 625, 1250)) {
      t <- array(w$tables[, k], c(2, 2, 2))
      for (d in list(c(1, 2), c(1, 3), c(2, 3)))
        expect_equal(apply(t, d, sum), apply(y, d, sum))
    }
  }
})

test_that("the result is an htest that prints like chisq.test", {
  x <- matrix(c(3, 0, 1, 4, 0, 2), 2)
  set.seed(1)
  res <- suppressWarnings(exact_gof_test(x, B = 500, thin = 3, burn = 20, method = "walk"))
  expect_s3_class(res, c("quorvex_test", "htest"), exact = TRUE)
  expect_identical(res$statistic, c("X-squared" = gof_stat(x, independence(x))))
  expect_identical(res$parameter, c(df = 2))
  expect_identical(res$data.name, "x")
  expect_identical(res[c("B", "thin", "burn", "chains", "sampler")],
                   list(B = 500L, thin = 3L, burn = 20L, chains = 4L, sampler = "walk"))
  expect_identical(res$observed, x)
  expect_equal(res$expected, independence(x))
  expect_length(res$walks, 4)
  expect_identical(res$sampled, sapply(res$walks, function(w) gof_stat(w$tables, independence(x))))
  expect_identical(res$accept_prob, sapply(res$walks, `[[`, "accept_prob"))
  expect_identical(res$distinct, sapply(res$walks, function(w) nrow(unique(t(w$tables)))))
  # the moves are held once, by the result, not by every chain
  expect_identical(res$moves, independence_moves(2, 3))
  for (w in res$walks) {
    expect_null(w$moves)
    expect_identical(w$move_count, 3L)
    expect_identical(w[c("iter", "thin", "burn")], list(iter = 125L, thin = 3L, burn = 20L))
    expect_identical(c(rowSums(w$start), colSums(w$start)), c(rowSums(x), colSums(x)))
  }
  expect_identical(res$asymptotic,
                   c(df = 2, p.value = pchisq(res$statistic[[1]], 2, lower.tail = FALSE)))
  expect_output(print(res), "Exact conditional test of independence, Pearson's X-squared")
  expect_output(print(res), "data:  x\nX-squared = 6.6667, df = 2, p-value = 0\\.\\d+")
  expect_output(print(res), "Monte Carlo standard error of the p-value")
  # the statistic's name and the exponent
  labels <- c("pearson" = "X-squared", "likelihood-ratio" = "G-squared",
              "neyman" = "Neyman X-squared", "cressie-read" = "Cressie-Read")
  for (s in names(labels)) {
    set.seed(1)
    r <- exact_gof_test(x, statistic = s, B = 50)
    expect_identical(names(r$statistic), labels[[s]])
  }
  set.seed(1)
  r <- exact_gof_test(x, statistic = "cressie-read", lambda = -0.5, B = 50)
  expect_identical(r$parameter, c(df = 2))
  expect_identical(r$lambda, -0.5)
  expect_match(r$method, "lambda = -0.5", fixed = TRUE)
  expect_output(print(r), "lambda\\s+=\\s+-0.5")
})

test_that("the same seed gives the same test", {
  x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
  run <- function() {
    set.seed(42)
    exact_gof_test(x, B = 300, thin = 5, burn = 50)
  }
  expect_identical(run(), run())
})

test_that("ties count towards the p-value; a one-table fiber gives 1", {
  # every table with these margins has X^2 >= 0
  set.seed(1)
  expect_identical(exact_gof_test(matrix(1, 2, 2), B = 200)$p.value, 1)
  # the two extreme tables share X^2 = 4 exactly
  set.seed(1)
  res <- quiet(exact_gof_test(matrix(c(2, 0, 0, 2), 2), B = 3000, method = "walk"))
  hit <- res$sampled == 4
  expect_identical(res$p.value, (1 + sum(hit)) / (1 + length(hit)))
  expect_true(any(sapply(res$walks, function(w) any(w$tables[1, ] == 0))))
  # a zero row: the only table with these margins is the observed one
  set.seed(1)
  res <- exact_gof_test(matrix(c(0, 0, 3, 2, 0, 1), 2), B = 100)
  expect_identical(res$p.value, 1)
  expect_identical(res$std_err, 0)
})

test_that("the plot method draws the sampled statistics", {
  set.seed(1)
  res <- exact_gof_test(matrix(c(3, 0, 1, 4, 0, 2), 2), B = 200, method = "direct")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(res), res)
  expect_identical(plot(res, "trace"), res)
  expect_identical(plot(res, breaks = 5, main = "mine"), res)
  expect_error(plot(res, "density"), "'type' must be one of")
})

test_that("bad input is refused in R, naming the argument", {
  x <- matrix(c(3, 0, 1, 4, 0, 2), 2)
  y <- array(1:8, c(2, 2, 2))
  big <- .Machine$integer.max
  no_model <- paste0("name the model of 'x' by 'margins' (e.g. margins = list(c(1, 2), c(1, 3), c(2, 3)) ",
                     "for no three-way interaction) or by a formula; only a two-way table has a default ",
                     "model (independence)")
  refused <- list(
    list(quote(exact_gof_test(x + 0.5)), "'x' must hold whole counts"),
    list(quote(exact_gof_test(-x)), "'x' must not be negative"),
    list(quote(exact_gof_test(x * NA)), "'x' must not contain NA"),
    list(quote(exact_gof_test(as.character(x))),
         "'y' must be given with a factor 'x': exact_gof_test(x, y) tests the independence of two factors"),
    list(quote(exact_gof_test(y)), no_model),
    list(quote(exact_gof_test(1:5, margins = list(1))),
         "'margins' needs 'x' with dimensions: a matrix, an array or a table"),
    list(quote(exact_gof_test(matrix(1:3, 1))), "'x' must have at least 2 rows and 2 columns"),
    list(quote(exact_gof_test(matrix(0, 2, 2))), "'x' must have a positive total"),
    list(quote(exact_gof_test(x, moves = diag(6))),
         "move 1 of 'moves' does not keep the margins of the model [1][2]: it changes the [1] margin at (1) by +1"),
    list(quote(exact_gof_test(x, moves = c(1, -1, -1, 1, 1, -1))),
         "move 1 of 'moves' does not keep the margins of the model [1][2]: it changes the [1] margin at (1) by +1, and 1 more cell of that margin"),
    list(quote(exact_gof_test(x, moves = independence_moves(3, 2)[-1, ])),
         "'moves' must have one row per cell of 'x' (6), not 5"),
    list(quote(exact_gof_test(y, array(4.5, c(2, 2, 2)))), no_model),
    list(quote(exact_gof_test(y, rep(4.5, 7), c(1, -1, -1, 1, -1, 1, 1, -1))),
         "'expected' must have one value per cell of a table (8), not 7"),
    list(quote(exact_gof_test(y, c(0, rep(4.5, 7)), c(1, -1, -1, 1, -1, 1, 1, -1))),
         "'expected' is 0 in a cell where 'x' has a positive count"),
    list(quote(exact_gof_test(y, rep(NA_real_, 8), c(1, -1, -1, 1, -1, 1, 1, -1))),
         "'expected' must not contain NA"),
    list(quote(exact_gof_test(x, B = 0)), sprintf("'B' must be one whole number from 1 to %d", big)),
    list(quote(exact_gof_test(x, thin = 1.5)), sprintf("'thin' must be one whole number from 1 to %d", big)),
    list(quote(exact_gof_test(x, burn = -2)), sprintf("'burn' must be one whole number from 0 to %d", big)),
    list(quote(exact_gof_test(x, chains = 0)), sprintf("'chains' must be one whole number from 1 to %d", big)),
    list(quote(exact_gof_test(x, keep_tables = NA)), "'keep_tables' must be TRUE or FALSE"),
    list(quote(exact_gof_test(x, B = big, method = "walk")),
         sprintf("'B / chains' * the number of cells must not exceed %d", big)),
    list(quote(exact_gof_test(y, array(4.5, c(2, 2, 2)), c(1, -1, -1, 1, -1, 1, 1, -1),
                              method = "direct")),
         "'moves' are walked along, but 'method' is \"direct\": leave 'moves' out to draw tables directly, or use method = \"walk\"")
  )
  for (r in refused) {
    expect_r_error(eval(r[[1]]), r[[2]], label = deparse(r[[1]]))
  }
  expect_r_error(exact_gof_test(x, statistic = "fisher"),
                 "'statistic' must be one of \"pearson\", \"likelihood-ratio\", \"neyman\", \"cressie-read\", \"probability\", not \"fisher\"")
  # moves that put counts where the model expects none are caught after the walk
  z <- c(2, 0, 3)
  expect_warning(
    expect_error(exact_gof_test(z, c(2.5, 0, 2.5), cbind(c(-1, 1, 0)), B = 50),
                 "'moves' carry counts into a cell whose expected count is 0"),
    "were not checked")
})
