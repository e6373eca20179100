# Input checks shared by the user-facing functions. Each raises a plain R
# error that names the argument, before any native routine is called.

fail <- function(...) stop(sprintf(...), call. = FALSE)

int_max <- .Machine$integer.max

# Observed counts: numeric, no NA, finite and not negative; with `whole`,
# whole numbers within the integer range as well.
check_counts <- function(x, arg, whole = FALSE) {
  if (!is.numeric(x)) fail("'%s' must be numeric", arg)
  if (anyNA(x)) fail("'%s' must not contain NA", arg)
  if (!all(is.finite(x))) fail("'%s' must be finite", arg)
  if (any(x < 0)) fail("'%s' must not be negative", arg)
  if (whole) {
    if (any(x != round(x))) fail("'%s' must hold whole counts", arg)
    if (any(x > int_max)) fail("'%s' must not exceed %d", arg, int_max)
  }
  invisible(x)
}

# One whole number in [lo, int_max].
check_size <- function(x, arg, lo) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != round(x) ||
      x < lo || x > int_max)
    fail("'%s' must be one whole number from %d to %d", arg, lo, int_max)
  as.integer(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x))
    fail("'%s' must be TRUE or FALSE", arg)
  x
}

# A batch of tables as a double matrix, one table per column. A plain
# matrix holds one table per column; anything else (a vector, an array, an
# object of class "table") is one table. When `cells` is known, a plain
# matrix whose row count differs from it but whose length equals it is one
# table too: a two-way table passed beside its fitted counts.
table_columns <- function(tables, cells = NULL) {
  if (is.matrix(tables) && !inherits(tables, "table") &&
      (is.null(cells) || nrow(tables) == cells || length(tables) != cells)) {
    m <- tables
    attributes(m) <- list(dim = dim(tables), dimnames = dimnames(tables))
    return(m)
  }
  matrix(as.vector(tables), ncol = 1)
}

# Expected counts: one per cell, numeric, finite, not negative. `zero_ok`
# tells whether the statistic can take a zero expected count where a table
# has a positive one (Neyman's statistic divides by the observed count);
# the others leave such a cell out, which would hide a misfit, so a zero is
# allowed only where every table is zero too.
check_expected <- function(expected, cells, tables, tables_arg, zero_ok) {
  if (!is.numeric(expected)) fail("'expected' must be numeric")
  if (length(expected) != cells)
    fail("'expected' must have one value per cell of a table (%d), not %d",
         cells, length(expected))
  if (anyNA(expected)) fail("'expected' must not contain NA")
  if (!all(is.finite(expected))) fail("'expected' must be finite")
  if (any(expected < 0)) fail("'expected' must not be negative")
  e <- as.vector(expected)
  if (!zero_ok && any(tables[e == 0, ] != 0))
    fail("'expected' is 0 in a cell where '%s' has a positive count", tables_arg)
  as.double(e)
}

check_lambda <- function(lambda) {
  if (!is.numeric(lambda) || length(lambda) != 1 || !is.finite(lambda))
    fail("'lambda' must be one finite number")
  if (lambda == -1) fail("'lambda' must not be -1")
  as.double(lambda)
}

# The statistics every function offers, in the order the help pages list
# them; the first is the default.
statistic_names <- c("pearson", "likelihood-ratio", "neyman", "cressie-read")

# One statistic name, or an unambiguous start of one; the whole list (a
# default left as it is) means the first.
check_statistic <- function(statistic) {
  if (identical(statistic, statistic_names)) return(statistic_names[[1]])
  choices <- paste0("\"", statistic_names, "\"", collapse = ", ")
  if (!is.character(statistic) || length(statistic) != 1 || is.na(statistic))
    fail("'statistic' must be one of %s", choices)
  i <- pmatch(statistic, statistic_names)
  if (is.na(i)) fail("'statistic' must be one of %s, not \"%s\"", choices, statistic)
  statistic_names[[i]]
}

# Moves: a matrix with one move per column (a vector is one move), whole
# numbers, one row per cell.
check_moves <- function(moves, cells, arg = "moves", of = "start") {
  if (!is.numeric(moves)) fail("'%s' must be numeric", arg)
  if (anyNA(moves)) fail("'%s' must not contain NA", arg)
  # integers are whole and within range already
  if (!is.integer(moves) && (!all(is.finite(moves)) || any(moves != round(moves)) ||
                             any(abs(moves) > int_max)))
    fail("'%s' must hold whole numbers within the integer range", arg)
  if (!is.matrix(moves)) moves <- matrix(as.vector(moves), ncol = 1)
  if (nrow(moves) != cells)
    fail("'%s' must have one row per cell of '%s' (%d), not %d",
         arg, of, cells, nrow(moves))
  if (ncol(moves) == 0) fail("'%s' must hold at least one move", arg)
  if (is.integer(moves) && identical(names(attributes(moves)), "dim")) return(moves)
  matrix(as.integer(moves), nrow(moves))
}
