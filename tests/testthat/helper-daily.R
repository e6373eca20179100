# Plain-R references of the tests of a term, for the tests and for
# tools/validate.R: every table of a small fiber (enumerate_fiber() in
# helper-models.R, or the strata's (1, 1) cells), weighted by
# 1 / prod(x!), and the statistics computed from their definitions.

# The null law of S by brute force: every combination of the strata's
# (1, 1) cells, each weighted by prod choose(m, a) choose(n, t - a).
brute_law <- function(x) {
  K <- dim(x)[3]
  cells <- lapply(seq_len(K), function(k) {
    m <- sum(x[1, , k]); n <- sum(x[2, , k]); t <- sum(x[, 1, k])
    a <- max(0, t - n):min(t, m)
    list(a = a, w = choose(m, a) * choose(n, t - a))
  })
  grid <- expand.grid(lapply(cells, `[[`, "a"))
  w <- Reduce(`*`, lapply(seq_len(K), function(k) cells[[k]]$w[match(grid[[k]], cells[[k]]$a)]))
  s <- rowSums(grid)
  p <- tapply(w, s, sum)
  list(value = as.numeric(names(p)), probability = as.vector(p) / sum(w), tables = nrow(grid))
}

# The linear-by-linear test over the enumerated fiber of a table (strata
# last): its p-value, Z from the fiber's own mean and variance of T.
lbl_reference <- function(x, u, v, alternative) {
  d <- dim(x)
  if (length(d) == 2) x <- array(x, c(d, 1))
  d <- dim(x)
  fiber <- enumerate_fiber(x, list(c(1, 3), c(2, 3)))
  w <- exp(-colSums(lgamma(fiber + 1)))
  p <- w / sum(w)
  t <- as.vector(crossprod(rep(as.vector(outer(u, v)), d[3]), fiber))
  t_obs <- sum(rep(as.vector(outer(u, v)), d[3]) * as.vector(x))
  m <- sum(p * t)
  s <- sqrt(sum(p * (t - m)^2))
  eps <- 1e-9 * max(abs(t))
  hit <- switch(alternative,
    greater = t >= t_obs - eps,
    less = t <= t_obs + eps,
    two.sided = abs(t - m) >= abs(t_obs - m) - eps)
  list(p = sum(p[hit]), z = (t_obs - m) / s, tables = ncol(fiber))
}

# Every table of the null fiber, scored by plain R: the larger model fitted
# by loglin() to 1e-12 (or glm() for a design), the score statistic by a
# generalised inverse of the information.
nested_reference <- function(x, null, larger, design1 = NULL) {
  fiber <- enumerate_fiber(x, null)
  w <- exp(-colSums(lgamma(fiber + 1)))
  p <- w / sum(w)
  m0 <- as.vector(loglin(x, null, fit = TRUE, print = FALSE, eps = 1e-13, iter = 5000)$fit)
  A1 <- if (is.null(design1)) config_matrix(x, larger) else design1
  V <- A1 %*% (m0 * t(A1))
  fit1 <- function(t) {
    if (!is.null(design1)) {
      X <- t(design1) + 0
      X <- X[, qr(X)$pivot[seq_len(qr(X)$rank)], drop = FALSE]
      return(suppressWarnings(glm.fit(X, t, family = poisson(),
                                      control = glm.control(epsilon = 1e-14, maxit = 200)))$fitted.values)
    }
    as.vector(suppressWarnings(loglin(array(t, dim(x)), larger, fit = TRUE, print = FALSE, eps = 1e-13,
                     iter = 5000))$fit)
  }
  lr <- apply(fiber, 2, function(t) {
    m1 <- fit1(t)
    2 * sum(ifelse(t > 0, t * log(m1 / m0), 0))
  })
  score <- apply(fiber, 2, function(t) {
    u <- A1 %*% (t - m0)
    drop(t(u) %*% MASS::ginv(V) %*% u)
  })
  obs <- match(TRUE, apply(fiber, 2, function(t) all(t == as.vector(x))))
  tail <- function(s) sum(p[s >= s[obs] - 1e-7 * max(1, s[obs])])
  list(lr = lr[obs], score = score[obs], p_lr = tail(lr), p_score = tail(score),
       tables = ncol(fiber))
}

# Small ordinal tables (strata last) and their scores, for the tests and
# tools/validate.R.
lbl_cases <- list(
  "3 x 4" = list(x = matrix(c(2, 0, 1, 1, 3, 0, 0, 1, 2, 1, 0, 1), 3)),
  "3 x 3, midpoint scores" = list(x = matrix(c(3, 1, 0, 1, 2, 1, 0, 2, 4), 3),
                                  u = c(0, 1.5, 4), v = c(-1, 0.25, 3)),
  "2 x 3 x 3 strata" = list(x = array(c(2, 1, 0, 1, 3, 2, 1, 0, 2, 2, 1, 1, 0, 3, 1, 2, 1, 1),
                                      c(2, 3, 3))),
  "3 x 2 x 2, an empty stratum and decreasing scores" =
    list(x = array(c(1, 2, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0), c(3, 2, 2)), u = c(5, 2, 1)),
  "4 x 2, a row of zeros" = list(x = matrix(c(2, 0, 1, 3, 1, 0, 2, 0), 4))
)

# The reference finds its roots to a tolerance of about 1e-4 on the odds
# ratio or on its inverse; the package to 1e-10 on its logarithm.
near_reference <- function(a, b) {
  a <- unname(a); b <- unname(b)
  all(a == b | abs(a - b) < 2e-4 | abs(1 / a - 1 / b) < 2e-4)
}

# The conditional law of the statistic of column j of a 0/1-response
# logistic model by brute force: every response vector, those with the
# observed statistics of the other columns, each of weight 1; and the
# number of tables of successes by covariate pattern among them.
logistic_reference <- function(X, y, j, alternative = "two.sided") {
  ys <- as.matrix(expand.grid(rep(list(0:1), nrow(X))))
  T <- ys %*% X
  t <- drop(y %*% X)
  keep <- apply(T[, -j, drop = FALSE], 1, function(r) all(r == t[-j]))
  tab <- table(T[keep, j])
  p <- as.vector(tab) / sum(tab)
  v <- as.numeric(names(tab))
  po <- p[v == t[j]]
  # the tables of successes by covariate pattern among them
  pattern <- match(apply(X, 1, paste, collapse = " "), unique(apply(X, 1, paste, collapse = " ")))
  by_pattern <- t(rowsum(t(ys[keep, , drop = FALSE]), pattern))
  list(value = v, probability = p, tables = nrow(unique(by_pattern)),
       p = switch(alternative, two.sided = sum(p[p <= po * (1 + 1e-7)]),
                  less = sum(p[v <= t[j]]), greater = sum(p[v >= t[j]])))
}
