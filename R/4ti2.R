# Running a program of 4ti2 (markov for Markov bases, zbasis for lattice
# bases, ...) as a child process: in a temporary directory of its own, its
# arguments passed without a shell (or quoted where a shell is used),
# within a time and a memory limit, ended with its children at the limit
# and at once when R is interrupted, leaving R's random stream as it was;
# the matrix it writes read back as data and checked.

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

# The memory limit of a run, in bytes: options(quorvex.markov_memory), a
# positive number (Inf for none).
markov_memory <- function() {
  m <- getOption("quorvex.markov_memory", default_markov_memory)
  if (!is.numeric(m) || length(m) != 1 || is.na(m) || m <= 0)
    fail("option 'quorvex.markov_memory' must be one positive number of bytes (Inf for no limit)")
  as.double(m)
}

# The least memory 4ti2's markov takes on a matrix of `cells` columns:
# its peak grows with the square of the cells (measured on one core for
# the tables 2^k with their (k-1)-way margins, one degree of freedom each:
# 34 MB for 256 cells, 134 MB for 512, 579 MB for 1024; bench/README.md),
# and with the size of the basis beyond that, which is not known before
# the run.
markov_memory_estimate <- function(cells) markov_bytes_per_cell2 * as.double(cells)^2

# The most moves a basis read back may hold: as many as fit, as integers,
# in the memory options(quorvex.basis_limit) allows a basis.
basis_max_moves <- function(cells) floor(basis_limit() / (4 * max(1, cells)))

# Runs 4ti2's `name` on the project of the integer matrices `inputs`, a
# named list (each written as <project>.<name>, e.g. list(mat = A)), with
# the options `flags` before the project, and reads the matrix it writes
# as <project>.<output>, which must have `cells` columns: one of its rows
# per column of the result (a move per column for markov's "mar", a
# lattice vector per column for zbasis's "lat"). `model` and `size`
# describe the job in the messages and errors. Every failure is a
# "quorvex_4ti2_error": refused up front when the memory it would take
# exceeds options(quorvex.markov_memory) ("quorvex_4ti2_size_error"),
# stopped after options(quorvex.markov_timeout) seconds
# ("quorvex_timeout_error"), a failed run, or output that is not a matrix
# of at most basis_max_moves() rows.
run_4ti2 <- function(name, inputs, output, cells, model, size, flags = "-q") {
  program <- program_4ti2(name, model)
  limit <- markov_timeout()
  memory <- markov_memory()
  need <- markov_memory_estimate(cells)
  if (need > memory)
    fail(paste0("4ti2's %s would take at least %s for the model %s of %s, more than ",
                "options(quorvex.markov_memory) allows (%s): raise the limit if the machine has ",
                "the memory, or walk with a lattice basis (method = \"walk\", basis = \"lattice\")"),
         name, format_bytes(need), model, size, format_bytes(memory),
         class = c("quorvex_4ti2_size_error", "quorvex_4ti2_error"),
         fields = list(size = need, limit = memory))
  dir <- tempfile("quorvex-4ti2-")
  if (!dir.create(dir)) fail("could not create a temporary directory for 4ti2")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # the project is named relative to the child's directory, which may
  # hold spaces that 4ti2's own scripts do not quote
  project <- "model"
  for (suffix in names(inputs)) {
    A <- inputs[[suffix]]
    writeLines(c(paste(dim(A), collapse = " "), apply(A, 1, paste, collapse = " ")),
               file.path(dir, paste0(project, ".", suffix)))
  }
  inform(paste0("running 4ti2's %s on the model %s of %s; it is stopped after %s ",
                "(options(quorvex.markov_timeout)) or %s (options(quorvex.markov_memory))"),
         name, model, size, format_seconds(limit),
         if (is.finite(memory)) sprintf("past %s of memory", format_bytes(memory))
         else "never for its memory",
         class = "quorvex_4ti2_message")
  run <- keep_random_stream(run_child(program, c(flags, project), dir, limit, memory))
  if (run$timed_out)
    fail(paste0("4ti2's %s (%s) was stopped after %s without finishing the model %s of %s: ",
                "set a longer limit by options(quorvex.markov_timeout = <seconds>) (Inf for none), ",
                "walk without a Markov basis by basis = \"lattice\", or give 'moves' yourself"),
         name, program, format_seconds(limit), model, size,
         class = c("quorvex_timeout_error", "quorvex_4ti2_error"), fields = list(limit = limit))
  result <- file.path(dir, paste0(project, ".", output))
  if (run$status != 0 || !file.exists(result))
    fail("4ti2's %s (%s) failed on the model %s (exit status %d, %s)%s", name,
         program, model, run$status,
         if (is.finite(memory)) paste("memory limited to", format_bytes(memory)) else "memory not limited",
         if (length(run$output)) paste0(": ", paste(utils::tail(run$output, 3), collapse = " ")) else "",
         class = "quorvex_4ti2_error")
  read_4ti2_matrix(result, cells, name, program, basis_max_moves(cells))
}

# A limit in words: "60 s", "no limit" for Inf.
format_seconds <- function(t) if (is.finite(t)) sprintf("%s s", format(t)) else "no time limit"

# Evaluates `expr` and leaves R's random stream (.Random.seed) as it was
# before: running a child must not shift the draws of a seeded test.
keep_random_stream <- function(expr) {
  env <- globalenv()
  seed <- get0(".Random.seed", envir = env, inherits = FALSE)
  on.exit({
    if (!is.null(seed)) assign(".Random.seed", seed, envir = env)
    else if (exists(".Random.seed", envir = env, inherits = FALSE))
      rm(".Random.seed", envir = env)
  })
  expr
}

# The shell lines that bound a child's memory (ulimit -v, in kB, or
# "unlimited") and then run it; the limit, the program and its arguments
# come as the shell's positional parameters, never as part of its code.
bounded_exec <- 'ulimit -v "$1" || exit 126; shift; exec "$@"'

# Runs `program` with `args` in `dir`, its output and errors into a file
# there; ends it and its children after `limit` seconds, and at once when
# R is interrupted or the call is left in any other way; its address
# space bounded by `memory` bytes. With processx the child is watched in
# steps of at most 50 ms; without it, the child runs in a session of its
# own (setsid) that is polled as often and killed whole. Returns the exit
# status, the last lines of the output and whether time ran out.
run_child <- function(program, args, dir, limit, memory = Inf) {
  log <- file.path(dir, "output.log")
  kb <- if (is.finite(memory)) sprintf("%.0f", ceiling(memory / 1024)) else "unlimited"
  command <- c("-c", bounded_exec, "quorvex-child", kb, program, args)
  # Windows has no shell to bound the memory by: the program runs as it is
  windows <- .Platform$OS.type == "windows"
  if (windows && !use_processx())
    fail("running 4ti2 on Windows needs the processx package: install.packages(\"processx\")")
  if (use_processx()) {
    p <- new_process(if (windows) program else "/bin/sh",
                     if (windows) args else command, wd = dir, stdout = log,
                     stderr = "2>&1", cleanup = TRUE, cleanup_tree = TRUE)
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
    job <- run_job(command, dir, limit)
    status <- job$status
    timed_out <- job$timed_out
  }
  list(status = if (is.na(status)) -1L else as.integer(status), output = read_tail(log),
       timed_out = timed_out)
}

# processx::process$new(...) with the name processx gives the child's
# tree drawn from a stream seeded afresh (from the clock and the pid), and
# R's own stream put back. The name is the mark by which kill_tree() finds
# the tree among all the user's processes, and processx draws it from R's
# stream: under a stream held fixed, as keep_random_stream() holds it after
# a set.seed(), every child started in the same second would get the same
# name, here and in any other R session on the same seed, and ending one
# child's tree (at its limit, or when its object is collected) would kill
# the others.
new_process <- function(...) keep_random_stream({
  env <- globalenv()
  if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
  processx::process$new(...)
})

# The child of run_child() without processx: /bin/sh with `command` as its
# arguments, started in a session of its own so that its whole process
# group, grandchildren included, can be ended by one signal: TERM at the
# limit, KILL a second later for a child that ignores TERM. The job's
# session leader writes its pid, and its parent the exit status, into
# `dir`. Polled every 20 ms, so that R's interrupt is taken at once.
run_job <- function(command, dir, limit) {
  setsid <- Sys.which("setsid")
  if (!nzchar(setsid))
    fail("running 4ti2 without the processx package needs the program 'setsid': install processx")
  pid_file <- file.path(dir, "job.pid")
  status_file <- file.path(dir, "job.status")
  script <- sprintf(paste0("%s -w /bin/sh -c 'echo $$ > job.pid; exec \"$@\"' quorvex-child %s ",
                           "> output.log 2>&1 < /dev/null; echo $? > job.status"),
                    shQuote(setsid), paste(shQuote(c("/bin/sh", command)), collapse = " "))
  owd <- setwd(dir)
  started <- tryCatch(system2("/bin/sh", c("-c", shQuote(script)), wait = FALSE,
                              stdout = FALSE, stderr = FALSE),
                      finally = setwd(owd))
  if (!identical(as.integer(started), 0L)) fail("could not start 4ti2 in the background")
  done <- function() file.exists(status_file) && length(read_status(status_file))
  pid <- function() {
    v <- if (file.exists(pid_file)) suppressWarnings(as.integer(readLines(pid_file, n = 1, warn = FALSE)))
    if (length(v) == 1 && !is.na(v) && v > 1) v else NA_integer_
  }
  finished <- FALSE
  on.exit(if (!finished) end_job(pid, done), add = TRUE)
  deadline <- proc.time()[[3]] + limit
  timed_out <- FALSE
  while (!done()) {
    if (proc.time()[[3]] >= deadline) {
      timed_out <- TRUE
      end_job(pid, done)
      break
    }
    Sys.sleep(0.02)
  }
  finished <- TRUE
  # what the child left behind in its group goes too
  if (!timed_out) end_job(pid, function() TRUE, "KILL")
  status <- if (timed_out) NA_integer_ else read_status(status_file)
  list(status = if (length(status)) status else NA_integer_, timed_out = timed_out)
}

read_status <- function(path) {
  v <- suppressWarnings(as.integer(readLines(path, n = 1, warn = FALSE)))
  if (length(v) == 1 && !is.na(v)) v else integer(0)
}

# Ends the process group of the job whose pid `pid()` reads (its
# session), waiting up to a second for the pid to be written: `first`
# (TERM), then KILL when the job has not ended within a second.
end_job <- function(pid, done, first = "TERM") {
  wait_until <- proc.time()[[3]] + 1
  while (is.na(pid()) && !done() && proc.time()[[3]] < wait_until) Sys.sleep(0.01)
  leader <- pid()
  if (is.na(leader)) return(invisible())
  signal <- function(s) system2("kill", c("-s", s, "--", paste0("-", leader)), stdout = FALSE,
                                stderr = FALSE)
  signal(first)
  if (first == "KILL") return(invisible())
  wait_until <- proc.time()[[3]] + 1
  while (!done() && proc.time()[[3]] < wait_until) Sys.sleep(0.02)
  signal("KILL")
  invisible()
}

# The last lines of a child's output: at most its last `bytes` bytes are
# read, whatever it wrote.
read_tail <- function(path, bytes = 4096) {
  if (!file.exists(path)) return(character(0))
  size <- file.size(path)
  if (is.na(size) || size == 0) return(character(0))
  con <- file(path, "rb")
  on.exit(close(con))
  if (size > bytes) seek(con, size - bytes)
  raw <- readBin(con, "raw", bytes)
  raw <- raw[raw != as.raw(0)]
  lines <- strsplit(rawToChar(raw), "\n", fixed = TRUE)[[1]]
  if (size > bytes) lines <- lines[-1]
  iconv(lines, "UTF-8", "UTF-8", sub = "?")
}

# Whether to watch children with processx: when options(quorvex.processx =
# TRUE) asks for it, or where there is no 'setsid' to run the child in a
# session of its own (Windows, macOS); never with options(quorvex.processx =
# FALSE). Not by default where 'setsid' is found: once processx has started
# a child, its handler of SIGCHLD stands in for the parallel package's, so
# that no forked worker started later in the session (the multicore plan,
# mclapply()) is ever reaped, and R waits 10 s at exit to say "unable to
# terminate some child processes".
use_processx <- function() {
  asked <- getOption("quorvex.processx")
  if (isFALSE(asked) || !requireNamespace("processx", quietly = TRUE)) return(FALSE)
  isTRUE(asked) || .Platform$OS.type == "windows" || !nzchar(Sys.which("setsid"))
}

# Runs 4ti2's markov on the configuration matrix `A` and returns its
# basis, one move per column.
run_markov <- function(A, model, size = sprintf("a table of %d cells", ncol(A)))
  run_4ti2("markov", list(mat = A), "mar", ncol(A), model, size)

# A 4ti2 matrix file: its row and column counts, then the entries row by
# row; each row becomes a column of the result. Refused before it is read
# when its first line or its size shows more than `max_rows` rows.
read_4ti2_matrix <- function(path, cells, name, program, max_rows) {
  bad <- function(why)
    fail("4ti2's %s (%s) wrote output that is not a matrix of moves with %d columns: %s",
         name, program, cells, why, class = "quorvex_4ti2_error")
  # an entry is at most 11 characters and a separator
  most <- 64 + 12 * (max_rows + 1) * as.double(cells)
  size <- file.size(path)
  if (is.na(size) || size > most)
    bad(sprintf("its file takes %s, more than a basis of at most %.0f moves (options(quorvex.basis_limit))",
                format_bytes(size), max_rows))
  head <- tryCatch(scan(path, what = double(), nmax = 2, quiet = TRUE), error = function(e) NULL)
  if (length(head) != 2 || anyNA(head) || head[2] != cells || head[1] < 0 || head[1] != round(head[1]))
    bad("its first line is not the counts of rows and columns")
  if (head[1] > max_rows)
    bad(sprintf("it holds %.0f moves, more than the %.0f options(quorvex.basis_limit) allows",
                head[1], max_rows))
  v <- tryCatch(scan(path, what = double(), quiet = TRUE, nmax = 3 + head[1] * head[2]),
                error = function(e) NULL)
  if (length(v) != 2 + head[1] * head[2] || anyNA(v) || any(v != round(v)) || any(abs(v) > int_max))
    bad("its entries are not that many integers")
  matrix(as.integer(v[-(1:2)]), nrow = cells)
}
