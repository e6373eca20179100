# Running R code in a fresh R process, so that a crash, an abort or a hang
# cannot take the caller down. The tests use in_child(); the tools source
# this file too (the fuzzer's process pool, tools/compare-builds.R), so it
# needs nothing from testthat.

# Runs R on `script` (a file, with `args` after it) or on `expr` (a line of
# R code): `Rscript --vanilla`, or `R -d debugger` when a debugger command
# such as valgrind is given. Output goes to `log` (a file, or FALSE for
# none). Returns the exit status: 124 when `timeout` seconds ran out.
run_r <- function(script = NULL, expr = NULL, args = character(), log = FALSE,
                  timeout = 60, debugger = NULL) {
  if (is.null(debugger)) {
    code <- if (is.null(expr)) shQuote(script) else c("-e", shQuote(expr))
    command <- file.path(R.home("bin"), "Rscript")
    options <- c("--vanilla", code, args)
  } else {
    code <- if (is.null(expr)) c("-f", shQuote(script)) else c("-e", shQuote(expr))
    command <- file.path(R.home("bin"), "R")
    options <- c("-d", shQuote(debugger), "--vanilla", "--no-echo", code,
                 if (length(args)) c("--args", args))
  }
  status <- system2(command, options, stdout = log, stderr = log, timeout = timeout)
  as.integer(status)
}

# Runs `code` (a function of no arguments) in a fresh R process with the
# package loaded from `lib` (by default the library under test); returns
# its value, or the process's exit status, of class "child_died", when it
# dies or times out: then its attribute "output" holds the last lines the
# process printed. A fault cannot take the suite down.
in_child <- function(code, timeout = 60, lib = dirname(find.package("quorvex"))) {
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  log <- tempfile(fileext = ".log")
  on.exit(unlink(c(input, output, log)))
  saveRDS(code, input)
  # the child keeps the suite's unbounded 4ti2 under the sanitizers
  # (helper-sanitize.R)
  expr <- sprintf(paste(".libPaths(c(%s, .libPaths())); library(quorvex);",
                        "if (identical(Sys.getenv('QUORVEX_SANITIZED'), '1'))",
                        "options(quorvex.markov_memory = Inf);",
                        "f <- readRDS(%s); saveRDS(f(), %s)"),
                  deparse(normalizePath(lib)), deparse(input), deparse(output))
  status <- run_r(expr = expr, log = log, timeout = timeout)
  if (file.exists(output)) return(readRDS(output))
  printed <- if (file.exists(log)) utils::tail(readLines(log, warn = FALSE), 20L)
  structure(status, class = "child_died", output = printed)
}
