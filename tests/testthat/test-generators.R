# The walk draws through the sample() and runif() that R finds from the
# global environment; warn_workspace_generators() names any that is not
# base R's, and where it was found.

test_that("base R's generators raise no warning", {
  warn <- quorvex:::warn_workspace_generators
  expect_silent(expect_identical(warn(), character()))
  # a copy of base R's own function is base R's function
  with_global(list(sample = base::sample), expect_silent(warn()))
  # a value that is not a function is passed over, as R's lookup of a
  # function does
  with_global(list(runif = 0.5, sample = "x"), expect_silent(warn()))
})

test_that("a workspace definition is named, with how to remove it", {
  warn <- quorvex:::warn_workspace_generators
  stuck <- function(n, ...) rep(0.999, n)
  cases <- list(
    runif = list(defs = list(runif = stuck), names = "runif",
                 says = "^'runif\\(\\)' is defined in the global environment, not R's own; .*'sample\\(\\)' \\(moves\\) and 'runif\\(\\)' \\(acceptance\\).*Remove it \\(rm\\(runif\\)\\) unless it is meant to drive the walk\\.$"),
    sample = list(defs = list(sample = function(x, size, replace) rep(1L, size)),
                  names = "sample", says = "^'sample\\(\\)' is defined .*rm\\(sample\\)"),
    both = list(defs = list(sample = function(...) 1L, runif = stuck),
                names = c("sample", "runif"),
                says = "'sample\\(\\)' is defined .* and 'runif\\(\\)' is defined .*Remove them \\(rm\\(sample\\), rm\\(runif\\)\\) unless they are meant"))
  for (nm in names(cases)) with_global(cases[[nm]]$defs, {
    expect_warning(found <- warn(), cases[[nm]]$says,
                   class = "quorvex_generator_warning", label = nm)
    expect_identical(found, cases[[nm]]$names)
  })
})

test_that("an attached environment ahead of base R is named, with detach()", {
  env <- new.env()
  assign("runif", function(n, ...) rep(0.5, n), envir = env)
  suppressMessages(attach(env, name = "my_generators", warn.conflicts = FALSE))
  on.exit(detach("my_generators"))
  expect_warning(quorvex:::warn_workspace_generators(),
                 "'runif\\(\\)' is from my_generators, not R's own.*detach\\(\"my_generators\"\\)",
                 class = "quorvex_generator_warning")
})

test_that("a generator that returns no numbers is named in the user's terms", {
  x <- matrix(c(3, 1, 2, 6, 2, 4), 2)
  moves <- independence_moves(2, 3)
  cases <- list(
    sample = list(defs = list(sample = function(x, size, replace = FALSE, prob = NULL) rep("1", size)),
                  says = "^'sample\\(\\)' returned something other than numbers: .*remove it \\(rm\\(sample\\)\\)$"),
    runif = list(defs = list(runif = function(n, ...) rep("0.5", n)),
                 says = "^'runif\\(\\)' returned something other than numbers: .*remove it \\(rm\\(runif\\)\\)$"))
  for (nm in names(cases)) with_global(cases[[nm]]$defs, {
    for (call in list(quote(walk_tables(as.vector(x), moves, 5)),
                      quote(exact_gof_test(x, B = 40, method = "walk")))) {
      cnd <- suppressWarnings(condition_of(eval(call)))
      expect_s3_class(cnd, "quorvex_generator_error")
      expect_match(conditionMessage(cnd), cases[[nm]]$says, label = nm)
    }
  })
})
