# The linear-by-linear association test of ordered rows and columns: the
# statistic T = sum_ij u_i v_j x_ij, conditional on both margins of each
# stratum. Its law within a stratum comes from the stratum's fiber,
# enumerated by the exact method, and across strata by convolving the
# strata's laws, merging values that agree within a tolerance; or it is
# sampled by direct draws of every stratum at once.

#' Exact linear-by-linear association test of an ordinal table
#'
#' Tests the independence of the rows and columns of an \eqn{r \times c}{r
#' x c} table against a trend, by the linear statistic \eqn{T = \sum_{ij}
#' u_i v_j x_{ij}} with row scores \eqn{u} and column scores \eqn{v},
#' conditional on the row and column sums. In an \eqn{r \times c \times
#' K}{r x c x K} table (the strata last) the statistic is the sum of the
#' strata's, each conditional on its own margins, with the same scores in
#' every stratum. The statistic printed is the standardised \eqn{Z = (T -
#' E T) / \sqrt{Var(T)}}, with the conditional mean and variance in closed
#' form (for one stratum \eqn{Z^2 = (N - 1) r^2}, \eqn{r} the correlation
#' of the scores, Agresti 2010).
#'
#' \code{"greater"} is \eqn{P(T \ge t)} (a positive trend), \code{"less"}
#' \eqn{P(T \le t)} and \code{"two.sided"} \eqn{P(|T - E T| \ge |t - E
#' T|)}. With \code{method = "exact"} (or \code{"auto"} when every
#' stratum's fiber has at most \code{exact_limit} tables) the law of
#' \eqn{T} is found whole: the tables of each stratum are enumerated, and
#' the strata's laws convolved; values of \eqn{T} within \eqn{10^{-10}}
#' of their range of each other are one value. Otherwise \code{B} tables
#' are drawn independently from the conditional law (every stratum by
#' Patefield's algorithm, as \code{\link{r2dtable}} draws), and the
#' p-value \eqn{(1 + k) / (1 + B)} is a Monte Carlo estimate with its
#' binomial standard error.
#'
#' @param x An \eqn{r \times c}{r x c} matrix or table of counts, or an
#'   \eqn{r \times c \times K}{r x c x K} array (strata last).
#' @param row_scores,col_scores The scores of the rows and of the columns,
#'   increasing or not; \code{NULL} for \code{1, 2, ...}.
#' @param alternative \code{"two.sided"}, \code{"less"} or \code{"greater"}.
#' @param method \code{"auto"}, \code{"exact"} or \code{"direct"}.
#' @param B The number of tables drawn by \code{"direct"}.
#' @param exact_limit The most tables of a stratum's fiber that the exact
#'   method enumerates.
#' @return A \code{"quorvex_term_test"} (a \code{"quorvex_test"} and
#'   \code{"htest"}): \code{statistic} (\code{Z}), \code{p.value},
#'   \code{alternative}, \code{std_err} (0 when exact), \code{p_type},
#'   \code{law} (the exact law of \eqn{Z}: \code{value},
#'   \code{probability}; \code{NULL} when sampled), \code{sampled} (the
#'   sampled \eqn{Z}), \code{linear} (\eqn{T} with its mean and variance)
#'   and \code{asymptotic}, the normal p-value of \eqn{Z}.
#' @references Agresti, A. (2010). \emph{Analysis of Ordinal Categorical
#'   Data}, 2nd ed. Wiley. Section 2.1.
#' @seealso \code{\link{exact_odds_ratio_test}}, \code{\link{exact_anova}}
#' @examples
#' # job satisfaction by income (Agresti's 4 x 4 table)
#' job <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
#' set.seed(1)
#' exact_lbl_test(job, method = "direct", B = 5000)
#' # income scores at the classes' midpoints
#' exact_lbl_test(job[, 1:3], row_scores = c(3, 10, 20, 35))
#' @export
exact_lbl_test <- function(x, row_scores = NULL, col_scores = NULL,
                           alternative = c("two.sided", "less", "greater"),
                           method = c("auto", "exact", "direct"), B = 10000,
                           exact_limit = default_exact_limit) {
  require_args("x")
  data_name <- deparse1(substitute(x))
  alternative <- choose_arg(alternative, alternatives, "alternative")
  method <- choose_arg(method, c("auto", "exact", "direct"), "method")
  B <- check_size(B, "B", 1)
  exact_limit <- check_limit(exact_limit, "exact_limit")
  check_counts(x, "x", whole = TRUE)
  d <- dim(x)
  if (length(d) == 2) d <- c(d, 1L)
  if (length(d) != 3 || d[1] < 2 || d[2] < 2)
    fail("'x' must be an r x c table or an r x c x K array (strata last), r and c at least 2")
  x <- array(as.double(x), d, if (length(dim(x)) == 3) dimnames(x) else c(dimnames(x), list(NULL)))
  u <- check_scores(row_scores, d[1], "row_scores")
  v <- check_scores(col_scores, d[2], "col_scores")
  w <- as.vector(outer(u, v))
  strata <- lapply(seq_len(d[3]), function(k) x[, , k])
  # a stratum with one nonzero row or column adds a constant
  moments <- lbl_moments(strata, u, v)
  if (!(moments$var > 0))
    fail("the linear statistic of 'x' has one value on every table with its margins: no stratum has two rows and two columns with counts")
  t_obs <- sum(vapply(strata, function(s) sum(w * as.vector(s)), numeric(1)))
  z_of <- function(t) (t - moments$mean) / sqrt(moments$var)
  z_obs <- z_of(t_obs)
  models <- lapply(strata, function(s) if (sum(s) > 0)
    resolve_model(s, margins = list(1L, 2L), need_moves = FALSE))
  counted <- if (method != "direct") lapply(models, function(m)
    if (is.null(m)) list(size = 1, complete = TRUE) else fiber_size(m, exact_limit))
  # a two-way stratum's count finishes whatever its size (its work is that
  # of its nodes), but the law below enumerates every table: the size
  # itself must be within the limit
  exact <- method != "direct" &&
    all(vapply(counted, function(c) c$complete && c$size <= exact_limit, logical(1)))
  if (method == "exact" && !exact)
    fail("more than %s tables share the margins of a stratum of 'x', over 'exact_limit': raise 'exact_limit', or sample them with method = \"auto\"",
         format_count(exact_limit), class = "quorvex_exact_limit_error",
         fields = list(limit = exact_limit,
                       size = max(vapply(counted, function(c) c$size, numeric(1)))))
  scale <- sum(abs(w)) * max(vapply(strata, sum, numeric(1)), 1) * d[3]
  tol <- 1e-10 * scale
  if (exact) {
    law <- lbl_exact_law(models, strata, w, tol)
    z <- z_of(law$value)
    p <- lbl_tail(z, law$probability, z_obs, alternative, tol / sqrt(moments$var))
    res_law <- data.frame(value = z, probability = law$probability)
    sampled <- NULL
    se <- 0
    n_tables <- prod(vapply(counted, function(c) c$size, numeric(1)))
  } else {
    z <- z_of(lbl_draws(strata, w, B))
    hits <- lbl_hits(z, z_obs, alternative, tol / sqrt(moments$var))
    p <- p_value_of(hits)
    se <- sqrt(B * p * (1 - p)) / (1 + B)
    res_law <- NULL
    sampled <- z
    n_tables <- NA_real_
  }
  K <- d[3]
  asym <- switch(alternative,
    two.sided = 2 * stats::pnorm(-abs(z_obs)),
    less = stats::pnorm(z_obs),
    greater = stats::pnorm(z_obs, lower.tail = FALSE))
  new_term_test(
    statistic = c(Z = z_obs), p.value = min(1, p), alternative = alternative,
    null.value = c("linear-by-linear association" = 0),
    method = sprintf("Exact conditional linear-by-linear association test%s, %s",
                     if (K > 1) sprintf(" in %d strata", K) else "",
                     if (exact) sprintf("exact law over %s tables", format_count(n_tables))
                     else sprintf("Monte Carlo estimate by direct sampling (%d tables)", B)),
    data.name = data_name, law = res_law, n_tables = n_tables, sampled = sampled,
    std_err = se, asymptotic = c(df = 1, p.value = asym),
    model = if (K > 1) "row and column sums of every stratum" else "row and column sums",
    term = sprintf("linear-by-linear association, row scores %s, column scores %s",
                   scores_text(u), scores_text(v)),
    observed = x,
    extra = list(linear = c(T = t_obs, mean = moments$mean, var = moments$var),
                 scores = list(rows = u, cols = v)))
}

check_scores <- function(s, n, arg) {
  if (is.null(s)) return(as.double(seq_len(n)))
  if (!is.numeric(s) || length(s) != n || any(!is.finite(s)))
    fail("'%s' must be %d finite numbers, one per level", arg, n)
  as.double(s)
}

scores_text <- function(s) {
  s <- format(s, trim = TRUE, digits = 4)
  if (length(s) > 6) return(sprintf("%s, ..., %s", paste(s[1:3], collapse = ", "), s[length(s)]))
  paste(s, collapse = ", ")
}

# The conditional mean and variance of T, summed over the strata:
# E = (sum u r)(sum v c) / N, Var = (sum u^2 r - (sum u r)^2 / N)
# (sum v^2 c - (sum v c)^2 / N) / (N - 1).
lbl_moments <- function(strata, u, v) {
  parts <- vapply(strata, function(s) {
    n <- sum(s)
    if (n < 2) return(c(sum(outer(u, v) * s), 0))
    r <- rowSums(s)
    cs <- colSums(s)
    su <- sum(u * r)
    sv <- sum(v * cs)
    c(su * sv / n, (sum(u^2 * r) - su^2 / n) * (sum(v^2 * cs) - sv^2 / n) / (n - 1))
  }, numeric(2))
  list(mean = sum(parts[1, ]), var = sum(parts[2, ]))
}

# The exact law of T: each stratum's from its enumerated fiber, the
# strata convolved, values within `tol` merged.
lbl_exact_law <- function(models, strata, w, tol) {
  law <- list(value = 0, probability = 1)
  for (k in seq_along(strata)) {
    m <- models[[k]]
    one <- if (is.null(m)) list(value = 0, probability = 1) else {
      size <- fiber_size(m, Inf)$size
      e <- enumerate_tables(m, size, function(tables) as.vector(crossprod(w, tables)))
      merge_values(e$statistic, exp(e$log_weight - max(e$log_weight)), tol)
    }
    law <- merge_values(as.vector(outer(law$value, one$value, `+`)),
                        as.vector(outer(law$probability, one$probability)), tol)
  }
  law$probability <- law$probability / sum(law$probability)
  law
}

# Values and weights with the values within `tol` of the one below them
# merged into one (its smallest), weights summed; sorted by value.
merge_values <- function(value, weight, tol) {
  o <- order(value, method = "radix")
  value <- value[o]
  weight <- weight[o]
  new <- c(TRUE, diff(value) > tol)
  group <- cumsum(new)
  list(value = value[new], probability = as.vector(rowsum(weight, group, reorder = FALSE)))
}

# Which values of Z are at least as extreme as the observed one.
lbl_hits <- function(z, z_obs, alternative, tol) {
  switch(alternative,
    greater = z >= z_obs - tol,
    less = z <= z_obs + tol,
    two.sided = abs(z) >= abs(z_obs) - tol)
}

lbl_tail <- function(z, prob, z_obs, alternative, tol)
  sum(prob[lbl_hits(z, z_obs, alternative, tol)])

# T of B tables drawn from the conditional law of every stratum at once.
lbl_draws <- function(strata, w, B) {
  r <- vapply(strata, rowSums, numeric(nrow(strata[[1]])))
  cs <- vapply(strata, colSums, numeric(ncol(strata[[1]])))
  if (!is.matrix(r)) r <- matrix(r, ncol = length(strata))
  if (!is.matrix(cs)) cs <- matrix(cs, ncol = length(strata))
  per <- max(1L, segment_size() %/% length(w) %/% length(strata))
  out <- numeric(B)
  done <- 0
  wk <- rep(w, length(strata))
  while (done < B) {
    k <- min(per, B - done)
    tables <- direct_tables(r, cs, k)
    out[done + seq_len(k)] <- as.vector(crossprod(wk, tables))
    done <- done + k
  }
  out
}
