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
    list(quote(gof_stat(1:3, e, "cressie-read", -1)), "'lambda' must not be -1"),
    list(quote(gof_stat(1:3, e, "cressie-read", NA)), "'lambda' must be one finite number"),
    list(quote(gof_stat(1:3, e, "cressie-read", Inf)), "'lambda' must be one finite number"),
    list(quote(gof_stat(1:3, e, "cressie-read", c(1, 2))), "'lambda' must be one finite number"),
    list(quote(gof_stat(1:3, e, "cressie-read", "1")), "'lambda' must be one finite number")
  )
  for (r in refused) {
    expect_r_error(eval(r[[1]]), r[[2]], label = deparse(r[[1]]))
  }
  expect_error(gof_stat(1:3, e, "chisq"), "'statistic' must be one of .*, not \"chisq\"")
  # lambda is only read by the Cressie-Read statistic
  expect_identical(gof_stat(1:3, e, "pearson", lambda = -1), gof_stat(1:3, e))
})
