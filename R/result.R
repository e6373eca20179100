# The result of a test: one shape for every sampler, built by
# new_quorvex_test() alone, and the p-value, its Monte Carlo error and the
# other fields taken from a sampler's run.

# A test's result, a list of class c("quorvex_test", "htest") with these
# fields (every one present in every result; NULL or NA where it does not
# apply):
#   statistic, parameter (the degrees of freedom, NULL when unknown),
#     p.value, method, data.name: as in "htest";
#   conf.int: the 95 percent Monte Carlo interval of the p-value (a point
#     for an exact answer), with its "conf.level";
#   lambda: the Cressie-Read exponent (NULL for other statistics);
#   std_err, ess, rhat: the Monte Carlo standard error of the p-value
#     (0 for an exact answer), its effective sample size and the R-hat of
#     the statistic (NA where they do not apply);
#   asymptotic: c(df, p.value) of the chi-squared approximation;
#   model, margins: the model's label and margins;
#   sampler: "exact", "direct" or "walk"; kernel ("line" or "metropolis")
#     and basis (where the moves came from) of a walk, else NA;
#   chains, B, thin, burn: the sizes of the sample (NA for an exact answer;
#     thin and burn NA for direct draws);
#   accept_prob, distinct: per chain, the acceptance and the distinct
#     stored tables (distinct: the tables of an exact answer);
#   table_keys: two numbers per sampled table, to count distinct tables
#     (distinct_tables()), or NULL;
#   observed, expected, residuals, stdres: the table, its fitted counts
#     and residuals, shaped as the table;
#   sampled: the sampled statistics, one column per chain (NULL for an
#     exact answer); walks: the chains' walks (NULL unless walked);
#     moves: the moves walked along (NULL unless walked);
#   tables, n_tables: the number of tables of an exact answer (NULL and NA
#     otherwise); law: the exact law of the statistic, a data frame of its
#     distinct values (`value`, ascending) and their `probability` (NULL
#     otherwise, and for an exact answer settled by bounds on whole
#     sub-networks, whose law is formed when asked for, by law_of());
#     fiber: the tables of a small exact answer (or NULL); exact_by: how
#     an exact answer was found, "enumeration" or "network" (NULL
#     otherwise); exact_network: what the network walks to form the law
#     on demand (network_law()), plain data, or NULL;
#   p_type: "exact" or "monte carlo".
new_quorvex_test <- function(statistic, parameter = NULL, p.value, conf.int, method, data.name,
                             lambda = NULL, std_err, ess = NA_real_, rhat = NA_real_, asymptotic,
                             model, margins = NULL, sampler, kernel = NA_character_,
                             basis = NA_character_, chains = NA_integer_, B = NA_integer_,
                             thin = NA_integer_, burn = NA_integer_, accept_prob = NA_real_,
                             distinct = NA_integer_, table_keys = NULL, observed, expected,
                             residuals, stdres, sampled = NULL, walks = NULL, moves = NULL,
                             n_tables = NA_real_, law = NULL, fiber = NULL, exact_by = NULL,
                             exact_network = NULL, p_type = if (identical(sampler, "exact")) "exact" else "monte carlo") {
  res <- list(
    statistic = statistic, parameter = parameter, p.value = p.value, conf.int = conf.int,
    method = method, data.name = data.name, lambda = lambda, std_err = std_err, ess = ess,
    rhat = rhat, asymptotic = asymptotic, model = model, margins = margins, sampler = sampler,
    kernel = kernel, basis = basis, chains = chains, B = B, thin = thin, burn = burn,
    accept_prob = accept_prob, distinct = distinct, table_keys = table_keys,
    observed = observed, expected = expected, residuals = residuals, stdres = stdres,
    sampled = sampled, walks = walks, moves = moves,
    tables = if (!is.na(n_tables)) n_tables, n_tables = n_tables, law = law, fiber = fiber,
    exact_by = exact_by, exact_network = exact_network, p_type = p_type)
  class(res) <- c("quorvex_test", "htest")
  res
}

# Checks a result against the definitions above (for the code that builds
# one). Returns the result. A test's result is built from checked pieces
# by test_result() and is not checked again on every call: the tests
# validate the results of every sampler and every way to an exact answer.
validate_quorvex_test <- function(res) {
  bad <- function(what) stop(sprintf("invalid test result: %s", what), call. = FALSE)
  if (!inherits(res, "quorvex_test")) bad("not made by new_quorvex_test()")
  p <- res$p.value
  if (!is.numeric(p) || length(p) != 1 || is.na(p) || p < 0 || p > 1)
    bad("'p.value' must be one number from 0 to 1")
  if (!isTRUE(match(res$sampler, c("exact", "direct", "walk")) > 0)) bad("unknown 'sampler'")
  if (!isTRUE(match(res$p_type, c("exact", "monte carlo")) > 0))
    bad("'p_type' must be \"exact\" or \"monte carlo\"")
  exact <- res$sampler == "exact"
  if (exact != identical(res$p_type, "exact")) bad("'p_type' must be \"exact\" for enumeration alone")
  if (exact && is.na(res$n_tables)) bad("an exact answer needs 'n_tables'")
  if (exact && is.null(res$law) && !isTRUE(res$exact_by %in% c("network", "layers")) &&
      res$n_tables <= law_merge_values)
    bad("an exact answer by enumeration needs 'law'")
  if (!exact && is.null(res$sampled)) bad("a sampled answer needs 'sampled'")
  res
}

# The result of a sampler's run (see new_sampler()): the exact p-value of
# an exact answer, or the Monte Carlo p-value (1 + k) / (1 + B) with its
# error, effective sample size, R-hat and interval; warns when no sampled
# table reached the observed statistic, and passes the run to the
# sampler's judge.
test_result <- function(model, sampler, run, args, statistic, lambda, observed, data_name) {
  x <- model$x
  shaped <- x
  shaped[] <- model$expected
  method <- sprintf("Exact conditional test of %s, %s, %s", model$label,
                    statistic_text(statistic, lambda), sampler$describe(run, args))
  named <- observed
  names(named) <- statistic_label(statistic, short = TRUE)
  df <- if (!is.na(model$df)) c(df = model$df)
  # the fields every result has, from the model and the statistic
  result <- function(...)
    new_quorvex_test(
      statistic = named, parameter = df, method = method, data.name = data_name,
      lambda = if (statistic == "cressie-read") lambda,
      asymptotic = asymptotic_of(model, statistic, observed), model = model$label,
      margins = model$margins, sampler = sampler$kind, observed = x, expected = shaped,
      residuals = (x - shaped) / sqrt(shaped), stdres = adjusted_residuals(model, shaped), ...)
  if (is.null(run$sampled)) {
    # the p-value has no Monte Carlo error: its interval is the point
    conf.int <- c(run$p.value, run$p.value)
    attr(conf.int, "conf.level") <- p_interval_level
    return(result(p.value = run$p.value, conf.int = conf.int, std_err = 0,
                  distinct = run$distinct, n_tables = run$n_tables, law = run$law,
                  fiber = run$fiber, exact_by = run$exact_by,
                  exact_network = run$exact_network))
  }
  walk <- sampler$chains
  hits <- reaches_observed(run$sampled, observed, statistic)
  p <- p_value_of(hits)
  total <- length(hits)
  # independent draws, or no hit at all: the binomial error of
  # (1 + k) / (1 + B), a lower bound for a walk
  binomial_se <- sqrt(total * p * (1 - p)) / (1 + total)
  if (!walk) {
    se <- binomial_se
    ess <- total
    rhat <- NA_real_
  } else {
    mc <- mc_error(hits)
    ess <- mc$ess
    se <- if (any(hits)) mc$se * total / (1 + total) else binomial_se
    rhat <- rhat_rank(run$sampled)
  }
  if (!any(hits))
    warn(paste0(
      "no sampled table reached the observed statistic: the p-value is the ",
      "smallest this sample can give, 1 / (1 + B) = %.3g; increase 'B' to ",
      "resolve smaller values"), p, class = "quorvex_floor_warning",
      fields = list(p.value = p, B = total))
  if (!is.null(sampler$judge)) sampler$judge(model, run, rhat, ess)
  conf.int <- p_value_interval(sum(hits), length(hits),
                               interval_size(ess, sampler$kind, run$sampled))
  result(
    p.value = p, conf.int = conf.int, std_err = se, ess = ess, rhat = rhat,
    kernel = if (walk) args$kernel else NA_character_,
    basis = if (walk) model$basis_source else NA_character_,
    chains = ncol(run$sampled), B = total,
    thin = if (walk) run$thin else NA_integer_, burn = if (walk) run$burn else NA_integer_,
    accept_prob = run$accept_prob, distinct = run$distinct, table_keys = run$keys,
    sampled = run$sampled, walks = run$walks, moves = if (walk) model$moves)
}

# The p-value from the hits of the sampled tables: (1 + k) / (1 + B), k
# the stored tables at least as extreme as the observed one, so that the
# p-value is never 0.
p_value_of <- function(hits) {
  B <- length(hits)
  (1 + sum(hits)) / (1 + B)
}

# The chi-squared p-value of the same statistic, where it has one.
asymptotic_of <- function(model, statistic, observed) {
  c(df = model$df, p.value = if (is.na(model$df) || model$df == 0 || statistic == "probability")
    NA_real_ else stats::pchisq(observed, model$df, lower.tail = FALSE))
}
