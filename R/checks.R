# Input checks shared by the user-facing functions. Each raises a plain R
# error that names the argument, before any native routine is called.

# Every error of the package is a condition of class "quorvex_error" (and
# of a subclass where callers want to tell one apart), every warning one of
# class "quorvex_warning"; the message is sprintf() of the arguments.
#
# A condition carries, besides its message, fields a caller can read
# (see ?quorvex_conditions): `arg`, the first argument or option the
# message names in single quotes (NA when it names none), and the
# `fields` given, such as the `limit` a value passed and its `size`.
fail <- function(..., class = NULL, fields = list())
  stop(new_condition(sprintf(...), c(class, "quorvex_error", "error"), fields))

warn <- function(..., class = NULL, fields = list())
  warning(new_condition(sprintf(...), c(class, "quorvex_warning", "warning"), fields))

new_condition <- function(message, class, fields = list()) {
  structure(c(list(message = message, call = NULL, arg = message_arg(message)), fields),
            class = c(class, "condition"))
}

# The first name the message quotes as an argument: in single quotes, not
# an apostrophe within a word (4ti2's).
message_arg <- function(message) {
  m <- regmatches(message, regexpr("(?<![[:alnum:]])'[^']+'(?![[:alnum:]])", message, perl = TRUE))
  if (length(m)) substr(m, 2, nchar(m) - 1) else NA_character_
}

# Messages likewise: of class "quorvex_message", so that a caller can
# silence the package's alone (suppressMessages(classes = "quorvex_message")).
inform <- function(..., class = NULL)
  message(structure(class = c(class, "quorvex_message", "message", "condition"),
                    list(message = paste0(sprintf(...), "\n"), call = NULL)))

# Observed counts: numeric, no NA, finite and not negative; with `whole`,
# whole numbers within the integer range as well. Returns the counts with
# double storage (the counts themselves when they have it already, so a
# double matrix is never copied), which the native routines read as they
# are.
check_counts <- function(x, arg, whole = FALSE) {
  if (!is.numeric(x)) fail("'%s' must be numeric", arg)
  if (!is.double(x)) storage.mode(x) <- "double"
  check_values(x, arg, whole)
  invisible(x)
}

# The values of a double vector or matrix, checked in one native pass that
# reports the first cell of each kind of fault; the error is the first
# that applies, in the order below.
check_values <- function(x, arg, whole) {
  found <- .scan_counts(x, whole)
  if (found[[1]] > 0) fail("'%s' must not contain NA", arg)
  if (found[[2]] > 0) fail("'%s' must be finite", arg)
  if (found[[3]] > 0) fail("'%s' must not be negative", arg)
  if (found[[4]] > 0) fail("'%s' must hold whole counts", arg)
  if (found[[5]] > 0) fail("'%s' must not exceed %d", arg, int_max, fields = list(limit = int_max))
}

# One whole number in [lo, int_max].
check_size <- function(x, arg, lo) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != round(x) ||
      x < lo || x > int_max)
    fail("'%s' must be one whole number from %d to %d", arg, lo, int_max,
         fields = list(limit = c(lo, int_max)))
  as.integer(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x))
    fail("'%s' must be TRUE or FALSE", arg)
  x
}

# A batch of checked counts as a matrix, one table per column. A plain
# matrix holds one table per column and is returned as it is: no copy, the
# native routines read only its "dim". Anything else (a vector, an array,
# an object of class "table") is one table. When `cells` is known, a plain
# matrix whose row count differs from it but whose length equals it is one
# table too: a two-way table passed beside its fitted counts. A matrix of
# another class keeps only its dimensions and their names.
as_table_batch <- function(tables, cells = NULL) {
  if (is.matrix(tables) && !inherits(tables, "table") &&
      (is.null(cells) || nrow(tables) == cells || length(tables) != cells)) {
    if (!is.object(tables)) return(tables)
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
  e <- if (is.double(expected) && is.null(attributes(expected))) expected
    else as.double(as.vector(expected))
  # one table's cells: plain R is quicker than a native call here, and the
  # scan says what is wrong
  if (!isTRUE(all(e >= 0 & e < Inf))) check_values(e, "expected", FALSE)
  # Only the rows of the zero expected counts are read, and only when
  # there are any.
  # The tables' values are checked in the statistic's pass, after this:
  # a value here that is not 0 may be a fault of its own, which comes
  # first.
  if (!zero_ok && any(e == 0)) {
    z <- tables[e == 0, , drop = FALSE]
    if (!all(!is.na(z) & z == 0)) {
      check_values(as.double(tables), tables_arg, FALSE)
      fail("'expected' is 0 in a cell where '%s' has a positive count", tables_arg)
    }
  }
  e
}

# One finite exponent; every finite value is taken (near 0 and -1 the
# statistic is the limit form, see cressie_read()).
check_lambda <- function(lambda) {
  if (!is.numeric(lambda) || length(lambda) != 1 || !is.finite(lambda))
    fail("'lambda' must be one finite number")
  as.double(lambda)
}

# The statistics every function offers, in the order the help pages list
# them; the first is the default.
statistic_names <- c("pearson", "likelihood-ratio", "neyman", "cressie-read", "probability")

# The names other functions of R give the same statistics (chisq.test's
# X-squared, the G-squared or deviance of loglm and glm), matched whatever
# their case.
statistic_aliases <- c(
  "chisq" = "pearson", "chi-squared" = "pearson", "x2" = "pearson", "x-squared" = "pearson",
  "g2" = "likelihood-ratio", "g-squared" = "likelihood-ratio", "lr" = "likelihood-ratio",
  "lrt" = "likelihood-ratio", "deviance" = "likelihood-ratio",
  "power-divergence" = "cressie-read", "cr" = "cressie-read")

# One statistic name exactly, or one of its aliases: a start of a name is
# not taken, since "l" or "like" could as well be a misspelt alias; the
# whole list (a default left as it is) means the first.
check_statistic <- function(statistic) {
  if (identical(statistic, statistic_names)) return(statistic_names[[1]])
  if (!is.character(statistic) || length(statistic) != 1 || is.na(statistic))
    fail("'statistic' must be one of %s", quoted_list(statistic_names))
  if (statistic %in% statistic_names) return(statistic)
  alias <- statistic_aliases[tolower(statistic)]
  if (!is.na(alias)) return(unname(alias))
  fail("'statistic' must be one of %s, not \"%s\" (\"chisq\", \"X2\", \"G2\", \"lr\" and \"deviance\" are taken too)",
       quoted_list(statistic_names), statistic)
}

# Choices as a message lists them: "a", "b", "c".
quoted_list <- function(choices) paste0("\"", choices, "\"", collapse = ", ")

# One of `choices`, by partial matching; the whole vector of choices (an
# argument left at its default) is its first element.
choose_arg <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[[1]])
  if (!is.character(x) || length(x) != 1 || is.na(x))
    fail("'%s' must be one of %s", arg, quoted_list(choices))
  i <- pmatch(x, choices)
  if (is.na(i)) fail("'%s' must be one of %s, not \"%s\"", arg, quoted_list(choices), x)
  choices[[i]]
}

# A confidence level: one number strictly between 0 and 1.
check_level <- function(level, arg = "conf.level") {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1)
    fail("'%s' must be one number between 0 and 1", arg)
  as.double(level)
}

# A limit on a count: one number >= 0 (not necessarily an integer).
check_limit <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < 0)
    fail("'%s' must be one number >= 0", arg)
  as.double(x)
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

# `expected` laid out like `tables` when both have dimensions: a table and
# its expected counts must agree cell by cell. A plain matrix whose rows
# are the cells of `expected` is a batch of tables, one per column, and is
# not compared.
check_expected_shape <- function(expected, tables, arg = "tables") {
  de <- dim(expected)
  dt <- dim(tables)
  if (is.null(de) || is.null(dt) || length(expected) != length(tables)) return(invisible())
  if (is.matrix(tables) && !inherits(tables, "table") && nrow(tables) == length(expected) &&
      !identical(as.integer(de), as.integer(dt)))
    return(invisible())
  if (!identical(as.integer(de), as.integer(dt)))
    fail("'expected' must have the shape of '%s' (%s), not %s", arg,
         paste(dt, collapse = " x "), paste(de, collapse = " x "))
  ne <- dimnames(expected)
  nt <- dimnames(tables)
  if (!is.null(ne) && !is.null(nt)) {
    same_names <- is.null(names(ne)) || is.null(names(nt)) ||
      identical(names(ne), names(nt))
    same_levels <- all(vapply(seq_along(de), function(k)
      is.null(ne[[k]]) || is.null(nt[[k]]) || identical(ne[[k]], nt[[k]]), logical(1)))
    if (!same_names || !same_levels)
      fail("'expected' must have the dimnames of '%s': its cells are laid out differently", arg)
  }
  invisible()
}

# Arguments that match no parameter are an error, not silently ignored.
check_no_dots <- function(...) {
  if (...length() == 0) return(invisible())
  nm <- names(list(...))
  nm <- if (is.null(nm)) rep("", ...length()) else nm
  shown <- ifelse(nzchar(nm), paste0("'", nm, "'"), "an unnamed argument")
  fail("unused argument%s: %s", if (length(nm) > 1) "s" else "",
       paste(shown, collapse = ", "))
}

# The arguments named, which have no default, must be given: called first
# in a user function, so that a missing one is the package's error.
require_args <- function(..., envir = parent.frame()) {
  for (a in c(...))
    if (eval(call("missing", as.name(a)), envir))
      fail("argument \"%s\" is missing, with no default", a)
}

# Dimension names that a model names must tell the dimensions apart.
check_unique_names <- function(names, arg = "x") {
  twice <- names[duplicated(names) & nzchar(names)]
  if (length(twice))
    fail("'%s' has two dimensions named \"%s\": name them apart (names(dimnames(%s))) before naming them in a model",
         arg, twice[1], arg)
  invisible(names)
}
