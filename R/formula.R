# The formula front end: a formula and a table or data frame turned into
# the table and the margins of the model.

#' @rdname exact_gof_test
#' @param formula A formula naming the model, as in \code{MASS::loglm}: the
#'   right side names the factors and their interactions (\code{~ A * B + B
#'   * C}); the left side, for a data frame of counts, names the counts
#'   column, as \code{\link{xtabs}} does (\code{Freq ~ A + B}). With no left
#'   side a data frame is taken as one row per case.
#' @param data A table (with named dimnames) or a data frame. Factors left
#'   out of the formula are summed over, as \code{xtabs} does.
#' @export
exact_gof_test.formula <- function(formula, data, ...) {
  if (missing(data))
    fail("'data' must be given with a formula: a table with named dimnames, or a data frame")
  # 'margins = NULL' names no model, so it is taken as left out
  test <- function(.x, .margins, ..., margins = NULL) {
    if (!is.null(margins))
      fail("give the model either by 'formula' or by 'margins', not both")
    exact_gof_test.default(.x, margins = .margins, ...)
  }
  built <- formula_table(formula, data)
  res <- test(built$x, built$margins, ...)
  res$data.name <- deparse1(substitute(data))
  res
}

# The table of a formula and its data, and the formula's margins (its
# highest-order terms) by dimension names.
formula_table <- function(formula, data) {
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
    frame <- data
  } else {
    fail("'data' must be a table with named dimnames or a data frame")
  }
  tt <- tryCatch(stats::terms(formula, data = frame),
                 error = function(e) fail("'formula' cannot be read: %s", conditionMessage(e)))
  factors <- attr(tt, "factors")
  if (length(factors) == 0) fail("'formula' must name at least one factor")
  lhs <- if (attr(tt, "response") == 1) rownames(factors)[1]
  vars <- setdiff(rownames(factors), lhs)
  unknown <- setdiff(vars, names(frame))
  if (length(unknown))
    fail("'formula' names %s, which is not a %s of 'data'", unknown[1],
         if (is.array(data)) "dimension" else "column")
  if (!is.null(lhs)) {
    if (!lhs %in% names(frame))
      fail("the left side of 'formula' must be a column of 'data' holding the counts, not %s", lhs)
    check_counts(frame[[lhs]], sprintf("data$%s", lhs), whole = TRUE)
    check_total(frame[[lhs]], sprintf("'data$%s'", lhs))
  }
  # a table keeps its own order of dimensions; a data frame takes the
  # formula's, as xtabs does
  if (is.array(data)) vars <- names(dimnames(data))[names(dimnames(data)) %in% vars]
  margins <- lapply(colnames(factors), function(t)
    vars[vars %in% rownames(factors)[factors[, t] > 0]])
  rhs <- Reduce(function(a, b) call("+", a, b), lapply(vars, as.name))
  f <- if (is.null(lhs)) call("~", rhs) else call("~", as.name(lhs), rhs)
  if (is.array(data)) {
    x <- if (identical(vars, names(dimnames(data)))) data else
      margin.table(data, match(vars, names(dimnames(data))))
  } else {
    x <- stats::xtabs(stats::as.formula(f, env = environment(formula)), data = frame)
    attr(x, "call") <- NULL
  }
  list(x = x, margins = margins)
}
