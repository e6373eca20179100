# 4ti2 as a child process: its messages, its time limit, interrupts, and
# the caches of the bases it computes (keyed by the program, refused when
# wrong, on disk only when allowed).

no3 <- list(c(1, 2), c(1, 3), c(2, 3))
# 4ti2's basis of no three-way interaction on 2 x 2 x 2: one move
basis222 <- "printf '1 8\\n1 -1 -1 1 -1 1 1 -1\\n' > \"$2.mar\""

# A stand-in for a 4ti2 program: a shell script in a directory whose name
# has a space, which appends a line to `log` on every run (its directory,
# then its pid) and then runs `body` with the project path as $2.
fake_4ti2 <- function(body, log) {
  dir <- tempfile("fake 4ti2 ")
  dir.create(dir)
  path <- file.path(dir, "markov")
  writeLines(c("#!/bin/sh", sprintf("echo \"$(pwd) $$\" >> '%s'", log), body), path)
  Sys.chmod(path, "755")
  path
}

# Runs `code` with the options `opts`, a fresh session cache and a disk
# cache directory of its own (`cache`).
with_4ti2 <- function(opts, code, cache = tempfile("cache-")) {
  old <- options(opts)
  old_env <- Sys.getenv("R_USER_CACHE_DIR", unset = NA)
  Sys.setenv(R_USER_CACHE_DIR = cache)
  on.exit({
    options(old)
    if (is.na(old_env)) Sys.unsetenv("R_USER_CACHE_DIR") else Sys.setenv(R_USER_CACHE_DIR = old_env)
    clear_basis_cache()
  })
  clear_basis_cache()
  code
}

alive <- function(pid) isTRUE(tools::pskill(pid, 0L))
runs_of <- function(log) if (file.exists(log)) read.table(log, col.names = c("dir", "pid")) else NULL

test_that("a run of 4ti2 is announced and its result read from its own directory", {
  skip_on_os("windows")
  log <- tempfile()
  prog <- fake_4ti2(basis222, log)
  for (px in c(TRUE, FALSE)) {
    msg <- NULL
    b <- with_4ti2(list(quorvex.markov = prog, quorvex.processx = px),
                   withCallingHandlers(markov_basis(c(2, 2, 2), no3), quorvex_message = function(m) {
                     msg <<- conditionMessage(m)
                     invokeRestart("muffleMessage")
                   }))
    expect_identical(unname(b[, 1]), c(1L, -1L, -1L, 1L, -1L, 1L, 1L, -1L))
    expect_match(msg, "running 4ti2's markov on the model \\[1 2\\]\\[1 3\\]\\[2 3\\] of a 2 x 2 x 2 table; it is stopped after 60 s")
  }
  runs <- runs_of(log)
  expect_identical(nrow(runs), 2L)
  expect_false(any(dir.exists(runs$dir)))
})

test_that("4ti2 is stopped at the time limit, and its directory removed", {
  skip_on_os("windows")
  log <- tempfile()
  prog <- fake_4ti2("exec sleep 30", log)
  for (px in c(TRUE, FALSE)) {
    t0 <- proc.time()[[3]]
    cnd <- with_4ti2(list(quorvex.markov = prog, quorvex.processx = px, quorvex.markov_timeout = 0.5),
                     condition_of(suppressMessages(markov_basis(c(2, 2, 2), no3))))
    took <- proc.time()[[3]] - t0
    expect_s3_class(cnd, "quorvex_timeout_error")
    expect_match(conditionMessage(cnd), paste0(
      "4ti2's markov \\(.*\\) was stopped after 0.5 s without finishing the model \\[1 2\\]\\[1 3\\]\\[2 3\\] ",
      "of a 2 x 2 x 2 table: set a longer limit by options\\(quorvex.markov_timeout = <seconds>\\) ",
      "\\(Inf for none\\), walk without a Markov basis by basis = \"lattice\", or give 'moves' yourself$"))
    # system2() counts whole seconds
    expect_lt(took, if (px) 5 else 10)
  }
  runs <- runs_of(log)
  Sys.sleep(0.2)
  expect_false(any(vapply(runs$pid, alive, TRUE)))
  expect_false(any(dir.exists(runs$dir)))
  for (bad in list(0, -1, NA, "60", c(1, 2)))
    expect_r_error(with_4ti2(list(quorvex.markov = prog, quorvex.markov_timeout = bad),
                             markov_basis(c(2, 2, 2), no3)),
                   "option 'quorvex.markov_timeout' must be one positive number of seconds (Inf for no limit)")
})

test_that("4ti2 itself is stopped at the time limit", {
  skip_if_no_markov()
  with_4ti2(list(quorvex.markov_timeout = 1), {
    t0 <- proc.time()[[3]]
    # no three-way interaction on 4 x 4 x 4 takes 4ti2 far longer
    cnd <- condition_of(suppressMessages(markov_basis(c(4, 4, 4), no3)))
    expect_lt(proc.time()[[3]] - t0, 5)
  })
  expect_s3_class(cnd, "quorvex_timeout_error")
  expect_match(conditionMessage(cnd), "was stopped after 1 s without finishing the model \\[1 2\\]\\[1 3\\]\\[2 3\\] of a 4 x 4 x 4 table")
})

test_that("an interrupt ends 4ti2 at once and removes its directory", {
  skip_on_os("windows")
  # with processx the call ends as an interrupt; R's system2() ends the
  # child too, and the call then fails as a failed run
  for (px in c(TRUE, FALSE)) {
    if (px && !requireNamespace("processx", quietly = TRUE)) next
    log <- tempfile()
    prog <- fake_4ti2("exec sleep 30", log)
    out <- in_child(function() {
      options(quorvex.markov = prog, quorvex.processx = px)
      system(sprintf("(sleep 1; kill -INT %d) >/dev/null 2>&1", Sys.getpid()), wait = FALSE)
      t0 <- proc.time()[[3]]
      got <- tryCatch(suppressMessages(markov_basis(c(2, 2, 2), list(c(1, 2), c(1, 3), c(2, 3)))),
                      interrupt = function(e) "interrupted",
                      quorvex_error = function(e) conditionMessage(e))
      took <- proc.time()[[3]] - t0
      run <- read.table(log)
      Sys.sleep(0.2)
      list(got = got, took = took, dir_left = dir.exists(run[[1]]),
           child_left = isTRUE(tools::pskill(run[[2]], 0L)))
    })
    if (px) expect_identical(out$got, "interrupted") else
      expect_match(out$got, "4ti2's markov \\(.*\\) failed on the model \\[1 2\\]\\[1 3\\]\\[2 3\\]")
    # the signal comes 1 s in
    expect_lt(out$took, 2)
    expect_false(out$dir_left)
    expect_false(out$child_left)
  }
})

test_that("a basis that cannot be right is refused and never cached", {
  skip_on_os("windows")
  log <- tempfile()
  cases <- list(
    empty = list("printf '0 8\\n' > \"$2.mar\"",
                 "the basis 4ti2 wrote holds no moves, but the model \\[1 2\\]\\[1 3\\]\\[2 3\\] leaves 1 degrees of freedom"),
    margin = list("printf '1 8\\n1 -1 0 0 -1 1 0 0\\n' > \"$2.mar\"",
                  "move 1 of the basis 4ti2 wrote does not keep the margins"))
  cache <- tempfile("cache-")
  for (nm in names(cases)) {
    prog <- fake_4ti2(cases[[nm]][[1]], log)
    cnd <- with_4ti2(list(quorvex.markov = prog, quorvex.cache = TRUE),
                     condition_of(suppressMessages(markov_basis(c(2, 2, 2), no3))), cache)
    expect_s3_class(cnd, "quorvex_error")
    expect_match(conditionMessage(cnd), cases[[nm]][[2]], label = nm)
  }
  # a rank short of the degrees of freedom: the same move twice, up to
  # sign, is one move; 2 x 2 x 3 has two degrees of freedom
  prog <- fake_4ti2("printf '2 12\\n1 -1 -1 1 -1 1 1 -1 0 0 0 0\\n-1 1 1 -1 1 -1 -1 1 0 0 0 0\\n' > \"$2.mar\"", log)
  cnd <- with_4ti2(list(quorvex.markov = prog, quorvex.cache = TRUE),
                   condition_of(suppressMessages(markov_basis(c(2, 2, 3), no3))), cache)
  expect_s3_class(cnd, "quorvex_basis_error")
  expect_match(conditionMessage(cnd), "spans 1 of the 2 dimensions")
  expect_false(dir.exists(cache))
  # nothing kept: the same program is asked again, and the next one answers
  bad <- fake_4ti2(cases$margin[[1]], log)
  good <- fake_4ti2(basis222, log)
  b <- with_4ti2(list(quorvex.markov = bad), suppressMessages({
    for (i in 1:2) expect_error(markov_basis(c(2, 2, 2), no3), "does not keep the margins")
    expect_identical(nrow(markov_cache()), 0L)
    options(quorvex.markov = good)
    markov_basis(c(2, 2, 2), no3)
  }))
  expect_identical(ncol(b), 1L)
  expect_identical(nrow(runs_of(log)), 6L)
})

test_that("the cache is keyed by the program and by the model", {
  skip_on_os("windows")
  log_a <- tempfile()
  log_b <- tempfile()
  a <- fake_4ti2(basis222, log_a)
  b <- fake_4ti2(basis222, log_b)
  with_4ti2(list(quorvex.markov = a), suppressMessages({
    markov_basis(c(2, 2, 2), no3)
    markov_basis(c(2, 2, 2), rev(no3))
    expect_identical(nrow(runs_of(log_a)), 1L)
    options(quorvex.markov = b)
    markov_basis(c(2, 2, 2), no3)
    expect_identical(nrow(runs_of(log_b)), 1L)
    # the same path, changed: its hash differs
    cat("# changed\n", file = b, append = TRUE)
    markov_basis(c(2, 2, 2), no3)
    expect_identical(nrow(runs_of(log_b)), 2L)
    expect_identical(nrow(markov_cache()), 3L)
  }))
})

test_that("bases outlive the session on disk only when allowed, checked when read", {
  skip_on_os("windows")
  log <- tempfile()
  prog <- fake_4ti2(basis222, log)
  cache <- tempfile("cache-")
  # not allowed: nothing written
  with_4ti2(list(quorvex.markov = prog), suppressMessages(markov_basis(c(2, 2, 2), no3)), cache)
  expect_false(dir.exists(cache))
  expect_r_error(with_4ti2(list(quorvex.markov = prog, quorvex.cache = "yes"),
                           markov_basis(c(2, 2, 2), no3), cache),
                 "option 'quorvex.cache' must be TRUE or FALSE")
  # allowed: written, and read by another session without running 4ti2
  with_4ti2(list(quorvex.markov = prog, quorvex.cache = TRUE),
            suppressMessages(markov_basis(c(2, 2, 2), no3)), cache)
  files <- list.files(cache, recursive = TRUE, full.names = TRUE)
  expect_length(files, 1)
  old_env <- Sys.getenv("R_USER_CACHE_DIR")
  Sys.setenv(R_USER_CACHE_DIR = cache)
  out <- in_child(function() {
    options(quorvex.markov = prog, quorvex.cache = TRUE)
    msg <- character(0)
    b <- withCallingHandlers(markov_basis(c(2, 2, 2), no3), quorvex_message = function(m) {
      msg <<- c(msg, class(m)[1], conditionMessage(m))
      invokeRestart("muffleMessage")
    })
    list(b = b, msg = msg, listed = markov_cache())
  })
  Sys.setenv(R_USER_CACHE_DIR = old_env)
  expect_identical(nrow(runs_of(log)), 2L)
  expect_identical(unname(out$b[, 1]), c(1L, -1L, -1L, 1L, -1L, 1L, 1L, -1L))
  expect_identical(out$msg[1], "quorvex_cache_message")
  expect_match(out$msg[2], "using the Markov basis of the model \\[1 2\\]\\[1 3\\]\\[2 3\\] of a 2 x 2 x 2 table that 4ti2 computed before")
  expect_identical(out$listed$where, c("session", "disk"))
  expect_identical(out$listed$moves, c(1L, 1L))
  # a file that is no basis of the model is removed, with a warning, and
  # the basis computed again
  entry <- readRDS(files)
  entry$moves[1:2, 1] <- entry$moves[2:1, 1]
  saveRDS(entry, files)
  expect_warning(b <- with_4ti2(list(quorvex.markov = prog, quorvex.cache = TRUE),
                                suppressMessages(markov_basis(c(2, 2, 2), no3)), cache),
                 "did not hold a Markov basis of the model \\[1 2\\]\\[1 3\\]\\[2 3\\] and was removed",
                 class = "quorvex_cache_warning")
  expect_identical(nrow(runs_of(log)), 3L)
  expect_identical(unname(b[, 1]), c(1L, -1L, -1L, 1L, -1L, 1L, 1L, -1L))
  # clearing removes the session's and the disk's, and the directory
  with_4ti2(list(quorvex.markov = prog, quorvex.cache = TRUE), {
    suppressMessages(markov_basis(c(2, 2, 2), no3))
    expect_identical(markov_cache()$where, c("session", "disk"))
    expect_identical(markov_cache_clear(), 2L)
    expect_identical(nrow(markov_cache()), 0L)
  }, cache)
  expect_false(dir.exists(dirname(files)))
})
