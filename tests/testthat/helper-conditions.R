# Runs `expr` with the warnings of the given classes muffled, for tests
# whose short runs are known to warn about what they do not test; any
# other warning still reaches the test. The package's notes are silenced
# too (quiet()).
muffled <- function(expr, classes) {
  withCallingHandlers(quiet(expr), warning = function(w)
    if (inherits(w, classes)) invokeRestart("muffleWarning"))
}
