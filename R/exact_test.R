#' Exact conditional goodness-of-fit test
#'
#' Tests a log-linear model for a contingency table by the conditional
#' distribution of a goodness-of-fit statistic given the model's
#' sufficient statistics, sampled by a Metropolis walk
#' (\code{\link{walk_tables}}) that starts from the observed table.
#'
#' The model is named as \code{\link{loglin}} names it, by its margins
#' (\code{margins = list(c(1, 2), c(1, 3), c(2, 3))}, by dimension numbers
#' or names), or as \code{MASS::loglm} does, by a formula
#' (\code{~ Admit * Gender + Admit * Dept + Gender * Dept} with a table as
#' \code{data}, or \code{Freq ~ Hair + Eye} with a data frame of counts).
#' The expected counts are then the model's fitted counts
#' (\code{loglin(fit = TRUE)}) and the moves a Markov basis of the model
#' (\code{\link{markov_basis}}: built in for decomposable models such as
#' independence and conditional independence, from 4ti2 for the others).
#' A two-way table with no model named is tested for independence; for
#' more factors the model must be named.
#'
#' Expected counts or moves given with a model are checked against it:
#' every move must keep the model's margins (an error names the first that
#' does not), and expected counts without the observed margins give a
#' warning. All-zero and repeated moves (a move and its negation count as
#' one) are dropped. Expected counts and moves given without a model
#' cannot be checked, which gives a warning. The negated moves are added,
#' as \code{walk_tables} does by default.
#'
#' The p-value is the share of the \code{B} stored tables whose statistic
#' is at least the observed one, less a relative tolerance of
#' \code{64 * .Machine$double.eps} for ties, as \code{\link{chisq.test}}
#' allows. Its Monte Carlo standard error comes from batch means over the
#' walk (\code{floor(sqrt(B))} batches), so it accounts for the walk's
#' autocorrelation; a walk that has not mixed shows a large error. The
#' same \code{\link{set.seed}} gives the same result.
#'
#' @param x The observed table: whole, non-negative counts; a matrix, an
#'   array, a \code{"table"} or an \code{"xtabs"} object (a data frame of
#'   counts goes through the formula method).
#' @param expected The expected counts under the model, one per cell of
#'   \code{x}, without dimensions or in the shape of \code{x};
#'   \code{NULL} for the fitted counts of the model.
#' @param moves The moves, one per column with one row per cell of
#'   \code{x}; \code{NULL} for a Markov basis of the model.
#' @param margins The model: a list of margins as in \code{\link{loglin}},
#'   by dimension numbers or names; \code{NULL} for independence in a
#'   two-way table, or for a test with both \code{expected} and
#'   \code{moves} given and no model.
#' @param statistic The test statistic, as in \code{\link{gof_stat}}:
#'   \code{"pearson"}, \code{"likelihood-ratio"}, \code{"neyman"} or
#'   \code{"cressie-read"}.
#' @param lambda The Cressie-Read exponent.
#' @param B The number of tables to store.
#' @param thin The number of proposals per stored table.
#' @param burn The number of proposals made, and discarded, before the
#'   first of them.
#' @param ... Arguments of the default method, for the formula method.
#' @return An object of class \code{c("quorvex_test", "htest")}, a list
#'   with the \code{"htest"} elements \code{statistic}, \code{parameter}
#'   (the Cressie-Read \code{lambda}, otherwise absent), \code{p.value},
#'   \code{method} and \code{data.name}, and
#' \describe{
#'   \item{std_err}{the Monte Carlo standard error of the p-value;}
#'   \item{model, df, p_asymptotic}{the model's description, its degrees of
#'     freedom and the asymptotic chi-squared p-value of the statistic
#'     (\code{NA} when no model was named);}
#'   \item{accept_prob}{the walk's mean acceptance probability;}
#'   \item{B, thin, burn}{the sizes used;}
#'   \item{observed, expected}{the table and its expected counts, in the
#'     table's shape;}
#'   \item{sampled}{the statistic of every stored table;}
#'   \item{walk}{the walk, a \code{"quorvex_walk"} object.}
#' }
#' Its \code{plot} method draws the sampled statistics with the observed
#' value marked.
#' @seealso \code{\link{markov_basis}}, \code{\link{config_matrix}},
#'   \code{\link{plot.quorvex_test}}, \code{\link{fisher.test}},
#'   \code{\link{chisq.test}}
#' @examples
#' x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
#' set.seed(1)
#' exact_gof_test(x, B = 2000)
#'
#' # a data frame of counts, by a formula
#' df <- as.data.frame(margin.table(HairEyeColor, c(1, 2)))
#' set.seed(1)
#' exact_gof_test(Freq ~ Hair + Eye, data = df, B = 2000)
#'
#' # Hair and Eye independent within each Sex: the same model by margins
#' # and by a formula (built-in Markov basis)
#' set.seed(1)
#' exact_gof_test(HairEyeColor, margins = list(c("Hair", "Sex"), c("Eye", "Sex")),
#'                B = 2000)
#' set.seed(1)
#' exact_gof_test(~ Hair * Sex + Eye * Sex, data = HairEyeColor, B = 2000)
#'
#' # no three-way interaction: the Markov basis comes from 4ti2
#' if (nzchar(Sys.which("4ti2-markov")) || nzchar(Sys.which("markov"))) {
#'   set.seed(1)
#'   print(exact_gof_test(~ Admit * Gender + Admit * Dept + Gender * Dept,
#'                        data = UCBAdmissions, statistic = "likelihood-ratio",
#'                        B = 2000))
#' }
#' @export
exact_gof_test <- function(x, ...) UseMethod("exact_gof_test")

#' @rdname exact_gof_test
#' @export
exact_gof_test.default <- function(x, expected = NULL, moves = NULL, margins = NULL,
                                   statistic = "pearson", lambda = 2/3,
                                   B = 10000, thin = 10, burn = 1000, ...) {
  data_name <- deparse1(substitute(x))
  check_no_dots(...)
  statistic <- check_statistic(statistic)
  if (statistic == "cressie-read") lambda <- check_lambda(lambda)
  B <- check_size(B, "B", 1)
  thin <- check_size(thin, "thin", 1)
  burn <- check_size(burn, "burn", 0)
  check_walk_sizes(length(x), B, thin, "B")
  model <- resolve_model(x, expected, moves, margins, statistic)
  x <- model$x
  moves <- model$moves
  cells <- length(x)
  obs <- matrix(as.double(x), ncol = 1)
  e <- model$expected
  method_model <- if (is.null(model$margins))
    "goodness of fit with user-supplied moves and expected counts" else model$label

  walk <- run_walk(as_start(x), moves, B, thin, burn, TRUE)
  if (statistic != "neyman" && any(walk$tables[e == 0, ] != 0))
    fail("'moves' carry counts into a cell whose expected count is 0")

  observed <- stat_values(obs, e, statistic, lambda)
  sampled <- stat_values(walk$tables, e, statistic, lambda)
  hit <- sampled >= observed - 64 * .Machine$double.eps * abs(observed)
  shaped <- x
  shaped[] <- e

  structure(list(
    statistic = stats::setNames(observed, statistic_label(statistic, short = TRUE)),
    parameter = if (statistic == "cressie-read") c(lambda = lambda),
    p.value = mean(hit),
    method = sprintf("Exact conditional test of %s, %s, by a Metropolis walk (%d tables, thin %d, burn %d)",
                     method_model, statistic_label(statistic), B, thin, burn),
    data.name = data_name,
    std_err = batch_means_se(hit),
    model = model$label, df = model$df,
    p_asymptotic = stats::pchisq(observed, model$df, lower.tail = FALSE),
    accept_prob = walk$accept_prob,
    B = B, thin = thin, burn = burn,
    observed = x, expected = shaped,
    sampled = sampled, walk = walk),
    class = c("quorvex_test", "htest"))
}

statistic_label <- function(statistic, short = FALSE) {
  labels <- if (short)
    c("pearson" = "X-squared", "likelihood-ratio" = "G-squared",
      "neyman" = "Neyman X-squared", "cressie-read" = "Cressie-Read")
  else
    c("pearson" = "Pearson's X-squared",
      "likelihood-ratio" = "likelihood-ratio G-squared",
      "neyman" = "Neyman's modified X-squared",
      "cressie-read" = "Cressie-Read statistic")
  labels[[statistic]]
}
