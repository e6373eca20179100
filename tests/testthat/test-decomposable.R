# Direct draws of decomposable models against the law found by full
# enumeration of small fibers, the choice of sampler, and the memory a
# model takes: the configuration matrix on demand, the size of a basis
# refused before it is built.

# Frequencies of `B` direct draws of x under `margins` against the
# conditional law over the enumerated fiber, P(t) proportional to
# 1 / prod(t!): every draw must lie in the fiber, and Pearson's statistic
# of the frequencies (tables expected fewer than 5 times pooled) must stay
# below its 1 - 1e-6 quantile.
check_direct_law <- function(x, margins, B = 20000, label = deparse(margins)) {
  fiber <- enumerate_fiber(x, margins)
  p <- exp(-colSums(lgamma(fiber + 1)))
  p <- p / sum(p)
  plan <- quorvex:::direct_plan(length(dim(x)), margins)
  expect_false(is.null(plan), label = label)
  drawn <- quorvex:::direct_draw(x, plan, B)
  key <- function(m) apply(m, 2, paste, collapse = ",")
  at <- match(key(drawn), key(fiber))
  expect_false(anyNA(at), label = paste(label, "draws in the fiber"))
  seen <- tabulate(at, ncol(fiber))
  expected <- B * p
  small <- expected < 5
  o <- c(seen[!small], sum(seen[small]))
  e <- c(expected[!small], sum(expected[small]))
  keep <- e > 0
  stat <- sum((o[keep] - e[keep])^2 / e[keep])
  expect_lt(stat, qchisq(1 - 1e-6, sum(keep) - 1), label = paste(label, "law"))
  invisible(ncol(fiber))
}

test_that("direct draws of decomposable models follow the conditional law", {
  x3 <- array(c(2, 0, 1, 1, 0, 2, 1, 0, 1, 1, 0, 1), c(2, 2, 3))
  x3s <- array(c(1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1), c(2, 2, 3))
  x4 <- array(c(1, 0, 2, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0, 1), c(2, 2, 2, 2))
  x4b <- array(c(2, 1, 1, 0, 1, 2, 0, 1, 1, 0, 2, 1, 0, 1, 1, 2), c(2, 2, 2, 2))
  cases <- list(
    list(x3, list(1, 2, 3)),                      # mutual independence
    list(x3, list(c(1, 2), 3)),                   # a joint margin and a factor
    list(x3, list(c(1, 3), c(2, 3))),             # conditional independence
    list(x3, list(c(1, 2))),                      # a factor in no margin
    list(x3s, list(2)),                           # two factors in no margin
    list(x4, list(1, 2, 3, 4)),
    list(x4, list(c(1, 2), c(2, 3), c(3, 4))),    # a chain
    list(x4, list(c(1, 2), c(1, 3), c(1, 4))),    # a star
    list(x4, list(c(3, 4), 1, c(2, 3))),          # given in no perfect order
    list(x4b, list(c(1, 2, 3), c(2, 3, 4))),
    list(x4, list(c(1, 2), c(2, 4)))              # 3 in no margin, 1 and 4 apart
  )
  set.seed(21)
  sizes <- vapply(cases, function(k) check_direct_law(k[[1]], k[[2]]), numeric(1))
  # the fibers are not trivial
  expect_true(all(sizes >= 8), label = paste(sizes, collapse = " "))
})

test_that("a plan of one draw is the native sampler's draw, bit for bit", {
  # rows 1 and 2 joined, against 3: r2dtable's law of a 4 x 3 table
  x <- array(c(3, 1, 0, 2, 5, 1, 2, 2, 4, 0, 1, 3), c(2, 2, 3))
  plan <- quorvex:::direct_plan(3, list(c(1, 2), 3))
  expect_length(plan, 1)
  set.seed(4)
  a <- quorvex:::direct_draw(x, plan, 30)
  set.seed(4)
  b <- quorvex:::direct_tables(rowSums(matrix(x, 4)), colSums(matrix(x, 4)), 30)
  expect_identical(a, b)
  # and after a reordering of the dimensions, the same draws in x's cell order
  plan <- quorvex:::direct_plan(3, list(3, c(1, 2)))
  set.seed(4)
  a <- quorvex:::direct_draw(x, plan, 30)
  set.seed(4)
  b <- quorvex:::direct_tables(colSums(matrix(x, 4)), rowSums(matrix(x, 4)), 30)
  expect_identical(a, b[as.vector(t(matrix(seq_len(12), 3))), ])
})

test_that("decomposable models are sampled directly by default, and the walk starts stationary", {
  x <- array(c(2, 0, 1, 1, 0, 2, 1, 0, 1, 1, 0, 1), c(2, 2, 3))
  margins <- list(1, 2, 3)
  set.seed(5)
  res <- exact_gof_test(x, margins = margins, B = 4000, exact_limit = 0)
  expect_identical(res$sampler, "direct")
  expect_null(res$walks)
  fiber <- enumerate_fiber(x, margins)
  e <- as.vector(loglin(x, margins, fit = TRUE, print = FALSE)$fit)
  ref <- fiber_p_value(x, fiber, e, "pearson")
  expect_lte(abs(res$p.value - ref), 4 * res$std_err + 0.001)
  # the walk is still there, and its chains start from a direct draw
  set.seed(5)
  walk <- exact_gof_test(x, margins = margins, B = 2000, method = "walk")
  expect_identical(c(walk$sampler, walk$burn), c("walk", "0"))
  # models with no direct sampler are refused by "direct"
  y <- array(1:8, c(2, 2, 2))
  expect_error(quiet(exact_gof_test(y, margins = list(c(1, 2), c(2, 3), c(1, 3)), method = "direct")),
               "'method' \"direct\" needs a decomposable model", class = "quorvex_error")
})

test_that("the configuration matrix is built only when asked for, sparse when large", {
  x <- array(1:24, c(2, 3, 4), dimnames = list(A = c("a", "b"), B = c("p", "q", "r"), C = 1:4))
  m <- quorvex:::resolve_model(x, margins = list(c(1, 2), c(2, 3)))
  expect_type(m$config, "closure")
  dense <- config_matrix(x, list(c(1, 2), c(2, 3)))
  expect_identical(m$config(), dense)
  sparse <- config_matrix(x, list(c(1, 2), c(2, 3)), sparse = TRUE)
  expect_s4_class(sparse, "dgCMatrix")
  expect_identical(dimnames(sparse), dimnames(dense))
  expect_identical(as.matrix(sparse), dense + 0)
  expect_true(all(as.vector(sparse %*% as.vector(x)) == dense %*% as.vector(x)))
  # a model sent to a worker carries the margins, not the matrix
  expect_lt(as.double(utils::object.size(environment(m$config))), 2e4)
  # a table whose dense matrix no machine holds: the test needs none, and
  # the matrix comes sparse
  big <- matrix(1, 1100, 1100)
  expect_error(config_matrix(big, list(1, 2)), "sparse = TRUE gives it as a sparse matrix",
               class = "quorvex_error")
  set.seed(1)
  res <- exact_gof_test(big, B = 2)
  expect_identical(res$sampler, "direct")
  expect_identical(dim(config_matrix(big, list(1, 2), sparse = TRUE)), c(2200L, 1210000L))
  expect_r_error(config_matrix(x, list(1, 2), sparse = NA), "'sparse' must be TRUE or FALSE")
})

test_that("a basis too large to build is refused with its size and the way out", {
  # mutual independence of a 6^4 table: over a million basic moves
  err <- tryCatch(markov_basis(rep(6, 4), as.list(1:4)), error = identity)
  expect_s3_class(err, "quorvex_basis_size_error")
  expect_match(conditionMessage(err), "about 1,044,900 moves of 1296 cells \\(5.4 GB\\)")
  expect_match(conditionMessage(err), "method = \"auto\" \\(the default\\) or \"direct\"")
  x <- array(rpois(6^4, 1), rep(6, 4))
  expect_error(exact_gof_test(x, margins = as.list(1:4), B = 10, method = "walk"),
               class = "quorvex_basis_size_error")
  set.seed(2)
  expect_identical(exact_gof_test(x, margins = as.list(1:4), B = 10)$sampler, "direct")
  # the estimate counts the moves built, before repeats are dropped, and
  # lifts to factors in no margin
  # (mutual independence of 2 x 3 x 2 joins 3 against 1 and 2, 6 x 2
  # table: 15 moves, and 2 against 1 and 3, 3 x 4: 18 moves)
  sizes <- list(
    list(c(3, 4), list(1, 2), ncol(independence_moves(3, 4))),
    list(c(2, 3, 4), list(c(1, 3), c(2, 3)), 4 * 3),
    list(c(2, 3, 2), list(1, 2, 3), 15 + 18),
    list(c(3, 4, 2), list(1, 2), ncol(independence_moves(3, 4)) + 12)
  )
  for (s in sizes) {
    est <- quorvex:::basis_size(s[[1]], s[[2]])
    expect_identical(est$moves, as.double(s[[3]]), label = deparse(s[[2]]))
    expect_identical(est$bytes, 4 * prod(s[[1]]) * s[[3]])
    expect_gte(est$moves, ncol(markov_basis(s[[1]], s[[2]])))
  }
  expect_null(quorvex:::basis_size(c(2, 2, 2), list(c(1, 2), c(2, 3), c(1, 3))))
  # the limit is an option; a model with no direct sampler names the lattice
  old <- options(quorvex.basis_limit = 100)
  on.exit(options(old))
  expect_error(markov_basis(c(3, 4), list(1, 2)), "raise the limit", class = "quorvex_basis_size_error")
  expect_error(markov_basis(c(3, 4, 5), list(1, 2)), "method = \"auto\"",
               class = "quorvex_basis_size_error")
  options(quorvex.basis_limit = "big")
  expect_r_error(markov_basis(c(3, 4), list(1, 2)),
                 "option 'quorvex.basis_limit' must be one positive number of bytes")
})
