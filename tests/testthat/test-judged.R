# A result that cannot be judged is never silent: a walk that stayed at
# one table, or whose R-hat or effective sample size cannot be estimated,
# warns whatever the source of its moves, unless the observed table is
# known to be the only one with its margins.

# The classes of the package's warnings an expression raises, muffled.
warning_classes <- function(expr) {
  found <- character()
  value <- withCallingHandlers(quiet(expr), warning = function(w) {
    found <<- c(found, setdiff(class(w), c("quorvex_warning", "warning", "condition"))[1])
    invokeRestart("muffleWarning")
  })
  list(value = value, classes = found)
}

test_that("walks that stayed put or cannot be judged warn; a one-table fiber does not", {
  sparse <- array(c(0, 0, 1, 2, 0, 2, 2, 1, 1, 0, 0, 0, 1, 0, 1, 0, 1, 3,
                    0, 1, 2, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 1), c(3, 3, 4))
  cases <- list(
    # 12 tables share its margins; a 4ti2 basis at thin 1 never moves
    # (at this seed: 8 of the first 10 seeds)
    sparse_4ti2 = list(call = quote(exact_gof_test(sparse, margins = list(c(1, 2), c(1, 3), c(2, 3)),
                                                   B = 40, thin = 1, burn = 0,
                                                   kernel = "metropolis", method = "walk")),
                       markov = TRUE, warns = "quorvex_stuck_warning", seed = 2),
    # the only table with its margins, by the built-in bases
    lone_independence = list(call = quote(exact_gof_test(matrix(c(5, 0, 0, 0), 2), B = 100,
                                                         method = "walk")), p = 1),
    # two tables with one statistic: nothing to estimate R-hat from
    constant = list(call = quote(exact_gof_test(diag(2), B = 100, method = "walk")),
                    warns = "quorvex_mixing_warning", says = "R-hat of the statistic cannot be estimated"),
    # chains of 2 tables
    short = list(call = quote(exact_gof_test(matrix(c(3, 1, 2, 6), 2), B = 8, method = "walk",
                                             kernel = "metropolis")),
                 warns = "quorvex_mixing_warning", says = "cannot be estimated"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    if (isTRUE(cs$markov) && !has_markov()) next
    set.seed(if (is.null(cs$seed)) 1 else cs$seed)
    got <- warning_classes(eval(cs$call))
    if (is.null(cs$warns)) {
      expect_identical(got$classes, character(), label = nm)
      expect_identical(got$value$p.value, cs$p, label = nm)
    } else {
      expect_identical(got$classes, cs$warns, label = nm)
    }
    if (!is.null(cs$says))
      expect_warning(quiet(eval(cs$call)), cs$says, class = cs$warns)
  }
})

test_that("warn_if_stuck: the user's moves by the share of distinct tables, a basis by one table", {
  stuck <- quorvex:::warn_if_stuck
  cases <- list(
    list(args = list(4, 10000, "user"), warns = TRUE),
    list(args = list(250, 10000, "user"), warns = FALSE),
    list(args = list(4, 10000, "built-in"), warns = FALSE),
    list(args = list(1, 100, "4ti2"), warns = TRUE),
    list(args = list(1, 100, "built-in"), warns = TRUE),
    list(args = list(1, 100, "built-in", TRUE), warns = FALSE),
    list(args = list(1, 100, "user", TRUE), warns = FALSE),
    list(args = list(1, 1, "4ti2"), warns = FALSE))
  for (cs in cases) {
    label <- paste(cs$args, collapse = ", ")
    if (cs$warns) {
      expect_warning(warned <- do.call(stuck, cs$args), class = "quorvex_stuck_warning", label = label)
      expect_true(warned)
    } else {
      expect_silent(expect_false(do.call(stuck, cs$args)))
    }
  }
  expect_warning(stuck(1, 100, "4ti2"), "no chain of the walk left its first table in 100 stored tables.*Increase 'thin'")
})
