# Independent tables with given margins, for exact tests whose conditional
# law has an exact sampler: independence of two factors, and independence
# of two factors within every level of the others (one stratum per level).

# `B` draws of K strata of r x c tables, each stratum from the law of
# independence given its row and column sums (the multivariate
# hypergeometric law, P(x) = prod r_i! prod c_j! / (N! prod x_ij!)), by
# Patefield's algorithm in native code, drawing from R's generator, so the
# same set.seed() gives the same tables.
#
# row_sums: the row sums, an r x K matrix (a vector is one stratum);
# col_sums: the column sums, c x K; each stratum's two sums add up to the
# same total. Returns a double matrix of r * c * K rows and B columns,
# one draw per column: cell (i, j) of stratum k at row i + r (j - 1) +
# r c (k - 1), i.e. each stratum's table in column-major order, the strata
# one after the other. The statistics read it as it is.
#
# The whole draw is one native call; it answers an interrupt within a few
# milliseconds.
direct_tables <- function(row_sums, col_sums, B) {
  row_sums <- check_margins(row_sums, "row_sums")
  col_sums <- check_margins(col_sums, "col_sums")
  B <- check_size(B, "B", 0)
  if (ncol(row_sums) != ncol(col_sums))
    fail("'row_sums' and 'col_sums' must have one column per stratum each, not %d and %d",
         ncol(row_sums), ncol(col_sums))
  by_rows <- colSums(row_sums)
  by_cols <- colSums(col_sums)
  if (any(by_rows != by_cols)) {
    k <- which(by_rows != by_cols)[1]
    fail("the row and column sums of stratum %d must have the same total, not %.0f and %.0f",
         k, by_rows[k], by_cols[k])
  }
  if (any(by_rows > int_max))
    fail("the total of every stratum must not exceed %d", int_max)
  if (as.double(nrow(row_sums)) * nrow(col_sums) * ncol(row_sums) > int_max)
    fail("a draw must not have more than %d cells", int_max)
  .sample_tables(row_sums, col_sums, B)
}

# Margins as an integer matrix with one column per stratum.
check_margins <- function(x, arg) {
  x <- check_counts(x, arg, whole = TRUE)
  if (!is.matrix(x)) x <- matrix(as.vector(x), ncol = 1)
  storage.mode(x) <- "integer"
  x
}
