# Markov bases: the built-in ones against 4ti2's, and how 4ti2 is found,
# run, read back and cached.

# Every table reachable from `x` by the moves with either sign, one per
# column.
reachable <- function(x, moves) {
  moves <- cbind(moves, -moves)
  seen <- list(as.integer(x))
  keys <- paste(as.integer(x), collapse = " ")
  frontier <- 1
  while (length(frontier)) {
    next_frontier <- integer(0)
    for (i in frontier) {
      y <- seen[[i]] + moves
      y <- y[, colSums(y < 0) == 0, drop = FALSE]
      k <- apply(y, 2, paste, collapse = " ")
      new <- !duplicated(k) & !k %in% keys
      for (j in which(new)) {
        seen[[length(seen) + 1]] <- y[, j]
        next_frontier <- c(next_frontier, length(seen))
      }
      keys <- c(keys, k[new])
    }
    frontier <- next_frontier
  }
  sort(keys)
}

test_that("built-in bases of decomposable models connect every table with the margins", {
  models <- list(
    "chain" = list(array(c(1, 0, 2, 1, 0, 1, 1, 0, 0, 1, 2, 0, 1, 0, 0, 1), c(2, 2, 2, 2)),
                   list(c(1, 2), c(2, 3), c(3, 4))),
    "star" = list(array(c(1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0), c(2, 2, 3, 2)),
                  list(c(1, 2), c(1, 3), c(1, 4))),
    "conditional independence" = list(array(c(2, 1, 1, 1, 1, 0, 0, 2, 1, 1, 1, 0), c(2, 3, 2)),
                                      list(c(1, 3), c(2, 3))),
    # factors in no margin: the third uniform given the first two, and
    # within the independence of the first and the third
    "uniform factor" = list(array(c(1, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1), c(2, 2, 3)), list(c(1, 2))),
    "uniform factor beside independence" = list(array(c(1, 0, 2, 1, 0, 1, 1, 1), c(2, 2, 2)), list(1, 3))
  )
  for (nm in names(models)) {
    x <- models[[nm]][[1]]
    fiber <- enumerate_fiber(x, models[[nm]][[2]])
    b <- markov_basis(x, models[[nm]][[2]])
    expect_gt(ncol(fiber), 20)
    expect_identical(reachable(x, b), sort(apply(fiber, 2, paste, collapse = " ")), label = nm)
  }
})

test_that("built-in bases are 4ti2's minimal bases where that is unique", {
  skip_if_no_markov()
  models <- list(
    "two-way independence" = list(c(3, 4), list(1, 2)),
    "conditional independence" = list(c(2, 3, 2), list(c(1, 3), c(2, 3))),
    "groups of factors" = list(c(2, 2, 3), list(c(1, 2), 3)),
    "two strata" = list(c(2, 3, 2, 2), list(c(1, 3, 4), c(2, 3, 4))),
    "chain" = list(c(2, 3, 2, 2), list(c(1, 2), c(2, 3), c(3, 4)))
  )
  for (nm in names(models)) {
    d <- models[[nm]][[1]]
    margins <- models[[nm]][[2]]
    built <- markov_basis(d, margins)
    expect_identical(attr(built, "source"), "built-in", label = nm)
    A <- config_matrix(d, margins)
    reference <- quiet(quorvex:::run_markov(unname(A), nm))
    expect_true(same_moves(built, reference), label = nm)
  }
})

test_that("other models come from 4ti2, checked and cached", {
  skip_if_no_markov()
  clear_basis_cache()
  no3 <- list(c(1, 2), c(1, 3), c(2, 3))
  b <- quiet(markov_basis(c(3, 3, 2), no3))
  expect_identical(attr(b, "source"), "4ti2")
  expect_true(all(config_matrix(c(3, 3, 2), no3) %*% b == 0))
  # the 2 x 2 x K basis: the degree-four moves between two strata
  expect_identical(ncol(quiet(markov_basis(c(2, 2, 3), no3))), 3L)
  # cached by dimensions and margins, whatever their order
  cache <- get("basis_cache", asNamespace("quorvex"))
  expect_length(ls(cache), 2)
  # rows named after the cells
  expect_identical(rownames(quiet(markov_basis(UCBAdmissions, no3)))[1], "Admitted:Male:A")
  expect_identical(markov_basis(c(3, 3, 2), list(c(3, 2), c(1, 3), c(2, 1))), b)
  expect_length(ls(cache), 3)
})

# A stand-in for 4ti2's markov: a shell script that runs `body` with the
# project path as $2, after writing its working directory and the project
# path to `log`.
fake_markov <- function(body, log) {
  path <- tempfile("fake-markov-")
  writeLines(c("#!/bin/sh", sprintf("pwd >> '%s'; echo \"$2\" >> '%s'", log, log), body), path)
  Sys.chmod(path, "755")
  path
}

test_that("4ti2 runs in a temporary directory that is removed afterwards", {
  skip_on_os("windows")
  clear_basis_cache()
  on.exit(clear_basis_cache(), add = TRUE)
  log <- tempfile()
  mar <- "printf '1 8\\n1 -1 -1 1 -1 1 1 -1\\n' > \"$2.mar\""
  prog <- fake_markov(mar, log)
  old <- options(quorvex.markov = prog)
  on.exit(options(old), add = TRUE)
  wd <- tempfile("wd-")
  dir.create(wd)
  owd <- setwd(wd)
  on.exit(setwd(owd), add = TRUE)
  no3 <- list(c(1, 2), c(1, 3), c(2, 3))
  b <- quiet(markov_basis(c(2, 2, 2), no3))
  expect_identical(unname(b[, 1]), c(1L, -1L, -1L, 1L, -1L, 1L, 1L, -1L))
  seen <- readLines(log)
  expect_length(seen, 2)
  # the project is named relative to the child's own directory
  expect_identical(seen[2], "model")
  expect_match(basename(seen[1]), "^quorvex-4ti2-")
  expect_false(dir.exists(seen[1]))
  expect_identical(normalizePath(getwd()), normalizePath(wd))
  expect_identical(list.files(wd), character(0))
  # the second call is answered from the cache
  markov_basis(c(2, 2, 2), no3)
  expect_length(readLines(log), 2)
})

test_that("a missing, failing or garbled 4ti2 is an error that says what to do", {
  skip_on_os("windows")
  clear_basis_cache()
  on.exit(clear_basis_cache(), add = TRUE)
  no3 <- list(c(1, 2), c(1, 3), c(2, 3))
  log <- tempfile()
  with_program <- function(prog, code) {
    old <- options(quorvex.markov = prog)
    on.exit(options(old))
    clear_basis_cache()
    code
  }
  expect_r_error(with_program("/nonexistent/markov", markov_basis(c(2, 2, 2), no3)),
                 "option 'quorvex.markov' is \"/nonexistent/markov\", which is not a program that can be run")
  expect_r_error(with_program(c("a", "b"), markov_basis(c(2, 2, 2), no3)),
                 "option 'quorvex.markov' must be the path of 4ti2's markov program")
  cases <- list(
    list("echo 'out of memory' >&2; exit 3", "4ti2's markov \\(.*\\) failed on the model \\[1 2\\]\\[1 3\\]\\[2 3\\] \\(exit status 3, memory (limited to 2.1 GB|not limited)\\): out of memory"),
    list("printf '1 8\\n1 -1 -1 x\\n' > \"$2.mar\"", "wrote output that is not a matrix of moves with 8 columns"),
    list("printf '1 7\\n1 -1 -1 1 -1 1 1\\n' > \"$2.mar\"", "wrote output that is not a matrix of moves with 8 columns"),
    list("printf '1 8\\n1 -1 0 0 -1 1 0 0\\n' > \"$2.mar\"",
         "move 1 of the basis 4ti2 wrote does not keep the margins of the model \\[1 2\\]\\[1 3\\]\\[2 3\\]")
  )
  for (case in cases) {
    prog <- fake_markov(case[[1]], log)
    cnd <- with_program(prog, condition_of(markov_basis(c(2, 2, 2), no3)))
    expect_s3_class(cnd, "quorvex_error")
    expect_match(conditionMessage(cnd), case[[2]])
  }
  # nothing on the PATH and no option
  empty <- tempfile("path-")
  dir.create(empty)
  old_path <- Sys.getenv("PATH")
  Sys.setenv(PATH = empty)
  on.exit(Sys.setenv(PATH = old_path), add = TRUE)
  cnd <- with_program(NULL, condition_of(exact_gof_test(UCBAdmissions, margins = no3,
                                                        basis = "markov")))
  # with the default basis the lattice walk takes over
  set.seed(1)
  auto <- suppressWarnings(with_program(NULL, exact_gof_test(UCBAdmissions, margins = no3, B = 200)))
  Sys.setenv(PATH = old_path)
  expect_identical(auto$basis, "lattice")
  expect_identical(conditionMessage(cnd), paste0(
    "the model [Admit Gender][Admit Dept][Gender Dept] has no built-in Markov basis, and 4ti2's markov ",
    "program, which computes one, was not found: install 4ti2 (Debian and Ubuntu: apt-get install 4ti2), ",
    "put its 'markov' on the PATH or set options(quorvex.markov = \"/path/to/markov\"), or give 'moves' yourself"))
})
