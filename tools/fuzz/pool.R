# The fuzzer's process pool (tools/fuzz.R): the child side, which runs
# calls `from` to `to` of one batch and saves a summary, and the parent
# side, which runs one child per batch and restarts a dead child after
# the call it died in. Children are started through run_r() of the test
# suite's tests/testthat/helper-child.R.

# Loads the package from `lib` and, from the test suite's helpers, the
# frame's conversion rules and the plain R references. Some references
# compile a few C library calls on first use; they are built once per
# library under the parent's temporary directory (the warm-up child does
# it) and every child loads that build.
load_package <- function(opts) {
  .libPaths(c(normalizePath(opts$lib), .libPaths()))
  suppressPackageStartupMessages(library(quorvex))
  # The references that compile C++ skip on CRAN; the fuzzer is no CRAN run.
  Sys.setenv(NOT_CRAN = "true")
  for (helper in c("helper-conversions.R", "helper-reference.R")) {
    sys.source(file.path("tests", "testthat", helper), envir = globalenv())
  }
  if (!is.null(opts$cache)) {
    cache <- opts$cache
    assign("tempdir", function(...) cache, envir = environment(get("clib", globalenv())))
  }
}

run_child <- function(opts) {
  load_package(opts)
  if (opts$warmup) {
    invisible(get("clib", globalenv())())
    return(invisible())
  }
  progress <- file(opts$progress, open = "w")
  kinds <- matrix(0L, length(entries), 4, dimnames = list(entries,
                                                          c("value", "error", "interrupt", "warning")))
  failures <- list()
  signatures <- list()
  messages <- character()
  done <- 0L
  for (i in seq(opts$from, opts$to)) {
    writeLines(as.character(i), progress)
    flush(progress)
    res <- tryCatch({
      case <- gen_case(opts$seed, opts$batch_id, i)
      check_call(case, opts$gctorture)
    },
                    interrupt = function(e) list(kind = "interrupt",
                                                 problems = "an interrupt escaped the call"),
                    error = function(e) list(kind = "error",
                                             problems = paste("the driver failed:", base::conditionMessage(e))))
    entry <- entry_of(i)
    id <- sprintf("%d:%d:%d", opts$seed, opts$batch_id, i)
    if (!is.null(res$signature)) signatures[[id]] <- res$signature
    if (!is.null(res$message)) messages <- c(messages, paste0(entry, ": ", res$message))
    kinds[entry, res$kind] <- kinds[entry, res$kind] + 1L
    if (length(res$problems)) {
      failures[[length(failures) + 1L]] <- list(id = id, entry = entry, what = res$problems,
                                                user = res$user)
    }
    done <- done + 1L
  }
  close(progress)
  saveRDS(list(done = done, kinds = kinds, failures = failures, signatures = signatures,
               messages = messages), opts$out)
}

# The parent's side: one batch in one child, restarted after a call that
# killed it, at most ten times.
run_batch <- function(opts, batch, count, script) {
  dir <- tempfile("fuzz-batch-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  from <- 1L
  done <- 0L
  kinds <- NULL
  failures <- list()
  signatures <- list()
  messages <- character()
  restarts <- 0L
  while (from <= count) {
    out <- file.path(dir, "out.rds")
    progress <- file.path(dir, "progress")
    errlog <- file.path(dir, "stderr")
    unlink(c(out, progress))
    args <- c("--child", "--lib", shQuote(opts$lib), "--cache", shQuote(opts$cache),
              "--seed", opts$seed, "--batch_id", batch, "--from", from, "--to", count,
              "--out", shQuote(out), "--progress", shQuote(progress),
              if (opts$gctorture) "--gctorture")
    status <- run_r(script, args = args, log = errlog, timeout = opts$timeout,
                    debugger = if (opts$valgrind) valgrind_command)
    if (file.exists(out) && !identical(as.integer(status), 0L)) {
      log <- readLines(errlog, warn = FALSE)
      report <- grep("^==[0-9]+==", log, value = TRUE)
      if (!length(report)) report <- substr(utils::tail(log, 15L), 1L, 160L)
      failures[[length(failures) + 1L]] <- list(
        id = sprintf("%d:%d:%d-%d", opts$seed, batch, from, count), entry = "",
        what = c(sprintf("the child ended with status %s%s", status,
                         if (identical(as.integer(status), 124L)) " (timed out: a call hung)" else ""),
                 utils::head(report, 60L)),
        user = NULL)
    }
    if (file.exists(out)) {
      r <- readRDS(out)
      done <- done + r$done
      kinds <- if (is.null(kinds)) r$kinds else kinds + r$kinds
      failures <- c(failures, r$failures)
      signatures <- c(signatures, r$signatures)
      messages <- c(messages, r$messages)
      break
    }
    last <- if (file.exists(progress)) suppressWarnings(as.integer(readLines(progress))) else integer()
    last <- if (length(last)) last[[length(last)]] else from
    what <- if (identical(status, 124L)) "the child hung (timed out)" else
      sprintf("the child died (exit status %s)", status)
    tail <- if (file.exists(errlog)) utils::tail(readLines(errlog, warn = FALSE), 30L) else character()
    tail <- substr(tail, 1L, 160L)
    case <- gen_case(opts$seed, batch, last)
    failures[[length(failures) + 1L]] <- list(id = case$id, entry = case$entry,
                                              what = c(what, tail), user = c(unlist(case$user), host = case$host))
    done <- done + (last - from + 1L)
    from <- last + 1L
    restarts <- restarts + 1L
    if (restarts >= 10L) {
      failures[[length(failures) + 1L]] <- list(id = sprintf("%d:%d", opts$seed, batch),
                                                entry = "", what = "too many dead children; batch abandoned",
                                                user = NULL)
      break
    }
  }
  list(done = done, kinds = kinds, failures = failures, signatures = signatures,
       messages = messages)
}

# Valgrind's verdict is its exit status; -q leaves only the errors in the
# child's log.
valgrind_command <- "valgrind -q --error-exitcode=101 --track-origins=yes --leak-check=no"
