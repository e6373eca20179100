# gof_stat(): shapes of the batch, the choice of worker, and refused input.

test_that("the batch may be a matrix of columns or one table in any shape", {
  x <- matrix(c(3, 1, 2, 6), 2)
  e <- outer(rowSums(x), colSums(x)) / sum(x)
  one <- x2s_ref(as.vector(x), as.vector(e))
  shapes <- list(
    vector = as.vector(x),
    two_way_matrix = x,
    table_object = as.table(x),
    array_3d = array(x, c(2, 1, 2)),
    integer_matrix_beside_fit = matrix(as.integer(x), 2)
  )
  for (nm in names(shapes)) {
    if (nm != "array_3d") expect_identical(gof_stat(shapes[[nm]], e), one, label = nm)
    expect_identical(gof_stat(shapes[[nm]], as.vector(e)), one, label = nm)
  }
  # expected counts with dimensions must be laid out as the table is
  expect_error(gof_stat(shapes$array_3d, e), "'expected' must have the shape of 'tables' \\(2 x 1 x 2\\), not 2 x 2")
  tables <- cbind(a = c(3, 1, 2, 6), b = c(4, 0, 1, 7), c = c(2, 2, 3, 5))
  want <- x2s_ref(tables, as.vector(e))
  names(want) <- c("a", "b", "c")
  expect_identical(gof_stat(tables, e), want)
  expect_identical(gof_stat(unname(tables), e), unname(want))
  expect_identical(gof_stat(tables[, 0, drop = FALSE], e), numeric(0))
})

test_that("each statistic calls its own worker; Cressie-Read at 0 is G^2", {
  tables <- cbind(c(2, 0, 5, 1), c(1, 1, 3, 3), c(0, 4, 2, 2))
  e <- c(1, 1.5, 3.25, 2.25)
  ns <- asNamespace("quorvex")
  expect_identical(gof_stat(tables, e), ns$.x2s(tables, e))
  expect_identical(gof_stat(tables, e, "pearson"), ns$.x2s(tables, e))
  expect_identical(gof_stat(tables, e, "likelihood-ratio"), ns$.g2s(tables, e))
  expect_identical(gof_stat(tables, e, "neyman"), ns$.nms(tables, e))
  expect_identical(gof_stat(tables, e, "cressie-read"), ns$.crs(tables, e, 2/3))
  expect_identical(gof_stat(tables, e, "cressie-read", lambda = -0.5),
                   ns$.crs(tables, e, -0.5))
  expect_identical(gof_stat(tables, e, "cressie-read", lambda = 0),
                   ns$.g2s(tables, e))
  expect_identical(gof_stat(tables, e, "cressie-read", 0),
                   gof_stat(tables, e, "likelihood-ratio"))
  # close to 0 the power divergence tends to G^2
  expect_equal(gof_stat(tables, e, "cressie-read", 1e-6),
               gof_stat(tables, e, "likelihood-ratio"), tolerance = 1e-5)
  expect_equal(gof_stat(tables, e, "cressie-read", 1), gof_stat(tables, e))
})

test_that("worked values of the family on one two-cell table", {
  x <- c(2, 0)
  e <- c(1, 1)
  expect_equal(gof_stat(x, e), 2)
  expect_equal(gof_stat(x, e, "likelihood-ratio"), 4 * log(2))
  expect_equal(gof_stat(x, e, "neyman"), 0.5)
  expect_equal(gof_stat(x, e, "cressie-read", 1), 2)
  expect_equal(gof_stat(x, e, "cressie-read", 2), 2)
  expect_equal(gof_stat(x, e, "cressie-read", -0.5), -8 * 2 * (2^-0.5 - 1))
})

test_that("a zero expected count is allowed where every table is zero", {
  tables <- cbind(c(2, 0, 3), c(1, 0, 4))
  e <- c(1.5, 0, 3.5)
  for (s in c("pearson", "likelihood-ratio", "neyman", "cressie-read")) {
    expect_identical(gof_stat(tables, e, s), gof_stat(tables[-2, ], e[-2], s),
                     label = s)
  }
  # Neyman divides by the observed count: a positive count may meet e = 0
  expect_equal(gof_stat(c(2, 3), c(5, 0), "neyman"), 4.5 + 3)
})

test_that("bad input is refused in R, naming the argument", {
  e <- c(1, 2, 3)
  refused <- list(
    list(quote(gof_stat(c("1", "2", "3"), e)), "'tables' must be numeric"),
    list(quote(gof_stat(data.frame(a = 1:3), e)), "'tables' must be numeric"),
    list(quote(gof_stat(c(1, NA, 3), e)), "'tables' must not contain NA"),
    list(quote(gof_stat(c(1, NaN, 3), e)), "'tables' must not contain NA"),
    list(quote(gof_stat(c(1, Inf, 3), e)), "'tables' must be finite"),
    list(quote(gof_stat(c(1, -1, 3), e)), "'tables' must not be negative"),
    list(quote(gof_stat(c(1, 2), e)),
         "'expected' must have one value per cell of a table (2), not 3"),
    list(quote(gof_stat(diag(4), e)),
         "'expected' must have one value per cell of a table (4), not 3"),
    list(quote(gof_stat(1:3, NULL)), "'expected' must be numeric"),
    list(quote(gof_stat(1:3, c("1", "2", "3"))), "'expected' must be numeric"),
    list(quote(gof_stat(1:3, c(1, NA, 3))), "'expected' must not contain NA"),
    list(quote(gof_stat(1:3, c(1, Inf, 3))), "'expected' must be finite"),
    list(quote(gof_stat(1:3, c(1, -2, 3), "neyman")), "'expected' must not be negative"),
    list(quote(gof_stat(1:3, c(1, 0, 3))),
         "'expected' is 0 in a cell where 'tables' has a positive count"),
    list(quote(gof_stat(1:3, c(1, 0, 3), "likelihood-ratio")),
         "'expected' is 0 in a cell where 'tables' has a positive count"),
    list(quote(gof_stat(1:3, e, "cressie-read", NA)), "'lambda' must be one finite number"),
    list(quote(gof_stat(1:3, e, "cressie-read", Inf)), "'lambda' must be one finite number"),
    list(quote(gof_stat(1:3, e, "cressie-read", c(1, 2))), "'lambda' must be one finite number"),
    list(quote(gof_stat(1:3, e, "cressie-read", "1")), "'lambda' must be one finite number")
  )
  for (r in refused) {
    expect_r_error(eval(r[[1]]), r[[2]], label = deparse(r[[1]]))
  }
  expect_error(gof_stat(1:3, e, "chi"), "'statistic' must be one of .*, not \"chi\"")
  # lambda is only read by the Cressie-Read statistic
  expect_identical(gof_stat(1:3, e, "pearson", lambda = -1), gof_stat(1:3, e))
})

test_that("every fault of the counts is found wherever it lies, first fault first", {
  # A clean block far from the fault keeps the fast path honest: the fault
  # sits in the middle of a long batch, in the lead kept for the cache, at
  # the very end, and in a short tail.
  n <- 2^20 + 3000
  cases <- list(
    list(at = 5, v = NA, msg = "'tables' must not contain NA"),
    list(at = 2^20 - 1, v = NaN, msg = "'tables' must not contain NA"),
    list(at = n, v = Inf, msg = "'tables' must be finite"),
    list(at = n - 1, v = -Inf, msg = "'tables' must be finite"),
    list(at = 2^20 + 7, v = -1e-300, msg = "'tables' must not be negative")
  )
  x <- rep(3, n)
  for (k in cases) {
    y <- x
    y[k$at] <- k$v
    expect_r_error(log_uprob(matrix(y, 1)), k$msg, label = k$msg)
    expect_r_error(gof_stat(matrix(y, 1), 1), k$msg, label = k$msg)
  }
  # several faults: the first kind in the order of the messages wins
  y <- x
  y[c(10, 2^20 + 500, n)] <- c(-1, Inf, NA)
  expect_r_error(log_uprob(y), "'tables' must not contain NA")
  y[n] <- 1
  expect_r_error(log_uprob(y), "'tables' must be finite")
  # -0 is a count; an integer matrix is checked as its doubles
  expect_identical(log_uprob(c(-0, 1)), log_uprob(c(0, 1)))
  expect_r_error(gof_stat(matrix(c(1L, NA, 3L), 3), 1:3), "'tables' must not contain NA")
  expect_r_error(gof_stat(matrix(c(1L, -2L, 3L), 3), 1:3), "'tables' must not be negative")
})

test_that("whole counts: fractions and values beyond the integer range", {
  scan <- asNamespace("quorvex")$.scan_counts
  cases <- list(
    list(x = c(0, 1, 2^31 - 1), want = c(0, 0, 0, 0, 0)),
    list(x = c(1, 2.5, 3e9), want = c(0, 0, 0, 2, 3)),
    list(x = c(1e300, 2^31, 0.5), want = c(0, 0, 0, 3, 1)),
    list(x = c(2^31 + 0.5, 1), want = c(0, 0, 0, 1, 0)),
    list(x = c(NaN, -1, Inf, 0.5, 3e9, NA), want = c(1, 3, 2, 4, 5)),
    list(x = numeric(0), want = c(0, 0, 0, 0, 0))
  )
  for (k in cases) {
    long <- c(rep(7, 5000), k$x, rep(7, 3))
    expect_identical(scan(long, TRUE), ifelse(k$want > 0, k$want + 5000, 0),
                     label = deparse(k$x))
  }
  # without `whole` only the first three kinds are looked for
  expect_identical(scan(c(0.5, 3e9, -1), FALSE), c(0, 0, 3, 0, 0))
  start <- matrix(c(1, 2, 3, 4), 2)
  moves <- independence_moves(2, 2)
  expect_r_error(walk_tables(start + 0.5, moves, 1), "'start' must hold whole counts")
  expect_r_error(walk_tables(start * 1e9, moves, 1),
                 sprintf("'start' must not exceed %d", .Machine$integer.max))
})

test_that("a double or integer matrix reaches the native routine without a copy", {
  skip_if_not(capabilities("profmem"))
  xd <- cbind(a = c(2, 0, 5, 1), b = c(1, 1, 3, 3), c = c(0, 4, 2, 2))
  xi <- xd
  storage.mode(xi) <- "integer"
  e <- c(1, 1.5, 3.25, 2.25)
  calls <- list(quote(gof_stat(x, e)), quote(gof_stat(x, e, "likelihood-ratio")),
                quote(gof_stat(x, e, "neyman")), quote(gof_stat(x, e, "cressie-read")),
                quote(log_uprob(x)))
  for (call in calls) {
    values <- lapply(list(xd, xi), function(x) {
      tracemem(x)
      copies <- utils::capture.output(value <- eval(call))
      untracemem(x)
      expect_identical(copies, character(0), label = deparse(call))
      value
    })
    expect_identical(names(values[[1]]), c("a", "b", "c"))
    # integer counts give the values of the same counts as doubles
    expect_identical(values[[2]], values[[1]], label = deparse(call))
  }
})

test_that("integer counts are checked as doubles are", {
  e <- c(1, 1.5, 3.25, 2.25)
  cases <- list(
    list(x = matrix(c(1L, NA, 2L, 3L), 4), msg = "'tables' must not contain NA"),
    list(x = matrix(c(1L, -2L, 2L, 3L), 4), msg = "'tables' must not be negative"),
    # a fault in a cell whose expected count is 0 comes before the rule
    list(x = matrix(c(1L, NA, 2L, 3L), 4), e = c(1, 0, 1, 1),
         msg = "'tables' must not contain NA"),
    list(x = matrix(c(1, -1, 2, 3), 4), e = c(1, 0, 1, 1), msg = "'tables' must not be negative"))
  for (k in cases) {
    expect_r_error(gof_stat(k$x, if (is.null(k$e)) e else k$e), k$msg, label = k$msg)
    expect_r_error(log_uprob(k$x), k$msg, label = k$msg)
  }
})

test_that("the zero-expected rule reads only the zero rows", {
  tables <- cbind(c(2, 0, 3, 1), c(1, 0, 4, 0))
  expect_identical(gof_stat(tables, c(1.5, 0, 3.5, 0.5), "pearson"),
                   x2s_ref(tables, c(1.5, 0, 3.5, 0.5)))
  tables[2, 2] <- 1
  expect_r_error(gof_stat(tables, c(1.5, 0, 3.5, 0.5)),
                 "'expected' is 0 in a cell where 'tables' has a positive count")
  expect_identical(gof_stat(tables, c(1.5, 0, 3.5, 0.5), "neyman"),
                   asNamespace("quorvex")$.nms(tables, c(1.5, 0, 3.5, 0.5)))
})

test_that("Cressie-Read near 0 and -1 takes the limit form where the formula fails", {
  x <- matrix(c(3, 1, 2, 6), 2)
  e <- outer(rowSums(x), colSums(x)) / sum(x)
  g2 <- gof_stat(x, e, "likelihood-ratio")
  mlr <- 2 * (log(e[1] / x[1]) * e[1] + log(e[2] / x[2]) * e[2] + log(e[3] / x[3]) * e[3] +
                log(e[4] / x[4]) * e[4])
  # the values the formula gave: 0, NaN, -4 and 1.33 where the limits are
  # 2.80 and 3.05
  near <- list(list(l = 1e-300, want = g2), list(l = 1e-320, want = g2),
               list(l = -1e-9, want = g2), list(l = 0, want = g2),
               list(l = -1 + 2^-52, want = mlr), list(l = -1 + 1e-15, want = mlr),
               list(l = -1, want = mlr), list(l = -1 - 1e-9, want = mlr))
  for (k in near) {
    expect_identical(gof_stat(x, e, "cressie-read", k$l), k$want, label = format(k$l))
  }
  expect_equal(mlr, 3.054671, tolerance = 1e-6)
  # just outside the width the formula is used, and agrees with the limit
  # to the precision the error analysis promises
  w <- 2^-26
  for (l in c(2 * w, -2 * w)) {
    v <- gof_stat(x, e, "cressie-read", l)
    expect_identical(v, asNamespace("quorvex")$.crs(matrix(x), as.vector(e), l))
    expect_equal(v, g2, tolerance = 1e-6)
  }
  for (l in c(-1 + 2 * w, -1 - 2 * w)) {
    expect_equal(gof_stat(x, e, "cressie-read", l), mlr, tolerance = 1e-6)
  }
  # a zero count where a count is expected: the limit at -1 is infinite,
  # and a batch keeps one value per column
  tables <- cbind(c(3, 1, 2, 6), c(4, 0, 0, 8), c(2, 2, 3, 5))
  v <- gof_stat(tables, e, "cressie-read", -1)
  expect_identical(v[2], Inf)
  expect_identical(v[1], mlr)
  expect_true(is.finite(v[3]))
  # tables whose total is not the expected total have no limit at -1
  expect_error(gof_stat(c(3, 1, 2, 7), e, "cressie-read", -1),
               "'lambda' is within 1.49e-08 of -1", fixed = TRUE)
  expect_identical(gof_stat(c(3, 1, 2, 7), e, "cressie-read", -0.5),
                   asNamespace("quorvex")$.crs(matrix(c(3, 1, 2, 7)), as.vector(e), -0.5))
})

test_that("the quick path of gof_stat() gives the checked path's values and errors", {
  e <- c(2, 1.5, 0.5, 3)
  x <- cbind(c(1, 2, 0, 4), c(3, 0, 1, 3))
  xi <- x
  storage.mode(xi) <- "integer"
  slow <- gof_stat(x, e, statistic = "pearson")  # a statistic named: the checked path
  expect_identical(gof_stat(x, e), slow)
  expect_identical(gof_stat(xi, e), slow)
  expect_identical(gof_stat(x, e), x2s_ref(x, e))
  # what the quick path leaves to the checks: each fails or passes as there
  z <- c(2, 0, 0.5, 3)
  expect_identical(gof_stat(cbind(c(1, 0, 0, 4)), z), gof_stat(cbind(c(1, 0, 0, 4)), z, "pearson"))
  expect_error(gof_stat(x, z), "'expected' is 0 in a cell where 'tables' has a positive count")
  expect_error(gof_stat(x, c(2, NA, 1, 1)), "'expected'")
  expect_error(gof_stat(x, c(2, Inf, 1, 1)), "'expected'")
  expect_error(gof_stat(cbind(c(1, -1, 0, 4)), e), "'tables'")
  expect_error(gof_stat(cbind(c(1, NA, 0, 4)), e), "'tables'")
})

test_that("the statistics leave R's generator alone", {
  local_generator_state()
  if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv())
  e <- c(1, 2, 3, 4)
  expect_identical(gof_stat(matrix(c(1, 2, 3, 4), 4), e), 0)
  expect_identical(gof_stat(matrix(c(1L, 2L, 3L, 4L, 0L, 0L, 0L, 0L), 4), e), c(0, 10))
  # no state was made, so none was loaded or stored
  expect_false(exists(".Random.seed", globalenv()))
  set.seed(8)
  seed <- .Random.seed
  gof_stat(matrix(c(1, 2, 3, 4), 4), e, "likelihood-ratio")
  expect_identical(.Random.seed, seed)
})
