# The test of a resolved model: the choice of sampler (R/samplers.R), the
# statistic that scores its tables, and the result (R/result.R).

# Runs the test of a resolved model (see resolve_model()). `method` "auto"
# and "exact" take the exact answer when the tables can be counted within
# `exact_limit`; otherwise, and for "walk" and "direct", the tables are
# sampled: directly where the model has a direct sampler and the user gave
# no moves (which are walked along, never left unused), by a walk
# otherwise, whose kernel is the line walk or the Metropolis walk.
run_test <- function(model, statistic, lambda, B, thin, burn, chains,
                           method, keep_tables, data_name, kernel = "line",
                           exact_limit = default_exact_limit) {
  x <- model$x
  e <- model$expected
  user_moves <- identical(model$basis_source, "user")
  family <- if (method %in% c("auto", "exact")) {
    if (is.null(model$direct) || user_moves) "walk" else "direct"
  } else method
  sampled_by <- function() find_sampler(if (family == "direct") "direct" else walk_sampler(model, kernel))
  args <- list(B = B, thin = thin, burn = burn, chains = chains, keep = keep_tables,
               kernel = kernel, exact_limit = exact_limit)
  # a sampler asked for by name is checked first; "auto" and "exact" may
  # sample nothing, and their sampler is found and checked once it is
  # known to run
  counting <- method %in% c("auto", "exact")
  if (!counting) {
    sampler <- sampled_by()
    sampler$check(model, args)
  }
  observed <- weighted_stat_values(matrix(as.double(x), ncol = 1), e, statistic, lambda,
                                   model$weights)
  score <- make_score(e, statistic, lambda, model$weights)
  args$observed <- observed
  counted <- choose_exact(model, if (method == "auto" && user_moves) "walk" else method,
                          exact_limit, B, defer = TRUE)
  answer <- if (!is.null(counted))
    exact_answer(model, counted, score, statistic, lambda, observed, exact_limit, method)
  if (!is.null(answer)) {
    sampler <- find_sampler("exact")
    args$answer <- answer
  } else {
    if (counting) {
      sampler <- sampled_by()
      sampler$check(model, args)
    }
    if (method != "auto") note_tiny_fiber(model, score, observed, statistic)
    if (sampler$chains) {
      model <- with_moves(model)
      sampler <- find_sampler(walk_sampler(model, kernel))
    }
  }
  args <- sampler$defaults(model, args)
  run <- sampler$run(model, score, args)
  test_result(model, sampler, run, args, statistic, lambda, observed, data_name)
}

# The sampler of a walk: the line walk's native code runs the heat-bath
# kernel and every walk along random combinations of moves (the lattice
# walk); the Metropolis walk along sparse moves runs the rest.
walk_sampler <- function(model, kernel) if (line_kernel(model, kernel)) "line" else "metropolis"

# The statistic of every table of a segment. Made here so that what it
# carries to a worker is the expected counts alone (and the model's log
# base measure, which the probability statistic reads).
make_score <- function(e, statistic, lambda, weights = NULL) {
  force(e)
  force(statistic)
  force(lambda)
  force(weights)
  # the cells a table must leave empty, found once
  empty <- if (statistic != "neyman" && any(e == 0)) which(e == 0)
  score <- function(tables) {
    if (length(empty) && any(tables[empty, , drop = FALSE] != 0))
      fail("'moves' carry counts into a cell whose expected count is 0")
    weighted_stat_values(tables, e, statistic, lambda, weights)
  }
  if (!length(empty)) attr(score, "native") <- native_score(e, statistic, lambda, weights)
  score
}

# What a native pass needs to give score(tables) of make_score() for
# tables it draws itself (draw_scored()): the expected counts, the native
# statistic's code and lambda, and whether the values are negated (the
# probability ordering), as stat_values() calls it; NULL where the values
# are formed in R (the modified likelihood ratio, a base measure).
native_score <- function(e, statistic, lambda, weights) {
  if (statistic == "probability" && !is.null(weights)) return(NULL)
  if (statistic == "cressie-read") {
    if (abs(lambda + 1) < cr_limit_width) return(NULL)
    if (abs(lambda) < cr_limit_width) statistic <- "likelihood-ratio"
  }
  if (!is.double(e)) return(NULL)
  list(e = e, code = stat_codes[[statistic]], lambda = lambda,
       negate = statistic == "probability")
}

