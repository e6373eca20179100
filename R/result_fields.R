# The fields of a test's result that follow R's own tests: the degrees of
# freedom as `parameter`, Pearson and adjusted residuals as chisq.test()
# names them, and a confidence interval for the Monte Carlo p-value.

# The description of the statistic in the method line; the Cressie-Read
# exponent is part of it.
statistic_text <- function(statistic, lambda) {
  if (statistic != "cressie-read") return(statistic_label(statistic))
  sprintf("%s, lambda = %s", statistic_label(statistic), format(signif(lambda, 4)))
}

# The sample size the p-value's interval rests on: the draws themselves for
# independent draws. For a walk, the smaller of the effective sample sizes
# of the hit indicator and of the indicator of the statistic's median: at a
# small p the hits come in a few clumps, from which the hit indicator's
# own effective sample size is estimated too high (tools/validate.R
# measures it), while the median's indicator shows how much the chains
# carry; with no hit (or only hits) it is the median's alone.
interval_size <- function(ess, sampler, sampled) {
  B <- length(sampled)
  if (sampler == "direct") return(B)
  walk_interval_size(ess, mc_error(sampled > stats::median(sampled))$ess, B)
}

walk_interval_size <- function(ess_hits, ess_median, B) {
  n <- c(ess_hits, min(ess_median, B))
  if (all(is.na(n))) B else min(n, na.rm = TRUE)
}

# A two-sided interval for the probability behind k hits in B draws whose
# information is that of n independent draws (the effective sample size).
# The share of hits q = k / B is read as q * n successes in n trials of a
# binomial. The Clopper-Pearson (beta-quantile) interval, with fractional
# counts, keeps its coverage at small p where the Wald interval q +- z se
# does not; "wilson" is the score interval (tools/validate.R measures the
# three).
p_value_interval <- function(k, B, n, level = p_interval_level,
                             kind = p_interval_kind) {
  q <- if (B > 0) k / B else 0
  normal <- function() stats::qnorm(1 - (1 - level) / 2)
  ci <- switch(kind,
    wald = {
      half <- normal() * sqrt(q * (1 - q) / n)
      c(max(0, q - half), min(1, q + half))
    },
    wilson = {
      z <- normal()
      centre <- (q + z^2 / (2 * n)) / (1 + z^2 / n)
      half <- z * sqrt(q * (1 - q) / n + z^2 / (4 * n^2)) / (1 + z^2 / n)
      c(max(0, centre - half), min(1, centre + half))
    },
    "clopper-pearson" = {
      s <- q * n
      c(if (s <= 0) 0 else stats::qbeta((1 - level) / 2, s, n - s + 1),
        if (s >= n) 1 else stats::qbeta(1 - (1 - level) / 2, s + 1, n - s))
    },
    fail("unknown interval '%s'", kind))
  attr(ci, "conf.level") <- level
  ci
}

# The result with its p-value's interval at `level`, from its own counts:
# the hits are (1 + B) p - 1 of the B sampled tables, on the sample size
# the interval at the default level rests on. An exact p-value's interval
# is the point at every level.
interval_at_level <- function(res, level) {
  if (level == p_interval_level || is.null(res$conf.int)) return(res)
  if (identical(res$sampler, "exact")) {
    attr(res$conf.int, "conf.level") <- level
    return(res)
  }
  hits <- round(res$p.value * (1 + res$B) - 1)
  n <- interval_size(res$ess, res$sampler, as.matrix(res$sampled))
  res$conf.int <- p_value_interval(hits, res$B, n, level)
  res
}

# Pearson residuals (x - e) / sqrt(e) in the shape of x, as chisq.test()
# computes them: a cell with e = 0 (and so x = 0) gives NaN (test_result()
# forms them by the same expression).
pearson_residuals <- function(x, e) {
  shaped <- x
  shaped[] <- e
  (x - shaped) / sqrt(shaped)
}

# Adjusted (standardised) residuals (x - e) / sqrt(e (1 - h)), h the
# leverage of the cell under the model's maximum-likelihood fit (Haberman
# 1973): for two-way independence 1 - h = (1 - r / n)(1 - c / n), which is
# chisq.test()'s stdres, computed here by its own expression so the values
# agree to the bit. For any other model h is the diagonal of the hat
# matrix W^(1/2) A' (A W A')^- A W^(1/2), A the configuration matrix (or
# the model's design) and W = diag(e), from a QR decomposition
# (leverages()). A cell the margins fix (1 - h = 0, so x = e) gives NaN,
# as does a cell with e = 0 (a structural zero among them). NULL with no
# model (the user's own expected counts and moves) or when the
# decomposition would take more than leverage_work_flops (residuals()
# says so). `shaped`: the expected counts in the shape of x.
adjusted_residuals <- function(model, shaped = NULL) {
  x <- model$x
  if (is.null(model$config)) return(NULL)
  if (is.null(shaped)) {
    shaped <- x
    shaped[] <- model$expected
  }
  d <- dim(x)
  if (length(d) == 2 && is.null(model$design) && !any(model$zeros) &&
      (identical(model$margins, list(1L, 2L)) ||
       identical(lapply(model$margins, as.integer), list(1L, 2L)))) {
    # whole counts: their sums are exact in any order of addition
    y <- if (is.double(x)) x else as.double(x)
    sr <- .rowSums(y, d[1], d[2])
    sc <- .colSums(y, d[1], d[2])
    n <- sum(sr)
    # the row and column sums of every cell, as outer() pairs them
    r <- rep(sr, length(sc))
    c <- rep(sc, each = length(sr))
    V <- c * r * (n - r) * (n - c) / n^3
    return((x - shaped) / sqrt(V))
  }
  free <- leverages(model, model$expected)
  if (is.null(free)) return(NULL)
  free[free < 1e-9] <- 0
  out <- (x - shaped) / sqrt(shaped * free)
  out[free == 0] <- NaN
  out
}

# 1 - h for every cell, from the cheaper of two QR decompositions, or NULL
# when both would take more than leverage_work_flops. 1 - h is the
# diagonal of the projection onto the complement of the columns of
# W^(1/2) A', which is W^(-1/2) times the kernel of A: where every fitted
# count is positive and the model is hierarchical on every cell, that
# kernel is spanned by the lattice basis (as many columns as the degrees
# of freedom, often far fewer than A has rows: one for a 2^10 table with
# its nine-way margins, against 5120 rows). The work of a QR of an m x k
# matrix is about m k min(m, k).
leverages <- function(model, e) {
  x <- model$x
  cells <- as.double(length(x))
  plain <- is.null(model$design) && !any(model$zeros) && !is.null(model$margins)
  rows <- if (is.null(model$design))
    sum(vapply(model$margins, function(m) prod(as.double(dim(x)[m])), numeric(1)))
  else as.double(nrow(model$design))
  work <- function(k) cells * k * min(cells, k)
  df <- if (plain && all(e > 0)) hierarchy_df(dim(x), model$margins) else NA
  if (!is.na(df) && work(df) <= work(rows) && work(df) <= leverage_work_flops) {
    if (df == 0) return(numeric(length(x)))
    return(projection_diagonal(model_lattice_basis(dim(x), model$margins, cells * df) / sqrt(e)))
  }
  if (work(rows) > leverage_work_flops) return(NULL)
  A <- as.matrix(model$config(FALSE))
  1 - projection_diagonal(sqrt(e) * t(A))
}

# The lattice basis of a shape (lattice_basis()), kept for the session
# when it has at most `lattice_basis_kept` entries (`entries`): forming it
# costs far more than the residuals it serves on a small table.
model_lattice_basis <- function(d, margins, entries) {
  if (entries > lattice_basis_kept) return(lattice_basis(d, margins))
  shape_fact("lattice", d, margins, function() lattice_basis(d, margins))
}

# The diagonal of the orthogonal projection onto the columns of M. A QR
# decomposition with column pivoting takes far longer on a matrix with
# more columns than rows, so such an M is first reduced to as many columns
# as its rank: with t(M)[, p] = Q R, M[p, ] = t(R) t(Q), whose columns are
# those of the first rank columns of t(R).
projection_diagonal <- function(M) {
  if (ncol(M) > nrow(M)) {
    q <- qr(t(M), tol = 1e-9)
    M <- t(qr.R(q)[seq_len(q$rank), , drop = FALSE])[order(q$pivot), , drop = FALSE]
  }
  q <- qr(M, tol = 1e-9)
  Q <- qr.Q(q)[, seq_len(q$rank), drop = FALSE]
  rowSums(Q^2)
}

#' Residuals of an exact test
#'
#' The Pearson residuals \eqn{(x - e) / \sqrt{e}} of the observed table
#' against the model's expected counts, in the table's shape, as
#' \code{residuals} of \code{\link{chisq.test}} gives them; with
#' \code{type = "adjusted"} the adjusted residuals, \code{stdres} of
#' \code{chisq.test} for two-way independence and
#' \eqn{(x - e) / \sqrt{e (1 - h)}} for any other model, \eqn{h} the
#' leverage of the cell under the model's maximum-likelihood fit.
#'
#' @param object A \code{"quorvex_test"} object from
#'   \code{\link{exact_gof_test}}.
#' @param type \code{"pearson"} or \code{"adjusted"}.
#' @param ... Unused.
#' @return An array in the shape of the observed table. Cells with an
#'   expected count of 0, and for adjusted residuals cells that the
#'   model's margins fix, are \code{NaN}. Adjusted residuals are
#'   \code{NULL} for a test of the user's own expected counts and moves
#'   with no model named, and for a model whose leverages would take more
#'   than about \eqn{2^{32}} operations to compute (a QR decomposition of
#'   the configuration matrix or, where every expected count is positive,
#'   of a basis of the differences of tables with the same margins,
#'   whichever is smaller); \code{residuals()} then says so in a message.
#' @seealso \code{\link{exact_gof_test}}
#' @examples
#' x <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3)
#' set.seed(1)
#' res <- exact_gof_test(x, B = 2000)
#' residuals(res)                     # as chisq.test(x)$residuals
#' residuals(res, type = "adjusted")  # as chisq.test(x)$stdres
#' @export
residuals.quorvex_test <- function(object, type = c("pearson", "adjusted"), ...) {
  type <- choose_arg(type, c("pearson", "adjusted"), "type")
  if (type == "pearson") return(object$residuals)
  if (is.null(object$stdres))
    inform(paste0("the adjusted residuals of this test were not computed: they need a model named ",
                  "by 'margins', a formula or 'design', whose leverages are affordable (a large ",
                  "table's are not); type = \"pearson\" gives the Pearson residuals"),
           class = "quorvex_residuals_message")
  object$stdres
}
