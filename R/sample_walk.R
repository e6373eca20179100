# The walks of a test: one chain runner for both kernels (the Metropolis
# walk along sparse moves, R/sample_metropolis.R, and the walk along whole
# lines, R/sample_line.R), the checks every sampler that runs chains
# shares, and the segments each chain is cut into.

# The checks of a sampler that runs chains, made before any move is
# computed: every chain stores at least one table, and the stored tables
# fit in memory (check_run_sizes()).
check_chain_args <- function(model, args)
  check_run_sizes("walk", args$B, args$chains, length(model$x), args$keep)

# `chains` walks of ceiling(B / chains) stored tables each, every one with
# its own burn-in and its own random stream: chain i on the i-th of a
# sequence of L'Ecuyer-CMRG streams drawn from the session's seed, the one
# future_lapply(future.seed = TRUE) would give it, here or on the future
# plan's workers, so the result is the same under every plan. A model
# with a direct sampler starts each chain from an independent draw; any
# other starts from the observed table. `walker` is
# "metropolis" (the Metropolis walk along the moves, sparse) or "line"
# (the walk along whole lines of the moves, a heat-bath draw with `heat`,
# a Metropolis step otherwise). Returns the sampled statistics (one column
# per chain), the acceptance and distinct tables of each chain, its walks
# and the thin and burn used.
sample_chains <- function(model, args, score, walker, heat = FALSE) {
  B <- args$B
  thin <- args$thin
  burn <- args$burn
  chains <- args$chains
  iter <- as.integer(ceiling(B / chains))
  # the Metropolis walk draws through sample() and runif(), which a plan's
  # workers may not share with this session; the line walk draws from R's
  # generator itself
  if (walker == "metropolis") check_generators_plan()
  # of the model only what a chain reads, written once into each worker's
  # future: the moves in the form the walker reads them, made once here
  # (the move matrix stays with the caller, and is stored once in the
  # test's result)
  part <- chain_model(model, walker, heat)
  # the chains run here or on the workers, as many to a worker as the
  # workers' count gives (run_in_groups(), R/chain_streams.R)
  per_chain <- burn + as.double(iter) * thin
  here <- chains_run_here(chains * per_chain)
  if (!here) part <- pack_moves(part)
  runs <- with_progress_report(chains * per_chain, "Walking", function(report)
    run_in_groups(rep(per_chain, chains), chain_in_worker, here, model = part,
                  iter = iter, thin = thin, burn = burn, chains = chains, keep = args$keep,
                  score = score, report = report, segment = segment_size()),
    remote = !here)
  list(sampled = matrix(unlist(lapply(runs, `[[`, "scores")), iter, chains),
       accept_prob = vapply(runs, function(r) r$walk$accept_prob, numeric(1)),
       distinct = vapply(runs, `[[`, integer(1), "distinct"),
       walks = lapply(runs, `[[`, "walk"), thin = thin, burn = burn)
}

# What the chains need of a model: the table, the plan of its direct
# draws, the moves as the walker reads them (the walk's sparse form for
# the Metropolis walk, the move matrix for the line walk), how the walker
# runs and the model's log base measure (NULL for none), which both
# walkers take.
chain_model <- function(model, walker, heat = FALSE) {
  moves <- if (walker == "metropolis") walk_moves(model$moves, TRUE) else model$moves
  list(x = model$x, direct = model$direct, moves = moves, move_count = ncol(model$moves),
       walker = walker, combine = as.integer(isTRUE(model$combine)), heat = as.integer(heat),
       weights = model$weights)
}

# A chain_model() as it travels to workers: the line walk's move matrix,
# which the walk reads whole, sent as its nonzero entries (a basic move
# changes a few cells; a 10 x 10 table's 2025 moves are 810 kB whole and
# 65 kB so) and made whole again by unpack_moves() on the worker.
pack_moves <- function(part) {
  if (!is.matrix(part$moves)) return(part)
  m <- part$moves
  at <- which(m != 0)
  # an index and a value cost three ints: a denser matrix goes whole
  if (3 * as.double(length(at)) >= length(m)) return(part)
  part$moves <- list(at = at, values = m[at], dim = dim(m), dimnames = dimnames(m),
                     mode = storage.mode(m))
  part$packed <- TRUE
  part
}

unpack_moves <- function(part) {
  if (!isTRUE(part$packed)) return(part)
  p <- part$moves
  m <- array(vector(p$mode, prod(p$dim)), p$dim, p$dimnames)
  m[p$at] <- p$values
  part$moves <- m
  part$packed <- NULL
  part
}

# run_chain() found in the worker's own copy of the package, so that the
# future framework sends no function of the package along with a chain.
chain_in_worker <- function(i, ...)
  utils::getFromNamespace("run_chain", "quorvex")(i, ...)

# Chain `i` of `chains` (of a chain_model()): its start, burn-in and
# stored tables, told to `report` (see with_progress_report()) as it goes.
# The segment size is the session's, passed along since a worker does not
# see its options. Its walk holds no moves: they are the model's, stored
# once beside the chains. For the line walk `accept_prob` is the share of
# proposals that changed the table.
run_chain <- function(i, model, iter, thin, burn, chains, keep, score, report = NULL,
                      segment = segment_size()) {
  model <- unpack_moves(model)
  walker <- if (model$walker == "line") {
    line_walker(model$combine, model$heat, model$weights)
  } else weighted_walker(model$weights)
  start <- if (is.null(model$direct)) as.vector(model$x) else
    as.integer(model_draws(model, 1L))
  tick <- progress_ticker(report, sprintf("chain %d of %d", i, chains))
  w <- walk_segments(start, model$moves, iter, thin, burn, keep, score, tick, segment,
                     walker = walker)
  shaped <- model$x
  shaped[] <- start
  walk <- new_walk(w, as_start(shaped), NULL, iter, thin, burn, TRUE,
                   move_count = model$move_count)
  list(walk = walk, scores = w$scores, distinct = count_keys(w$keys))
}

# The kernel a test's walk runs: "line" (heat-bath along lines) or
# "metropolis"; the lattice walk with "metropolis" steps by +-1 along
# random combinations of its moves, by the line walk's native code.
line_kernel <- function(model, kernel) kernel == "line" || isTRUE(model$combine)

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

# How a walk's p-value was had, for the test's method text.
describe_walk <- function(run, args)
  sprintf("%s (%d chain%s of %d tables, thin %d, burn %d)", run$text, ncol(run$sampled),
          if (ncol(run$sampled) == 1) "" else "s", nrow(run$sampled), run$thin, run$burn)

# The walk of a test result, for its print and summary methods.
walk_name <- function(x, capital = FALSE) {
  name <- if (identical(x$kernel, "line")) "heat-bath line walk" else "Metropolis walk"
  if (capital) paste0(toupper(substring(name, 1, 1)), substring(name, 2)) else name
}

# The most proposals one native walk makes (and the most cells of stored
# tables it returns). The draws of a native walk cost 12 bytes a proposal,
# so a segment holds about 12 MB whatever the walk's length, and R gets
# control back (interrupts, progress) after every segment. The segment
# size decides how the random stream is cut into calls of sample() and
# runif(), so it is part of what a seed reproduces.
segment_size <- function() {
  s <- getOption("quorvex.segment", default_segment)
  if (!is.numeric(s) || length(s) != 1 || is.na(s) || s < 1 || s > int_max ||
      s != round(s))
    fail("option 'quorvex.segment' must be one whole number from 1 to %d", int_max)
  as.integer(s)
}

# One native walk of `iter` stored tables, `thin` proposals each, along
# the moves of walk_moves() (the wrapper turns a result that never came
# into an error; a generator that returns no numbers is named).
native_walk <- function(current, used, iter, thin)
  in_generator_terms(.metropolis_sparse(current, used$starts, used$rows, used$changes,
                                        as.integer(iter), as.integer(thin), used$symmetric))

# A walk over checked arguments, cut into segments. `current` an integer
# vector, `used` the moves the native walk draws from (walk_moves()).
# The first `burn` proposals store nothing; then `iter` tables are
# stored, one every `thin` proposals. `score(tables)` is called on the
# tables of every segment and its values kept in walk order; the tables
# themselves are kept only with `keep`. `tick(n)` is told of every n
# proposals made; `walker` is the native walk (by default the Metropolis
# walk). Returns the tables (or NULL), the scores, the last table,
# a two-number key per stored table (to count distinct tables without
# keeping them) and the mean acceptance probability after the burn-in,
# weighted by the proposals of each segment.
walk_segments <- function(current, used, iter, thin, burn, keep = TRUE,
                          score = NULL, tick = function(n) NULL, size = segment_size(),
                          walker = native_walk) {
  n <- length(current)
  weights <- table_key_weights(n)
  accept <- 0
  # burn-in: nothing stored, so only the last table of each segment is kept
  left <- as.double(burn)
  while (left > 0) {
    step <- min(left, size)
    current <- walker(current, used, 1L, step)$steps[, 1]
    left <- left - step
    tick(step)
  }
  tables <- if (keep) matrix(0L, n, iter) else NULL
  scores <- if (!is.null(score)) numeric(iter)
  keys <- matrix(0, 2L, iter)
  # a stored table per `thin` proposals; `lead` proposals of a longer thin
  # are made first in segments of their own
  per <- if (thin <= size) max(1L, min(size %/% thin, size %/% max(n, 1L))) else 1L
  last <- if (thin <= size) thin else thin - size * ((thin - 1) %/% size)
  lead <- as.double(thin) - last
  done <- 0
  while (done < iter) {
    k <- min(iter - done, per)
    left <- lead
    while (left > 0) {
      res <- walker(current, used, 1L, size)
      current <- res$steps[, 1]
      accept <- accept + res$acceptProb * size
      left <- left - size
      tick(size)
    }
    res <- walker(current, used, k, last)
    steps <- res$steps
    accept <- accept + res$acceptProb * k * last
    idx <- done + seq_len(k)
    if (keep) tables[, idx] <- steps
    if (!is.null(score)) scores[idx] <- score(steps)
    keys[, idx] <- crossprod(weights, steps)
    current <- steps[, k]
    done <- done + k
    tick(k * last)
  }
  list(tables = tables, scores = scores, last = current, keys = keys,
       accept_prob = accept / (as.double(iter) * thin))
}

# The moves as the native walk reads them, once whatever the sign: for
# each move its changed cells (ascending) and the changes there, made in
# one native pass that copies nothing else. With `symmetric` the walk
# draws each move with either sign, as if the negations followed the moves
# as columns: the draws are those of a walk along cbind(moves, -moves).
walk_moves <- function(moves, symmetric = TRUE) {
  form <- .sparse_moves(moves)
  form$symmetric <- as.integer(symmetric)
  form$count <- ncol(moves)
  form
}

#' Warn about a walk that stayed in a handful of tables
#'
#' Called after a walk: far fewer distinct stored tables than stored ones
#' means either a tiny set of tables with the observed margins or moves
#' that do not connect them. With a Markov basis of the model (built in or
#' from 4ti2) the moves connect them, so a handful of tables is a small
#' set; but chains that never left their first table say nothing of the
#' others, and that is warned about whatever the moves, unless the observed
#' table is known to be the only one with its margins.
#'
#' @param distinct The number of distinct stored tables.
#' @param stored The number of stored tables.
#' @param source Where the moves came from: \code{"built-in"}, \code{"4ti2"}
#'   or \code{"user"}.
#' @param single Whether the observed table is known to be the only one
#'   with its margins.
#' @return \code{TRUE} when it warned, invisibly.
#' @noRd
warn_if_stuck <- function(distinct, stored, source = "user", single = FALSE) {
  if (single) return(invisible(FALSE))
  user <- identical(source, "user")
  if (user && distinct < 10 && stored >= 10 * distinct)
    warn(paste0("the walk visited only %d distinct table%s in %d stored ones: the moves may not ",
                           "connect the tables with these margins, and the p-value then covers only the ",
                           "tables they reach. Name the model by 'margins' or a formula and leave 'moves' ",
                           "out to use a Markov basis of the model"),
                    distinct, if (distinct == 1) "" else "s", stored, class = "quorvex_stuck_warning",
                    fields = list(distinct = distinct, stored = stored))
  else if (!user && distinct == 1 && stored > 1)
    warn(paste0("no chain of the walk left its first table in %d stored tables: the p-value ",
                "says nothing of the other tables with these margins. Increase 'thin' (and ",
                "'burn'), so that each stored table is many proposals from the one before"),
         stored, class = "quorvex_stuck_warning", fields = list(distinct = distinct, stored = stored))
  else return(invisible(FALSE))
  invisible(TRUE)
}
