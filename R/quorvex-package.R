#' quorvex: goodness-of-fit statistics and Metropolis walks for contingency
#' tables
#'
#' Batch goodness-of-fit statistics and log unnormalised probabilities for
#' many tables in one call, a Metropolis walk over the tables that share a
#' model's margins, and an exact conditional goodness-of-fit test built on
#' them.
#'
#' \itemize{
#'   \item \code{\link{gof_stat}}: Pearson, likelihood-ratio, Neyman or
#'     Cressie-Read statistic of each table against one expected vector.
#'   \item \code{\link{log_uprob}}: \eqn{-\sum \log\Gamma(x + 1)} of each table.
#'   \item \code{\link{walk_tables}}: a Metropolis walk from a table along a
#'     set of moves.
#'   \item \code{\link{independence_moves}}: the basic moves of two-way
#'     independence.
#'   \item \code{\link{exact_gof_test}}: the exact conditional test of a
#'     log-linear model named by its margins or a formula, with a Monte
#'     Carlo p-value from the walk.
#'   \item \code{\link{config_matrix}} and \code{\link{markov_basis}}: the
#'     configuration matrix and a Markov basis of a model.
#' }
#'
#' Every statistic is one fixed sequence of IEEE double operations, so the
#' same inputs give the same bits with any compiler wherever the C library
#' is the same (its \code{log}, \code{pow} and \code{lgamma} may differ in
#' the last bit between C libraries), and a walk repeats exactly under the
#' same \code{\link{set.seed}}.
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
