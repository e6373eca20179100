# The exact test by enumeration: the native count and visit of a fiber
# against a plain-R enumeration (enumerate_fiber() in helper-models.R),
# exact p-values against that enumeration and fisher.test, the choice of
# method, and what a result says.

ns <- asNamespace("quorvex")
# The fits of the sparse fixtures stop before loglin's tolerance; the exact
# p-value is taken against the same fit either way.
unconverged <- function(expr)
  withCallingHandlers(expr, warning = function(w)
    if (grepl("did not (converge|settle)|lies on the boundary", conditionMessage(w))) invokeRestart("muffleWarning"))
no3way <- list(c(1, 2), c(1, 3), c(2, 3))
fiber_cases <- list(
  "3 x 4 independence" = list(matrix(c(2, 0, 1, 1, 3, 0, 0, 1, 2, 1, 0, 1), 3), list(1, 2)),
  "2 x 2 x 3 no three-way interaction" =
    list(array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2), c(2, 2, 3)), no3way),
  "2 x 3 x 2 conditional independence" =
    list(array(c(2, 0, 1, 3, 1, 2, 0, 2, 3, 1, 1, 0), c(2, 3, 2)), list(c(1, 3), c(2, 3))),
  "3 x 3 x 3 all two-way margins, sparse" =
    list(array(c(1, 0, 2, 0, 1, 0, 1, 1, 0, 0, 2, 1, 1, 0, 0, 0, 1, 1, 2, 0, 0, 1, 0, 1, 0, 1, 0),
               c(3, 3, 3)), no3way),
  "2 x 2 x 2 x 2 no four-way interaction" =
    list(array(c(3, 1, 1, 2, 1, 2, 2, 1, 1, 1, 2, 3, 1, 2, 1, 1), rep(2, 4)),
         combn(4, 3, simplify = FALSE)),
  "2 x 2 x 2 x 2 two-way margins" =
    list(array(c(1, 0, 2, 1, 0, 1, 1, 2, 2, 1, 0, 0, 1, 2, 1, 0), rep(2, 4)),
         combn(4, 2, simplify = FALSE))
)

test_that("the native visit forms the fiber of the plain-R enumeration, in its order and in segments", {
  for (nm in names(fiber_cases)) {
    x <- fiber_cases[[nm]][[1]]
    margins <- fiber_cases[[nm]][[2]]
    want <- enumerate_fiber(x, margins)
    storage.mode(want) <- "double"
    A <- unname(config_matrix(x, margins))
    got <- ns$.next_tables(as.integer(x), A, integer(), 100000L)
    expect_identical(got, want, label = nm)
    expect_identical(ns$.count_tables(as.integer(x), A, 1e9, 1e9), c(ncol(want), 1), label = nm)
    # the count stops past its limit
    expect_identical(ns$.count_tables(as.integer(x), A, ncol(want) - 1, 1e9), c(ncol(want), 0),
                     label = nm)
    for (B in c(1L, 4L)) {
      from <- integer()
      parts <- list()
      repeat {
        part <- ns$.next_tables(as.integer(x), A, from, B)
        if (ncol(part) == 0) break
        parts[[length(parts) + 1]] <- part
        from <- as.integer(part[, ncol(part)])
      }
      expect_identical(do.call(cbind, parts), want, label = paste(nm, "segments of", B))
    }
  }
  # a cell fixed to 0 by a unit row, as a structural zero is
  x <- matrix(c(2, 0, 1, 1, 3, 0, 0, 1, 2), 3)
  A <- rbind(unname(config_matrix(x, list(1, 2))), as.integer(seq_len(9) == 2))
  tables <- ns$.next_tables(as.integer(x), A, integer(), 1000L)
  expect_true(all(tables[2, ] == 0))
  full <- enumerate_fiber(x, list(1, 2))
  expect_identical(ncol(tables), sum(full[2, ] == 0))
})

test_that("the native routines refuse what they cannot take", {
  A <- unname(config_matrix(c(2, 2), list(1, 2)))
  refusals <- list(
    list(quote(ns$.next_tables(1:3, A, integer(), 1L)),
         "'config' must have one column per cell of 'table' (3), not 4"),
    list(quote(ns$.next_tables(c(1L, -1L, 1L, 1L), A, integer(), 1L)),
         "'table' must hold counts >= 0; cell 2 is -1"),
    list(quote(ns$.next_tables(c(1L, NA, 1L, 1L), A, integer(), 1L)),
         "'table' must hold counts >= 0; cell 2 is missing"),
    list(quote(ns$.next_tables(1:4, A - 2L * (row(A) == 1 & col(A) == 1), integer(), 1L)),
         "'config' must hold whole numbers >= 0; row 1, column 1 is -1"),
    list(quote(ns$.count_tables(1:4, A[1, , drop = FALSE], 10, 10)),
         "cell 2 of 'table' is in no margin: infinitely many tables share the margins"),
    list(quote(ns$.next_tables(1:4, A, c(4L, 0L, 0L, 0L), 1L)),
         "'from' is not a table with the margins of 'table'"),
    list(quote(ns$.next_tables(1:4, A, 1:3, 1L)),
         "'from' must be empty or have one value per cell of 'table' (4), not 3"),
    list(quote(ns$.next_tables(1:4, A, integer(), -1L)), "'B' must not be negative, but is -1"),
    list(quote(ns$.count_tables(1:4, A, NaN, 10)), "'limit' must be a number >= 0, not NaN"),
    list(quote(ns$.count_tables(c(.Machine$integer.max, 1L, 0L, 0L), A, 10, 10)),
         "margin 3 of 'table' exceeds 2147483647")
  )
  for (r in refusals) {
    cnd <- condition_of(eval(r[[1]]))
    expect_s3_class(cnd, "error")
    expect_identical(conditionMessage(cnd), r[[2]], label = deparse(r[[1]]))
  }
})

test_that("exact p-values equal the plain-R enumeration for every statistic", {
  for (nm in names(fiber_cases)) {
    x <- fiber_cases[[nm]][[1]]
    margins <- fiber_cases[[nm]][[2]]
    fiber <- enumerate_fiber(x, margins)
    for (statistic in c("pearson", "likelihood-ratio", "neyman", "cressie-read", "probability")) {
      res <- unconverged(exact_gof_test(x, margins = margins, statistic = statistic,
                                        method = "exact"))
      label <- paste(nm, statistic)
      want <- fiber_p_value(x, fiber, res$expected, statistic)
      expect_equal(res$p.value, want, tolerance = 1e-12, label = label)
      expect_identical(res[c("sampler", "std_err", "tables")],
                       list(sampler = "exact", std_err = 0, tables = as.double(ncol(fiber))), label = label)
      expect_gt(ncol(fiber), 1)
      expect_match(res$method, sprintf("(exact, %d tables)", ncol(fiber)), fixed = TRUE)
      expect_equal(sum(res$law$probability), 1, tolerance = 1e-12)
    }
  }
})

test_that("the enumerated statistics are gof_stat's to the bit, and ties count as in the sampled test", {
  # a symmetric table: many tables tie with the observed one by their
  # cells, in a different order of terms
  x <- matrix(c(2, 1, 1, 1, 2, 1, 1, 1, 2), 3)
  e <- outer(rowSums(x), colSums(x)) / sum(x)
  fiber <- enumerate_fiber(x, list(1, 2))
  storage.mode(fiber) <- "double"
  for (statistic in c("pearson", "likelihood-ratio", "cressie-read", "probability")) {
    model <- ns$resolve_model(x, need_moves = FALSE)
    score <- ns$make_score(model$expected, statistic, 2 / 3)
    res <- exact_gof_test(x, statistic = statistic)
    each <- ns$enumerate_tables(model, ncol(fiber), score)
    expect_identical(each$statistic, gof_stat(fiber, e, statistic))
    expect_identical(each$log_weight, log_uprob(fiber))
    got <- ns$stream_tables(model, ncol(fiber), score, unname(res$statistic), statistic)
    # the law holds the statistics of the fiber's tables as gof_stat() gives them
    s <- gof_stat(fiber, e, statistic)
    expect_true(all(got$law$value %in% s), label = statistic)
    expect_equal(sum(got$law$probability), 1, tolerance = 1e-13)
    w <- exp(log_uprob(fiber))
    hit <- plain_reaches(s, res$statistic, statistic)
    expect_equal(res$p.value, sum(w[hit]) / sum(w), tolerance = 1e-13, label = statistic)
  }
})

test_that("ordered by probability, the exact p-value is fisher.test's", {
  tables <- list(matrix(c(3, 1, 2, 6), 2), matrix(c(1, 2, 1, 0, 3, 3, 6, 1), 4),
                 matrix(c(2, 0, 1, 0, 0, 0, 1, 0, 2, 0, 1, 0, 0, 0, 2, 0, 2, 1, 0, 0), 4),
                 matrix(c(3, 0, 2, 1, 0, 4, 5, 0, 1), 3))
  for (x in tables) {
    res <- exact_gof_test(x, statistic = "probability")
    expect_equal(res$p.value, fisher.test(x)$p.value, tolerance = 1e-10)
    expect_true(is.na(res$asymptotic[["p.value"]]))
  }
})

test_that("auto takes the exact answer within the limit and samples beyond it; exact refuses beyond it", {
  y <- fiber_cases[[2]][[1]]
  res <- exact_gof_test(y, margins = no3way)
  expect_identical(res$sampler, "exact")
  expect_equal(res$p.value, 0.0698, tolerance = 0.001)
  expect_output(print(res), "exact, 27 tables", fixed = TRUE)
  expect_output(print(res), "no Monte Carlo error")
  expect_output(print(summary(res)), "tables with these margins: 27, all counted by the network over the layers")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(res, breaks = 5, main = "the law"), res)
  if (requireNamespace("coda", quietly = TRUE))
    expect_error(coda::as.mcmc.list(res), "it has no chains")
  # margins that only the observed table has
  one <- unconverged(exact_gof_test(array(c(3, 1, 0, 2, 1, 2, 2, 0, 1, 1, 2, 3, 0, 2, 1, 1),
                                          rep(2, 4)), margins = combn(4, 3, simplify = FALSE)))
  expect_identical(one[c("p.value", "tables")], list(p.value = 1, tables = 1))
  expect_match(one$method, "(exact, 1 table)", fixed = TRUE)
  expect_output(print(one), "the observed table is the only one with these margins")
  x <- matrix(c(4, 2, 3, 1, 5, 2, 2, 3, 6), 3)
  set.seed(1)
  res <- exact_gof_test(x, B = 200, exact_limit = 3)
  expect_identical(res$sampler, "direct")
  expect_gt(res$std_err, 0)
  err <- condition_of(exact_gof_test(x, method = "exact", exact_limit = 3))
  expect_s3_class(err, "quorvex_exact_limit_error")
  expect_match(conditionMessage(err), paste("the 1,434 tables that share the margins of 'x' need",
                                            "more than 3 values of the statistic"))
  expect_r_error(exact_gof_test(x, exact_limit = -1), "'exact_limit' must be one number >= 0")
  expect_warning(err <- condition_of(exact_gof_test(
    x, expected = outer(rowSums(x), colSums(x)) / sum(x), moves = independence_moves(3, 3),
    method = "exact")), "were not checked")
  expect_match(conditionMessage(err), "needs a model named by 'margins' or a formula")
  # a model with no direct sampler, beyond the limit, is walked with its basis
  set.seed(1)
  res <- suppressWarnings(exact_gof_test(y, margins = list(c(1, 3), c(2, 3)), exact_limit = 2,
                                          B = 200))
  expect_identical(res$sampler, "direct")
})

test_that("a sampled test forced on a tiny fiber names the exact p-value", {
  # a sparse 3 x 3 x 3 table (total 17) whose two-way margins only 2 tables have
  x <- array(c(0, 0, 1, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 4, 1, 0, 1, 1, 0, 2, 0, 1, 1),
             c(3, 3, 3))
  exact <- unconverged(exact_gof_test(x, margins = no3way))
  expect_identical(exact$tables, 2)
  expect_identical(ncol(exact$fiber), 2L)
  expect_identical(summary(exact)$n_tables, 2)
  set.seed(1)
  expect_message(suppressWarnings(exact_gof_test(matrix(c(3, 1, 2, 6), 2), method = "direct",
                                                 B = 100)),
                 "only 5 tables share these margins: the exact p-value is 0.2222")
})

test_that("the sampled test of the probability ordering agrees with the exact one", {
  x <- matrix(c(3, 0, 2, 1, 0, 4, 5, 0, 1), 3)
  exact <- exact_gof_test(x, statistic = "probability")
  set.seed(5)
  res <- exact_gof_test(x, statistic = "probability", method = "direct", B = 4000)
  expect_lte(abs(res$p.value - exact$p.value), 4 * res$std_err)
  expect_identical(unname(res$statistic), -log_uprob(as.vector(x)))
  expect_identical(names(res$statistic), "sum log x!")
})

test_that("a long count or enumeration stops on an interrupt", {
  # the elapsed-time limit is raised from the same check an interrupt is
  out <- in_child(function() {
    ns <- asNamespace("quorvex")
    stopped <- function(expr) {
      t0 <- Sys.time()
      setTimeLimit(elapsed = 1)
      got <- tryCatch(expr, interrupt = function(i) "interrupted",
                      error = function(e) conditionMessage(e))
      setTimeLimit()
      list(got = got, seconds = as.numeric(Sys.time() - t0, units = "secs"))
    }
    # a sparse 10 x 10 table whose network, walked without bounds, takes a minute
    set.seed(4)
    x <- matrix(as.integer(rmultinom(1, 60, rep(1, 100))), 10)
    e <- outer(rowSums(x), colSums(x)) / 60
    list(count = stopped(ns$.count_tables(as.integer(crimtab),
                                          unname(config_matrix(crimtab, list(1, 2))), 1e15, 1e15)),
         test = stopped(ns$.network_two_way(x, as.vector(e), integer(100), 0L, 0, 1, 0, 1e15, 1L)),
         after = runif(1))
  })
  expect_false(inherits(out, "child_died"))
  expect_identical(out$count$got, "interrupted")
  expect_true(out$test$got %in% c("interrupted", "reached elapsed time limit"))
  # either would take half a minute or more
  expect_lt(out$count$seconds, 8)
  expect_lt(out$test$seconds, 8)
  expect_true(is.numeric(out$after))
})

test_that("the enumeration's law is bounded: merged as it grows, dropped past its cap, the p-value kept", {
  ns <- asNamespace("quorvex")
  # joint independence [12][3]: no network takes it, so it is enumerated
  x <- array(c(1, 0, 2, 0, 1, 0, 1, 1, 0, 0, 2, 1, 1, 0, 0, 0, 1, 1), c(3, 3, 2))
  model <- ns$resolve_model(x, margins = list(c(1, 2), 3), need_moves = FALSE)
  size <- ns$fiber_size(model, 1e6)$size
  for (statistic in c("pearson", "probability")) {
    score <- ns$make_score(model$expected, statistic, 2 / 3)
    observed <- score(matrix(as.double(x), ncol = 1))
    whole <- ns$stream_tables(model, size, score, observed, statistic)
    n <- nrow(whole$law)
    expect_gt(n, 4)
    # a cap at the law's own size merges ties as they come: the same
    # values, their probabilities to rounding
    grown <- ns$stream_tables(model, size, score, observed, statistic, most = n)
    expect_identical(grown$law$value, whole$law$value)
    expect_equal(grown$law$probability, whole$law$probability, tolerance = 1e-12)
    expect_identical(grown$p.value, whole$p.value)
    dropped <- ns$stream_tables(model, size, score, observed, statistic, most = 2)
    expect_null(dropped$law)
    expect_identical(dropped$p.value, whole$p.value)
  }
})
