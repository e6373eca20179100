# Runs `expr` with the warnings of the given classes muffled, for tests
# whose short runs are known to warn about what they do not test; any
# other warning still reaches the test.
muffled <- function(expr, classes) {
  withCallingHandlers(expr, warning = function(w)
    if (inherits(w, classes)) invokeRestart("muffleWarning"))
}
