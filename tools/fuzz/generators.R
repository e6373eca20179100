# Argument generators for the fuzzer (tools/fuzz.R): random arguments of
# every storage type, shape and value for each native routine, and the
# cases (one call each) made from a seed, a batch and a call number.
# All randomness here comes from base:: and stats::
# functions called by their full names, since the user-defined "sample"
# and "runif" of a call live in the global environment.

pick <- function(x, prob = NULL) x[[base::sample.int(length(x), 1L, prob = prob)]]
chance <- function(p) stats::runif(1) < p

dbl_specials <- c(0, -0, 1, 2, -1, -2.5, 0.5, 1e-300, 5e-324, 1e300, -1e300,
                  .Machine$double.xmax, 2^31, -2^31, 2^53, NA, NaN, Inf, -Inf)
int_specials <- c(0L, 1L, -1L, -3L, NA, .Machine$integer.max,
                  -.Machine$integer.max, 1073741824L, 255L, 256L, 1024L, 16383L, 16384L)

# Values of one storage type: mostly small counts, with a share of
# special values that changes from vector to vector.
gen_values <- function(type, len, counts = 3, shares = c(0, 0, 0.1, 0.5, 1)) {
  share <- pick(shares)
  special <- stats::runif(len) < share
  switch(type,
    logical = base::sample(c(TRUE, FALSE, NA), len, TRUE, prob = c(4, 4, 1)),
    integer = {
      v <- as.integer(stats::rpois(len, counts))
      v[special] <- base::sample(int_specials, sum(special), TRUE)
      v
    },
    double = {
      v <- if (chance(0.2)) stats::runif(len, 0, 2 * counts) else stats::rpois(len, counts) + 0
      v[special] <- base::sample(dbl_specials, sum(special), TRUE)
      v
    },
    complex = complex(real = gen_values("double", len, counts),
                      imaginary = if (chance(0.7)) numeric(len) else
                        base::sample(c(0, 1, -2.5, NA, Inf), len, TRUE)),
    raw = as.raw(base::sample(c(0:5, 255), len, TRUE)),
    character = base::sample(c("1", "2.5", "a", "", NA), len, TRUE))
}

storage_types <- c("logical", "integer", "double", "complex", "raw", "character")

# Objects that are not vectors of the five accepted storage types.
gen_other <- function() {
  pick(list(NULL, list(1, 2), list(), function(x) x, new.env(), quote(cells),
            quote(f(x, 1)), expression(1 + 2), as.pairlist(list(a = 1)),
            data.frame(a = 1:2, b = 3:4), sum, "3", c("1", "2"),
            matrix(c("1", "2"), 1), factor(c("a", "b", "a")), methods::getClass("numeric"),
            methods::new("externalptr"), compiler::cmpfun(function(x) x),
            asS4(matrix(c(1, 2, 3, 4), 2)), 3 + NaN * 1i))
}

# Three-entry or one-entry "dim", dimnames, names and other attributes.
shape <- function(v, nrow, ncol, dims) {
  len <- length(v)
  if (dims == 2L) {
    dim(v) <- c(nrow, ncol)
    if (chance(0.2)) {
      dimnames(v) <- list(if (nrow > 0 && chance(0.7)) paste0("r", seq_len(nrow)),
                          if (ncol > 0 && chance(0.7)) paste0("t", seq_len(ncol)))
    }
  } else if (dims == 1L) {
    dim(v) <- len
    if (len > 0 && chance(0.3)) dimnames(v) <- list(paste0("c", seq_len(len)))
  } else if (dims == 3L) {
    dim(v) <- c(nrow, ncol, 1L)
  } else if (len > 0 && chance(0.2)) {
    names(v) <- paste0("n", seq_len(len))
  }
  if (chance(0.05)) class(v) <- "fuzzClass"
  if (chance(0.05)) attr(v, "note") <- "kept"
  v
}

pick_dims <- function() pick(c(2L, 0L, 1L, 3L), prob = c(88, 5, 4, 3))

# A table matrix: mostly double, sometimes another accepted type, now and
# then something that is not a vector of numbers at all. Some matrices are
# large enough that R allocates them outside its small-vector pages, where
# a read past the end is seen by the sanitizers.
gen_tables <- function() {
  if (chance(0.05)) return(list(value = gen_other(), nrow = NA_integer_))
  if (chance(0.2)) return(gen_wide_tables())
  nrow <- pick(c(0L, 1L, 2L, 3L, 4L, 5L, 9L, 20L, 40L), prob = c(4, 8, 12, 12, 10, 8, 8, 5, 3))
  ncol <- pick(c(0L, 1L, 2L, 3L, 7L, 30L), prob = c(4, 14, 12, 10, 8, 3))
  type <- pick(storage_types, prob = c(4, 16, 70, 4, 3, 3))
  dims <- pick_dims()
  v <- shape(gen_values(type, nrow * ncol), nrow, ncol, dims)
  list(value = v, nrow = nrow)
}

# Many tables of few cells: the statistics look the terms of whole counts
# up in a table formed per call, which pays only for a matrix of at least
# 32 cells per cell position, and switch to the direct path for a run of
# columns where most cells are not whole counts. Runs of columns take
# small counts, counts up to and past the lookup table's bounds (256 per
# cell position, 1024 shared), fractions and special values in turn.
gen_wide_tables <- function() {
  nrow <- pick(c(1L, 2L, 3L, 4L, 5L, 8L))
  ncol <- pick(c(32L, 33L, 40L, 64L, 100L, 257L, 1030L), prob = c(10, 10, 10, 10, 10, 6, 4))
  cuts <- sort(base::sample(seq_len(ncol), pick(0:3)))
  runs <- diff(c(0L, cuts[cuts < ncol], ncol))
  v <- unlist(lapply(runs, function(width) {
    len <- width * nrow
    switch(pick(c("small", "mid", "large", "fraction", "special")),
           small = stats::rpois(len, 3) + 0,
           mid = base::sample(0:300, len, TRUE) + 0,
           large = base::sample(c(0:1100, 16383:16385), len, TRUE) + 0,
           fraction = stats::runif(len, 0, 6),
           special = base::sample(c(dbl_specials, 0:5), len, TRUE))
  }))
  if (chance(0.2)) v <- suppressWarnings(as.integer(v))
  if (chance(0.1)) v[v == 0] <- -0
  dim(v) <- c(nrow, ncol)
  list(value = v, nrow = nrow)
}

gen_expected <- function(nrow) {
  if (chance(0.04)) return(gen_other())
  if (is.na(nrow)) nrow <- pick(0:5)
  len <- pick(list(nrow, nrow + pick(1:3), max(nrow - 1L, 0L), 0L, pick(0:30)),
              prob = c(60, 12, 12, 4, 12))
  v <- stats::runif(len, 0.05, 8)
  special <- stats::runif(len) < pick(c(0, 0.1, 0.4))
  v[special] <- base::sample(c(0, -0, -1, NA, NaN, Inf, -Inf, 1e-300, 1e300, 5e-324),
                             sum(special), TRUE)
  type <- pick(c("double", "integer", "logical", "complex", "raw"), prob = c(85, 7, 3, 3, 2))
  v <- switch(type, double = v, integer = suppressWarnings(as.integer(round(v))),
              logical = v > 1, complex = v + pick(c(0, 0, 1)) * 1i,
              raw = as.raw(pmin(pmax(round(ifelse(is.finite(v), v, 0)), 0), 255)))
  if (chance(0.05)) dim(v) <- c(length(v), 1L)
  if (len > 0 && chance(0.05)) names(v) <- paste0("e", seq_len(len))
  v
}

gen_lambda <- function() {
  if (chance(0.85)) {
    return(pick(list(1, 0, -1, 2 / 3, -0.5, 2, 3, -2, 0.5, NA_real_, NaN, Inf, -Inf,
                     1e300, -1e300, 1e-300, -1e-300, stats::runif(1, -3, 3))))
  }
  pick(list(1L, NA_integer_, TRUE, NA, 1 + 0i, 0.5 + 1i, as.raw(2), "1", numeric(),
            c(1, 2), NULL, list(1), function() 1, matrix(1), c(a = 2)))
}

# The walk's scalars: mostly small counts; sometimes values outside what
# a walk can take, or products beyond 32 bits.
gen_count <- function() {
  if (chance(0.8)) return(pick(c(0L, 1L, 2L, 3L, 5L, 10L, 25L), prob = c(8, 20, 20, 15, 12, 10, 5)))
  pick(list(-1L, -5L, NA_integer_, .Machine$integer.max, 65536L, 46341L, 1e9, 2.9, 1e10, -2^31,
            NaN, Inf, "3", NULL, c(1L, 2L), integer(), TRUE, 3 + 0i, 3 + 1i, as.raw(2), list(1L),
            matrix(2L), c(n = 2)))
}

as_int_or_na <- function(x) {
  if (!typeof(x) %in% c("logical", "integer", "double", "complex", "raw") || length(x) != 1L) {
    return(NA_integer_)
  }
  suppressWarnings(as.integer(x))
}

# Keeps every walk small enough to run in well under a second: a product
# that is large but still fits in 32 bits is shrunk; one beyond 32 bits
# is kept, since the walk must refuse it before allocating or drawing.
bound_walk <- function(n, iter, thin) {
  ni <- as_int_or_na(iter)
  nt <- as_int_or_na(thin)
  if (!is.na(ni) && !is.na(nt)) {
    total <- as.numeric(ni) * nt
    if (abs(total) > 2e4 && abs(total) < 2^31) thin <- pick(c(0L, 1L, 2L))
  }
  ni <- as_int_or_na(iter)
  if (!is.na(ni) && as.numeric(ni) * n > 2e5 && as.numeric(ni) * n < 2^31) iter <- pick(c(1L, 3L))
  list(iter = iter, thin = thin)
}

gen_walk <- function() {
  n <- pick(c(0L, 1L, 2L, 3L, 4L, 6L, 40L), prob = c(5, 15, 25, 20, 15, 15, 5))
  cur_type <- pick(c("integer", "double", "logical", "complex", "raw", "other"),
                   prob = c(75, 12, 3, 3, 3, 4))
  current <- if (cur_type == "other") gen_other() else {
    v <- gen_values(cur_type, n, 2, shares = c(0, 0, 0, 0, 0.1, 0.5))
    if (chance(0.05)) dim(v) <- c(n, 1L)
    v
  }
  if (chance(0.02)) current <- pick(list(NULL, list(1L), "1"))
  rows <- pick(list(n, n + 1L, max(n - 1L, 0L), 0L), prob = c(80, 8, 8, 4))
  m <- pick(c(0L, 1L, 2L, 3L, 5L, 12L), prob = c(6, 20, 25, 20, 20, 9))
  mv_type <- pick(c("integer", "double", "logical", "complex", "raw", "character"),
                  prob = c(80, 10, 3, 3, 2, 2))
  cells <- rows * m
  mv <- base::sample(-2:2, cells, TRUE)
  special <- stats::runif(cells) < pick(c(0, 0, 0, 0.1, 0.3))
  mv[special] <- base::sample(int_specials, sum(special), TRUE)
  mv <- switch(mv_type, integer = mv, double = mv + pick(c(0, 0, 0.5)), logical = mv > 0,
               complex = mv + 0i, raw = as.raw(abs(ifelse(is.na(mv), 0L, mv)) %% 256L),
               character = as.character(mv))
  moves <- if (chance(0.03)) gen_other() else shape(mv, rows, m, pick_dims())
  sizes <- bound_walk(n, gen_count(), gen_count())
  list(current = current, moves = moves, iter = sizes$iter, thin = sizes$thin)
}

# The walk along moves in sparse form: a walk of gen_walk() with its moves
# (when R converts them to integers) as the changed rows of each column,
# missing entries among them; now and then one thing broken (starts that
# do not begin at 0, decrease or end elsewhere, rows out of range or out
# of order, a missing row or change, lengths that differ), the vectors in
# another storage type, and `symmetric` mostly 0 or 1.
gen_sparse_walk <- function() {
  w <- gen_walk()
  mv <- w$moves
  if (length(dim(mv)) == 2L && typeof(mv) %in% c("logical", "integer", "double", "complex", "raw")) {
    im <- matrix(suppressWarnings(as.vector(mv, "integer")), nrow(mv), ncol(mv))
    kept <- is.na(im) | im != 0L
    at <- which(kept, arr.ind = TRUE)
    starts <- c(0L, cumsum(tabulate(at[, 2], ncol(im))))
    rows <- as.integer(at[, 1])
    changes <- im[kept]
  } else {
    starts <- c(0L, 1L)
    rows <- 1L
    changes <- 1L
  }
  k <- length(rows)
  what <- pick(c("none", "first", "decrease", "end", "row_high", "row_low", "order", "row_na",
                 "change_na", "lengths", "other"), prob = c(78, 2, 2, 2, 3, 2, 3, 2, 2, 2, 2))
  switch(what,
    first = starts[1] <- pick(c(1L, -1L, NA_integer_)),
    decrease = if (length(starts) > 2L) starts[2] <- starts[3] + 1L,
    end = starts[length(starts)] <- starts[length(starts)] + pick(c(-1L, 1L)),
    row_high = if (k) rows[base::sample.int(k, 1L)] <- length(w$current) + pick(c(1L, 1000L)),
    row_low = if (k) rows[base::sample.int(k, 1L)] <- pick(c(0L, -1L, -int_max)),
    order = if (k > 1L) rows[1:2] <- rows[2:1],
    row_na = if (k) rows[base::sample.int(k, 1L)] <- NA_integer_,
    change_na = if (k) changes[base::sample.int(k, 1L)] <- NA_integer_,
    lengths = changes <- c(changes, 1L),
    other = starts <- gen_other())
  dress <- function(v) if (is.integer(v) && chance(0.08)) as.double(v) + pick(c(0, 0.5)) else v
  symmetric <- if (chance(0.9)) pick(c(1L, 0L)) else
    pick(list(2L, -1L, NA_integer_, TRUE, 1, 0.5, "1", NULL, c(1L, 1L), integer(), 1 + 0i))
  list(current = w$current, starts = dress(starts), rows = dress(rows), changes = dress(changes),
       iter = w$iter, thin = w$thin, symmetric = symmetric)
}

# The line walk: the walk's arguments and two flags, mostly 0 or 1. A
# proposal along a line of large counts weighs up to a few hundred
# thousand tables, so walks from such counts are kept short.
gen_flag <- function() {
  if (chance(0.92)) return(pick(c(0L, 1L)))
  pick(list(2L, -1L, NA_integer_, 1.5, TRUE, 1 + 0i, as.raw(1), "1", NULL, c(0L, 1L), integer()))
}

gen_line <- function() {
  a <- gen_walk()
  cur <- if (typeof(a$current) %in% c("logical", "integer", "double", "complex", "raw"))
    suppressWarnings(as.double(a$current)) else numeric()
  if (any(abs(cur) > 1e5, na.rm = TRUE) && chance(0.95)) {
    a$iter <- pick(c(0L, 1L, 2L))
    a$thin <- pick(c(0L, 1L, 2L))
  }
  c(a, list(combine = gen_flag(), heat = gen_flag()))
}

# The scan of counts reads its vector in blocks of 256 cells, four cells
# at a time, and the first 2^20 cells after the rest. Lengths sit around
# those sizes; values are a clean background (whole counts, fractions,
# -0 or large values, each clean in one of the two modes) with a few
# doubtful cells planted at the first and last cells, at block and lead
# edges and at random.
scan_specials <- c(NA, NaN, Inf, -Inf, -1, -0.5, -5e-324, -1e300, -2^31, 0.5, 5e-324,
                   2147483647.5, 2^31 - 1, 2^31, 2^31 + 1, 2^32 + 0.5, 2^53, 2^60, 1e300,
                   .Machine$double.xmax, -0)
lead_cells <- 2^20

gen_scan_tables <- function() {
  if (chance(0.04)) return(gen_other())
  # A few long vectors per run: each costs its length in the reference
  # and in the copies the checks take.
  len <- if (chance(0.006)) {
    lead_cells + pick(c(-1, 0, 1, 3, 4, 255, 256, 257, 70001))
  } else {
    pick(list(pick(0:9), pick(c(255:257, 511:513, 1023:1025)), pick(10:3000)),
         prob = c(30, 40, 30))
  }
  v <- switch(pick(c("counts", "fractions", "large", "zeros")), prob = c(60, 15, 10, 15),
              counts = if (len > 1e5) rep(pick(c(0, 1, 7)), len) else stats::rpois(len, 3) + 0,
              fractions = stats::runif(len, 0, 5),
              large = rep(pick(c(2^31 - 1, 2^31, 1e300, .Machine$double.xmax)), len),
              zeros = rep(pick(c(0, -0)), len))
  if (len > 0) {
    planted <- pick(0:6, prob = c(15, 30, 20, 15, 10, 5, 5))
    edges <- c(1, len, 256 * base::sample(0:max(len %/% 256, 0), 3, TRUE) + pick(c(0, 1, 2, 4)),
               lead_cells + (-1:2), base::sample.int(len, 3L, TRUE))
    at <- base::sample(edges[edges >= 1 & edges <= len], planted, TRUE)
    v[at] <- base::sample(scan_specials, length(at), TRUE)
  }
  type <- pick(c("double", "integer", "logical", "complex", "raw"), prob = c(80, 8, 4, 4, 4))
  v <- switch(type, double = v, integer = suppressWarnings(as.integer(v)),
              logical = base::sample(c(TRUE, FALSE, NA), len, TRUE, prob = c(4, 4, 1)),
              complex = complex(real = v, imaginary = if (chance(0.7)) numeric(len) else
                base::sample(c(0, 1, NA), len, TRUE)),
              raw = as.raw(base::sample(c(0:5, 255), len, TRUE)))
  if (len > 0 && len < 1e5 && chance(0.1)) dim(v) <- pick(list(len, c(1L, len)))
  if (len > 0 && len < 1e5 && chance(0.05)) names(v) <- paste0("n", seq_len(len))
  v
}

gen_whole <- function() {
  if (chance(0.85)) return(pick(list(0L, 1L, TRUE, FALSE, 0, 1)))
  pick(list(2L, -1L, NA_integer_, NA, .Machine$integer.max, 0.5, 2.9, 1e10, NaN, 1 + 0i, 1i,
            as.raw(1), "1", NULL, c(0L, 1L), integer(), list(1L), matrix(1L), c(w = 1L)))
}

gen_scan <- function() list(tables = gen_scan_tables(), whole = gen_whole())

# Margins of a direct draw: K strata of r row sums and c column sums with
# equal totals, mostly small, a few near 2^31; now and then sums that the
# draw must refuse (totals that differ, a negative or missing sum, strata
# that do not match, a total or a table beyond 32 bits), and storage types,
# shapes and B values that the conversions must handle.
int_max <- .Machine$integer.max

split_total <- function(total, parts) {
  if (parts == 0L) return(integer())
  p <- stats::runif(parts)^pick(c(1, 4))
  if (chance(0.2)) p[base::sample.int(parts, parts %/% 2)] <- 0
  if (!any(p > 0)) p[[1]] <- 1
  as.integer(stats::rmultinom(1L, total, p))
}

gen_margin_counts <- function() {
  strata <- pick(c(0L, 1L, 2L, 3L, 12L), prob = c(3, 60, 20, 12, 5))
  rows <- pick(c(0L, 1L, 2L, 3L, 4L, 6L), prob = c(4, 8, 30, 25, 18, 15))
  cols <- pick(c(0L, 1L, 2L, 3L, 5L), prob = c(4, 8, 35, 30, 23))
  large <- chance(0.05)
  totals <- vapply(seq_len(strata), function(s) {
    if (rows == 0L || cols == 0L) return(0)
    if (large) return(pick(c(1e6, 1e9, int_max - 1, int_max)))
    pick(c(0, 1, 2, 5, 20, 100, 1000, 1e5), prob = c(5, 8, 10, 20, 25, 15, 10, 7))
  }, 0)
  r <- matrix(as.integer(unlist(lapply(totals, split_total, parts = rows))), rows, strata)
  c <- matrix(as.integer(unlist(lapply(totals, split_total, parts = cols))), cols, strata)
  list(r = r, c = c, large = large)
}

# One change that the draw must refuse, or none.
break_margins <- function(m) {
  r <- m$r
  c <- m$c
  what <- pick(c("none", "total", "negative", "missing", "strata", "beyond", "cells"),
               prob = c(88, 3, 2, 2, 2, 1.5, 1.5))
  if (what %in% c("total", "negative", "missing") && length(r) + length(c) == 0L) what <- "strata"
  put <- function(x, value) {
    x[base::sample.int(length(x), 1L)] <- value
    x
  }
  which_side <- if (length(c) == 0L || (length(r) > 0L && chance(0.5))) "r" else "c"
  change <- function(f) if (which_side == "r") r <<- f(r) else c <<- f(c)
  switch(what,
    total = change(function(x) {
      i <- base::sample.int(length(x), 1L)
      x[i] <- x[i] + (if (x[i] == int_max || (x[i] > 0L && chance(0.5))) -1L else 1L)
      x
    }),
    negative = change(function(x) put(x, pick(c(-1L, -5L, -int_max)))),
    missing = change(function(x) put(x, NA_integer_)),
    strata = if (ncol(c) > 0L && chance(0.5)) c <- c[, -1L, drop = FALSE] else
      c <- cbind(c, matrix(0L, nrow(c), pick(1:2))),
    beyond = {
      k <- pick(1:3)
      r <- matrix(int_max, 2L, k)
      c <- matrix(int_max, 2L, k)
      if (chance(0.5)) r[2L, k] <- 1L
    },
    cells = {
      # 50000 x 50000 cells, with sums of ten integers only.
      r <- matrix(0L, 50000L, 1L)
      c <- matrix(0L, pick(c(42950L, 50000L)), 1L)
    })
  list(r = r, c = c, large = m$large || what %in% c("beyond", "cells"), broken = what != "none")
}

# A margin in a storage type and shape of its own.
dress_margin <- function(x) {
  type <- pick(c("integer", "double", "logical", "complex", "raw", "other"),
               prob = c(84, 8, 2, 2, 2, 2))
  if (type == "other") return(gen_other())
  d <- dim(x)
  v <- switch(type, integer = as.vector(x),
              double = as.vector(x) + pick(c(0, 0, 0.5, 1e10 * chance(0.5))),
              logical = as.vector(x) > 0L,
              complex = as.vector(x) + pick(c(0, 0, 1)) * 1i,
              raw = as.raw(pmin(pmax(ifelse(is.na(x), 0L, x), 0L), 255L)))
  dims <- pick(c(2L, 0L, 1L, 3L), prob = c(96, 2, 1, 1))
  shape(v, d[[1]], d[[2]], dims)
}

# B for tables of `height` cells: a draw that is refused (`broken`) may
# take any B, since the margins are checked first; a valid one is kept to
# about 2e4 cells, a long loop over empty tables or more doubles than R
# may allocate (R_MAX_VSIZE, set by the driver).
gen_draws <- function(height, large, broken) {
  if (chance(0.88)) {
    b <- pick(c(0L, 1L, 2L, 3L, 5L, 20L, 100L), prob = c(5, 25, 20, 15, 15, 12, 8))
    if (large) b <- min(b, 3L)
    if (as.numeric(b) * max(height, 1) > 2e4) b <- pick(c(0L, 1L, 2L))
    return(b)
  }
  b <- pick(list(-1L, -7L, NA_integer_, -2^31, NaN, 2.9, 1e10, "3", NULL, c(1L, 2L), integer(),
                 TRUE, 3 + 0i, 3 + 1i, as.raw(2), list(1L), matrix(2L), c(n = 2L),
                 int_max, 1e6))
  n <- as_int_or_na(b)
  # A conversion may undo a break (raw has no negative values).
  if (height == 0 && !is.na(n) && n > 1e6) b <- 1e6
  if (!broken && !is.na(n) && n > 2e4) {
    if (height == 0) {
      b <- 1e6
    } else if (height * n * 8 < 2^31 || large) {
      b <- 2L
    }
  }
  b
}

gen_direct <- function() {
  m <- break_margins(gen_margin_counts())
  height <- as.numeric(nrow(m$r)) * nrow(m$c) * ncol(m$r)
  list(row_sums = dress_margin(m$r), col_sums = dress_margin(m$c),
       B = gen_draws(height, m$large, m$broken),
       cache = pick(list(-1L, 0L, 1L, NA_integer_, 2L, TRUE)))
}

# A fiber to count or visit: a small table (few cells, a small total, so
# that the plain R reference can list its fiber) under the configuration
# of a two-way, three-way or four-way model, or a matrix of its own (random
# 0/1/2 rows, a unit row fixing one cell); now and then a table or a
# matrix the routines must refuse (a negative or missing count or entry, a
# column too many or too few, a cell in no margin, a margin beyond 32
# bits), arguments in other storage types, and limits, work and B of every
# kind.
fiber_models <- list(list(c(2L, 2L), list(1, 2)), list(c(2L, 3L), list(1, 2)),
                     list(c(3L, 3L), list(1, 2)), list(c(1L, 4L), list(1, 2)),
                     list(c(2L, 2L, 2L), list(c(1, 2), c(1, 3), c(2, 3))),
                     list(c(2L, 2L, 3L), list(c(1, 3), c(2, 3))),
                     list(c(2L, 2L, 2L, 2L), list(c(1, 2), c(3, 4))))

gen_fiber_args <- function() {
  model <- pick(fiber_models)
  n <- prod(model[[1]])
  config <- unname(quorvex::config_matrix(model[[1]], model[[2]]))
  if (chance(0.15)) {
    config <- matrix(base::sample(0:2, pick(1:4) * n, TRUE, prob = c(5, 4, 1)), ncol = n)
    config <- rbind(config, 1L)
  }
  if (chance(0.1)) config <- rbind(config, as.integer(seq_len(n) == base::sample.int(n, 1L)))
  table <- as.integer(stats::rmultinom(1L, pick(c(0L, 1L, 3L, 5L, 7L)), rep(1, n)))
  what <- pick(c("none", "negative", "missing", "entry", "columns", "uncovered", "beyond"),
               prob = c(82, 3, 3, 3, 3, 3, 3))
  switch(what,
    negative = table[base::sample.int(n, 1L)] <- pick(c(-1L, -int_max)),
    missing = table[base::sample.int(n, 1L)] <- NA_integer_,
    entry = config[base::sample.int(length(config), 1L)] <- pick(c(-1L, NA_integer_)),
    columns = config <- if (chance(0.5)) config[, -1L, drop = FALSE] else cbind(config, 1L),
    uncovered = config[, base::sample.int(n, 1L)] <- 0L,
    # every margin of two cells or more passes 32 bits
    beyond = table[] <- int_max)
  dressed <- pick(list(table, as.double(table), table > 0L, table + 0i, "1"), prob = c(90, 4, 2, 2, 2))
  list(table = dressed,
       config = if (chance(0.04)) gen_other() else config, raw = table,
       broken = what != "none")
}

gen_count_tables <- function() {
  a <- gen_fiber_args()
  list(table = a$table, config = a$config,
       limit = pick(list(0, 1, 3, 20, 1e9, Inf, -1, NaN, NA_real_, 1L, "2", c(1, 2))),
       work = pick(list(1e9, 1e9, 0, 5, 100, Inf, -1, NaN, 1L)))
}

gen_next_tables <- function() {
  a <- gen_fiber_args()
  t <- a$raw
  from <- pick(list(integer(), integer(), t, t[-1L], pmax(t, 0L, na.rm = TRUE) + 1L, 0L,
                    as.double(t)), prob = c(40, 10, 25, 5, 10, 5, 5))
  list(table = a$table, config = a$config, from = from,
       B = pick(list(0L, 1L, 2L, 5L, 1000L, -1L, NA_integer_, 2.5, int_max), 
                prob = c(5, 20, 20, 20, 20, 4, 4, 4, 3)))
}

# The three-way tables of the network over their layers: a shape, a
# table of a few counts, its structural zeros (cells holding 0), and the
# faults the routines refuse (a negative or missing count, no third
# dimension, zeros of the wrong length or on a count, totals beyond 32
# bits).
layer_shapes <- list(c(2L, 2L, 2L), c(2L, 3L, 2L), c(3L, 2L, 3L), c(1L, 3L, 2L), c(2L, 2L, 1L))

gen_layer_args <- function() {
  d <- pick(layer_shapes)
  n <- prod(d)
  table <- as.integer(stats::rmultinom(1L, pick(c(0L, 1L, 3L, 5L, 7L)), rep(1, n)))
  zeros <- integer(n)
  empty <- which(table == 0L)
  if (length(empty) && chance(0.25)) zeros[empty[seq_len(min(2L, length(empty)))]] <- 1L
  what <- pick(c("none", "negative", "missing", "flat", "short", "held", "beyond"),
               prob = c(80, 3, 3, 4, 3, 3, 4))
  switch(what,
    negative = table[base::sample.int(n, 1L)] <- pick(c(-1L, -int_max)),
    missing = table[base::sample.int(n, 1L)] <- NA_integer_,
    short = zeros <- zeros[-1L],
    held = if (max(table) > 0L) zeros[which.max(table)] <- 1L,
    beyond = table[] <- int_max)
  arr <- if (what == "flat") table else array(table, d)
  list(table = pick(list(arr, arr, as.double(arr), arr + 0i), prob = c(80, 10, 5, 5)),
       zeros = pick(list(zeros, as.double(zeros), "1"), prob = c(94, 3, 3)),
       shared = pick(list(0L, 1L, 1L, 2L, NA_integer_, 1.5, "1"), prob = c(30, 50, 5, 5, 4, 3, 3)))
}

gen_count_layers <- function() {
  a <- gen_layer_args()
  c(a, list(work = pick(list(1e9, 1e9, 0, 5, Inf, -1, NaN, 1L))))
}

gen_network_layers <- function() {
  a <- gen_layer_args()
  n <- length(a$table)
  list(table = a$table,
       expected = pick(list(rep(1.5, n), stats::runif(n) + 0.1, rep(1, max(0L, n - 1L)),
                            rep(0, n), c(NA, rep(1, max(0L, n - 1L)))),
                       prob = c(40, 40, 7, 7, 6)),
       zeros = a$zeros, shared = a$shared,
       statistic = pick(list(0L, 1L, 2L, 3L, 4L, 5L, -1L, NA_integer_),
                        prob = c(18, 18, 18, 18, 18, 4, 3, 3)),
       lambda = pick(list(2 / 3, -0.5, 0, -1, 1e200, NaN), prob = c(50, 30, 5, 5, 5, 5)),
       observed = pick(list(0, 1, 5, 20, Inf, NaN, -1), prob = c(15, 20, 25, 20, 7, 7, 6)),
       width = pick(list(1e-6, 0, 1e-3, -1, NaN), prob = c(60, 20, 10, 5, 5)),
       limit = pick(list(1e9, 10, 0, -1, NaN), prob = c(60, 20, 10, 5, 5)),
       law = pick(list(0L, 1L, NA_integer_), prob = c(48, 48, 4)))
}

# A log base measure for a walk from `n` cells: mostly finite values, one
# per cell, and all 0 in a share of the calls (where the weighted walk
# must be the unweighted one, draw for draw); now and then one value too
# many or too few, or a missing or infinite one.
gen_log_weights <- function(n) {
  if (!is.numeric(n) || is.na(n)) n <- 0L
  len <- pick(list(n, n, n, n + 1L, max(n - 1L, 0L)), prob = c(30, 30, 28, 6, 6))
  v <- switch(pick(c("zero", "small", "wide")), zero = numeric(len),
              small = stats::rnorm(len), wide = stats::runif(len, -50, 50))
  if (len > 0 && chance(0.06)) v[base::sample.int(len, 1L)] <- pick(c(NA, NaN, Inf, -Inf))
  pick(list(v, v, v, suppressWarnings(as.integer(round(v))), if (chance(0.5)) gen_other() else v),
       prob = c(60, 20, 10, 7, 3))
}

# A two-way table for the count and the network over its columns: few
# cells and a small total, so that the plain R reference can list its
# fiber; structural zeros (1) at some empty cells. Now and then a count
# the routines must refuse (negative, missing, in a structural zero, a
# total past 32 bits), a zeros vector of the wrong length, an empty shape
# and arguments in other storage types.
gen_two_way <- function() {
  r <- pick(c(0L, 1L, 2L, 3L, 4L), prob = c(3, 12, 40, 30, 15))
  c <- pick(c(0L, 1L, 2L, 3L, 4L, 5L), prob = c(3, 12, 35, 25, 15, 10))
  n <- r * c
  x <- as.integer(stats::rmultinom(1L, pick(c(0L, 1L, 3L, 6L, 9L, 12L)), rep(1, max(n, 1))))[seq_len(n)]
  zeros <- integer(n)
  empty <- which(x == 0L)
  if (length(empty) && chance(0.3)) zeros[empty[base::sample.int(length(empty), min(length(empty), pick(1:2)))]] <- 1L
  what <- pick(c("none", "negative", "missing", "zero", "zeros", "beyond"),
               prob = c(85, 3, 3, 3, 3, 3))
  if (n == 0L && what %in% c("negative", "missing", "zero", "beyond")) what <- "none"
  switch(what,
    negative = x[base::sample.int(n, 1L)] <- pick(c(-1L, -int_max)),
    missing = x[base::sample.int(n, 1L)] <- NA_integer_,
    zero = {
      k <- base::sample.int(n, 1L)
      zeros[k] <- 1L
      x[k] <- x[k] + 1L
    },
    zeros = zeros <- c(zeros, 0L, 0L)[seq_len(if (n > 0L && chance(0.5)) n - 1L else n + 1L)],
    beyond = x[] <- int_max)
  zeros[is.na(zeros)] <- 0L
  m <- matrix(x, r, c)
  list(table = pick(list(m, m, m + 0, m > 0L, "1"), prob = c(86, 0, 8, 3, 3)),
       zeros = pick(list(zeros, zeros, as.double(zeros), gen_other()), prob = c(85, 5, 7, 3)),
       raw = m, raw_zeros = zeros, broken = what != "none")
}

gen_count_two_way <- function() {
  a <- gen_two_way()
  list(table = a$table, zeros = a$zeros,
       work = pick(list(1e9, 1e9, 1e9, 0, 3, 50, Inf, -1, NaN, NA_real_, 1L, "2"),
                   prob = c(40, 20, 10, 5, 5, 5, 4, 3, 3, 2, 2, 1)))
}

# The statistic of the network's cases, as its terms define it, for the
# observed value a case usually passes (plain R, the table's own value).
network_value <- function(x, e, code, lambda) {
  x <- as.double(x)
  e <- rep_len(as.double(e), length(x))
  terms <- switch(code + 1L,
    ifelse(e > 0, (x - e)^2 / e, 0),
    ifelse(x > 0 & e > 0, log(x / e) * x, 0),
    ifelse(x > 0, (x - e)^2 / x, 0),
    ifelse(x > 0 & e > 0, ((x / e)^lambda - 1) * x, 0),
    lgamma(x + 1))
  s <- sum(terms)
  switch(code + 1L, s, 2 * s, s, 2 / ((lambda + 1) * lambda) * s, s)
}

gen_network_two_way <- function() {
  a <- gen_two_way()
  m <- a$raw
  code <- pick(c(0L, 1L, 2L, 3L, 4L), prob = c(30, 20, 15, 20, 15))
  lambda <- pick(c(2 / 3, 2 / 3, 1, -0.5, 2, 0, -1, NA, stats::runif(1, -3, 3)),
                 prob = c(40, 0, 10, 10, 10, 5, 5, 5, 15))
  free <- a$raw_zeros == 0L
  e <- as.vector(outer(rowSums(m, na.rm = TRUE), colSums(m, na.rm = TRUE))) /
    max(sum(m, na.rm = TRUE), 1)
  e[!free[seq_along(e)] %in% TRUE] <- 0
  if (chance(0.15)) e <- stats::runif(length(e), 0.1, 4)
  if (length(e) && chance(0.05)) e[base::sample.int(length(e), 1L)] <- pick(c(0, -1, NA, Inf))
  if (chance(0.04)) e <- c(e, 1)
  observed <- if (chance(0.85) && !anyNA(m) && all(m >= 0L)) {
    network_value(m, e, code, lambda)
  } else {
    pick(list(stats::runif(1, 0, 20), NaN, Inf, NA_real_))
  }
  if (!is.finite(observed) && chance(0.7)) observed <- stats::runif(1, 0, 20)
  list(table = a$table, expected = e, zeros = a$zeros,
       statistic = pick(list(code, code, code, -1L, 5L, NA_integer_, as.double(code)),
                        prob = c(80, 0, 0, 4, 4, 4, 8)),
       lambda = lambda, observed = observed,
       width = pick(list(1e-7 * abs(observed), 1e-6, 0, 1e-3, -1, NaN),
                    prob = c(60, 10, 12, 10, 4, 4)),
       limit = pick(list(1e7, 1e7, 0, 3, 50, -1, NaN, Inf), prob = c(55, 10, 6, 8, 8, 4, 4, 5)),
       law = pick(list(1L, 0L, 2L, NA_integer_, TRUE), prob = c(45, 45, 4, 3, 3)))
}

# The direct draw by the urn: the margins of gen_direct(), without the
# cache flag.
gen_urn <- function() gen_direct()[c("row_sums", "col_sums", "B")]

# The draw scored as it is made: the margins of gen_direct() and its cache
# flag, the urn or not, the session's generator or a stream's state, and
# a statistic with expected counts and key weights mostly of the draw's
# cells (now and then too few, or of another shape).
gen_draw_scored <- function() {
  a <- gen_direct()
  height <- tryCatch(suppressWarnings(nrow(as_int_matrix(a$row_sums)) *
                                        nrow(as_int_matrix(a$col_sums)) *
                                        ncol(as_int_matrix(a$row_sums))),
                     error = function(e) NA_integer_)
  if (is.na(height) || height > 1e5) height <- pick(0:6)
  weights <- matrix(stats::runif(2 * height), height, 2)
  c(a, list(urn = pick(list(0L, 1L, 1L, 2L, NA_integer_, TRUE)),
            state = pick(list(integer(), integer(), gen_stream_state())),
            expected = gen_expected(height),
            statistic = pick(list(0L, 1L, 2L, 3L, 4L, -1L, 5L, NA_integer_, 2),
                             prob = c(18, 18, 18, 18, 18, 3, 3, 2, 2)),
            lambda = gen_lambda(),
            key_weights = pick(list(weights, weights, weights, t(weights), weights[-1, , drop = FALSE],
                                    as.vector(weights), gen_other()),
                               prob = c(70, 0, 0, 8, 8, 7, 7))))
}

# The six words of an L'Ecuyer-CMRG state, as .Random.seed holds them
# without its kind (ints, read as unsigned): mostly valid (the first three
# below m1, the last three below m2, neither three all zero); now and then
# a word too many or too few, one at or past its modulus, three zeros.
gen_stream_state <- function() {
  m <- c(4294967087, 4294944443)
  w <- c(floor(stats::runif(3) * m[1]), floor(stats::runif(3) * m[2]))
  switch(pick(c("valid", "length", "high", "zero", "missing"), prob = c(85, 4, 4, 4, 3)),
    length = w <- c(w, 1)[seq_len(pick(c(0L, 5L, 7L)))],
    high = {
      i <- base::sample.int(6L, 1L)
      w[i] <- m[(i > 3) + 1L] + pick(c(0, 1, 200))
    },
    zero = w[(1:3) + pick(c(0L, 3L))] <- 0,
    missing = w[base::sample.int(6L, 1L)] <- NA)
  w <- ifelse(w >= 2^31, w - 2^32, w)
  pick(list(as.integer(w), as.integer(w), as.double(w), gen_other()), prob = c(80, 0, 17, 3))
}

# Bounds of a fiber from the cells of r x c x K tables: mostly small
# tables, whose fibers the reference lists; now and then counts up to a
# few hundred thousand, shapes that do not match the cells, counts that
# are not whole, negative, missing or past 32 bits, and targets of every
# kind.
gen_bounds <- function() {
  r <- pick(c(0L, 1L, 2L, 3L, 4L), prob = c(3, 10, 40, 30, 17))
  c <- pick(c(0L, 1L, 2L, 3L, 4L), prob = c(3, 10, 40, 30, 17))
  k <- pick(c(0L, 1L, 2L, 3L), prob = c(3, 70, 20, 7))
  n <- r * c * k
  v <- if (chance(0.08)) base::sample(c(0, 1, 5, 100, 1e4), n, TRUE) else
    as.double(stats::rpois(n, pick(c(0.3, 0.6, 1))))
  if (n > 0 && chance(0.08)) {
    v[base::sample.int(n, 1L)] <- pick(c(-1, 0.5, NA, NaN, Inf, 2^31, 2147483647.5, -0))
  }
  dims <- list(rows = r, cols = c, strata = k)
  if (chance(0.06)) {
    wrong <- pick(names(dims))
    dims[[wrong]] <- pick(list(dims[[wrong]] + 1L, -1L, NA_integer_, 2.5))
  }
  list(cells = pick(list(v, v, as.integer(v), gen_other()), prob = c(85, 5, 7, 3)),
       rows = dims$rows, cols = dims$cols, strata = dims$strata,
       target = pick(list(1e6, 1e6, 1e15, 0, 1, 5, 30, -1, NaN, Inf),
                     prob = c(40, 10, 10, 4, 8, 8, 8, 4, 4, 4)))
}

# Genotype counts AA, AB, BB of some loci: mostly small, some in the
# thousands; now and then a missing or negative count, or a matrix with
# other than three columns.
gen_hwe <- function() {
  loci <- pick(c(0L, 1L, 2L, 5L, 20L), prob = c(3, 30, 25, 25, 17))
  cols <- if (chance(0.05)) pick(c(0L, 1L, 2L, 4L)) else 3L
  scale <- pick(c(2, 10, 100, 3000), prob = c(30, 35, 25, 10))
  v <- as.integer(stats::rpois(loci * cols, scale * stats::runif(loci * cols)))
  if (length(v) && chance(0.06)) v[base::sample.int(length(v), 1L)] <- pick(c(-1L, NA_integer_, -int_max))
  m <- matrix(v, loci, cols)
  list(counts = pick(list(m, m, m + 0, gen_other()), prob = c(85, 0, 12, 3)))
}

# The routines fuzzed, in the order the calls of a batch cycle through
# them: each names the wrapper of quorvex:::native_routines with a dot in
# front, whose list gives the types its arguments convert to. A routine
# added there is fuzzed once it has a generator here and in gen_case().
entries <- c("x2s", "g2s", "nms", "crs", "uprobs", "metropolis", "scan_counts",
             "sample_tables", "metropolis_sparse", "sparse_moves", "table_stats",
             "line_walk", "count_tables", "next_tables", "count_two_way", "network_two_way",
             "urn_tables", "two_way_bounds", "weighted_line_walk", "weighted_metropolis_sparse",
             "hwe_biallelic", "sample_tables_stream", "urn_tables_stream", "count_layers",
             "network_layers", "draw_scored")
# The entries that walk, calling "sample" and "runif".
walk_entries <- c("metropolis", "metropolis_sparse", "weighted_metropolis_sparse")

entry_of <- function(index) entries[[(index - 1L) %% length(entries) + 1L]]

case_seed <- function(seed, batch, index) {
  as.integer((as.numeric(seed) * 1000003 + batch * 7919 + index) %% 2147483647)
}

gen_case <- function(seed, batch, index) {
  set.seed(case_seed(seed, batch, index), kind = "Mersenne-Twister")
  entry <- entry_of(index)
  args <- if (entry == "metropolis") gen_walk() else if (entry == "scan_counts") gen_scan() else
    if (entry == "metropolis_sparse") gen_sparse_walk() else
    if (entry == "sparse_moves") list(moves = gen_walk()$moves) else
    if (entry == "sample_tables") gen_direct() else if (entry == "line_walk") gen_line() else
    if (entry == "count_tables") gen_count_tables() else
    if (entry == "next_tables") gen_next_tables() else
    if (entry == "count_two_way") gen_count_two_way() else
    if (entry == "network_two_way") gen_network_two_way() else
    if (entry == "urn_tables") gen_urn() else
    if (entry == "two_way_bounds") gen_bounds() else
    if (entry == "weighted_line_walk") {
      a <- gen_line()
      c(a, list(log_weights = gen_log_weights(length(a$current))))
    } else if (entry == "weighted_metropolis_sparse") {
      a <- gen_sparse_walk()
      c(a, list(log_weights = gen_log_weights(length(a$current))))
    } else if (entry == "hwe_biallelic") gen_hwe() else
    if (entry == "sample_tables_stream") c(gen_direct(), list(state = gen_stream_state())) else
    if (entry == "urn_tables_stream") c(gen_urn(), list(state = gen_stream_state())) else
    if (entry == "count_layers") gen_count_layers() else
    if (entry == "network_layers") gen_network_layers() else
    if (entry == "draw_scored") gen_draw_scored() else {
    tables <- gen_tables()
    a <- list(tables = tables$value)
    # Assigned through `[` so that a NULL argument stays in the list.
    if (entry != "uprobs") a["expected"] <- list(gen_expected(tables$nrow))
    if (entry == "crs") a["lambda"] <- list(gen_lambda())
    if (entry == "table_stats") {
      a["expected"] <- list(gen_expected(tables$nrow))
      a["statistic"] <- list(pick(list(0L, 1L, 2L, 3L, 4L, 1, 3.5, -1L, 5L, NA_integer_, 1:2)))
      a["lambda"] <- list(gen_lambda())
    }
    a
  }
  list(id = sprintf("%d:%d:%d", seed, batch, index), entry = entry, args = args,
       user = gen_user_functions(entry), host = gen_host(),
       # No generator state, a seed, a state R refuses or warns about, or
       # a state whose binding is locked, so that storing it fails.
       seeding = pick(c("fresh", "seeded", "corrupt", "locked"), prob = c(45, 45, 5, 5)),
       bad_seed = pick(list("junk", integer(), c(10403L, 5L), NA_integer_, 99999L, 1.5,
                            c(10403L, 624L, rep(1L, 624)))),
       call_seed = base::sample.int(1e6, 1L),
       # Warnings are recorded and muffled, turned into errors by
       # options(warn = 2), or end the call through tryCatch().
       warnings = pick(c("muffle", "error", "exit"), prob = c(90, 5, 5)))
}

# ---------------------------------------------------------------------------
# Calling and checking.
