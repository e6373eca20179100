# The fast column loop (several columns side by side, terms of whole counts
# read from a table formed per call, blocks of fractional data switched to
# the direct path) against the plain references, bit for bit, on matrices
# wide enough to use every one of those paths.

x2s <- quorvex:::.x2s
g2s <- quorvex:::.g2s
nms <- quorvex:::.nms
crs <- quorvex:::.crs
uprobs <- quorvex:::.uprobs

# Cell values that reach every branch: whole counts inside and beyond the
# tables (which hold at most 1024 counts), zeros of both signs, fractional,
# negative, huge and infinite values, and the edges of the conversion to a
# 32-bit count.
special_cells <- c(0, -0, 1, 2, 255, 256, 257, 1023, 1024, 1025, 5000, 0.5, 2.5, 1 - 1e-16,
                   -1, -2, -0.5, -3.25, 1e-300, 1e300, 2^31 - 1, 2^31, 2^32 + 1, -2^31,
                   2^53, Inf, -Inf)

draw_cells <- function(n, missing, p_special = 0.1) {
  v <- as.double(rpois(n, 5))
  big <- runif(n) < 0.05
  v[big] <- sample(0:1100, sum(big), TRUE)
  frac <- runif(n) < 0.05
  v[frac] <- v[frac] + runif(sum(frac))
  special <- runif(n) < p_special
  v[special] <- sample(c(special_cells, missing), sum(special), TRUE)
  v
}

draw_expected <- function(n, missing) {
  e <- runif(n, 0.5, 10)
  odd <- runif(n) < 0.2
  e[odd] <- sample(c(0, -0, -1, 1e-300, 1e300, Inf, -Inf, missing), sum(odd), TRUE)
  e
}

# The statistics of the routine behind gof_stat() and log_uprob(), which
# reads integer and double counts as they lie and checks them in the same
# pass: the values of the references and whether every cell is a finite
# count >= 0.
table_stats <- quorvex:::.table_stats
checked_match <- function(x, e, lambda) {
  refs <- list(x2s_ref(x, e), g2s_ref(x, e), nms_ref(x, e), crs_ref(x, e, lambda), uprobs_ref(x))
  clean <- !anyNA(x) && all(is.finite(x) & x >= 0)
  for (k in 0:4) {
    got <- table_stats(x, e, k, lambda)
    expect_bits(got[[1]], refs[[k + 1]])
    expect_identical(got[[2]], clean, label = paste("clean, statistic", k))
  }
}

all_match <- function(x, e, lambda) {
  expect_bits(x2s(x, e), x2s_ref(x, e))
  expect_bits(g2s(x, e), g2s_ref(x, e))
  expect_bits(nms(x, e), nms_ref(x, e))
  expect_bits(crs(x, e, lambda), crs_ref(x, e, lambda))
  expect_bits(uprobs(x), uprobs_ref(x))
  checked_match(x, e, lambda)
  # the same counts stored as integers (the cells no integer holds made
  # 3), NA and negative counts among them
  whole <- !is.na(x) & x == round(x) & abs(x) <= .Machine$integer.max
  x[!whole & !is.na(x)] <- 3
  xi <- x
  storage.mode(xi) <- "integer"
  checked_match(xi, e, lambda)
}

# nrow 0 and 1, odd and even, many rows (a smaller table per row) and so
# many that no table is formed; ncol below and above a table's threshold,
# never a multiple of the four columns taken side by side. One kind of
# missing value per case: which of NA and NaN a sum holding both yields
# in R's own arithmetic, which the references use, is left to the hardware.
shapes <- list(
  no_rows     = list(nrow = 0, ncol = 70, missing = NA_real_, lambda = 2 / 3),
  one_row     = list(nrow = 1, ncol = 4099, missing = NaN, lambda = 1),
  three_rows  = list(nrow = 3, ncol = 1501, missing = NA_real_, lambda = -0.5),
  sixteen     = list(nrow = 16, ncol = 2051, missing = NaN, lambda = 2 / 3),
  seventeen   = list(nrow = 17, ncol = 903, missing = NA_real_, lambda = 2),
  narrow      = list(nrow = 16, ncol = 35, missing = NaN, lambda = 2 / 3),
  many_rows   = list(nrow = 2001, ncol = 67, missing = NA_real_, lambda = 2 / 3),
  no_table    = list(nrow = 20001, ncol = 6, missing = NaN, lambda = 3)
)
for (nm in names(shapes)) test_that(paste("fast paths match the references:", nm), {
  with(shapes[[nm]], {
    set.seed(nchar(nm) * 1000 + nrow)
    x <- matrix(draw_cells(nrow * ncol, missing), nrow, ncol)
    e <- draw_expected(nrow, missing)
    all_match(x, e, lambda)
  })
})

test_that("whole-count tables match the references for every exponent", {
  set.seed(7)
  x <- matrix(draw_cells(8 * 600, NaN, p_special = 0.02), 8, 600)
  e <- c(2, 0.25, 7, 1e-300, 3, 0, 5, Inf)
  for (lambda in c(1, 2, -0.5, 2 / 3, 0, -1, 1e-310, 1000, Inf, -Inf, NaN, NA)) {
    expect_bits(crs(x, e, lambda), crs_ref(x, e, lambda))
  }
})

test_that("blocks of fractional, whole and mixed columns give the same values", {
  # Fractional blocks send the loop to the direct path for a while; whole
  # blocks after them bring the table back; the counts grow from column to
  # column so the table is extended several times in one call.
  set.seed(11)
  nrow <- 6
  # A fractional block turns the table off for the next 255 blocks of
  # four columns; the whole run is long enough to bring it back.
  kinds <- rep(c("frac", "whole", "mixed", "grow", "frac"), c(700, 1500, 300, 301, 50))
  cols <- lapply(seq_along(kinds), function(i) {
    switch(kinds[i],
           frac  = rpois(nrow, 5) + 0.5,
           whole = as.double(rpois(nrow, 5)),
           mixed = draw_cells(nrow, NA_real_, p_special = 0.3),
           grow  = as.double(pmin(i - 2500L, 1100L) + 0:5))
  })
  x <- matrix(unlist(cols), nrow)
  e <- c(1, 2.5, 0, 4, NA, 6)
  all_match(x, e, 2 / 3)
})

test_that("a column's value does not depend on the columns beside it", {
  # Each column alone takes the direct path; in a wide matrix the same
  # column takes the tables and the side-by-side loop. NA and NaN meet in
  # the same column here, so the order of every addition shows.
  set.seed(5)
  nrow <- 9
  ncol <- 1203
  x <- matrix(draw_cells(nrow * ncol, NA_real_, p_special = 0.05), nrow, ncol)
  x[sample(length(x), 400)] <- NaN
  e <- c(3, NA, 1, NaN, 2, 0, 8, 0.5, Inf)
  alone <- function(f) vapply(seq_len(ncol), function(i) f(x[, i, drop = FALSE]), numeric(1))
  expect_bits(x2s(x, e), alone(function(y) x2s(y, e)))
  expect_bits(g2s(x, e), alone(function(y) g2s(y, e)))
  expect_bits(nms(x, e), alone(function(y) nms(y, e)))
  expect_bits(crs(x, e, NA), alone(function(y) crs(y, e, NA)))
  expect_bits(uprobs(x), alone(uprobs))
})
