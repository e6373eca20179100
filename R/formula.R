# The formula front end: a formula and a table or data frame turned into
# the table and the margins of the model.

#' @rdname exact_gof_test
#' @param formula A formula naming the model, as in \code{MASS::loglm}: the
#'   right side names the factors and their interactions (\code{~ A * B + B
#'   * C}, \code{~ .^2}, \code{~ (A + B + C)^2 - A:B}, \code{.} for every
#'   factor); the left side, for a data frame of counts, names the counts
#'   column, as \code{\link{xtabs}} does (\code{Freq ~ A + B}). With no left
#'   side a data frame is taken as one row per case. Names that are not
#'   syntactic are backticked (\code{Freq ~ `Hair colour` + Eye}).
#' @param data A table (with named dimnames) or a data frame. A factor of
#'   the table that the formula leaves out stays in the table and is uniform
#'   under the model, as in \code{loglin} and \code{MASS::loglm}: \code{~
#'   Hair + Eye} on \code{HairEyeColor} is the model of its 32 cells. So is
#'   every factor (or character or logical) column of a data frame of
#'   counts besides the counts and the formula's factors. To test a table
#'   summed over a factor, sum it first (\code{\link{margin.table}}, or
#'   leave the column out of the data frame); a data frame of cases is
#'   tabulated by the formula's factors alone. Rows with an \code{NA} factor
#'   are left out, as \code{xtabs} does, with a warning that counts them.
#' @param subset For a data frame, an expression selecting its rows, as in
#'   \code{\link{xtabs}} (\code{subset = age > 30}); a table is subset by
#'   indexing it.
#' @export
exact_gof_test.formula <- function(formula, data, subset, ...) {
  if (missing(data))
    fail("'data' must be given with a formula: a table with named dimnames, or a data frame")
  # 'margins = NULL' names no model, so it is taken as left out
  test <- function(.x, .margins, ..., margins = NULL) {
    if (!is.null(margins))
      fail("give the model either by 'formula' or by 'margins', not both")
    exact_gof_test.default(.x, margins = .margins, ...)
  }
  rows <- if (!missing(subset)) {
    if (!is.data.frame(data))
      fail(paste0("'subset' selects rows of a data frame; a table is subset by indexing it ",
                  "(e.g. x[, , \"Male\", drop = FALSE]) before the test"))
    r <- tryCatch(eval(substitute(subset), data, environment(formula)),
                  error = function(e) fail("'subset' cannot be evaluated in 'data': %s",
                                           conditionMessage(e)))
    if (!is.logical(r) || length(r) != nrow(data))
      fail("'subset' must be a logical condition with one value per row of 'data'")
    r & !is.na(r)
  }
  built <- formula_table(formula, data, rows)
  res <- test(built$x, built$margins, ...)
  res$data.name <- deparse1(substitute(data))
  res
}

#' @rdname exact_gof_test
#' @param y With a factor \code{x}, a second factor of the same length: the
#'   test of their independence on \code{table(x, y)}, as
#'   \code{\link{chisq.test}} takes two factors. Cases with an \code{NA} in
#'   either are left out, with a warning that counts them.
#' @export
exact_gof_test.factor <- function(x, y = NULL, ...) {
  data_name <- paste(deparse1(substitute(x)), "and", deparse1(substitute(y)))
  if (is.null(y))
    fail("'y' must be given with a factor 'x': exact_gof_test(x, y) tests the independence of two factors")
  if (!is.null(dim(y)) || length(y) != length(x))
    fail("'y' must be a factor (or vector) of the same length as 'x' (%d), not %d", length(x),
         length(y))
  x <- as.factor(x)
  y <- as.factor(y)
  ok <- !is.na(x) & !is.na(y)
  if (!all(ok))
    warn("%d of the %d cases have NA in 'x' or 'y' and were left out; make NA a level (addNA()) to keep them",
         sum(!ok), length(ok), class = "quorvex_dropped_warning")
  res <- exact_gof_test.default(table(x[ok], y[ok]), ...)
  res$data.name <- data_name
  res
}

#' @rdname exact_gof_test
#' @export
exact_gof_test.character <- exact_gof_test.factor

#' @rdname exact_gof_test
#' @details A fit of \code{MASS::loglm} is tested on its own table and
#'   model (its structural zeros too, where it was given a \code{start}).
#' @export
exact_gof_test.loglm <- function(x, ...) {
  data_name <- deparse1(x$call$data)
  if ("margins" %in% names(list(...)))
    fail("a loglm fit names its model: give 'margins' with a table instead")
  parts <- loglm_parts(x, "x")
  dots <- list(...)
  if (!is.null(parts$start) && is.null(dots$start) && is.null(dots$zeros))
    dots$start <- parts$start
  res <- do.call(exact_gof_test.default, c(list(parts$x, margins = parts$margins), dots))
  res$data.name <- data_name
  res
}

# The table, the margins and the start (structural zeros) of a loglm fit.
loglm_parts <- function(x, arg) {
  env <- environment(x$formula)
  if (is.null(env)) env <- parent.frame()
  tab <- x$frequencies
  margins <- x$margin
  if (is.null(tab)) {
    data <- tryCatch(eval(x$call$data, env), error = function(e) NULL)
    if (is.null(data))
      fail("the data of the loglm fit '%s' cannot be found: refit it with keep.frequencies = TRUE", arg)
    built <- formula_table(stats::formula(x$terms), data, NULL, quiet = TRUE)
    if (is.data.frame(data) && !is.null(x$call$start))
      fail("the structural zeros of the loglm fit '%s' are given for its own table: refit it with keep.frequencies = TRUE", arg)
    tab <- built$x
    margins <- built$margins
  }
  margins <- unname(lapply(margins, function(m) if (is.character(m)) m else as.integer(m)))
  start <- if (!is.null(x$call$start)) array(as.double(eval(x$call$start, env)), dim(tab))
  list(x = unclass_table(tab), margins = margins, start = start)
}

# A table of counts without the attributes a fit adds to it.
unclass_table <- function(tab) {
  out <- array(as.double(tab), dim(tab), dimnames(tab))
  class(out) <- "table"
  out
}

# A column that looks like counts of a data frame of counts.
counts_column_names <- c("freq", "frequency", "count", "counts", "n")

# The table of a formula and its data, and the formula's margins (its
# highest-order terms) by dimension names. `rows`: the rows of a data
# frame to use (NULL for all). With `quiet`, nothing dropped or ignored is
# warned of (the caller has said so).
formula_table <- function(formula, data, rows = NULL, quiet = FALSE) {
  if (length(formula) > 3) fail("'formula' must be of the form counts ~ A * B + C or ~ A * B + C")
  if (is.array(data)) {
    if (length(formula) == 3)
      fail("'formula' must have no left side when 'data' is a table: the table holds the counts")
    check_counts(data, "data", whole = TRUE)
    check_total(data, "'data'")
    nm <- names(dimnames(data))
    if (is.null(nm) || !all(nzchar(nm)))
      fail("'data' must have named dimnames to be used with a formula")
    response <- make.unique(c(nm, "Freq"))[length(nm) + 1]
    frame <- as.data.frame(as.table(data), responseName = response,
                           stringsAsFactors = TRUE)
    formula <- stats::as.formula(call("~", as.name(response), formula[[2]]),
                                 env = environment(formula))
  } else if (is.data.frame(data)) {
    frame <- if (is.null(rows)) data else data[rows, , drop = FALSE]
  } else {
    fail("'data' must be a table with named dimnames or a data frame")
  }
  tt <- tryCatch(stats::terms(formula, data = frame),
                 error = function(e) fail("'formula' cannot be read: %s", conditionMessage(e)))
  factors <- attr(tt, "factors")
  if (length(factors) == 0) fail("'formula' must name at least one factor")
  # the variables by their names, backticks or not
  variables <- as.list(attr(tt, "variables"))[-1]
  named <- vapply(variables, is.name, logical(1))
  labels <- vapply(variables, function(v) if (is.name(v)) as.character(v) else deparse1(v), "")
  lhs <- if (attr(tt, "response") == 1) labels[1]
  rownames(factors) <- labels[match(rownames(factors), vapply(variables, deparse1, "", backtick = TRUE))]
  vars <- setdiff(rownames(factors), lhs)
  unknown <- c(labels[!named], setdiff(vars, names(frame)))
  if (length(unknown))
    fail("'formula' names %s, which is not a %s of 'data'", unknown[1],
         if (is.array(data)) "dimension" else "column")
  if (!is.null(lhs)) {
    if (!lhs %in% names(frame))
      fail("the left side of 'formula' must be a column of 'data' holding the counts, not %s", lhs)
    check_counts(frame[[lhs]], sprintf("data$%s", lhs), whole = TRUE)
    check_total(frame[[lhs]], sprintf("'data$%s'", lhs))
  }
  # each margin in the order of the table's dimensions
  margins_in <- function(order) lapply(colnames(factors), function(t)
    order[order %in% rownames(factors)[factors[, t] > 0]])
  if (is.array(data)) {
    margins <- margins_in(names(dimnames(data)))
    # the table keeps every dimension, in its own order
    x <- data
    if (!is.null(attr(x, "call"))) attr(x, "call") <- NULL
    return(list(x = x, margins = margins))
  }
  # a data frame of counts keeps its other factor columns, uniform under
  # the model, as a table keeps its dimensions; one of cases is tabulated
  # by the formula's factors
  dims <- vars
  if (!is.null(lhs)) {
    other <- setdiff(names(frame), c(lhs, vars))
    is_factor <- vapply(frame[other], function(v) is.factor(v) || is.character(v) || is.logical(v),
                        logical(1))
    dims <- c(vars, other[is_factor])
  } else if (!quiet) {
    cnt <- setdiff(names(frame)[tolower(names(frame)) %in% counts_column_names], vars)
    cnt <- cnt[vapply(frame[cnt], is.numeric, logical(1))]
    if (length(cnt))
      warn(paste0("'formula' has no left side, so each row of 'data' counts as one case and the ",
                  "%s counts in its column %s are ignored; name the counts on the left side ",
                  "(%s ~ ...) to use them"),
           format(sum(frame[[cnt[1]]], na.rm = TRUE)), cnt[1], cnt[1],
           class = "quorvex_ignored_warning")
  }
  na <- Reduce(`|`, lapply(frame[dims], is.na))
  if (any(na) && !quiet) {
    lost <- if (is.null(lhs)) sum(na) else sum(frame[[lhs]][na])
    total <- if (is.null(lhs)) nrow(frame) else sum(frame[[lhs]])
    warn(paste0("%s of the %s %s of 'data' (%d row%s) have NA in %s and were left out; ",
                "make NA a level (addNA()) to keep them"),
         format(lost), format(total), if (is.null(lhs)) "cases" else "counts", sum(na),
         if (sum(na) == 1) "" else "s",
         paste(dims[vapply(frame[dims], anyNA, logical(1))], collapse = ", "),
         class = "quorvex_dropped_warning")
  }
  margins <- margins_in(dims)
  rhs <- Reduce(function(a, b) call("+", a, b), lapply(dims, as.name))
  f <- if (is.null(lhs)) call("~", rhs) else call("~", as.name(lhs), rhs)
  x <- stats::xtabs(stats::as.formula(f, env = environment(formula)),
                    data = frame[!na, , drop = FALSE])
  attr(x, "call") <- NULL
  list(x = x, margins = margins)
}
