# Sampling by the walk: chains run through the future framework, each a
# long walk cut into native walks of bounded size, with the default burn-in
# and thinning.

# `chains` walks of ceiling(B / chains) stored tables each, every one with
# its own burn-in and its own random stream, through the future framework:
# future_lapply() gives chain i the i-th of a sequence of L'Ecuyer-CMRG
# streams drawn from the session's seed, so the result is the same under
# every plan. A model with a direct sampler starts each chain from an
# independent draw; any other starts from the observed table.
sample_chains <- function(model, B, thin, burn, chains, keep, score) {
  iter <- as.integer(ceiling(B / chains))
  check_generators_plan()
  # the moves go to every worker in the walk's sparse form, made once
  # here, not as the move matrix; future's limit on the size of what it
  # sends must let them through
  model <- chain_model(model)
  old <- raise_globals_limit(2 * as.double(utils::object.size(model)) + 1e7)
  on.exit(options(old), add = TRUE)
  # everything a chain needs goes as arguments, in one object per worker:
  # of the model only what a chain reads; the chains run here or on the
  # workers (run_chains(), R/chain_streams.R)
  total <- chains * (burn + as.double(iter) * thin)
  here <- chains_run_here(total)
  sent <- model[intersect(c("x", "walk_moves", "direct", "weights"), names(model))]
  runs <- with_progress_report(total, "Walking", function(report)
    run_chains(chains, chain_in_worker, here, model = sent,
               iter = iter, thin = thin, burn = burn, chains = chains, keep = keep,
               score = score, report = report, segment = segment_size()),
    remote = !here)
  list(sampled = matrix(unlist(lapply(runs, `[[`, "scores")), iter, chains),
       accept_prob = vapply(runs, function(r) r$walk$accept_prob, numeric(1)),
       distinct = vapply(runs, `[[`, integer(1), "distinct"),
       walks = lapply(runs, `[[`, "walk"))
}

# Raises future's limit on the size of what it sends to a worker to at
# least `bytes`; returns the options to restore (none when it was enough).
raise_globals_limit <- function(bytes) {
  if (bytes <= getOption("future.globals.maxSize", 500 * 1024^2)) return(list())
  options(future.globals.maxSize = bytes)
}

# What the chains need of a model: its moves in the walk's sparse form,
# made once for all chains, in place of the move matrix (which stays with
# the caller, and is stored once in the test's result).
chain_model <- function(model) {
  model$walk_moves <- walk_moves(model$moves, TRUE)
  model$moves <- NULL
  model
}

# run_chain() found in the worker's own copy of the package, so that the
# future framework sends no function of the package along with a chain.
chain_in_worker <- function(i, ...)
  utils::getFromNamespace("run_chain", "quorvex")(i, ...)

# Chain `i` of `chains`: its start, burn-in and stored tables, told to
# `report` (see with_progress_report()) as it goes. The segment size is
# the session's, passed along since a worker does not see its options.
# Its walk holds no moves: they are the model's, stored once beside the
# chains.
run_chain <- function(i, model, iter, thin, burn, chains, keep, score, report = NULL,
                      segment = segment_size()) {
  used <- model$walk_moves
  start <- if (is.null(model$direct)) as.vector(model$x) else
    as.integer(model_draws(model, 1L))
  tick <- progress_ticker(report, sprintf("chain %d of %d", i, chains))
  w <- walk_segments(start, used, iter, thin, burn, keep, score, tick, segment,
                     walker = weighted_walker(model$weights))
  shaped <- model$x
  shaped[] <- start
  walk <- new_walk(w, as_start(shaped), NULL, iter, thin, burn, TRUE, move_count = used$count)
  list(walk = walk, scores = w$scores, distinct = count_keys(w$keys))
}

# Proposals before the first stored table. A basic move changes a few
# cells by one, so the walk needs a number of accepted moves of the order
# of the distance from the observed table to a typical one: that grows
# with the total and, through the share of proposals that reach any given
# cell, with the number of cells.
default_burn <- function(cells, total) {
  b <- 1000 + 2 * as.double(cells) * max(total, 1) / 10
  as.integer(min(ceiling(b), int_max))
}

# Proposals per stored table. A basic move changes a few cells by one, so
# the statistic forgets a table once every cell has been reached (of the
# order of the number of cells in proposals) and has moved by about its
# spread, the root of a typical count (of the order of the mean count in
# moves that reach it).
default_thin <- function(cells, total) {
  t <- max(10, 2 * as.double(cells), ceiling(as.double(total) / max(cells, 1)))
  as.integer(min(t, int_max))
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
                    distinct, if (distinct == 1) "" else "s", stored, class = "quorvex_stuck_warning")
  else if (!user && distinct == 1 && stored > 1)
    warn(paste0("no chain of the walk left its first table in %d stored tables: the p-value ",
                "says nothing of the other tables with these margins. Increase 'thin' (and ",
                "'burn'), so that each stored table is many proposals from the one before"),
         stored, class = "quorvex_stuck_warning")
  else return(invisible(FALSE))
  invisible(TRUE)
}
