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
