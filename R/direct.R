# Independent draws of tables with fixed row and column sums, one
# stratum after another: the law of the walk's target when the model is
# independence within every stratum.

# `row_sums` an integer matrix r x K, `col_sums` c x K (one column per
# stratum, every stratum with the same total in both). Returns a double
# matrix with r * c * K rows, one table per column: cell (i, j) of stratum
# k at row i + r * (j - 1) + r * c * (k - 1).
direct_tables <- function(row_sums, col_sums, B) {
  row_sums <- as.matrix(row_sums)
  col_sums <- as.matrix(col_sums)
  r <- nrow(row_sums)
  cc <- nrow(col_sums)
  K <- ncol(row_sums)
  out <- matrix(0, r * cc * K, B)
  for (k in seq_len(K)) {
    draws <- stats::r2dtable(B, row_sums[, k], col_sums[, k])
    out[(k - 1) * r * cc + seq_len(r * cc), ] <- vapply(draws, as.double, numeric(r * cc))
  }
  out
}
