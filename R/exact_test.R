#' Exact conditional goodness-of-fit test
#'
#' Tests a log-linear model for a contingency table by the conditional
#' distribution of a goodness-of-fit statistic given the model's
#' sufficient statistics, sampled directly where the model allows it and
#' otherwise by several Metropolis walks (\code{\link{walk_tables}}).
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
#' \strong{Sampling.} With \code{method = "auto"} (the default) tables of
#' a model of independence are drawn directly and independently from their
#' conditional law (the law \code{\link{r2dtable}} draws from), with no
#' burn-in; every other model is sampled by the walk. \code{"walk"} forces
#' the walk, \code{"direct"} refuses a model without a direct sampler. The
#' walk runs \code{chains} chains of \code{ceiling(B / chains)} stored
#' tables each. Each chain starts from an independent draw of the
#' conditional law where a direct sampler exists, and otherwise from the
#' observed table, and makes its own \code{burn} proposals before storing
#' anything. The default burn-in grows with the table,
#' \code{1000 + cells * total / 5} proposals, for chains that start from
#' the observed table, and is 0 for chains that start from an independent
#' draw, which are stationary from their first step. Chains run through
#' \code{future.apply::future_lapply(..., future.seed = TRUE)}, so a
#' \code{future::plan(multisession)} set by the user runs them on several
#' cores; the package never sets a plan.
#'
#' \strong{The p-value} is \eqn{(1 + k) / (1 + B)}, where \eqn{k} of the
#' \eqn{B} stored tables of all chains have a statistic at least the
#' observed one (less a relative tolerance of \code{64 * .Machine$double.eps}
#' for ties), as \code{\link{chisq.test}} computes its simulated p-value:
#' it is never 0. Its standard error comes from the effective sample size
#' of the indicator of those tables, which accounts for the walk's
#' autocorrelation and is combined over chains; for direct sampling it is
#' binomial. When no stored table reaches the observed statistic the
#' p-value is the smallest the sample can give, \eqn{1 / (1 + B)}, and its
#' error the binomial one, a lower bound for a walk; a warning says so. The rank-normalised split-\eqn{\hat{R}} of the statistic's
#' trace compares the chains. A warning says what to increase when
#' \eqn{\hat{R}} exceeds 1.01, the effective sample size is below 400, the
#' walk visits only a handful of tables, or no sampled table reaches the
#' observed statistic.
#'
#' \strong{Reproducibility.} The same \code{\link{set.seed}} gives the same
#' result under every future plan: chain \eqn{i} draws from the \eqn{i}-th
#' of a sequence of L'Ecuyer-CMRG streams made from the session's seed.
#' The walk draws through the \code{sample} and \code{runif} found from the
#' global environment (see \code{\link{walk_tables}}), in segments of
#' \code{getOption("quorvex.segment", 1e6)} proposals; the segment size is
#' part of what a seed reproduces.
#'
#' @param x The observed table: whole, non-negative counts; a matrix, an
#'   array or an object of class \code{"table"}.
#' @param expected The expected counts under the model, one per cell of
#'   \code{x}, any shape; \code{NULL} for independence in a two-way table.
#' @param moves The moves, one per column with one row per cell of
#'   \code{x}; \code{NULL} for the basic moves of independence.
#' @param margins The model's margins as a list of dimension numbers;
#'   \code{NULL} for what \code{expected} and \code{moves} imply.
#' @param statistic The test statistic, as in \code{\link{gof_stat}}.
#' @param lambda The Cressie-Read exponent.
#' @param B The number of tables to store, over all chains.
#' @param thin The number of proposals per stored table of the walk;
#'   \code{NULL} for the default,
#'   \code{max(10, 2 * cells, ceiling(total / cells))}: a move changes a
#'   few cells by one, so the walk needs more proposals to forget a table
#'   the more cells it has and the larger its counts.
#' @param burn The number of proposals each chain makes, and discards,
#'   before its first stored table; \code{NULL} for the default, which
#'   grows with the table's cells and total.
#' @param chains The number of chains of the walk.
#' @param method \code{"auto"}, \code{"walk"} or \code{"direct"}.
#' @param keep_tables Whether to keep the stored tables of the walks; with
#'   \code{FALSE} only their statistics are kept (the p-value is the same).
#' @param ... Unused.
#' @return An object of class \code{c("quorvex_test", "htest")}, a list
#'   with the \code{"htest"} elements \code{statistic}, \code{parameter}
#'   (the Cressie-Read \code{lambda}, otherwise \code{NULL}),
#'   \code{p.value}, \code{method} and \code{data.name}, and
#' \describe{
#'   \item{std_err, ess, rhat}{the Monte Carlo standard error of the
#'     p-value, the effective sample size it rests on, and the
#'     rank-normalised split-\eqn{\hat{R}} of the statistic (\code{NA} for
#'     direct sampling);}
#'   \item{asymptotic}{\code{c(df = , p.value = )}: the chi-squared p-value
#'     of the same statistic (\code{NA} when the degrees of freedom are
#'     unknown);}
#'   \item{model, margins}{the model's description and margins;}
#'   \item{sampler}{\code{"walk"} or \code{"direct"};}
#'   \item{chains, B, thin, burn}{the number of chains, of stored tables in
#'     all, the proposals per stored table and per chain's burn-in;}
#'   \item{accept_prob, distinct}{per chain, the mean acceptance
#'     probability (\code{NA} for direct sampling) and the number of
#'     distinct stored tables;}
#'   \item{observed, expected}{the table and its expected counts, in the
#'     table's shape;}
#'   \item{sampled}{the statistic of every stored table, one column per
#'     chain;}
#'   \item{walks}{the chains, a list of \code{"quorvex_walk"} objects
#'     (their \code{tables} \code{NULL} with \code{keep_tables = FALSE});
#'     \code{NULL} for direct sampling.}
#' }
#' Its \code{plot} method draws the sampled statistics with the observed
#' value marked.
#' @seealso \code{\link{plot.quorvex_test}}, \code{\link{fisher.test}},
#'   \code{\link{chisq.test}}
#' @examples
#' x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
#' set.seed(1)
#' exact_gof_test(x, B = 2000)                   # direct sampling
#' set.seed(1)
#' exact_gof_test(x, B = 2000, method = "walk")  # four chains
#'
#' # a three-way table under no-three-way interaction, with a Markov basis
#' # of the model (here the 2 x 2 x 2 case: one move and its negation)
#' y <- array(c(5, 2, 3, 4, 1, 6, 2, 3), c(2, 2, 2))
#' fit <- loglin(y, list(c(1, 2), c(1, 3), c(2, 3)), fit = TRUE,
#'               print = FALSE)$fit
#' move <- c(1, -1, -1, 1, -1, 1, 1, -1)
#' set.seed(1)
#' exact_gof_test(y, fit, move, statistic = "likelihood-ratio", B = 4000)
#' @export
exact_gof_test <- function(x, ...) UseMethod("exact_gof_test")

#' @rdname exact_gof_test
#' @export
exact_gof_test.default <- function(x, expected = NULL, moves = NULL,
                                   margins = NULL,
                                   statistic = c("pearson", "likelihood-ratio",
                                                 "neyman", "cressie-read"),
                                   lambda = 2/3, B = 10000, thin = NULL,
                                   burn = NULL, chains = 4,
                                   method = c("auto", "walk", "direct"),
                                   keep_tables = TRUE, ...) {
  data_name <- deparse1(substitute(x))
  statistic <- match.arg(statistic)
  method <- match.arg(method)
  model <- resolve_model(x, expected, moves, margins, statistic)
  if (statistic == "cressie-read") lambda <- check_lambda(lambda)
  B <- check_size(B, "B", 1)
  if (!is.null(thin)) thin <- check_size(thin, "thin", 1)
  if (!is.null(burn)) burn <- check_size(burn, "burn", 0)
  chains <- check_size(chains, "chains", 1)
  check_flag(keep_tables, "keep_tables")
  run_exact_test(model, statistic, lambda, B, thin, burn, chains, method,
                 keep_tables, data_name)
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

#' @export
print.quorvex_test <- function(x, digits = getOption("digits"), ...) {
  NextMethod()
  d <- max(1L, digits - 5L)
  cat(sprintf("Monte Carlo standard error of the p-value: %s (effective sample size %s)\n",
              format(x$std_err, digits = d), format(round(x$ess))))
  if (identical(x$sampler, "walk"))
    cat(sprintf("R-hat %s; mean acceptance probability %s\n",
                format(x$rhat, digits = 4),
                paste(format(x$accept_prob, digits = d), collapse = ", ")))
  cat("\n")
  invisible(x)
}

#' Plot the sampled statistics of an exact test
#'
#' Draws the statistics of the tables the walk stored, as a histogram or as
#' a trace in walk order, with the observed statistic marked.
#'
#' @param x A \code{"quorvex_test"} object from \code{\link{exact_gof_test}}.
#' @param type \code{"histogram"} or \code{"trace"}.
#' @param ... Further arguments to \code{\link{hist}} or
#'   \code{\link{plot.default}}.
#' @return \code{x}, invisibly.
#' @seealso \code{\link{plot.quorvex_walk}}
#' @examples
#' x <- matrix(c(3, 1, 2, 6, 2, 5), 2)
#' set.seed(1)
#' res <- exact_gof_test(x, B = 1000)
#' plot(res)
#' plot(res, "trace")
#' @export
plot.quorvex_test <- function(x, type = c("histogram", "trace"), ...) {
  type <- match.arg(type)
  label <- names(x$statistic)
  title <- sprintf("%s: p = %s", label, format(x$p.value, digits = 3))
  if (type == "histogram") {
    args <- utils::modifyList(list(x = x$sampled, breaks = "Sturges",
                                   main = title, xlab = label,
                                   col = "grey85", border = "grey40"),
                              list(...))
    do.call(hist, args)
    abline(v = x$statistic, col = "firebrick", lwd = 2)
  } else {
    args <- utils::modifyList(list(x = seq_along(x$sampled), y = x$sampled,
                                   type = "l", main = title,
                                   xlab = "stored table", ylab = label),
                              list(...))
    do.call(plot, args)
    abline(h = x$statistic, col = "firebrick", lwd = 2)
  }
  legend("topright", legend = "observed", col = "firebrick", lwd = 2,
         bty = "n")
  invisible(x)
}
