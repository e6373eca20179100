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
  z <- stats::qnorm(1 - (1 - level) / 2)
  ci <- switch(kind,
    wald = {
      half <- z * sqrt(q * (1 - q) / n)
      c(max(0, q - half), min(1, q + half))
    },
    wilson = {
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
  structure(ci, conf.level = level)
}

# Pearson residuals (x - e) / sqrt(e) in the shape of x, as chisq.test()
# computes them: a cell with e = 0 (and so x = 0) gives NaN.
pearson_residuals <- function(x, e) {
  shaped <- x
  shaped[] <- e
  (x - shaped) / sqrt(shaped)
}

# Adjusted (standardised) residuals (x - e) / sqrt(e (1 - h)), h the
# leverage of the cell under the model's maximum-likelihood fit (Haberman
# 1973): for two-way independence 1 - h = (1 - r / n)(1 - c / n), which is
# chisq.test()'s stdres, computed here by its own expression so the values
# agree to the bit. For any other hierarchical model h is the diagonal of
# the hat matrix W^(1/2) A' (A W A')^- A W^(1/2), A the configuration
# matrix (or the model's design) and W = diag(e), from a QR decomposition.
# A cell the margins fix (1 - h = 0, so x = e) gives NaN, as does a cell
# with e = 0 (a structural zero among them). NULL with no model (the
# user's own expected counts and moves) or when the decomposition would be
# too large.
adjusted_residuals <- function(model) {
  x <- model$x
  if (is.null(model$config)) return(NULL)
  plain <- is.null(model$design) && !any(model$zeros)
  if (plain && length(dim(x)) == 2 &&
      identical(lapply(model$margins, as.integer), list(1L, 2L))) {
    sr <- rowSums(x)
    sc <- colSums(x)
    n <- sum(x)
    v <- function(r, c, n) c * r * (n - r) * (n - c) / n^3
    V <- outer(sr, sc, v, n)
    shaped <- x
    shaped[] <- model$expected
    return((x - shaped) / sqrt(V))
  }
  rows <- if (is.null(model$design))
    sum(vapply(model$margins, function(m) prod(dim(x)[m]), numeric(1)))
  else nrow(model$design)
  if (as.double(rows) * length(x) > leverage_work_cells) return(NULL)
  A <- as.matrix(model$config(FALSE))
  e <- model$expected
  q <- qr(sqrt(e) * t(A), tol = 1e-9)
  Q <- qr.Q(q)[, seq_len(q$rank), drop = FALSE]
  free <- 1 - rowSums(Q^2)
  free[free < 1e-9] <- 0
  shaped <- x
  shaped[] <- e
  out <- (x - shaped) / sqrt(shaped * free)
  out[free == 0] <- NaN
  out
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
#'   with no model named, and for a model whose configuration matrix
#'   (\code{\link{config_matrix}}) has more than \eqn{2^{23}} entries,
#'   where the leverages are not computed.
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
  if (type == "pearson") object$residuals else object$stdres
}
