# The fuzzer's oracle (tools/fuzz.R): makes one call of a case and holds
# its outcome against what the call frame and the workers promise. The
# frame's conversion rules come from the test suite's
# tests/testthat/helper-conversions.R, the plain R references from its
# helper-reference.R; both are sourced into the global environment first.

`%||%` <- function(a, b) if (is.null(a)) b else a

# The refusal the conversions must end in (a class and a message), NULL
# when every argument converts, NA when it cannot be predicted: R's own
# errors and warnings about a corrupt or locked generator state come
# first, and so may a coercion warning that ends the call.
expected_refusal <- function(case) {
  if (case$seeding %in% c("corrupt", "locked")) return(NA)
  types <- quorvex:::native_routines[[paste0(".", case$entry)]]$args
  refusal <- call_refusal(types, case$args, warnings_fail = case$warnings != "muffle")
  if (is.null(refusal) && case$entry == "sample_tables") refusal <- margins_refusal(case$args)
  if (is.null(refusal) && case$entry == "table_stats") {
    code <- as_int_or_na(case$args$statistic)
    if (is.na(code) || code < 0L || code > 4L) {
      refusal <- c("std::invalid_argument", sprintf("'statistic' must be 0 to 4, not %s",
                                                    if (is.na(code)) "-2147483648" else code))
    }
  }
  if (is.null(refusal) && case$entry == "line_walk") refusal <- line_refusal(case$args)
  if (is.null(refusal) && case$entry %in% c("count_tables", "next_tables"))
    refusal <- fiber_refusal(case$entry, case$args)
  if (is.null(refusal)) {
    refusal <- switch(case$entry,
      count_two_way = count_two_way_refusal(case$args),
      network_two_way = network_refusal(case$args),
      urn_tables = margins_refusal(case$args) %||% urn_refusal(case$args),
      two_way_bounds = bounds_refusal(case$args),
      weighted_line_walk = weights_refusal(case$args) %||% line_refusal(case$args),
      weighted_metropolis_sparse = weights_refusal(case$args),
      hwe_biallelic = hwe_refusal(case$args),
      sample_tables_stream = state_refusal(case$args) %||% margins_refusal(case$args),
      urn_tables_stream = state_refusal(case$args) %||% margins_refusal(case$args) %||%
        urn_refusal(case$args),
      draw_scored = draw_scored_refusal(case$args),
      NULL)
  }
  refusal
}

# The refusals of the two-way routines (the count and the network over
# the columns), in the order they check: the shape, the lengths of the
# structural zeros and (when the statistic reads them) of the expected
# counts, then cell by cell a count < 0 or missing, a count in a
# structural zero (any value but 0 marks one) and the running total past
# 32 bits.
two_way_refusal <- function(args, reads) {
  invalid <- function(...) c("std::invalid_argument", sprintf(...))
  m <- as_int_matrix(args$table)
  n <- length(m)
  if (nrow(m) < 1L || ncol(m) < 1L) return(invalid("'table' must have rows and columns"))
  z <- suppressWarnings(as.vector(args$zeros, "integer"))
  if (length(z) != n)
    return(invalid("'zeros' must have one value per cell of 'table' (%d), not %d", n, length(z)))
  if (reads && length(args$expected) != n)
    return(invalid("'expected' must have one value per cell of 'table' (%d), not %d", n,
                   length(args$expected)))
  total <- 0
  for (k in seq_len(n)) {
    if (is.na(m[k]) || m[k] < 0L) return(invalid("'table' must hold counts >= 0"))
    if (m[k] > 0L && (is.na(z[k]) || z[k] != 0L))
      return(invalid("a structural zero of 'table' holds a count"))
    total <- total + m[k]
    if (total > int_max)
      return(c("std::length_error", sprintf("the total of 'table' exceeds %d", int_max)))
  }
  NULL
}

count_two_way_refusal <- function(args) {
  if (!isTRUE(suppressWarnings(as.double(args$work)) >= 0))
    return(c("std::invalid_argument", "'work' must be a number >= 0"))
  two_way_refusal(args, reads = FALSE)
}

network_refusal <- function(args) {
  invalid <- function(message) c("std::invalid_argument", message)
  number <- function(v) suppressWarnings(as.double(v))
  code <- as_int_or_na(args$statistic)
  if (is.na(code) || code < 0L || code > 4L)
    return(invalid(sprintf("'statistic' must be a code from 0 to 4, not %s",
                           if (is.na(code)) "-2147483648" else code)))
  if (!is.finite(number(args$observed))) return(invalid("'observed' must be finite for the network"))
  if (!isTRUE(number(args$width) >= 0)) return(invalid("'width' must be a number >= 0"))
  if (!isTRUE(number(args$limit) >= 0)) return(invalid("'limit' must be a number >= 0"))
  lambda <- number(args$lambda)
  factor <- 2 / ((lambda + 1) * lambda)
  if (code == 3L && !(is.finite(factor) && factor != 0))
    return(invalid("'lambda' must give the Cressie-Read statistic a finite factor"))
  two_way_refusal(args, reads = code != 4L)
}

# A stream's state is checked before the margins: six words R would take
# as they are (a missing word is the word 2^31).
state_refusal <- function(args) {
  w <- suppressWarnings(as.vector(args$state, "integer"))
  u <- ifelse(is.na(w), 2^31, ifelse(w < 0, w + 2^32, w))
  valid <- length(u) == 6L && all(u[1:3] < 4294967087) && all(u[4:6] < 4294944443) &&
    any(u[1:3] != 0) && any(u[4:6] != 0)
  if (!valid) {
    return(c("std::invalid_argument", paste(
      "'state' must be the six words of a valid L'Ecuyer-CMRG state (.Random.seed",
      "without its kind)")))
  }
  NULL
}

# A draw on its own stream: a plain list of the draw, which is the draw of
# R's generator of the L'Ecuyer-CMRG kind from the same six words, to the
# bit, and the words it ends on; R's own generator is not touched.
check_stream_value <- function(case, v) {
  if (!is.list(v) || length(v) != 2L || !is.null(attributes(v)))
    return("the draw on a stream is not a plain list of the tables and the state")
  state <- v[[2]]
  plain_v <- v[[1]]
  problems <- check_draw_value(case, plain_v)
  if (!is.integer(state) || length(state) != 6L || !is.null(attributes(state)))
    return(c(problems, "the stream's state after the draw is not six plain integers"))
  g <- globalenv()
  if (length(problems) || exists(".Random.seed", g) && bindingIsLocked(".Random.seed", g))
    return(problems)
  saved <- get0(".Random.seed", g)
  on.exit(if (is.null(saved)) rm(".Random.seed", envir = g) else assign(".Random.seed", saved, envir = g))
  set.seed(1L, kind = "L'Ecuyer-CMRG")
  assign(".Random.seed", c(.Random.seed[[1]], suppressWarnings(as.vector(case$args$state, "integer"))),
         envir = g)
  twin <- get(sub("_stream$", "", paste0(".", case$entry)), envir = asNamespace("quorvex"))
  args <- case$args[names(case$args) != "state"]
  plain <- tryCatch(do.call(twin, args, quote = TRUE), error = function(e) e)
  after <- .Random.seed[-1L]
  set.seed(1L, kind = "Mersenne-Twister")
  if (!identical(plain_v, plain))
    problems <- c(problems, "the draw differs from the one R's L'Ecuyer-CMRG generator gives from its state")
  if (!identical(state, after))
    problems <- c(problems, "the stream's state after the draw is not where R's generator ends")
  problems
}

# The urn holds one integer per observation of a stratum.
urn_refusal <- function(args) {
  s <- draw_sizes(args)
  largest <- max(0, colSums(matrix(as.numeric(s$r), s$rows)))
  if (largest > 2^28) {
    return(c("std::length_error", sprintf(
      "a stratum of total %.0f is too large for the urn's draw; draw it by the margins", largest)))
  }
  NULL
}

# The draw scored as it is made checks, in order: the margins, the
# statistic's code, the expected counts (every statistic but the
# probability reads one per cell), the key weights' shape, a stream's
# state when one is given, and the urn's total.
draw_scored_refusal <- function(args) {
  refusal <- margins_refusal(args)
  if (!is.null(refusal)) return(refusal)
  invalid <- function(...) c("std::invalid_argument", sprintf(...))
  s <- draw_sizes(args)
  height <- s$rows * s$cols * s$strata
  code <- as_int_or_na(args$statistic)
  if (is.na(code) || code < 0L || code > 4L)
    return(invalid("'statistic' must be 0 to 4, not %s", if (is.na(code)) "-2147483648" else code))
  if (code != 4L && length(args$expected) < height) {
    return(c("std::length_error", sprintf(paste(
      "'expected' has %d values but 'tables' has %d rows: one expected count per cell is",
      "needed"), length(args$expected), height)))
  }
  if (!identical(dim(args$key_weights), c(height, 2L)))
    return(invalid("'keyWeights' must have one row per cell (%d) and 2 columns", height))
  if (length(args$state) > 0L) {
    refusal <- state_refusal(args)
    if (!is.null(refusal)) return(refusal)
  }
  if (!identical(as_int_or_na(args$urn), 0L)) return(urn_refusal(args))
  NULL
}

# A scored draw: list(values, clean, keys, state), the values and keys of
# the tables the plain draw gives on the same generator, scored by
# .table_stats() and keyed by crossprod(); `after` the state R's generator
# must be left in (NULL on a stream, which leaves it alone).
check_draw_scored_value <- function(case, v) {
  a <- case$args
  s <- draw_sizes(a)
  if (!is.list(v) || length(v) != 4L || !is.null(attributes(v)))
    return("the scored draw is not a plain list of four")
  if (!is.double(v[[1]]) || length(v[[1]]) != s$B || !is.null(attributes(v[[1]])))
    return("the scored draw's values are not B plain doubles")
  if (!identical(v[[2]], TRUE)) return("a scored draw's tables were not all clean")
  if (!is.double(v[[3]]) || !identical(attributes(v[[3]]), list(dim = c(2L, s$B))))
    return("the scored draw's keys are not a 2 x B double matrix")
  stream <- length(a$state) > 0L
  if (stream != !is.null(v[[4]])) return("the scored draw's state is there without a stream, or missing")
  character()
}

# The twin of a scored draw: the same generator, the plain draw whole,
# then its statistic and keys.
draw_scored_twin <- function(a) {
  ns <- asNamespace("quorvex")
  urn <- !identical(as_int_or_na(a$urn), 0L)
  r <- a$row_sums
  c <- a$col_sums
  tables <- if (length(a$state) > 0L) {
    if (urn) ns$.urn_tables_stream(r, c, a$B, a$state)[[1]]
    else ns$.sample_tables_stream(r, c, a$B, a$cache, a$state)[[1]]
  } else if (urn) ns$.urn_tables(r, c, a$B) else ns$.sample_tables(r, c, a$B, a$cache)
  list(values = ns$.table_stats(tables, a$expected, a$statistic, a$lambda)[[1]],
       keys = crossprod(a$key_weights, tables))
}

bounds_refusal <- function(args) {
  invalid <- function(message) c("std::invalid_argument", message)
  d <- vapply(args[c("rows", "cols", "strata")], as_int_or_na, 0L)
  v <- suppressWarnings(as.vector(args$cells, "double"))
  if (anyNA(d) || any(d < 0L) || prod(as.numeric(d)) != length(v))
    return(invalid("'cells' must hold rows x cols x strata counts"))
  if (any(is.na(v) | v < 0 | v != floor(v) | v > 2147483647))
    return(invalid("'cells' must hold whole counts >= 0"))
  NULL
}

# The base measure of a weighted walk is checked before its other arguments.
weights_refusal <- function(args) {
  w <- suppressWarnings(as.vector(args$log_weights, "double"))
  n <- length(args$current)
  if (length(w) != n) {
    return(c("std::length_error", sprintf(
      "'log_weights' has %d values but 'current' has %d cells: one per cell is needed", length(w), n)))
  }
  bad <- which(!is.finite(w))[1L]
  if (!is.na(bad))
    return(c("std::invalid_argument", sprintf("'log_weights' must be finite, but cell %d is not", bad)))
  NULL
}

hwe_refusal <- function(args) {
  m <- as_int_matrix(args$counts)
  if (ncol(m) != 3L)
    return(c("std::length_error", sprintf("'counts' must have 3 columns (AA, AB, BB), not %d", ncol(m))))
  k <- which(is.na(m) | m < 0L)[1L]
  if (!is.na(k))
    return(c("std::invalid_argument", sprintf("'counts' must hold counts >= 0, but row %d does not",
                                              (k - 1L) %% nrow(m) + 1L)))
  NULL
}

# The two-way tables with the margins of `m`, 0 at its structural zeros
# (z not 0, or missing), one per column, from the plain R reference.
two_way_fiber <- function(m, z) {
  # one row or one column: the table is its fiber's only table, whatever
  # its counts (which may be far past what the enumeration below can walk)
  if (min(dim(m)) == 1L) return(matrix(as.numeric(m), length(m), 1L))
  A <- unname(quorvex::config_matrix(dim(m), list(1, 2)))
  zero <- which(is.na(z) | z != 0L)
  if (length(zero)) A <- rbind(A, t(vapply(zero, function(k) as.integer(seq_along(m) == k),
                                              integer(length(m)))))
  fiber_ref(as.vector(m), A)
}

# A count: exact at ending 1; at most the fiber's size when the work ran
# out (2); the nodes a whole number.
check_count_two_way_value <- function(case, v) {
  m <- as_int_matrix(case$args$table)
  size <- ncol(two_way_fiber(m, suppressWarnings(as.vector(case$args$zeros, "integer"))))
  ok <- is.double(v) && length(v) == 3L && is.null(attributes(v)) && isTRUE(v[3] >= 0) &&
    v[3] == floor(v[3]) && switch(as.character(v[2]), "1" = v[1] == size,
                                  "2" = v[1] >= 0 && v[1] <= size, FALSE)
  if (!isTRUE(ok))
    return(sprintf("the count %s differs from the %d tables of the plain R reference",
                   paste(format(v), collapse = " "), size))
  character()
}

# The network's p-value against the listed fiber: each table's value by
# the statistic's terms (network_value()), its probability proportional
# to 1 / prod x!. The network judges merged values, which drift by at
# most half the tie's width, so its p-value lies between the shares of
# the tables that clear the threshold by that much and those within it.
# A formed law sums to 1.
check_network_value <- function(case, v) {
  if (!is.double(v) || !is.null(attributes(v)) || length(v) < 4L)
    return("the network returned something other than a plain double vector of 4 or more")
  n <- v[4]
  if (!isTRUE(n >= 0 && n == floor(n)) || length(v) != 4 + 2 * n)
    return(sprintf("the network's law of %s values does not fill its %d-value result", n, length(v)))
  # 1: over the limit; 2: over the values the network may hold at once
  if (!v[2] %in% c(0, 1, 2)) return(sprintf("the network ended with %s, not 0, 1 or 2", v[2]))
  if (v[2] != 0) return(character())
  a <- case$args
  m <- as_int_matrix(a$table)
  fiber <- two_way_fiber(m, suppressWarnings(as.vector(a$zeros, "integer")))
  code <- as_int_or_na(a$statistic)
  e <- suppressWarnings(as.vector(a$expected, "double"))
  values <- apply(fiber, 2, network_value, e = e, code = code, lambda = as.double(a$lambda))
  problems <- character()
  law <- as_int_or_na(a$law)
  probs <- v[4 + n + seq_len(n)]
  if ((is.na(law) || law != 0L) && n > 0 && (any(probs < 0) || abs(sum(probs) - 1) > 1e-9))
    problems <- c(problems, sprintf("the network's law sums to %.17g", sum(probs)))
  if (!all(is.finite(values))) return(problems)
  lw <- -colSums(lgamma(fiber + 1))
  prob <- exp(lw - max(lw))
  prob <- prob / sum(prob)
  obs <- as.double(a$observed)
  threshold <- obs - as.double(a$width)
  drift <- as.double(a$width) / 2 + 1e-9 * max(1, abs(obs))
  low <- sum(prob[values >= threshold + drift])
  high <- sum(prob[values >= threshold - drift])
  if (!(v[1] >= low - 1e-9 && v[1] <= high + 1e-9))
    problems <- c(problems, sprintf("the network's p-value %.17g is not within [%.17g, %.17g] of the %d listed tables",
                                    v[1], low, high, ncol(fiber)))
  problems
}

# Sound bounds: the lower at most the fiber's size, a finite upper at
# least that and at most the target, no finite upper once the lower
# passed the target. The size comes from the plain R reference for small
# strata (r x c slices of the cells), the product over strata.
check_bounds_value <- function(case, v) {
  if (!is.double(v) || length(v) != 2L || !is.null(attributes(v)))
    return("the bounds are not a plain pair of doubles")
  a <- case$args
  target <- suppressWarnings(as.double(a$target))
  lower <- v[1]
  upper <- v[2]
  if (is.na(lower) || lower < 1 || is.na(upper)) return(sprintf("the bounds %g, %g are not counts", lower, upper))
  if (is.finite(upper) && !(upper <= target)) return(sprintf("a finite upper bound %g above the target %g", upper, target))
  if (lower > target && is.finite(upper)) return("a finite upper bound beside a lower bound past the target")
  d <- vapply(a[c("rows", "cols", "strata")], as_int_or_na, 0L)
  cells <- array(suppressWarnings(as.vector(a$cells, "double")), d)
  if (d[1] == 0L || d[2] == 0L || d[3] == 0L) return(character())
  if (max(apply(cells, 3, sum)) > 10) return(character())
  size <- prod(apply(cells, 3, function(x) ncol(two_way_fiber(matrix(as.integer(x), d[1]), integer(length(x))))))
  if (lower > size || (is.finite(upper) && upper < size))
    return(sprintf("the bounds %g, %g do not hold the %g tables of the plain R reference", lower, upper, size))
  character()
}

# Each locus against the plain R law of its heterozygotes: h of the parity
# of the rarer allele's count a, weight 2^h / (AA! AB! BB!), the p-value
# the share of the loci weights at most the observed one (within a
# relative 1e-7).
hwe_ref <- function(aa, ab, bb) {
  if (aa + ab + bb == 0) return(NA_real_)
  a <- min(2 * aa + ab, 2 * bb + ab)
  b <- max(2 * aa + ab, 2 * bb + ab)
  h <- seq(a %% 2, a, by = 2)
  lw <- h * log(2) - lgamma((a - h) / 2 + 1) - lgamma(h + 1) - lgamma((b - h) / 2 + 1)
  prob <- exp(lw - max(lw))
  min(1, sum(prob[lw <= lw[h == ab] + log1p(1e-7)]) / sum(prob))
}

check_hwe_value <- function(case, v) {
  m <- as_int_matrix(case$args$counts)
  if (!is.double(v) || !is.null(attributes(v)) || length(v) != nrow(m))
    return(sprintf("the loci's p-values are not %d plain doubles", nrow(m)))
  ref <- vapply(seq_len(nrow(m)), function(i) hwe_ref(m[i, 1], m[i, 2], m[i, 3]), 0)
  if (!identical(is.na(v), is.na(ref)) || any(abs(v - ref) > 1e-9, na.rm = TRUE))
    return(sprintf("the loci's p-values differ from the plain R law (%s against %s)",
                   paste(format(v), collapse = " "), paste(format(ref), collapse = " ")))
  character()
}

# Whether a weighted walk's case carries a base measure of zeros only.
zero_weights <- function(args) {
  w <- suppressWarnings(as.vector(args$log_weights, "double"))
  length(w) > 0L && all(!is.na(w) & w == 0)
}

# The refusal of a fiber's arguments that convert, in the order the
# routines check them: count's limit and work, or visit's B; then the
# table against the matrix (its columns, then its counts), the matrix
# column by column (an entry < 0, a margin beyond 32 bits, a cell in no
# margin), and the visit's starting table.
fiber_refusal <- function(entry, args) {
  invalid <- function(...) c("std::invalid_argument", sprintf(...))
  number <- function(v) if (is.na(v)) "NaN" else if (is.infinite(v)) "-inf" else sprintf("%f", v)
  if (entry == "count_tables") {
    limit <- suppressWarnings(as.double(args$limit))
    work <- suppressWarnings(as.double(args$work))
    if (!isTRUE(limit >= 0)) return(invalid("'limit' must be a number >= 0, not %s", number(limit)))
    if (!isTRUE(work >= 0)) return(invalid("'work' must be a number >= 0, not %s", number(work)))
  } else {
    B <- as_int_or_na(args$B)
    if (is.na(B) || B < 0L)
      return(invalid("'B' must not be negative, but is %s", if (is.na(B)) "-2147483648" else B))
  }
  x <- suppressWarnings(as.vector(args$table, "integer"))
  A <- args$config
  A <- matrix(suppressWarnings(as.vector(A, "integer")), nrow(A), ncol(A))
  n <- length(x)
  if (ncol(A) != n)
    return(invalid("'config' must have one column per cell of 'table' (%d), not %d", n, ncol(A)))
  bad <- which(is.na(x) | x < 0L)[1L]
  if (!is.na(bad))
    return(invalid("'table' must hold counts >= 0; cell %d %s", bad,
                   if (is.na(x[bad])) "is missing" else paste("is", x[bad])))
  rem <- numeric(nrow(A))
  for (c in seq_len(n)) {
    for (k in seq_len(nrow(A))) {
      a <- A[k, c]
      if (!is.na(a) && a == 0L) next
      if (is.na(a) || a < 0L)
        return(invalid("'config' must hold whole numbers >= 0; row %d, column %d %s", k, c,
                       if (is.na(a)) "is missing" else paste("is", a)))
      rem[k] <- rem[k] + as.numeric(a) * x[c]
      if (rem[k] > int_max)
        return(c("std::length_error", sprintf("margin %d of 'table' exceeds %d", k, int_max)))
    }
    if (all(A[, c] == 0L))
      return(invalid("cell %d of 'table' is in no margin: infinitely many tables share the margins", c))
  }
  if (entry == "next_tables") {
    from <- suppressWarnings(as.vector(args$from, "integer"))
    if (length(from) != 0L && length(from) != n)
      return(invalid("'from' must be empty or have one value per cell of 'table' (%d), not %d",
                     n, length(from)))
    if (as_int_or_na(args$B) > 0L && length(from) == n) {
      fiber <- fiber_ref(x, A)
      if (!any(colSums(fiber != from) == 0))
        return(invalid("'from' is not a table with the margins of 'table'"))
    }
  }
  NULL
}

# Every table with the margins A x of x, in ascending lexicographic order
# of the cells (the first most significant): each cell up to the least
# that its margins still need, the tables with the margins kept.
fiber_ref <- function(x, A) {
  b <- as.vector(A %*% as.numeric(x))
  n <- length(x)
  found <- list()
  fill <- function(cell, table, rem) {
    if (cell > n) {
      if (all(rem == 0)) found[[length(found) + 1L]] <<- table
      return(invisible())
    }
    k <- A[, cell] > 0
    top <- min(floor(rem[k] / A[k, cell]))
    for (v in 0:max(top, -1)) {
      if (v > top) break
      table[cell] <- v
      fill(cell + 1L, table, rem - A[, cell] * v)
    }
  }
  fill(1L, numeric(n), b)
  matrix(unlist(found), n)
}

# A count: exact at ending 1, past the limit at 0, at most the fiber's
# size when the work ran out (2); a visit: the tables of the reference
# after `from`, B at most.
check_fiber_value <- function(case, v) {
  x <- as.vector(case$args$table, "integer")
  A <- case$args$config
  A <- matrix(as.vector(A, "integer"), nrow(A), ncol(A))
  fiber <- fiber_ref(x, A)
  if (case$entry == "count_tables") {
    limit <- as.double(case$args$limit)
    ok <- is.double(v) && length(v) == 2L && is.null(attributes(v)) &&
      switch(as.character(v[2]),
             "1" = v[1] == ncol(fiber) && v[1] <= limit,
             "0" = v[1] > limit && ncol(fiber) > limit && v[1] <= ncol(fiber),
             "2" = v[1] <= ncol(fiber),
             FALSE)
    if (!isTRUE(ok))
      return(sprintf("the count %s differs from the %d tables of the plain R reference",
                     paste(format(v), collapse = " "), ncol(fiber)))
    return(character())
  }
  from <- as.vector(case$args$from, "integer")
  start <- if (length(from) == 0L) 1L else which(colSums(fiber != from) == 0) + 1L
  B <- as_int_or_na(case$args$B)
  take <- seq_len(max(0L, min(B, ncol(fiber) - start + 1L))) + start - 1L
  want <- fiber[, take, drop = FALSE]
  if (!identical(v, want))
    return(sprintf("the visit returned %d tables, not the %d of the plain R reference",
                   if (is.matrix(v)) ncol(v) else -1L, ncol(want)))
  character()
}

# The count of a three-way fiber (and the network's p-value) against the
# plain R enumeration of the same margins: all three two-way margins with
# `shared`, else the first two factors independent given the third;
# structural zeros as margins of one cell.
check_layers_value <- function(case, v) {
  a <- case$args
  x <- as.vector(a$table, "integer")
  d <- dim(a$table)
  margins <- if (identical(as_int_or_na(a$shared), 1L)) list(c(1, 2), c(1, 3), c(2, 3))
             else list(c(1, 3), c(2, 3))
  A <- unname(quorvex::config_matrix(d, margins))
  z <- which(as.vector(a$zeros, "integer") != 0L)
  if (length(z)) A <- rbind(A, diag(length(x))[z, , drop = FALSE])
  size <- ncol(fiber_ref(x, A))
  if (case$entry == "count_layers") {
    ok <- is.double(v) && length(v) == 3L && (v[2] != 1 || v[1] == size)
    if (!isTRUE(ok))
      return(sprintf("the count %s differs from the %d tables of the plain R reference",
                     paste(format(v), collapse = " "), size))
    return(character())
  }
  # over the limit (its count too may stop short) only the shape is known
  ok <- is.double(v) && length(v) >= 5L && length(v) == 5L + 2L * v[5] &&
    (v[2] != 0 || (v[4] == size && v[1] >= 0 && v[1] <= 1 + 1e-9))
  if (!isTRUE(ok))
    return(sprintf("the network's result %s does not fit the %d tables of the plain R reference",
                   paste(format(utils::head(v, 5)), collapse = " "), size))
  character()
}

# The refusal of line walk arguments that convert, in the order the
# worker checks them.
line_refusal <- function(args) {
  invalid <- function(...) c("std::invalid_argument", sprintf(...))
  too_long <- function(...) c("std::length_error", sprintf(...))
  count <- function(name, v) {
    if (is.na(v)) return(invalid("'%s' is NA: missing, or a number beyond the integer range (at most %d)",
                                 name, .Machine$integer.max))
    if (v < 0L) invalid("'%s' must not be negative, but is %d", name, v)
  }
  flag <- function(name, v) {
    if (is.na(v) || !v %in% 0:1) invalid("'%s' must be 0 or 1, but is %s", name, if (is.na(v)) "NA" else v)
  }
  iter <- as_int_or_na(args$iter)
  thin <- as_int_or_na(args$thin)
  refusal <- count("iter", iter) %||% count("thin", thin) %||%
    flag("combine", as_int_or_na(args$combine)) %||% flag("heat", as_int_or_na(args$heat))
  if (!is.null(refusal)) return(refusal)
  proposals <- as.numeric(iter) * thin
  if (proposals > int_max) {
    return(too_long("'iter' * 'thin' = %.0f proposals: more than %d", proposals, int_max))
  }
  cur <- suppressWarnings(as.vector(args$current, "integer"))
  n <- length(cur)
  if (as.numeric(n) * iter > int_max) {
    return(too_long("'current' has %d cells and 'iter' is %d: 'steps' would hold more than %d cells",
                    n, iter, int_max))
  }
  rows <- nrow(args$moves)
  if (rows != n) {
    return(too_long("'moves' has %d rows but 'current' has %d cells: one row per cell is needed",
                    rows, n))
  }
  if (ncol(args$moves) == 0L && proposals > 0) {
    return(invalid("'moves' has no columns but the walk makes %.0f proposals", proposals))
  }
  bad <- which(is.na(cur) | cur < 0L)[1L]
  if (!is.na(bad)) {
    return(invalid("'current' must hold counts >= 0, but cell %d %s", bad,
                   if (is.na(cur[bad])) "is missing" else paste("is", cur[bad])))
  }
  k <- which(is.na(suppressWarnings(as.vector(args$moves, "integer"))))[1L]
  if (!is.na(k)) {
    return(invalid("'moves' has a missing entry in row %d of column %d: a missing change cannot be walked",
                   (k - 1L) %% n + 1L, (k - 1L) %/% n + 1L))
  }
  NULL
}

# A line walk's value: plain integer steps of counts >= 0, each the start
# plus a combination of the moves, and the share of proposals that moved.
check_line_value <- function(case, v) {
  s <- walk_sizes(case$args)
  if (!is.list(v) || !identical(attributes(v), list(names = c("steps", "moved")))) {
    return("the line walk returned something other than a list of steps and moved")
  }
  steps <- v$steps
  if (!is.integer(steps) || !identical(attributes(steps), list(dim = c(s$n, s$iter)))) {
    return(sprintf("steps is not a plain %d x %d integer matrix", s$n, s$iter))
  }
  if (!is.double(v$moved) || length(v$moved) != 1L || !(v$moved >= 0 && v$moved <= 1)) {
    return("moved is not one share from 0 to 1")
  }
  if (anyNA(steps) || any(steps < 0L)) return("the line walk stored a negative or missing cell")
  cur <- as.double(suppressWarnings(as.vector(case$args$current, "integer")))
  moves <- matrix(as.double(suppressWarnings(as.vector(case$args$moves, "integer"))), s$n)
  if (s$n > 0L && s$iter > 0L && ncol(moves) > 0L && max(abs(c(moves, steps))) < 2^20) {
    diff <- steps - cur
    fit <- qr.fitted(qr(moves), diff)
    if (max(abs(fit - diff)) > 1e-6 * max(1, abs(diff))) {
      return("a stored table is not the start plus a combination of the moves")
    }
  }
  character()
}

# The line walk against the suite's plain R twin, from the same seed.
check_line_reference <- function(case, v) {
  s <- walk_sizes(case$args)
  cur <- suppressWarnings(as.vector(case$args$current, "integer"))
  if (!exists("line_walk_ref", globalenv(), mode = "function") ||
      as.numeric(s$iter) * max(s$thin, 1) * max(s$n, 1) > 4000 || max(c(0, cur)) > 1e4) {
    return(character())
  }
  moves <- matrix(suppressWarnings(as.vector(case$args$moves, "integer")), s$n)
  set.seed(case$call_seed)
  ref <- get("line_walk_ref", globalenv())(cur, moves, s$iter, s$thin,
                                           as_int_or_na(case$args$combine),
                                           as_int_or_na(case$args$heat))
  if (!identical(v, ref)) {
    return(paste("the line walk differs from its plain R twin:",
                 describe(list(kind = "value", value = ref))))
  }
  character()
}

# The converted arguments of a direct draw (the host's coercions, their
# warnings aside).
as_int_matrix <- function(x) matrix(suppressWarnings(as.vector(x, "integer")), nrow(x), ncol(x))

draw_sizes <- function(args) {
  r <- as_int_matrix(args$row_sums)
  c <- as_int_matrix(args$col_sums)
  list(r = r, c = c, rows = nrow(r), cols = nrow(c), strata = ncol(r), B = as_int_or_na(args$B))
}

# The refusal of margins that convert: the strata first, then B, the
# number of cells, and stratum by stratum its row sums, its column sums
# and its total.
margins_refusal <- function(args) {
  s <- draw_sizes(args)
  invalid <- function(...) c("std::invalid_argument", sprintf(...))
  too_long <- function(...) c("std::length_error", sprintf(...))
  if (ncol(s$c) != s$strata) {
    return(invalid("'rowSums' has %d strata (columns) but 'colSums' has %d", s$strata, ncol(s$c)))
  }
  if (is.na(s$B) || s$B < 0L) {
    return(invalid("'B' must not be negative, but is %s", if (is.na(s$B)) "-2147483648" else s$B))
  }
  cells <- as.numeric(s$rows) * s$cols * s$strata
  if (cells > int_max) {
    return(too_long("a draw of %d strata of %d x %d tables has %.0f cells, more than %d",
                    s$strata, s$rows, s$cols, cells, int_max))
  }
  bad_sum <- function(x, k, arg, what) {
    i <- which(is.na(x[, k]) | x[, k] < 0L)[1L]
    if (is.na(i)) return(NULL)
    invalid("%s must hold counts >= 0; stratum %d, %s %d %s", arg, k, what, i,
            if (is.na(x[i, k])) "is missing" else paste("is", x[i, k]))
  }
  for (k in seq_len(s$strata)) {
    refusal <- bad_sum(s$r, k, "'rowSums'", "row") %||% bad_sum(s$c, k, "'colSums'", "column")
    if (!is.null(refusal)) return(refusal)
    by_rows <- sum(as.numeric(s$r[, k]))
    by_cols <- sum(as.numeric(s$c[, k]))
    if (by_rows != by_cols) {
      return(invalid("stratum %d: the row sums add up to %.0f but the column sums to %.0f",
                     k, by_rows, by_cols))
    }
    if (by_rows > int_max) {
      return(too_long("stratum %d has a total of %.0f, more than %d", k, by_rows, int_max))
    }
  }
  NULL
}

# Whether a valid draw asks for more doubles than R may allocate.
draw_too_large <- function(args) {
  s <- draw_sizes(args)
  as.numeric(s$rows) * s$cols * s$strata * s$B * 8 > 2^30
}

# A copy that shares no memory with the original.
snapshot <- function(x) unserialize(serialize(x, NULL))
comparable <- function(x) {
  typeof(x) %in% c("logical", "integer", "double", "complex", "raw", "character", "list",
                   "NULL", "symbol", "language", "pairlist", "expression")
}

invoke <- function(case, torture) {
  fun <- case$entry_fun
  warnings <- character()
  call_it <- function() {
    if (torture) {
      gctorture(TRUE)
      on.exit(gctorture(FALSE))
    }
    do.call(fun, case$args, quote = TRUE)
  }
  outer <- function() {
    assign(".fuzz_outer", environment(), globalenv())
    if (case$warnings != "muffle") {
      call_it()
    } else {
      withCallingHandlers(call_it(), warning = function(w) {
        warnings <<- c(warnings, base::conditionMessage(w))
        invokeRestart("muffleWarning")
      }, message = function(m) invokeRestart("muffleMessage"))
    }
  }
  if (case$warnings == "error") options(warn = 2)
  host <- host_specs[[case$host %||% ""]]
  if (length(host)) list2env(host, globalenv())
  result <- if (case$warnings == "exit") {
    tryCatch(outer(), error = function(e) e, interrupt = function(i) i, warning = function(w) w)
  } else {
    tryCatch(outer(), error = function(e) e, interrupt = function(i) i)
  }
  if (length(host)) rm(list = names(host), envir = globalenv())
  options(warn = 0)
  kind <- if (inherits(result, "interrupt")) "interrupt" else
    if (inherits(result, "error")) "error" else
      if (inherits(result, "warning")) "warning" else "value"
  list(kind = kind, value = result, warnings = warnings)
}

signature <- function(out) {
  v <- switch(out$kind, value = out$value, interrupt = "interrupt",
              list(class(out$value), base::conditionMessage(out$value)))
  list(out$kind, v, out$warnings)
}

describe <- function(out) {
  switch(out$kind, interrupt = "an interrupt",
         error = , warning = sprintf("%s <%s> \"%s\"", out$kind,
                                     paste(class(out$value), collapse = ", "),
                                     base::conditionMessage(out$value)),
         value = paste("value", paste(utils::capture.output(utils::str(out$value)),
                                      collapse = " ")))
}

check_error <- function(e) {
  problems <- character()
  msg <- tryCatch(base::conditionMessage(e), error = function(err) NULL)
  if (!is.character(msg) || length(msg) != 1L || is.na(msg)) {
    problems <- c(problems, "the error has no single message")
  } else if (msg == "c++ exception (unknown reason)") {
    problems <- c(problems, "an exception of unknown type left a worker")
  }
  if (inherits(e, "C++Error")) {
    cls <- class(e)
    if (length(cls) != 4L || !identical(cls[2:4], c("C++Error", "error", "condition"))) {
      problems <- c(problems, paste("malformed C++ condition class:", paste(cls, collapse = ", ")))
    }
    if (!identical(names(e), c("message", "call", "cppstack"))) {
      problems <- c(problems, "a C++ condition without message, call and cppstack")
    }
  }
  problems
}

# The sizes of a walk; `draws` is the population its "sample" call draws
# from: the columns of a matrix, or the moves in sparse form, twice with
# their negations.
walk_sizes <- function(args) {
  moves <- args$moves
  m <- if (!is.null(args$starts)) length(args$starts) - 1L else
    if (length(dim(moves)) == 2L) dim(moves)[[2]] else NA
  symmetric <- if (is.null(args$starts)) 0L else as_int_or_na(args$symmetric)
  list(n = length(args$current), m = m, draws = as.integer(m * (1L + symmetric)),
       iter = as_int_or_na(args$iter), thin = as_int_or_na(args$thin))
}

# The moves of a walk that ran, as the matrix the plain R walk takes:
# the columns themselves, or the sparse moves (and their negations) laid
# out as columns.
walk_matrix <- function(args, n) {
  if (is.null(args$starts)) return(as_int_matrix(args$moves))
  starts <- suppressWarnings(as.vector(args$starts, "integer"))
  rows <- suppressWarnings(as.vector(args$rows, "integer"))
  changes <- suppressWarnings(as.vector(args$changes, "integer"))
  m <- length(starts) - 1L
  moves <- matrix(0L, n, m)
  col <- rep(seq_len(m), diff(starts))
  moves[cbind(rows, col)] <- changes
  if (as_int_or_na(args$symmetric) == 1L) cbind(moves, -moves) else moves
}

check_statistic_value <- function(case, v) {
  tables <- case$args$tables
  want <- dim(tables)[[2]]
  if (!is.double(v) || !is.null(attributes(v)) || length(v) != want) {
    return(sprintf("a statistic returned something other than %d plain doubles", want))
  }
  ref <- reference_for(case)
  # Which of NA and NaN comes out of a column holding both is open, as in
  # R's own arithmetic: a missing value only has to be missing.
  same <- function(a, b) identical(is.na(a), is.na(b)) && identical(a[!is.na(a)], b[!is.na(b)])
  if (!is.null(ref) && !same(v, ref)) {
    return(sprintf("the value differs from the plain R reference (%s against %s)",
                   paste(format(v), collapse = " "), paste(format(ref), collapse = " ")))
  }
  character()
}

# The checked statistics: the values of the statistic the code names, as
# its own routine's oracle holds them, whether every cell of the converted
# tables is a finite count >= 0, and whether every expected count the
# statistic reads (the first nrow; none for the probabilities) is finite
# and > 0.
check_table_stats_value <- function(case, v) {
  if (!is.list(v) || length(v) != 3L || !is.null(attributes(v))) {
    return("the checked statistic returned something other than a plain list of three")
  }
  code <- as_int_or_na(case$args$statistic)
  entry <- c("x2s", "g2s", "nms", "crs", "uprobs")[[code + 1L]]
  args <- case$args[c("tables", if (code != 4L) "expected", if (code == 3L) "lambda")]
  problems <- check_statistic_value(list(entry = entry, args = args), v[[1]])
  x <- suppressWarnings(if (is.integer(case$args$tables)) as.vector(case$args$tables) else
    as.vector(case$args$tables, "double"))
  clean <- !anyNA(x) && all(x >= 0 & x < Inf)
  if (!identical(v[[2]], clean)) {
    problems <- c(problems, sprintf("the check of the cells said %s, not %s", v[[2]], clean))
  }
  rows <- if (is.matrix(case$args$tables)) nrow(case$args$tables) else 0L
  e <- suppressWarnings(as.vector(case$args$expected, "double"))[seq_len(rows)]
  positive <- code == 4L || (!anyNA(e) && all(e > 0 & e < Inf))
  if (!identical(v[[3]], positive)) {
    problems <- c(problems, sprintf("the check of the expected counts said %s, not %s", v[[3]], positive))
  }
  problems
}

check_walk_value <- function(case, v) {
  s <- walk_sizes(case$args)
  if (!is.list(v) || !identical(attributes(v), list(names = c("steps", "acceptProb")))) {
    return("the walk returned something other than a list of steps and acceptProb")
  }
  if (is.na(s$iter) || is.na(s$thin) || as.numeric(s$iter) * s$thin > .Machine$integer.max) {
    return("the walk returned a value although iter * thin is not a 32-bit count")
  }
  steps <- v$steps
  p <- v$acceptProb
  problems <- character()
  if (!is.integer(steps) || !identical(attributes(steps), list(dim = c(s$n, s$iter)))) {
    problems <- c(problems, sprintf("steps is not a plain %d x %d integer matrix", s$n, s$iter))
  }
  # A running sum of N quotients alpha / N may round to a little above 1.
  slack <- max(1, s$iter * s$thin) * .Machine$double.eps
  if (!is.double(p) || length(p) != 1L || !is.null(attributes(p)) ||
      (!is.nan(p) && !(p >= 0 && p <= 1 + slack))) {
    problems <- c(problems, "acceptProb is not one mean probability")
  }
  cur <- if (typeof(case$args$current) %in% convertible_storage) suppressWarnings(as.integer(case$args$current))
  if (length(problems) == 0L && length(cur) && !anyNA(cur) && all(cur >= 0) &&
      (anyNA(steps) || any(steps < 0))) {
    problems <- c(problems, "the walk stored a table with a negative or missing cell")
  }
  problems
}

# The walk against the suite's plain R walk, from the same seed; only for
# small walks, since the reference runs at R speed.
check_walk_reference <- function(case, v) {
  s <- walk_sizes(case$args)
  if (!exists("metropolis_ref", globalenv(), mode = "function") ||
      as.numeric(s$iter) * max(s$thin, 1) * max(s$n, 1) > 4000 ||
      (!is.null(case$args$log_weights) && !zero_weights(case$args))) {
    return(character())
  }
  current <- suppressWarnings(as.vector(case$args$current, "integer"))
  moves <- walk_matrix(case$args, s$n)
  set.seed(case$call_seed)
  ref <- get("metropolis_ref", globalenv())(current, moves, s$iter, s$thin)
  if (!identical(v, ref)) {
    return(paste("the walk differs from the plain R walk:", describe(list(kind = "value", value = ref))))
  }
  character()
}

# Host functions must be called once each, "sample" first, with the
# population, the size and 1, all as integers.
check_record <- function(case, out, refusal) {
  rec <- get0(".fuzz_record", globalenv(), ifnotfound = list())
  if (!is.null(refusal) && !identical(refusal, NA) && length(rec) > 0L) {
    return("a host function was called although an argument was refused")
  }
  if (out$kind != "value") return(character())
  s <- walk_sizes(case$args)
  total <- s$iter * s$thin
  want <- list(list("sample", s$draws, total, 1L), list("runif", total))
  if (!identical(rec, want)) {
    got <- vapply(rec, function(r) paste0(r[[1]], "(", paste(vapply(r[-1], function(a)
      paste(typeof(a), format(a)), ""), collapse = ", "), ")"), "")
    return(paste("host functions called as", paste(got, collapse = "; ")))
  }
  character()
}

# The globals a case asks for: its "sample", "runif" and host function
# definitions, and no generator state, a seeded one, a corrupt one or a
# locked one. Returns the state before the call.
prepare_globals <- function(case) {
  g <- globalenv()
  clear_globals()
  install_user_functions(case$user)
  if (case$seeding == "fresh") {
    if (exists(".Random.seed", g)) rm(".Random.seed", envir = g)
  } else if (case$seeding == "corrupt") {
    assign(".Random.seed", case$bad_seed, envir = g)
  } else {
    set.seed(case$call_seed)
    if (case$seeding == "locked") lockBinding(".Random.seed", g)
  }
  get0(".Random.seed", g)
}

restore_globals <- function(case) {
  g <- globalenv()
  if (exists(".Random.seed", g, inherits = FALSE)) {
    unlockBinding(".Random.seed", g)
    if (case$seeding == "corrupt") rm(".Random.seed", envir = g)
  }
  clear_globals()
}

# The frame stores the generator state on every way out; into a locked
# binding that must fail. (A locked binding can still be removed by the
# user's "sample", and then stored anew.)
# The checked statistics (small batches) are called without the generator:
# its state stays as it was, absent or locked alike.
without_generator <- c("table_stats")

check_state_stored <- function(case, out, user, before, after) {
  if (case$entry %in% without_generator) {
    if (!identical(before, after)) return("a routine called without the generator changed its state")
    return(character())
  }
  problems <- character()
  if (is.null(after)) problems <- "the generator state was not stored"
  if (case$seeding == "locked" && out$kind != "error" && !"remove_seed" %in% user) {
    problems <- c(problems, paste("storing the state into a locked binding did not fail:",
                                  describe(out)))
  }
  problems
}

# Interrupts only from the definitions that make them; errors well formed;
# refusals exactly the predicted ones; no host call from a statistic.
check_condition <- function(case, out, user, refusal) {
  is_walk <- case$entry %in% walk_entries
  problems <- character()
  if (out$kind == "interrupt" && !any(user %in% interrupting)) {
    problems <- c(problems, "an unexpected interrupt")
  }
  if (out$kind == "error") problems <- c(problems, check_error(out$value))
  if (is.character(refusal) && isTRUE(case$host %in% host_replacing_errors)) {
    if (out$kind != "error") {
      problems <- c(problems, paste("a refused call did not fail:", describe(out)))
    }
  } else if (is.character(refusal)) {
    if (out$kind != "error" ||
        !identical(class(out$value), c(refusal[[1]], "C++Error", "error", "condition")) ||
        !identical(base::conditionMessage(out$value), refusal[[2]])) {
      problems <- c(problems, sprintf("expected the refusal <%s> \"%s\", got %s",
                                      refusal[[1]], refusal[[2]], describe(out)))
    }
  } else if (is.null(refusal) && out$kind == "error" && (!is_walk || length(user) == 0L) &&
             class(out$value)[[1]] %in% c(not_compatible[[1]], not_a_matrix[[1]])) {
    problems <- c(problems, paste("a conversion refused acceptable arguments:", describe(out)))
  }
  if (!is_walk && out$kind == "error" && inherits(out$value, "Rcpp::eval_error")) {
    problems <- c(problems, "a statistic called a host function")
  }
  # The scan and the draw call no host function: arguments they accept
  # give a value, but for a draw R cannot allocate, which must fail.
  # The sparse form refuses a matrix with a missing entry, and only that.
  if (is.null(refusal) && case$entry == "sparse_moves") {
    missing <- anyNA(as_int_matrix(case$args$moves))
    if (missing != (out$kind == "error")) {
      problems <- c(problems, paste(if (missing) "a missing entry was not refused:" else
        "valid moves failed:", describe(out)))
    }
  }
  if (is.null(refusal) && case$entry %in% c("scan_counts", "sample_tables", "line_walk",
                                             "count_tables", "next_tables", "count_two_way",
                                             "network_two_way", "urn_tables", "two_way_bounds",
                                             "weighted_line_walk", "hwe_biallelic",
                                             "sample_tables_stream", "urn_tables_stream",
                                             "draw_scored")) {
    too_large <- case$entry %in% c("sample_tables", "urn_tables", "sample_tables_stream",
                                   "urn_tables_stream", "draw_scored") && draw_too_large(case$args)
    if (too_large && out$kind != "error") {
      problems <- c(problems, paste("a draw beyond the memory limit did not fail:", describe(out)))
    } else if (!too_large && out$kind == "error") {
      problems <- c(problems, paste("valid arguments failed:", describe(out)))
    }
  }
  problems
}

# A value of the right shape and contents; the host calls as recorded.
check_value <- function(case, out, user, refusal) {
  is_walk <- case$entry %in% walk_entries
  problems <- character()
  if (out$kind == "value") {
    problems <- switch(case$entry, metropolis = , metropolis_sparse = check_walk_value(case, out$value),
                       scan_counts = check_scan_value(case, out$value),
                       sparse_moves = check_sparse_value(case, out$value),
                       sample_tables = , urn_tables = check_draw_value(case, out$value),
                       sample_tables_stream = , urn_tables_stream = check_stream_value(case, out$value),
                       count_two_way = check_count_two_way_value(case, out$value),
                       network_two_way = check_network_value(case, out$value),
                       two_way_bounds = check_bounds_value(case, out$value),
                       weighted_line_walk = check_line_value(case, out$value),
                       weighted_metropolis_sparse = check_walk_value(case, out$value),
                       hwe_biallelic = check_hwe_value(case, out$value),
                       table_stats = check_table_stats_value(case, out$value),
                       line_walk = check_line_value(case, out$value),
                       count_tables = , next_tables = check_fiber_value(case, out$value),
                       count_layers = , network_layers = check_layers_value(case, out$value),
                       draw_scored = check_draw_scored_value(case, out$value),
                       check_statistic_value(case, out$value))
  }
  if (is_walk && identical(user, c(sample = "record", runif = "record"))) {
    problems <- c(problems, check_record(case, out, refusal))
  }
  problems
}

# Under a seed: a statistic leaves the state alone; a walk with R's own
# "sample" and "runif" advances it by one draw of each and matches the
# plain R walk; a direct draw advances it by one uniform per cell whose
# law has more than one value, and one refused leaves it alone; and the
# call, made again under the same seed, ends the same way.
check_seeded <- function(case, out, user, before, after, torture, refusal) {
  if (case$seeding != "seeded") return(character())
  is_walk <- case$entry %in% walk_entries
  problems <- character()
  if (!case$entry %in% random_entries && !identical(before, after)) {
    problems <- c(problems, "a statistic changed the generator state")
  }
  if (case$entry == "sample_tables" && out$kind == "value") {
    set.seed(case$call_seed)
    stats::runif(draw_uniforms(case$args, out$value))
    if (!identical(.Random.seed, after)) {
      problems <- c(problems, "the generator did not advance by one uniform per cell drawn")
    }
  }
  if (case$entry == "line_walk" && out$kind == "value") {
    problems <- c(problems, check_line_reference(case, out$value))
  }
  if (case$entry == "draw_scored" && out$kind == "value" && length(user) == 0L &&
      !draw_too_large(case$args)) {
    set.seed(case$call_seed)
    twin <- tryCatch(draw_scored_twin(case$args), error = function(e) NULL)
    if (is.null(twin) || !identical(twin$values, out$value[[1]]) ||
        !identical(twin$keys, out$value[[3]]) || !identical(.Random.seed, after)) {
      problems <- c(problems, "the scored draw differs from the plain draw scored after it")
    }
  }
  if (case$entry %in% c("weighted_line_walk", "weighted_metropolis_sparse") &&
      out$kind == "value" && length(user) == 0L && zero_weights(case$args)) {
    problems <- c(problems, check_unweighted_twin(case, out$value))
  }
  if (case$entry %in% c("sample_tables", "urn_tables", "line_walk", "weighted_line_walk") &&
      is.character(refusal) && !identical(before, after)) {
    problems <- c(problems, "a refused draw changed the generator state")
  }
  if (is_walk && out$kind == "value" && length(user) == 0L) {
    s <- walk_sizes(case$args)
    set.seed(case$call_seed)
    base::sample(s$draws, s$iter * s$thin, TRUE)
    stats::runif(s$iter * s$thin)
    if (!identical(.Random.seed, after)) {
      problems <- c(problems, "the generator did not advance by one sample and one runif")
    }
    problems <- c(problems, check_walk_reference(case, out$value))
  }
  if (!any(user %in% unrepeatable)) {
    if (exists(".fuzz_record", globalenv())) rm(".fuzz_record", envir = globalenv())
    set.seed(case$call_seed, kind = "Mersenne-Twister")
    again <- invoke(case, torture)
    if (!identical(signature(again), signature(out)) ||
        !identical(get0(".Random.seed", globalenv()), after)) {
      problems <- c(problems, sprintf("not repeatable under one seed: %s, then %s",
                                      describe(out), describe(again)))
    }
  }
  problems
}

check_arguments_kept <- function(case, saved) {
  changed <- vapply(seq_along(saved), function(k) {
    comparable(saved[[k]]) && !identical(case$args[[k]], saved[[k]])
  }, logical(1))
  sprintf("argument '%s' was changed", names(case$args)[changed])
}

# One call, checked. The steps run in this order: the later ones reseed
# and call again. Returns the outcome's kind, the problems found, the
# user definitions in force, the error message (numbers as #) and, for a
# call that repeats under its seed, its signature.
check_call <- function(case, torture = FALSE) {
  case$entry_fun <- get(paste0(".", case$entry), envir = asNamespace("quorvex"))
  saved <- lapply(case$args, snapshot)
  user <- unlist(case$user)
  refusal <- expected_refusal(case)
  on.exit(restore_globals(case))
  before <- prepare_globals(case)
  out <- invoke(case, torture)
  after <- get0(".Random.seed", globalenv())

  problems <- check_state_stored(case, out, user, before, after)
  problems <- c(problems, check_condition(case, out, user, refusal))
  problems <- c(problems, check_value(case, out, user, refusal))
  problems <- c(problems, check_seeded(case, out, user, before, after, torture, refusal))
  problems <- c(problems, check_arguments_kept(case, saved))

  repeatable <- (!case$entry %in% random_entries || case$seeding == "seeded") &&
    !any(user %in% unrepeatable)
  message <- if (out$kind == "error") {
    substr(gsub("[0-9]+", "#", base::conditionMessage(out$value)), 1L, 90L)
  }
  list(kind = out$kind, problems = problems, user = c(user, host = case$host),
       message = message, signature = if (repeatable) signature(out))
}

# The routines that draw from R's generator.
random_entries <- c(walk_entries, "sample_tables", "urn_tables", "line_walk", "weighted_line_walk",
                    "draw_scored")

# A weighted walk whose base measure is 0 at every cell is the unweighted
# walk, draw for draw: the same value from the same seed.
check_unweighted_twin <- function(case, v) {
  twin <- sub("^weighted_", "", case$entry)
  args <- case$args[names(case$args) != "log_weights"]
  set.seed(case$call_seed)
  plain <- tryCatch(do.call(get(paste0(".", twin), envir = asNamespace("quorvex")), args, quote = TRUE),
                    error = function(e) e)
  if (!identical(v, plain))
    return(paste("with log weights of 0 the walk differs from the unweighted", twin))
  character()
}

# The scan's five first positions, from R's own tests of each cell.
scan_counts_ref <- function(x, whole) {
  x <- suppressWarnings(as.vector(x, "double"))
  first <- function(hit) {
    i <- which(hit)[1L]
    if (is.na(i)) 0 else as.double(i)
  }
  finite <- is.finite(x)
  counts <- finite & x >= 0
  wholes <- counts & floor(x) == x
  c(first(is.na(x)), first(is.infinite(x)), first(finite & x < 0),
    if (whole) first(counts & !wholes) else 0,
    if (whole) first(wholes & x > int_max) else 0)
}

# The sparse form of a move matrix: each column's non-zero rows and
# entries, as plain R finds them.
check_sparse_value <- function(case, v) {
  m <- as_int_matrix(case$args$moves)
  at <- which(m != 0L, arr.ind = TRUE)
  ref <- list(starts = as.integer(c(0, cumsum(tabulate(at[, 2], ncol(m))))),
              rows = as.integer(at[, 1]), changes = m[at])
  if (!identical(v, ref)) return(paste("the sparse form differs from plain R's:", describe(list(kind = "value", value = ref))))
  character()
}

check_scan_value <- function(case, v) {
  whole <- as_int_or_na(case$args$whole)
  ref <- scan_counts_ref(case$args$tables, is.na(whole) || whole != 0L)
  if (!identical(v, ref)) {
    return(sprintf("the scan differs from the plain R scan (%s against %s)",
                   paste(format(v), collapse = " "), paste(format(ref), collapse = " ")))
  }
  character()
}

# Every table of a draw: a plain double matrix of the right size whose
# cells are whole counts >= 0 with the given margins in each stratum.
check_draw_value <- function(case, v) {
  s <- draw_sizes(case$args)
  height <- s$rows * s$cols * s$strata
  if (!is.double(v) || !identical(attributes(v), list(dim = c(height, s$B)))) {
    return(sprintf("the draw returned something other than a plain %d x %d double matrix",
                   height, s$B))
  }
  if (anyNA(v) || any(v < 0 | v != floor(v)) || any(1 / v[v == 0] < 0)) {
    return("the draw holds a cell that is not a whole count >= 0 (or is -0)")
  }
  if (height == 0L || s$B == 0L) return(character())
  a <- array(v, c(s$rows, s$cols, s$strata, s$B))
  by_rows <- apply(a, c(1L, 3L, 4L), sum)
  by_cols <- apply(a, c(2L, 3L, 4L), sum)
  if (!identical(by_rows, array(as.double(s$r), dim(by_rows))) ||
      !identical(by_cols, array(as.double(s$c), dim(by_cols)))) {
    return("a table of the draw does not have the given margins")
  }
  character()
}

# The uniforms a draw took: one per cell, rows and columns but the last,
# whose law given the cells before it has more than one value.
draw_uniforms <- function(args, v) {
  s <- draw_sizes(args)
  if (s$rows < 2L || s$cols < 2L || s$B == 0L) return(0)
  x <- array(v, c(s$rows, s$cols, s$strata * s$B))
  r <- s$r[, rep(seq_len(s$strata), s$B), drop = FALSE]
  col_left <- matrix(s$c[, rep(seq_len(s$strata), s$B)], s$cols)
  n <- 0
  for (i in seq_len(s$rows - 1L)) {
    row_left <- as.double(r[i, ])
    pool <- colSums(col_left)
    for (j in seq_len(s$cols - 1L)) {
      in_column <- col_left[j, ]
      lo <- pmax(0, row_left - (pool - in_column))
      hi <- pmin(row_left, in_column)
      n <- n + sum(row_left > 0 & lo < hi)
      row_left <- row_left - x[i, j, ]
      col_left[j, ] <- in_column - x[i, j, ]
      pool <- pool - in_column
    }
    col_left[s$cols, ] <- col_left[s$cols, ] - row_left
  }
  n
}

# Plain R references, from the test suite's helper, for the statistics
# that it has one for.
references <- list(x2s = "x2s_ref", g2s = "g2s_ref", nms = "nms_ref", crs = "crs_ref",
                   uprobs = "uprobs_ref")

reference_for <- function(case) {
  name <- references[[case$entry]]
  if (is.null(name) || !exists(name, globalenv(), mode = "function")) return(NULL)
  a <- case$args
  if (any(vapply(a, function(x) is.complex(x) || is.raw(x), TRUE))) return(NULL)
  tables <- a$tables
  storage.mode(tables) <- "double"
  args <- list(tables)
  if (!is.null(a$expected)) args$e <- as.double(a$expected)
  if (!is.null(a$lambda)) args$lambda <- as.double(a$lambda)
  tryCatch(do.call(get(name, globalenv()), unname(args)), error = function(e) NULL)
}
