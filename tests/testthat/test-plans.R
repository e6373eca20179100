# One answer per seed under every plan: the chains give the same result
# under the sequential, multicore and multisession plans; a workspace
# sample() or runif(), which the workers of a parallel plan cannot draw
# through as this session does, makes such a plan an error that says why.

test_that("the same seed gives the same p-value under every plan, with a workspace generator only sequentially", {
  skip_if_not_installed("future")
  x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
  run <- function() {
    set.seed(42)
    # the Metropolis walk, which draws through the workspace's functions
    exact_gof_test(x, B = 400, thin = 2, method = "walk", kernel = "metropolis")
  }
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  plain <- suppressWarnings(run(), classes = "quorvex_mixing_warning")
  # a generator that always proposes move 1: one distinct table per chain
  assign("sample", function(x, size, replace = FALSE, prob = NULL) rep(1L, size),
         envir = globalenv())
  on.exit(rm("sample", envir = globalenv()), add = TRUE)
  w <- character()
  own <- withCallingHandlers(run(), warning = function(c) {
    w <<- c(w, class(c)[1])
    invokeRestart("muffleWarning")
  })
  expect_identical(own$p.value, 1)
  expect_true(all(own$distinct <= 2))
  expect_true("quorvex_generator_warning" %in% w)
  plans <- list(multicore = list("multicore", workers = 2),
                multisession = list("multisession", workers = 2))
  if (!future::supportsMulticore()) plans$multicore <- NULL
  for (nm in names(plans)) {
    do.call(future::plan, plans[[nm]])
    cnd <- suppressWarnings(condition_of(run()), classes = "quorvex_generator_warning")
    expect_s3_class(cnd, "quorvex_plan_error")
    expect_match(conditionMessage(cnd), sprintf(
      "the chains would run under the future plan \"%s\", whose workers cannot draw through the 'sample\\(\\)' of this session.*run the test under future::plan\\(\"sequential\"\\) to use it, or remove it \\(rm\\(sample\\)\\)", nm),
      label = nm)
    rm("sample", envir = globalenv())
    expect_identical(suppressWarnings(run(), classes = "quorvex_mixing_warning")$p.value,
                     plain$p.value, label = nm)
    expect_identical(suppressWarnings(run(), classes = "quorvex_mixing_warning")$sampled,
                     plain$sampled, label = nm)
    assign("sample", function(x, size, replace = FALSE, prob = NULL) rep(1L, size),
           envir = globalenv())
    future::plan("sequential")
  }
})

test_that("runs are cut by B and the cells alone, and grouped evenly in order for any count of workers", {
  sizes <- quorvex:::direct_stream_sizes
  S <- quorvex:::direct_stream_tables
  # up to S tables one run; past it runs of a power of two of tables near
  # 2^20 cells, within 256 and 16384 tables, the last one shorter
  cases <- list(list(B = S, cells = 100, runs = S),
                list(B = 1e5, cells = 100, runs = c(rep(8192, 12), 1696)),
                list(B = S + 1, cells = 9, runs = c(S, 1)),
                list(B = 2e4, cells = 900, runs = c(rep(1024, 19), 544)),
                list(B = 2e4, cells = 6400, runs = c(rep(256, 78), 32)))
  for (cs in cases)
    expect_identical(sizes(cs$B, cs$cells), as.double(cs$runs), label = paste(cs$B, cs$cells))
  groups <- quorvex:::run_groups
  for (workers in c(1, 2, 3, 4, 7, 13, 50, Inf)) {
    runs <- sizes(1e5, 100)
    g <- groups(runs, workers)
    # every run once, in order, in at most `workers` groups
    expect_identical(unlist(g), seq_along(runs), label = workers)
    expect_lte(length(g), min(workers, length(runs)))
    # no group holds more than its share of the tables and one run more
    held <- vapply(g, function(i) sum(runs[i]), numeric(1))
    expect_lte(max(held), 1e5 / length(g) + max(runs), label = workers)
  }
  # four workers share 100,000 tables of 10 x 10 within 6 % of evenly
  held <- vapply(groups(sizes(1e5, 100), 4), function(i) sum(sizes(1e5, 100)[i]), numeric(1))
  expect_lte(max(held) / 25000, 1.06)
  expect_identical(groups(c(5, 5, 5), 1), list(1:3))
})

# A direct test of `B` tables from seed 7: its statistics, keys, p-value
# and where it leaves the session's generator.
direct_run <- function(B) {
  x <- matrix(c(2, 0, 1, 1, 3, 0, 1, 2, 1), 3)  # sparse: the urn
  set.seed(7)
  res <- exact_gof_test(x, B = B, method = "direct")
  list(sampled = res$sampled, keys = res$table_keys, p = res$p.value, after = runif(1))
}

test_that("direct sampling in runs on their own streams gives one answer per seed under every plan", {
  skip_if_not_installed("future")
  S <- quorvex:::direct_stream_tables
  # the grouped runner with a cheap run: several runs a worker, uneven runs
  tables <- c(5, 5, 5, 5, 5, 5, 2)
  # (a function of the global environment: the test's own would carry
  # everything around it to the workers)
  draw <- function(i, tables) list(i, stats::runif(tables[[i]]))
  environment(draw) <- globalenv()
  grouped <- function(here) {
    set.seed(11)
    out <- quorvex:::run_in_groups(tables, draw, here, tables = tables)
    list(out = out, after = runif(1))
  }
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  # the runs go to the workers whatever their length; the workers' sockets
  # answer without delayed acknowledgements
  opt <- options(quorvex.parallel_proposals = 0, socketOptions = "no-delay")
  on.exit(options(opt), add = TRUE)
  plain <- direct_run(2 * S + 5)
  expect_length(plain$sampled, 2 * S + 5)
  # the runs are fixed by B alone: a longer test starts with the same runs
  expect_identical(direct_run(3 * S)$sampled[seq_len(2 * S)], plain$sampled[seq_len(2 * S)])
  # a test of one run draws from the session's generator, as before
  x <- matrix(c(2, 0, 1, 1, 3, 0, 1, 2, 1), 3)
  set.seed(7)
  one <- quorvex:::draw_scored(quorvex:::resolve_model(x, need_moves = FALSE), 100,
                               quorvex:::make_score(quorvex:::resolve_model(x)$expected,
                                                    "pearson", 2 / 3), function(k) NULL)
  expect_identical(direct_run(100)$sampled, one$sampled)
  here <- grouped(TRUE)
  expect_identical(lapply(here$out, `[[`, 1), as.list(seq_along(tables)))
  # a cluster of two local workers started as a remote one would be (they
  # are told where this session's packages are, as multisession's are)
  cl <- parallelly::makeClusterPSOCK(c("localhost", "localhost"), rscript_libs = .libPaths())
  on.exit(parallel::stopCluster(cl), add = TRUE)
  plans <- list(multicore = list("multicore", workers = 2),
                multisession = list("multisession", workers = 3),
                cluster = list("cluster", workers = cl))
  if (!future::supportsMulticore()) plans$multicore <- NULL
  for (nm in names(plans)) {
    do.call(future::plan, plans[[nm]])
    expect_identical(direct_run(2 * S + 5), plain, label = nm)
    expect_identical(grouped(FALSE), here, label = nm)
    # the workers' own generators are left as they were: no future
    # reports random numbers drawn without a seed
    expect_no_warning(grouped(FALSE))
  }
})

test_that("batchtools jobs draw the same tables as this process", {
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("withr")
  S <- quorvex:::direct_stream_tables
  withr::local_options(quorvex.parallel_proposals = 0)
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  plain <- direct_run(2 * S + 5)
  # jobs through batchtools' registry on disk (forked where the platform
  # forks, else each run by a child R that finds this session's packages
  # through R_LIBS); the registries go to a temporary directory and are
  # removed
  withr::local_envvar(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  withr::local_options(future.cache.path = withr::local_tempdir(), future.delete = TRUE)
  if (future::supportsMulticore()) {
    future::plan(future.batchtools::batchtools_multicore, workers = 2)
  } else future::plan(future.batchtools::batchtools_local)
  expect_identical(direct_run(2 * S + 5), plain)
})

test_that("workers started under QUORVEX_CACHE read a basis the session cached instead of running 4ti2", {
  skip_if_not_installed("future")
  skip_if_not_installed("withr")
  skip_on_os("windows")
  # a stand-in for 4ti2's markov that notes every run: the basis of no
  # three-way interaction on 2 x 2 x 2
  log <- tempfile()
  prog <- file.path(withr::local_tempdir(), "markov")
  writeLines(c("#!/bin/sh", sprintf("echo run >> '%s'", log),
               "printf '1 8\\n1 -1 -1 1 -1 1 1 -1\\n' > \"$2.mar\""), prog)
  Sys.chmod(prog, "755")
  no3 <- list(c(1, 2), c(1, 3), c(2, 3))
  runs <- function() if (file.exists(log)) length(readLines(log)) else 0L
  # the options of this session do not reach the workers; the variables do
  withr::local_envvar(QUORVEX_CACHE = "true", QUORVEX_CACHE_DIR = withr::local_tempdir())
  withr::local_options(socketOptions = "no-delay")
  clear_basis_cache()
  on.exit(clear_basis_cache(), add = TRUE)
  old <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old), add = TRUE)
  withr::with_options(list(quorvex.markov = prog),
                      b <- suppressMessages(markov_basis(c(2, 2, 2), no3)))
  expect_identical(runs(), 1L)
  # every worker names the same program, as the session did
  in_worker <- function(prog) {
    options(quorvex.markov = prog)
    read <- 0L
    b <- withCallingHandlers(quorvex::markov_basis(c(2, 2, 2), list(c(1, 2), c(1, 3), c(2, 3))),
                             quorvex_message = function(m) {
                               if (inherits(m, "quorvex_cache_message")) read <<- read + 1L
                               invokeRestart("muffleMessage")
                             })
    list(b = b, read = read, pid = Sys.getpid())
  }
  environment(in_worker) <- globalenv()
  out <- future::value(lapply(1:2, function(i)
    future::future(in_worker(prog), globals = list(in_worker = in_worker, prog = prog))))
  expect_identical(runs(), 1L)
  for (o in out) {
    expect_identical(o$b, b)
    expect_identical(o$read, 1L)
  }
  # a variable that says neither is an error that names it
  withr::local_envvar(QUORVEX_CACHE = "yes")
  expect_r_error(quorvex:::disk_cache_allowed(),
                 "environment variable 'QUORVEX_CACHE' must be \"true\" or \"false\", not \"yes\"")
})

test_that("progress reaches progressr from the chains and runs on workers, with the same tables", {
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  skip_if_not_installed("withr")
  S <- quorvex:::direct_stream_tables
  # the whole amount and the distinct messages of a run's updates
  updates <- function(expr) {
    got <- withr::with_options(list(quorvex.progress = TRUE), progress_updates(expr))
    list(amount = sum(vapply(got, `[[`, 0, "amount")),
         messages = sort(unique(vapply(got, `[[`, "", "message"))))
  }
  x <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3)
  tests <- function() {
    set.seed(5)
    walk <- muffled(exact_gof_test(x, B = 400, method = "walk", thin = 20, burn = 100),
                    "quorvex_mixing_warning")
    list(walk = walk$sampled, direct = exact_gof_test(x, B = 2 * S + 5, method = "direct")$sampled)
  }
  withr::local_options(quorvex.progress = FALSE, quorvex.segment = 2000,
                       quorvex.parallel_proposals = 0, socketOptions = "no-delay")
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  plain <- tests()
  future::plan("multisession", workers = 2)
  set.seed(5)
  walk <- updates(muffled(exact_gof_test(x, B = 400, method = "walk", thin = 20, burn = 100),
                          "quorvex_mixing_warning"))
  expect_identical(walk$amount, 4 * (100 + 100 * 20))
  expect_identical(walk$messages, sprintf("chain %d of 4", 1:4))
  direct <- updates(exact_gof_test(x, B = 2 * S + 5, method = "direct"))
  expect_identical(direct$amount, 2 * S + 5)
  expect_identical(direct$messages, "Drawing tables")
  expect_identical(tests(), plain)
})

test_that("workers that cannot load the package are an error that says how to start them", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  skip_if_not_installed("withr")
  withr::local_options(quorvex.parallel_proposals = 0, socketOptions = "no-delay")
  # a worker whose library path is R's own: this session's library, where
  # the tests installed the package, is not on it
  withr::local_envvar(R_LIBS = "", R_LIBS_USER = "")
  cl <- parallelly::makeClusterPSOCK(1, rscript_libs = .Library)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  has <- parallel::clusterCall(cl, function() nzchar(system.file(package = "quorvex")))[[1]]
  skip_if(has, "quorvex is installed in R's own library")
  old <- future::plan("cluster", workers = cl)
  on.exit(future::plan(old), add = TRUE)
  x <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3)
  for (method in c("direct", "walk")) {
    cnd <- condition_of(exact_gof_test(x, B = 2 * quorvex:::direct_stream_tables + 5,
                                       method = method))
    expect_s3_class(cnd, "quorvex_plan_error")
    expect_identical(cnd$package, "quorvex")
    expect_match(conditionMessage(cnd), "cannot load the package \"quorvex\".*rscript_libs",
                 label = method)
  }
})

test_that("the line walk's moves travel to workers as their nonzero entries and arrive whole", {
  moves <- quorvex::independence_moves(4, 5)
  named <- moves
  dimnames(named) <- list(paste0("c", seq_len(nrow(moves))), NULL)
  dense <- matrix(c(1L, -1L, 2L, 1L, 1L, -3L), 3)
  cases <- list(int = moves, named = named, double = moves * 1, dense = dense)
  for (nm in names(cases)) {
    part <- list(x = 1:3, moves = cases[[nm]], walker = "line")
    sent <- quorvex:::pack_moves(part)
    # a sparse matrix goes as its entries, a dense one whole
    expect_identical(isTRUE(sent$packed), nm != "dense", label = nm)
    expect_identical(quorvex:::unpack_moves(sent), part, label = nm)
  }
  expect_lt(length(serialize(quorvex:::pack_moves(list(moves = moves)), NULL)),
            length(serialize(moves, NULL)) / 2)
  # the Metropolis walk's moves are sparse already
  walk <- list(moves = quorvex:::walk_moves(moves))
  expect_identical(quorvex:::pack_moves(walk), walk)
})
