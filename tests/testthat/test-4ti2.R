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

# A process that runs (a killed one whose parent died can linger unreaped
# as a zombie where no init reaps orphans)
alive <- function(pid) {
  stat <- sprintf("/proc/%d/stat", as.integer(pid))
  if (file.exists(stat))
    return(!grepl("^[0-9]+ \\(.*\\) [ZX]", readLines(stat, n = 1, warn = FALSE)))
  isTRUE(tools::pskill(pid, 0L))
}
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

test_that("a run of 4ti2 leaves R's random stream as it was, so a first walk repeats", {
  skip_on_os("windows")
  local_generator_state()
  prog <- fake_4ti2(basis222, tempfile())
  for (px in c(TRUE, FALSE)) {
    set.seed(5)
    before <- .Random.seed
    with_4ti2(list(quorvex.markov = prog, quorvex.processx = px),
              suppressMessages(markov_basis(c(2, 2, 2), no3)))
    expect_identical(.Random.seed, before, info = paste("processx", px))
  }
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
  # with processx and without, the call ends as an interrupt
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
    expect_identical(out$got, "interrupted")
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
  lines <- readLines(files)
  lines[9] <- sub("^1 -1", "-1 1", lines[9])
  writeLines(lines, files)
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

# 2 x 2 x 3 with its middle layer empty: six tables share its margins
# (between the first and last layers), but no move of the lattice basis
# (adjacent layers) leaves it, so a walk on that basis alone is stuck.
stuck223 <- array(c(5, 0, 0, 5, 0, 0, 0, 0, 0, 5, 5, 0), c(2, 2, 3))
lattice223 <- "printf '2 12\\n1 -1 -1 1 -1 1 1 -1 0 0 0 0\\n0 0 0 0 1 -1 -1 1 -1 1 1 -1\\n' > \"$2.mar\""

test_that("a basis from a program is checked for what can be checked cheaply", {
  skip_on_os("windows")
  log <- tempfile()
  cases <- list(
    zero = list("printf '2 8\\n1 -1 -1 1 -1 1 1 -1\\n0 0 0 0 0 0 0 0\\n' > \"$2.mar\"",
                "move 2 of the basis 4ti2 wrote is all zeros", list()),
    multiple = list("printf '1 8\\n1000 -1000 -1000 1000 -1000 1000 1000 -1000\\n' > \"$2.mar\"",
                    "move 1 of the basis 4ti2 wrote is 1000 times a move of smaller entries", list()),
    # a basis may take 64 bytes: two moves of 8 cells
    count = list("printf '3 8\\n1 -1 -1 1 -1 1 1 -1\\n1 -1 -1 1 -1 1 1 -1\\n1 -1 -1 1 -1 1 1 -1\\n' > \"$2.mar\"",
                 "it holds 3 moves, more than the 2 options\\(quorvex.basis_limit\\) allows",
                 list(quorvex.basis_limit = 64)),
    file = list(paste(basis222, "; head -c 100000 /dev/zero | tr '\\\\0' ' ' >> \"$2.mar\""),
                "its file takes 100 kB, more than a basis of at most 2 moves",
                list(quorvex.basis_limit = 64)),
    status = list(paste(basis222, "; exit 1"),
                  "failed on the model \\[1 2\\]\\[1 3\\]\\[2 3\\] \\(exit status 1", list()))
  for (nm in names(cases)) {
    prog <- fake_4ti2(cases[[nm]][[1]], log)
    cnd <- with_4ti2(c(list(quorvex.markov = prog), cases[[nm]][[3]]),
                     condition_of(suppressMessages(markov_basis(c(2, 2, 2), no3))))
    expect_s3_class(cnd, "quorvex_error")
    expect_match(conditionMessage(cnd), cases[[nm]][[2]], label = nm)
  }
  # under basis = "auto" any failure of the program hands the test to the
  # lattice walk, and says so
  prog <- fake_4ti2(cases$status[[1]], log)
  msg <- character(0)
  set.seed(1)
  res <- with_4ti2(list(quorvex.markov = prog), withCallingHandlers(
    suppressWarnings(exact_gof_test(stuck223, margins = no3, method = "walk", B = 200)),
    quorvex_message = function(m) {
      msg <<- c(msg, conditionMessage(m))
      invokeRestart("muffleMessage")
    }))
  expect_identical(res$basis, "lattice")
  expect_true(any(grepl("exit status 1.*; the lattice walk is used instead", msg)))
})

test_that("the stuck walk's warning never rests on a basis alone", {
  skip_on_os("windows")
  # a lattice basis keeps the margins, is primitive and of full rank: it
  # passes every check of a basis, from a program or from the cache
  log <- tempfile()
  prog <- fake_4ti2(lattice223, log)
  cache <- tempfile("cache-")
  walk <- function() {
    set.seed(1)
    suppressMessages(exact_gof_test(stuck223, margins = no3, method = "walk", basis = "markov",
                                    B = 200))
  }
  expect_warning(res <- with_4ti2(list(quorvex.markov = prog, quorvex.cache = TRUE), walk(), cache),
                 "no chain of the walk left its first table", class = "quorvex_stuck_warning")
  expect_identical(res$p.value, 1)
  expect_warning(with_4ti2(list(quorvex.markov = prog, quorvex.cache = TRUE), walk(), cache),
                 "no chain of the walk left its first table", class = "quorvex_stuck_warning")
  expect_identical(nrow(runs_of(log)), 1L)
  # a table that is alone with its margins is still told apart by its count
  alone <- array(c(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), c(2, 2, 3))
  expect_silent(with_4ti2(list(quorvex.markov = prog), suppressMessages(
    exact_gof_test(alone, margins = no3, method = "walk", basis = "markov", B = 200))))
})

test_that("a cache file is read as plain data, whole and unchanged, or not at all", {
  skip_on_os("windows")
  log <- tempfile()
  prog <- fake_4ti2(basis222, log)
  cache <- tempfile("cache-")
  basis <- function() with_4ti2(list(quorvex.markov = prog, quorvex.cache = TRUE),
                                suppressMessages(markov_basis(c(2, 2, 2), no3)), cache)
  basis()
  file <- list.files(cache, recursive = TRUE, full.names = TRUE)
  written <- readLines(file)
  ran <- tempfile("ran-")
  # a file whose moves were changed, with or without their digest made
  # anew, and a serialized environment whose field is a promise
  promise <- function(path) {
    e <- new.env()
    delayedAssign("moves", {
      file.create(ran)
      matrix(1L)
    }, assign.env = e)
    saveRDS(e, path)
  }
  multiple <- function(path) {
    lines <- written
    lines[9] <- "1000 -1000 -1000 1000 -1000 1000 1000 -1000"
    lines[8] <- paste("digest", quorvex:::text_digest(lines[9]))
    writeLines(lines, path)
  }
  tampered <- function(path) {
    lines <- written
    lines[9] <- "2 -2 -2 2 -2 2 2 -2"
    writeLines(lines, path)
  }
  for (write in list(promise, multiple, tampered)) {
    write(file)
    expect_identical(nrow(with_4ti2(list(quorvex.cache = TRUE), markov_cache(), cache)),
                     as.integer(!identical(write, promise)))
    expect_warning(b <- basis(), "did not hold a Markov basis of the model", class = "quorvex_cache_warning")
    expect_identical(unname(b[, 1]), c(1L, -1L, -1L, 1L, -1L, 1L, 1L, -1L))
    # written anew; its time of writing aside, as before
    expect_identical(readLines(file)[-6], written[-6])
    expect_false(file.exists(ran))
  }
  expect_identical(nrow(runs_of(log)), 4L)
})

test_that("4ti2's memory is bounded, and a run that would need too much is refused up front", {
  skip_on_os("windows")
  skip_if_sanitized()
  log <- tempfile()
  # the fake reports the limit it runs under
  prog <- fake_4ti2("echo \"limit $(ulimit -v)\" >&2; exit 1", log)
  for (px in c(TRUE, FALSE)) {
    cnd <- with_4ti2(list(quorvex.markov = prog, quorvex.processx = px, quorvex.markov_memory = 1e8),
                     condition_of(suppressMessages(markov_basis(c(2, 2, 2), no3))))
    expect_match(conditionMessage(cnd), "memory limited to 100 MB\\): limit 97657$")
  }
  # 4ti2 takes at least 600 bytes per square cell: 2^12 cells with their
  # eleven-way margins (one degree of freedom) would take 10 GB
  m11 <- utils::combn(12, 11, simplify = FALSE)
  cnd <- with_4ti2(list(quorvex.markov = prog), condition_of(markov_basis(rep(2, 12), m11)))
  expect_s3_class(cnd, "quorvex_4ti2_size_error")
  expect_match(conditionMessage(cnd), paste0(
    "4ti2's markov would take at least 10.1 GB for the model .* of a 2 x 2 .* table, more than ",
    "options\\(quorvex.markov_memory\\) allows \\(2.1 GB\\)"))
  expect_identical(nrow(runs_of(log)), 2L)
  expect_identical(quorvex:::markov_memory_estimate(2^12), 600 * 2^24)
  for (bad in list(0, NA, "1e9", c(1, 2)))
    expect_r_error(with_4ti2(list(quorvex.markov = prog, quorvex.markov_memory = bad),
                             markov_basis(c(2, 2, 2), no3)),
                   "option 'quorvex.markov_memory' must be one positive number of bytes (Inf for no limit)")
})

test_that("a child that ignores TERM is killed at the limit, with its children", {
  skip_on_os("windows")
  log <- tempfile()
  kids <- tempfile()
  prog <- fake_4ti2(sprintf("trap '' TERM; sleep 30 & echo $! >> '%s'; sleep 30", kids), log)
  for (px in c(TRUE, FALSE)) {
    t0 <- proc.time()[[3]]
    cnd <- with_4ti2(list(quorvex.markov = prog, quorvex.processx = px, quorvex.markov_timeout = 0.5),
                     condition_of(suppressMessages(markov_basis(c(2, 2, 2), no3))))
    expect_s3_class(cnd, "quorvex_timeout_error")
    expect_lt(proc.time()[[3]] - t0, 4)
  }
  Sys.sleep(0.2)
  expect_false(any(vapply(c(runs_of(log)$pid, as.integer(readLines(kids))), alive, TRUE)))
})

test_that("ending a child at its limit ends no other process, whatever the seed", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  local_generator_state()
  prog <- fake_4ti2("exec sleep 30", tempfile())
  # a process started from the same random stream in the same second, as
  # another R session on the same seed would start one
  set.seed(1)
  seed <- .Random.seed
  Sys.sleep(1.05 - as.numeric(Sys.time()) %% 1)
  bystander <- processx::process$new("sleep", "30")
  on.exit(bystander$kill(), add = TRUE)
  assign(".Random.seed", seed, envir = globalenv())
  cnd <- with_4ti2(list(quorvex.markov = prog, quorvex.processx = TRUE, quorvex.markov_timeout = 0.5),
                   condition_of(suppressMessages(markov_basis(c(2, 2, 2), no3))))
  expect_s3_class(cnd, "quorvex_timeout_error")
  expect_identical(.Random.seed, seed)
  Sys.sleep(0.1)
  expect_true(bystander$is_alive())
})

test_that("a child's long output is read only at its tail", {
  skip_on_os("windows")
  log <- tempfile()
  prog <- fake_4ti2("yes 'a line of chatter' | head -n 200000 >&2; echo 'the last words' >&2; exit 2", log)
  cnd <- with_4ti2(list(quorvex.markov = prog), condition_of(suppressMessages(markov_basis(c(2, 2, 2), no3))))
  expect_match(conditionMessage(cnd), "a line of chatter a line of chatter the last words$")
  expect_lt(nchar(conditionMessage(cnd)), 1000)
})

test_that("a run of 4ti2 leaves R's random stream as it was", {
  skip_on_os("windows")
  log <- tempfile()
  prog <- fake_4ti2(basis222, log)
  x <- array(c(3, 1, 2, 4, 1, 3, 5, 2), c(2, 2, 2))
  for (px in c(TRUE, FALSE)) {
    with_4ti2(list(quorvex.markov = prog, quorvex.processx = px), {
      seeded <- function() {
        set.seed(11)
        suppressMessages(exact_gof_test(x, margins = no3, method = "walk", basis = "markov", B = 500))
      }
      cold <- seeded()
      warm <- seeded()
      expect_identical(warm$p.value, cold$p.value)
      expect_identical(warm$statistic, cold$statistic)
    })
  }
  expect_identical(nrow(runs_of(log)), 2L)
  # with no stream yet, none is made
  out <- in_child(function() {
    options(quorvex.markov = prog)
    suppressMessages(markov_basis(c(2, 2, 2), list(c(1, 2), c(1, 3), c(2, 3))))
    exists(".Random.seed", envir = globalenv())
  })
  expect_false(out)
})

test_that("the cache keys hold the table's shape and any length of model", {
  skip_if_no_markov()
  with_4ti2(list(), suppressMessages({
    # two tables of 12 cells with the same margins by number
    for (d in list(c(2, 2, 3), c(2, 3, 2), c(3, 2, 2))) {
      b <- markov_basis(d, no3)
      expect_true(all(config_matrix(d, no3) %*% b == 0), label = paste(d, collapse = " x "))
    }
  }))
  # a key far past the 10,000 bytes of a name in an environment
  log <- tempfile()
  prog <- fake_4ti2(basis222, log)
  A <- unname(config_matrix(c(2, 2, 2), no3))
  basis <- function() quorvex:::cached_4ti2_basis(
    strrep("a long model ", 2000), function() A, function() 1, function(moves, what) invisible(),
    "long", "a 2 x 2 x 2 table", "long", c(2, 2, 2))
  with_4ti2(list(quorvex.markov = prog, quorvex.cache = TRUE), suppressMessages({
    expect_identical(ncol(basis()), 1L)
    expect_identical(ncol(basis()), 1L)
    expect_identical(nrow(markov_cache()), 2L)
  }))
  expect_identical(nrow(runs_of(log)), 1L)
})

test_that("4ti2 runs from a temporary directory whose path has a space", {
  skip_if_no_markov()
  tmp <- tempfile("a tmp dir ")
  dir.create(tmp)
  old <- Sys.getenv("TMPDIR", unset = NA)
  Sys.setenv(TMPDIR = tmp)
  on.exit(if (is.na(old)) Sys.unsetenv("TMPDIR") else Sys.setenv(TMPDIR = old))
  out <- in_child(function() {
    b <- suppressMessages(markov_basis(c(2, 2, 3), list(c(1, 2), c(1, 3), c(2, 3))))
    list(tmp = tempdir(), moves = ncol(b))
  })
  expect_match(out$tmp, "a tmp dir ", fixed = TRUE)
  expect_identical(out$moves, 3L)
})

test_that("the tests keep off the user's own cache", {
  expect_false(startsWith(quorvex:::cache_dir(), user_cache_dir))
  expect_true(startsWith(quorvex:::cache_dir(), tempdir()))
  out <- in_child(function() quorvex:::cache_dir())
  expect_identical(out, quorvex:::cache_dir())
  # or the directory an option names, where the bases are written
  log <- tempfile()
  prog <- fake_4ti2(basis222, log)
  dir <- tempfile("named-cache-")
  with_4ti2(list(quorvex.markov = prog, quorvex.cache = TRUE, quorvex.cache_dir = dir),
            quiet(markov_basis(c(2, 2, 2), no3)))
  expect_length(list.files(dir, pattern = "^basis-[0-9a-f]{32}\\.txt$"), 1)
  expect_r_error(with_4ti2(list(quorvex.markov = prog, quorvex.cache = TRUE, quorvex.cache_dir = 1),
                           markov_basis(c(2, 2, 2), no3)),
                 "option 'quorvex.cache_dir' must be the path of a directory")
})

# Zombie children of this process, from /proc (NA where there is none).
zombie_children <- function() {
  if (!dir.exists("/proc/self")) return(NA_integer_)
  stat <- vapply(list.files("/proc", pattern = "^[0-9]+$", full.names = TRUE), function(d)
    tryCatch(readLines(file.path(d, "stat"), n = 1, warn = FALSE), error = function(e) ""), "")
  m <- regmatches(stat, regexec("^[0-9]+ \\(.*\\) ([A-Z]) ([0-9]+) ", stat))
  sum(vapply(m, function(f) length(f) == 3 && f[2] == "Z" && f[3] == Sys.getpid(), TRUE))
}

test_that("after a run of 4ti2 the forked workers of a multicore plan are still reaped", {
  skip_on_os("windows")
  skip_if_not(nzchar(Sys.which("setsid")) && dir.exists("/proc/self"))
  prog <- fake_4ti2(basis222, tempfile())
  # in a fresh session: a worker forked before 4ti2 runs, one after it
  zombies <- in_child(function() {
    options(quorvex.markov = prog)
    parallel::mccollect(parallel::mcparallel(1))
    suppressMessages(markov_basis(c(2, 2, 2), no3))
    parallel::mccollect(parallel::mcparallel(2))
    Sys.sleep(0.5)
    zombie_children()
  })
  expect_identical(zombies, 0L)
})
