# Sets of moves: tidied (no zero moves, no repeats) and checked to keep the
# margins of a model and to span its degrees of freedom.

# Moves without all-zero columns and without repeats, a move and its
# negation counting as one; the first of each kept as given. Columns are
# compared by a fingerprint (a fixed weighted sum of their cells, taken in
# blocks of columns so that no copy of the whole matrix is made) and only
# columns whose fingerprints coincide are compared cell by cell.
tidy_moves <- function(moves) {
  m <- ncol(moves)
  if (m == 0) return(moves)
  weights <- sqrt(seq_len(nrow(moves)) + 0.5)
  block <- max(1L, as.integer(fingerprint_block_cells %/% max(1, nrow(moves))))
  f <- numeric(m)
  for (start in seq(1, m, by = block)) {
    cols <- seq.int(start, min(m, start + block - 1))
    f[cols] <- crossprod(moves[, cols, drop = FALSE], weights)
  }
  key <- abs(f)
  drop <- logical(m)
  zero <- which(key == 0)
  if (length(zero))
    drop[zero] <- colSums(moves[, zero, drop = FALSE] != 0) == 0
  cand <- which(!drop & (duplicated(key) | duplicated(key, fromLast = TRUE)))
  if (length(cand)) {
    sub <- moves[, cand, drop = FALSE]
    first <- max.col(t(sub != 0), ties.method = "first")
    sub <- sub * rep(sign(sub[cbind(first, seq_along(cand))]), each = nrow(sub))
    drop[cand[duplicated(sub, MARGIN = 2)]] <- TRUE
  }
  if (any(drop)) moves[, !drop, drop = FALSE] else moves
}

# Every move must keep every margin of the model: an error names the first
# that does not, the first margin cell it changes and by how much.
check_moves_keep <- function(moves, dims, margins, what = "'moves'") {
  d <- dims$dim
  if (ncol(moves) == 0) return(invisible(moves))
  # blocks of columns keep the working sums small for large move sets
  block <- max(1L, as.integer(keep_check_block_cells %/% max(1, nrow(moves))))
  for (start in seq(1, ncol(moves), by = block)) {
    cols <- seq.int(start, min(ncol(moves), start + block - 1))
    mv <- moves[, cols, drop = FALSE]
    storage.mode(mv) <- "double"
    bad <- NULL
    for (i in seq_along(margins)) {
      s <- rowsum(mv, margin_groups(d, margins[[i]]), reorder = TRUE)
      off <- colSums(s != 0) > 0
      if (any(off)) {
        j <- which(off)[1]
        if (is.null(bad) || j < bad$j) bad <- list(j = j, i = i, s = s[, j])
      }
    }
    if (!is.null(bad)) {
      m <- margins[[bad$i]]
      changed <- which(bad$s != 0)
      delta <- bad$s[changed[1]]
      more <- length(changed) - 1
      fail("move %d of %s does not keep the margins of the model %s: it changes the %s margin at %s by %s%s",
           cols[bad$j], what, margins_text(margins, dims),
           margins_text(list(m), dims), margin_cell_text(m, dims)[changed[1]],
           sprintf("%+.0f", delta),
           if (more > 0) sprintf(", and %d more cell%s of that margin",
                                 more, if (more > 1) "s" else "") else "")
    }
  }
  invisible(moves)
}

# Moves that keep the margins lie in the kernel of the configuration
# matrix, whose dimension is the model's degrees of freedom; moves of lower
# rank cannot connect the tables with given margins, except in tiny sets.
# (Full rank is needed for a Markov basis, not enough for one.) Skipped
# for move sets too large to factor quickly.
check_moves_span <- function(moves, df, text) {
  if (as.double(nrow(moves)) * ncol(moves) > span_check_cells || is.na(df)) return(invisible())
  rank <- moves_rank(moves)
  if (rank < df)
    warn(paste0("the moves in 'moves' span %d of the %d dimensions in which tables with the ",
                           "margins of the model %s differ: they cannot connect such tables in general, ",
                           "and the walk then covers only the part of them it reaches. Leave 'moves' out ",
                           "to use a Markov basis of the model"), rank, df, text, class = "quorvex_span_warning")
  invisible()
}

# The rank of a set of moves, factored on its cheap side: a QR
# decomposition of the matrix with more rows than columns (the moves as
# rows when there are more moves than cells), whose column pivoting is
# quadratic in the columns.
moves_rank <- function(moves) {
  m <- matrix(as.double(moves), nrow(moves))
  if (ncol(m) > nrow(m)) m <- t(m)
  qr(m)$rank
}
