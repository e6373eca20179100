# The frame's failure path calls R's "stop" as found from the global
# environment. A definition of the user's there must not turn a failure
# into a value.

x2s <- quorvex:::.x2s
walk <- quorvex:::.metropolis

test_that("a failure is raised even when a user's stop() returns", {
  calls <- list(
    refused_argument = quote(x2s(c(1, 2), 1)),
    worker_error = quote(x2s(diag(3), c(1, 1))),
    walk_refusal = quote(walk(1L, cbind(1L), -1L, 1L))
  )
  for (stop_fn in list(function(...) "returned", function(...) invisible(NULL))) {
    for (nm in names(calls)) {
      want <- condition_of(eval(calls[[nm]]))
      seen <- new.env()
      got <- with_global(list(stop = function(...) {
        seen$called <- TRUE
        stop_fn(...)
      }), condition_of(eval(calls[[nm]])))
      expect_true(isTRUE(seen$called), label = nm)
      expect_identical(class(got), class(want), label = nm)
      expect_identical(conditionMessage(got), conditionMessage(want), label = nm)
    }
  }
})

test_that("a user's stop() that raises its own error ends the call with it", {
  got <- with_global(list(stop = function(...) base::stop("the user's own")),
                     condition_of(x2s(1, 1)))
  expect_identical(conditionMessage(got), "the user's own")
})
