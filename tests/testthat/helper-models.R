# Helpers for the model tests: every table with a model's margins, found
# without the package's own margin code, and the exact conditional p-value
# over them.

# Every table of counts with the margins `margins` (dimension numbers) of
# `x`, one per column in as.vector() order. Cells are filled in order; a
# cell that is the last of one of its margin cells takes what that margin
# cell still needs, any other cell ranges up to the least that its margin
# cells still need; a structural zero (TRUE in `zeros`) takes 0.
enumerate_fiber <- function(x, margins, zeros = NULL) {
  d <- dim(x)
  n <- length(x)
  idx <- arrayInd(seq_len(n), d)
  groups <- lapply(margins, function(m)
    as.vector(array(seq_len(prod(d[m])), d[m])[idx[, m, drop = FALSE]]))
  need <- lapply(groups, function(g) as.vector(tapply(as.vector(x), g, sum)))
  last <- lapply(groups, function(g) seq_len(n) %in% tapply(seq_len(n), g, max))
  found <- list()
  fill <- function(cell, table, need) {
    if (cell > n) {
      if (all(unlist(need) == 0)) found[[length(found) + 1]] <<- table
      return(invisible())
    }
    caps <- vapply(seq_along(groups), function(i) need[[i]][groups[[i]][cell]], 0)
    forced <- which(vapply(last, `[`, TRUE, cell))
    values <- if (length(forced)) {
      v <- caps[forced[1]]
      if (all(caps[forced] == v) && v <= min(caps)) v else integer(0)
    } else 0:min(caps)
    if (isTRUE(zeros[cell])) values <- intersect(values, 0)
    for (v in values) {
      table[cell] <- v
      fill(cell + 1, table, Map(function(r, g) { r[g[cell]] <- r[g[cell]] - v; r }, need, groups))
    }
  }
  fill(1, integer(n), need)
  do.call(cbind, found)
}

# The tie rule stated plainly: a statistic at least the observed one less
# its tie tolerance; ordered by probability, a table at most 1 + the
# tolerance times as likely as the observed one, as fisher.test() judges.
# An infinite observed value is reached only by itself.
plain_reaches <- function(s, obs, statistic = "pearson") {
  if (is.infinite(obs)) s == obs
  else if (identical(statistic, "probability")) exp(obs - s) <= 1 + quorvex:::tie_tolerance
  else s >= obs - quorvex:::tie_tolerance * abs(obs)
}

# The exact p-value of `x` over its listed fiber (a table a column), each
# table weighted by 1 / prod(x!), with the fiber's size.
plain_fiber_p <- function(fiber, x, e, statistic, lambda = 2 / 3) {
  storage.mode(fiber) <- "double"
  w <- exp(-colSums(lgamma(fiber + 1)))
  s <- gof_stat(fiber, e, statistic, lambda)
  obs <- gof_stat(as.vector(x), e, statistic, lambda)
  c(p = sum(w[plain_reaches(s, obs, statistic)]) / sum(w), tables = ncol(fiber))
}

# The exact conditional p-value: each table weighted by 1 / prod(x!), the
# weight of those whose statistic reaches the observed one.
fiber_p_value <- function(x, fiber, e, statistic) {
  w <- exp(-colSums(lgamma(fiber + 1)))
  s <- gof_stat(fiber, e, statistic)
  sum(w[plain_reaches(s, gof_stat(as.vector(x), e, statistic), statistic)]) / sum(w)
}

has_markov <- function() nzchar(Sys.which("4ti2-markov")) || nzchar(Sys.which("markov"))
skip_if_no_markov <- function() skip_if_not(has_markov(), "4ti2's markov is not installed")

# The same moves up to sign and order.
same_moves <- function(a, b) {
  canon <- function(m) {
    m <- unname(m)
    first <- apply(m != 0, 2, which.max)
    m <- m * rep(sign(m[cbind(first, seq_len(ncol(m)))]), each = nrow(m))
    sort(apply(m, 2, paste, collapse = " "))
  }
  identical(canon(a), canon(b))
}

# Empties the session's cache of Markov bases.
clear_basis_cache <- function() {
  cache <- get("basis_cache", asNamespace("quorvex"))
  rm(list = ls(cache, all.names = TRUE), envir = cache)
}
