# Running the chains of a walk and the runs of direct sampling: in the
# calling process under a sequential plan, on the plan's workers
# otherwise, on the same random-number streams either way, so that a seed
# gives the same result under every plan.

# Whether chains of `proposals` proposals in all run in this process:
# under a sequential plan (or none: the future framework not loaded and no
# plan named by option or environment variable), and when they are too
# short to gain from workers (fewer proposals than
# options(quorvex.parallel_proposals), by default `parallel_proposals` for
# the socket options in force).
chains_run_here <- function(proposals)
  plan_is_sequential() || proposals < parallel_threshold()

# `f(i, ...)` for the runs i = 1, ..., length(run_sizes) of `run_sizes`
# tables (or proposals), run i on the i-th of the streams future_lapply(
# future.seed = TRUE) would give it (chain_seeds()), so the result is the
# same under every plan: here (chains_here()) under a sequential plan or
# with `here`, or else on the plan's workers in one future per worker,
# each holding consecutive runs of about the same number of tables in all
# (run_groups()), so that many short runs, which balance over any number
# of workers, cost one dispatch per worker. The futures start one after
# the other, the group of most tables first, and are collected in order,
# each waited for on its connection rather than polled for, since they
# end at about the same time. The session's generator is left where
# future_lapply() would leave it.
run_in_groups <- function(run_sizes, f, here, ...) {
  count <- length(run_sizes)
  if (here) return(chains_here(count, f, ...))
  seeds <- chain_seeds(count)
  after <- seeds$after
  on.exit(set_session_seed(after))
  args <- list(...)
  groups <- run_groups(run_sizes, future::nbrOfWorkers())
  futures <- vector("list", length(groups))
  for (g in order(-vapply(groups, function(runs) sum(as.double(run_sizes[runs])), 1)))
    futures[[g]] <- launch_group(groups[[g]], seeds$streams[groups[[g]]], f, args)
  # a worker without the package (a cluster started without this
  # session's library) fails as it reads its job
  out <- tryCatch(lapply(futures, future::value), packageNotFoundError = function(e)
    fail(paste0("the workers of the future plan cannot load the package \"%s\" that the runs ",
                "need: install it where they run, or start them with this session's library ",
                "(e.g. parallelly::makeClusterPSOCK(..., rscript_libs = .libPaths()))"),
         e$package, class = "quorvex_plan_error", fields = list(package = e$package)))
  unlist(out, recursive = FALSE, use.names = FALSE)
}

# The future of one group of run_in_groups(). Its whole job is written
# into the future's expression as values, with no globals: future sends a
# global in a call of its own that waits for the worker's answer (and
# first measures its size, walking the whole object), while the
# expression goes in the one message that starts the future. The worker
# loads the package as it reads the job's functions, which are the
# package's own (`f` is looked up in the worker's namespace by name).
launch_group <- function(runs, streams, f, args) {
  expr <- bquote(.(group_in_worker)(.(runs), .(streams), .(f), .(args)))
  future::future(expr, substitute = FALSE, globals = FALSE, packages = character(),
                 seed = FALSE, label = "quorvex-runs")
}

# The runs of one future of run_in_groups(), run `runs[k]` on stream
# `streams[[k]]`; the worker's own generator is put back afterwards, so
# the future draws nothing from it.
group_in_worker <- function(runs, streams, f, args) {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(set_session_seed(old))
  lapply(seq_along(runs), function(k) {
    assign(".Random.seed", streams[[k]], envir = globalenv())
    do.call(f, c(list(runs[[k]]), args))
  })
}

# The runs of `sizes` cut into at most `workers` groups of consecutive
# runs, each about the same number of tables: run i goes to the group in
# whose share of the tables its middle falls. Returns the run numbers of
# each group, empty groups left out.
run_groups <- function(sizes, workers) {
  workers <- min(length(sizes), if (is.finite(workers)) max(1, workers) else length(sizes))
  total <- sum(as.double(sizes))
  middle <- cumsum(as.double(sizes)) - sizes / 2
  group <- pmin(workers, floor(middle / (total / workers)) + 1)
  unname(split(seq_along(sizes), group))
}

parallel_threshold <- function() {
  no_delay <- any(grepl("no-delay", getOption("socketOptions", ""), fixed = TRUE))
  p <- getOption("quorvex.parallel_proposals",
                 parallel_proposals[[if (no_delay) "no_delay" else "plain"]])
  if (!is.numeric(p) || length(p) != 1 || is.na(p) || p < 0)
    fail("option 'quorvex.parallel_proposals' must be one number >= 0")
  p
}

# Whether chains would run in this process one after the other. Without
# the future namespace loaded no plan has been set in this session; a plan
# may still be named for future to pick up when it loads.
plan_is_sequential <- function() {
  if (!isNamespaceLoaded("future"))
    return(is.null(getOption("future.plan")) && !nzchar(Sys.getenv("R_FUTURE_PLAN")))
  inherits(future::plan("next"), "sequential")
}

# The chains in this process, chain i with the generator state that
# future_lapply(future.seed = TRUE) gives element i; afterwards the
# session's generator is where future_lapply() leaves it.
chains_here <- function(count, f, ...) {
  seeds <- chain_seeds(count)
  after <- seeds$after
  on.exit(set_session_seed(after))
  lapply(seq_len(count), function(i) {
    assign(".Random.seed", seeds$streams[[i]], envir = globalenv())
    f(i, ...)
  })
}

# The streams future.apply draws from the session's seed for `count`
# elements (future.seed = TRUE): an L'Ecuyer-CMRG seed made from the
# session's state (the state itself when it is one already), stream i the
# first substream of its i-th stream; the session's generator is then
# advanced by two calls of sample.int(1), as future_lapply() advances it,
# the state returned as `after`.
chain_seeds <- function(count) {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  seed <- if (is_lecyer_seed(old)) old else {
    # a generator of another kind is switched to L'Ecuyer-CMRG, which
    # seeds it from the old one, and the old state put back (with no
    # state yet, the kind stays switched, as future.apply leaves it)
    RNGkind("L'Ecuyer-CMRG")
    s <- get(".Random.seed", envir = globalenv())
    set_session_seed(old)
    s
  }
  # once when the streams are made, once more before the futures run
  sample.int(1L, 1L)
  sample.int(1L, 1L)
  after <- get(".Random.seed", envir = globalenv())
  streams <- vector("list", count)
  for (i in seq_len(count)) {
    streams[[i]] <- parallel::nextRNGSubStream(seed)
    seed <- parallel::nextRNGStream(seed)
  }
  list(streams = streams, after = after)
}

is_lecyer_seed <- function(seed)
  is.numeric(seed) && length(seed) == 7L && all(is.finite(seed)) && seed[1] %% 10000L == 407L

set_session_seed <- function(seed) {
  if (is.null(seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", seed, envir = globalenv())
  }
}
