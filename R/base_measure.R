# Base measures: models whose tables are weighted by prod(w^x / x!) over
# their fiber rather than by 1 / prod(x!). The weights w are held as their
# logs, one per cell (the model's `weights`; NULL for w = 1): the one-way
# multinomial with given probabilities (log w = log p), Hardy-Weinberg
# equilibrium (log 2 at every heterozygote) and the user's own through
# `weights` or `start`. The log weight of a table, the probability
# statistic under a base measure, the test of a vector of counts and the
# reduction of weights that the model's sufficient statistics absorb.

# The log weight of every table (one per column): the log unnormalised
# probability -sum(lgamma(x + 1)) of the native routine, then x_k log w_k
# added for k = 1, 2, ... over the cells with log w_k != 0. Without a base
# measure this is the native value itself.
log_weights_of <- function(tables, weights) {
  if (!is.double(tables)) storage.mode(tables) <- "double"
  lw <- .uprobs(tables)
  if (is.null(weights)) return(lw)
  for (k in which(weights != 0)) lw <- lw + tables[k, ] * weights[k]
  lw
}

# The statistic of every table; under a base measure the probability
# statistic is minus the table's log weight (the less probable, the
# larger), the others are measured against the expected counts as always.
weighted_stat_values <- function(m, e, statistic, lambda, weights) {
  if (statistic != "probability" || is.null(weights)) return(stat_values(m, e, statistic, lambda))
  -log_weights_of(m, weights)
}

# The tables of a direct draw: the model's own sampler (a function of the
# number of tables) or its plan of draws of independence.
model_draws <- function(model, B, sums = NULL) {
  if (is.function(model$direct)) return(model$direct(B))
  if (is.null(sums)) sums <- direct_sums(model$x, model$direct)
  direct_draw(model$x, model$direct, B, sums)
}

# Log weights the sufficient statistics absorb, log w = t(A) b for a
# configuration or design A, do not change the conditional law of a table
# given them (prod(w^x) is then exp(b' A x), the same for every table of
# the fiber), nor the model's fitted counts (its offset is one of its own
# terms): such weights are dropped, so the test is the one without them to
# the bit. `A` holds the cells the model fills (structural zeros left out
# by `fill`).
absorbed_weights <- function(weights, A, fill = rep(TRUE, length(weights))) {
  if (is.null(weights) || all(weights == 0)) return(TRUE)
  X <- t(A[, fill, drop = FALSE])
  storage.mode(X) <- "double"
  w <- weights[fill]
  q <- qr(X)
  r <- qr.resid(q, w)
  all(abs(r) <= 1e-10 * max(1, abs(w)))
}

# Log weights as the user gives them: one finite value per cell (in the
# shape of `x` or without dimensions).
check_weights <- function(weights, x) {
  if (!is.numeric(weights)) fail("'weights' must be numeric: the log of the base measure of each cell")
  check_expected_shape_of(weights, x, "weights")
  if (anyNA(weights) || any(!is.finite(weights)))
    fail(paste0("'weights' must be finite: they are log weights, log w; a cell that cannot ",
                "hold counts is a structural zero ('zeros')"))
  as.double(weights)
}

#' Exact multinomial goodness-of-fit test of a vector of counts
#'
#' The exact counterpart of \code{chisq.test(x, p = )}: the counts
#' \code{x} of \eqn{k} categories are tested against given probabilities
#' \code{p} (or expected counts, \eqn{p} proportional to them), conditional
#' on their total \eqn{n}. Reached through \code{\link{exact_gof_test}}
#' with a vector of counts and \code{p} or \code{expected}; with neither,
#' the probabilities are equal, as \code{chisq.test} takes them.
#'
#' \strong{Base measure.} The law of a table of the fiber (every vector of
#' \eqn{k} counts with total \eqn{n}) is the multinomial,
#' \eqn{n! \prod p^x / x!}: the base measure of this model is \eqn{w = p}
#' per cell, not the \eqn{w = 1} of a log-linear model of a table (for
#' equal probabilities the two agree). Every statistic is measured against
#' the expected counts \eqn{n p}; \code{statistic = "probability"} orders
#' the vectors by their multinomial probability, the least probable the
#' most extreme (the standard exact multinomial test), its value
#' \eqn{\sum \log x! - \sum x \log p}. Categories with \eqn{p = 0} must be
#' empty and are structural zeros; the degrees of freedom of the
#' asymptotic p-value are the categories with \eqn{p > 0} less one.
#'
#' \strong{Exact or sampled.} Within \code{exact_limit} vectors
#' (\eqn{\binom{n + k - 1}{k - 1}}{choose(n + k - 1, k - 1)} of them) the
#' p-value is the exact sum of the multinomial probabilities of the
#' vectors at least as extreme as \code{x}. Past it (or with
#' \code{method = "direct"}) vectors are drawn independently by
#' \code{\link{rmultinom}}: the p-value is then a Monte Carlo estimate,
#' \eqn{(1 + k) / (1 + B)}, with its binomial standard error.
#'
#' @name multinomial_test
#' @seealso \code{\link{exact_gof_test}}, \code{\link{chisq.test}},
#'   \code{\link{hwe_test}}
#' @examples
#' # three categories against equal probabilities (exact: 190 vectors)
#' exact_gof_test(c(10, 5, 3), expected = c(6, 6, 6), statistic = "probability")
#' # given probabilities, Pearson's statistic against n p
#' exact_gof_test(c(12, 3, 5, 0), p = c(0.4, 0.2, 0.3, 0.1))
#' # a large total: a Monte Carlo estimate by rmultinom
#' set.seed(1)
#' exact_gof_test(c(310, 280, 330, 290, 300, 305, 295, 320, 285, 285),
#'                exact_limit = 1e4, B = 2000)
NULL

# The model of a one-way table tested against probabilities `p` (or
# expected counts, p proportional to them): the multinomial on the cells
# with p > 0, the others structural zeros. Its base measure is p, dropped
# when the probabilities are equal; its tables are drawn by rmultinom()
# and walked along the moves e_1 - e_j, which connect every two vectors
# with the same total.
multinomial_model <- function(x, p, expected, statistic) {
  if (!is.null(p) && !is.null(expected)) fail("give either 'p' or 'expected', not both")
  k <- length(x)
  if (k < 2) fail("'x' must have at least 2 categories")
  n <- sum(x)
  if (!is.null(expected)) {
    check_expected_shape_of(expected, x, "expected")
    check_counts(expected, "expected")
    expected <- as.double(expected)
    if (sum(expected) <= 0) fail("'expected' must have a positive total")
    check_expected_total(expected, x)
    p <- expected / sum(expected)
  } else if (is.null(p)) {
    p <- rep(1 / k, k)
  } else {
    check_expected_shape_of(p, x, "p")
    check_counts(p, "p")
    p <- as.double(p)
    if (abs(sum(p) - 1) > sqrt(.Machine$double.eps))
      fail("'p' must be probabilities that add up to 1, not %s: give 'expected' for counts in proportion",
           format(sum(p), digits = 7))
    p <- p / sum(p)
  }
  zero <- p == 0
  held <- which(zero & as.vector(x) > 0)
  if (length(held))
    fail("category %s of 'x' holds counts but its probability is 0: no multinomial with these probabilities gives it",
         cell_label(x, held[1]))
  if (sum(!zero) < 2)
    fail("'p' must give a positive probability to at least 2 categories: with one there is nothing to test")
  e <- n * p
  logw <- ifelse(zero, 0, log(p))
  A <- matrix(1L, 1, k)
  weights <- if (absorbed_weights(logw, A, !zero)) NULL else logw
  live <- which(!zero)
  moves <- matrix(0L, k, length(live) - 1L)
  moves[cbind(live[1], seq_len(ncol(moves)))] <- 1L
  moves[cbind(live[-1], seq_len(ncol(moves)))] <- -1L
  if (!is.null(names(x))) rownames(moves) <- names(x)
  probs <- p[live]
  draw <- function(B) {
    tables <- matrix(0, k, B)
    tables[live, ] <- stats::rmultinom(B, n, probs)
    tables
  }
  label <- sprintf("a multinomial of %d categories with %s probabilities", k,
                   if (is.null(weights)) "equal" else "the given")
  validate_model(new_model(x, expected = e, moves = moves, label = label, df = sum(!zero) - 1,
                           config = design_config(A), direct = draw,
                           zeros = if (any(zero)) zero, design = A, weights = weights))
}

# Whether `x` is a vector of counts: no dimensions, or one.
is_one_way <- function(x) is.null(dim(x)) || length(dim(x)) == 1

# The counts of a vector: whole, not negative, a positive total.
check_one_way_counts <- function(x) {
  if (is.data.frame(x))
    fail("'x' is a data frame: give its counts by a formula, e.g. exact_gof_test(Freq ~ A + B, data = x)")
  check_counts(x, "x", whole = TRUE)
  check_total(x, "'x'")
  if (sum(x) == 0) fail("'x' must have a positive total")
  invisible(x)
}

# The probability statistic of a model with a base measure is
# sum(log x!) - sum(x log w): its name says so.
weighted_names <- function(result, model, statistic) {
  if (statistic == "probability" && !is.null(model$weights))
    names(result$statistic) <- "sum log x! - x log w"
  result
}

# The log base measure the user named: `weights`, or `start` with unequal
# positive values (log start there, 0 at its structural zeros; `start` is
# checked by then), or NULL.
model_weights <- function(x, weights, start) {
  if (!is.null(weights)) return(check_weights(weights, x))
  if (!is.null(start)) {
    s <- as.double(start)
    pos <- s[s > 0]
    if (length(pos) && any(pos != pos[1])) return(ifelse(s > 0, log(s), 0))
  }
  NULL
}

# A design that counts a cell more than once does not say which law its
# test means (allele counts of genotypes are such a design, whose test
# needs the weight 2 at each heterozygote), so it needs weights named;
# checked before the model is resolved, which may compute its moves.
check_base_measure_named <- function(design, weights, start) {
  if (!is.null(weights) && !is.null(start))
    fail("give the base measure either by 'weights' (log w) or by 'start' (w), not both")
  if (is.null(weights) && is.null(start) && is.matrix(design) && is.numeric(design) &&
      isTRUE(any(design > 1))) {
    at <- which(design > 1, arr.ind = TRUE)[1, ]
    fail(paste0("'design' counts cell %d twice or more (row %d holds %s), as the allele counts of ",
                "genotypes do: the exact test of such a model depends on its base measure, which a design ",
                "alone does not give. For Hardy-Weinberg equilibrium of genotype counts use hwe_test(x), ",
                "whose law weighs every heterozygote by 2; for another model give its log base measure ",
                "by 'weights' (weights = 0 for the law 1 / prod(x!))"),
         at[[2]], at[[1]], format(design[at[[1]], at[[2]]]), class = "quorvex_base_measure_error")
  }
  invisible()
}

# A resolved model with the base measure `weights` (log w per cell):
# dropped when the model's sufficient statistics absorb it, otherwise
# carried by the model, which then has no direct sampler and, unless the
# user gave expected counts, fitted counts with the offset log w.
with_base_measure <- function(model, weights, expected_given) {
  if (is.null(weights) || is.null(model$config)) {
    if (!is.null(weights))
      fail("'weights' need a model: name it by 'margins', a formula or 'design'")
    return(model)
  }
  z <- if (is.null(model$zeros)) rep(FALSE, length(model$x)) else model$zeros
  weights[z] <- 0
  A <- as.matrix(model$config(FALSE))
  if (absorbed_weights(weights, A, !z)) return(model)
  x <- model$x
  if (!expected_given) {
    model$expected <- if (is.null(model$design)) {
      d <- dim(x)
      fit_by_ipf(array(as.double(x), d), d, model$margins, start = array(exp(weights) * !z, d))
    } else {
      fill <- model$expected > 0
      design_fitted(x, model$design, fill, offset = weights[fill])
    }
  }
  model$weights <- weights
  model$direct <- NULL
  model$label <- paste(model$label, "with a base measure")
  model
}

# The native line walk of a chain, with the model's base measure when it
# has one; `accept_prob` is the share of proposals that changed the table.
line_walker <- function(combine, heat, weights) {
  force(combine)
  force(heat)
  force(weights)
  function(current, used, iter, thin) {
    r <- if (is.null(weights))
      .line_walk(current, used, as.integer(iter), as.integer(thin), combine, heat) else
      .weighted_line_walk(current, used, as.integer(iter), as.integer(thin), combine, heat,
                          weights)
    list(steps = r$steps, acceptProb = r$moved)
  }
}

# The native Metropolis walk of a chain: the package's sparse walk, or
# with a base measure its weighted twin, which adds sum(change * log w)
# over the changed cells to the log ratio of the factorials.
weighted_walker <- function(weights) {
  if (is.null(weights)) return(native_walk)
  force(weights)
  function(current, used, iter, thin)
    in_generator_terms(.weighted_metropolis_sparse(current, used$starts, used$rows, used$changes,
                                                   as.integer(iter), as.integer(thin),
                                                   used$symmetric, weights))
}
