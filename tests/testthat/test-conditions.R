# Conditions as data: the class a caller catches and the fields it reads
# (the argument, the limit, the size), and the wording of the messages
# that say what to change.

test_that("errors and warnings carry the argument, the limit and the size", {
  x <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3)
  y <- array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2), c(2, 2, 3))
  no3 <- list(c(1, 2), c(1, 3), c(2, 3))
  strong <- matrix(c(30, 2, 3, 31), 2)
  big <- .Machine$integer.max
  cases <- list(
    list(quote(exact_gof_test(x, B = 2, chains = 4, method = "walk")), "quorvex_error",
         list(arg = "chains", size = 4L, limit = 2L)),
    list(quote(exact_gof_test(x, B = 0)), "quorvex_error", list(arg = "B", limit = c(1, big))),
    list(quote(exact_gof_test(y, margins = no3, method = "exact", exact_limit = 5)),
         "quorvex_exact_limit_error", list(arg = "x", limit = 5)),
    list(quote(exact_gof_test(matrix(c(big, 1, 1, 1), 2))), "quorvex_error",
         list(arg = "x", size = big + 3, limit = big)),
    list(quote(exact_gof_test(strong, B = 20, method = "direct")), "quorvex_floor_warning",
         list(arg = "B", B = 20L, p.value = 1 / 21)),
    # no quoted argument in the message: NA, not a word with an apostrophe
    list(quote(quorvex:::fail("4ti2's markov failed")), "quorvex_error", list(arg = NA_character_)))
  for (case in cases) {
    label <- deparse1(case[[1]])
    set.seed(3)
    cnd <- tryCatch(suppressMessages(eval(case[[1]])), condition = function(c) c)
    expect_s3_class(cnd, case[[2]])
    expect_identical(cnd[names(case[[3]])], case[[3]], label = label)
  }
  # a fiber over the limit reports the tables found so far, past the limit
  cnd <- tryCatch(exact_gof_test(y, margins = no3, method = "exact", exact_limit = 5),
                  quorvex_error = function(e) e)
  expect_gt(cnd$size, 5)
})

test_that("the messages of a refused run say what to change", {
  x <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3)
  y <- array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2), c(2, 2, 3))
  no3 <- list(c(1, 2), c(1, 3), c(2, 3))
  expect_snapshot(exact_gof_test(x, B = 2, chains = 4, method = "walk"), error = TRUE)
  expect_snapshot(exact_gof_test(y, margins = no3, method = "exact", exact_limit = 5),
                  error = TRUE)
  set.seed(3)
  expect_snapshot(invisible(exact_gof_test(matrix(c(30, 2, 3, 31), 2), B = 20, method = "direct")))
})
