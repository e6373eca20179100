# Plain-R references. Each adds its terms one at a time in ascending cell
# order from +0, as the native code must; sum() is not used since it
# accumulates in extended precision.

x2s_ref <- function(x, e) {
  x <- as.matrix(x)
  vapply(seq_len(ncol(x)), function(i) {
    s <- 0
    for (j in seq_len(nrow(x))) {
      if (isTRUE(e[j] > 0)) {
        d <- x[j, i] - e[j]
        s <- s + d * d / e[j]
      }
    }
    s
  }, numeric(1))
}

# The condition an expression raises, or NULL when it raises none.
condition_of <- function(expr) {
  tryCatch({ expr; NULL }, error = identity)
}

expect_cpp_error <- function(expr, class, message) {
  cnd <- tryCatch({ expr; NULL }, error = identity)
  expect_false(is.null(cnd), label = "an error was raised")
  expect_identical(class(cnd), c(class, "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cnd), message)
  invisible(cnd)
}

# Runs `code` (a function of no arguments) in a fresh R process with the
# package loaded from the library under test; returns its value, or the
# process's exit status when it dies. A fault cannot take the suite down.
in_child <- function(code, timeout = 60) {
  lib <- dirname(find.package("quorvex"))
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  on.exit(unlink(c(input, output)))
  saveRDS(code, input)
  script <- sprintf(
    ".libPaths(c(%s, .libPaths())); library(quorvex); f <- readRDS(%s); saveRDS(f(), %s)",
    deparse(lib), deparse(input), deparse(output))
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(script)),
                    stdout = FALSE, stderr = FALSE, timeout = timeout)
  if (file.exists(output)) readRDS(output) else structure(status, class = "child_died")
}
