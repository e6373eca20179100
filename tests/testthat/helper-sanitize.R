# Under the sanitizers' runtime, which tools/sanitize preloads into R and so
# into every child R starts, a child cannot start with its address space
# bounded: the runtime maps its shadow memory first. There 4ti2 runs
# without a memory bound, and the tests of the bound itself are skipped.
sanitized <- identical(Sys.getenv("QUORVEX_SANITIZED"), "1")
if (sanitized) options(quorvex.markov_memory = Inf)

skip_if_sanitized <- function()
  testthat::skip_if(sanitized, "a child under the sanitizers' runtime cannot start with its memory bounded")
