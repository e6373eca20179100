#' quorvex: exact conditional tests for contingency tables
#'
#' Exact conditional goodness-of-fit tests of log-linear models for
#' sparse contingency tables. A model is named by its margins (as
#' \code{\link{loglin}} names it), by a formula (as \code{MASS::loglm}
#' reads it), by a design matrix or by a \code{loglm} fit, with structural
#' zeros where given. The test conditions on the model's sufficient
#' statistics, so its p-value does not rest on a chi-squared
#' approximation.
#'
#' \strong{Exact p-values and Monte Carlo estimates.} Where the tables
#' with the observed margins are few enough to count (\code{exact_limit},
#' two million by default), every one is enumerated and weighted by its
#' conditional probability: the printout says "exact p-value (N tables)".
#' Otherwise the p-value is a Monte Carlo estimate of the exact one, from
#' tables drawn directly and independently (decomposable models) or from
#' several chains of a walk over the tables (along a Markov basis, built
#' in or from 4ti2, or by random combinations of a lattice basis where no
#' Markov basis can be had); the printout says "Monte Carlo estimate of the
#' exact p-value (B tables, s.e. ...)", with an interval, R-hat and the
#' effective sample size, and at its floor, when no sampled table reached
#' the observed statistic, "p <= 1/(B + 1)".
#'
#' \itemize{
#'   \item \code{\link{exact_gof_test}}: the exact conditional test of a
#'     log-linear model; \code{print}, \code{\link{summary.quorvex_test}},
#'     \code{\link{plot.quorvex_test}} (the exact law, sampled statistics,
#'     traces), \code{\link{residual_plot}} (residuals by cell),
#'     \code{\link{format.quorvex_test}} (one line for a paper) and
#'     \code{\link[=tidy.quorvex_test]{broom::tidy}}.
#'   \item Tests of a term: \code{\link{exact_odds_ratio_test}} (a common
#'     odds ratio in stratified 2 x 2 tables), \code{\link{exact_lbl_test}}
#'     (linear-by-linear association of an ordinal table),
#'     \code{\link{exact_anova}} (the terms between nested log-linear models)
#'     and \code{\link{exact_logistic_test}} (a logistic regression
#'     coefficient), exact where their conditional law can be found whole
#'     and Monte Carlo estimates otherwise.
#'   \item Base measures: \code{exact_gof_test(weights = )} weights each
#'     table by \eqn{\prod w^x / x!} (an offset);
#'     \code{\link{multinomial_test}} (a one-way goodness of fit) and
#'     \code{\link{hwe_test}} (Hardy-Weinberg equilibrium).
#'   \item \code{\link{gof_stat}}: Pearson, likelihood-ratio, Neyman or
#'     Cressie-Read statistic of each of many tables against one expected
#'     vector; \code{\link{log_uprob}}: \eqn{-\sum \log\Gamma(x + 1)} of each
#'     table.
#'   \item \code{\link{walk_tables}}: a Metropolis walk from a table along a
#'     set of moves; \code{\link{independence_moves}}: the basic moves of
#'     two-way independence.
#'   \item \code{\link{config_matrix}} and \code{\link{markov_basis}}: the
#'     configuration matrix and a Markov basis of a model;
#'     \code{\link{symmetry}}, \code{\link{quasi_symmetry}} and
#'     \code{\link{quasi_independence}}: designs of square tables.
#'   \item \code{\link{mc_error}}, \code{\link{rhat_rank}},
#'     \code{\link{ess_bulk}}: the Monte Carlo error and diagnostics of
#'     chains.
#' }
#'
#' Every statistic is one fixed sequence of IEEE double operations, so the
#' same inputs give the same bits with any compiler wherever the C library
#' is the same (its \code{log}, \code{pow} and \code{lgamma} may differ in
#' the last bit between C libraries), and a test repeats exactly under the
#' same \code{\link{set.seed}}, under any future plan.
#'
#' \code{vignette("quorvex")} works through analyses of data that ship with
#' R; \code{vignette("daily-tests")} through the tests of a term and
#' \code{vignette("base-measures")} through tests with a base measure.
#'
#' @keywords internal
#' @useDynLib quorvex
#' @importFrom Rcpp evalCpp
"_PACKAGE"

# Functions of other packages are called as pkg::fun, whether the package
# is imported or suggested. The one import kept for good is Rcpp's
# evalCpp: importing from Rcpp loads its namespace, and the native code
# fetches Rcpp's routines from it on its first call.

# The native entry points are found by their exported names: the library
# registers no routine table, so useDynLib() names no symbols.
