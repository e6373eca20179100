# The result of a conditional test of a term (a common odds ratio, an
# ordinal trend, the extra terms of a larger model): a "quorvex_test" with
# the fields of R's own "htest" for an estimate and its interval, and the
# models the test compares.

# One shape for every such test: the test result of new_quorvex_test()
# (its `conf.int` here the estimate's interval, as in "htest") with the
# estimate, the null value, the alternative, the larger model and the
# term. `law` is the exact null law of the statistic (value, probability)
# or NULL for a sampled answer, whose statistics are in `sampled` (one
# column per chain) with the Monte Carlo error `std_err`; `...` are
# fields of new_quorvex_test() that describe a sampler's run.
new_term_test <- function(statistic, p.value, method, data.name, alternative = NULL,
                          parameter = NULL, estimate = NULL, conf.int = NULL,
                          null.value = NULL, law = NULL, n_tables = NA_real_,
                          sampled = NULL, std_err = 0, asymptotic = NULL, model = NULL,
                          larger = NULL, term = NULL, observed = NULL, sampler = NULL,
                          ess = NULL, rhat = NA_real_, extra = list(), ...) {
  exact <- is.null(sampled)
  if (!is.null(sampled)) sampled <- as.matrix(sampled)
  if (is.null(sampler)) sampler <- if (exact) "exact" else "direct"
  if (is.null(ess)) ess <- if (exact) NA_real_ else length(sampled)
  res <- new_quorvex_test(
    statistic = statistic, parameter = parameter, p.value = p.value, conf.int = conf.int,
    method = method, data.name = data.name, std_err = std_err, ess = ess, rhat = rhat,
    asymptotic = asymptotic, model = model, sampler = sampler,
    chains = if (exact) NA_integer_ else ncol(sampled),
    B = if (exact) NA_integer_ else length(sampled), observed = observed, expected = NULL,
    residuals = NULL, stdres = NULL, sampled = sampled, n_tables = n_tables, law = law, ...)
  res <- c(unclass(res), list(estimate = estimate, null.value = null.value,
                              alternative = alternative, larger = larger, term = term), extra)
  validate_quorvex_test(structure(res, class = c("quorvex_term_test", "quorvex_test", "htest")))
}

#' Printing and tidying tests of a term
#'
#' The tests of a term (\code{\link{exact_odds_ratio_test}},
#' \code{\link{exact_lbl_test}}, \code{\link{exact_anova}}) print as R's
#' own tests do, with their estimate and its interval where they have one,
#' then the p-value's Monte Carlo standard error (0 when it is exact), the
#' models compared and the asymptotic p-value.
#' \code{tidy()} gives \pkg{broom}'s columns for a test (\code{estimate},
#' \code{statistic}, \code{p.value}, \code{parameter}, \code{conf.low},
#' \code{conf.high} of the estimate, \code{method}, \code{alternative})
#' with the p-value's \code{p.value.std.error} and \code{p.value.type}
#' (named for the p-value, since broom keeps \code{std.error} for an
#' estimate); \code{glance()}
#' adds the asymptotic p-value, the tables of the exact law or the sampled
#' tables and the models.
#'
#' @param x A \code{"quorvex_term_test"} object.
#' @param digits Significant digits.
#' @param ... Unused.
#' @return \code{print}: \code{x}, invisibly; \code{tidy}, \code{glance}:
#'   a one-row tibble.
#' @examplesIf requireNamespace("broom", quietly = TRUE)
#' res <- exact_odds_ratio_test(aperm(UCBAdmissions, c(2, 1, 3)))
#' res
#' broom::tidy(res)
#' broom::glance(res)
#' @name print.quorvex_term_test
#' @export
print.quorvex_term_test <- function(x, digits = getOption("digits"), ...) {
  shown <- x
  class(shown) <- "htest"
  print(shown, digits = digits, ...)
  d <- max(1L, digits - 3L)
  if (identical(x$p_type, "exact")) {
    cat(sprintf("exact p-value, no Monte Carlo error: the conditional law %s\n",
                if (is.finite(x$n_tables)) sprintf("over %s tables", format_count(x$n_tables))
                else "found whole"))
  } else {
    cat(sprintf("Monte Carlo estimate of the p-value from %d sampled tables, standard error %s\n",
                as.integer(x$B), format(x$std_err, digits = 2)))
    if (identical(x$sampler, "walk"))
      cat(sprintf("%d chains of the walk: R-hat of the statistic %s, effective sample size %s\n",
                  as.integer(x$chains), format_rhat(x$rhat), format_ess(x$ess)))
  }
  if (!is.null(x$larger)) {
    cat(sprintf("null model: %s\nlarger model: %s\n", x$model, x$larger))
  } else if (!is.null(x$model)) {
    cat(sprintf("conditioned on: %s\n", x$model))
  }
  if (!is.null(x$term)) cat(sprintf("term tested: %s\n", x$term))
  asym <- x$asymptotic
  if (has_asymptotic(asym))
    cat(sprintf("asymptotic chi-squared p-value: %s (df = %s)\n",
                format.pval(asym[["p.value"]], digits = d), format(asym[["df"]])))
  cat("\n")
  invisible(x)
}

#' @rdname print.quorvex_term_test
#' @exportS3Method broom::tidy
tidy.quorvex_term_test <- function(x, ...) tibble::as_tibble(term_row(x))

#' @rdname print.quorvex_term_test
#' @exportS3Method broom::glance
glance.quorvex_term_test <- function(x, ...) {
  row <- term_row(x)
  asym <- x$asymptotic
  row$p.value.asymptotic <- if (has_asymptotic(asym)) unname(asym[["p.value"]]) else NA_real_
  row$n.tables <- if (identical(x$p_type, "exact")) row_value(x$n_tables) else row_value(x$B)
  row$null.model <- if (is.null(x$model)) NA_character_ else x$model
  row$larger.model <- if (is.null(x$larger)) NA_character_ else x$larger
  tibble::as_tibble(row)
}

term_row <- function(x) {
  ci <- if (is.null(x$conf.int)) c(NA_real_, NA_real_) else as.vector(x$conf.int)
  data.frame(estimate = unname(row_value(x$estimate)),
             statistic = unname(row_value(x$statistic)),
             p.value = x$p.value,
             parameter = unname(row_value(x$parameter)),
             conf.low = ci[1], conf.high = ci[2],
             p.value.std.error = x$std_err, p.value.type = x$p_type,
             method = x$method,
             alternative = if (is.null(x$alternative)) NA_character_ else x$alternative,
             stringsAsFactors = FALSE)
}

# The alternatives of a test with a direction.
alternatives <- c("two.sided", "less", "greater")
