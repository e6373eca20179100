# Runs the test suite with every call of a native entry point made under
# gctorture(TRUE): R collects garbage at every allocation while the call
# runs, so an object that the library fails to protect is freed and
# reused at once, and the tests see the damage. The arguments are
# evaluated before torture starts; code around the calls runs at full
# speed. Tests that run code in a child R process run it untortured.
# Usage: Rscript tools/gctorture.R [lib] [test filter]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
library(quorvex)

ns <- asNamespace("quorvex")
wrappers <- names(quorvex:::native_routines)
for (name in wrappers) {
  f <- get(name, envir = ns)
  forced <- lapply(names(formals(f)), as.name)
  body(f) <- as.call(c(as.name("{"), forced, quote(gctorture(TRUE)),
                       quote(on.exit(gctorture(FALSE))), body(f)))
  unlockBinding(name, ns)
  assign(name, f, envir = ns)
  lockBinding(name, ns)
}
cat("every native call runs under gctorture(TRUE)\n")

source(file.path("tools", "run-tests.R"))
