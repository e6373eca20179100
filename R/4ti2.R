# Running 4ti2's markov program on a configuration matrix and reading the
# basis it writes.

# The path of 4ti2's markov: the option quorvex.markov, else 4ti2-markov or
# markov on the PATH.
markov_program <- function(model) {
  opt <- getOption("quorvex.markov")
  if (!is.null(opt)) {
    if (!is.character(opt) || length(opt) != 1 || is.na(opt) || !nzchar(opt))
      fail("option 'quorvex.markov' must be the path of 4ti2's markov program")
    path <- Sys.which(opt)
    if (!nzchar(path))
      fail("option 'quorvex.markov' is \"%s\", which is not a program that can be run", opt)
    return(unname(path))
  }
  for (name in c("4ti2-markov", "markov")) {
    path <- Sys.which(name)
    if (nzchar(path)) return(unname(path))
  }
  fail(paste0("the model %s has no built-in Markov basis, and 4ti2's markov program, which computes one, ",
              "was not found: install 4ti2 (Debian and Ubuntu: apt-get install 4ti2), put its 'markov' ",
              "on the PATH or set options(quorvex.markov = \"/path/to/markov\"), or give 'moves' yourself"),
       model)
}

# Runs markov on the configuration matrix `A` in a fresh temporary
# directory and reads its basis back, one move per column.
run_markov <- function(A, model) {
  program <- markov_program(model)
  dir <- tempfile("quorvex-markov-")
  if (!dir.create(dir)) fail("could not create a temporary directory for 4ti2")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  project <- file.path(dir, "model")
  writeLines(c(paste(dim(A), collapse = " "),
               apply(A, 1, paste, collapse = " ")), paste0(project, ".mat"))
  # anything else the program writes lands in its own directory too
  owd <- setwd(dir)
  on.exit(setwd(owd), add = TRUE, after = FALSE)
  out <- suppressWarnings(system2(program, c("-q", shQuote(project)),
                                  stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  result <- paste0(project, ".mar")
  if ((!is.null(status) && status != 0) || !file.exists(result))
    fail("4ti2's markov (%s) failed on the model %s%s", program, model,
         if (length(out)) paste0(": ", paste(utils::tail(out, 3), collapse = " ")) else "")
  read_markov_output(result, ncol(A), program)
}

# A 4ti2 matrix file: its row and column counts, then the entries row by
# row; each row is a move.
read_markov_output <- function(path, cells, program) {
  v <- tryCatch(scan(path, what = double(), quiet = TRUE),
                error = function(e) NULL)
  if (length(v) < 2 || anyNA(v) || v[2] != cells || length(v) != 2 + v[1] * v[2] ||
      any(v != round(v)) || any(abs(v) > int_max))
    fail("4ti2's markov (%s) wrote output that is not a matrix of moves with %d columns",
         program, cells)
  matrix(as.integer(v[-(1:2)]), nrow = cells)
}
