# The shortcuts of a test's fixed cost against the general code they
# stand in for, bit for bit: facts of a model's shape kept for the session,
# two-way fits and margins from row and column sums, the data name of a
# plain argument.

q <- asNamespace("quorvex")

test_that("facts kept per shape are the facts found afresh, storage mode included", {
  shapes <- list(
    two_way = list(k = 2L, margins = list(1L, 2L)),
    two_way_double = list(k = 2L, margins = list(1, 2)),
    swapped = list(k = 2L, margins = list(2L, 1L)),
    strata = list(k = 3L, margins = list(c(1L, 3L), c(2L, 3L))),
    chain = list(k = 4L, margins = list(c(1L, 2L), c(2L, 3L), c(3L, 4L))),
    no_three_way = list(k = 3L, margins = list(c(1L, 2L), c(1L, 3L), c(2L, 3L))),
    absent = list(k = 3L, margins = list(c(1L, 2L))))
  # twice round, so that both the last shape and the kept ones are read,
  # and a NULL fact (no junction tree, no plan) is kept as NULL
  for (round in 1:2) for (nm in names(shapes)) {
    s <- shapes[[nm]]
    expect_identical(q$decomposable_splits(s$k, s$margins), q$find_splits(s$k, s$margins),
                     label = nm)
    expect_identical(q$direct_plan(s$k, s$margins), q$find_plan(s$k, s$margins), label = nm)
    d <- seq_len(s$k) + 1L
    expect_identical(q$hierarchy_df(d, s$margins), q$find_hierarchy_df(d, s$margins),
                     label = nm)
  }
  expect_null(q$decomposable_splits(3L, list(c(1L, 2L), c(1L, 3L), c(2L, 3L))))
  # a margin of doubles gives splits of doubles, not the integer ones kept
  expect_type(q$decomposable_splits(2L, list(1, 2))[[1]]$rows, "double")
  expect_type(q$decomposable_splits(2L, list(1L, 2L))[[1]]$rows, "integer")
  # dimensions past the largest code point take the other key
  big <- c(2e6, 3)
  expect_identical(q$hierarchy_df(big, list(1L, 2L)), q$find_hierarchy_df(big, list(1L, 2L)))
  expect_identical(q$hierarchy_df(c(4, 3), list(1L, 2L)), 6)
})

test_that("the two-way fit is the general fit of the margins, bit for bit", {
  general <- function(x) {
    d <- dim(x)
    part <- function(m) {
      g <- q$margin_groups(d, m)
      as.vector(rowsum(as.double(x), g, reorder = TRUE))[g]
    }
    fill <- rep(TRUE, length(x))
    for (m in 1:2) {
      g <- q$margin_groups(d, m)
      fill <- fill & (as.vector(rowsum(as.double(x), g, reorder = TRUE)) > 0)[g]
    }
    list(expected = part(1) * part(2) / sum(x), fill = fill)
  }
  tables <- list(
    job = matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4),
    integer = matrix(c(3L, 1L, 2L, 6L, 2L, 5L), 2),
    empty_row_and_column = matrix(c(0, 0, 0, 4, 0, 7, 1, 0, 2), 3),
    # products r c past 2^53, rounded once either way
    large = matrix(c(2^30, 3, 5, 2^30 - 7), 2),
    named = table(c("a", "b", "a", "c"), c("u", "u", "v", "v")))
  for (nm in names(tables)) {
    x <- tables[[nm]]
    fit <- q$two_way_fit(x, dim(x))
    ref <- general(x)
    expect_identical(fit$expected, ref$expected, label = nm)
    expect_identical(fit$fill, ref$fill, label = nm)
    expect_identical(q$fillable_cells(dim(x), list(1L, 2L), x), ref$fill, label = nm)
    expect_identical(q$fitted_counts(x, dim(x), list(2L, 1L),
                                     q$decomposable_splits(2L, list(2L, 1L))),
                     ref$expected, label = nm)
    for (m in 1:2)
      expect_identical(q$observed_margin(x, m),
                       matrix(as.integer(rowsum(as.double(x), q$margin_groups(dim(x), m),
                                                reorder = TRUE)), ncol = 1), label = nm)
  }
})

test_that("the data name of an argument is deparse1()'s", {
  exprs <- list(quote(x), quote(job.table), quote(`my table`), quote(`if`), quote(`TRUE`),
                quote(`_x`), quote(`..1`), quote(x[1:2, ]), quote(matrix(1:4, 2)))
  for (e in exprs) expect_identical(q$data_name_of(e), deparse1(e))
})
