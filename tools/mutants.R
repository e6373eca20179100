# Injected faults: each fault below is written into a copy of the package,
# one at a time, the copy installed into a library of its own, and the
# tests that should catch it run against it. A fault is caught when at
# least one of those tests fails or errors. The unchanged copy is run
# first: its tests must pass, or every fault would look caught.
#
#   Rscript tools/mutants.R              every fault
#   Rscript tools/mutants.R span cache   the faults whose names start so
#
# `make mutants` runs every fault (each is an install and a test run, so
# the whole takes minutes); CI runs it on its schedule (.ci/run mutants).
# Ends with one line per fault and exits non-zero when a fault is missed
# or no longer applies (its text is not found once in its file: the code
# moved and the fault must be written anew).

args <- commandArgs(trailingOnly = TRUE)
jobs <- Sys.getenv("JOBS", "4")
timeout_s <- as.integer(Sys.getenv("MUTANT_TIMEOUT", "600"))

# name, file, the text replaced (found exactly once), its replacement, and
# the test files (by testthat filter) that must catch it.
faults <- list(
  list(name = "repeated-margin-drops-both",
       file = "R/margins.R",
       from = "(length(margins[[j]]) > length(margins[[i]]) || j < i)",
       to = "(length(margins[[j]]) > length(margins[[i]]) || j != i)",
       tests = "contracts"),
  list(name = "default-burn-zero",
       file = "R/sample_metropolis.R",
       from = "b <- 1000 + 2 * as.double(cells) * max(total, 1) / 10",
       to = "b <- 0",
       tests = "contracts"),
  list(name = "empty-stratum-nan",
       file = "R/model.R",
       from = "    e[den == 0] <- 0\n",
       to = "",
       tests = "contracts"),
  list(name = "ess-even-lag-dropped",
       file = "R/diagnostics.R",
       from = "if (next_even <= n && isTRUE(rho[next_even] > 0)) tau <- tau + rho[next_even]",
       to = "",
       tests = "twins"),
  list(name = "rank-normal-half",
       file = "R/diagnostics.R",
       from = "(average_rank(m) - 3 / 8) / (length(m) + 1 / 4)",
       to = "(average_rank(m) - 1 / 2) / length(m)",
       tests = "twins"),
  list(name = "default-thin-no-total",
       file = "R/sample_metropolis.R",
       from = "t <- max(10, 2 * as.double(cells), ceiling(as.double(total) / max(cells, 1)))",
       to = "t <- max(10, 2 * as.double(cells))",
       tests = "contracts"),
  list(name = "chain-length-floor",
       file = "R/sample_walk.R",
       from = "iter <- as.integer(ceiling(B / chains))",
       to = "iter <- as.integer(floor(B / chains))",
       tests = "contracts"),
  list(name = "cache-key-no-population",
       file = "src/sampling/direct_tables.cpp",
       from = c(paste0("0xC2B2AE3D27D4EB4Full) ^\n", strrep(" ", 32),
                       "(static_cast<std::uint64_t>(population) * 0x165667B19E3779F9ull);"),
                "head.n == n && head.k == k && head.population == population"),
       to = c("0xC2B2AE3D27D4EB4Full);", "head.n == n && head.k == k"),
       tests = "twins"),
  list(name = "span-check-one-low",
       file = "R/moves.R",
       from = "if (rank < df)",
       to = "if (rank < df - 1)",
       tests = "contracts"),
  list(name = "span-check-one-high",
       file = "R/moves.R",
       from = "if (rank < df)",
       to = "if (rank <= df)",
       tests = "contracts"),
  # the behaviours built beside these tests
  list(name = "observed-inf-reached-by-any",
       file = "R/infinite.R",
       from = "  sampled >= observed - tol\n",
       to = "  sampled >= observed - tol | (observed == Inf & sampled >= 0)\n",
       tests = "infinite"),
  list(name = "stuck-only-for-user-moves",
       file = "R/sample_walk.R",
       from = "else if (!user && distinct == 1 && stored > 1)",
       to = "else if (FALSE)",
       tests = "judged"),
  list(name = "not-estimable-is-no-failure",
       file = "R/diagnostics.R",
       from = "if (!judged && rhat == -Inf)",
       to = "if (FALSE)",
       tests = "judged"),
  list(name = "generator-under-any-plan",
       file = "R/generators.R",
       from = "if (inherits(strategy, \"sequential\")) return(invisible(foreign))",
       to = "return(invisible(foreign))",
       tests = "plans"),
  list(name = "total-unchecked",
       file = "R/limits.R",
       from = "if (total > int_max)",
       to = "if (FALSE)",
       tests = "limits"),
  # the count of a fiber under a design: a margin's last cell must divide
  # what the margin still needs, and the memo's key must hold every margin
  # still open at a position (its last cell included)
  list(name = "fiber-last-cell-divides",
       file = "src/exact/fiber.cpp",
       from = "            if (rem % l.coef != 0) return false;\n",
       to = "",
       tests = "network"),
  list(name = "count-memo-border-short",
       file = "src/exact/count_tables.cpp",
       from = "c <= fiber.lastCell(k); ++c) border[c].push_back(k);",
       to = "c < fiber.lastCell(k); ++c) border[c].push_back(k);",
       tests = "network"),
  # the network: the terms of a row that stands for another row of its
  # group, and the bounds that settle paths whole
  list(name = "network-term-cap",
       file = "src/exact/network.cpp",
       from = "const int top = net.colSum(j);",
       to = "const int top = std::min(net.rowSums()[i], net.colSum(j));",
       tests = "network"),
  list(name = "network-bound-swapped",
       file = "src/exact/network.cpp",
       from = "const double least = terms.rising() ? en.s + lo - m : en.s + hi + m;",
       to = "const double least = terms.rising() ? en.s + hi : en.s + lo;",
       tests = "network"),
  # a basis of one table's shape answering for another with the same
  # margins by number (2 x 2 x 3 and 2 x 3 x 2)
  list(name = "cache-key-no-shape",
       file = "R/basis_cache.R",
       from = "\"table\", paste(d, collapse = \"x\"), model)",
       to = "model)",
       tests = "4ti2"),
  list(name = "4ti2-exit-status-ignored",
       file = "R/4ti2.R",
       from = "if (run$status != 0 || !file.exists(result))",
       to = "if (!file.exists(result))",
       tests = "4ti2"),
  # a lattice basis that is stuck on a table with others beside it
  list(name = "one-table-on-a-basis-word",
       file = "R/diagnostics.R",
       from = "!is.null(counted) && isTRUE(counted$complete) && isTRUE(counted$size == 1)",
       to = "TRUE",
       tests = "4ti2"),
  list(name = "random-stream-not-kept",
       file = "R/4ti2.R",
       from = "run <- keep_random_stream(run_child(program, c(flags, project), dir, limit, memory))",
       to = "run <- run_child(program, c(flags, project), dir, limit, memory)",
       tests = "4ti2"),
  # the lattice walk's number of terms: capped one below the number of
  # moves, so that a combination of every move is never drawn
  list(name = "lattice-terms-one-short",
       file = "src/sampling/line_walk.cpp",
       from = "while (terms < count_ && unif_rand() < 0.5) ++terms;",
       to = "while (terms + 1 < count_ && unif_rand() < 0.5) ++terms;",
       tests = "line_walk"),
  # the extra terms of a lattice direction drawn before the cap on them is
  # tested: one uniform too many once a direction has every move
  list(name = "lattice-terms-drawn-past-cap",
       file = "src/sampling/line_walk.cpp",
       from = "while (terms < count_ && unif_rand() < 0.5) ++terms;",
       to = "while (unif_rand() < 0.5 && terms < count_) ++terms;",
       tests = "line_walk"),
  # the lattice walk's default thin counted by its moves, as if its
  # proposals had no more directions than a Markov basis has moves
  list(name = "lattice-thin-by-moves",
       file = "R/sample_line.R",
       from = "default_line_thin(cells, if (isTRUE(model$combine)) Inf else ncol(model$moves))",
       to = "default_line_thin(cells, ncol(model$moves))",
       tests = "line_walk"),
  # user moves that touch a single structural zero pass the check
  list(name = "zero-touch-two",
       file = "R/designs.R",
       from = "touch <- which(colSums(moves[zeros, , drop = FALSE] != 0) > 0)",
       to = "touch <- which(colSums(moves[zeros, , drop = FALSE] != 0) > 1)",
       tests = "designs")
)

if (length(args)) {
  keep <- vapply(faults, function(f) any(startsWith(f$name, args)), logical(1))
  faults <- faults[keep]
  if (!length(faults)) stop("no fault is named so: ", paste(args, collapse = ", "))
}

root <- normalizePath(".")
work <- tempfile("mutants-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)
package_parts <- c("DESCRIPTION", "NAMESPACE", "R", "src", "tests", "inst")

# A copy of the package at `dest`; from `from` (a copy already built, with
# its object files and their times) when given.
copy_package <- function(dest, from = root) {
  dir.create(dest)
  for (p in package_parts) {
    if (file.exists(file.path(from, p)))
      file.copy(file.path(from, p), dest, recursive = TRUE, copy.date = TRUE)
  }
  dest
}

# Writes the fault into the copy; FALSE when a text is not found exactly
# once.
inject <- function(dir, fault) {
  path <- file.path(dir, fault$file)
  text <- paste(readLines(path, warn = FALSE), collapse = "\n")
  for (i in seq_along(fault$from)) {
    found <- gregexpr(fault$from[i], text, fixed = TRUE)[[1]]
    if (length(found) != 1 || found[1] < 0) return(FALSE)
    text <- sub(fault$from[i], fault$to[i], text, fixed = TRUE)
  }
  writeLines(text, path)
  TRUE
}

# Installs the copy into a library of its own; the library's path, or NULL.
install_copy <- function(dir) {
  lib <- paste0(dir, "-lib")
  dir.create(lib)
  log <- paste0(dir, "-install.log")
  status <- system2("env", c(sprintf("MAKEFLAGS=-j%s", jobs), file.path(R.home("bin"), "R"),
                             "CMD", "INSTALL", "--no-multiarch", "--no-test-load", "--no-docs",
                             "--no-byte-compile", "-l", shQuote(lib), shQuote(dir)),
                    stdout = log, stderr = log)
  if (status != 0) {
    cat(readLines(log), sep = "\n")
    return(NULL)
  }
  lib
}

# Runs the test files matching `filter` of the copy against `lib`; the
# number of failed expectations and errors, or NA when the run itself died
# (a crash or the time limit, which also counts as caught).
run_tests <- function(dir, lib, filter) {
  script <- tempfile(fileext = ".R", tmpdir = work)
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "Sys.setenv(NOT_CRAN = 'true')",
    "suppressPackageStartupMessages(library(testthat))",
    sprintf("res <- testthat::test_dir(%s, package = 'quorvex', load_package = 'installed',",
            deparse(file.path(dir, "tests", "testthat"))),
    sprintf("  filter = %s, reporter = 'silent', stop_on_failure = FALSE, stop_on_warning = FALSE)",
            deparse(filter)),
    "df <- as.data.frame(res)",
    "cat(sprintf('\\nRESULT %d\\n', sum(df$failed) + sum(df$error)))"), script)
  out <- suppressWarnings(system2("timeout", c(timeout_s, file.path(R.home("bin"), "Rscript"),
                                               shQuote(script)), stdout = TRUE, stderr = TRUE))
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1) return(NA_integer_)
  as.integer(sub("^RESULT ", "", line))
}

cat("building the unchanged copy\n")
base <- copy_package(file.path(work, "base"))
base_lib <- install_copy(base)
if (is.null(base_lib)) stop("the unchanged copy does not install")
filters <- unique(vapply(faults, `[[`, "", "tests"))
base_failed <- vapply(filters, function(f) run_tests(base, base_lib, f), integer(1))
if (any(is.na(base_failed) | base_failed > 0))
  stop("the unchanged copy fails its tests (", paste(filters[base_failed != 0 | is.na(base_failed)],
                                                     collapse = ", "), "): fix them first")

results <- character()
for (fault in faults) {
  dir <- copy_package(file.path(work, fault$name), from = base)
  verdict <- if (!inject(dir, fault)) {
    "NOT APPLIED (text not found once)"
  } else {
    lib <- install_copy(dir)
    if (is.null(lib)) "NOT APPLIED (does not install)" else {
      failed <- run_tests(dir, lib, fault$tests)
      if (is.na(failed)) "caught (the test run died)"
      else if (failed > 0) sprintf("caught (%d failure%s)", failed, if (failed == 1) "" else "s")
      else "MISSED"
    }
  }
  results[fault$name] <- verdict
  cat(sprintf("%-30s %-12s %s\n", fault$name, fault$tests, verdict))
  unlink(c(dir, paste0(dir, "-lib")), recursive = TRUE)
}

caught <- startsWith(results, "caught")
cat(sprintf("\n%d of %d faults caught\n", sum(caught), length(results)))
quit(status = if (all(caught)) 0 else 1)
