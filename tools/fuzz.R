# Random calls of the native entry points, made in child R processes.
# This file is the driver: its options, the run of all batches, the
# comparison of two builds and the report. The parts live in tools/fuzz/:
# generators.R (arguments and cases), user_functions.R (the misbehaving
# "sample", "runif" and host functions), oracle.R (one call and its
# checks), pool.R (the children and the batches).
#
#   Rscript tools/fuzz.R [--lib .lib] [--calls 5000] [--seed 1] [--batch 200]
#                        [--jobs N] [--timeout 300] [--gctorture] [--valgrind]
#                        [--against OTHER_LIB] [--verbose]
#   Rscript tools/fuzz.R --lib .lib --replay SEED:BATCH:CALL
#
# Every call gets arguments of every storage type and many shapes and
# values, and the walk's calls of "sample" and "runif" meet user-defined
# functions in the global environment that misbehave. Each call must end
# in a value or an R condition (a crash or a hang of a child is a
# failure), must leave the caller's objects as they were, must store the
# generator state, and must satisfy the checks in `check_call`. Calls run
# in batches, one child process per batch; a child that dies is restarted
# after the call that killed it, so one fault hides no other. The driver
# prints how many calls it made and how many failed, and exits non-zero
# on any failure.
#
#   --gctorture  every call runs under gctorture(TRUE);
#   --valgrind   the children run under valgrind, and an error it reports
#                fails the batch;
#   --against    every call is made a second time with the package from
#                another library (built against another Rcpp, say), and
#                both must end the same way: the same value, or the same
#                condition class and message, and the same warnings;
#   --verbose    also prints how often each error message was raised;
#   --replay     regenerates one call, prints it and runs it here.

parse_options <- function(args) {
  opts <- list(lib = ".lib", calls = 5000L, seed = 1L, batch = 200L, jobs = NA_integer_,
               timeout = 300, gctorture = FALSE, valgrind = FALSE, verbose = FALSE,
               against = NULL, replay = NULL,
               # set by the parent for its children
               child = FALSE, warmup = FALSE, cache = NULL, batch_id = NA_integer_,
               from = 1L, to = NA_integer_, out = NULL, progress = NULL)
  flags <- c("gctorture", "valgrind", "verbose", "child", "warmup")
  i <- 1L
  while (i <= length(args)) {
    key <- sub("^--", "", args[[i]])
    if (!key %in% names(opts)) stop("fuzz: unknown option ", args[[i]])
    if (key %in% flags) {
      opts[[key]] <- TRUE
    } else {
      if (i == length(args)) stop("fuzz: ", args[[i]], " needs a value")
      i <- i + 1L
      value <- args[[i]]
      opts[[key]] <- if (is.numeric(opts[[key]])) as.numeric(value) else value
    }
    i <- i + 1L
  }
  if (is.na(opts$jobs)) {
    cores <- tryCatch(length(parallel::mcaffinity()), error = function(e) 0L)
    if (cores < 1L) cores <- parallel::detectCores()
    opts$jobs <- max(1L, min(8L, cores))
  }
  opts
}

# This script's own path: Rscript passes it as --file=PATH, R under
# valgrind (a child) as -f PATH.
script_path <- function() {
  args <- commandArgs(FALSE)
  arg <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  if (!length(arg)) arg <- args[which(args == "-f") + 1L]
  normalizePath(arg[[1]])
}

fuzz_dir <- file.path(dirname(script_path()), "fuzz")
for (part in c("generators.R", "user_functions.R", "oracle.R", "pool.R")) {
  source(file.path(fuzz_dir, part))
}
source(file.path("tests", "testthat", "helper-child.R"))

# The routines in quorvex:::native_routines that no generator covers.
unfuzzed_routines <- function(lib) {
  ns <- loadNamespace("quorvex", lib.loc = lib)
  setdiff(names(ns$native_routines), paste0(".", entries))
}

# Every call of the run against the package in `lib`, after a warm-up
# child has built the references' C library calls for that library.
run_all <- function(opts, lib, sizes, script) {
  opts$lib <- lib
  opts$cache <- file.path(tempdir(), paste0("references-", basename(lib)))
  dir.create(opts$cache, showWarnings = FALSE)
  run_r(script, args = c("--child", "--warmup", "--lib", shQuote(lib), "--cache",
                         shQuote(opts$cache)), timeout = opts$timeout)
  results <- parallel::mclapply(seq_along(sizes), function(b) run_batch(opts, b, sizes[[b]], script),
                                mc.cores = opts$jobs, mc.preschedule = FALSE)
  broken <- vapply(results, function(r) !is.list(r) || is.null(r$done), TRUE)
  if (any(broken)) stop("fuzz: a batch runner failed: ", paste(unlist(results[broken]), collapse = "; "))
  results
}

# Failures for the calls whose outcomes differ between two runs of the
# same calls against two libraries; prints how many were compared.
compare_outcomes <- function(mine, theirs, lib, against) {
  mine <- do.call(c, lapply(mine, `[[`, "signatures"))
  theirs <- do.call(c, lapply(theirs, `[[`, "signatures"))
  describe_sig <- function(g) paste(utils::capture.output(utils::str(g[1:2])), collapse = " ")
  ids <- intersect(names(mine), names(theirs))
  failures <- list()
  for (id in ids) {
    if (!identical(mine[[id]], theirs[[id]])) {
      failures[[length(failures) + 1L]] <- list(
        id = id, entry = entry_of(as.integer(sub(".*:", "", id))), user = NULL,
        what = c(sprintf("outcomes differ between %s and %s:", lib, against),
                 substr(describe_sig(mine[[id]]), 1L, 300L),
                 substr(describe_sig(theirs[[id]]), 1L, 300L)))
    }
  }
  cat(sprintf("fuzz: %d outcomes compared between %s and %s\n", length(ids), lib, against))
  failures
}

report <- function(opts, results, failures, batches, secs) {
  kinds <- Reduce(`+`, Filter(Negate(is.null), lapply(results, `[[`, "kinds")))
  cat(sprintf("fuzz: seed %d, %d batches of up to %d calls, %d children at a time%s%s, %.0f s\n",
              as.integer(opts$seed), batches, as.integer(opts$batch), as.integer(opts$jobs),
              if (opts$gctorture) ", under gctorture" else "",
              if (opts$valgrind) ", under valgrind" else "", secs))
  if (!is.null(kinds)) {
    cat(sprintf("  %-26s %7s %7s %7s %10s %9s\n", "entry", "calls", "values", "errors",
                "interrupts", "warnings"))
    for (e in rownames(kinds)) {
      cat(sprintf("  %-26s %7d %7d %7d %10d %9d\n", e, sum(kinds[e, ]), kinds[e, "value"],
                  kinds[e, "error"], kinds[e, "interrupt"], kinds[e, "warning"]))
    }
  }
  if (opts$verbose) {
    counts <- sort(table(unlist(lapply(results, `[[`, "messages"))), decreasing = TRUE)
    cat("errors raised, by entry and message (numbers shown as #):\n")
    cat(sprintf("  %6d  %s", as.integer(counts), names(counts)), sep = "\n")
  }
  for (f in failures) {
    cat(sprintf("FAILED %s (%s%s):\n", f$id, f$entry,
                if (length(f$user)) paste0("; user ", paste(names(f$user), f$user, sep = "=",
                                                            collapse = " ")) else ""))
    cat(paste0("    ", f$what), sep = "\n")
  }
  if (length(failures)) {
    cat("replay one with: Rscript tools/fuzz.R --lib", opts$lib, "--replay SEED:BATCH:CALL\n")
  }
}

run_parent <- function(opts) {
  script <- script_path()
  opts$lib <- normalizePath(opts$lib)
  # Any allocation beyond this limit fails with an R error instead of
  # taking the machine's memory.
  if (!nzchar(Sys.getenv("R_MAX_VSIZE"))) Sys.setenv(R_MAX_VSIZE = "1Gb")
  unfuzzed <- unfuzzed_routines(opts$lib)
  if (length(unfuzzed)) {
    cat("fuzz: no generator for", paste(unfuzzed, collapse = ", "), "(tools/fuzz/generators.R)\n")
  }
  total <- as.integer(opts$calls)
  sizes <- rep(as.integer(opts$batch), total %/% opts$batch)
  if (total %% opts$batch) sizes <- c(sizes, as.integer(total %% opts$batch))
  started <- Sys.time()
  results <- run_all(opts, opts$lib, sizes, script)
  failures <- do.call(c, lapply(results, `[[`, "failures"))
  if (!is.null(opts$against)) {
    against <- normalizePath(opts$against)
    other <- run_all(opts, against, sizes, script)
    failures <- c(failures, compare_outcomes(results, other, opts$lib, against),
                  do.call(c, lapply(other, `[[`, "failures")))
    results <- c(results, other)
  }
  done <- sum(vapply(results, `[[`, 0L, "done"))
  report(opts, results, failures, length(sizes),
         as.numeric(difftime(Sys.time(), started, units = "secs")))
  cat(sprintf("fuzz: %d calls made, %d failed\n", done, length(failures)))
  expected <- total * (if (is.null(opts$against)) 1L else 2L)
  quit(status = if (length(failures) || done < expected) 1L else 0L)
}

run_replay <- function(opts) {
  # As in the children: a call that asks for more memory fails.
  if (!nzchar(Sys.getenv("R_MAX_VSIZE"))) mem.maxVSize(1024)
  load_package(opts)
  id <- as.integer(strsplit(opts$replay, ":", fixed = TRUE)[[1]])
  case <- gen_case(id[[1]], id[[2]], id[[3]])
  utils::str(case[c("entry", "user", "host", "seeding", "bad_seed", "call_seed", "warnings")])
  cat("arguments:\n")
  print(case$args)
  res <- check_call(case, opts$gctorture)
  cat("outcome:", res$kind, "\n")
  if (length(res$problems)) cat(paste("problem:", res$problems), sep = "\n") else cat("no problem\n")
}

opts <- parse_options(commandArgs(trailingOnly = TRUE))
if (opts$child) {
  run_child(opts)
} else if (!is.null(opts$replay)) {
  run_replay(opts)
} else {
  run_parent(opts)
}
