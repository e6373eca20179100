# Every table with the two-way margins of a three-way table `x` (no
# three-way interaction), by a depth-first search over the cells in array
# order with what is left of each of the three margins through a cell. A
# cell that is the last of its line in a margin takes what is left there.
# Returns one table per column.
no_three_way_tables <- function(x, limit = 2e5) {
  d <- dim(x)
  ij <- apply(x, c(1, 2), sum)
  ik <- apply(x, c(1, 3), sum)
  jk <- apply(x, c(2, 3), sum)
  n <- prod(d)
  at <- arrayInd(seq_len(n), d)
  found <- list()
  cur <- integer(n)
  visit <- function(cell, ij, ik, jk) {
    if (cell > n) {
      if (length(found) >= limit) stop("more than ", limit, " tables")
      found[[length(found) + 1]] <<- cur
      return(invisible())
    }
    i <- at[cell, 1]; j <- at[cell, 2]; k <- at[cell, 3]
    top <- min(ij[i, j], ik[i, k], jk[j, k])
    values <- 0:top
    if (i == d[1]) values <- values[values == jk[j, k]]
    if (j == d[2]) values <- values[values == ik[i, k]]
    if (k == d[3]) values <- values[values == ij[i, j]]
    for (v in values) {
      cur[cell] <<- v
      ij[i, j] <- ij[i, j] - v; ik[i, k] <- ik[i, k] - v; jk[j, k] <- jk[j, k] - v
      visit(cell + 1, ij, ik, jk)
      ij[i, j] <- ij[i, j] + v; ik[i, k] <- ik[i, k] + v; jk[j, k] <- jk[j, k] + v
    }
  }
  visit(1, ij, ik, jk)
  matrix(as.double(unlist(found)), n)
}

# The exact conditional p-value of a statistic over a fiber (one table per
# column), each table weighted by 1 / prod(x!).
fiber_p <- function(x, fiber, e, statistic = "pearson") {
  lw <- log_uprob(fiber)
  w <- exp(lw - max(lw))
  s <- gof_stat(fiber, e, statistic = statistic)
  obs <- gof_stat(as.double(x), e, statistic = statistic)
  sum(w[s >= obs - quorvex:::tie_tolerance * abs(obs)]) / sum(w)
}

# The line of tables x + c m with no negative cell and their exact law.
line_law <- function(x, m) {
  lo <- max(-(x[m > 0] %/% m[m > 0]))
  hi <- min(x[m < 0] %/% -m[m < 0])
  cs <- lo:hi
  lw <- vapply(cs, function(c) -sum(lgamma(x + c * m + 1)), numeric(1))
  list(c = cs, p = exp(lw - max(lw)) / sum(exp(lw - max(lw))))
}
