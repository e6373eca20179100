# The log unnormalised probability -sum ln Gamma(x + 1) per column. The
# reference calls the C library's lgamma through clib(): R's lgamma is an
# algorithm of its own and may differ in the last bit.

uprobs <- quorvex:::.uprobs

cases <- list(
  # label: x, the exact value where it is known, else NULL, and the
  # closed form the value rounds to
  no_cols      = list(x = matrix(0, 2, 0), want = numeric(0), approx = numeric(0)),
  no_rows      = list(x = matrix(0, 0, 3), want = c(-0, -0, -0), approx = c(0, 0, 0)),
  zeros_ones   = list(x = cbind(c(0, 1, 1, 0), 1), want = c(-0, -0), approx = c(0, 0)),
  zero_to_3    = list(x = cbind(0:3), want = NULL, approx = -log(12)),
  two_tables   = list(x = cbind(c(0, 1, 2), c(3, 0, 0)), want = NULL,
                      approx = c(-log(2), -log(6))),
  # A value above 0 needs a cell that is not whole.
  half         = list(x = cbind(0.5), want = NULL, approx = -log(sqrt(pi) / 2)),
  negative     = list(x = matrix(c(-0.5, -1.5), 1), want = NULL,
                      approx = c(-log(sqrt(pi)), -log(2 * sqrt(pi)))),
  poles        = list(x = cbind(-1, -2, c(2, -3, 1)), want = c(-Inf, -Inf, -Inf),
                      approx = c(-Inf, -Inf, -Inf)),
  infinite     = list(x = matrix(c(Inf, -Inf, 1e308), 1), want = c(-Inf, -Inf, -Inf),
                      approx = c(-Inf, -Inf, -Inf)),
  missing      = list(x = cbind(c(1, NA, 2), c(NaN, 3, 0), c(0, 1, 1)),
                      want = c(NA, NaN, -0), approx = c(NA, NaN, 0)),
  # A pole or an infinity before or after the missing cell does not win.
  missing_pole = list(x = cbind(c(-1, NA), c(NA, Inf), c(NaN, -1), c(-Inf, NaN)),
                      want = c(NA, NA, NaN, NaN), approx = c(NA, NA, NaN, NaN))
)
for (nm in names(cases)) test_that(paste("log probability per column:", nm), {
  with(cases[[nm]], {
    v <- uprobs(x)
    expect_bits(v, uprobs_ref(x))
    if (!is.null(want)) expect_bits(v, want)
    expect_equal(v, approx, tolerance = 1e-14)
  })
})

test_that("the result carries no attributes and the matrix is left alone", {
  x <- matrix(c(0, 1, 2, 3), 2, dimnames = list(c("r1", "r2"), c("t1", "t2")))
  x0 <- x + 0
  v <- uprobs(x)
  expect_null(attributes(v))
  expect_length(v, 2)
  expect_identical(x, x0)
})

test_that("the log probability matches the reference bit for bit on random data", {
  set.seed(20240612)
  pool <- c(0, 1, -1, -2, -0.5, -3.25, 0.5, 1e-300, 170.5, 1e300, Inf, -Inf)
  for (k in 1:60) {
    # One kind of missing value per round: which of NA and NaN a sum
    # holding both yields is left to the hardware.
    missing <- if (k %% 2 == 0) NA_real_ else NaN
    nrow <- sample(0:8, 1)
    ncol <- sample(0:5, 1)
    n <- nrow * ncol
    v <- as.double(ifelse(runif(n) < 0.5, rpois(n, 4), runif(n, -4, 30)))
    special <- runif(n) < 0.2
    v[special] <- sample(c(pool, missing), sum(special), TRUE)
    x <- matrix(v, nrow, ncol)
    expect_bits(uprobs(x), uprobs_ref(x))
  }
})

# Row counts whose block sizes pass the int range (32 * 2^27 is 2^32,
# which wrapped to 0 and ended R with a division by zero). A matrix of no
# columns takes no memory, so these cost nothing; they run in a child
# process, where a crash cannot take the suite down.
test_that("tables of 2^26 to 2^31 - 1 rows do not overflow a size", {
  rows <- c(2^26, 2^27, 2^28, 3 * 2^27, 2^30, 11 * 2^27, 2^31 - 1)
  seen <- in_child(function() {
    lapply(rows, function(n) {
      empty <- matrix(numeric(0), n, 0)
      list(exported = log_uprob(empty),
           native = .Call("quorvex_computeUProbsCpp", empty, PACKAGE = "quorvex"))
    })
  })
  expect_false(inherits(seen, "child_died"))
  for (k in seq_along(rows)) {
    expect_identical(seen[[k]], list(exported = numeric(0), native = numeric(0)),
                     label = sprintf("%.0f rows", rows[k]))
  }
})
