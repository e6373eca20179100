# Tidy summaries of a test as broom names them, and the pooled trace of its
# statistic for coda. The methods are registered when broom (or coda) is
# installed; neither is needed otherwise.

#' Tidy summaries of an exact test
#'
#' \code{tidy()} and \code{glance()} of \pkg{broom} for a test of
#' \code{\link{exact_gof_test}}: one row each. These methods are
#' registered when \pkg{broom} is installed.
#'
#' \code{tidy()} has the columns \code{statistic}, \code{statistic.name}
#' (\code{"pearson"}, \code{"likelihood-ratio"}, \code{"neyman"},
#' \code{"cressie-read"} or \code{"probability"}), \code{p.value},
#' \code{parameter} (the degrees of freedom of the model, \code{NA} when
#' unknown) and \code{method}, as \pkg{broom}'s own \code{"htest"} tidier
#' names them, and says what the p-value is: \code{p.value.type}
#' (\code{"exact"} when every table with the observed margins was
#' enumerated, \code{"monte carlo"} when the p-value is a Monte Carlo
#' estimate), \code{p.value.note} (at the floor of a Monte Carlo
#' p-value, \code{"p <= 1/(B + 1): no sampled table reached the observed
#' statistic"}, else \code{NA}), \code{n.tables} (the tables enumerated,
#' or sampled), the Monte Carlo standard error \code{p.value.std.error}
#' of the p-value and its interval \code{p.value.low},
#' \code{p.value.high} at level \code{p.value.level} (both the point
#' itself for an exact p-value), the effective sample size \code{ess} and
#' the R-hat of the statistic \code{rhat} (\code{NA} where there are no
#' chains). The interval of the p-value is not in \code{conf.low} and
#' \code{conf.high}, which \pkg{broom} keeps for the interval of an
#' estimate (a tidied \code{fisher.test} holds the odds ratio's there),
#' so that rows of both can be bound together without mixing meanings.
#'
#' \code{glance()} adds what a model's one-row summary holds: \code{df},
#' the asymptotic chi-squared \code{p.value.asymptotic} of the same
#' statistic, the number of \code{chains}, the mean acceptance
#' \code{accept.prob} of the walk and \code{nobs}, the table's total
#' count.
#'
#' @param x A \code{"quorvex_test"} object.
#' @param ... Unused.
#' @return A one-row tibble.
#' @seealso \code{\link{exact_gof_test}}, \code{\link{summary.quorvex_test}},
#'   \code{\link{format.quorvex_test}}
#' @examplesIf requireNamespace("broom", quietly = TRUE)
#' x <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3)
#' broom::tidy(exact_gof_test(x))                  # exact: 28,064 tables
#' set.seed(1)
#' res <- exact_gof_test(x, method = "direct", B = 2000)
#' broom::tidy(res)                                 # a Monte Carlo estimate
#' broom::glance(res)
#' @name tidy.quorvex_test
#' @exportS3Method broom::tidy
tidy.quorvex_test <- function(x, ...) {
  tibble::as_tibble(tidy_row(x))
}

#' @rdname tidy.quorvex_test
#' @exportS3Method broom::glance
glance.quorvex_test <- function(x, ...) {
  row <- tidy_row(x)
  asym <- x$asymptotic
  row$method <- NULL
  row$parameter <- NULL
  row$df <- test_df(x)
  row$p.value.asymptotic <- if (has_asymptotic(asym)) unname(asym[["p.value"]]) else NA_real_
  row$chains <- if (p_type_of(x) == "exact") NA_integer_ else as.integer(row_value(x$chains))
  row$accept.prob <- if (identical(x$sampler, "walk")) mean(x$accept_prob) else NA_real_
  row$nobs <- if (is.null(x$observed)) NA_real_ else sum(x$observed)
  row$method <- x$method
  tibble::as_tibble(row)
}

# The columns tidy() and glance() share, as a one-row data frame.
tidy_row <- function(x) {
  ci <- if (is.null(x$conf.int)) c(NA_real_, NA_real_) else as.vector(x$conf.int)
  level <- if (is.null(x$conf.int)) NA_real_ else row_value(attr(x$conf.int, "conf.level"))
  data.frame(statistic = unname(row_value(x$statistic)),
             statistic.name = statistic_of(x),
             p.value = row_value(x$p.value),
             parameter = unname(row_value(x$parameter)),
             p.value.type = p_type_of(x),
             p.value.note = if (at_floor(x))
               "p <= 1/(B + 1): no sampled table reached the observed statistic"
               else NA_character_,
             n.tables = n_tables_of(x),
             p.value.std.error = row_value(x$std_err),
             p.value.low = ci[1], p.value.high = ci[2], p.value.level = level,
             method = x$method,
             ess = row_value(x$ess), rhat = row_value(x$rhat),
             stringsAsFactors = FALSE)
}

# One number of the result, NA when it is missing.
row_value <- function(v) if (length(v)) as.double(v[[1]]) else NA_real_

#' @rdname as.mcmc.quorvex
#' @usage NULL
#' @exportS3Method coda::as.mcmc
as.mcmc.quorvex_test <- function(x, ...) {
  sampled <- x$sampled
  if (is.null(sampled) || !length(sampled))
    fail("'x' holds no sampled statistics to trace")
  sampled <- as.matrix(sampled)
  if (ncol(sampled) == 1) return(as.mcmc.list.quorvex_test(x)[[1]])
  label <- names(x$statistic)
  if (is.null(label)) label <- "statistic"
  # the chains one after the other, numbered by stored table: a chain's
  # own iterations are in as.mcmc.list()
  coda::mcmc(matrix(as.vector(sampled), ncol = 1, dimnames = list(NULL, label)))
}
