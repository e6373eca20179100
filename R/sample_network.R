# The exact test of a two-way table under independence by a network over
# its columns (src/exact/network.cpp): the partial tables that leave the
# same remaining row sums after the same columns meet in one node, the
# paths that reach a node with the same past value of the statistic (to a
# fine grid within the tie tolerance) are one, and a path whose every
# completion reaches the observed value, or none does, is settled whole by
# bounds on what the remaining columns can add. No table is formed or kept.

# Whether the network settles the test of `model`: a two-way table under
# independence, with or without structural zeros, without a base measure.
network_model <- function(model) {
  x <- model$x
  m <- model$margins
  length(dim(x)) == 2 && is.null(model$design) && is.null(model$weights) &&
    length(m) == 2 && length(m[[1]]) == 1 && length(m[[2]]) == 1 &&
    isTRUE(as.integer(m[[1]]) == 1L) && isTRUE(as.integer(m[[2]]) == 2L) && {
      # a finite sum has no missing or infinite count
      s <- sum(as.double(x))
      is.finite(s) && s <= int_max && min(x) >= 0
    }
}

network_table <- function(model) {
  x <- model$x
  storage.mode(x) <- "integer"
  dim(x) <- dim(model$x)
  x
}

# The table as the network walks it, with its zeros and expected counts:
# the network is smallest with the rows along the shorter side and the
# columns by increasing sums. Its values then add the terms in another
# order than the cells', which the tie rule absorbs.
network_order <- function(model) {
  x <- model$x
  d <- dim(x)
  r <- d[1]
  k <- d[2]
  flip <- r > k
  o <- increasing_order(if (flip) .rowSums(x, r, k) else .colSums(x, r, k))
  # the cells of `x` in the order the network reads them: walked cell
  # (i, j) is x[i, o[j]], or x[o[j], i] when the rows are x's columns
  cells <- if (flip) rep.int((seq_len(k) - 1L) * r, r) + rep(o, each = k)
           else seq_len(r) + rep((o - 1L) * r, each = r)
  list(x = matrix(as.integer(x)[cells], if (flip) k else r),
       zeros = network_zeros(model)[cells], expected = as.double(model$expected)[cells])
}

# order(v) for a vector of numbers without NA: a few are put in order by
# insertion, which is stable as order() is and gives the same permutation,
# without order()'s fixed cost (some 13 microseconds, a share of a default
# call on a small table that deciding may not take).
increasing_order <- function(v) {
  n <- length(v)
  if (n > 16L) return(order(v))
  o <- seq_len(n)
  for (i in seq_len(n)[-1L]) {
    k <- o[i]
    j <- i - 1L
    while (j >= 1L && v[o[j]] > v[k]) {
      o[j + 1L] <- o[j]
      j <- j - 1L
    }
    o[j + 1L] <- k
  }
  o
}

network_zeros <- function(model) {
  z <- integer(length(model$x))
  zeros <- model$zeros
  if (is.logical(zeros)) zeros <- which(zeros)
  z[zeros] <- 1L
  z
}

# The statistic's code for the network, or NULL where the network cannot
# form it as the statistics do: the Cressie-Read statistic at its limit
# lambda = -1 (formed in R), an observed value that is not finite, and
# expected counts of 0 in cells the margins leave free (the statistic
# refuses tables with counts there).
network_statistic <- function(model, statistic, lambda, observed) {
  if (!is.finite(observed)) return(NULL)
  if (statistic == "cressie-read") {
    if (abs(lambda + 1) < cr_limit_width) return(NULL)
    if (abs(lambda) < cr_limit_width) statistic <- "likelihood-ratio"
  }
  if (!statistic %in% c("neyman", "probability")) {
    x <- model$x
    free <- outer(rowSums(x) > 0, colSums(x) > 0) & network_zeros(model) == 0L
    if (any(free & model$expected <= 0)) return(NULL)
  }
  stat_codes[[statistic]]
}

# The exact p-value by the network: list(p.value, law, size, tables, by,
# network), or list(over) when the network would take more work than
# `limit` allows (fills tried and values formed, network_walk_work to a
# unit; over "limit") or hold more at once than its memory allows (over
# "memory"). The law of the statistic is walked in full (no bounds)
# with the p-value for a fiber of at most network_law_tables tables; a
# larger fiber is settled with the bounds, and its law (NULL) is formed
# when asked for from `network`, what the walk reads (network_law()).
# `order`: network_order(model) when the count has formed it already.
run_network <- function(model, statistic, lambda, observed, size, limit, order = NULL) {
  code <- network_statistic(model, statistic, lambda, observed)
  if (is.null(code)) return(NULL)
  n <- if (is.null(order)) network_order(model) else order
  walked <- list(x = n$x, expected = n$expected, zeros = n$zeros, code = code,
                 lambda = as.double(lambda), observed = observed)
  run <- if (size <= network_law_tables) network_walk(walked, TRUE, limit)
  if (is.null(run) || !is.null(run$over)) run <- network_walk(walked, FALSE, limit)
  if (!is.null(run$over)) return(run)
  list(p.value = run$p.value, law = run$law, size = size, tables = NULL, by = "network",
       network = if (is.null(run$law)) walked)
}

# One walk of the network: list(p.value, work, law) (law NULL unless
# `law`), or list(over), "limit" or "memory" (see run_network()).
network_walk <- function(walked, law, limit) {
  statistic <- names(stat_codes)[match(walked$code, stat_codes)]
  out <- .network_two_way(walked$x, walked$expected, walked$zeros, walked$code, walked$lambda,
                          walked$observed, tie_width(walked$observed, statistic),
                          network_walk_work * as.double(limit), as.integer(law))
  if (out[[2]] != 0) return(list(over = if (out[[2]] == 2) "memory" else "limit"))
  n <- out[[4]]
  list(p.value = min(1, out[[1]]), work = out[[3]],
       law = if (law) merge_law(out[4 + seq_len(n)], out[4 + n + seq_len(n)], statistic))
}

# The law of the statistic of a test settled by the network's bounds,
# walked in full from what the walk read (a result's exact_network), or
# NULL when it needs more than `limit` values. The result is
# checked as data before the native walk reads it.
network_law <- function(walked, limit = network_law_values) {
  ok <- is.list(walked) && is.matrix(walked$x) && is.integer(walked$x) &&
    is.double(walked$expected) && length(walked$expected) == length(walked$x) &&
    is.integer(walked$zeros) && length(walked$zeros) == length(walked$x) &&
    is.numeric(walked$code) && length(walked$code) == 1 && is.double(walked$lambda) &&
    length(walked$lambda) == 1 && is.double(walked$observed) && length(walked$observed) == 1
  if (!ok) fail("'exact_network' of the test is not what the network walks")
  network_walk(walked, TRUE, limit)$law
}

# The refusal of a fiber whose network is over the limit, with its size.
fail_network_limit <- function(size, limit, over = "limit") {
  if (identical(over, "memory"))
    fail(paste0("the %s tables that share the margins of 'x' need more memory than the exact ",
                "network may hold (%s MB for the values of the statistic at its nodes, the ",
                "bounds of its nodes and the laws of their completions): sample them with ",
                "method = \"auto\""),
         format_count(size), format_count(network_held_bytes / 1e6),
         class = "quorvex_exact_limit_error", fields = list(limit = limit, size = size))
  fail(paste0("the %s tables that share the margins of 'x' need more work in the exact network ",
              "than 'exact_limit' allows (%s fills of a column tried and values of the ",
              "statistic formed): raise 'exact_limit' to settle them exactly, or sample them ",
              "with method = \"auto\""),
       format_count(size), format_count(network_walk_work * limit),
       class = "quorvex_exact_limit_error", fields = list(limit = limit, size = size))
}
