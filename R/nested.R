# The exact conditional test of a larger log-linear model against a
# smaller one nested in it: tables drawn from the fiber of the smaller
# (null) model by the package's samplers, each scored by how far the
# larger model's fit on it lies from the null fit, which is the same on
# every table of the fiber.

#' Exact conditional test between nested log-linear models
#'
#' Tests whether the terms that a larger log-linear model adds to a
#' smaller one are needed, by the conditional law of a statistic given the
#' smaller (null) model's sufficient statistics: the tables of the null
#' model's fiber are enumerated or sampled as \code{\link{exact_gof_test}}
#' samples them (exactly, by direct draws for decomposable models, or by
#' the walk), and each is scored against the larger model.
#'
#' The models are given as \code{\link{exact_gof_test}} takes one: each a
#' formula (\code{~ Admit * Dept + Gender * Dept}), a list of margins or a
#' design matrix (\code{\link{config_matrix}}, \code{\link{symmetry}}, ...),
#' both on the table \code{x}; or as two \code{MASS::loglm} fits of the
#' same table. The null model must be nested in the larger one (every
#' sufficient statistic of the null model is a linear function of the
#' larger model's), which is checked from their configuration matrices;
#' otherwise the call is refused.
#'
#' \strong{Statistics.} \code{"likelihood-ratio"} is the conditional
#' likelihood-ratio statistic \eqn{G^2(null) - G^2(larger) = 2 \sum x
#' \log(\hat m_1 / \hat m_0)}: the null fit \eqn{\hat m_0} is the same on
#' every table of the fiber, and the larger model is fitted on every
#' sampled table, in closed form for a model with one conditional
#' independence, by iterative proportional fitting
#' (\code{\link{loglin}}, until no fitted margin differs from the table's
#' by more than \eqn{10^{-10}} of the total, at most 1000 rounds) for any
#' other hierarchical model, by Newton's method for a design. Each fit is
#' a fixed sequence of operations, so the result repeats bit for bit
#' under \code{set.seed}. \code{"score"} is the score statistic of the
#' larger model at the null fit, \eqn{(x - \hat m_0)' A_1' (A_1 W A_1')^-
#' A_1 (x - \hat m_0)}, \eqn{W = diag(\hat m_0)}, which needs no fit per
#' table (for independence against the saturated model it is Pearson's
#' \eqn{X^2}). A sampled statistic within \eqn{10^{-7}} (relative) below
#' the observed one counts as reaching it, above the accuracy of the
#' fits. The degrees of freedom are the difference of the models'; the
#' asymptotic p-value is the chi-squared one.
#'
#' \code{"term"}, for a term of one degree of freedom, is the larger
#' model's sufficient statistic that the null model leaves free, \eqn{T =
#' c'x} (\eqn{c} the first row of the larger model's configuration outside
#' the null's: for the term of two binary factors, the count at their
#' first levels, summed over the rest), with a direction:
#' \code{"greater"} is \eqn{P(T \ge t)}, \code{"less"} \eqn{P(T \le t)},
#' and \code{"two.sided"} sums the values of \eqn{T} no more probable than
#' the observed one when the law is exact (the ordering of
#' \code{\link{mantelhaen.test}(exact = TRUE)}, whose test of a common odds
#' ratio this is for \eqn{2 \times 2 \times K}{2 x 2 x K} tables), and
#' doubles the smaller sampled tail otherwise. Its asymptotic p-value
#' refers the signed root of the score statistic to the normal law.
#'
#' \strong{Exact or sampled.} \code{method = "auto"} enumerates the null
#' fiber when it has at most \code{exact_limit} tables (a fit of the
#' larger model per table makes the default smaller than that of the
#' goodness-of-fit test), and otherwise draws \code{B} tables directly for
#' a decomposable null model or walks \code{chains} chains of the line walk
#' for any other, with the diagnostics of \code{exact_gof_test}. The
#' p-value of a sampled test is the Monte Carlo estimate \eqn{(1 + k) / (1
#' + B)} with its standard error.
#'
#' @param x A table (with named dimnames for formulas), or a
#'   \code{MASS::loglm} fit of the null model.
#' @param null,larger The two models: formulas, lists of margins or design
#'   matrices; with a \code{loglm} \code{x}, \code{larger} is the larger
#'   model's \code{loglm} fit of the same table.
#' @param statistic \code{"likelihood-ratio"}, \code{"score"} or
#'   \code{"term"} (a one-degree-of-freedom term's own statistic).
#' @param alternative For \code{statistic = "term"}: \code{"two.sided"},
#'   \code{"less"} or \code{"greater"}.
#' @param method \code{"auto"}, \code{"exact"}, \code{"direct"} or
#'   \code{"walk"}.
#' @param B The number of tables sampled, over all chains.
#' @param chains,thin,burn The walk's chains, proposals per stored table
#'   and burn-in, as in \code{exact_gof_test} (\code{NULL}: its defaults).
#' @param exact_limit The most tables of the null fiber enumerated.
#' @param ... For the \code{loglm} method, the arguments above.
#' @return A \code{"quorvex_term_test"} (a \code{"quorvex_test"} and
#'   \code{"htest"}): \code{statistic}, \code{parameter} (\code{df}),
#'   \code{p.value}, \code{std_err}, \code{p_type}, \code{sampler},
#'   \code{n_tables}, \code{law} (the exact law, or \code{NULL}),
#'   \code{sampled}, \code{model} and \code{larger} (the two models),
#'   \code{term} (the margins the larger model adds) and \code{asymptotic}.
#' @seealso \code{\link{exact_gof_test}}, \code{\link{exact_odds_ratio_test}},
#'   \code{\link{exact_lbl_test}}
#' @examples
#' # Is the gender by admission term needed, given department?
#' ucb <- UCBAdmissions[, , 1:3]
#' set.seed(1)
#' exact_anova(ucb, ~ Admit * Dept + Gender * Dept,
#'             ~ Admit * Gender + Admit * Dept + Gender * Dept, B = 2000)
#' # beside the asymptotic test of the same two models
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   f0 <- MASS::loglm(~ Admit * Dept + Gender * Dept, data = ucb)
#'   f1 <- MASS::loglm(~ Admit * Gender + Admit * Dept + Gender * Dept, data = ucb)
#'   print(anova(f0, f1))
#' }
#' @export
exact_anova <- function(x, ...) {
  require_args("x")
  UseMethod("exact_anova")
}

#' @rdname exact_anova
#' @export
exact_anova.default <- function(x, null, larger, statistic = c("likelihood-ratio", "score", "term"),
                                alternative = c("two.sided", "less", "greater"),
                                method = c("auto", "exact", "direct", "walk"), B = 10000,
                                chains = 4, thin = NULL, burn = NULL, exact_limit = 1e5, ...) {
  data_name <- deparse1(substitute(x))
  check_no_dots(...)
  require_args("null", "larger")
  statistic <- choose_arg(statistic, c("likelihood-ratio", "score", "term"), "statistic")
  alternative <- choose_arg(alternative, alternatives, "alternative")
  if (statistic != "term" && alternative != "two.sided")
    fail("'alternative' has a direction only for statistic = \"term\", the sufficient statistic of a one-degree-of-freedom term")
  method <- choose_arg(method, c("auto", "exact", "direct", "walk"), "method")
  B <- check_size(B, "B", 1)
  chains <- check_size(chains, "chains", 1)
  if (!is.null(thin)) thin <- check_size(thin, "thin", 1)
  if (!is.null(burn)) burn <- check_size(burn, "burn", 0)
  exact_limit <- check_limit(exact_limit, "exact_limit")
  if (!is.array(x)) fail("'x' must be a table or an array of counts")
  check_counts(x, "x", whole = TRUE)
  m0 <- nested_model(null, x, "null")
  m1 <- nested_model(larger, x, "larger")
  added <- check_nested(m0, m1)
  if (statistic == "term") {
    if (added != 1)
      fail("statistic = \"term\" needs a term of one degree of freedom; 'larger' adds %d: use \"likelihood-ratio\" or \"score\"",
           added)
    m0$term <- term_vector(m0, m1)
  }
  model <- resolve_model(x, margins = m0$margins, design = m0$design,
                         need_moves = method == "walk", basis = "auto")
  run_nested(model, m0, m1, statistic, alternative, method, B, chains, thin, burn, exact_limit,
             data_name)
}

#' @rdname exact_anova
#' @export
exact_anova.loglm <- function(x, larger, ...) {
  if (!inherits(larger, "loglm")) fail("'larger' must be a loglm fit when 'x' is one")
  a <- loglm_parts(x, "x")
  b <- loglm_parts(larger, "larger")
  if (!identical(dim(a$x), dim(b$x)) || any(as.double(a$x) != as.double(b$x)))
    fail("the loglm fits 'x' and 'larger' must be fits of the same table")
  res <- exact_anova.default(a$x, null = a$margins, larger = b$margins, ...)
  res$data.name <- deparse1(x$call$data)
  res
}

# A model of exact_anova(): its margins (by dimension numbers) or design,
# its dense configuration matrix (doubles, for the ranks), and its
# description.
nested_model <- function(named, x, arg) {
  dims <- table_dims(x)
  if (inherits(named, "formula")) {
    named <- formula_table(named, x)$margins
  }
  if (is.matrix(named)) {
    A <- check_design(named, x)
    kind <- attr(A, "model")
    return(list(margins = NULL, design = A, config = A + 0,
                text = if (is.null(kind)) sprintf("the design of %d sufficient statistics", nrow(A))
                else kind))
  }
  if (!is.list(named))
    fail("'%s' must be a formula, a list of margins or a design matrix", arg)
  margins <- reduce_margins(resolve_margins(named, dims, arg))
  list(margins = margins, design = NULL, config = as.matrix(build_config(dims, margins, FALSE)) + 0,
       text = margins_text(margins, dims))
}

# The null model is nested in the larger one when every row of its
# configuration lies in the row space of the larger's.
check_nested <- function(m0, m1) {
  A0 <- m0$config
  A1 <- m1$config
  r1 <- qr(t(A1))$rank
  if (qr(t(rbind(A1, A0)))$rank > r1)
    fail("the model 'null' (%s) is not nested in 'larger' (%s): some sufficient statistic of 'null' is not a function of those of 'larger'; give the smaller model as 'null'",
         m0$text, m1$text)
  r0 <- qr(t(A0))$rank
  if (r0 == r1)
    fail("the models 'null' (%s) and 'larger' (%s) are the same model: 'larger' adds no term",
         m0$text, m1$text)
  r1 - r0
}

# A sufficient statistic of the larger model that the null model does not
# fix: the first row of its configuration outside the null's row space.
# For a term of one degree of freedom it is, with the null's, all the
# larger model's; for the term of two binary factors it counts the cases
# at their first levels.
term_vector <- function(m0, m1) {
  A0 <- m0$config
  A1 <- m1$config
  r0 <- qr(t(A0))$rank
  for (i in seq_len(nrow(A1)))
    if (qr(t(rbind(A0, A1[i, ])))$rank > r0) return(A1[i, ])
}

# The margins the larger model adds (those in no margin of the null's).
added_terms <- function(m0, m1, dims) {
  if (is.null(m0$margins) || is.null(m1$margins)) return(sprintf("the terms of %s not in %s", m1$text, m0$text))
  new <- Filter(function(m) !any(vapply(m0$margins, function(n) all(m %in% n), logical(1))),
                m1$margins)
  margins_text(new, dims)
}

# The statistic of every table (one per column) of the null model's fiber
# (`null`: the null model's description, with its term for "term").
nested_score <- function(model, m1, statistic, null = NULL) {
  x <- model$x
  d <- dim(x)
  m0 <- model$expected
  fill <- m0 > 0
  if (statistic == "term") {
    w <- null$term
    return(function(tables) as.vector(crossprod(w, tables)))
  }
  if (statistic == "score") {
    A1 <- m1$config[, fill, drop = FALSE]
    q <- qr(sqrt(m0[fill]) * t(A1))
    Q <- qr.Q(q)[, seq_len(q$rank), drop = FALSE]
    root <- sqrt(m0[fill])
    return(function(tables) {
      r <- (tables[fill, , drop = FALSE] - m0[fill]) / root
      colSums(crossprod(Q, r)^2)
    })
  }
  fit <- larger_fitter(m1, d, sum(x))
  function(tables) {
    vapply(seq_len(ncol(tables)), function(j) {
      t <- tables[, j]
      m <- fit(t)
      pos <- t > 0
      2 * sum(t[pos] * log(m[pos] / m0[pos]))
    }, numeric(1))
  }
}

# The larger model's fitted counts of one table (a vector of cells):
# closed form for one conditional independence, loglin() for other
# margins, Newton's method for a design.
larger_fitter <- function(m1, d, total) {
  if (!is.null(m1$design)) {
    A <- m1$design
    return(function(t) design_fitted(t, A, fillable_cells(d, NULL, t, NULL, A)))
  }
  margins <- m1$margins
  splits <- decomposable_splits(length(d), margins)
  if (length(splits) == 1) return(function(t) fitted_counts(t, d, margins, splits))
  eps <- 1e-10 * max(1, total)
  function(t) {
    fit <- suppressWarnings(stats::loglin(array(t, d), margins, fit = TRUE, print = FALSE,
                                          eps = eps, iter = ipf_rounds))$fit
    as.double(fit)
  }
}

# Sampled statistics within this relative distance below the observed one
# reach it: above the accuracy of the fits of the larger model.
nested_tolerance <- 1e-7

# Which sampled or enumerated values of the statistic reach the observed
# one: at least it, or for the term's own statistic at most it ("less").
term_hits <- function(s, observed, direction = "greater") {
  tol <- nested_tolerance * max(1, abs(observed))
  if (direction == "less") s <= observed + tol else s >= observed - tol
}

# The exact p-value from the enumerated statistics and their
# probabilities; a two-sided test of the term's statistic sums the values
# no more probable than the observed one, as mantelhaen.test orders them.
exact_nested_p <- function(law, observed, statistic, alternative) {
  if (statistic != "term" || alternative == "greater")
    return(sum(law$probability[term_hits(law$value, observed)]))
  if (alternative == "less") return(sum(law$probability[term_hits(law$value, observed, "less")]))
  d <- law$probability
  at <- d[which.min(abs(law$value - observed))]
  sum(d[d <= at * (1 + 1e-7)])
}

# The Monte Carlo p-value, its standard error and effective sample size
# from the sampled statistics (one column per chain). A two-sided test of
# the term's statistic doubles the smaller tail.
sampled_nested_p <- function(sampled, observed, statistic, alternative, sampler) {
  one <- function(hits) {
    p <- p_value_of(hits)
    total <- length(hits)
    if (sampler == "direct" || !any(hits))
      return(list(p = p, se = sqrt(total * p * (1 - p)) / (1 + total), ess = total))
    mc <- mc_error(hits)
    list(p = p, se = mc$se * total / (1 + total), ess = mc$ess)
  }
  if (statistic != "term" || alternative == "greater")
    return(one(term_hits(sampled, observed)))
  low <- one(term_hits(sampled, observed, "less"))
  if (alternative == "less") return(low)
  high <- one(term_hits(sampled, observed))
  tail <- if (low$p <= high$p) low else high
  list(p = min(1, 2 * tail$p), se = 2 * tail$se, ess = tail$ess)
}

# The test of a resolved null model against the larger model m1.
run_nested <- function(model, m0, m1, statistic, alternative, method, B, chains, thin, burn,
                       exact_limit, data_name) {
  x <- model$x
  dims <- table_dims(x)
  score <- nested_score(model, m1, statistic, m0)
  observed <- score(matrix(as.double(x), ncol = 1))
  df <- model$df - model_df(dim(x), m1$margins, x, NULL, m1$design)
  sampler <- if (method == "auto") {
    if (is.null(model$direct)) "walk" else "direct"
  } else method
  if (sampler == "direct" && is.null(model$direct))
    fail("'method' \"direct\" needs a decomposable null model; use \"walk\" for %s", model$label)
  counted <- choose_exact(model, method, exact_limit)
  # a fiber a network counts is complete whatever its size (the network's
  # work is bounded, not its tables), but this test enumerates it
  if (!is.null(counted) && isTRUE(counted$network) && counted$size > exact_limit) {
    if (method == "exact") fail_over_limit(exact_limit, counted$size)
    counted <- NULL
  }
  law <- NULL
  sampled <- NULL
  se <- 0
  ess <- NA_real_
  rhat <- NA_real_
  n_tables <- NA_real_
  run <- NULL
  if (!is.null(counted)) {
    sampler <- "exact"
    e <- enumerate_tables(model, counted$size, score)
    prob <- exp(e$log_weight - max(e$log_weight))
    law <- merge_values(e$statistic, prob / sum(prob), nested_tolerance * max(1, abs(observed)))
    p <- exact_nested_p(law, observed, statistic, alternative)
    law <- data.frame(value = law$value, probability = law$probability)
    n_tables <- counted$size
  } else {
    # the package's samplers: direct draws, or chains of the line walk
    if (sampler == "walk") model <- with_moves(model)
    chosen <- find_sampler(if (sampler == "direct") "direct" else walk_sampler(model, "line"))
    args <- list(B = B, thin = thin, burn = burn, chains = chains, keep = FALSE, kernel = "line",
                 exact_limit = exact_limit, observed = observed)
    chosen$check(model, args)
    args <- chosen$defaults(model, args)
    run <- chosen$run(model, score, args)
    sampled <- run$sampled
    mc <- sampled_nested_p(sampled, observed, statistic, alternative, sampler)
    p <- mc$p
    se <- mc$se
    ess <- mc$ess
    if (chosen$chains) {
      rhat <- rhat_rank(sampled)
      chosen$judge(model, run, rhat, ess)
    }
  }
  how <- switch(sampler,
    exact = sprintf("exact law over %s tables", format_count(n_tables)),
    direct = sprintf("Monte Carlo estimate by direct sampling (%d tables)", length(sampled)),
    walk = sprintf("Monte Carlo estimate by %s", sub("^by ", "", chosen$describe(run, args))))
  label <- switch(statistic, score = "score", "likelihood-ratio" = "LR", term = "T")
  # the term's statistic is referred to the normal law by its score
  # statistic, signed
  asym <- if (statistic == "term") {
    sc <- nested_score(model, m1, "score")(matrix(as.double(x), ncol = 1))
    z <- sign(observed - sum(m0$term * model$expected)) * sqrt(sc)
    switch(alternative, two.sided = stats::pchisq(sc, 1, lower.tail = FALSE),
           less = stats::pnorm(z), greater = stats::pnorm(z, lower.tail = FALSE))
  } else stats::pchisq(observed, df, lower.tail = FALSE)
  res <- new_term_test(
    statistic = stats::setNames(observed, label), parameter = c(df = df),
    p.value = min(1, p),
    alternative = if (statistic == "term") alternative,
    method = sprintf("Exact conditional %s test of nested log-linear models, %s",
                     switch(statistic, score = "score", "likelihood-ratio" = "likelihood-ratio",
                            term = "sufficient-statistic"), how),
    data.name = data_name, law = law, n_tables = n_tables,
    sampled = sampled, std_err = se,
    asymptotic = c(df = df, p.value = asym),
    model = m0$text, larger = m1$text, term = added_terms(m0, m1, dims), observed = x,
    sampler = sampler, ess = ess, rhat = rhat,
    distinct = if (is.null(run)) n_tables else run$distinct,
    table_keys = run$keys, accept_prob = if (is.null(run)) NA_real_ else run$accept_prob,
    kernel = if (sampler == "walk") "line" else NA_character_,
    basis = if (sampler == "walk") model$basis_source else NA_character_,
    thin = if (sampler == "walk") run$thin else NA_integer_,
    burn = if (sampler == "walk") run$burn else NA_integer_,
    walks = run$walks, moves = if (sampler == "walk") model$moves)
  res
}
