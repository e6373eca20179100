# Direct sampling: independent tables with given margins, for models whose
# conditional law has an exact sampler: independence of two factors, and
# independence of two factors within every level of the others (one
# stratum per level).

# B independent tables, drawn and scored in segments of bounded size.
sample_direct <- function(model, B, score)
  with_progress_report(B, "Drawing tables", function(report)
    draw_scored(model, B, score, progress_ticker(report)))

# The draws of sample_direct(), telling `tick` of every segment.
draw_scored <- function(model, B, score, tick) {
  n <- length(model$x)
  per <- max(1L, segment_size() %/% max(n, 1L))
  weights <- table_key_weights(n)
  sampled <- numeric(B)
  keys <- matrix(0, 2L, B)
  done <- 0
  while (done < B) {
    k <- min(B - done, per)
    tables <- direct_draw(model$x, model$direct, k)
    idx <- done + seq_len(k)
    sampled[idx] <- score(tables)
    keys[, idx] <- crossprod(weights, tables)
    done <- done + k
    tick(k)
  }
  list(sampled = matrix(sampled, ncol = 1), accept_prob = NA_real_,
       distinct = count_keys(keys), walks = NULL)
}

# Tables drawn independently from the conditional law of a model of
# independence within strata (`direct` = list(rows, cols, strata) of
# dimension numbers): `B` draws, one per column, in the cell order of x.
direct_draw <- function(x, direct, B) {
  d <- dim(x)
  perm <- c(direct$rows, direct$cols, direct$strata)
  r <- prod(d[direct$rows])
  cc <- prod(d[direct$cols])
  K <- prod(d[direct$strata])
  xp <- array(aperm(x, perm), c(r, cc, K))
  row_sums <- matrix(as.integer(apply(xp, c(1, 3), sum)), r, K)
  col_sums <- matrix(as.integer(apply(xp, c(2, 3), sum)), cc, K)
  drawn <- direct_tables(row_sums, col_sums, B)
  if (identical(perm, seq_along(d))) return(drawn)
  # row p of `drawn` is cell cell_of[p] of x
  cell_of <- as.vector(aperm(array(seq_along(x), d), perm))
  drawn[order(cell_of), , drop = FALSE]
}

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
