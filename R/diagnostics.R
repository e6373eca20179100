# Monte Carlo error and convergence diagnostics of several chains: the
# effective sample size by Geyer's initial monotone sequence over the
# autocorrelations combined across chains, and the rank-normalised
# split-R-hat.

# Autocorrelations of each column of `draws` (iterations x chains), lags
# 0 ... n - 1, by the FFT of the zero-padded centred series.
chain_acov <- function(draws) {
  n <- nrow(draws)
  apply(draws, 2, function(v) {
    v <- v - mean(v)
    m <- 2^ceiling(log2(2 * n))
    f <- stats::fft(c(v, numeric(m - n)))
    Re(stats::fft(Mod(f)^2, inverse = TRUE))[seq_len(n)] / (m * n)
  })
}

# Effective sample size of the mean of `draws` (iterations x chains).
ess_chains <- function(draws) {
  draws <- as.matrix(draws)
  n <- nrow(draws)
  k <- ncol(draws)
  if (n < 4) return(NA_real_)
  acov <- matrix(chain_acov(draws), n)
  means <- colMeans(draws)
  within <- mean(acov[1, ]) * n / (n - 1)
  var_plus <- within * (n - 1) / n + if (k > 1) stats::var(means) else 0
  if (!is.finite(var_plus) || var_plus <= 0) return(NA_real_)
  rho <- 1 - (within - rowMeans(acov)) / var_plus
  rho[1] <- 1
  # sums of adjacent pairs, kept while positive and made monotone
  pairs <- floor(n / 2)
  p <- rho[2 * seq_len(pairs) - 1] + rho[2 * seq_len(pairs)]
  last <- match(TRUE, p <= 0, nomatch = pairs + 1) - 1
  if (last < 1) return(n * k)
  p <- cummin(p[seq_len(last)])
  tau <- -1 + 2 * sum(p)
  tau <- max(tau, 1 / log10(n * k))
  n * k / tau
}

mc_error <- function(hits) {
  hits <- as.matrix(hits) * 1
  p <- mean(hits)
  total <- length(hits)
  if (p == 0 || p == 1) return(list(se = 0, ess = NA_real_))
  ess <- ess_chains(hits)
  if (!is.finite(ess)) ess <- total
  list(se = sqrt(p * (1 - p) / ess), ess = ess)
}

rhat_rank <- function(draws) {
  draws <- as.matrix(draws)
  n <- nrow(draws)
  if (n < 4) return(NA_real_)
  half <- floor(n / 2)
  split <- cbind(draws[seq_len(half), , drop = FALSE],
                 draws[n - half + seq_len(half), , drop = FALSE])
  z <- stats::qnorm((rank(split, ties.method = "average") - 3 / 8) /
                      (length(split) + 1 / 4))
  dim(z) <- dim(split)
  rhat_of <- function(d) {
    m <- nrow(d)
    w <- mean(apply(d, 2, stats::var))
    b <- m * stats::var(colMeans(d))
    if (!is.finite(w) || w == 0) return(NA_real_)
    sqrt(((m - 1) / m * w + b / m) / w)
  }
  folded <- abs(split - stats::median(split))
  zf <- stats::qnorm((rank(folded, ties.method = "average") - 3 / 8) /
                       (length(folded) + 1 / 4))
  dim(zf) <- dim(split)
  max(rhat_of(z), rhat_of(zf), na.rm = FALSE)
}

warn_mixing <- function(rhat, ess) {
  if (isTRUE(rhat > 1.01))
    warning(sprintf(paste0(
      "the chains disagree (R-hat %.3f > 1.01): the p-value may be wrong; ",
      "increase 'burn', 'thin' or 'B'"), rhat), call. = FALSE)
  if (isTRUE(ess < 400))
    warning(sprintf(paste0(
      "the effective sample size of the p-value is %.0f (< 400): its ",
      "standard error is unreliable; increase 'B' or 'thin'"), ess),
      call. = FALSE)
  invisible(NULL)
}
