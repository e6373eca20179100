# log_uprob(): -sum(lgamma(x + 1)) per table, and refused input.

test_that("one value per table, in any shape", {
  cases <- list(
    vector = list(x = c(0, 1, 2, 3), want = -log(12)),
    table_object = list(x = as.table(matrix(c(0, 1, 2, 3), 2)), want = -log(12)),
    array_3d = list(x = array(c(0, 1, 2, 3), c(1, 2, 2)), want = -log(12)),
    columns = list(x = cbind(c(0, 1, 2), c(3, 0, 0)), want = c(-log(2), -log(6))),
    fractional = list(x = 0.5, want = -lgamma(1.5)),
    no_columns = list(x = matrix(0, 3, 0), want = numeric(0))
  )
  for (nm in names(cases)) with(cases[[nm]], {
    expect_equal(log_uprob(x), want, label = nm)
  })
  expect_identical(log_uprob(cbind(c(0, 1, 2), c(3, 0, 0))),
                   quorvex:::.uprobs(cbind(c(0, 1, 2), c(3, 0, 0))))
  expect_identical(names(log_uprob(cbind(p = 1:2, q = 3:4))), c("p", "q"))
  # zeros and ones give a negative zero
  expect_identical(1 / log_uprob(c(0, 1, 1, 0)), -Inf)
})

test_that("bad tables are refused in R, naming the argument", {
  refused <- list(
    list(quote(log_uprob("a")), "'tables' must be numeric"),
    list(quote(log_uprob(c(1, NA))), "'tables' must not contain NA"),
    list(quote(log_uprob(c(1, -1))), "'tables' must not be negative"),
    list(quote(log_uprob(c(1, Inf))), "'tables' must be finite")
  )
  for (r in refused) {
    expect_r_error(eval(r[[1]]), r[[2]], label = deparse(r[[1]]))
  }
})
