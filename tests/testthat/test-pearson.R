# Pearson's X^2 per column, against a plain loop that adds in cell order.

x2s <- quorvex:::.x2s

cases <- list(
  worked        = list(x = cbind(c(1, 5, 3), c(2, 2, 2)), e = c(2, 0, 2), want = c(1, 0)),
  one_cell      = list(x = matrix(4, 1, 1), e = 2, want = 2),
  integer       = list(x = matrix(1:6, 3), e = c(2, 2, 2), want = c(1, 14.5)),
  no_cols       = list(x = matrix(0, 3, 0), e = c(1, 1, 1), want = numeric(0)),
  no_rows       = list(x = matrix(0, 0, 3), e = numeric(), want = c(0, 0, 0)),
  none_positive = list(x = cbind(c(1, 2), c(3, 4)), e = c(0, -1), want = c(0, 0)),
  skipped_e     = list(x = cbind(c(9, 9, 9, 9, 1)), e = c(0, -2, NA, NaN, 2), want = 0.5),
  observed_zero = list(x = cbind(c(0, 0)), e = c(3, 0.25), want = 3.25),
  negative_frac = list(x = cbind(c(-1.5, 0.5)), e = c(1, 2), want = 6.25 + 1.125),
  observed_na   = list(x = cbind(c(NA, 1), c(1, 1)), e = c(1, 1), want = c(NA, 0)),
  observed_nan  = list(x = cbind(c(NaN, 1), c(1, 1)), e = c(1, 1), want = c(NaN, 0)),
  na_at_skipped = list(x = cbind(c(NA, NaN, 2)), e = c(0, -1, 1), want = 1),
  long_expected = list(x = cbind(c(1, 1)), e = c(1, 1, -5, NA), want = 0),
  infinite      = list(x = cbind(c(Inf, 1), c(1, 1)), e = c(1, Inf), want = c(NaN, NaN))
)
for (nm in names(cases)) test_that(paste("X2 per column:", nm), {
  with(cases[[nm]], {
    expect_identical(x2s(x, e), want)
    expect_identical(x2s(x, e), x2s_ref(x, e))
  })
})

test_that("the result carries no attributes", {
  x <- matrix(1:4, 2, dimnames = list(c("r1", "r2"), c("t1", "t2")))
  v <- x2s(x, c(1, 1))
  expect_null(attributes(v))
  expect_identical(v, c(1, 13))
})

test_that("X2 matches the reference bit for bit on random data", {
  set.seed(20261222)
  for (k in 1:40) {
    nrow <- sample(0:9, 1)
    ncol <- sample(0:6, 1)
    pool <- c(0, 1, 2, 7, -1, 0.5, 1e-300, 1e300, NA, NaN, Inf, -Inf)
    x <- matrix(ifelse(runif(nrow * ncol) < 0.7, rpois(nrow * ncol, 4),
                       sample(pool, nrow * ncol, TRUE)), nrow, ncol)
    e <- ifelse(runif(nrow) < 0.8, runif(nrow, 0, 10), sample(pool, nrow, TRUE))
    expect_identical(x2s(x, e), x2s_ref(x, e))
  }
})
