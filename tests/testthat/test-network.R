# The exact test of two-way tables by the network over their columns,
# against a plain-R enumeration of the whole fiber (enumerate_fiber() in
# helper-models.R) and fisher.test; the count of the fiber by the same
# nodes; and the memoised count of other models against a plain-R count.

ns <- asNamespace("quorvex")

# The plain-R answer: the tables of the fiber (structural zeros held at 0),
# their weights 1 / prod x!, their statistics by gof_stat(), and the
# p-value by the package's tie rule.
plain_network <- function(x, zeros, e, statistic, lambda) {
  fiber <- enumerate_fiber(x, list(1, 2))
  if (any(zeros)) fiber <- fiber[, colSums(fiber[zeros, , drop = FALSE]) == 0, drop = FALSE]
  storage.mode(fiber) <- "double"
  w <- exp(-colSums(lgamma(fiber + 1)))
  w <- w / sum(w)
  s <- gof_stat(fiber, e, statistic, lambda)
  obs <- gof_stat(as.vector(x), e, statistic, lambda)
  list(size = ncol(fiber), observed = obs, p = sum(w[plain_reaches(s, obs, statistic)]),
       s = s, w = w)
}

network_cases <- list(
  "3 x 4" = list(matrix(c(2, 0, 1, 1, 3, 0, 0, 1, 2, 1, 0, 1), 3), NULL),
  # equal row sums: rows merged in the nodes, many tables tied by their cells
  "3 x 3 symmetric" = list(matrix(c(2, 1, 1, 1, 2, 1, 1, 1, 2), 3), NULL),
  "4 x 3 with an empty row" = list(matrix(c(3, 1, 0, 2, 1, 2, 0, 0, 0, 1, 0, 1), 4), NULL),
  "2 x 5" = list(matrix(c(3, 0, 1, 2, 2, 2, 0, 3, 1, 1), 2), NULL),
  "4 x 4 structural zeros on the diagonal" =
    list(matrix(c(0, 2, 1, 1, 3, 0, 1, 2, 1, 2, 0, 1, 2, 0, 3, 0), 4), diag(4) == 1),
  "3 x 4 one structural zero" =
    list(matrix(c(0, 2, 1, 1, 3, 0, 1, 2, 1, 2, 0, 1), 3), matrix(seq_len(12) == 1, 3)),
  # 1,959 tables: nodes that gather many past values, merged through
  # their index as it grows, and settled by bounds as they come
  "4 x 4 of total 15" = list(matrix(c(3, 0, 1, 2, 1, 2, 0, 1, 0, 2, 1, 1, 1, 0, 0, 0), 4), NULL)
)
statistics <- list(pearson = 2 / 3, "likelihood-ratio" = 2 / 3, neyman = 2 / 3,
                   "cressie-read" = 2 / 3, "cressie-read" = -0.5, "cressie-read" = -1.5,
                   probability = 2 / 3)

test_that("the network's p-value, law and count are the plain-R enumeration's", {
  for (nm in names(network_cases)) {
    x <- network_cases[[nm]][[1]]
    zeros <- network_cases[[nm]][[2]]
    if (is.null(zeros)) zeros <- array(FALSE, dim(x))
    model <- suppressWarnings(ns$resolve_model(x, zeros = if (any(zeros)) zeros,
                                               need_moves = FALSE))
    expect_true(ns$network_model(model), label = nm)
    e <- model$expected
    for (k in seq_along(statistics)) {
      statistic <- names(statistics)[k]
      lambda <- statistics[[k]]
      label <- sprintf("%s, %s %g", nm, statistic, lambda)
      want <- plain_network(x, zeros, e, statistic, lambda)
      counted <- ns$fiber_size(model, 1e6)
      expect_identical(counted[c("size", "complete", "network")],
                       list(size = as.double(want$size), complete = TRUE, network = TRUE),
                       label = label)
      code <- ns$network_statistic(model, statistic, lambda, want$observed)
      for (law in 0:1) {
        out <- ns$.network_two_way(ns$network_table(model), as.double(e),
                                   ns$network_zeros(model), code, lambda, want$observed,
                                   ns$tie_width(want$observed, statistic), 1e9, law)
        expect_equal(out[[1]], want$p, tolerance = 1e-12, label = paste(label, "law", law))
      }
      run <- ns$run_network(model, statistic, lambda, want$observed, want$size, 1e9)
      plain_law <- ns$merge_law(unique(want$s), as.vector(rowsum(want$w, match(want$s, unique(want$s)),
                                                                reorder = FALSE)), statistic)
      # the network adds the terms of interchangeable rows in another
      # order: values agree within the tie rule, probabilities to rounding
      expect_equal(run$law$value, plain_law$value, tolerance = 1e-13, label = label)
      expect_equal(run$law$probability, plain_law$probability, tolerance = 1e-12, label = label)
      expect_equal(run$p.value, want$p, tolerance = 1e-12, label = label)
    }
  }
})

test_that("without interchangeable rows the network's values are gof_stat's to the bit", {
  # distinct row sums and no zeros: every path adds its terms in cell order
  x <- matrix(c(3, 0, 1, 1, 2, 0, 0, 1, 4, 1, 0, 2), 3)
  e <- outer(rowSums(x), colSums(x)) / sum(x)
  fiber <- enumerate_fiber(x, list(1, 2))
  storage.mode(fiber) <- "double"
  for (statistic in c("pearson", "likelihood-ratio", "neyman", "cressie-read", "probability")) {
    if (statistic == "probability") next  # its rows are all interchangeable
    s <- gof_stat(fiber, e, statistic)
    out <- ns$.network_two_way(matrix(as.integer(x), 3), as.vector(e), integer(12),
                               ns$stat_codes[[statistic]], 2 / 3, s[1], 0, 1e9, 1L)
    n <- out[[4]]
    expect_setequal(out[4 + seq_len(n)], unique(s))
  }
})

test_that("ordered by probability, the network's p-value is fisher.test's", {
  tables <- list(matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4),
                 matrix(c(2, 0, 1, 0, 0, 0, 1, 0, 2, 0, 1, 0, 0, 0, 2,
                          0, 2, 1, 0, 0, 0, 0, 1, 1, 1), 5),
                 matrix(c(8, 2, 5, 1, 3, 9, 0, 4, 6, 2, 7, 3, 1, 5, 2, 6, 4, 2), 3))
  for (x in tables) {
    res <- exact_gof_test(x, statistic = "probability", method = "exact", exact_limit = 1e7)
    expect_match(res$method, "by a network over its columns", fixed = TRUE)
    expect_equal(res$p.value, fisher.test(x, workspace = 2e7)$p.value, tolerance = 1e-9)
  }
})

test_that("a fiber settled by bounds forms its law when summary() and plot() ask for it", {
  x <- matrix(c(2, 0, 1, 0, 0, 0, 1, 0, 2, 0, 1, 0, 0, 0, 2, 0, 2, 1, 0, 0, 0, 0, 1, 1, 1), 5)
  res <- exact_gof_test(x, method = "exact")
  expect_gt(res$n_tables, ns$network_law_tables)
  expect_null(res$law)
  expect_identical(res$exact_by, "network")
  # the law on demand is the full walk's, and its upper tail at the
  # observed value is the p-value the bounds settled
  law <- summary(res)$law
  walked <- res$exact_network
  full <- ns$.network_two_way(walked$x, walked$expected, walked$zeros, walked$code,
                              walked$lambda, walked$observed, ns$tie_width(walked$observed, "pearson"), 1e9,
                              1L)
  n <- full[[4]]
  expect_identical(law, ns$merge_law(full[4 + seq_len(n)], full[4 + n + seq_len(n)], "pearson"))
  expect_equal(sum(law$probability[ns$reaches_observed(law$value, res$statistic, "pearson")]),
               res$p.value,
               tolerance = 1e-12)
  expect_output(print(summary(res)), "law of the statistic: [0-9,]+ distinct values")
  # past its size the law is not formed, and the summary says so
  expect_null(ns$network_law(walked, limit = 10))
  unformed <- res
  unformed$exact_network <- NULL
  expect_output(print(summary(unformed)), "not formed")
  bad <- res
  bad$exact_network$zeros <- 1:3
  expect_r_error(summary(bad), "'exact_network' of the test is not what the network walks")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(res), res)
  expect_identical(plot(unformed), unformed)
  small <- exact_gof_test(matrix(c(3, 1, 0, 2, 1, 2, 2, 0, 1), 3))
  expect_equal(sum(small$law$probability), 1, tolerance = 1e-12)
  expect_identical(names(small$law), c("value", "probability"))
  expect_true(!is.unsorted(small$law$value))
})

test_that("the walk that settles by bounds and laws of the last columns is the full walk's", {
  # fibers of 1e5 to 1e7 tables, too large to enumerate in R, where the
  # walk by bounds meets past values with the laws of the last two columns
  # and bounds nodes exactly by their shortest and longest paths: against
  # the walk of the whole law (which neither bounds nor meets, and is the
  # plain-R enumeration's on small fibers above). The two merge values on
  # the grid at other columns, which moves the sums of probabilities by a
  # few units in 1e12.
  set.seed(292)
  shapes <- list(c(3, 6, 40), c(4, 5, 30), c(2, 8, 60), c(3, 7, 30))
  tables <- lapply(shapes, function(d) matrix(rmultinom(1, d[3], rep(1, d[1] * d[2])), d[1]))
  zeros <- diag(5) == 1
  tables[[5]] <- matrix(c(0, 2, 1, 1, 2, 1, 0, 2, 1, 1, 1, 1, 0, 2, 1, 2, 1, 1, 0, 1, 1, 1, 1, 2, 0),
                        5)
  for (k in seq_along(tables)) {
    x <- tables[[k]]
    z <- if (k == 5) zeros
    model <- ns$resolve_model(x, zeros = z, need_moves = FALSE)
    n <- ns$network_order(model)
    for (statistic in c("pearson", "likelihood-ratio", "cressie-read", "probability")) {
      obs <- gof_stat(as.vector(x), as.vector(model$expected), statistic, 2 / 3)
      code <- ns$network_statistic(model, statistic, 2 / 3, obs)
      p <- vapply(0:1, function(law) {
        out <- ns$.network_two_way(n$x, n$expected, n$zeros, code, 2 / 3, obs,
                                   ns$tie_width(obs, statistic), 1e10, law)
        expect_identical(out[[2]], 0, label = paste(k, statistic, law))
        out[[1]]
      }, numeric(1))
      expect_equal(p[1], p[2], tolerance = 1e-10, label = paste(k, statistic))
    }
  }
})

test_that("the limit bounds the network's work, however many fills a node has", {
  # 8 rows with column sums of 40: the first node alone has 6e7 fills
  x <- matrix(5L, 8, 8)
  e <- as.double(outer(rowSums(x), colSums(x)) / sum(x))
  cases <- expand.grid(code = c(0L, 1L, 4L), law = 0:1, limit = c(1e4, 1e6))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    # an observed value that the bounds at the first node leave open
    obs <- if (cs$code == 4L) sum(lgamma(x + 1)) + 10 else 10
    out <- ns$.network_two_way(x, e, integer(64), cs$code, 2 / 3, obs, 1e-6, cs$limit, cs$law)
    label <- paste(unlist(cs), collapse = " ")
    expect_identical(out[[2]], 1, label = label)
    # stopped within a few units of work past the limit
    expect_lt(out[[3]], 1.5 * cs$limit, label = label)
  }
  model <- ns$resolve_model(x, need_moves = FALSE)
  expect_identical(ns$run_network(model, "pearson", 2 / 3, 10, 1e40, 100), list(over = "limit"))
  err <- condition_of(ns$fail_network_limit(1e40, 100))
  expect_s3_class(err, "quorvex_exact_limit_error")
  expect_match(conditionMessage(err), "more work in the exact network than 'exact_limit' allows",
               fixed = TRUE)
})

test_that("a network that would hold more than its memory is refused as over it", {
  # X^2 on a sparse 6 x 8 table (5e16 tables): millions of distinct past
  # values at a column pass the bytes the network may hold within 2 s
  set.seed(68)
  x <- matrix(0, 6, 8)
  x[sample(48, 20)] <- rpois(20, 2) + 1
  model <- ns$resolve_model(x, need_moves = FALSE)
  obs <- gof_stat(as.vector(x), as.vector(model$expected), "pearson")
  expect_identical(ns$run_network(model, "pearson", 2 / 3, obs, 5e16, 1e12), list(over = "memory"))
})

test_that("what the network does not take goes to enumeration", {
  x <- matrix(c(3, 1, 0, 2, 1, 2, 2, 0, 1), 3)
  model <- ns$resolve_model(x, need_moves = FALSE)
  # the Cressie-Read limit at lambda = -1 is formed in R
  expect_null(ns$network_statistic(model, "cressie-read", -1, 1))
  expect_identical(ns$network_statistic(model, "cressie-read", 1e-9, 1),
                   ns$stat_codes[["likelihood-ratio"]])
  res <- exact_gof_test(x, statistic = "cressie-read", lambda = -1, method = "exact")
  expect_match(res$method, "by enumeration", fixed = TRUE)
  expect_equal(res$p.value, plain_network(x, array(FALSE, c(3, 3)), model$expected,
                                          "cressie-read", -1)$p, tolerance = 1e-12)
  # a base measure, and three-way tables
  expect_false(ns$network_model(c(model[setdiff(names(model), "weights")],
                                  list(weights = rep(0, 9)))))
  expect_false(ns$network_model(ns$resolve_model(array(1:8, c(2, 2, 2)),
                                                 margins = list(c(1, 2), 3), need_moves = FALSE)))
})

test_that("the network's routines refuse what they cannot take", {
  x <- matrix(1:4, 2)
  refusals <- list(
    list(quote(ns$.network_two_way(x, c(1, 1, 1, 1), integer(4), 5L, 0, 1, 0, 10, 0L)),
         "'statistic' must be a code from 0 to 4, not 5"),
    list(quote(ns$.network_two_way(x, c(1, 1, 1, 1), integer(4), 0L, 0, Inf, 0, 10, 0L)),
         "'observed' must be finite for the network"),
    list(quote(ns$.network_two_way(x, c(1, 1, 1), integer(4), 0L, 0, 1, 0, 10, 0L)),
         "'expected' must have one value per cell of 'table' (4), not 3"),
    list(quote(ns$.count_two_way(x, integer(3), 10)),
         "'zeros' must have one value per cell of 'table' (4), not 3"),
    list(quote(ns$.count_two_way(x, c(1L, 0L, 0L, 0L), 10)),
         "a structural zero of 'table' holds a count"),
    list(quote(ns$.count_two_way(matrix(c(1L, -1L, 0L, 0L), 2), integer(4), 10)),
         "'table' must hold counts >= 0"),
    # a network that would hold more values at once than its memory allows
    list(quote(ns$fail_network_limit(5e16, 1e8, "memory")),
         paste0("the 50,000,000,000,000,000 tables that share the margins of 'x' need more ",
                "memory than the exact network may hold (160 MB for the values of the ",
                "statistic at its nodes, the bounds of its nodes and the laws of their ",
                "completions): sample them with method = \"auto\"")),
    # refused before a column sum passes the int range (undefined
    # behaviour, which the sanitizers' run of this file stops at)
    list(quote(ns$.count_two_way(matrix(.Machine$integer.max, 2, 2), integer(4), 10)),
         "the total of 'table' exceeds 2147483647")
  )
  for (r in refusals) {
    cnd <- condition_of(eval(r[[1]]))
    expect_s3_class(cnd, "error")
    expect_identical(conditionMessage(cnd), r[[2]], label = deparse(r[[1]]))
  }
})

test_that("a total near the int range is counted, and refused by the network, without memory per unit of it", {
  # the count tabulates log-factorials up to a bound and computes the rest;
  # the network's table of terms (cells times counts) would take 17 GB here
  one <- matrix(.Machine$integer.max, 1, 1)
  expect_identical(ns$.count_two_way(one, 0L, 10), c(1, 1, 0))
  expect_identical(ns$.count_two_way(matrix(c(5000000L, 1L, 0L, 1L), 2), integer(4), 1e8)[1:2],
                   c(2, 1))
  out <- ns$.network_two_way(one, as.double(one), 0L, 0L, 0, 0, 1e-7, 1e6, 0L)
  expect_identical(out[2], 2)
})

# A plain-R count of the tables y >= 0 with A y = A x: every table with
# cells bounded by the margins they belong to.
plain_count <- function(x, A) {
  b <- A %*% x
  caps <- vapply(seq_along(x), function(j) {
    rows <- which(A[, j] > 0)
    min(b[rows] %/% A[rows, j])
  }, numeric(1))
  grid <- as.matrix(expand.grid(lapply(caps, function(k) 0:k)))
  sum(colSums(abs(A %*% t(grid) - as.vector(b))) == 0)
}

test_that("the memoised count of random designs is the plain-R count", {
  # small random designs of 0/1 (the border of the memo's keys) and of
  # 0/1/2 (a margin whose last cell must divide what it still needs)
  set.seed(29)
  for (top in c(1L, 2L)) {
    for (k in 1:60) {
      n <- sample(3:6, 1)
      m <- sample(2:4, 1)
      A <- matrix(sample(0:top, m * n, replace = TRUE, prob = c(0.5, rep(0.5 / top, top))), m, n)
      A[, colSums(A) == 0] <- 1L
      storage.mode(A) <- "integer"
      x <- sample(0:3, n, replace = TRUE)
      want <- plain_count(x, A)
      got <- ns$.count_tables(as.integer(x), A, 1e9, 1e9)
      expect_identical(got, c(want, 1), label = paste(c(top, x, A), collapse = " "))
    }
  }
})

test_that("the columns are put in order()'s order, ties in their place", {
  cases <- list(numeric(), 3, c(2, 2, 2), c(4, 13, 43, 36), c(5, 1, 5, 1, 0, 5),
                as.double(c(3:1, 3:1, 0, 7, 7, 2, 2, 9, 1, 1, 4, 4)),
                as.double(rep(c(2, 1), 9)))  # past 16 values order() itself
  for (v in cases) expect_identical(ns$increasing_order(v), order(v), label = deparse(v))
})
