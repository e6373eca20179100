# The likelihood-ratio, Neyman and Cressie-Read statistics per column,
# against plain loops that add in cell order. References that need pow
# call the C library's pow through clib(): R's `^` may round differently.

g2s <- quorvex:::.g2s
nms <- quorvex:::.nms
crs <- quorvex:::.crs
x2s <- quorvex:::.x2s

test_that("the two-cell example: observed (2, 0), expected (1, 1)", {
  x <- cbind(c(2, 0))
  e <- c(1, 1)
  pow <- clib()$pow
  rows <- list(
    # label, value, the exact sequence of operations, its rounded value
    list("G2", g2s(x, e), { s <- log(2 / 1) * 2; s + s }, 2.773),
    list("Neyman", nms(x, e), (2 - 1)^2 / 2, 0.5),
    list("CR, lambda 1", crs(x, e, 1), 1 * (2 * (2 - 1)), 2),
    list("CR, lambda 2", crs(x, e, 2), (2 / (3 * 2)) * ((pow(2, 2) - 1) * 2), 2),
    list("CR, lambda -0.5", crs(x, e, -0.5),
         (2 / ((-0.5 + 1) * -0.5)) * ((pow(2, -0.5) - 1) * 2), 4.686),
    list("CR, lambda -1", crs(x, e, -1), Inf, Inf),
    list("CR, lambda 0", crs(x, e, 0), NaN, NaN),
    list("Pearson", x2s(x, e), 2, 2)
  )
  for (r in rows) {
    expect_bits(r[[2]], r[[3]])
    expect_equal(r[[2]], r[[4]], tolerance = 1e-3, label = r[[1]])
  }
})

g2_cases <- list(
  no_cols       = list(x = matrix(0, 3, 0), e = c(1, 1, 1), want = numeric(0)),
  no_rows       = list(x = matrix(0, 0, 3), e = numeric(), want = c(0, 0, 0)),
  all_zero      = list(x = cbind(c(0, 0, 0)), e = c(1, 2, 3), want = 0),
  # 0, negative, NA and NaN observed counts fail the first test.
  observed_skip = list(x = cbind(c(0, -1, -0.5, NA, NaN, 1)), e = c(1, 1, 1, 1, 1, 2),
                       want = 2 * log(0.5)),
  expected_skip = list(x = cbind(c(4, 4, 4, 4, 1)), e = c(0, -1, NA, NaN, 1), want = 0),
  # ln(2/3) and ln 2 - ln 3 differ in the last bit.
  quotient      = list(x = cbind(2), e = 3, want = 2 * (log(2 / 3) * 2)),
  fractional    = list(x = cbind(c(0.5, 2.5)), e = c(0.25, 5),
                       want = { s <- log(2) * 0.5; s <- s + log(0.5) * 2.5; s + s }),
  overflow      = list(x = matrix(c(1e300, 1e-300), 1), e = 1e-300, want = c(Inf, 0)),
  underflow     = list(x = cbind(1e-300), e = 1e300, want = -Inf),
  infinite_x    = list(x = cbind(c(Inf, 1), c(1, 1)), e = c(1, 1), want = c(Inf, 0)),
  infinite_e    = list(x = matrix(c(Inf, 1), 1), e = Inf, want = c(NaN, -Inf)),
  long_expected = list(x = cbind(c(2, 2)), e = c(1, 1, -5, NA),
                       want = { s <- log(2) * 2; s <- s + log(2) * 2; s + s })
)
for (nm in names(g2_cases)) test_that(paste("G2 per column:", nm), {
  with(g2_cases[[nm]], {
    expect_bits(g2s(x, e), want)
    expect_bits(g2s(x, e), g2s_ref(x, e))
  })
})

nm_cases <- list(
  no_cols       = list(x = matrix(0, 3, 0), e = c(1, 1, 1), want = numeric(0)),
  no_rows       = list(x = matrix(0, 0, 3), e = numeric(), want = c(0, 0, 0)),
  all_zero      = list(x = cbind(c(0, 0)), e = c(1, 2), want = 0),
  observed_skip = list(x = cbind(c(0, -1, NA, NaN, 3)), e = c(5, 5, 5, 5, 1), want = 4 / 3),
  # Only the observed count is tested: an expected 0 contributes x, a
  # negative one enters unchanged.
  expected_zero = list(x = cbind(c(3, 3)), e = c(0, -1), want = 3 + 16 / 3),
  expected_na   = list(x = cbind(c(3, 1), c(0, 1)), e = c(NA, 1), want = c(NA, 0)),
  expected_nan  = list(x = cbind(c(3, 1), c(0, 1)), e = c(NaN, 1), want = c(NaN, 0)),
  fractional    = list(x = cbind(0.5), e = 2, want = 4.5),
  infinite_x    = list(x = cbind(c(Inf, 1), c(1, 1)), e = c(1, 1), want = c(NaN, 0)),
  infinite_e    = list(x = cbind(c(1, 1)), e = c(Inf, -Inf), want = Inf),
  long_expected = list(x = cbind(c(2, 2)), e = c(1, 1, -5, NA), want = 1)
)
for (nm in names(nm_cases)) test_that(paste("Neyman per column:", nm), {
  with(nm_cases[[nm]], {
    expect_bits(nms(x, e), want)
    expect_bits(nms(x, e), nms_ref(x, e))
  })
})

cr_cases <- list(
  no_cols        = list(x = matrix(0, 3, 0), e = c(1, 1, 1), lambda = 2, want = numeric(0)),
  no_rows        = list(x = matrix(0, 0, 2), e = numeric(), lambda = 1, want = c(0, 0)),
  # A negative factor times an empty sum is -0.
  no_rows_neg    = list(x = matrix(0, 0, 2), e = numeric(), lambda = -0.5, want = c(-0, -0)),
  # Factor 1, term x (x/e - 1).
  lambda_one     = list(x = cbind(c(2, 0.5, 0, -1, NA, NaN)), e = c(1, 2, 1, 1, 1, 1),
                        lambda = 1, want = 2 + (0.25 - 1) * 0.5),
  expected_skip  = list(x = cbind(c(4, 4, 4, 4)), e = c(0, -1, NA, NaN), lambda = 2, want = 0),
  # The factor is 2/0: +inf at 0, -inf at -1, so an empty sum gives NaN.
  lambda_zero    = list(x = cbind(c(2, 0), c(0, 0)), e = c(1, 1), lambda = 0, want = c(NaN, NaN)),
  lambda_minus1  = list(x = cbind(c(2, 0), c(0.5, 0), c(0, 0)), e = c(1, 1), lambda = -1,
                        want = c(Inf, -Inf, NaN)),
  lambda_nan     = list(x = cbind(c(2, 0), c(0, 0)), e = c(1, 1), lambda = NaN, want = c(NaN, NaN)),
  # (1 + lambda) lambda is subnormal and the factor overflows.
  factor_inf     = list(x = matrix(c(1e300, 0, 2), 1), e = 1e-300, lambda = 1e-310,
                        want = c(Inf, NaN, NaN)),
  # The factor is 0: pow(q, inf) is inf, 0 or 1.
  lambda_inf     = list(x = cbind(c(2, 0), c(0.5, 0), c(1, 0)), e = c(1, 1), lambda = Inf,
                        want = c(NaN, -0, 0)),
  pow_overflow   = list(x = cbind(2), e = 1, lambda = 2000, want = Inf),
  long_expected  = list(x = cbind(c(2, 2)), e = c(1, 1, -5, NA), lambda = 1, want = 4)
)
for (nm in names(cr_cases)) test_that(paste("Cressie-Read per column:", nm), {
  with(cr_cases[[nm]], {
    expect_bits(crs(x, e, lambda), want)
    expect_bits(crs(x, e, lambda), crs_ref(x, e, lambda))
  })
})

test_that("an expected vector shorter than a table is refused", {
  msg <- "'expected' has 2 values but 'tables' has 3 rows: one expected count per cell is needed"
  expect_cpp_error(g2s(diag(3), c(1, 1)), "std::length_error", msg)
  expect_cpp_error(nms(diag(3), c(1, 1)), "std::length_error", msg)
  expect_cpp_error(crs(diag(3), c(1, 1), 1), "std::length_error", msg)
  expect_cpp_error(crs(diag(3), numeric(), NaN), "std::length_error",
                   "'expected' has 0 values but 'tables' has 3 rows: one expected count per cell is needed")
})

test_that("the results carry no attributes and the inputs are left alone", {
  x <- matrix(c(1, 2, 3, 4), 2, dimnames = list(c("r1", "r2"), c("t1", "t2")))
  e <- c(a = 2, b = 1)
  x0 <- x + 0
  e0 <- e + 0
  for (v in list(g2s(x, e), nms(x, e), crs(x, e, 2 / 3))) {
    expect_null(attributes(v))
    expect_length(v, 2)
  }
  expect_identical(x, x0)
  expect_identical(e, e0)
})

test_that("the statistics match the references bit for bit on random data", {
  set.seed(20240611)
  pool <- c(0, 1, 2, 7, -1, -2.5, 0.5, 1e-300, 1e300, Inf, -Inf)
  lambdas <- c(1, 2, -0.5, 2 / 3, 0, -1, 1e-310, 1000, Inf, -Inf, NaN)
  draw <- function(n, pool) {
    v <- ifelse(runif(n) < 0.5, rpois(n, 3), runif(n, 0, 6))
    special <- runif(n) < 0.35
    v[special] <- sample(pool, sum(special), TRUE)
    as.double(v)
  }
  for (k in 1:60) {
    # One kind of missing value per round: which of NA and NaN a sum
    # holding both yields is left to the hardware. For the same reason an
    # NA round has no +Inf observed count, whose Neyman term is NaN.
    missing <- if (k %% 2 == 0) NA_real_ else NaN
    nrow <- sample(0:8, 1)
    ncol <- sample(0:5, 1)
    xpool <- c(pool, missing)
    if (is.na(missing) && !is.nan(missing)) xpool <- xpool[!(xpool %in% Inf)]
    x <- matrix(draw(nrow * ncol, xpool), nrow, ncol)
    e <- draw(nrow + sample(0:2, 1), c(pool, missing))
    lambda <- if (k %% 3 == 0) runif(1, -3, 3) else sample(lambdas, 1)
    expect_bits(g2s(x, e), g2s_ref(x, e))
    expect_bits(nms(x, e), nms_ref(x, e))
    expect_bits(crs(x, e, lambda), crs_ref(x, e, lambda))
  }
})
