# Twins written from the formulas, by other means than the package's code:
# the effective sample size by direct sums in place of the FFT, rank
# normalisation by base R's rank(), and the direct sampler as plain R
# code that inverts the same uniforms in the same order.

# Each chain cut into its halves (the middle draw of an odd length left out).
split_twin <- function(m) {
  n <- nrow(m)
  h <- n %/% 2
  cbind(m[seq_len(h), , drop = FALSE], m[(n - h + 1):n, , drop = FALSE])
}

# ESS = M N / tau, tau = -1 + 2 sum of the kept pair sums (Geyer's initial
# monotone sequence) + the next even-lag autocorrelation when positive,
# at least 1 / log10(M N).
ess_twin <- function(m) {
  m <- split_twin(as.matrix(m))
  N <- nrow(m)
  M <- ncol(m)
  acov <- matrix(0, N, M)
  for (j in seq_len(M)) {
    v <- m[, j] - mean(m[, j])
    for (t in 0:(N - 1)) acov[t + 1, j] <- sum(v[1:(N - t)] * v[(1 + t):N]) / N
  }
  W <- mean(apply(m, 2, var))
  var_plus <- (N - 1) / N * W + if (M > 1) var(colMeans(m)) else 0
  rho <- 1 - (W - rowMeans(acov) * N / (N - 1)) / var_plus   # rho[t + 1] is lag t
  tau <- -1
  previous <- Inf
  k <- 0
  while (2 * k + 2 <= N) {
    pair <- rho[2 * k + 1] + rho[2 * k + 2]
    if (!(pair > 0)) break
    previous <- min(previous, pair)
    tau <- tau + 2 * previous
    k <- k + 1
  }
  if (2 * k + 1 <= N && rho[2 * k + 1] > 0) tau <- tau + rho[2 * k + 1]
  M * N / max(tau, 1 / log10(M * N))
}

# Every draw replaced by qnorm((r - 3/8) / (S + 1/4)), r its average rank
# among all S draws.
z_twin <- function(d) matrix(qnorm((rank(d) - 3 / 8) / (length(d) + 1 / 4)), nrow(d))

rhat_twin <- function(d) {
  rh <- function(m) {
    N <- nrow(m)
    W <- mean(apply(m, 2, var))
    sqrt(((N - 1) / N * W + var(colMeans(m))) / W)
  }
  max(rh(split_twin(z_twin(d))), rh(split_twin(z_twin(abs(d - median(d))))))
}

test_that("ESS, rank-normalised ESS and R-hat agree with their formulas", {
  set.seed(12)
  ar <- function(n, chains, rho) sapply(seq_len(chains), function(i)
    as.vector(stats::filter(rnorm(n), rho, "recursive")))
  cases <- list(
    sticky = ar(200, 4, 0.7),
    # negative autocorrelation: the pair sums end early and the even lag
    # after them counts
    antithetic = ar(200, 4, -0.6),
    iid = matrix(rnorm(600), 150),
    odd_length = ar(151, 3, 0.3),
    one_chain = ar(300, 1, 0.5),
    ties = matrix(sample(4, 400, TRUE), 100),
    shifted = ar(200, 4, 0.2) + rep(c(0, 0, 0, 0.5), each = 200))
  for (nm in names(cases)) {
    d <- cases[[nm]]
    expect_equal(ess_mean(d), ess_twin(d), tolerance = 1e-10, label = nm)
    expect_equal(ess_bulk(d), ess_twin(z_twin(d)), tolerance = 1e-10, label = nm)
    if (ncol(d) > 1) expect_equal(rhat_rank(d), rhat_twin(d), tolerance = 1e-10, label = nm)
  }
})

# Patefield's fill of one stratum, row by row: cell (i, j) takes x of the
# draws still left in the row from the balls of column j among those of
# columns j, j + 1, ...; a cell with one possible value takes no uniform.
table_twin <- function(r, c) {
  x <- matrix(0, length(r), length(c))
  left_col <- c
  left <- sum(r)
  for (i in seq_len(length(r) - 1)) {
    row_left <- r[i]
    pool <- left
    for (j in seq_len(length(c) - 1)) {
      k <- left_col[j]
      v <- 0
      if (row_left > 0) {
        lo <- max(0, row_left - (pool - k))
        hi <- min(row_left, k)
        v <- if (lo == hi) lo else invert_hypergeometric(runif(1), row_left, k, pool)
      }
      x[i, j] <- v
      row_left <- row_left - v
      left_col[j] <- k - v
      pool <- pool - k
    }
    x[i, length(c)] <- row_left
    left_col[length(c)] <- left_col[length(c)] - row_left
    left <- left - r[i]
  }
  x[length(r), ] <- left_col
  as.vector(x)
}

test_that("the direct sampler inverts the same uniforms as its twin, laws from the cache included", {
  cases <- list(
    # the first cells of the two strata share draws and successes (2 of 3)
    # but not the population (9 and 6): one law each
    shared_key = list(r = cbind(c(2, 4, 3), c(2, 1, 3)), c = cbind(c(3, 3, 3), c(3, 2, 1))),
    rectangular = list(r = cbind(c(4, 0, 6)), c = cbind(c(2, 3, 1, 4))),
    strata = list(r = cbind(c(5, 7), c(0, 0), c(9, 1)), c = cbind(c(4, 8), c(0, 0), c(3, 7))),
    wide = list(r = cbind(c(90, 110)), c = cbind(c(80, 120))))   # more than 64 values: no cache
  for (nm in names(cases)) with(cases[[nm]], {
    B <- 200
    set.seed(77)
    got <- quorvex:::direct_tables(r, c, B, draw = "margins")
    set.seed(77)
    want <- matrix(0, nrow(r) * nrow(c) * ncol(r), B)
    for (b in seq_len(B))
      want[, b] <- unlist(lapply(seq_len(ncol(r)), function(s) table_twin(r[, s], c[, s])))
    expect_identical(got, want, label = nm)
  })
})

# The urn in plain R: the observations' fixed labels (rows, or columns
# when a column is longer than every row) against a shuffle of the other
# labels, the longest fixed block left to what the shuffle leaves; each
# position from 16 bits of a uniform mapped by multiplication, with the
# uneven values rejected. Exact for n <= 65536 (the products fit a double).
urn_twin <- function(r, c) {
  by_rows <- max(r) >= max(c)
  fixed <- if (by_rows) r else c
  drawn <- if (by_rows) c else r
  last <- which.max(fixed)
  owners <- rep(seq_along(fixed)[-last], fixed[-last])
  labels <- rep(seq_along(drawn), drawn)
  n <- length(labels)
  below <- function(n) repeat {
    m <- floor(stats::runif(1) * 65536) * n
    low <- m %% 65536
    if (low >= n || low >= (65536 - n) %% n) return(m %/% 65536)
  }
  x <- matrix(0, length(fixed), length(drawn))
  left <- drawn
  for (k in seq_along(owners)) {
    at <- k + below(n - k + 1)
    labels[c(k, at)] <- labels[c(at, k)]
    j <- labels[k]
    left[j] <- left[j] - 1
    x[owners[k], j] <- x[owners[k], j] + 1
  }
  x[last, ] <- left
  as.vector(if (by_rows) x else t(x))
}

test_that("the urn shuffles as its twin does, rows or columns fixed, strata in turn", {
  cases <- list(
    rows_fixed = list(r = cbind(c(4, 1, 6)), c = cbind(c(2, 3, 1, 4, 1))),
    columns_fixed = list(r = cbind(c(1, 2, 1)), c = cbind(c(0, 4))),
    tie_first_max = list(r = cbind(c(3, 3, 1)), c = cbind(c(3, 2, 2))),
    strata = list(r = cbind(c(2, 3), c(0, 0), c(1, 4)), c = cbind(c(4, 1), c(0, 0), c(2, 3))))
  for (nm in names(cases)) with(cases[[nm]], {
    B <- 100
    set.seed(78)
    got <- quorvex:::direct_tables(r, c, B, draw = "urn")
    after <- runif(1)
    set.seed(78)
    want <- matrix(0, nrow(r) * nrow(c) * ncol(r), B)
    for (b in seq_len(B))
      want[, b] <- unlist(lapply(seq_len(ncol(r)), function(s) urn_twin(r[, s], c[, s])))
    expect_identical(got, want, label = nm)
    # and the generator is left where the twin leaves it
    expect_identical(runif(1), after, label = nm)
  })
})
