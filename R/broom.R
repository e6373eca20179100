# Tidy summaries of a test as broom names them, and the pooled trace of its
# statistic for coda. The methods are registered when broom (or coda) is
# installed; neither is needed otherwise.

#' Tidy summaries of an exact test
#'
#' \code{tidy()} and \code{glance()} of \pkg{broom} for a test of
#' \code{\link{exact_gof_test}}, in \pkg{broom}'s column names: one row
#' each. These methods are registered when \pkg{broom} is installed.
#'
#' \code{tidy()} has the columns of \pkg{broom}'s own \code{"htest"}
#' tidier, \code{statistic}, \code{p.value}, \code{parameter} (the
#' degrees of freedom of the model, \code{NA} when unknown),
#' \code{conf.low}, \code{conf.high} (the 95\% Monte Carlo interval of the
#' p-value) and \code{method}, with the Monte Carlo \code{std.error} of
#' the p-value, its effective sample size \code{ess} and the R-hat of the
#' statistic \code{rhat} (\code{NA} for direct sampling).
#'
#' \code{glance()} adds what a model's one-row summary holds: \code{df},
#' the asymptotic chi-squared \code{p.value.asymptotic} of the same
#' statistic, the number of stored tables \code{n.tables}, of
#' \code{chains}, the mean acceptance \code{accept.prob} of the walk and
#' \code{nobs}, the table's total count.
#'
#' @param x A \code{"quorvex_test"} object.
#' @param ... Unused.
#' @return A one-row tibble.
#' @seealso \code{\link{exact_gof_test}}, \code{\link{summary.quorvex_test}}
#' @examplesIf requireNamespace("broom", quietly = TRUE)
#' x <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3)
#' set.seed(1)
#' res <- exact_gof_test(x, B = 2000)
#' broom::tidy(res)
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
  row$df <- row_value(if (has_asymptotic(asym)) asym[["df"]] else x$parameter)
  row$p.value.asymptotic <- if (has_asymptotic(asym)) unname(asym[["p.value"]]) else NA_real_
  row$n.tables <- as.integer(row_value(x$B))
  row$chains <- as.integer(row_value(x$chains))
  row$accept.prob <- if (identical(x$sampler, "walk")) mean(x$accept_prob) else NA_real_
  row$nobs <- if (is.null(x$observed)) NA_real_ else sum(x$observed)
  row$method <- x$method
  tibble::as_tibble(row)
}

# The columns tidy() and glance() share, as a one-row data frame.
tidy_row <- function(x) {
  ci <- if (is.null(x$conf.int)) c(NA_real_, NA_real_) else as.vector(x$conf.int)
  data.frame(statistic = unname(row_value(x$statistic)),
             p.value = row_value(x$p.value),
             parameter = unname(row_value(x$parameter)),
             std.error = row_value(x$std_err),
             conf.low = ci[1], conf.high = ci[2],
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
