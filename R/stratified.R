# The exact conditional test of a common odds ratio in stratified 2 x 2
# tables. Given the row and column sums of every stratum, a stratum is
# fixed by its (1, 1) cell, whose law under a common odds ratio psi is the
# noncentral hypergeometric one, P(a) proportional to
# choose(m, a) choose(n, t - a) psi^a; the sum S of those cells over the
# strata is sufficient for psi, and its conditional law is the convolution
# of the strata's laws, formed here in log space.

#' Exact conditional test of a common odds ratio in stratified 2 x 2 tables
#'
#' Tests that the odds ratio of a 2 x 2 table is 1 in every stratum of a
#' \eqn{2 \times 2 \times K}{2 x 2 x K} table, against a common odds ratio
#' that is not, by the conditional law of \eqn{S}, the sum of the (1, 1)
#' cells over the strata, given the row and column sums of every stratum.
#' That law is the convolution of the strata's hypergeometric laws, found
#' whole (in log space, so that no weight underflows), so the p-value, the
#' estimate and the interval are exact: no Monte Carlo error.
#'
#' The two-sided p-value is the probability of the values of \eqn{S} that
#' are no more probable than the observed one (within a relative \eqn{10^{-7}}),
#' the ordering of \code{\link{mantelhaen.test}(exact = TRUE)} and of
#' \code{\link{fisher.test}}; \code{"greater"} is \eqn{P(S \ge s)},
#' \code{"less"} \eqn{P(S \le s)}. The estimate is the conditional maximum
#' likelihood estimate of the common odds ratio (the \eqn{\psi} at which
#' the conditional mean of \eqn{S} is the observed \eqn{s}: 0 or
#' \code{Inf} at an end of the range of \eqn{S}), and the interval the
#' exact (Cornfield) one, inverting the two one-sided tests, each at
#' \eqn{(1 - conf.level) / 2} for a two-sided interval. Both are found
#' by root finding on \eqn{\log \psi} to a relative accuracy of about
#' \eqn{10^{-10}}. With \eqn{K = 1} the test, the estimate and the interval
#' are those of \code{fisher.test} on the 2 x 2 table.
#'
#' @param x A \eqn{2 \times 2 \times K}{2 x 2 x K} array or table (the
#'   strata last), a 2 x 2 matrix (one stratum), or a factor with two
#'   levels (with \code{y} and \code{z}).
#' @param y,z With a factor \code{x}: a factor of two levels and the
#'   factor of the strata, of the same length.
#' @param alternative \code{"two.sided"}, \code{"less"} or
#'   \code{"greater"}: the common odds ratio under the alternative.
#' @param conf.level The level of the interval of the common odds ratio.
#' @return An object of class \code{c("quorvex_term_test", "quorvex_test",
#'   "htest")}: \code{statistic} (\eqn{S}), \code{p.value},
#'   \code{estimate} (the conditional MLE), \code{conf.int},
#'   \code{null.value}, \code{alternative}, \code{method},
#'   \code{data.name}; \code{std_err} 0, \code{sampler} \code{"exact"},
#'   \code{p_type} \code{"exact"}, \code{n_tables} (the tables with the
#'   strata's margins), \code{law} (the null law of \eqn{S}: \code{value},
#'   \code{probability}) and \code{asymptotic}, the Mantel-Haenszel
#'   chi-squared p-value without continuity correction (two-sided only).
#' @seealso \code{\link{mantelhaen.test}}, \code{\link{fisher.test}},
#'   \code{\link{exact_lbl_test}}, \code{\link{exact_anova}}
#' @examples
#' # admission by gender within the departments of UC Berkeley
#' exact_odds_ratio_test(aperm(UCBAdmissions, c(2, 1, 3)))
#' # as mantelhaen.test(exact = TRUE) gives it
#' mantelhaen.test(UCBAdmissions, exact = TRUE)$p.value
#' # one stratum: fisher.test's answer
#' exact_odds_ratio_test(matrix(c(3, 1, 1, 3), 2))$p.value
#' @export
exact_odds_ratio_test <- function(x, y = NULL, z = NULL,
                                  alternative = c("two.sided", "less", "greater"),
                                  conf.level = 0.95) {
  require_args("x")
  data_name <- if (is.null(y)) deparse1(substitute(x)) else
    paste(deparse1(substitute(x)), "and", deparse1(substitute(y)), "and", deparse1(substitute(z)))
  alternative <- choose_arg(alternative, c("two.sided", "less", "greater"), "alternative")
  conf.level <- check_level(conf.level)
  x <- strata_table(x, y, z)
  law <- odds_ratio_law(x)
  s <- sum(x[1, 1, ])
  fit <- odds_ratio_inference(law, s, alternative, conf.level)
  K <- dim(x)[3]
  new_term_test(
    statistic = c(S = s), p.value = fit$p.value,
    estimate = c("common odds ratio" = fit$estimate), conf.int = fit$conf.int,
    null.value = c("common odds ratio" = 1), alternative = alternative,
    method = sprintf("Exact conditional test of a common odds ratio in 2 x 2 x %d tables", K),
    data.name = data_name, law = data.frame(value = law$value, probability = law$null),
    n_tables = prod(vapply(law$strata, length, numeric(1))),
    asymptotic = if (alternative == "two.sided")
      c(df = 1, p.value = mantel_haenszel_p(x)) else c(df = 1, p.value = NA_real_),
    model = sprintf("independence of rows and columns within %d strat%s", K, if (K == 1) "um" else "a"),
    term = "the common odds ratio", observed = x)
}

# The table of a stratified test as a 2 x 2 x K array of whole counts.
strata_table <- function(x, y, z) {
  if (is.factor(x) || is.character(x) || is.logical(x)) {
    if (is.null(y) || is.null(z))
      fail("'y' and 'z' must be given with a factor 'x': the second factor and the strata")
    if (length(y) != length(x) || length(z) != length(x))
      fail("'x', 'y' and 'z' must have the same length, not %d, %d and %d",
           length(x), length(y), length(z))
    ok <- !is.na(x) & !is.na(y) & !is.na(z)
    x <- table(x[ok], y[ok], z[ok])
  } else if (!is.null(y) || !is.null(z)) {
    fail("'y' and 'z' are taken only with a factor 'x'; a table holds its strata")
  }
  check_counts(x, "x", whole = TRUE)
  d <- dim(x)
  if (length(d) == 2) d <- c(d, 1L)
  if (length(d) != 3 || d[1] != 2 || d[2] != 2)
    fail("'x' must be a 2 x 2 x K array (the strata last) or a 2 x 2 matrix, not %s",
         if (is.null(dim(x))) "a vector" else paste(dim(x), collapse = " x "))
  array(as.double(x), d, if (length(dim(x)) == 3) dimnames(x) else c(dimnames(x), list(NULL)))
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1)
    fail("'conf.level' must be one number between 0 and 1")
  as.double(level)
}

# The conditional law of S in a 2 x 2 x K table: its values (whole
# numbers from the smallest to the largest sum), the log of their
# weights at odds ratio 1 (log sum over the ways to reach each value of
# prod choose(m_k, a_k) choose(n_k, t_k - a_k)), and the null
# probabilities. `strata` keeps each stratum's own support.
odds_ratio_law <- function(x) {
  K <- dim(x)[3]
  strata <- vector("list", K)
  logw <- 0
  lo <- 0
  for (k in seq_len(K)) {
    m <- x[1, 1, k] + x[1, 2, k]
    n <- x[2, 1, k] + x[2, 2, k]
    t <- x[1, 1, k] + x[2, 1, k]
    a <- max(0, t - n):min(t, m)
    strata[[k]] <- a
    logw <- convolve_log(logw, lchoose(m, a) + lchoose(n, t - a))
    lo <- lo + a[1]
  }
  value <- lo + seq_along(logw) - 1
  list(value = value, logw = logw, null = log_normalise(logw), strata = strata)
}

# The log weights of the sum of two independent whole variables, from
# theirs on consecutive supports: each sum's weights added from their
# largest, so that none underflows.
convolve_log <- function(a, b) {
  la <- length(a)
  lb <- length(b)
  if (la < lb) return(convolve_log(b, a))
  n <- la + lb - 1
  # each sum's largest term first, then the terms scaled by it, one shift
  # of `a` at a time
  top <- rep(-Inf, n)
  for (j in seq_len(lb)) {
    at <- j:(j + la - 1)
    top[at] <- pmax(top[at], a + b[j])
  }
  acc <- numeric(n)
  for (j in seq_len(lb)) {
    at <- j:(j + la - 1)
    acc[at] <- acc[at] + exp(a + b[j] - top[at])
  }
  top + log(acc)
}

# Probabilities from log weights.
log_normalise <- function(logw) {
  p <- exp(logw - max(logw))
  p / sum(p)
}

# The law of S at log odds ratio theta.
tilted <- function(law, theta) log_normalise(law$logw + theta * law$value)

# The p-value, the conditional MLE and the exact interval of a common
# odds ratio from the law of S and its observed value s.
odds_ratio_inference <- function(law, s, alternative, conf.level) {
  v <- law$value
  d <- law$null
  obs <- match(s, v)
  p <- switch(alternative,
    less = sum(d[v <= s]),
    greater = sum(d[v >= s]),
    two.sided = sum(d[d <= d[obs] * (1 + 1e-7)]))
  lo <- v[1]
  hi <- v[length(v)]
  # P(S <= s) falls and P(S >= s) rises with theta
  upper <- function(alpha) if (s == hi) Inf else
    exp(solve_theta(function(th) sum(tilted(law, th)[v <= s]) - alpha, decreasing = TRUE))
  lower <- function(alpha) if (s == lo) 0 else
    exp(solve_theta(function(th) sum(tilted(law, th)[v >= s]) - alpha, decreasing = FALSE))
  alpha <- 1 - conf.level
  ci <- switch(alternative,
    less = c(0, upper(alpha)),
    greater = c(lower(alpha), Inf),
    two.sided = c(lower(alpha / 2), upper(alpha / 2)))
  est <- if (s == lo) 0 else if (s == hi) Inf else
    exp(solve_theta(function(th) sum(v * tilted(law, th)) - s, decreasing = FALSE))
  list(p.value = min(1, p), estimate = est, conf.int = structure(ci, conf.level = conf.level))
}

# The root of a monotone function of a log odds ratio: bracketed by
# doubling from [-1, 1], then found by uniroot() to 1e-10 in theta.
solve_theta <- function(f, decreasing) {
  sgn <- if (decreasing) -1 else 1
  g <- function(th) sgn * f(th)
  lo <- -1
  hi <- 1
  while (g(lo) > 0 && lo > -745) lo <- 2 * lo
  while (g(hi) < 0 && hi < 745) hi <- 2 * hi
  stats::uniroot(g, c(lo, hi), tol = 1e-10, maxiter = 1000)$root
}

# The two-sided p-value of the Mantel-Haenszel chi-squared statistic
# without continuity correction, as an asymptotic reference.
mantel_haenszel_p <- function(x) {
  n <- apply(x, 3, sum)
  keep <- n > 1
  if (!any(keep)) return(NA_real_)
  x <- x[, , keep, drop = FALSE]
  n <- n[keep]
  r1 <- x[1, 1, ] + x[1, 2, ]
  c1 <- x[1, 1, ] + x[2, 1, ]
  e <- r1 * c1 / n
  v <- r1 * (n - r1) * c1 * (n - c1) / (n^2 * (n - 1))
  if (sum(v) <= 0) return(NA_real_)
  stats::pchisq((sum(x[1, 1, ]) - sum(e))^2 / sum(v), 1, lower.tail = FALSE)
}
