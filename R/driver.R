# The walk driver shared by walk_tables() and exact_gof_test(): a long
# walk as a sequence of native walks of bounded size, chains run through
# the future framework, direct sampling where the model allows it, and the
# Monte Carlo p-value with its error.

# ---- segments -------------------------------------------------------------

# The most proposals one native walk makes (and the most cells of stored
# tables it returns). The draws of a native walk cost 12 bytes a proposal,
# so a segment holds about 12 MB whatever the walk's length, and R gets
# control back (interrupts, progress) after every segment. The segment
# size decides how the random stream is cut into calls of sample() and
# runif(), so it is part of what a seed reproduces.
segment_size <- function() {
  s <- getOption("quorvex.segment", 1e6)
  if (!is.numeric(s) || length(s) != 1 || is.na(s) || s < 1 || s > int_max ||
      s != round(s))
    fail("option 'quorvex.segment' must be one whole number from 1 to %d", int_max)
  as.integer(s)
}

# One native walk of `iter` stored tables, `thin` proposals each (the
# wrapper turns a result that never came into an error).
native_walk <- function(current, used, iter, thin)
  .metropolis(current, used, as.integer(iter), as.integer(thin))

# A walk over checked arguments, cut into segments. `current` an integer
# vector, `used` the moves the native walk draws from (negations
# included). The first `burn` proposals store nothing; then `iter` tables
# are stored, one every `thin` proposals. `score(tables)` is called on the
# tables of every segment and its values kept in walk order; the tables
# themselves are kept only with `keep`. `tick(n)` is told of every n
# proposals made. Returns the tables (or NULL), the scores, the last table,
# a two-number key per stored table (to count distinct tables without
# keeping them) and the mean acceptance probability after the burn-in,
# weighted by the proposals of each segment.
walk_segments <- function(current, used, iter, thin, burn, keep = TRUE,
                          score = NULL, tick = function(n) NULL) {
  size <- segment_size()
  n <- length(current)
  weights <- table_key_weights(n)
  accept <- 0
  # burn-in: nothing stored, so only the last table of each segment is kept
  left <- as.double(burn)
  while (left > 0) {
    step <- min(left, size)
    current <- native_walk(current, used, 1L, step)$steps[, 1]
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
      res <- native_walk(current, used, 1L, size)
      current <- res$steps[, 1]
      accept <- accept + res$acceptProb * size
      left <- left - size
      tick(size)
    }
    res <- native_walk(current, used, k, last)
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

# The moves followed by their negations, built in place a block of
# columns at a time: a large basis is held twice, not three times.
with_negations <- function(moves) {
  m <- ncol(moves)
  used <- matrix(0L, nrow(moves), 2 * m)
  step <- max(1L, 1e6 %/% max(nrow(moves), 1L))
  for (first in seq(1L, m, by = step)) {
    cols <- first:min(m, first + step - 1L)
    block <- moves[, cols, drop = FALSE]
    used[, cols] <- block
    used[, m + cols] <- -block
  }
  used
}

# Two fixed weight vectors whose products with a table of counts tell
# tables apart: irrational weights, so two different tables of whole
# counts give the same pair of doubles only by a coincidence of rounding.
table_key_weights <- function(n) {
  k <- seq_len(n)
  cbind(sqrt(2 * k + 1) %% 1, sqrt(3 * k + 7) %% 1)
}

# The number of distinct key pairs (columns of `keys`): sorted, each
# pair that differs from the one before it is new.
count_keys <- function(keys) {
  n <- ncol(keys)
  if (n < 2) return(n)
  o <- order(keys[1, ], keys[2, ])
  a <- keys[1, o]
  b <- keys[2, o]
  1L + sum(a[-1] != a[-n] | b[-1] != b[-n])
}

# ---- progress ---------------------------------------------------------------

# A ticker for a run of `total` proposals: a progress bar in interactive
# sessions, shown once the run has taken a couple of seconds (cli's
# default), unless options(quorvex.progress = FALSE). The bar lives as long
# as the frame `envir`.
progress_ticker <- function(total, label, envir = parent.frame()) {
  if (!interactive() || !isTRUE(getOption("quorvex.progress", TRUE)) ||
      !requireNamespace("cli", quietly = TRUE))
    return(function(n) NULL)
  id <- cli::cli_progress_bar(label, total = total, .envir = envir)
  function(n) cli::cli_progress_update(inc = n, id = id, .envir = envir)
}

# ---- the burn-in --------------------------------------------------------------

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

# ---- direct draws -------------------------------------------------------------

# Tables drawn independently from the conditional law of a model of
# independence within strata (`direct` = list(rows, cols, strata) of
# dimension numbers): `B` draws, one per column, in the cell order of x.
direct_draw <- function(x, direct, B) {
  d <- dim(x)
  perm <- c(direct$rows, direct$cols, direct$strata)
  r <- prod(d[direct$rows])
  cc <- prod(d[direct$cols])
  K <- prod(d[direct$strata])
  xp <- array(aperm(x, perm), c(r, cc, K))
  row_sums <- matrix(as.integer(apply(xp, c(1, 3), sum)), r, K)
  col_sums <- matrix(as.integer(apply(xp, c(2, 3), sum)), cc, K)
  drawn <- direct_tables(row_sums, col_sums, B)
  if (identical(perm, seq_along(d))) return(drawn)
  # row p of `drawn` is cell cell_of[p] of x
  cell_of <- as.vector(aperm(array(seq_along(x), d), perm))
  drawn[order(cell_of), , drop = FALSE]
}

# ---- the exact test -----------------------------------------------------------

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
hits_of <- function(sampled, observed)
  sampled >= observed - 64 * .Machine$double.eps * abs(observed)

# Runs the test of a resolved model (see resolve_model()).
run_exact_test <- function(model, statistic, lambda, B, thin, burn, chains,
                           method, keep_tables, data_name) {
  x <- model$x
  e <- model$expected
  sampler <- if (method == "auto") {
    if (is.null(model$direct)) "walk" else "direct"
  } else method
  if (sampler == "direct" && is.null(model$direct))
    fail("'method' \"direct\" needs a model of independence within strata; use \"walk\" for %s",
         model$label)
  if (sampler == "walk" && keep_tables)
    check_walk_sizes(length(x), ceiling(B / chains), "B / chains")
  observed <- stat_values(matrix(as.double(x), ncol = 1), e, statistic, lambda)
  score <- make_score(e, statistic, lambda)
  run <- if (sampler == "direct") {
    sample_direct(model, B, score)
  } else {
    if (is.null(thin)) thin <- default_thin(length(x), sum(x))
    thin <- check_size(thin, "thin", 1)
    # chains that start from an independent draw are stationary already
    if (is.null(burn))
      burn <- if (is.null(model$direct)) default_burn(length(x), sum(x)) else 0L
    burn <- check_size(burn, "burn", 0)
    sample_chains(model, B, thin, burn, chains, keep_tables, score)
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
    warning(sprintf(paste0(
      "no sampled table reached the observed statistic: the p-value is the ",
      "smallest this sample can give, 1 / (1 + B) = %.3g; increase 'B' to ",
      "resolve smaller values"), p), call. = FALSE)
  if (sampler == "walk") {
    warn_if_stuck(max(run$distinct), nrow(run$sampled), model$basis_source)
    # with no hit (or only hits) the p-value's indicator says nothing of
    # the mixing; the indicator of the median of the statistic does
    warn_mixing(rhat, if (is.na(ess))
      mc_error(run$sampled > stats::median(run$sampled))$ess else ess)
  }
  asymptotic <- c(df = model$df, p.value = if (is.na(model$df)) NA_real_ else
    stats::pchisq(observed, model$df, lower.tail = FALSE))
  shaped <- x
  shaped[] <- e
  how <- if (sampler == "direct")
    sprintf("by direct sampling (%d tables)", total)
  else
    sprintf("by a Metropolis walk (%d chain%s of %d tables, thin %d, burn %d)",
            ncol(run$sampled), if (ncol(run$sampled) == 1) "" else "s",
            nrow(run$sampled), thin, burn)
  structure(list(
    statistic = stats::setNames(observed, statistic_label(statistic, short = TRUE)),
    parameter = if (statistic == "cressie-read") c(lambda = lambda),
    p.value = p,
    method = sprintf("Exact conditional test of %s, %s, %s", model$label,
                     statistic_label(statistic), how),
    data.name = data_name,
    std_err = se, ess = ess, rhat = rhat, asymptotic = asymptotic,
    model = model$label, margins = model$margins, sampler = sampler,
    chains = ncol(run$sampled), B = total,
    thin = if (sampler == "walk") thin else NA_integer_,
    burn = if (sampler == "walk") burn else NA_integer_,
    accept_prob = run$accept_prob, distinct = run$distinct,
    observed = x, expected = shaped, sampled = run$sampled,
    walks = run$walks),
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

# B independent tables, drawn and scored in segments of bounded size.
sample_direct <- function(model, B, score) {
  n <- length(model$x)
  per <- max(1L, segment_size() %/% max(n, 1L))
  weights <- table_key_weights(n)
  sampled <- numeric(B)
  keys <- matrix(0, 2L, B)
  tick <- progress_ticker(B, "Drawing tables")
  done <- 0
  while (done < B) {
    k <- min(B - done, per)
    tables <- direct_draw(model$x, model$direct, k)
    idx <- done + seq_len(k)
    sampled[idx] <- score(tables)
    keys[, idx] <- crossprod(weights, tables)
    done <- done + k
    tick(k)
  }
  list(sampled = matrix(sampled, ncol = 1), accept_prob = NA_real_,
       distinct = count_keys(keys), walks = NULL)
}

# `chains` walks of ceiling(B / chains) stored tables each, every one with
# its own burn-in and its own random stream, through the future framework:
# future_lapply() gives chain i the i-th of a sequence of L'Ecuyer-CMRG
# streams drawn from the session's seed, so the result is the same under
# every plan. A model with a direct sampler starts each chain from an
# independent draw; any other starts from the observed table.
sample_chains <- function(model, B, thin, burn, chains, keep, score) {
  iter <- as.integer(ceiling(B / chains))
  warn_workspace_generators()
  # the moves go to every worker; the negations are added there, so a
  # large basis is sent once, not three times, and future's limit on the
  # size of what it sends must let it through
  limit <- getOption("future.globals.maxSize", 500 * 1024^2)
  needed <- 2 * as.double(utils::object.size(model)) + 1e7
  if (needed > limit) {
    old <- options(future.globals.maxSize = needed)
    on.exit(options(old), add = TRUE)
  }
  # everything a chain needs goes as arguments, in one object per worker
  runs <- future.apply::future_lapply(seq_len(chains), chain_in_worker,
                                      model = model, iter = iter, thin = thin,
                                      burn = burn, chains = chains, keep = keep,
                                      score = score, future.seed = TRUE)
  list(sampled = matrix(unlist(lapply(runs, `[[`, "scores")), iter, chains),
       accept_prob = vapply(runs, function(r) r$walk$accept_prob, numeric(1)),
       distinct = vapply(runs, `[[`, integer(1), "distinct"),
       walks = lapply(runs, `[[`, "walk"))
}

# run_chain() found in the worker's own copy of the package, so that the
# future framework sends no function of the package along with a chain.
chain_in_worker <- function(i, ...)
  utils::getFromNamespace("run_chain", "quorvex")(i, ...)

# Chain `i` of `chains`: its start, burn-in and stored tables.
run_chain <- function(i, model, iter, thin, burn, chains, keep, score) {
  used <- with_negations(model$moves)
  start <- if (is.null(model$direct)) as.vector(model$x) else
    as.integer(direct_draw(model$x, model$direct, 1L))
  tick <- progress_ticker(burn + as.double(iter) * thin,
                          sprintf("Chain %d of %d", i, chains))
  w <- walk_segments(start, used, iter, thin, burn, keep, score, tick)
  shaped <- model$x
  shaped[] <- start
  walk <- new_walk(w, as_start(shaped), model$moves, iter, thin, burn, TRUE)
  list(walk = walk, scores = w$scores, distinct = count_keys(w$keys))
}
