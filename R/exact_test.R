#' Exact conditional goodness-of-fit test
#'
#' Tests a log-linear model for a contingency table by the conditional
#' distribution of a goodness-of-fit statistic given the model's
#' sufficient statistics, sampled by a Metropolis walk
#' (\code{\link{walk_tables}}) that starts from the observed table.
#'
#' For a two-way table with neither \code{expected} nor \code{moves} given,
#' the model is independence: the expected counts come from the margins
#' and the moves are \code{\link{independence_moves}}. Moves may be given
#' for a two-way table without \code{expected}; they must then keep the row
#' and column sums. For any other model give both: the fitted counts, for
#' example \code{loglin(x, margins, fit = TRUE)$fit}, and moves that
#' connect the tables with the model's margins (a Markov basis, one move
#' per column in the cell order of \code{as.vector(x)}, computed for
#' example by 4ti2's \code{markov}). The negated moves are added, as
#' \code{walk_tables} does by default.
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
#'   array or an object of class \code{"table"}.
#' @param expected The expected counts under the model, one per cell of
#'   \code{x}, any shape; \code{NULL} for independence in a two-way table.
#' @param moves The moves, one per column with one row per cell of
#'   \code{x}; \code{NULL} for the basic moves of independence.
#' @param statistic The test statistic, as in \code{\link{gof_stat}}.
#' @param lambda The Cressie-Read exponent.
#' @param B The number of tables to store.
#' @param thin The number of proposals per stored table.
#' @param burn The number of proposals made, and discarded, before the
#'   first of them.
#' @return An object of class \code{c("quorvex_test", "htest")}, a list
#'   with the \code{"htest"} elements \code{statistic}, \code{parameter}
#'   (the Cressie-Read \code{lambda}, otherwise absent), \code{p.value},
#'   \code{method} and \code{data.name}, and
#' \describe{
#'   \item{std_err}{the Monte Carlo standard error of the p-value;}
#'   \item{accept_prob}{the walk's mean acceptance probability;}
#'   \item{B, thin, burn}{the sizes used;}
#'   \item{observed, expected}{the table and its expected counts, in the
#'     table's shape;}
#'   \item{sampled}{the statistic of every stored table;}
#'   \item{walk}{the walk, a \code{"quorvex_walk"} object.}
#' }
#' Its \code{plot} method draws the sampled statistics with the observed
#' value marked.
#' @seealso \code{\link{plot.quorvex_test}}, \code{\link{fisher.test}},
#'   \code{\link{chisq.test}}
#' @examples
#' x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
#' set.seed(1)
#' exact_gof_test(x, B = 2000)
#'
#' # a three-way table under no-three-way interaction, with a Markov basis
#' # of the model (here the 2 x 2 x 2 case: one move and its negation)
#' y <- array(c(5, 2, 3, 4, 1, 6, 2, 3), c(2, 2, 2))
#' fit <- loglin(y, list(c(1, 2), c(1, 3), c(2, 3)), fit = TRUE,
#'               print = FALSE)$fit
#' move <- c(1, -1, -1, 1, -1, 1, 1, -1)
#' set.seed(1)
#' exact_gof_test(y, fit, move, "likelihood-ratio", B = 2000)
#' @export
exact_gof_test <- function(x, expected = NULL, moves = NULL,
                           statistic = c("pearson", "likelihood-ratio",
                                         "neyman", "cressie-read"),
                           lambda = 2/3, B = 10000, thin = 10, burn = 1000) {
  data_name <- deparse1(substitute(x))
  statistic <- match.arg(statistic)
  check_counts(x, "x", whole = TRUE)
  if (statistic == "cressie-read") lambda <- check_lambda(lambda)
  B <- check_size(B, "B", 1)
  thin <- check_size(thin, "thin", 1)
  burn <- check_size(burn, "burn", 0)
  check_walk_sizes(length(x), B, thin, "B")
  cells <- length(x)
  obs <- matrix(as.double(x), ncol = 1)

  if (is.null(expected)) {
    if (length(dim(x)) != 2)
      fail("'expected' must be given unless 'x' is a two-way table")
    if (nrow(x) < 2 || ncol(x) < 2)
      fail("'x' must have at least 2 rows and 2 columns")
    if (sum(x) == 0) fail("'x' must have a positive total")
    expected <- outer(rowSums(x), colSums(x)) / sum(x)
    if (is.null(moves)) {
      moves <- independence_moves(nrow(x), ncol(x))
    } else {
      moves <- check_moves(moves, cells, of = "x")
      keeps <- apply(moves, 2, function(m) {
        m <- matrix(m, nrow(x))
        all(rowSums(m) == 0) && all(colSums(m) == 0)
      })
      if (!all(keeps)) fail("'moves' must keep the row and column sums of 'x'")
    }
    model <- "independence"
  } else {
    if (is.null(moves)) fail("'moves' must be given with 'expected'")
    moves <- check_moves(moves, cells, of = "x")
    model <- "goodness of fit"
  }
  e <- check_expected(expected, cells, obs, "x", statistic == "neyman")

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
                     model, statistic_label(statistic), B, thin, burn),
    data.name = data_name,
    std_err = batch_means_se(hit),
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
