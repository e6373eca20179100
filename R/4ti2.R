# Running a program of 4ti2 (markov for Markov bases, zbasis for lattice
# bases, ...) as a child process: in a temporary directory of its own, its
# arguments passed without a shell, within a time limit, and ended at once
# when R is interrupted; the matrix it writes read back.

# The path of 4ti2's program `name`: the option quorvex.<name>, else
# 4ti2-<name> or <name> on the PATH. `model` names what it is needed for.
program_4ti2 <- function(name, model) {
  option <- paste0("quorvex.", name)
  opt <- getOption(option)
  if (!is.null(opt)) {
    if (!is.character(opt) || length(opt) != 1 || is.na(opt) || !nzchar(opt))
      fail("option '%s' must be the path of 4ti2's %s program", option, name)
    path <- Sys.which(opt)
    if (!nzchar(path))
      fail("option '%s' is \"%s\", which is not a program that can be run", option, opt)
    return(unname(path))
  }
  for (candidate in c(paste0("4ti2-", name), name)) {
    path <- Sys.which(candidate)
    if (nzchar(path)) return(unname(path))
  }
  what <- switch(name, markov = "Markov basis", zbasis = "lattice basis", "basis")
  fail(paste0("the model %s has no built-in %s, and 4ti2's %s program, which computes one, ",
              "was not found: install 4ti2 (Debian and Ubuntu: apt-get install 4ti2), ",
              "put its '%s' on the PATH or set options(%s = \"/path/to/%s\"), or give 'moves' yourself"),
       model, what, name, name, option, name)
}

# What identifies a program for a cache: its full path and a hash of its
# file, so that another program, or the same one changed or upgraded,
# never answers from a basis the first one made.
program_identity <- function(path) {
  full <- normalizePath(path, mustWork = FALSE)
  paste(full, unname(tools::md5sum(full)))
}

# The time limit of a run, in seconds: options(quorvex.markov_timeout),
# a positive number (Inf for none).
markov_timeout <- function() {
  t <- getOption("quorvex.markov_timeout", default_markov_timeout)
  if (!is.numeric(t) || length(t) != 1 || is.na(t) || t <= 0)
    fail("option 'quorvex.markov_timeout' must be one positive number of seconds (Inf for no limit)")
  as.double(t)
}

# Runs 4ti2's `name` on the project of the integer matrices `inputs`, a
# named list (each written as <project>.<name>, e.g. list(mat = A)), with
# the options `flags` before the project, and reads the matrix it writes
# as <project>.<output>, which must have `cells` columns: one of its rows
# per column of the result (a move per column for markov's "mar", a
# lattice vector per column for zbasis's "lat"). `model` and `size`
# describe the job in the messages and errors. Stopped after
# options(quorvex.markov_timeout) seconds with a "quorvex_timeout_error".
run_4ti2 <- function(name, inputs, output, cells, model, size, flags = "-q") {
  program <- program_4ti2(name, model)
  limit <- markov_timeout()
  dir <- tempfile("quorvex-4ti2-")
  if (!dir.create(dir)) fail("could not create a temporary directory for 4ti2")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  project <- file.path(dir, "model")
  for (suffix in names(inputs)) {
    A <- inputs[[suffix]]
    writeLines(c(paste(dim(A), collapse = " "), apply(A, 1, paste, collapse = " ")),
               paste0(project, ".", suffix))
  }
  inform("running 4ti2's %s on the model %s of %s; it is stopped after %s (options(quorvex.markov_timeout))",
         name, model, size, format_seconds(limit), class = "quorvex_4ti2_message")
  run <- run_child(program, c(flags, project), dir, limit)
  if (run$timed_out)
    fail(paste0("4ti2's %s (%s) was stopped after %s without finishing the model %s of %s: ",
                "set a longer limit by options(quorvex.markov_timeout = <seconds>) (Inf for none), ",
                "or give 'moves' yourself"),
         name, program, format_seconds(limit), model, size, class = "quorvex_timeout_error",
         fields = list(limit = limit))
  result <- paste0(project, ".", output)
  if (run$status != 0 || !file.exists(result))
    fail("4ti2's %s (%s) failed on the model %s%s", name, program, model,
         if (length(run$output)) paste0(": ", paste(utils::tail(run$output, 3), collapse = " ")) else "")
  read_4ti2_matrix(result, cells, name, program)
}

# A limit in words: "60 s", "no limit" for Inf.
format_seconds <- function(t) if (is.finite(t)) sprintf("%s s", format(t)) else "no time limit"

# Runs `program` with `args` (no shell, so nothing needs quoting) in `dir`,
# its output and errors into a file there; ends it after `limit` seconds,
# and at once when R is interrupted or the call is left in any other way.
# With processx the child is watched in steps of at most 50 ms; without
# it, R's own system2() ends the child at the limit and on an interrupt.
# Returns the exit status, the output's lines and whether time ran out.
run_child <- function(program, args, dir, limit) {
  log <- file.path(dir, "output.log")
  if (use_processx()) {
    p <- processx::process$new(program, args, wd = dir, stdout = log, stderr = "2>&1",
                               cleanup = TRUE, cleanup_tree = TRUE)
    on.exit(if (p$is_alive()) p$kill_tree(), add = TRUE)
    deadline <- proc.time()[[3]] + limit
    timed_out <- FALSE
    while (p$is_alive()) {
      left <- deadline - proc.time()[[3]]
      if (left <= 0) {
        p$kill_tree()
        timed_out <- TRUE
        break
      }
      p$wait(timeout = as.integer(max(1, min(50, 1000 * left))))
    }
    status <- if (timed_out) NA_integer_ else p$get_exit_status()
  } else {
    owd <- setwd(dir)
    on.exit(setwd(owd), add = TRUE)
    status <- suppressWarnings(system2(program, shQuote(args), stdout = log, stderr = log,
                                       timeout = if (is.finite(limit)) ceiling(limit) else 0))
    timed_out <- identical(as.integer(status), 124L) && is.finite(limit)
  }
  output <- if (file.exists(log)) readLines(log, warn = FALSE) else character(0)
  list(status = if (is.na(status)) -1L else as.integer(status), output = output,
       timed_out = timed_out)
}

# Whether to watch children with processx: when it is installed, unless
# options(quorvex.processx = FALSE) says not to.
use_processx <- function()
  !isFALSE(getOption("quorvex.processx")) && requireNamespace("processx", quietly = TRUE)

# Runs 4ti2's markov on the configuration matrix `A` and returns its
# basis, one move per column.
run_markov <- function(A, model, size = sprintf("a table of %d cells", ncol(A)))
  run_4ti2("markov", list(mat = A), "mar", ncol(A), model, size)

# A 4ti2 matrix file: its row and column counts, then the entries row by
# row; each row becomes a column of the result.
read_4ti2_matrix <- function(path, cells, name, program) {
  v <- tryCatch(scan(path, what = double(), quiet = TRUE),
                error = function(e) NULL)
  if (length(v) < 2 || anyNA(v) || v[2] != cells || length(v) != 2 + v[1] * v[2] ||
      any(v != round(v)) || any(abs(v) > int_max))
    fail("4ti2's %s (%s) wrote output that is not a matrix of moves with %d columns",
         name, program, cells)
  matrix(as.integer(v[-(1:2)]), nrow = cells)
}
