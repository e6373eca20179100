# The call frame, as a statistic entry point shows it: conversions,
# failures as R conditions, and the random-number scope.

x2s <- quorvex:::.x2s
crs <- quorvex:::.crs

refused <- list(
  # label, call, first class, message
  list("plain vector as tables", quote(x2s(c(1, 2), 1)),
       "Rcpp::not_a_matrix", "not a matrix"),
  list("three-entry dim", quote(x2s(array(1, c(1, 1, 1)), 1)),
       "Rcpp::not_a_matrix", "not a matrix"),
  list("character matrix: storage before shape", quote(x2s(matrix("a", 1, 1), 1)),
       "Rcpp::not_compatible", "not compatible with requested type"),
  list("list as tables", quote(x2s(list(1), 1)),
       "Rcpp::not_compatible", "not compatible with requested type"),
  list("NULL expected", quote(x2s(diag(2), NULL)),
       "Rcpp::not_compatible", "not compatible with requested type"),
  list("function as expected", quote(x2s(diag(2), sum)),
       "Rcpp::not_compatible", "not compatible with requested type"),
  list("lambda of length 0", quote(crs(diag(2), c(1, 1), numeric())),
       "Rcpp::not_compatible", "expecting a single value"),
  list("lambda of length 2", quote(crs(diag(2), c(1, 1), c(1, 2))),
       "Rcpp::not_compatible", "expecting a single value"),
  list("character lambda", quote(crs(diag(2), c(1, 1), "a")),
       "Rcpp::not_compatible", "not compatible with requested type"),
  list("last argument converted first", quote(crs(NULL, NULL, c(1, 2))),
       "Rcpp::not_compatible", "expecting a single value"),
  list("expected converted before tables", quote(x2s("a", NULL)),
       "Rcpp::not_compatible", "not compatible with requested type"),
  list("expected shorter than a table", quote(x2s(diag(3), c(1, 1))),
       "std::length_error",
       "'expected' has 2 values but 'tables' has 3 rows: one expected count per cell is needed")
)
for (r in refused) test_that(paste("refused:", r[[1]]), {
  expect_cpp_error(eval(r[[2]]), r[[3]], r[[4]])
})

test_that("a failure is a condition list of message, call and cppstack", {
  cnd <- condition_of(x2s(1, 1))
  expect_type(unclass(cnd), "list")
  expect_identical(names(cnd), c("message", "call", "cppstack"))
  expect_identical(cnd$message, "not a matrix")
  expect_null(cnd$cppstack)
  expect_identical(attributes(cnd), list(names = c("message", "call", "cppstack"),
                                         class = c("Rcpp::not_a_matrix", "C++Error",
                                                   "error", "condition")))
})

test_that("other storage types are coerced into new objects", {
  e <- c(1, 1)
  int <- matrix(1:4, 2)
  lgl <- matrix(c(TRUE, FALSE, FALSE, TRUE), 2)
  raw <- matrix(as.raw(c(1, 0, 0, 1)), 2)
  expect_identical(x2s(int, e), x2s_ref(int * 1, e))
  expect_identical(x2s(lgl, e), c(1, 1))
  expect_identical(x2s(raw, e), c(1, 1))
  expect_identical(x2s(diag(2), c(1L, 1L)), c(1, 1))
  expect_identical(typeof(int), "integer")
  expect_identical(int, matrix(1:4, 2))
  expect_warning(v <- x2s(matrix(3 + 1i, 1, 1), 1), "imaginary parts discarded")
  expect_identical(v, 4)
})

test_that("an R error raised while coercing unwinds the frame", {
  local_generator_state()
  withr_warn <- options(warn = 2)
  on.exit(options(withr_warn))
  if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv())
  cnd <- condition_of(x2s(matrix(3 + 1i, 1, 1), 1))
  expect_match(conditionMessage(cnd), "imaginary parts discarded")
  expect_true(exists(".Random.seed", globalenv()))
  # The scope was left: a later call stores the state again.
  rm(".Random.seed", envir = globalenv())
  expect_identical(x2s(diag(2), c(1, 1)), c(1, 1))
  expect_true(exists(".Random.seed", globalenv()))
})

test_that("a statistic loads and stores the generator state", {
  local_generator_state()
  if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv())
  x2s(diag(2), c(1, 1))
  expect_true(exists(".Random.seed", globalenv()))

  set.seed(42)
  seed <- .Random.seed
  x2s(diag(2), c(1, 1))
  expect_identical(.Random.seed, seed)
  expect_identical(runif(1), {set.seed(42); runif(1)})

  rm(".Random.seed", envir = globalenv())
  condition_of(x2s(1, 1))
  expect_true(exists(".Random.seed", globalenv()))
})

test_that("the inputs are never written to", {
  x <- cbind(a = c(1, 5, 3), b = c(2, 2, 2))
  e <- c(2, 0, 2)
  x0 <- x + 0
  e0 <- e + 0
  x2s(x, e)
  expect_identical(x, x0)
  expect_identical(e, e0)
})

test_that("lambda given as NA reaches the worker as a NaN", {
  x <- cbind(c(2, 0), c(0, 0))
  for (lambda in list(NA, NA_real_, NA_integer_)) {
    v <- crs(x, c(1, 1), lambda)
    expect_length(v, 2)
    expect_true(all(is.na(v)))
  }
  expect_identical(crs(x, c(1, 1), NaN), c(NaN, NaN))
})

# The shared object loaded on its own, without the package and so without
# Rcpp's namespace: every call is a clear R error (a failed lookup of an
# Rcpp routine once left a guard taken and aborted the process on the next
# call), and once Rcpp is loaded the same routines work.
test_that("without Rcpp's namespace every call is an R error and the process lives", {
  so <- file.path(find.package("quorvex"), "libs", paste0("quorvex", .Platform$dynlib.ext))
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  script <- sprintf(paste(
    "dyn.load(%s)",
    "call <- function() tryCatch(.Call('quorvex_computeUProbsCpp', matrix(2, 1, 1)),",
    "                            error = conditionMessage)",
    "first <- call(); second <- call(); rcpp <- 'Rcpp' %%in%% loadedNamespaces()",
    "loadNamespace('Rcpp')",
    "saveRDS(list(first, second, rcpp, call()), %s)", sep = "\n"),
    deparse(so), deparse(out))
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(script)),
                    stdout = FALSE, stderr = FALSE, timeout = 60)
  expect_identical(status, 0L)
  seen <- readRDS(out)
  message <- paste("quorvex's native routines need the Rcpp package, whose namespace is not",
                   "loaded: call library(quorvex) (or loadNamespace(\"Rcpp\")) first")
  expect_identical(seen[[1]], message)
  expect_identical(seen[[2]], message)
  expect_false(seen[[3]])
  expect_identical(seen[[4]], -lgamma(3))
})

# A result that cannot be allocated is R's own error, raised after every
# hold of the frame and the worker is released: the argument is freed by
# the collector afterwards, and the next calls work.
test_that("an allocation failure inside a worker leaks nothing and ends cleanly", {
  seen <- in_child(function() {
    vcells <- function() gc()["Vcells", "used"] * 8 / 2^20
    tables <- matrix(0, 1, 2^24)  # 128 MiB; a result of as much again
    before <- vcells()
    # Above the collector's trigger (R refuses a limit below it), below
    # what the result needs.
    limit <- mem.maxVSize(ceiling(max(gc()["Vcells", 4] + 8, before + 100)))
    fails <- lapply(1:3, function(i) {
      tryCatch(quorvex:::.x2s(tables, 1), error = conditionMessage)
    })
    walk <- tryCatch(quorvex:::.metropolis(integer(2^22), matrix(0L, 2^22, 1), 2^4, 0L),
                     error = conditionMessage)
    rm(tables)
    after <- vcells()
    mem.maxVSize(Inf)
    list(limit = limit - before, fails = fails, walk = walk, freed = before - after,
         works = quorvex:::.x2s(matrix(3, 1, 1), 1))
  })
  expect_false(inherits(seen, "child_died"))
  expect_lt(seen$limit, 128)
  for (f in c(seen$fails, seen$walk)) expect_match(f, "vector memory")
  expect_gt(seen$freed, 100)
  expect_identical(seen$works, 4)
})
