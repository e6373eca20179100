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
#'   \item{\code{"probability"}}{\eqn{\sum \log x!}, minus
#'     \code{\link{log_uprob}}: the larger, the less probable the table
#'     given the model's margins (\code{expected} is not used);}
#'   \item{\code{"cressie-read"}}{the power divergence
#'     \eqn{\frac{2}{\lambda(\lambda + 1)} \sum x ((x / e)^\lambda - 1)},
#'     over the cells with \eqn{x > 0} and \eqn{e > 0}.}
#' }
#' At \eqn{\lambda = 0} the Cressie-Read statistic is, by continuity, the
#' likelihood-ratio statistic; \eqn{\lambda = 1} gives Pearson's statistic,
#' \eqn{\lambda = -1/2} the Freeman-Tukey statistic and, by continuity,
#' \eqn{\lambda = -1} the modified likelihood-ratio statistic
#' \eqn{2 \sum e \log(e / x)} over the cells with \eqn{e > 0}, which is
#' infinite for a table with a zero count where \eqn{e > 0}.
#'
#' Close to these two exponents the power-divergence formula loses its
#' precision: \eqn{(x/e)^\lambda} is rounded to a relative \eqn{2^{-53}},
#' and the sum of \eqn{x ((x / e)^\lambda - 1)} is of order \eqn{\lambda}
#' times the sum of its terms' sizes near 0 (of order \eqn{\lambda + 1}
#' near -1, for a table whose total is the expected total), so the formula
#' loses about \eqn{\log_2(1/|\lambda|)} bits there (\eqn{\log_2(1/|\lambda
#' + 1|)} near -1) beyond what it loses at exponents of order 1. The limit
#' form differs from the statistic by a relative amount of order
#' \eqn{|\lambda|} (\eqn{|\lambda + 1|}). The two errors meet at
#' \eqn{2^{-26} \approx 1.5 \times 10^{-8}}, the square root of the double
#' precision: for \eqn{|\lambda| < 2^{-26}} the likelihood-ratio statistic
#' is returned, and for \eqn{|\lambda + 1| < 2^{-26}} the modified
#' likelihood-ratio statistic, so that no exponent loses more than about
#' half the digits. The modified likelihood ratio is the limit at -1 only
#' for tables whose total equals the total of \code{expected} (as it does
#' for fitted counts); with other tables such an exponent is refused.
#' For \eqn{\lambda < -1} a zero count still contributes nothing, as for
#' every exponent, although the power divergence proper is infinite for a
#' table with a zero count where \eqn{e > 0}.
#'
#' For large \eqn{|\lambda|}, \eqn{(x / e)^\lambda} overflows the doubles
#' and the statistic is returned as \code{Inf}, or as \code{NaN} once the
#' factor \eqn{2 / (\lambda (\lambda + 1))} underflows to 0 as well
#' (\eqn{|\lambda|} beyond about \eqn{10^{154}}: the product of an
#' infinite and a zero term); \code{\link{exact_gof_test}} refuses such an
#' exponent, with the range that works for its table.
#'
#' A zero expected count is allowed only in cells where every table is zero
#' as well (a structural zero), except for Neyman's statistic, which
#' divides by the observed count and so takes any expected count
#' \eqn{\ge 0}.
#'
#' Every value is a fixed sequence of double operations (terms added one at
#' a time in cell order), so it is the same to the last bit with any
#' compiler wherever the C library's \code{log}, \code{pow} and
#' \code{lgamma} are the same (they may differ in the last bit between C
#' libraries). An integer or double matrix of tables is read where it
#' lies, without a copy (integer counts give the values of the same counts
#' stored as doubles, bit for bit), and the counts are checked in the same
#' pass; any other storage is converted to double once.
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
#'   \code{"likelihood-ratio"}, \code{"neyman"}, \code{"cressie-read"} and
#'   \code{"probability"}, by its whole name, or \code{"chisq"}, \code{"X2"},
#'   \code{"G2"}, \code{"lr"} or \code{"deviance"}.
#' @param lambda The Cressie-Read exponent; used only by
#'   \code{"cressie-read"}.
#' @return A double vector with one value per table, named after the
#'   matrix's column names if it has them.
#' @references
#' Cressie, N. and Read, T. R. C. (1984). Multinomial goodness-of-fit
#' tests. \emph{Journal of the Royal Statistical Society, Series B} 46(3),
#' 440--464. \doi{10.1111/j.2517-6161.1984.tb01318.x}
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
  # A call on a small batch costs mostly its checks, so the common case
  # (the default statistic, expected counts as a plain double vector, a
  # plain matrix of tables with a row per expected count) goes straight to
  # the native pass, which checks the counts and finds whether every
  # expected count is finite and > 0; a call it finds fault with, and
  # every other call, takes the checks below, which say what is wrong (or
  # allow the zeros that are allowed).
  if (missing(statistic) && !missing(tables) && !missing(expected) && is.double(expected) &&
      is.null(attributes(expected)) && is.matrix(tables) && !is.object(tables) &&
      length(expected) == dim(tables)[1L] && (is.double(tables) || is.integer(tables))) {
    # the routine by its symbol, found when the package loaded: no lookup
    # by name, no wrapper
    res <- .Call(table_stats_native, tables, expected, 0L, 0)
    if (is.null(res)) native_aborted(native_routines$.table_stats$symbol)
    if (res[[2L]] && res[[3L]]) {
      values <- res[[1L]]
      if (!is.null(names <- dimnames(tables)[[2L]])) names(values) <- names
      return(values)
    }
  }
  if (missing(tables) || missing(expected)) require_args("tables", "expected")
  if (!missing(statistic)) statistic <- check_statistic(statistic)
  if (!is.numeric(tables)) fail("'tables' must be numeric")
  if (!is.null(dim(expected))) check_expected_shape(expected, tables, "tables")
  if (statistic == "cressie-read") lambda <- check_lambda(lambda)
  m <- if (is.matrix(tables) && !is.object(tables) && nrow(tables) == length(expected)) tables
    else as_table_batch(tables, length(expected))
  e <- check_expected(expected, nrow(m), m, "tables", statistic %in% c("neyman", "probability"))
  name_columns(stat_values(m, e, statistic, lambda, "tables"), m)
}

# The checked statistics' routine as gof_stat() calls it: its symbol,
# resolved once when the package loads (.onLoad()); its exported name
# until then.
table_stats_native <- "quorvex_tableStatsCpp"

.onLoad <- function(libname, pkgname) {
  table_stats_native <<- getNativeSymbolInfo(native_routines$.table_stats$symbol, "quorvex")
}

# The statistics in the order of the native routine's codes ("probability"
# is minus the log unnormalised probability, code 4).
stat_codes <- c("pearson" = 0L, "likelihood-ratio" = 1L, "neyman" = 2L, "cressie-read" = 3L,
                "probability" = 4L)

# The statistic of each column of a matrix of counts (integer or double,
# read as it is) against checked expected counts. With `arg`, the counts
# are checked in the statistic's own pass, and a matrix that fails gets
# the error of check_values() for `arg`; without, they are taken as valid
# (tables the package drew itself).
stat_values <- function(m, e, statistic, lambda, arg = NULL) {
  if (statistic == "cressie-read") {
    if (abs(lambda) < cr_limit_width) {
      statistic <- "likelihood-ratio"
    } else if (abs(lambda + 1) < cr_limit_width) {
      if (!is.null(arg)) check_values(as.double(m), arg, FALSE)
      return(modified_likelihood_ratio(m, e))
    }
  }
  values <- checked_values(.table_stats(m, e, stat_codes[[statistic]], lambda), m, arg)
  if (statistic == "probability") -values else values
}

# The values of the native routine's list(values, clean); a matrix whose
# pass found a cell that is not a valid count is scanned again for the
# error to give.
checked_values <- function(res, m, arg) {
  if (!res[[2]] && !is.null(arg)) check_values(if (is.double(m)) m else as.double(m), arg, FALSE)
  res[[1]]
}

# How close to 0 or -1 an exponent is taken as its limit. With s the sum
# of x ((x / e)^lambda - 1) and u = 2^-53:
# - near 0, (x / e)^lambda - 1 = lambda log(x / e) + O(lambda^2); pow()
#   rounds (x / e)^lambda, a value near 1, to within u, so each term has
#   an absolute error of about u x against a size of about |lambda| x:
#   the formula's relative error grows as u / |lambda| beyond what it is at
#   exponents of order 1, while G^2 differs from the power divergence by a
#   relative O(|lambda|);
# - near -1, with d = lambda + 1, x (x / e)^lambda - x = e (x / e)^d - x,
#   and for a table whose total over its positive cells is the expected
#   total there the sum is d sum e log(x / e) + O(d^2): the terms' errors
#   of about u (e + |x - e|) against a sum of order |d| e give a relative
#   error of u / |d|, and the modified likelihood ratio differs by O(|d|).
# Both errors are about sqrt(u) at the width below, so no exponent loses
# more than about half the digits.
cr_limit_width <- 2^-26

# 2 sum e log(e / x) over the cells with e > 0, each column from +0.0 in
# cell order: the limit of the power divergence at lambda = -1 for tables
# whose total is the expected total. A zero count there gives log(e / 0) =
# Inf, the limit of a power divergence whose table misses a cell it
# expects. Taken only near -1, so the passes it makes over the columns
# cost nothing elsewhere.
modified_likelihood_ratio <- function(m, e) {
  total <- sum(e)
  off <- abs(colSums(m) - total) > cr_limit_width * total
  if (any(off))
    fail(paste0("'lambda' is within %.3g of -1, where the power divergence has a limit ",
                "only for tables whose total is the total of 'expected' (%g); ",
                "table %d totals %g: give expected counts with the tables' total ",
                "or an exponent farther from -1"),
         cr_limit_width, total, which(off)[1], sum(m[, which(off)[1]]))
  s <- numeric(ncol(m))
  for (j in which(e > 0)) s <- s + log(e[j] / m[j, ]) * e[j]
  s + s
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
  require_args("tables")
  if (!is.numeric(tables)) fail("'tables' must be numeric")
  m <- as_table_batch(tables)
  name_columns(checked_values(.table_stats(m, numeric(), 4L, 0), m, "tables"), m)
}

# Per-table values named after the matrix's column names. Without names
# the values are left as they are: even removing names that are not there
# copies a long vector.
name_columns <- function(values, m) {
  names <- dimnames(m)[[2L]]
  if (!is.null(names)) names(values) <- names
  values
}

statistic_label <- function(statistic, short = FALSE) {
  labels <- if (short)
    c("pearson" = "X-squared", "likelihood-ratio" = "G-squared",
      "neyman" = "Neyman X-squared", "cressie-read" = "Cressie-Read",
      "probability" = "sum log x!")
  else
    c("pearson" = "Pearson's X-squared",
      "likelihood-ratio" = "likelihood-ratio G-squared",
      "neyman" = "Neyman's modified X-squared",
      "cressie-read" = "Cressie-Read statistic",
      "probability" = "tables ordered by their probability")
  labels[[statistic]]
}
