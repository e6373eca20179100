# Exact conditional inference on one coefficient of a logistic regression.
# With successes s_i out of n_i at covariate pattern x_i, the sufficient
# statistic of the coefficients is T = sum_i s_i x_i; given the components
# of T of the other coefficients, the law of the tested component T_j
# depends on its coefficient beta_j alone:
#   P(T_j = u) proportional to c(u) exp(beta_j u),
# c(u) the sum of prod_i choose(n_i, s_i) over the successes with that
# T_j and the observed other components. c() is found by a recursion over
# the covariate patterns on the partial sums of T, merging equal sums and
# dropping those that can no longer reach the observed components.

#' Exact conditional test of a logistic regression coefficient
#'
#' Tests that one coefficient of a logistic regression is 0 by its
#' conditional law given the sufficient statistics of the other terms: the
#' successes at each covariate pattern are weighted by \eqn{\prod_i
#' \binom{n_i}{s_i}}, and only the successes with the observed sufficient
#' statistics of the other terms count. That law is found whole by a
#' recursion over the covariate patterns, so the p-value, the conditional
#' maximum-likelihood estimate and the exact confidence interval have no
#' Monte Carlo error.
#'
#' The two-sided p-value sums the values of the tested statistic \eqn{T_j
#' = \sum_i s_i x_{ij}} no more probable than the observed one (within a
#' relative \eqn{10^{-7}}), as \code{\link{fisher.test}} orders them;
#' \code{"greater"} is \eqn{P(T_j \ge t)}, \code{"less"} \eqn{P(T_j \le
#' t)}. The estimate is the conditional MLE of the coefficient; when the
#' observed statistic is at an end of its conditional range the MLE is
#' infinite, and the median-unbiased estimate is given instead (the
#' coefficient at which the observed value is the conditional median,
#' \eqn{P(T_j \le t) = 1/2} at the lower end, \eqn{P(T_j \ge t) = 1/2} at
#' the upper), as \code{estimate_type} says. The interval inverts the two
#' one-sided tests (an infinite end where the observed value is at the end
#' of its range). On a 2 x 2 table (an intercept and one binary covariate)
#' the test, the estimate and the interval are those of \code{fisher.test}
#' on the log odds ratio scale.
#'
#' The covariates must take whole-number values (scale a covariate
#' measured in steps of 0.5 by 2, say): the recursion merges equal partial
#' sums exactly. The recursion keeps at most \code{max_states} partial
#' sums at once. Beyond that, \code{method = "auto"} samples the law
#' instead (\code{"exact"} refuses, with the size): the successes and
#' failures by covariate pattern form a two-row table whose conditional law
#' given the pattern totals and the other terms' statistics, weights
#' \eqn{\prod_i \binom{n_i}{s_i}}, is that of a design
#' (\code{\link{exact_gof_test}(design = )}), walked by \code{chains}
#' chains of the line walk along a Markov basis of the design from 4ti2.
#' The p-value is then a Monte Carlo estimate, \eqn{(1 + k) / (1 + B)}
#' for a one-sided test and twice the smaller tail for a two-sided one,
#' with its standard error and the walk's diagnostics, and there is no
#' estimate or interval.
#'
#' @param x A \code{glm} fit with \code{family = binomial} (0/1 response,
#'   a two-column matrix of successes and failures, or proportions with
#'   whole-number weights), or a formula with \code{data}.
#' @param term The name of the coefficient tested, as in
#'   \code{names(coef(fit))}.
#' @param data With a formula, the data frame.
#' @param alternative \code{"two.sided"}, \code{"less"} or \code{"greater"}.
#' @param conf.level The level of the interval of the coefficient.
#' @param max_states The most partial sums the recursion keeps.
#' @param method \code{"auto"} (exact when the recursion stays within
#'   \code{max_states}, the walk otherwise), \code{"exact"} or
#'   \code{"walk"}.
#' @param B,chains The sampled tables over all chains, and the chains, of
#'   the walk.
#' @param ... Unused.
#' @return A \code{"quorvex_term_test"} (a \code{"quorvex_test"} and
#'   \code{"htest"}): \code{statistic} (\eqn{T_j}), \code{p.value},
#'   \code{estimate} (the coefficient), \code{estimate_type}
#'   (\code{"conditional MLE"} or \code{"median unbiased"}),
#'   \code{conf.int}, \code{null.value}, \code{alternative}, \code{law}
#'   (the conditional law of \eqn{T_j} at 0), \code{std_err} 0 and
#'   \code{asymptotic}, the Wald p-value of the fit.
#' @references Mehta, C. R. and Patel, N. R. (1995). Exact logistic
#'   regression: theory and examples. \emph{Statistics in Medicine} 14,
#'   2143--2160. \doi{10.1002/sim.4780141908}
#'
#'   Hirji, K. F. (2006). \emph{Exact Analysis of Discrete Data}. Chapman
#'   and Hall/CRC.
#' @seealso \code{\link{glm}}, \code{\link{exact_odds_ratio_test}}
#' @examples
#' # a small dose-response study: does the dose matter, given sex?
#' d <- data.frame(dose = rep(0:3, each = 4), male = rep(c(0, 1), 8),
#'                 dead = c(0, 0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1))
#' fit <- glm(dead ~ dose + male, family = binomial, data = d)
#' exact_logistic_test(fit, "dose")
#' summary(fit)$coefficients["dose", ]
#' @export
exact_logistic_test <- function(x, term, ...) {
  require_args("x", "term")
  UseMethod("exact_logistic_test")
}

#' @rdname exact_logistic_test
#' @export
exact_logistic_test.formula <- function(x, term, data, ...) {
  if (missing(data)) fail("'data' must be given with a formula")
  fit <- stats::glm(x, family = stats::binomial(), data = data)
  res <- exact_logistic_test.glm(fit, term, ...)
  res$data.name <- deparse1(substitute(data))
  res
}

#' @rdname exact_logistic_test
#' @export
exact_logistic_test.glm <- function(x, term, alternative = c("two.sided", "less", "greater"),
                                    conf.level = 0.95, max_states = 1e6,
                                    method = c("auto", "exact", "walk"), B = 10000, chains = 4,
                                    ...) {
  check_no_dots(...)
  data_name <- deparse1(x$call$data)
  alternative <- choose_arg(alternative, alternatives, "alternative")
  method <- choose_arg(method, c("auto", "exact", "walk"), "method")
  conf.level <- check_level(conf.level)
  max_states <- check_limit(max_states, "max_states")
  B <- check_size(B, "B", 1)
  chains <- check_size(chains, "chains", 1)
  pat <- logistic_patterns(x, term)
  coefs <- summary(x)$coefficients
  wald <- if (term %in% rownames(coefs)) coefs[term, 4] else NA_real_
  if (!is.na(wald) && alternative != "two.sided") {
    z <- coefs[term, 3]
    wald <- if (alternative == "less") stats::pnorm(z) else stats::pnorm(z, lower.tail = FALSE)
  }
  law <- if (method != "walk") tryCatch(logistic_law(pat, max_states),
                                        quorvex_exact_limit_error = function(e)
                                          if (method == "exact") stop(e) else NULL)
  if (is.null(law))
    return(logistic_walk(pat, term, alternative, B, chains, wald, data_name))
  t <- pat$observed[pat$j]
  if (length(law$value) == 1)
    fail("the sufficient statistic of '%s' has one value given those of the other terms: the data say nothing of its coefficient", term)
  fit <- odds_ratio_inference(law, t, alternative, conf.level)
  mue <- !is.finite(log(fit$estimate))
  est <- if (mue) median_unbiased(law, t) else log(fit$estimate)
  new_term_test(
    statistic = c(T = t), p.value = fit$p.value,
    estimate = stats::setNames(est, term),
    conf.int = structure(log(as.vector(fit$conf.int)), conf.level = conf.level),
    null.value = stats::setNames(0, term), alternative = alternative,
    method = sprintf("Exact conditional test of the logistic regression coefficient '%s'", term),
    data.name = data_name,
    law = data.frame(value = law$value, probability = law$null),
    n_tables = law$tables, asymptotic = c(df = 1, p.value = wald),
    model = sprintf("the sufficient statistics of %s (%d covariate patterns, %d trials)",
                    paste(pat$others, collapse = ", "), nrow(pat$X), as.integer(sum(pat$n))),
    term = sprintf("the coefficient of '%s' (%s estimate)", term,
                   if (mue) "median-unbiased" else "conditional maximum-likelihood"),
    extra = list(estimate_type = if (mue) "median unbiased" else "conditional MLE",
                 states = law$states))
}

# The covariate patterns of a binomial glm fit: the model matrix's
# distinct rows (whole numbers, aliased columns left out), the successes
# and trials at each, the observed sufficient statistics, and which column
# is tested.
logistic_patterns <- function(fit, term) {
  if (!inherits(fit, "glm") || fit$family$family != "binomial")
    fail("'x' must be a glm fit with family = binomial, or a formula with 'data'")
  if (!is.character(term) || length(term) != 1 || is.na(term))
    fail("'term' must be the name of one coefficient")
  X <- stats::model.matrix(fit)
  coefs <- stats::coef(fit)
  if (!term %in% colnames(X))
    fail("'term' must name a coefficient of the fit (%s), not \"%s\"",
         paste0("\"", colnames(X), "\"", collapse = ", "), term)
  if (is.na(coefs[[term]]))
    fail("the coefficient of '%s' is aliased in the fit: its column is a combination of the others", term)
  X <- X[, !is.na(coefs[colnames(X)]), drop = FALSE]
  n <- fit$prior.weights
  s <- fit$y * n
  if (any(abs(n - round(n)) > 1e-8) || any(abs(s - round(s)) > 1e-8))
    fail("the fit must count successes out of whole numbers of trials (a 0/1 response, a matrix of successes and failures, or proportions with whole-number weights)")
  keep <- n > 0
  X <- X[keep, , drop = FALSE]
  n <- round(n[keep])
  s <- round(s[keep])
  whole <- apply(X, 2, function(v) all(abs(v - round(v)) < 1e-8))
  if (!all(whole))
    fail("the covariate '%s' takes values that are not whole numbers: the exact conditional law needs whole-number sufficient statistics; rescale it (e.g. multiply by 10) or round it",
         colnames(X)[!whole][1])
  X <- round(X)
  key <- do.call(paste, c(as.data.frame(X), sep = "\r"))
  g <- match(key, unique(key))
  Xp <- X[!duplicated(g), , drop = FALSE]
  sp <- as.vector(rowsum(s, g, reorder = FALSE))
  np <- as.vector(rowsum(n, g, reorder = FALSE))
  j <- match(term, colnames(X))
  list(X = unname(Xp), s = sp, n = np, j = j, observed = as.vector(crossprod(Xp, sp)),
       others = colnames(X)[-j])
}

# The conditional law of T_j given the other components of T: its values,
# the log of c(u), the probabilities at 0, the most partial sums kept and
# the number of success vectors (by pattern) with the observed statistics
# of the other terms.
logistic_law <- function(pat, max_states) {
  X <- pat$X
  n <- pat$n
  m <- nrow(X)
  p <- ncol(X)
  j <- pat$j
  target <- pat$observed
  cond <- setdiff(seq_len(p), j)
  # what the patterns from i on can still add to each component
  lo_add <- rbind(apply(pmin(n * X, 0), 2, function(v) rev(cumsum(rev(v)))), 0)
  hi_add <- rbind(apply(pmax(n * X, 0), 2, function(v) rev(cumsum(rev(v)))), 0)
  # a key per partial sum: mixed radix over the components' ranges
  low <- lo_add[1, ]
  span <- hi_add[1, ] - low + 1
  exact_key <- prod(span) < 2^52
  radix <- cumprod(c(1, span[-p]))
  # the partial sums, one vector per component, and their log weights;
  # weights span at most sum(n) log 2, so below 700 they are summed in
  # linear space relative to the largest without underflow
  comp <- lapply(seq_len(p), function(k) 0)
  lw <- 0
  count <- 1
  most <- 1
  linear <- sum(n) * log(2) < 700
  for (i in seq_len(m)) {
    k <- 0:n[i]
    reps <- length(lw)
    kk <- rep(k, reps)
    ok <- rep(TRUE, length(kk))
    new <- lapply(seq_len(p), function(c) rep(comp[[c]], each = length(k)) + kk * X[i, c])
    for (c in cond) {
      need <- target[c] - new[[c]]
      ok <- ok & need >= lo_add[i + 1, c] & need <= hi_add[i + 1, c]
    }
    new <- lapply(new, `[`, ok)
    w <- (rep(lw, each = length(k)) + rep(lchoose(n[i], k), reps))[ok]
    ways <- rep(count, each = length(k))[ok]
    key <- if (exact_key) Reduce(`+`, lapply(seq_len(p), function(c) (new[[c]] - low[c]) * radix[c]))
      else do.call(paste, c(new, sep = "\r"))
    g <- match(key, unique(key))
    groups <- max(g)
    if (groups > max_states)
      fail("the exact conditional law needs more than %s partial sums of the sufficient statistics ('max_states'): raise 'max_states', or merge covariate levels",
           format_count(max_states), class = "quorvex_exact_limit_error",
           fields = list(limit = max_states, size = groups))
    if (linear) {
      top <- max(w)
      lw <- top + log(as.vector(rowsum(exp(w - top), g, reorder = TRUE)))
    } else {
      top <- as.vector(tapply(w, g, max))
      lw <- top + log(as.vector(rowsum(exp(w - top[g]), g, reorder = TRUE)))
    }
    count <- as.vector(rowsum(ways, g, reorder = TRUE))
    first <- !duplicated(g)
    comp <- lapply(new, `[`, first)
    most <- max(most, groups)
  }
  states <- do.call(cbind, comp)
  o <- order(states[, j])
  list(value = states[o, j], logw = lw[o], null = log_normalise(lw[o]), states = most,
       tables = sum(count))
}

# The median-unbiased estimate at an end of the range of T_j: the
# coefficient at which the observed value is the conditional median.
median_unbiased <- function(law, t) {
  v <- law$value
  if (t == v[1])
    solve_theta(function(th) sum(tilted(law, th)[v <= t]) - 0.5, decreasing = TRUE)
  else
    solve_theta(function(th) sum(tilted(law, th)[v >= t]) - 0.5, decreasing = FALSE)
}

# The Monte Carlo test of a coefficient whose exact law is too large to
# find: the successes and failures by pattern are a two-row table whose
# law given the pattern totals and the other terms' statistics is the
# package's conditional law of a design (weights 1 / prod(s! f!), that is
# prod choose(n, s) up to a constant), walked along a Markov basis of the
# design. Each design row is shifted by a multiple of the pattern totals
# to be non-negative, which keeps the same tables.
logistic_walk <- function(pat, term, alternative, B, chains, wald, data_name) {
  X <- pat$X
  m <- nrow(X)
  tab <- rbind(success = pat$s, failure = pat$n - pat$s)
  cond <- setdiff(seq_len(ncol(X)), pat$j)
  shift <- pmax(0, -apply(X[, cond, drop = FALSE], 2, min))
  totals <- t(vapply(seq_len(m), function(i) { r <- numeric(2 * m); r[2 * i - 1:0] <- 1; r },
                     numeric(2 * m)))
  others <- t(vapply(seq_along(cond), function(k)
    as.vector(rbind(X[, cond[k]] + shift[k], shift[k])), numeric(2 * m)))
  A <- rbind(totals, others)
  attr(A, "model") <- sprintf("the sufficient statistics of %s", paste(pat$others, collapse = ", "))
  model <- with_moves(resolve_model(tab, design = A, need_moves = TRUE, basis = "markov"))
  w <- as.vector(rbind(X[, pat$j], 0))
  score <- function(tables) as.vector(crossprod(w, tables))
  observed <- score(matrix(as.double(tab), ncol = 1))
  chosen <- find_sampler(walk_sampler(model, "line"))
  args <- chosen$defaults(model, list(B = B, thin = NULL, burn = NULL, chains = chains,
                                      keep = FALSE, kernel = "line", observed = observed))
  chosen$check(model, args)
  run <- chosen$run(model, score, args)
  mc <- sampled_nested_p(run$sampled, observed, "term", alternative, "walk")
  rhat <- rhat_rank(run$sampled)
  chosen$judge(model, run, rhat, mc$ess)
  new_term_test(
    statistic = c(T = observed), p.value = min(1, mc$p), std_err = mc$se,
    null.value = stats::setNames(0, term), alternative = alternative,
    method = sprintf("Exact conditional test of the logistic regression coefficient '%s', Monte Carlo estimate by %s",
                     term, sub("^by ", "", chosen$describe(run, args))),
    data.name = data_name, sampled = run$sampled, asymptotic = c(df = 1, p.value = wald),
    model = sprintf("the sufficient statistics of %s (%d covariate patterns, %d trials)",
                    paste(pat$others, collapse = ", "), m, as.integer(sum(pat$n))),
    term = sprintf("the coefficient of '%s' (no estimate: its conditional law is sampled)", term),
    sampler = "walk", ess = mc$ess, rhat = rhat, distinct = run$distinct,
    accept_prob = run$accept_prob, kernel = "line", basis = model$basis_source,
    thin = run$thin, burn = run$burn, walks = run$walks, moves = model$moves,
    extra = list(estimate_type = NA_character_))
}
