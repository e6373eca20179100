# The exact test of a resolved model: the choice of sampler, the observed
# and sampled statistics, the Monte Carlo p-value with its error, and the
# "htest" result.

# Runs the test of a resolved model (see resolve_model()).
run_exact_test <- function(model, statistic, lambda, B, thin, burn, chains,
                           method, keep_tables, data_name, kernel = "line",
                           exact_limit = default_exact_limit) {
  x <- model$x
  e <- model$expected
  # moves of the user's are walked along, never left unused
  user_moves <- identical(model$basis_source, "user")
  sampler <- if (method %in% c("auto", "exact")) {
    if (is.null(model$direct) || user_moves) "walk" else "direct"
  } else method
  if (sampler == "direct" && is.null(model$direct))
    fail("'method' \"direct\" needs a decomposable model (e.g. independence, conditional independence, chains or stars of margins); use \"walk\" for %s",
         model$label)
  check_run_sizes(sampler, B, chains, length(x), keep_tables)
  observed <- stat_values(matrix(as.double(x), ncol = 1), e, statistic, lambda)
  score <- make_score(e, statistic, lambda)
  counted <- choose_exact(model, if (method == "auto" && user_moves) "walk" else method,
                          exact_limit)
  if (!is.null(counted)) {
    run <- exact_answer(model, counted, score, statistic, lambda, observed, exact_limit, method)
    if (!is.null(run)) return(exact_result(model, statistic, lambda, run, observed, data_name))
  }
  if (method != "auto") note_tiny_fiber(model, score, observed)
  if (sampler == "walk") model <- with_moves(model)
  run <- if (sampler == "direct") {
    sample_direct(model, B, score)
  } else if (line_kernel(model, kernel)) {
    sample_line_chains(model, B, thin, burn, chains, keep_tables, score, kernel)
  } else {
    if (is.null(thin)) thin <- default_thin(length(x), sum(x))
    thin <- check_size(thin, "thin", 1)
    # chains that start from an independent draw are stationary already
    if (is.null(burn))
      burn <- if (is.null(model$direct)) default_burn(length(x), sum(x)) else 0L
    burn <- check_size(burn, "burn", 0)
    sample_chains(model, B, thin, burn, chains, keep_tables, score)
  }
  if (!is.null(run$thin)) {
    thin <- run$thin
    burn <- run$burn
  }
  hits <- hits_of(run$sampled, observed)
  p <- p_value_of(hits)
  total <- length(hits)
  # independent draws, or no hit at all: the binomial error of
  # (1 + k) / (1 + B), a lower bound for a walk
  binomial_se <- sqrt(total * p * (1 - p)) / (1 + total)
  if (sampler == "direct") {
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
      "resolve smaller values"), p, class = "quorvex_floor_warning")
  if (sampler == "walk") judge_walk(model, run, rhat, ess)
  asymptotic <- asymptotic_of(model, statistic, observed)
  shaped <- x
  shaped[] <- e
  fields <- result_fields(model, statistic, lambda, hits, ess, sampler, run$sampled)
  how <- if (sampler == "direct")
    sprintf("by direct sampling (%d tables)", total)
  else
    sprintf("%s (%d chain%s of %d tables, thin %d, burn %d)",
            walk_method_text(model, kernel), ncol(run$sampled), if (ncol(run$sampled) == 1) "" else "s",
            nrow(run$sampled), thin, burn)
  structure(list(
    statistic = stats::setNames(observed, statistic_label(statistic, short = TRUE)),
    parameter = fields$parameter,
    p.value = p,
    conf.int = fields$conf.int,
    method = sprintf("Exact conditional test of %s, %s, %s", model$label,
                     statistic_text(statistic, lambda), how),
    data.name = data_name,
    lambda = fields$lambda,
    std_err = se, ess = ess, rhat = rhat, asymptotic = asymptotic,
    model = model$label, margins = model$margins, sampler = sampler,
    kernel = if (sampler == "walk") kernel else NA_character_,
    basis = if (sampler == "walk") model$basis_source else NA_character_,
    chains = ncol(run$sampled), B = total,
    thin = if (sampler == "walk") thin else NA_integer_,
    burn = if (sampler == "walk") burn else NA_integer_,
    accept_prob = run$accept_prob, distinct = run$distinct, table_keys = run$keys,
    observed = x, expected = shaped,
    residuals = fields$residuals, stdres = fields$stdres, sampled = run$sampled,
    walks = run$walks, moves = if (sampler == "walk") model$moves),
    class = c("quorvex_test", "htest"))
}

# The statistic of every table of a segment. Made here so that what it
# carries to a worker is the expected counts alone.
make_score <- function(e, statistic, lambda) {
  force(e)
  force(statistic)
  force(lambda)
  # the cells a table must leave empty, found once
  empty <- if (statistic != "neyman" && any(e == 0)) which(e == 0)
  function(tables) {
    if (length(empty) && any(tables[empty, , drop = FALSE] != 0))
      fail("'moves' carry counts into a cell whose expected count is 0")
    stat_values(tables, e, statistic, lambda)
  }
}

# The p-value from the hits of the sampled tables: (1 + k) / (1 + B), k
# the stored tables at least as extreme as the observed one, so that the
# p-value is never 0.
p_value_of <- function(hits) {
  B <- length(hits)
  (1 + sum(hits)) / (1 + B)
}

# A sampled statistic counts as at least the observed one within a
# relative tolerance, so that tables tied with the observed one by their
# cells but not by their rounding count as ties.
hits_of <- function(sampled, observed) reaches_observed(sampled, observed)
