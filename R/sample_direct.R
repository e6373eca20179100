# Direct sampling: independent tables with given margins, for models whose
# conditional law has an exact sampler: every decomposable model (two-way
# independence, independence within strata, mutual independence, chains
# and stars of margins), factors in no margin allowed, by successive
# draws of independence within strata along a perfect ordering of its
# margins.

sampler_direct <- function()
  new_sampler("direct", defaults = function(model, args) args, check = check_direct_args,
              run = function(model, score, args)
                c(sample_direct(model, args$B, score), list(thin = NA_integer_, burn = NA_integer_)),
              describe = function(run, args)
                sprintf("by direct sampling (%d tables)", length(run$sampled)))

# Direct draws need a plan of them (a decomposable model), and their
# statistics must fit in memory.
check_direct_args <- function(model, args) {
  if (is.null(model$direct))
    fail("'method' \"direct\" needs a decomposable model (e.g. independence, conditional independence, chains or stars of margins); use \"walk\" for %s",
         model$label)
  check_run_sizes("direct", args$B, args$chains, length(model$x), args$keep)
}

# B independent tables, drawn and scored in segments of bounded size; a key
# per table is kept to count the distinct ones later.
#
# A test of more than `direct_stream_tables` tables is split into runs
# (direct_stream_sizes()), run i drawn on the i-th of the independent
# L'Ecuyer-CMRG streams that future_lapply(future.seed = TRUE) would give
# it (R/chain_streams.R): here, one after the other, under a sequential
# plan or when the test is short, and on the plan's workers otherwise, in
# one future per worker holding consecutive runs of about equal tables
# (run_in_groups()). The split depends on B and the table's cells alone,
# never on the workers, so a seed gives the same tables under every plan.
# A shorter test draws from the session's own generator, as it always has.
sample_direct <- function(model, B, score) {
  sizes <- direct_stream_sizes(B, length(model$x))
  if (length(sizes) == 1)
    return(with_progress_report(B, "Drawing tables", function(report)
      draw_scored(model, B, score, progress_ticker(report))))
  # a table costs about what a few proposals of a walk do
  here <- chains_run_here(B * length(model$x) / direct_cells_per_proposal)
  runs <- with_progress_report(B, "Drawing tables", function(report)
    run_in_groups(sizes, direct_in_worker, here, model = model[c("x", "direct")],
                  sizes = sizes, score = score, report = report, segment = segment_size()),
    remote = !here)
  list(sampled = matrix(unlist(lapply(runs, function(r) r$sampled)), ncol = 1),
       accept_prob = NA_real_, distinct = NA_integer_,
       keys = do.call(cbind, lapply(runs, `[[`, "keys")), walks = NULL)
}

# The sizes of the runs of sample_direct() for B tables of `cells` cells:
# B itself up to `direct_stream_tables` tables; past that, runs of the
# power of two of tables nearest below `direct_run_cells` cells (within
# `direct_run_range`), the last one shorter. A longer test starts with
# the runs of a shorter one.
direct_stream_sizes <- function(B, cells) {
  if (B <= direct_stream_tables) return(B)
  run <- 2^floor(log2(direct_run_cells / max(cells, 1)))
  run <- min(max(run, direct_run_range[1]), direct_run_range[2])
  full <- B %/% run
  c(rep(run, full), if (B > full * run) B - full * run)
}

direct_in_worker <- function(i, ...)
  utils::getFromNamespace("draw_run", "quorvex")(i, ...)

# Run i of sample_direct(), on whatever stream the caller has set.
draw_run <- function(i, model, sizes, score, report = NULL, segment = segment_size())
  draw_scored(model, sizes[[i]], score, progress_ticker(report), segment)

# The draws of sample_direct(), telling `tick` of every segment of at most
# `segment` cells.
draw_scored <- function(model, B, score, tick, segment = segment_size()) {
  n <- length(model$x)
  per <- max(1L, segment %/% max(n, 1L))
  weights <- table_key_weights(n)
  sums <- if (!is.function(model$direct)) direct_sums(model$x, model$direct)
  scored <- if (!is.null(sums)) scored_draw(model, sums, score)
  segment_of <- function(k) {
    if (!is.null(scored)) return(draw_scored_tables(scored, k, weights))
    tables <- model_draws(model, k, sums)
    list(values = score(tables), keys = crossprod(weights, tables))
  }
  # the distinct tables are counted from the keys only when asked for
  # (distinct_tables())
  done_with <- function(sampled, keys)
    list(sampled = matrix(sampled, ncol = 1), accept_prob = NA_real_,
         distinct = NA_integer_, keys = keys, walks = NULL)
  if (B <= per) {
    # one segment: its values are the run's, with no copy into place
    drawn <- segment_of(B)
    tick(B)
    return(done_with(drawn$values, drawn$keys))
  }
  sampled <- numeric(B)
  keys <- matrix(0, 2L, B)
  done <- 0
  while (done < B) {
    k <- min(B - done, per)
    idx <- done + seq_len(k)
    drawn <- segment_of(k)
    sampled[idx] <- drawn$values
    keys[, idx] <- drawn$keys
    done <- done + k
    tick(k)
  }
  done_with(sampled, keys)
}

# A plan of one draw of independence (of rows and columns within strata)
# whose tables come out in the cells' order, scored by a native statistic
# (make_score()), is drawn and scored by one native pass that keeps no
# table: list(rows, cols, how, native), else NULL; `how`, the draw and the
# use of the cache (draw_choice()), is the same for every segment.
scored_draw <- function(model, sums, score) {
  native <- attr(score, "native")
  direct <- model$direct
  if (is.null(native) || length(direct) != 1 || direct[[1]]$uniform) return(NULL)
  step <- direct[[1]]
  d <- dim(model$x)
  if (!identical(c(step$rows, step$cols, step$strata), seq_along(d))) return(NULL)
  list(rows = sums$rows, cols = sums$cols[[1]], how = draw_choice(sums$rows, sums$cols[[1]]),
       native = native)
}

# k tables of scored_draw()'s plan, drawn as draw_tables() draws them:
# list(values, keys), the values of the test's score and the keys
# crossprod(weights, tables) would give.
draw_scored_tables <- function(scored, k, weights) {
  how <- scored$how
  state <- stream_state()
  if (is.null(state)) state <- twister_state()
  native <- scored$native
  out <- .draw_scored(scored$rows, scored$cols, as.integer(k), how$cache, how$urn,
                      if (is.null(state)) integer() else state, native$e, native$code,
                      native$lambda, weights)
  if (!is.null(state)) set_stream_state(out[[4L]])
  list(values = if (native$negate) -out[[1L]] else out[[1L]], keys = out[[3L]])
}

# The plan of direct draws of a hierarchical model, NULL when it has
# none. A model whose margins (reduced) are decomposable, with factors in
# no margin allowed, has an exact sampler: along a perfect ordering of its
# margins C1, ..., Cq, with H the dimensions of C1, ..., C(j-1) and S the
# separator of Cj, the table over H and Cj given its margins over H and
# over Cj is, within every level of S, a table of independence of H \ S
# and Cj \ S given its row and column sums; and the law of the table over
# H given all the margins is its law given those of C1, ..., C(j-1), since
# the margin over S that Cj adds is fixed by them already. Factors in no
# margin are uniform given the rest: their margin is multinomial with
# equal probabilities, independent of the rest, and given it the table is
# one of independence of the rest and them.
#
# The plan is a list of draws, one per margin after the first and one for
# the factors in no margin, each list(rows, cols, strata, uniform) of
# dimension numbers and a flag: the table over rows, cols and strata drawn
# from its margin over (rows, strata) (the observed margin for the first
# draw, the previous draw for the others, which drew exactly those
# dimensions) and its margin over (cols, strata): observed, or with
# `uniform` (cols the factors in no margin, strata empty) multinomial.
# Two margins give one draw, independence of rows and cols within strata.
direct_plan <- function(k, margins)
  shape_fact("plan", k, margins, function() find_plan(k, margins))

find_plan <- function(k, margins) {
  margins <- lapply(margins, as.integer)
  po <- perfect_order(margins)
  if (is.null(po)) return(NULL)
  ordered <- margins[po$order]
  seen <- sort(ordered[[1]])
  plan <- lapply(seq_along(ordered)[-1], function(j) {
    s <- sort(po$sep[[j]])
    draw <- list(rows = setdiff(seen, s), cols = sort(setdiff(ordered[[j]], s)),
                 strata = s, uniform = FALSE)
    seen <<- sort(union(seen, ordered[[j]]))
    draw
  })
  absent <- setdiff(seq_len(k), seen)
  if (length(absent))
    plan <- c(plan, list(list(rows = seen, cols = absent, strata = integer(0), uniform = TRUE)))
  if (length(plan) == 0) return(NULL)  # one margin that is the whole table
  plan
}

# Tables drawn independently from the conditional law of a model with a
# direct plan (direct_plan()): `B` draws, one per column, in the cell order
# of x. The first draw of the plan takes B draws of its margins in one
# native call; every later one draws, in one call, a stratum per earlier
# draw and level of its strata, since its row sums are the earlier draw's.
direct_draw <- function(x, direct, B, sums = direct_sums(x, direct)) {
  d <- dim(x)
  first <- direct[[1]]
  if (!is.null(sums$rows)) {
    # one draw of independence within strata from the observed margins:
    # direct_step()'s draw, its margins shaped once
    tab <- draw_tables(sums$rows, sums$cols[[1]], as.integer(B))
    held <- c(first$rows, first$cols, first$strata)
    if (identical(held, seq_along(d))) return(tab)
    return(permute_cells(tab, d[held], order(held)))
  }
  held <- c(first$rows, first$strata)
  # the table over `held` so far: the observed margin (one column) until
  # the first draw, then B draws, one per column
  tab <- sums$start
  for (i in seq_along(direct)) {
    step <- direct[[i]]
    tab <- direct_step(x, tab, held, step, sums$cols[[i]], B)
    held <- c(step$rows, step$cols, step$strata)
  }
  if (identical(held, seq_along(d))) return(tab)
  permute_cells(tab, d[held], order(held))
}

# The observed margins a plan draws from, formed once for all segments:
# the margin over (rows, strata) of the first draw, and every draw's
# margin over (cols, strata), a column per level of its strata (NULL for
# factors in no margin, whose margin is drawn). A plan of one draw of
# independence within strata (two-way independence, conditional
# independence) has its first margin as the draw takes it too, `rows`, a
# column per level of its strata.
direct_sums <- function(x, direct) {
  d <- dim(x)
  first <- direct[[1]]
  if (length(d) == 2 && length(direct) == 1 && identical(first$rows, 1L) &&
      identical(first$cols, 2L)) {
    # two-way independence: the row and column sums, whole counts that
    # any order of addition sums exactly
    y <- if (is.double(x)) x else as.double(x)
    rows <- as.integer(.rowSums(y, d[1], d[2]))
    cols <- as.integer(.colSums(y, d[1], d[2]))
    dim(rows) <- c(d[1], 1L)
    dim(cols) <- c(d[2], 1L)
    return(list(start = rows, rows = rows, cols = list(cols)))
  }
  start <- observed_margin(x, c(first$rows, first$strata))
  shaped <- function(m, dims) matrix(m, prod(d[dims]), prod(d[first$strata]))
  if (length(direct) == 1 && !first$uniform)
    return(list(start = start, rows = shaped(start, first$rows),
                cols = list(shaped(observed_margin(x, c(first$cols, first$strata)), first$cols))))
  list(start = start,
       cols = lapply(direct, function(step) if (!step$uniform)
         matrix(observed_margin(x, c(step$cols, step$strata)),
                prod(d[step$cols]), prod(d[step$strata]))))
}

# The counts of x summed to margin m (its dimensions in the order given),
# as an integer column.
observed_margin <- function(x, m) {
  d <- dim(x)
  if (identical(m, seq_along(d))) return(matrix(as.integer(x), ncol = 1))
  if (length(d) == 2 && length(m) == 1) {
    # the row or column sums of a two-way table: whole counts, exact in
    # any order of addition
    y <- if (is.double(x)) x else as.double(x)
    sums <- if (m == 1) .rowSums(y, d[1], d[2]) else .colSums(y, d[1], d[2])
    return(matrix(as.integer(sums), ncol = 1))
  }
  matrix(as.integer(rowsum(as.double(x), margin_groups(d, m), reorder = TRUE)), ncol = 1)
}

# Tables in the columns of `tab`, of dimensions `dims`, with their
# dimensions reordered by `perm` (as aperm() takes it).
permute_cells <- function(tab, dims, perm) {
  if (identical(perm, seq_along(dims))) return(tab)
  out <- aperm(array(tab, c(dims, ncol(tab))), c(perm, length(dims) + 1L))
  dim(out) <- c(length(out) / ncol(tab), ncol(tab))
  out
}

# One draw of a plan: the tables over (rows, cols, strata), B of them, from
# `tab`, the tables over `held` (its observed margin, or B earlier draws),
# and `cols`, the observed margin over (cols, strata) (NULL for factors in
# no margin).
direct_step <- function(x, tab, held, step, cols, B) {
  d <- dim(x)
  tab <- permute_cells(tab, d[held], match(c(step$rows, step$strata), held))
  r <- prod(d[step$rows])
  cc <- prod(d[step$cols])
  K <- prod(d[step$strata])
  if (step$uniform) {
    if (sum(x) > int_max)
      fail("the total of 'x' must not exceed %d for direct draws of factors in no margin", int_max)
    cols <- stats::rmultinom(B, sum(x), rep(1, cc))
  }
  # margins of the observed table or of earlier draws, whole and within
  # range, with every stratum's two sums adding up to the same total: drawn
  # without direct_tables()' checks
  if (ncol(tab) == 1 && !step$uniform)
    return(draw_tables(matrix(as.integer(tab), r, K), cols, as.integer(B)))
  # a stratum per level of the strata and draw
  rows <- matrix(as.integer(if (ncol(tab) == 1) rep(tab, B) else tab), r, K * B)
  cols <- matrix(as.integer(cols), cc, K * B)
  matrix(draw_tables(rows, cols, 1L), r * cc * K, B)
}

# `B` draws of K strata of r x c tables, each stratum from the law of
# independence given its row and column sums (the multivariate
# hypergeometric law, P(x) = prod r_i! prod c_j! / (N! prod x_ij!)), by
# Patefield's algorithm in native code, drawing from R's generator, so the
# same set.seed() gives the same tables.
#
# row_sums: the row sums, an r x K matrix (a vector is one stratum);
# col_sums: the column sums, c x K; each stratum's two sums add up to the
# same total. Returns a double matrix of r * c * K rows and B columns,
# one draw per column: cell (i, j) of stratum k at row i + r (j - 1) +
# r c (k - 1), i.e. each stratum's table in column-major order, the strata
# one after the other. The statistics read it as it is.
#
# `cache`: whether the laws of the cells are kept for reuse, TRUE, FALSE or
# NA: on strata of at most `law_cache_cells` cells, as long as it is
# measured to pay (small supports met again and again), and not on larger
# ones, whose laws rarely repeat; the tables are the same bit for bit
# either way.
#
# `draw`: "margins" (the algorithm above), "urn" (the N observations
# shuffled between rows and columns: a uniform arrangement of the column
# labels against the row labels, the same law, in O(N) uniforms instead
# of (r - 1)(c - 1) inversions) or NA, the urn for sparse strata, whose
# total is below `urn_per_cell` counts a cell (urn_draw()). The two give
# other tables from the same seed, each the same bit for bit under
# set.seed().
#
# The whole draw is one native call; it answers an interrupt within a few
# milliseconds.
direct_tables <- function(row_sums, col_sums, B, cache = NA, draw = NA) {
  row_sums <- check_margins(row_sums, "row_sums")
  col_sums <- check_margins(col_sums, "col_sums")
  B <- check_size(B, "B", 0)
  if (ncol(row_sums) != ncol(col_sums))
    fail("'row_sums' and 'col_sums' must have one column per stratum each, not %d and %d",
         ncol(row_sums), ncol(col_sums))
  by_rows <- colSums(row_sums)
  by_cols <- colSums(col_sums)
  if (any(by_rows != by_cols)) {
    k <- which(by_rows != by_cols)[1]
    fail("the row and column sums of stratum %d must have the same total, not %.0f and %.0f",
         k, by_rows[k], by_cols[k])
  }
  if (any(by_rows > int_max))
    fail("the total of every stratum must not exceed %d", int_max)
  if (as.double(nrow(row_sums)) * nrow(col_sums) * ncol(row_sums) > int_max)
    fail("a draw must not have more than %d cells", int_max)
  draw_tables(row_sums, col_sums, B, cache, draw)
}

# The draws of direct_tables() from margins already checked: integer
# matrices, one column per stratum, each stratum's two sums with the same
# total (at most int_max), B an integer.
draw_tables <- function(row_sums, col_sums, B, cache = NA, draw = NA) {
  how <- draw_choice(row_sums, col_sums, cache, draw)
  # an L'Ecuyer-CMRG state (the runs' streams) is generated in the native
  # draw itself: R's uniforms, the same tables, faster
  state <- stream_state()
  if (is.null(state)) {
    if (how$urn) return(.urn_tables(row_sums, col_sums, B))
    return(.sample_tables(row_sums, col_sums, B, how$cache))
  }
  drawn <- if (how$urn) .urn_tables_stream(row_sums, col_sums, B, state)
           else .sample_tables_stream(row_sums, col_sums, B, how$cache, state)
  set_stream_state(drawn[[2L]])
  drawn[[1L]]
}

# Which draw (the urn or the margins) and which use of the cache of laws
# (the native draw's `cache`): `draw` and `cache` as given to
# draw_tables(), NA for the measured choice.
draw_choice <- function(row_sums, col_sums, cache = NA, draw = NA) {
  if (is.na(draw)) draw <- if (urn_draw(row_sums, col_sums)) "urn" else "margins"
  list(urn = identical(draw, "urn"),
       cache = if (!is.na(cache)) as.integer(cache)
               else if (nrow(row_sums) * nrow(col_sums) <= law_cache_cells) -1L else 0L)
}

# The session's L'Ecuyer-CMRG state after a native draw from it.
set_stream_state <- function(words) {
  seed <- get(".Random.seed", envir = globalenv())
  seed[-1L] <- words
  assign(".Random.seed", seed, envir = globalenv())
}

# The six words of the session's generator state when it is an
# L'Ecuyer-CMRG state that R takes as it is (each part below its modulus
# and not all zero), else NULL.
stream_state <- function() {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (!is.integer(seed) || !is_lecyer_seed(seed)) return(NULL)
  words <- seed[-1L]
  # as R reads them: unsigned
  u <- as.double(words) + ifelse(words < 0, 2^32, 0)
  if (anyNA(u) || any(u[1:3] >= lecuyer_moduli[1]) || any(u[4:6] >= lecuyer_moduli[2]) ||
      all(u[1:3] == 0) || all(u[4:6] == 0)) return(NULL)
  words
}

# The 625 words of the session's generator state (its position, then its
# words) when it is R's Mersenne-Twister at a position R leaves after a
# uniform or a seed (1 to 624), not all zero, else NULL: the scored draw
# then runs the same recursion in place, R's own uniforms without a call
# for each. A word that reads as NA (the bits of INT_MIN, one state in
# millions) is left to R's generator, which takes the same words.
twister_state <- function() {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (!is.integer(seed) || length(seed) != 626L || anyNA(seed) || seed[1] %% 100L != 3L ||
      seed[2] < 1L || seed[2] > 624L || all(seed[-(1:2)] == 0L))
    return(NULL)
  seed[-1L]
}

# Whether the urn draws these strata faster: their total below
# `urn_per_cell` counts a cell (measured in bench/default.R), and small
# enough for its one int per observation.
urn_draw <- function(row_sums, col_sums) {
  total <- sum(as.double(row_sums))
  cells <- as.double(nrow(row_sums)) * nrow(col_sums) * ncol(row_sums)
  total < urn_per_cell * cells &&
    max(.colSums(row_sums, nrow(row_sums), ncol(row_sums))) <= urn_max_total
}

# Margins as an integer matrix with one column per stratum.
check_margins <- function(x, arg) {
  x <- check_counts(x, arg, whole = TRUE)
  if (!is.matrix(x)) x <- matrix(as.vector(x), ncol = 1)
  storage.mode(x) <- "integer"
  x
}
