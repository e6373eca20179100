# walk_tables(): what it asks of the native walk, what it returns, its
# methods and refused input.

x22 <- matrix(c(3, 1, 2, 6), 2)

test_that("the walk object holds the stored tables and what was asked", {
  set.seed(11)
  w <- walk_tables(x22, independence_moves(2, 2), iter = 40, thin = 3, burn = 5)
  expect_s3_class(w, "quorvex_walk")
  expect_type(w$tables, "integer")
  expect_identical(dim(w$tables), c(4L, 40L))
  expect_true(w$accept_prob >= 0 && w$accept_prob <= 1)
  expect_identical(w$start, matrix(c(3L, 1L, 2L, 6L), 2))
  expect_identical(w$moves, independence_moves(2, 2))
  expect_identical(w[c("iter", "thin", "burn", "symmetric")],
                   list(iter = 40L, thin = 3L, burn = 5L, symmetric = TRUE))
  # the swaps keep both margins of every stored table
  for (k in seq_len(40)) {
    t <- matrix(w$tables[, k], 2)
    expect_equal(c(rowSums(t), colSums(t)), c(5, 7, 4, 8))
  }
})

test_that("burn-in is a first walk whose last table starts the stored one", {
  metropolis <- quorvex:::.metropolis
  moves <- independence_moves(3, 2)
  both <- cbind(moves, -moves)
  start <- c(2L, 0L, 3L, 1L, 4L, 2L)
  set.seed(5)
  w <- walk_tables(start, moves, iter = 25, thin = 2, burn = 7)
  set.seed(5)
  first <- metropolis(start, both, 1L, 7L)
  second <- metropolis(first$steps[, 1], both, 25L, 2L)
  expect_identical(w$tables, second$steps)
  expect_identical(w$accept_prob, second$acceptProb)
  # without burn-in there is one call, from the start itself
  set.seed(5)
  w0 <- walk_tables(start, moves, iter = 25, thin = 2)
  set.seed(5)
  expect_identical(w0$tables, metropolis(start, both, 25L, 2L)$steps)
  set.seed(5)
  w1 <- walk_tables(start, moves, iter = 25, thin = 2, symmetric = FALSE)
  set.seed(5)
  expect_identical(w1$tables, metropolis(start, moves, 25L, 2L)$steps)
})

test_that("negated moves let a one-signed basis go back", {
  start <- c(1, 1)
  move <- c(1, -1)
  set.seed(3)
  one_way <- walk_tables(start, move, iter = 200, symmetric = FALSE)
  set.seed(3)
  two_way <- walk_tables(start, move, iter = 200)
  seen <- function(w) sort(unique(w$tables[1, ]))
  expect_false(0L %in% seen(one_way))
  expect_identical(seen(two_way), 0:2)
  # and the stored tables settle on 1 / x! weights: 1/2, 1, 1/2 over x1 = 0, 1, 2
  set.seed(4)
  long <- walk_tables(start, move, iter = 20000)
  expect_equal(as.vector(table(long$tables[1, ])) / 20000, c(0.25, 0.5, 0.25),
               tolerance = 0.05)
})

test_that("the same seed gives the same walk, and the start is untouched", {
  start <- c(2L, 1L, 0L, 3L)
  run <- function() {
    set.seed(99)
    walk_tables(start, independence_moves(2, 2), iter = 30, thin = 4, burn = 3)
  }
  expect_identical(run(), run())
  expect_identical(start, c(2L, 1L, 0L, 3L))
  # the start may be an object of class "table"; its shape is kept
  tab <- as.table(matrix(c(2L, 1L, 0L, 3L), 2))
  set.seed(99)
  wt <- walk_tables(tab, independence_moves(2, 2), iter = 30, thin = 4, burn = 3)
  expect_identical(unname(wt$tables), run()$tables)
  expect_identical(dim(wt$start), c(2L, 2L))
  # the stored tables' rows are named after the table's cells
  expect_identical(rownames(wt$tables), c("A:A", "B:A", "A:B", "B:B"))
})

test_that("print, summary and plot run and report the walk", {
  set.seed(2)
  w <- walk_tables(x22, independence_moves(2, 2), iter = 300, burn = 10)
  expect_output(print(w), "Metropolis walk over tables of 4 cells \\(2 x 2\\)")
  expect_output(print(w), "1 move and its negation; 300 stored tables, thin 1, burn 10")
  s <- summary(w)
  expect_s3_class(s, "summary.quorvex_walk")
  expect_identical(s$distinct, nrow(unique(t(w$tables))))
  distinct <- quorvex:::count_distinct
  expect_identical(distinct(cbind(c(1L, 2L), c(2L, 1L), c(1L, 2L), c(1L, 3L))), 3L)
  expect_identical(distinct(matrix(5L, 3, 1)), 1L)
  expect_lte(s$distinct, 5L)
  expect_identical(dim(s$cell_means), c(2L, 2L))
  expect_equal(sum(s$cell_means), 12)
  expect_equal(unname(s$log_uprob[c(1, 5)]), range(log_uprob(w$tables)))
  expect_true(is.finite(s$ess) && s$ess > 0)
  expect_output(print(s), "distinct stored tables")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(w), log_uprob(w$tables))
  e <- outer(rowSums(x22), colSums(x22)) / sum(x22)
  expect_identical(plot(w, "pearson", expected = e), gof_stat(w$tables, e))
  expect_identical(plot(w, "likelihood-ratio", expected = e, main = "G2"),
                   gof_stat(w$tables, e, "likelihood-ratio"))
  expect_error(plot(w, "pearson"), "'expected' is needed to draw 'pearson'")
})

test_that("bad input is refused in R, naming the argument", {
  m <- independence_moves(2, 2)
  big <- .Machine$integer.max
  refused <- list(
    list(quote(walk_tables(c(1.5, 1, 1, 1), m, 5)), "'start' must hold whole counts"),
    list(quote(walk_tables(c(-1, 1, 1, 1), m, 5)), "'start' must not be negative"),
    list(quote(walk_tables(c(NA, 1, 1, 1), m, 5)), "'start' must not contain NA"),
    list(quote(walk_tables(c("1", "1", "1", "1"), m, 5)), "'start' must be numeric"),
    list(quote(walk_tables(c(2^31, 1, 1, 1), m, 5)), sprintf("'start' must not exceed %d", big)),
    list(quote(walk_tables(integer(0), m, 5)), "'start' must have at least one cell"),
    list(quote(walk_tables(1:4, independence_moves(2, 3), 5)),
         "'moves' must have one row per cell of 'start' (4), not 6"),
    list(quote(walk_tables(1:4, m[, 0], 5)), "'moves' must hold at least one move"),
    list(quote(walk_tables(1:4, m * NA, 5)), "'moves' must not contain NA"),
    list(quote(walk_tables(1:4, m / 2, 5)),
         "'moves' must hold whole numbers within the integer range"),
    list(quote(walk_tables(1:4, m * 2^31, 5)),
         "'moves' must hold whole numbers within the integer range"),
    list(quote(walk_tables(1:4, "m", 5)), "'moves' must be numeric"),
    list(quote(walk_tables(1:4, m, 0)), sprintf("'iter' must be one whole number from 1 to %d", big)),
    list(quote(walk_tables(1:4, m, 2.5)), sprintf("'iter' must be one whole number from 1 to %d", big)),
    list(quote(walk_tables(1:4, m, 5, thin = 0)), sprintf("'thin' must be one whole number from 1 to %d", big)),
    list(quote(walk_tables(1:4, m, 5, thin = NA)), sprintf("'thin' must be one whole number from 1 to %d", big)),
    list(quote(walk_tables(1:4, m, 5, burn = -1)), sprintf("'burn' must be one whole number from 0 to %d", big)),
    list(quote(walk_tables(1:4, m, 5, symmetric = NA)), "'symmetric' must be TRUE or FALSE"),
    list(quote(walk_tables(1:4, m, 2^29)),
         sprintf("'iter' * the number of cells must not exceed %d", big))
  )
  for (r in refused) {
    expect_r_error(eval(r[[1]]), r[[2]], label = deparse(r[[1]]))
  }
  # a count at the edge of the integer range is walked; a proposal past it
  # is refused
  set.seed(1)
  w <- walk_tables(c(big, 0), c(1, 1), 20, symmetric = FALSE)
  expect_identical(w$tables, matrix(c(big, 0L), 2, 20))
  expect_identical(w$accept_prob, 0)
})
