# The contract of a model and of the walk's sizes, one case per row:
# margins repeated or nested name the same model as their generating class,
# an empty stratum has fitted counts of 0, the default burn-in and thin
# follow their formulas, chains store ceiling(B / chains) tables each, and
# the user's moves are warned about exactly when they span less than the
# model's degrees of freedom.

test_that("models: repeated and nested margins, empty strata", {
  x223 <- array(c(3, 1, 2, 4, 0, 2, 5, 1, 2, 2, 1, 3), c(2, 2, 3))
  x232 <- array(c(2, 1, 0, 3, 4, 1, 1, 2, 3, 0, 2, 5), c(2, 3, 2))
  empty <- x223
  empty[, , 3] <- 0
  x226 <- array(c(3, 1, 2, 4, 0, 2, 5, 1, 2, 2, 1, 3, 4, 2, 1, 1, 0, 3, 2, 2, 1, 4, 3, 1), c(2, 2, 6))
  no3 <- list(c(1, 2), c(1, 3), c(2, 3))
  cases <- list(
    repeated = list(x = x223, margins = list(c(1, 3), c(1, 3), c(2, 3)),
                    df = 3, model = "conditional independence [1 3][2 3]"),
    repeated_no3 = list(x = x226, margins = c(no3[1], no3), markov = TRUE,
                        df = 5, model = "no three-way interaction [1 2][1 3][2 3]"),
    nested = list(x = x232, margins = list(1, c(1, 2), 3, 2),
                  df = 5, model = "independence [1 2][3]"),
    # the empty stratum's cells cannot be filled: df of the other two
    empty_stratum = list(x = empty, margins = list(c(1, 3), c(2, 3)),
                         df = 2, model = "conditional independence [1 3][2 3]"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    if (isTRUE(cs$markov) && !has_markov()) next
    set.seed(1)
    res <- suppressWarnings(exact_gof_test(cs$x, margins = cs$margins, B = 200),
                            classes = "quorvex_mixing_warning")
    expect_identical(res$asymptotic[["df"]], cs$df, label = nm)
    expect_identical(res$model, cs$model, label = nm)
    # fitted counts: finite, with the observed margins, 0 where a stratum is
    expect_true(all(is.finite(res$expected)), label = nm)
    for (m in cs$margins)
      expect_equal(apply(res$expected, m, sum), apply(cs$x, m, sum), tolerance = 1e-6, label = nm)
    expect_true(all(res$expected[cs$x == 0 & apply(cs$x, 3, sum)[slice.index(cs$x, 3)] == 0] == 0),
                label = nm)
    expect_true(is.finite(res$p.value) && res$p.value > 0 && res$p.value <= 1, label = nm)
  }
})

test_that("the walk's sizes: default burn-in and thin, chain lengths", {
  mutual <- array(c(60, 40, 55, 45, 50, 50, 52, 48), c(2, 2, 2))   # 8 cells, total 400
  # given by its expected counts and moves, the model has no direct sampler
  fit <- loglin(mutual, list(1, 2, 3), fit = TRUE, print = FALSE)$fit
  basis <- markov_basis(mutual, list(1, 2, 3))
  x <- matrix(c(3, 1, 2, 6, 2, 5), 2)
  cases <- list(
    # starts from the observed table: 1000 + 2 cells total / 10 proposals;
    # thin max(10, 2 cells, ceiling(total / cells)) = 50 from the total
    observed_start = list(call = quote(exact_gof_test(mutual, fit, basis, B = 40)),
                          burn = 1640L, thin = 50L, stored = 10L, chains = 4L),
    # starts from an independent draw: stationary, no burn-in; thin 2 cells
    direct_start = list(call = quote(exact_gof_test(x, B = 40, method = "walk")),
                        burn = 0L, thin = 12L, stored = 10L, chains = 4L),
    given = list(call = quote(exact_gof_test(x, B = 40, thin = 3, burn = 7, method = "walk")),
                 burn = 7L, thin = 3L, stored = 10L, chains = 4L),
    # ceiling(B / chains) tables a chain
    uneven = list(call = quote(exact_gof_test(x, B = 10, chains = 4, method = "walk")),
                  burn = 0L, thin = 12L, stored = 3L, chains = 4L),
    one_chain = list(call = quote(exact_gof_test(x, B = 9, chains = 1, method = "walk")),
                     burn = 0L, thin = 12L, stored = 9L, chains = 1L))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    set.seed(2)
    res <- suppressWarnings(eval(cs$call), classes = c("quorvex_mixing_warning", "quorvex_stuck_warning",
                                                       "quorvex_unchecked_warning"))
    expect_identical(res$burn, cs$burn, label = nm)
    expect_identical(res$thin, cs$thin, label = nm)
    expect_identical(dim(res$sampled), c(cs$stored, cs$chains), label = nm)
    expect_identical(res$B, cs$stored * cs$chains, label = nm)
    expect_identical(vapply(res$walks, `[[`, integer(1), "iter"), rep(cs$stored, cs$chains), label = nm)
  }
})

test_that("the user's moves are warned about exactly when they span less than the degrees of freedom", {
  x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
  b <- independence_moves(4, 4)
  # the moves of row pairs (1, i) and column pairs (1, j): a basis of the 9
  # dimensions; a move added or taken away from it
  basis <- c(1, 2, 3, 7, 8, 9, 13, 14, 15)
  cases <- list(full = list(moves = basis, span = NULL),
                extra = list(moves = c(basis, 4), span = NULL),
                one_short = list(moves = basis[-9], span = 8),
                two_short = list(moves = basis[-(8:9)], span = 7))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    w <- character()
    set.seed(3)
    withCallingHandlers(exact_gof_test(x, margins = list(1, 2), moves = b[, cs$moves], B = 40),
                        warning = function(c) {
                          if (inherits(c, "quorvex_span_warning")) w <<- c(w, conditionMessage(c))
                          invokeRestart("muffleWarning")
                        })
    if (is.null(cs$span)) {
      expect_identical(w, character(), label = nm)
    } else {
      expect_length(w, 1)
      expect_match(w, sprintf("span %d of the 9 dimensions", cs$span), label = nm)
    }
  }
})
