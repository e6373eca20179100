# Sampling by walks along whole lines of moves (the native line walk):
# heat-bath draws along a move of a Markov basis or along a random integer
# combination of lattice moves, or the Metropolis step along the latter;
# chains through the future framework as for the walk, with defaults of
# their own.

# Proposals per stored table of the heat-bath walk. Each proposal draws
# the table afresh along one line, however large the counts, so a table is
# forgotten once every cell, or with fewer moves than cells every move's
# line, has been drawn about twice: of the order of the cells, whatever the
# total. Random combinations of lattice moves have no end of directions,
# so there it is the cells.
default_line_thin <- function(cells, moves = Inf)
  as.integer(min(max(10, 2 * min(as.double(cells), moves)), int_max))

# Proposals before the first stored table: a hundred thin's worth, again
# independent of the total.
default_line_burn <- function(thin)
  as.integer(min(max(1000, 100 * as.double(thin)), int_max))

# The kernel a test's walk runs: "line" (heat-bath along lines) or
# "metropolis"; the lattice walk with "metropolis" steps by +-1 along
# random combinations of its moves.
line_kernel <- function(model, kernel) kernel == "line" || isTRUE(model$combine)

# `chains` line walks of ceiling(B / chains) stored tables, as
# sample_chains() runs the Metropolis walk; returns what it returns, with
# the thin and burn used.
sample_line_chains <- function(model, B, thin, burn, chains, keep, score, kernel) {
  cells <- length(model$x)
  if (is.null(thin)) {
    thin <- if (kernel == "line")
      default_line_thin(cells, if (isTRUE(model$combine)) Inf else ncol(model$moves)) else
      default_thin(cells, sum(model$x))
  }
  if (is.null(burn)) {
    burn <- if (!is.null(model$direct)) 0L else if (kernel == "line")
      default_line_burn(thin) else default_burn(cells, sum(model$x))
  }
  iter <- as.integer(ceiling(B / chains))
  # the moves go to every worker once (see sample_chains())
  old <- raise_globals_limit(as.double(utils::object.size(model)) + 1e7)
  on.exit(options(old), add = TRUE)
  total <- chains * (burn + as.double(iter) * thin)
  # here or on the workers, on the same streams (R/chain_streams.R)
  here <- chains_run_here(total)
  runs <- with_progress_report(total, "Walking", function(report)
    run_chains(chains, line_chain_in_worker, here,
               model = model, iter = iter, thin = thin,
               burn = burn, chains = chains, keep = keep,
               score = score, heat = kernel == "line", report = report,
               segment = segment_size()),
    remote = !here)
  list(sampled = matrix(unlist(lapply(runs, `[[`, "scores")), iter, chains),
       accept_prob = vapply(runs, function(r) r$walk$accept_prob, numeric(1)),
       distinct = vapply(runs, `[[`, integer(1), "distinct"),
       walks = lapply(runs, `[[`, "walk"), thin = thin, burn = burn)
}

line_chain_in_worker <- function(i, ...)
  utils::getFromNamespace("run_line_chain", "quorvex")(i, ...)

# Chain `i` of `chains` of the line walk, told to `report` as it goes;
# `accept_prob` is the share of proposals that changed the table.
run_line_chain <- function(i, model, iter, thin, burn, chains, keep, score, heat,
                           report = NULL, segment = segment_size()) {
  combine <- as.integer(isTRUE(model$combine))
  heat <- as.integer(heat)
  weights <- model$weights
  walker <- function(current, used, iter, thin) {
    r <- if (is.null(weights))
      .line_walk(current, used, as.integer(iter), as.integer(thin), combine, heat) else
      .weighted_line_walk(current, used, as.integer(iter), as.integer(thin), combine, heat,
                          weights)
    list(steps = r$steps, acceptProb = r$moved)
  }
  start <- if (is.null(model$direct)) as.vector(model$x) else
    as.integer(model_draws(model, 1L))
  tick <- progress_ticker(report, sprintf("chain %d of %d", i, chains))
  w <- walk_segments(start, model$moves, iter, thin, burn, keep, score, tick, segment,
                     walker = walker)
  shaped <- model$x
  shaped[] <- start
  # the moves are the model's, stored once beside the chains
  walk <- new_walk(w, as_start(shaped), NULL, iter, thin, burn, TRUE,
                   move_count = ncol(model$moves))
  list(walk = walk, scores = w$scores, distinct = count_keys(w$keys))
}

# The walk's part of a test's method text, naming its kernel and moves.
walk_method_text <- function(model, kernel) {
  n <- ncol(model$moves)
  count <- sprintf("%d move%s", n, if (n == 1) "" else "s")
  moves <- switch(model$basis_source,
                  "built-in" = sprintf("the %s of a built-in Markov basis", count),
                  "4ti2" = sprintf("the %s of a Markov basis from 4ti2", count),
                  lattice = sprintf("%s lattice move%s of the model", n, if (n == 1) "" else "s"),
                  sprintf("the %s given", count))
  if (isTRUE(model$combine)) moves <- paste("random integer combinations of", moves)
  if (line_kernel(model, kernel) && kernel == "line")
    sprintf("by heat-bath draws along lines of %s", moves)
  else sprintf("by a Metropolis walk on %s", moves)
}

# The walk of a test result, for its print and summary methods.
walk_name <- function(x, capital = FALSE) {
  name <- if (identical(x$kernel, "line")) "heat-bath line walk" else "Metropolis walk"
  if (capital) paste0(toupper(substring(name, 1, 1)), substring(name, 2)) else name
}
