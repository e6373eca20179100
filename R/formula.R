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
#'   Hair + Eye} on \code{HairEyeColor} is the model of its 32 cells. A data
#'   frame of counts is cross-classified by the formula's factors as
#'   \code{MASS::loglm} does, which gives the likelihood and degrees of
#'   freedom of \code{glm(family = poisson)} on its rows: each row is a
#'   cell; rows that share a cell of the formula's factors (because they
#'   differ in a column the formula leaves out) are told apart by a last
#'   dimension \code{.Within.} in no margin, and a cell that no row gives
#'   is a structural zero. The printout's data line says which factors the
#'   table holds. To test a table summed over a factor, sum it first
#'   (\code{\link{margin.table}}, or \code{aggregate} the data frame); a
#'   data frame of cases is tabulated by the formula's factors alone. Rows
#'   with an \code{NA} factor are left out, as \code{xtabs} does, with a
#'   warning that counts them.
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
  res <- if (is.null(built$zeros)) test(built$x, built$margins, ...) else {
    given <- names(list(...))
    if (any(c("zeros", "start") %in% given))
      fail(paste0("the structural zeros of a data frame of counts are the cells that no row gives; ",
                  "leave out 'zeros' and 'start', or give the table itself"))
    test(built$x, built$margins, zeros = array(built$zeros, dim(built$x)), ...)
  }
  res$data.name <- paste0(deparse1(substitute(data)), table_factors_text(built))
  res
}

# What a data frame became, for the printout: ", a table of sex x
# age.group x method2 x .Within. (up to 4 rows in a cell)".
table_factors_text <- function(built) {
  if (is.null(built$within)) return("")
  nm <- names(dimnames(built$x))
  sprintf(", cross-classified by %s%s%s", paste(nm, collapse = " x "),
          if (built$within > 1) sprintf(" (up to %d rows in a cell of the formula's factors)",
                                        built$within) else "",
          if (is.null(built$zeros)) "" else
            sprintf("; %d cell%s that no row gives are structural zeros", sum(built$zeros),
                    if (sum(built$zeros) == 1) "" else "s"))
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
  if (!is.atomic(y) || !is.null(dim(y)))
    fail("'y' must be a factor or a vector, not %s",
         if (is.list(y)) "a list" else sprintf("an array of dimensions %s", paste(dim(y), collapse = " x ")))
  if (length(y) != length(x))
    fail("'y' must have the length of 'x' (%d), not %d", length(x), length(y))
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
#'   model (its structural zeros too, where it was given a \code{start}):
#'   the table it keeps (\code{keep.frequencies = TRUE}, or \code{fit =
#'   TRUE}), or else its data found again by the name its call gives them,
#'   when they still give the fit's statistics (an expression in the call
#'   is not evaluated again, and data changed since the fit are refused).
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

# The table, the margins and the start (0 at the structural zeros) of a
# loglm fit: the table it kept, or its data found again (loglm_table()).
loglm_parts <- function(x, arg) {
  env <- environment(x$formula)
  if (is.null(env)) env <- parent.frame()
  tab <- x$frequencies
  margins <- unname(lapply(x$margin, function(m) if (is.character(m)) m else as.integer(m)))
  zeros <- NULL
  if (is.null(tab)) {
    built <- loglm_table(x, env, arg)
    tab <- built$x
    margins <- built$margins
    zeros <- built$zeros
  } else if (!is.null(x$call$start)) {
    zeros <- loglm_zeros(x, tab, margins, env, arg)
  }
  start <- if (!is.null(zeros)) array(as.double(!zeros), dim(tab))
  list(x = unclass_table(tab), margins = margins, start = start)
}

# The table of a loglm fit that kept none: its data by the name in its
# call (nothing the call holds is evaluated), cross-classified by its
# formula as the fit did, and checked to give the fit's likelihood-ratio
# statistic, so that data changed since the fit are not tested in its name.
loglm_table <- function(fit, env, arg = "x") {
  refit <- "refit it with keep.frequencies = TRUE"
  src <- fit$call$data
  if (!is.name(src))
    fail("the loglm fit '%s' holds no table and its data are the expression %s, which is not evaluated again: %s",
         arg, deparse1(src), refit)
  data <- get0(as.character(src), envir = env, inherits = TRUE)
  if (is.null(data))
    fail("the data of the loglm fit '%s' (%s) cannot be found: %s", arg, as.character(src), refit)
  if (!is.null(fit$call$subset) || !is.null(fit$call$start))
    fail("the loglm fit '%s' was made with %s, which it does not keep: %s",
         arg, if (!is.null(fit$call$subset)) "'subset'" else "'start'", refit)
  built <- formula_table(stats::formula(fit$terms), data, NULL, quiet = TRUE)
  m <- lapply(built$margins, function(v) match(v, names(dimnames(built$x))))
  start <- array(if (is.null(built$zeros)) 1 else as.double(!built$zeros), dim(built$x))
  # the fit's own settings where its call gives them as numbers
  setting <- function(name, default) {
    v <- fit$call[[name]]
    if (is.numeric(v) && length(v) == 1) v else default
  }
  again <- stats::loglin(unclass_table(built$x), m, start = start, print = FALSE,
                         eps = setting("eps", 0.1), iter = setting("iter", 20))$lrt
  if (!isTRUE(all.equal(again, fit$lrt, tolerance = 1e-6)))
    fail("the data %s no longer give the loglm fit '%s' (G-squared %s, the fit's %s): they changed since the fit; %s",
         as.character(src), arg, format(signif(again, 6)), format(signif(fit$lrt, 6)), refit)
  built
}

# The structural zeros of a loglm fit made with a 'start': the cells it
# fitted 0 although their margins hold counts (from its fitted counts), or
# its start found by the name in its call.
loglm_zeros <- function(fit, tab, margins, env, arg = "x") {
  if (!is.null(fit$fitted)) {
    fill <- fillable_cells(dim(tab), resolve_margins(margins, table_dims(tab)), tab)
    z <- as.vector(fit$fitted) == 0 & fill
    return(if (any(z)) z)
  }
  src <- fit$call$start
  st <- if (is.name(src)) get0(as.character(src), envir = env, inherits = TRUE)
  if (!is.numeric(st) || length(st) != length(tab))
    fail(paste0("the structural zeros of the loglm fit '%s' (its 'start', %s) cannot be found without ",
                "evaluating its call again: give them by 'zeros', or refit it with fit = TRUE"),
         arg, deparse1(src))
  z <- as.vector(st) == 0
  if (any(z)) z
}

#' @rdname exact_gof_test
#' @details A fit of \code{glm(family = poisson)} with the log link and
#'   factors alone on its right side is tested as the log-linear model its
#'   formula names, on its own data (its model frame): the counts of the
#'   rows cross-classified as for a data frame of counts, so that the
#'   statistic is the fit's deviance on its residual df. Fits with
#'   numeric covariates, weights or an offset are refused.
#' @export
exact_gof_test.glm <- function(x, ...) {
  fam <- stats::family(x)
  if (fam$family != "poisson" || fam$link != "log")
    fail("'x' is a glm fit of the %s family with the %s link: only a log-linear model (family = poisson, link log) names a model of a table",
         fam$family, fam$link)
  frame <- stats::model.frame(x)
  tt <- stats::terms(x)
  if (!is.null(stats::model.offset(frame)) || !all(stats::model.weights(frame) %in% c(NA, 1)))
    fail("the glm fit 'x' has an offset or weights, which the exact test does not take: refit it without them")
  if (attr(tt, "response") != 1 || !is.name(stats::formula(x)[[2]]))
    fail("the glm fit 'x' must have a column of counts on its left side, e.g. glm(Freq ~ A * B, poisson, data)")
  vars <- rownames(attr(tt, "factors"))[-1]
  numeric_vars <- vars[!vapply(frame[vars], function(v) is.factor(v) || is.character(v) || is.logical(v),
                               logical(1))]
  if (length(numeric_vars))
    fail("the glm fit 'x' has the numeric covariate %s, which is not a factor of a table: refit it with factor(%s), or test a log-linear model of factors",
         numeric_vars[1], numeric_vars[1])
  res <- exact_gof_test.formula(stats::formula(x), data = frame, ...)
  res$data.name <- sub("^frame", deparse1(x$call$data), res$data.name)
  res
}

#' @rdname exact_gof_test
#' @details A data frame given as \code{x} is cross-classified by its
#'   factor (character, logical) columns, with its counts column
#'   (\code{Freq}, \code{Count}, \code{n}, ...) as the counts or, with none,
#'   each row as one case; its model is named by \code{margins} as for a
#'   table (independence for two factors). A formula with the data frame
#'   as \code{data} names the factors and the model at once.
#' @export
exact_gof_test.data.frame <- function(x, ...) {
  data_name <- deparse1(substitute(x))
  counts <- names(x)[tolower(names(x)) %in% counts_column_names &
                       vapply(x, is.numeric, logical(1))][1]
  vars <- setdiff(names(x), counts)
  numeric_vars <- vars[!vapply(x[vars], function(v) is.factor(v) || is.character(v) || is.logical(v),
                               logical(1))]
  if (length(numeric_vars) || length(vars) == 0)
    fail(paste0("'x' is a data frame whose column %s is numeric and not a counts column (%s): name ",
                "its factors and counts by a formula, e.g. exact_gof_test(Freq ~ A + B, data = x), ",
                "or ~ A + B for one row per case"),
         if (length(numeric_vars)) numeric_vars[1] else names(x)[1],
         paste(counts_column_names, collapse = ", "))
  rhs <- Reduce(function(a, b) call("+", a, b), lapply(vars, as.name))
  f <- stats::as.formula(if (is.na(counts)) call("~", rhs) else call("~", as.name(counts), rhs),
                         env = baseenv())
  tab <- stats::xtabs(f, data = x, addNA = FALSE)
  attr(tab, "call") <- NULL
  dropped <- nrow(x) - nrow(stats::na.omit(x[vars]))
  if (dropped)
    warn("%d of the %d rows of 'x' have NA in a factor and were left out; make NA a level (addNA()) to keep them",
         dropped, nrow(x), class = "quorvex_dropped_warning")
  res <- exact_gof_test.default(tab, ...)
  res$data.name <- sprintf("%s, cross-classified by %s%s", data_name, paste(vars, collapse = " x "),
                           if (is.na(counts)) " (one row per case)" else sprintf(" (counts %s)", counts))
  res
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
    check_unique_names(nm, "data")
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
  # a data frame of counts is cross-classified by the formula's factors as
  # loglm() does: each row is a cell, and rows that share a cell of those
  # factors are told apart by their order within it, a dimension ".Within."
  # in no margin; a cell that no row gives is a structural zero. The test
  # then has the likelihood and df of glm(family = poisson) on the rows. A
  # data frame of cases is tabulated by the formula's factors
  dims <- vars
  if (is.null(lhs) && !quiet) {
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
  if (!is.null(lhs)) return(c(cross_classify(frame[!na, , drop = FALSE], lhs, dims),
                              list(margins = margins)))
  rhs <- Reduce(function(a, b) call("+", a, b), lapply(dims, as.name))
  x <- stats::xtabs(stats::as.formula(call("~", rhs), env = environment(formula)),
                    data = frame[!na, , drop = FALSE])
  attr(x, "call") <- NULL
  list(x = x, margins = margins)
}

# The table of a data frame of counts (column `counts`) by the factors
# `vars`, as loglm() builds it: the factors' levels as dimensions, and,
# when rows share a cell, a last dimension ".Within." numbering them in
# their order within it. zeros: the cells no row gives (NULL for none);
# within: the most rows in one cell.
cross_classify <- function(frame, counts, vars) {
  fac <- lapply(frame[vars], as.factor)
  lv <- lapply(fac, levels)
  d <- lengths(lv)
  idx <- vapply(fac, as.integer, integer(nrow(frame)))
  if (!is.matrix(idx)) idx <- matrix(idx, ncol = length(vars))
  cell <- 1 + as.vector((idx - 1) %*% cumprod(c(1, d))[seq_along(d)])
  within <- if (length(cell)) max(tabulate(cell, prod(d))) else 0L
  if (within > 1) {
    pos <- stats::ave(seq_along(cell), cell, FUN = seq_along)
    cell <- cell + (pos - 1) * prod(d)
    lv <- c(lv, list(.Within. = as.character(seq_len(within))))
    d <- c(d, within)
  }
  x <- array(0, d, lv)
  x[cell] <- as.double(frame[[counts]])
  given <- logical(length(x))
  given[cell] <- TRUE
  list(x = structure(x, class = "table"), zeros = if (!all(given)) !given, within = within)
}
