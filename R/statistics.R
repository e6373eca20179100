#' Goodness-of-fit statistics of many tables
#'
#' Computes one goodness-of-fit statistic for every table of a batch, each
#' against the same expected counts.
#'
#' With observed counts \eqn{x} and expected counts \eqn{e}, the statistics
#' are
#' \describe{
#'   \item{\code{"pearson"}}{\eqn{\sum (x - e)^2 / e}, over the cells with
#'     \eqn{e > 0};}
#'   \item{\code{"likelihood-ratio"}}{\eqn{G^2 = 2 \sum x \log(x / e)}, over
#'     the cells with \eqn{x > 0} and \eqn{e > 0};}
#'   \item{\code{"neyman"}}{Neyman's modified statistic
#'     \eqn{\sum (x - e)^2 / x}, over the cells with \eqn{x > 0};}
#'   \item{\code{"cressie-read"}}{the power divergence
#'     \eqn{\frac{2}{\lambda(\lambda + 1)} \sum x ((x / e)^\lambda - 1)},
#'     over the cells with \eqn{x > 0} and \eqn{e > 0}.}
#' }
#' At \eqn{\lambda = 0} the Cressie-Read statistic is, by continuity, the
#' likelihood-ratio statistic, and that is what is computed there;
#' \eqn{\lambda = 1} gives Pearson's statistic and \eqn{\lambda = -1/2} the
#' Freeman-Tukey statistic. \eqn{\lambda = -1} is refused.
#'
#' A zero expected count is allowed only in cells where every table is zero
#' as well (a structural zero), except for Neyman's statistic, which
#' divides by the observed count and so takes any expected count
#' \eqn{\ge 0}.
#'
#' Every value is a fixed sequence of double operations (terms added one at
#' a time in cell order), so it is the same to the last bit with any
#' compiler wherever the C library is the same; the C library's
#' \code{log}, \code{pow} and \code{lgamma} may differ in the last bit
#' between C libraries.
#'
#' @param tables The tables: a matrix with one table per column, or a
#'   single table as a vector, an array or an object of class
#'   \code{"table"}. A plain matrix whose row count is not the number of
#'   cells of \code{expected} but whose length is, is taken as one table.
#'   Counts must be finite and not negative; they need not be whole.
#' @param expected The expected counts, one per cell, in the cell order of
#'   \code{as.vector()}; for a single table with dimensions, either without
#'   dimensions or in the table's own shape.
#' @param statistic Which statistic; one of \code{"pearson"},
#'   \code{"likelihood-ratio"}, \code{"neyman"} and \code{"cressie-read"}.
#' @param lambda The Cressie-Read exponent; used only by
#'   \code{"cressie-read"}.
#' @return A double vector with one value per table, named after the
#'   matrix's column names if it has them.
#' @seealso \code{\link{log_uprob}}, \code{\link{exact_gof_test}}
#' @examples
#' x <- matrix(c(3, 1, 2, 6), 2)
#' e <- outer(rowSums(x), colSums(x)) / sum(x)
#' gof_stat(x, e)
#' gof_stat(x, e, "likelihood-ratio")
#'
#' # several tables with the same margins, one per column
#' tables <- cbind(c(3, 1, 2, 6), c(4, 0, 1, 7), c(2, 2, 3, 5))
#' gof_stat(tables, e, "cressie-read", lambda = 2/3)
#' @export
gof_stat <- function(tables, expected, statistic = "pearson", lambda = 2/3) {
  statistic <- check_statistic(statistic)
  check_counts(tables, "tables")
  check_expected_shape(expected, tables, "tables")
  if (statistic == "cressie-read") lambda <- check_lambda(lambda)
  m <- table_columns(tables, length(expected))
  e <- check_expected(expected, nrow(m), m, "tables", statistic == "neyman")
  out <- stat_values(m, e, statistic, lambda)
  names(out) <- colnames(m)
  out
}

# The statistic of each column of a checked double matrix.
stat_values <- function(m, e, statistic, lambda) {
  switch(statistic,
         "pearson" = .x2s(m, e),
         "likelihood-ratio" = .g2s(m, e),
         "neyman" = .nms(m, e),
         "cressie-read" = if (lambda == 0) .g2s(m, e) else .crs(m, e, lambda))
}

#' Log unnormalised probabilities of many tables
#'
#' Computes \eqn{-\sum \log\Gamma(x + 1)} over the cells of every table,
#' the logarithm of \eqn{1 / \prod x!}. Given a model's sufficient
#' statistics, the conditional probability of a table is proportional to
#' \eqn{1 / \prod x!}, so these values differ from the log conditional
#' probabilities by one constant; they are the target of
#' \code{\link{walk_tables}}.
#'
#' @param tables The tables: a matrix with one table per column, or a
#'   single table as a vector, an array or an object of class
#'   \code{"table"}. Counts must be finite and not negative.
#' @return A double vector with one value per table, each \eqn{\le 0} for
#'   whole counts, named after the matrix's column names if it has them. A
#'   table of zeros and ones gives \code{-0}.
#' @seealso \code{\link{gof_stat}}
#' @examples
#' log_uprob(c(0, 1, 2, 3))          # -log(12)
#' log_uprob(cbind(c(0, 1, 2), c(3, 0, 0)))
#' @export
log_uprob <- function(tables) {
  check_counts(tables, "tables")
  m <- table_columns(tables)
  out <- .uprobs(m)
  names(out) <- colnames(m)
  out
}
