# Convergence diagnostics and Monte Carlo errors for the chains of a walk:
# effective sample sizes from autocorrelations combined over chains and
# truncated by Geyer's initial monotone sequence, rank-normalised split
# R-hat, and the standard error of a Monte Carlo p-value.

#' Effective sample size and R-hat of Markov chains
#'
#' Diagnostics of one quantity traced by several chains, as recommended by
#' Vehtari et al. (2021): \code{ess_mean} is the effective sample size of
#' the mean of the draws, \code{ess_bulk} that of their rank-normalised
#' values (robust to heavy tails and ties), and \code{rhat_rank} the
#' rank-normalised split-\eqn{\hat R}, the larger of the bulk and the
#' folded values.
#'
#' Each chain is first split into its two halves (the middle draw of an
#' odd-length chain is left out), so a trend within one chain shows as
#' disagreement between halves. For \eqn{M} split chains of \eqn{N} draws
#' with within-chain variance \eqn{W} (the mean of the chain variances) and
#' between-chain variance \eqn{B/N} (the variance of the chain means),
#' \deqn{\widehat{\mathrm{var}}^+ = \frac{N - 1}{N} W + \frac{B}{N},
#'   \qquad \hat R = \sqrt{\widehat{\mathrm{var}}^+ / W}.}
#' The autocorrelation at lag \eqn{t} combines all chains,
#' \eqn{\hat\rho_t = 1 - (W - \bar\gamma_t) / \widehat{\mathrm{var}}^+},
#' where \eqn{\bar\gamma_t} is the mean over chains of the lag-\eqn{t}
#' autocovariance (computed by FFT, scaled to agree with \eqn{W} at lag 0).
#' The sums of adjacent pairs \eqn{\hat\rho_{2k} + \hat\rho_{2k+1}} are
#' kept up to the first that is not positive, made non-increasing (Geyer's
#' initial monotone sequence), and
#' \eqn{\mathrm{ESS} = MN / \hat\tau} with
#' \eqn{\hat\tau = -1 + 2 \sum_{t \le 2K+1} \hat\rho_t + \hat\rho_{2K+2}},
#' the last term when positive; \eqn{\hat\tau} is at least
#' \eqn{1 / \log_{10}(MN)}, so the effective sample size of an antithetic
#' chain stays below \eqn{MN \log_{10}(MN)}.
#'
#' Rank normalisation replaces every draw by
#' \eqn{\Phi^{-1}((r - 3/8) / (S + 1/4))}, \eqn{r} its rank among all
#' \eqn{S} draws (ties take their average rank). The folded
#' \eqn{\hat R} uses \eqn{|x - \mathrm{median}(x)|} in place of \eqn{x}
#' and detects chains that differ in spread rather than location. Values
#' below 1.01 and effective sample sizes above 400 are the usual marks of
#' chains that may be trusted.
#'
#' The rank-based \code{ess_bulk} and \code{rhat_rank} take infinite draws
#' (a statistic that is infinite on some tables): \code{Inf} ranks above
#' every finite draw and \code{-Inf} below, ties among them averaged; with
#' an infinite draw the folded \eqn{\hat R} folds the ranks, since
#' \eqn{|x - \mathrm{median}(x)|} has no value there. The mean of draws
#' with an infinite one has no effective sample size, so \code{ess_mean}
#' takes finite draws only. \code{ess_mean} is the same for draws scaled by
#' any positive factor (the draws are rescaled by a power of two first, so
#' draws near the largest double do not overflow its variances).
#'
#' The package \pkg{posterior} computes the same diagnostics as
#' \code{posterior::ess_mean}, \code{posterior::ess_bulk} and
#' \code{posterior::rhat}; these functions are kept here so that a test
#' needs no further dependency, and the suite compares them with
#' \pkg{posterior} whenever it is installed. \eqn{\hat R} agrees to
#' rounding for chains of even length; for odd lengths \pkg{posterior}
#' ranks the draws after leaving out each chain's middle draw, which moves
#' \eqn{\hat R} in about the sixth digit. The effective sample sizes
#' differ by less than about 2 \% (0.1 \% for well-mixed chains): here
#' the autocovariance at every lag is scaled by \eqn{N / (N - 1)}, as in
#' the formula of Vehtari et al. (2021), where \pkg{posterior} scales
#' only the variance at lag 0. When both packages are attached, the one
#' attached last masks the other's \code{ess_mean} and \code{ess_bulk};
#' call \code{quorvex::ess_mean()} or \code{posterior::ess_mean()} to
#' choose.
#'
#' @param draws A numeric matrix, one row per iteration and one column per
#'   chain (a vector is one chain). Finite values for \code{ess_mean};
#'   \code{ess_bulk} and \code{rhat_rank} also take \code{Inf} and
#'   \code{-Inf}.
#' @return One number. \code{NA} when the draws are all equal, or when the
#'   chains hold fewer than 4 draws each: there is then nothing to estimate
#'   the autocorrelation from. Chains that are each constant but differ
#'   from one another give \eqn{\hat R = \infty}.
#' @references
#' Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and Bürkner, P.-C.
#' (2021). Rank-normalization, folding, and localization: an improved
#' \eqn{\hat R} for assessing convergence of MCMC. \emph{Bayesian
#' Analysis} 16(2), 667--718. \doi{10.1214/20-BA1221}
#'
#' Geyer, C. J. (1992). Practical Markov chain Monte Carlo.
#' \emph{Statistical Science} 7(4), 473--483. \doi{10.1214/ss/1177011137}
#' @seealso \code{\link{mc_error}} for the standard error of a Monte Carlo
#'   p-value.
#' @examples
#' set.seed(1)
#' # four AR(1) chains with autocorrelation 0.8: ESS near 4000 * 0.2 / 1.8
#' ar <- sapply(1:4, function(i) stats::filter(rnorm(1000), 0.8, "recursive"))
#' ess_mean(ar)
#' ess_bulk(ar)
#' rhat_rank(ar)
#' rhat_rank(ar + rep(c(0, 0, 0, 2), each = 1000))   # one chain elsewhere
#' @name mcmc_diagnostics
NULL

#' @rdname mcmc_diagnostics
#' @export
ess_mean <- function(draws) {
  require_args("draws")
  ess_split(split_chains(as_draws(draws, "draws")))
}

#' @rdname mcmc_diagnostics
#' @export
ess_bulk <- function(draws) {
  require_args("draws")
  ess_split(split_chains(rank_normal(as_draws(draws, "draws", infinite = TRUE))))
}

#' @rdname mcmc_diagnostics
#' @export
rhat_rank <- function(draws) {
  require_args("draws")
  d <- as_draws(draws, "draws", infinite = TRUE)
  if (nrow(d) < 4 || all(d == d[1])) return(NA_real_)
  # an infinite draw has no distance from the median; its rank has
  if (!all(is.finite(d))) d <- matrix(average_rank(d), nrow(d))
  folded <- abs(d - stats::median(d))
  max(rhat_split(split_chains(rank_normal(d))),
      rhat_split(split_chains(rank_normal(folded))), na.rm = TRUE)
}

#' Monte Carlo error of a p-value
#'
#' The standard error and the effective sample size of the share of sampled
#' tables whose statistic reaches the observed one, from the indicator of
#' that event over every stored table of every chain. The autocorrelation
#' of the indicator is estimated over all chains together, as
#' \code{\link{ess_mean}} does, so the error of a strongly autocorrelated
#' walk is not understated.
#'
#' With \eqn{k} hits among \eqn{B} stored tables and \eqn{q = k / B}, the
#' standard error is \eqn{\sqrt{q (1 - q) / \mathrm{ESS}}}. For independent
#' draws (\code{independent = TRUE}, as from an exact sampler) the effective
#' sample size is \eqn{B} itself, and this is the binomial standard error.
#'
#' When the indicator is constant (no table reached the observed statistic,
#' or every table did) its autocorrelation cannot be estimated, and neither
#' can the effective sample size: \code{ess} is \code{NA} (\eqn{B} for
#' independent draws). The standard error is then the one that \eqn{B}
#' independent draws would give at the reported p-value
#' \eqn{p = (1 + k) / (1 + B)}, that is \eqn{\sqrt{p (1 - p) / B}}: about
#' \eqn{1 / B} when nothing reached the observed statistic, so a p-value of
#' \eqn{1 / (1 + B)} is never shown as certain. For a walk this is a lower
#' bound, since autocorrelated tables carry less information than
#' independent ones; the true error may be several times larger when the
#' walk mixes slowly. When every table reached the observed statistic,
#' \eqn{p = 1} and the error is 0, as when the observed table is the only
#' one with its margins. The same rule applies when the chains hold fewer
#' than 4 tables each.
#'
#' The p-value \eqn{(1 + k) / (1 + B)} differs from \eqn{q} by less than
#' \eqn{1 / B}; its standard error is \eqn{B / (1 + B)} times the one
#' returned.
#'
#' @param hits A logical or 0/1 matrix, one row per stored table and one
#'   column per chain (a vector is one chain): whether that table's
#'   statistic is at least the observed one.
#' @param independent Whether the rows are independent draws, so no
#'   autocorrelation needs estimating.
#' @return A list with \code{se}, the Monte Carlo standard error of the
#'   share of hits, and \code{ess}, its effective sample size (\code{NA}
#'   for a constant indicator).
#' @inherit mcmc_diagnostics references
#' @seealso \code{\link{ess_mean}}, \code{\link{exact_gof_test}}
#' @examples
#' set.seed(1)
#' # a sticky indicator: each value repeats with probability 0.9, so its
#' # lag-t autocorrelation is 0.8^t and its ESS 10000 * 0.2 / 1.8 = 1111;
#' # an estimate from one run scatters around that (1373 with this seed,
#' # 1047 to 1179 with seeds 2 to 5)
#' sticky <- function(n) cumsum(runif(n) > 0.9) %% 2 == 1
#' hits <- sapply(1:4, function(i) sticky(2500))
#' mc_error(hits)
#' sqrt(mean(hits) * (1 - mean(hits)) / 10000)   # what independence would claim
#' mc_error(matrix(FALSE, 1000, 4))       # nothing reached the observed value
#' @export
mc_error <- function(hits, independent = FALSE) {
  require_args("hits")
  check_flag(independent, "independent")
  if (is.logical(hits) && !anyNA(hits)) {
    storage.mode(hits) <- "double"
  } else if (!is.numeric(hits) || anyNA(hits) || !all(hits == 0 | hits == 1)) {
    fail("'hits' must be logical or hold only 0 and 1")
  }
  h <- as_draws(hits, "hits")
  B <- length(h)
  k <- sum(h)
  ess <- if (independent) as.double(B) else if (k > 0 && k < B) ess_mean(h) else NA_real_
  if (k == 0 || k == B || is.na(ess)) {
    p <- (1 + k) / (1 + B)
    return(list(se = sqrt(p * (1 - p) / B), ess = ess))
  }
  q <- k / B
  list(se = sqrt(q * (1 - q) / ess), ess = ess)
}

#' Warn when chains have not mixed
#'
#' Raises one warning, of class \code{"quorvex_mixing_warning"}, when
#' \code{rhat} exceeds 1.01 or \code{ess} is below 400, saying what to
#' increase; silent otherwise. Either may be \code{NA}: not estimable, as
#' for chains of fewer than 4 tables or a statistic that took one value on
#' every stored table. Such chains cannot be judged, and that is a failure
#' too, unless \code{judged} says the result needs no judging (the tables
#' with the observed margins are known to be the observed one alone).
#'
#' @param rhat The rank-normalised split-\eqn{\hat R} of the statistic.
#' @param ess The effective sample size of the p-value.
#' @param judged Whether a diagnostic of \code{NA} is expected.
#' @return Whether it warned, invisibly.
#' @keywords internal
#' @noRd
warn_mixing <- function(rhat, ess, judged = FALSE) {
  rhat <- suppressWarnings(max(as.double(rhat), na.rm = TRUE))
  ess <- suppressWarnings(min(as.double(ess), na.rm = TRUE))
  problems <- character()
  if (is.finite(rhat) && rhat > rhat_limit || identical(rhat, Inf))
    problems <- c(problems, sprintf(
      "R-hat of the statistic is %s (above %s): the chains have not settled on the same distribution; increase 'burn' so that each chain forgets its start, and 'thin' or 'B' so that each explores the whole set of tables",
      format_above(rhat, rhat_limit), format(rhat_limit)))
  if (is.finite(ess) && ess < ess_limit)
    problems <- c(problems, sprintf(
      "the p-value rests on about %s effective tables (fewer than %s): increase 'B', 'thin' or 'chains'",
      format(round(ess)), format(ess_limit)))
  if (!judged && rhat == -Inf)
    problems <- c(problems, paste0(
      "R-hat of the statistic cannot be estimated (chains of fewer than 4 stored tables, ",
      "or one value of the statistic on every stored table), so nothing shows whether the ",
      "chains agree: increase 'B', or 'thin' so that the chains reach other tables"))
  if (!judged && ess == Inf)
    problems <- c(problems, paste0(
      "the effective sample size of the p-value cannot be estimated, so its standard error ",
      "is only a lower bound: increase 'B', or 'thin' so that the chains reach other tables"))
  if (length(problems) == 0) return(invisible(FALSE))
  warning(new_condition(
    paste0("the Monte Carlo p-value may be unreliable: ",
           paste(problems, collapse = "; "), "."),
    c("quorvex_mixing_warning", "quorvex_warning", "warning"),
    list(rhat = rhat, ess = ess, limit = c(rhat = rhat_limit, ess = ess_limit))))
  invisible(TRUE)
}

# `value` as text with the fewest significant digits (3 at least) that
# show it above `limit`, so that a value above a limit is never shown
# equal to it.
format_above <- function(value, limit) {
  digits <- 3
  while (digits < 15 && as.double(format(value, digits = digits)) <= limit) digits <- digits + 1
  format(value, digits = digits)
}

# The warnings of a walk's result: a walk that stayed at one table, or
# chains whose R-hat or effective sample size is poor or cannot be
# estimated. Silent about diagnostics that cannot be estimated only when
# the moves are a Markov basis and no move leads away from the observed
# table: the observed table is then the only one with its margins, and
# p = 1 exactly.
judge_walk <- function(model, run, rhat, ess) {
  # with no hit (or only hits) the p-value's indicator says nothing of
  # the mixing; the indicator of the median of the statistic does
  if (is.na(ess)) ess <- mc_error(run$sampled > stats::median(run$sampled))$ess
  single <- all(run$distinct == 1) && fiber_is_single(model)
  if (warn_if_stuck(max(run$distinct), nrow(run$sampled), model$basis_source, single))
    return(invisible(TRUE))
  warn_mixing(rhat, ess, judged = single)
}

# Whether the observed table is known to be the only one with its margins:
# neither a move nor its negation keeps the observed table's cells
# non-negative, and a count of the tables with its margins finds it alone.
# No set of moves proves it by itself (a lattice basis that keeps the
# margins can be stuck on a table that has others beside it), so without
# a count of one table the walk's warnings stand.
fiber_is_single <- function(model) {
  if (identical(model$basis_source, "user") || is.null(model$moves)) return(FALSE)
  x <- as.double(model$x)
  mv <- model$moves
  step <- max(1L, move_scan_block_cells %/% max(length(x), 1L))
  for (first in seq(1L, ncol(mv), by = step)) {
    block <- mv[, first:min(ncol(mv), first + step - 1L), drop = FALSE]
    if (any(colSums(block + x < 0) == 0) || any(colSums(x - block < 0) == 0))
      return(FALSE)
  }
  counted <- tryCatch(fiber_size(model, 2), error = function(e) NULL)
  !is.null(counted) && isTRUE(counted$complete) && isTRUE(counted$size == 1)
}

# A numeric matrix of finite draws (with `infinite`, of draws that may be
# Inf or -Inf too), one column per chain.
as_draws <- function(draws, arg, infinite = FALSE) {
  if (!is.numeric(draws) && !is.logical(draws))
    fail("'%s' must be a numeric matrix, one column per chain", arg)
  if (length(draws) == 0) fail("'%s' must not be empty", arg)
  if (anyNA(draws)) fail("'%s' must not contain NA", arg)
  if (!infinite && !all(is.finite(draws))) fail("'%s' must be finite", arg)
  if (is.matrix(draws)) {
    m <- matrix(as.double(draws), nrow(draws))
  } else {
    if (!is.null(dim(draws)))
      fail("'%s' must be a matrix, one column per chain", arg)
    m <- matrix(as.double(draws), ncol = 1)
  }
  m
}

# Each chain cut into its first and last halves, one column each; the
# middle draw of an odd-length chain is left out.
split_chains <- function(m) {
  n <- nrow(m)
  half <- n %/% 2
  if (half == 0) return(m)
  cbind(m[seq_len(half), , drop = FALSE],
        m[seq.int(n - half + 1, n), , drop = FALSE])
}

# Every draw replaced by the normal quantile of its pooled rank.
rank_normal <- function(m) {
  z <- stats::qnorm((average_rank(m) - 3 / 8) / (length(m) + 1 / 4))
  matrix(z, nrow(m))
}

# rank(v, ties.method = "average") by a radix sort, several times faster
# on the millions of draws a long test stores: each run of equal sorted
# values takes the mean of its first and last position.
average_rank <- function(v) {
  n <- length(v)
  o <- order(v, method = "radix")
  sorted <- v[o]
  first <- which(c(TRUE, sorted[-1] != sorted[-n]))
  last <- c(first[-1] - 1L, n)
  r <- numeric(n)
  r[o] <- rep.int((first + last) / 2, last - first + 1L)
  r
}

# Autocovariances of one chain at lags 0 .. n - 1, each the sum of lagged
# products divided by n, by FFT on the centred series padded with zeros to
# at least twice its length (no wrap-around).
autocovariance <- function(v) {
  n <- length(v)
  size <- stats::nextn(2 * n)
  f <- stats::fft(c(v - mean(v), numeric(size - n)))
  Re(stats::fft(Mod(f)^2, inverse = TRUE))[seq_len(n)] / size / n
}

# R-hat of split chains (columns of `m`, each of at least 2 draws); NA
# when all draws are equal, as the folded draws of two values are.
rhat_split <- function(m) {
  n <- nrow(m)
  if (all(m == m[1])) return(NA_real_)
  w <- mean(apply(m, 2, stats::var))
  var_plus <- (n - 1) / n * w + if (ncol(m) > 1) stats::var(colMeans(m)) else 0
  sqrt(var_plus / w)
}

# Effective sample size of the mean over split chains (columns of `m`).
ess_split <- function(m) {
  n <- nrow(m)
  if (n < 2 || all(m == m[1])) return(NA_real_)
  # scaled by a power of two, which changes no bit of the result for draws
  # of ordinary size, so that the products of draws near the largest
  # double stay finite
  top <- max(abs(m))
  if (top > 0) m <- m / 2^floor(log2(top))
  chains <- ncol(m)
  # lag-t autocovariance of each chain, rescaled so that lag 0 is its
  # variance: then W - gamma_t is 0 at lag 0 and rho_0 = 1
  gamma <- rowMeans(apply(m, 2, autocovariance)) * n / (n - 1)
  w <- gamma[1]
  var_plus <- (n - 1) / n * w + if (chains > 1) stats::var(colMeans(m)) else 0
  rho <- 1 - (w - gamma) / var_plus
  rho[1] <- 1
  # Geyer's initial positive sequence: pairs (rho_2k, rho_2k+1) are kept
  # while their sum is positive; the monotone sequence then lowers each pair
  # sum to at most the one before it
  pairs <- n %/% 2
  p <- rho[2 * seq_len(pairs) - 1] + rho[2 * seq_len(pairs)]
  last <- match(TRUE, !(p > 0), nomatch = pairs + 1) - 1
  kept <- cummin(p[seq_len(last)])
  tau <- -1 + 2 * sum(kept)
  # the even lag after the last kept pair, when positive, lowers the
  # variance of the estimate for antithetic chains
  next_even <- 2 * last + 1
  if (next_even <= n && isTRUE(rho[next_even] > 0)) tau <- tau + rho[next_even]
  total <- n * chains
  total / max(tau, 1 / log10(total))
}
