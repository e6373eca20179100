# The walk driver: segments of bounded size, chains under future plans,
# direct sampling, the p-value and its error, interrupts.

x44 <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)

# The messages of every warning `expr` raises.
warning_texts <- function(expr) {
  texts <- character(0)
  withCallingHandlers(expr, warning = function(w) {
    texts <<- c(texts, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  texts
}

# Replaces the native walk by `fake(current, moves, iter, thin)` for the
# length of the calling frame (`moves` the walk's sparse form).
local_native_walk <- function(fake, envir = parent.frame()) {
  ns <- asNamespace("quorvex")
  saved <- get(".metropolis_sparse", envir = ns)
  unlockBinding(".metropolis_sparse", ns)
  assign(".metropolis_sparse", function(current, starts, rows, changes, iter, thin, symmetric)
    fake(current, list(starts = starts, rows = rows, changes = changes), iter, thin),
    envir = ns)
  withr_defer <- function() {
    assign(".metropolis_sparse", saved, envir = ns)
    lockBinding(".metropolis_sparse", ns)
  }
  do.call(on.exit, list(substitute(f(), list(f = withr_defer)), add = TRUE),
          envir = envir)
}

# A stand-in for the native walk that records the sizes it is asked for
# and leaves the table where it is.
recording_walk <- function() {
  calls <- list()
  fn <- function(current, moves, iter, thin) {
    calls[[length(calls) + 1]] <<- c(iter, thin)
    list(steps = matrix(current, length(current), iter), acceptProb = 0.5)
  }
  list(fn = fn, calls = function() do.call(rbind, calls),
       reset = function() calls <<- list())
}

test_that("a walk in segments is the chain of native walks of those sizes", {
  metropolis <- quorvex:::.metropolis
  moves <- independence_moves(3, 2)
  both <- cbind(moves, -moves)
  start <- c(2L, 0L, 3L, 1L, 4L, 2L)
  # by hand: each native walk starts from the last table of the one before
  by_hand <- function(sizes) {
    current <- start
    tables <- NULL
    for (s in sizes) {
      res <- metropolis(current, both, s[[1]], s[[2]])
      current <- res$steps[, s[[1]]]
      if (length(s) == 3) tables <- cbind(tables, res$steps)
    }
    tables
  }
  cases <- list(
    # segments of 13 proposals and 13 %/% 6 = 2 stored tables of 6 cells
    short_thin = list(iter = 5, thin = 3, burn = 30,
                      sizes = list(list(1, 13), list(1, 13), list(1, 4),
                                   list(2, 3, TRUE), list(2, 3, TRUE), list(1, 3, TRUE))),
    # a thin longer than a segment: its first proposals in segments of their own
    long_thin = list(iter = 2, thin = 30, burn = 0,
                     sizes = list(list(1, 13), list(1, 13), list(1, 4, TRUE),
                                  list(1, 13), list(1, 13), list(1, 4, TRUE)))
  )
  for (nm in names(cases)) with(cases[[nm]], {
    withr_opt <- options(quorvex.segment = 13)
    on.exit(options(withr_opt))
    set.seed(8)
    w <- walk_tables(start, moves, iter = iter, thin = thin, burn = burn)
    options(withr_opt)
    set.seed(8)
    expect_identical(w$tables, by_hand(sizes), label = nm)
  })
  # a walk within one segment is one native call: the default segment is
  # longer than this walk
  set.seed(8)
  w <- walk_tables(start, moves, iter = 40, thin = 5)
  set.seed(8)
  expect_identical(w$tables, metropolis(start, both, 40L, 5L)$steps)
  old <- options(quorvex.segment = 0)
  on.exit(options(old), add = TRUE)
  expect_error(walk_tables(start, moves, 3), "option 'quorvex.segment' must be one whole number")
})

test_that("no native walk is asked for more than a segment, however long the walk", {
  rec <- recording_walk()
  local_native_walk(rec$fn)
  big <- .Machine$integer.max
  w <- walk_tables(x44, independence_moves(4, 4), iter = 3, thin = big, burn = big)
  calls <- rec$calls()
  expect_lte(max(calls[, 2]), 1e6)
  expect_identical(sum(as.double(calls[, 1]) * calls[, 2]), 4 * as.double(big))
  expect_identical(w$accept_prob, 0.5)
  expect_identical(w$tables, matrix(as.integer(x44), 16, 3))
  # the exact test: 2^20 stored tables, 2^12 proposals each, 4 chains
  rec$reset()
  res <- suppressWarnings(exact_gof_test(x44, B = 2^20, thin = 2^12, method = "walk", kernel = "metropolis",
                                         keep_tables = FALSE))
  calls <- rec$calls()
  expect_lte(max(as.double(calls[, 1]) * calls[, 2]), 1e6)
  expect_lte(max(calls[, 1]) * 16, 1e6)
  expect_identical(res$B, as.integer(2^20))
  expect_identical(dim(res$sampled), as.integer(c(2^18, 4)))
})

test_that("a sequential walk test loads no namespace of the future framework", {
  out <- in_child(function() {
    x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
    res <- suppressWarnings(exact_gof_test(x, B = 200, method = "walk"))
    c(res$chains == 4, vapply(c("future", "future.apply", "globals"), isNamespaceLoaded, TRUE))
  })
  expect_identical(out, c(TRUE, future = FALSE, future.apply = FALSE, globals = FALSE))
})

test_that("the same seed gives the same test under every plan", {
  skip_if_not_installed("future")
  y <- array(c(5, 2, 3, 4, 1, 6, 2, 3), c(2, 2, 2))
  fit <- loglin(y, list(c(1, 2), c(1, 3), c(2, 3)), fit = TRUE, print = FALSE)$fit
  move <- c(1, -1, -1, 1, -1, 1, 1, -1)
  run <- function(kind = "Mersenne-Twister") {
    set.seed(17, kind = kind)
    # the session's segment size reaches the workers too
    short <- function() {
      old <- options(quorvex.segment = 7)
      on.exit(options(old))
      exact_gof_test(x44, B = 200, thin = 3, method = "walk")
    }
    suppressWarnings(list(exact_gof_test(x44, B = 2000, thin = 2, method = "walk"),
                          exact_gof_test(y, fit, move, B = 1000, thin = 2, chains = 3),
                          short(), runif(1)))
  }
  old_kind <- RNGkind()
  on.exit(RNGkind(old_kind[[1]], old_kind[[2]], old_kind[[3]]), add = TRUE)
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  # chains this short would otherwise stay in this process under any plan
  old_opt <- options(quorvex.parallel_proposals = 0)
  on.exit(options(old_opt), add = TRUE)
  # under a sequential plan the chains run here, on the streams that
  # future_lapply() gives them elsewhere
  expect_true(quorvex:::plan_is_sequential())
  sequential <- run()
  lecuyer <- run("L'Ecuyer-CMRG")
  expect_false(identical(lecuyer, sequential))
  future::plan("multisession", workers = 2)
  expect_false(quorvex:::plan_is_sequential())
  expect_identical(run(), sequential)
  expect_identical(run("L'Ecuyer-CMRG"), lecuyer)
  if (future::supportsMulticore()) {
    future::plan("multicore", workers = 2)
    expect_identical(run(), sequential)
  }
  # and short chains under a parallel plan run here, with the same result
  options(quorvex.parallel_proposals = Inf)
  expect_identical(run(), sequential)
  future::plan("sequential")
  # the chains differ from one another
  s <- sequential[[1]]$sampled
  expect_false(identical(s[, 1], s[, 2]))
})

test_that("keep_tables = FALSE keeps the statistics and the p-value", {
  run <- function(keep) {
    set.seed(4)
    exact_gof_test(x44, B = 1000, thin = 3, method = "walk", keep_tables = keep)
  }
  kept <- suppressWarnings(run(TRUE))
  dropped <- suppressWarnings(run(FALSE))
  for (el in c("p.value", "std_err", "ess", "rhat", "sampled", "accept_prob", "distinct"))
    expect_identical(dropped[[el]], kept[[el]], label = el)
  expect_true(all(vapply(dropped$walks, function(w) is.null(w$tables), TRUE)))
  expect_error(summary(dropped$walks[[1]]), "kept no tables")
})

test_that("the p-value is (1 + k) / (1 + B), never 0, with a warning when k = 0", {
  far <- matrix(c(40, 0, 0, 40), 2)
  for (method in c("direct", "walk")) {
    set.seed(1)
    # 400 tables of a walk may also fall short of 400 effective ones
    expect_warning(res <- muffled(exact_gof_test(far, B = 400, method = method),
                                  "quorvex_mixing_warning"),
                   "no sampled table reached the observed statistic")
    expect_identical(res$p.value, 1 / 401)
    expect_gt(res$std_err, 0)
  }
  set.seed(2)
  res <- exact_gof_test(x44, B = 999, method = "direct")
  hits <- res$sampled >= res$statistic * (1 - quorvex:::tie_tolerance)
  expect_identical(res$p.value, (1 + sum(hits)) / 1000)
  expect_identical(res$std_err, sqrt(999 * res$p.value * (1 - res$p.value)) / 1000)
})

test_that("direct sampling agrees with chisq.test's simulated p-value", {
  tables <- list(x44, matrix(c(3, 0, 1, 4, 0, 2, 5, 1, 0, 2, 1, 3), 2))
  for (x in tables) {
    set.seed(11)
    res <- exact_gof_test(x, B = 20000, method = "direct")
    expect_identical(res[c("sampler", "chains", "rhat")],
                     list(sampler = "direct", chains = 1L, rhat = NA_real_))
    expect_null(res$walks)
    set.seed(12)
    ref <- suppressWarnings(chisq.test(x, simulate.p.value = TRUE, B = 20000))$p.value
    se <- sqrt(res$std_err^2 + ref * (1 - ref) / 20000)
    expect_lte(abs(res$p.value - ref), 4 * se)
  }
  # direct draws keep both margins and spread over the fiber
  set.seed(3)
  d <- quorvex:::direct_draw(x44, quorvex:::direct_plan(2, list(1, 2)), 50)
  for (k in 1:50) {
    t <- matrix(d[, k], 4)
    expect_equal(c(rowSums(t), colSums(t)), c(rowSums(x44), colSums(x44)))
  }
})

test_that("direct draws within strata keep every stratum's margins", {
  # independence of dimensions 1 and 3 within the levels of dimension 2
  z <- array(c(3, 1, 0, 2, 5, 1, 2, 2, 4, 0, 1, 3), c(2, 3, 2))
  set.seed(5)
  d <- quorvex:::direct_draw(z, quorvex:::direct_plan(3, list(c(1, 2), c(3, 2))), 200)
  for (k in 1:200) {
    t <- array(d[, k], dim(z))
    expect_equal(apply(t, c(1, 2), sum), apply(z, c(1, 2), sum))
    expect_equal(apply(t, c(2, 3), sum), apply(z, c(2, 3), sum))
  }
  # and the law of a stratum is r2dtable's: the mean of one cell
  set.seed(5)
  ref <- sapply(r2dtable(2000, rowSums(z[, 1, ]), colSums(z[, 1, ])), `[`, 1)
  set.seed(6)
  d <- quorvex:::direct_draw(z, quorvex:::direct_plan(3, list(c(1, 2), c(3, 2))), 2000)
  expect_lte(abs(mean(d[1, ]) - mean(ref)), 4 * sd(ref) / sqrt(1000))
})

test_that("chains report R-hat and an effective sample size, and warn when short", {
  set.seed(9)
  res <- exact_gof_test(x44, B = 8000, thin = 10, method = "walk")
  expect_true(is.finite(res$rhat) && res$rhat < 1.05)
  expect_true(res$ess > 400 && res$ess <= 4 * 4000)
  expect_output(print(res), "effective sample size")
  expect_output(print(res), "R-hat")
  set.seed(9)
  texts <- warning_texts(exact_gof_test(x44, B = 40, thin = 1, method = "walk"))
  expect_match(texts, "the p-value rests on about \\d+ effective tables \\(fewer than 400\\): increase 'B'",
               all = FALSE)
})

test_that("a sample() or runif() in the workspace is named in a warning", {
  assign("runif", function(n, ...) stats::runif(n), envir = globalenv())
  on.exit(rm("runif", envir = globalenv()))
  expect_warning(walk_tables(x44, independence_moves(4, 4), 5),
                 "'runif\\(\\)' is defined in the global environment, not R's own")
  expect_match(warning_texts(exact_gof_test(x44, B = 40, method = "walk", kernel = "metropolis")),
               "'runif\\(\\)' is defined in the global environment", all = FALSE)
  # the line walk draws from R's generator itself, whatever the workspace holds
  expect_false(any(grepl("global environment",
                         warning_texts(exact_gof_test(x44, B = 40, method = "walk")))))
})

test_that("a long walk stops on an interrupt and leaves the session sound", {
  skip_on_os("windows")
  out <- in_child(function() {
    x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
    m <- independence_moves(4, 4)
    set.seed(1)
    system(sprintf("(sleep 1; kill -INT %d) >/dev/null 2>&1", Sys.getpid()), wait = FALSE)
    t0 <- proc.time()[[3]]
    got <- tryCatch(walk_tables(x, m, iter = 10, thin = 2e8),
                    interrupt = function(e) "interrupted")
    took <- proc.time()[[3]] - t0
    # the chains of a test run with their own streams: an interrupt in
    # one of them must leave the session's generator kind as it was
    system(sprintf("(sleep 1; kill -INT %d) >/dev/null 2>&1", Sys.getpid()), wait = FALSE)
    t0 <- proc.time()[[3]]
    test_got <- tryCatch(exact_gof_test(x, B = 1e4, thin = 1e5, method = "walk"),
                         interrupt = function(e) "interrupted")
    test_took <- proc.time()[[3]] - t0
    set.seed(2)
    w <- walk_tables(x, m, 5)
    set.seed(2)
    list(got = got, took = took, test_got = test_got, test_took = test_took,
         kind = RNGkind(), again = identical(w, walk_tables(x, m, 5)))
  })
  expect_identical(out$got, "interrupted")
  # the signal comes 1 s in; the walk stops at the end of its segment
  expect_gt(out$took, 0.9)
  expect_lt(out$took, 2.5)
  expect_identical(out$test_got, "interrupted")
  expect_lt(out$test_took, 2.5)
  expect_identical(out$kind, c("Mersenne-Twister", "Inversion", "Rejection"))
  expect_true(out$again)
})

test_that("the walk's moves are held once, sparse, and draw as moves and negations", {
  walk_moves <- quorvex:::walk_moves
  metropolis <- quorvex:::.metropolis
  sparse <- quorvex:::.metropolis_sparse
  # by hand: the changed cells of each column, in cell order
  by_hand <- function(m) {
    at <- which(m != 0, arr.ind = TRUE)
    list(starts = c(0, cumsum(tabulate(at[, 2], ncol(m)))), rows = at[, 1], changes = m[at])
  }
  wide <- matrix(c(1L, -1L), 2, 600001)
  wide[, 7] <- c(-3L, 0L)
  cases <- list(basic = independence_moves(3, 4), scaled = independence_moves(2, 3) * c(2L, -1L, 3L),
                wide = wide, none = matrix(0L, 4, 0), zero_column = cbind(c(1L, -1L, 0L), 0L),
                no_rows = matrix(0L, 0, 2), extremes = cbind(c(.Machine$integer.max, 0L, -.Machine$integer.max)))
  for (nm in names(cases)) {
    m <- cases[[nm]]
    got <- walk_moves(m, TRUE)
    expect_identical(got[c("starts", "rows", "changes")], lapply(by_hand(m), as.integer), label = nm)
    expect_identical(got$count, ncol(m), label = nm)
  }
  expect_error(walk_moves(cbind(c(1L, NA, -1L))), "'moves' has a missing entry in row 2 of column 1")
  # the same draws and tables as the walk along cbind(moves, -moves), or
  # along the moves alone without the negations, from a start with a
  # negative cell too
  m <- independence_moves(3, 3) * rep(c(1L, 2L, -1L), 3)
  for (start in list(c(3L, 0L, 1L, 2L, 5L, 0L, 1L, 1L, 4L), c(-1L, 2L, 1L, 2L, 5L, 0L, 1L, 1L, 4L))) {
    for (symmetric in c(TRUE, FALSE)) {
      used <- walk_moves(m, symmetric)
      set.seed(11)
      want <- metropolis(start, if (symmetric) cbind(m, -m) else m, 30L, 7L)
      set.seed(11)
      got <- sparse(start, used$starts, used$rows, used$changes, 30L, 7L, used$symmetric)
      expect_identical(got, want, label = paste(start[1], symmetric))
    }
  }
})

test_that("the sparse walk refuses moves that do not fit its table", {
  sparse <- quorvex:::.metropolis_sparse
  start <- c(1L, 2L, 3L)
  ok <- list(starts = c(0L, 2L), rows = c(1L, 3L), changes = c(1L, -1L))
  call <- function(...) {
    a <- utils::modifyList(c(list(current = start), ok, list(iter = 2L, thin = 2L, symmetric = 1L)),
                           list(...))
    do.call(sparse, a)
  }
  expect_identical(dim(call()$steps), c(3L, 2L))
  cases <- list(
    list(list(starts = integer(0)), "'starts' is empty"),
    list(list(starts = c(1L, 2L)), "'starts' must begin with 0, but begins with 1"),
    list(list(starts = c(NA, 2L)), "'starts' must begin with 0, but begins with NA"),
    list(list(starts = c(0L, 2L, 1L)), "'starts' decreases at element 3 \\(1 after 2\\)"),
    list(list(starts = c(0L, 1L)), "'starts' ends at 1 but there are 2 changes"),
    list(list(starts = 0L), "'starts' gives no moves but the walk makes 4 proposals"),
    list(list(rows = 1L), "'rows' has 1 elements but 'changes' has 2"),
    list(list(rows = c(1L, 4L)), "'rows' has row 4 in move 1: rows run from 1 to 3"),
    list(list(rows = c(0L, 3L)), "'rows' has row 0 in move 1"),
    list(list(rows = c(NA, 3L)), "'rows' has row NA in move 1"),
    list(list(rows = c(3L, 1L)), "'rows' of move 1 are not ascending \\(1 after 3\\)"),
    list(list(rows = c(2L, 2L)), "'rows' of move 1 are not ascending \\(2 after 2\\)"),
    list(list(changes = c(1L, NA)), "'changes' has a missing change in move 1"),
    list(list(symmetric = 2L), "'symmetric' must be 0 or 1, but is 2"),
    list(list(symmetric = NA_integer_), "'symmetric' must be 0 or 1, but is NA"),
    list(list(current = c(1L, NA, 3L)), "'current' has a missing count in cell 2"),
    list(list(iter = -1L), "'iter' must not be negative")
  )
  for (case in cases) expect_error(do.call(call, case[[1]]), case[[2]])
  # no proposals need no moves
  expect_identical(dim(call(starts = 0L, rows = integer(0), changes = integer(0), iter = 0L)$steps),
                   c(3L, 0L))
})