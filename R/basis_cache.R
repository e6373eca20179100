# The bases 4ti2 computes, kept for the session and, when the user allows
# it (options(quorvex.cache = TRUE)), on disk across sessions. A basis is
# filed under the program that made it (its path and a hash of its file)
# and the model (dimensions and margins, or the matrix of a design or of
# the cells a model can fill), checked before it is kept, and
# checked against the configuration matrix again when read from disk.

basis_cache <- new.env(parent = emptyenv())

# The part of a cache's key that names a hierarchical model: its sorted
# margins (the table's shape is added by cache_key()).
basis_key <- function(margins)
  paste(sort(vapply(margins, function(m) paste(sort(m), collapse = ","), "")), collapse = ";")

# The key of a basis: the program that made it, the shape of the table and
# the model (`model`, a text that names the matrix). Keys can be long (a
# design's every entry); the caches file them under its digest.
cache_key <- function(program, d, model)
  paste("markov", program_identity(program), "table", paste(d, collapse = "x"), model)

# The MD5 digest of the lines `text`, as written to a file.
text_digest <- function(text) {
  f <- tempfile("quorvex-digest-")
  on.exit(unlink(f))
  writeLines(text, f, useBytes = TRUE)
  unname(tools::md5sum(f))
}

# The session's basis of `key`, or NULL.
session_basis <- function(key) {
  hit <- basis_cache[[text_digest(key)]]
  if (is.null(hit) || !identical(hit$key, key)) NULL else hit
}

# Whether the session's cache holds the basis 4ti2's markov (as found now)
# made for the model; FALSE when no such program is found.
markov_basis_cached <- function(d, margins) {
  program <- tryCatch(program_4ti2("markov", ""), quorvex_error = function(e) NULL)
  !is.null(program) && !is.null(session_basis(cache_key(program, d, basis_key(margins))))
}

# The basis of a hierarchical model (all its factors in some margin) from
# 4ti2's markov, through the caches.
basis_from_4ti2 <- function(dims, margins) {
  d <- dims$dim
  cached_4ti2_basis(basis_key(margins), function() unname(build_config(list(dim = d), margins)),
                    function() model_df(d, margins),
                    function(moves, what) check_moves_keep(moves, list(dim = d), margins, what),
                    margins_text(margins, dims), sprintf("a %s table", paste(d, collapse = " x ")),
                    margins_text(margins, list(dim = d)), d)
}

# The basis of the integer configuration matrix (or design) of a model
# from 4ti2's markov: from the session's cache, else from the disk cache,
# else from a run of the program; a basis that cannot be right is an error
# and is kept nowhere. Filed under the program's identity, the table's
# shape `d` and `model`, a key that names the matrix; `config()` and
# `df()` give the matrix and the model's degrees of freedom when they are
# needed, `keeps(moves, what)` fails on a move that changes what the model
# fixes; `text` and `size` describe the model and its table in messages,
# `label` in markov_cache().
cached_4ti2_basis <- function(model, config, df, keeps, text, size, label, d) {
  program <- program_4ti2("markov", text)
  key <- cache_key(program, d, model)
  hit <- session_basis(key)
  if (!is.null(hit)) return(hit$moves)
  A <- config()
  freedom <- df()
  check <- function(moves, what) check_4ti2_basis(moves, freedom, keeps, text, what)
  moves <- read_cached_basis(key, ncol(A), check, text, size)
  if (is.null(moves)) {
    raw <- run_markov(A, text, size)
    check_basis_moves(raw, "the basis 4ti2 wrote")
    moves <- tidy_moves(raw)
    check(moves, "the basis 4ti2 wrote")
    write_cached_basis(key, moves, program, d, label)
  }
  assign(text_digest(key), list(key = key, moves = moves, program = program, dim = d,
                                model = label), envir = basis_cache)
  moves
}

# What a basis of a program can be checked for cheaply, move by move: no
# move is all zeros, and every move is primitive (its entries have no
# common divisor above 1; a multiple of a move cannot be needed, and a
# basis of multiples connects nothing).
check_basis_moves <- function(moves, what) {
  if (ncol(moves) == 0) return(invisible(moves))
  zero <- which(colSums(moves != 0) == 0)
  if (length(zero))
    fail("move %d of %s is all zeros (%d such moves): it cannot be a Markov basis and was not kept",
         zero[1], what, length(zero), class = "quorvex_basis_error")
  # a move with an entry of 1 or -1 is primitive; the others are checked
  cand <- which(colSums(abs(moves) == 1L) == 0)
  if (length(cand)) {
    g <- move_gcd(moves[, cand, drop = FALSE])
    if (any(g > 1)) {
      j <- which(g > 1)[1]
      fail("move %d of %s is %d times a move of smaller entries: it cannot be a Markov basis and was not kept",
           cand[j], what, g[j], class = "quorvex_basis_error")
    }
  }
  invisible(moves)
}

# The greatest common divisor of the entries of each column.
move_gcd <- function(moves) {
  g <- abs(as.double(moves[1, ]))
  for (i in seq_len(nrow(moves))[-1]) {
    b <- abs(as.double(moves[i, ]))
    a <- g
    while (any(b > 0)) {
      nz <- b > 0
      r <- a
      r[nz] <- a[nz] %% b[nz]
      a[nz] <- b[nz]
      b[nz] <- r[nz]
    }
    g <- a
  }
  g
}

# A basis that cannot be a Markov basis of the model is refused: no moves
# where the model leaves degrees of freedom, more moves than a basis may
# hold, a move that is all zeros or not primitive, a move that changes
# what the model fixes (`keeps`), or (where the rank is affordable) moves
# that span fewer dimensions than the model's degrees of freedom. Passing
# does not prove a Markov basis: the walk's warnings never rest on it
# (fiber_is_single()).
check_4ti2_basis <- function(moves, df, keeps, text, what) {
  if (ncol(moves) == 0 && df > 0)
    fail(paste0("%s holds no moves, but the model %s leaves %.0f degrees of freedom: ",
                "it cannot be a Markov basis and was not kept"),
         what, text, df, class = "quorvex_basis_error")
  most <- basis_max_moves(nrow(moves))
  if (ncol(moves) > most)
    fail("%s holds %d moves, more than the %.0f options(quorvex.basis_limit) allows, and was not kept",
         what, ncol(moves), most, class = "quorvex_basis_error")
  check_basis_moves(moves, what)
  keeps(moves, what)
  if (ncol(moves) > 0 && as.double(nrow(moves)) * ncol(moves) <= span_check_cells) {
    rank <- moves_rank(moves)
    if (rank < df)
      fail(paste0("%s spans %d of the %.0f dimensions in which tables with the margins of the ",
                  "model %s differ: it cannot be a Markov basis and was not kept"),
           what, rank, df, text, class = "quorvex_basis_error")
  }
  invisible(moves)
}

# Whether the user allows the disk cache: options(quorvex.cache), else the
# environment variable QUORVEX_CACHE ("true" or "false"), FALSE unless
# set. The workers of a future plan do not see this session's options but
# inherit its environment when they start, so the variable allows the
# cache in them too.
disk_cache_allowed <- function() {
  allowed <- getOption("quorvex.cache")
  if (is.null(allowed)) {
    env <- Sys.getenv("QUORVEX_CACHE")
    if (!nzchar(env)) return(FALSE)
    allowed <- switch(tolower(env), true = TRUE, false = FALSE,
                      fail("environment variable 'QUORVEX_CACHE' must be \"true\" or \"false\", not \"%s\"",
                           env))
  }
  if (!isTRUE(allowed) && !isFALSE(allowed))
    fail("option 'quorvex.cache' must be TRUE or FALSE")
  allowed
}

# The cache's directory: options(quorvex.cache_dir) when set (the tests
# set it), else the environment variable QUORVEX_CACHE_DIR, else the
# user's cache directory of the package.
cache_dir <- function() {
  dir <- getOption("quorvex.cache_dir")
  if (is.null(dir)) {
    env <- Sys.getenv("QUORVEX_CACHE_DIR")
    return(if (nzchar(env)) env else tools::R_user_dir("quorvex", "cache"))
  }
  if (!is.character(dir) || length(dir) != 1 || is.na(dir) || !nzchar(dir))
    fail("option 'quorvex.cache_dir' must be the path of a directory")
  dir
}

# The file of a key: its digest, so that any key makes a plain name.
cache_file <- function(key) file.path(cache_dir(), paste0("basis-", text_digest(key), ".txt"))

# A cached basis is a plain text file, read as data and nothing else:
# eight lines of header (the format, the digest of the key, the program,
# the table's dimensions, the model, the time it was written, the number
# of cells and of moves, and the digest of the moves' lines), then one
# line per move, its entries separated by spaces.
cache_format <- "quorvex Markov basis 1"
cache_header_lines <- 8L
cache_fields <- c(key = "^key [0-9a-f]{32}$", program = "^program .+$",
                  dim = "^dim [0-9]+( [0-9]+)*$", model = "^model .*$",
                  created = "^created [0-9]+(\\.[0-9]+)?$", moves = "^moves [0-9]+ [0-9]+$",
                  digest = "^digest [0-9a-f]{32}$")

# The header of a cache file as a list of its fields, or NULL when the
# file does not start with one. At most the first 64 kB are read.
read_cache_header <- function(path) {
  raw <- tryCatch({
    con <- file(path, "rb")
    on.exit(close(con))
    readBin(con, "raw", 65536)
  }, error = function(e) NULL)
  if (is.null(raw) || any(raw == as.raw(0))) return(NULL)
  lines <- strsplit(rawToChar(raw), "\n", fixed = TRUE)[[1]]
  if (length(lines) < cache_header_lines || !identical(lines[1], cache_format)) return(NULL)
  lines <- lines[2:cache_header_lines]
  if (!all(mapply(function(l, p) grepl(p, l, useBytes = TRUE), lines, cache_fields)))
    return(NULL)
  value <- sub("^[a-z]+ ", "", lines, useBytes = TRUE)
  names(value) <- names(cache_fields)
  counts <- as.double(strsplit(value[["moves"]], " ", fixed = TRUE)[[1]])
  list(key = value[["key"]], program = value[["program"]],
       dim = as.double(strsplit(value[["dim"]], " ", fixed = TRUE)[[1]]),
       model = value[["model"]], created = as.POSIXct(as.double(value[["created"]]), origin = "1970-01-01"),
       cells = counts[1], moves = counts[2], digest = value[["digest"]])
}

# The moves of the cache file `path` for `key`, with `cells` rows, or NULL
# when it does not hold them whole: a header that names another key or
# size, more moves than a basis may hold, a file larger than its header
# says, moves whose digest differs from the one written, entries that are
# not integers, or moves the package would not have written (not tidy).
read_cache_moves <- function(path, key, cells) {
  h <- read_cache_header(path)
  if (is.null(h) || h$key != text_digest(key) || h$cells != cells ||
      h$moves > basis_max_moves(cells))
    return(NULL)
  size <- file.size(path)
  if (is.na(size) || size > 65536 + 12 * (h$moves + 1) * as.double(cells)) return(NULL)
  lines <- readLines(path, warn = FALSE)[-seq_len(cache_header_lines)]
  if (length(lines) != h$moves || text_digest(lines) != h$digest) return(NULL)
  if (h$moves == 0) return(matrix(0L, cells, 0))
  if (!all(grepl("^-?[0-9]+( -?[0-9]+)*$", lines))) return(NULL)
  v <- suppressWarnings(as.integer(unlist(strsplit(lines, " ", fixed = TRUE))))
  if (length(v) != cells * h$moves || anyNA(v)) return(NULL)
  moves <- matrix(v, nrow = cells)
  if (!identical(tidy_moves(moves), moves)) return(NULL)
  moves
}

# The basis of `key` from the disk cache, with `cells` rows, passing
# `check` (as a basis from 4ti2 must: against the model's configuration
# matrix); NULL when the cache is not allowed or holds none. A file that
# does not hold a basis of the model is removed, with a warning.
read_cached_basis <- function(key, cells, check, text, size) {
  if (!disk_cache_allowed()) return(NULL)
  path <- cache_file(key)
  if (!file.exists(path)) return(NULL)
  moves <- tryCatch(read_cache_moves(path, key, cells), error = function(e) NULL)
  fits <- !is.null(moves) &&
    tryCatch({
      check(moves, "the cached basis")
      TRUE
    }, quorvex_error = function(e) FALSE)
  if (!fits) {
    unlink(path)
    warn(paste0("the cached file %s did not hold a Markov basis of the model %s and was removed; ",
                "the basis is computed again"), path, text, class = "quorvex_cache_warning")
    return(NULL)
  }
  inform("using the Markov basis of the model %s of %s that 4ti2 computed before, from the cache %s",
         text, size, path, class = "quorvex_cache_message")
  moves
}

# Files a checked basis on disk when the user allows it; a cache that
# cannot be written is a warning, never an error.
write_cached_basis <- function(key, moves, program, d, label) {
  if (!disk_cache_allowed()) return(invisible(FALSE))
  path <- cache_file(key)
  one_line <- function(s) gsub("[\r\n]", " ", s)
  body <- if (ncol(moves)) apply(moves, 2, paste, collapse = " ") else character(0)
  lines <- c(cache_format, paste("key", text_digest(key)), paste("program", one_line(program)),
             paste("dim", paste(d, collapse = " ")), paste("model", one_line(label)),
             paste("created", format(floor(as.double(Sys.time())), scientific = FALSE)),
             paste("moves", nrow(moves), ncol(moves)), paste("digest", text_digest(body)), body)
  done <- tryCatch({
    dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
    # written whole under another name first, so that no reader sees half
    part <- tempfile("basis-", tmpdir = dirname(path), fileext = ".part")
    writeLines(lines, part, useBytes = TRUE)
    file.rename(part, path) || {
      unlink(part)
      FALSE
    }
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!done)
    warn("could not write the Markov basis to the cache in %s; it is kept for this session only",
         dirname(path), class = "quorvex_cache_warning")
  invisible(done)
}

#' Cached Markov bases from 4ti2
#'
#' Bases computed by 4ti2 (see \code{\link{markov_basis}}) are kept for
#' the rest of the session. With \code{options(quorvex.cache = TRUE)} they
#' are also written to the user's cache directory,
#' \code{tools::R_user_dir("quorvex", "cache")}, and read from there by
#' later sessions; nothing is written there unless that option is set.
#' Each basis is filed under the program that computed it (its path and a
#' hash of the program file, so that another program, or an upgraded
#' 4ti2, computes its own) and the model (the table's dimensions and the
#' margins, or the matrix of a design), by a digest of that key.
#' \code{options(quorvex.cache_dir)} names another directory for the disk
#' cache.
#'
#' The workers of a \pkg{future} plan do not see the session's options.
#' The environment variables \code{QUORVEX_CACHE=true} and
#' \code{QUORVEX_CACHE_DIR} (read where the options are not set) reach
#' every worker started after they are set (\code{Sys.setenv()} before
#' \code{future::plan()}, or in the environment of a batch job): workers
#' that share the file system then read a basis computed once, by the
#' session or by another worker, instead of running 4ti2 again, and check
#' it as any basis read from disk. A basis is written under another name
#' and renamed, so that no worker reads half of one.
#'
#' A file on disk is plain text (a header of eight lines, then one move a
#' line) and is read as data only, never evaluated. It carries the MD5
#' digest of the moves as they were written; a file whose moves differ
#' from it, that holds more moves than \code{options(quorvex.basis_limit)}
#' allows, or whose moves are not what the package writes (zero, repeated
#' or not primitive moves) is removed with a warning of class
#' \code{"quorvex_cache_warning"}, as is one whose moves fail the checks
#' against the configuration matrix of the model that every basis from
#' 4ti2 passes. A basis read from disk is announced by a message of class
#' \code{"quorvex_message"}. No check proves a Markov basis: the walk's
#' warning about a walk that stays at one table is silenced only when the
#' tables with the observed margins are counted and found to be one.
#'
#' @return \code{markov_cache()}: a data frame with one row per cached
#'   basis: \code{where} (\code{"session"} or \code{"disk"}), \code{model}
#'   (the margins by dimension number), \code{dim} (the table's
#'   dimensions), \code{moves} (their number), \code{program} (the 4ti2
#'   program that computed it), \code{created} (for the disk) and
#'   \code{file}.
#' @seealso \code{\link{markov_basis}}
#' @examples
#' markov_cache()
#' @export
markov_cache <- function() {
  rows <- lapply(ls(basis_cache), function(k) {
    e <- basis_cache[[k]]
    data.frame(where = "session", model = e$model, dim = paste(e$dim, collapse = " x "),
               moves = ncol(e$moves), program = e$program, created = as.POSIXct(NA),
               file = NA_character_)
  })
  files <- cached_files()
  rows <- c(rows, lapply(files, function(f) {
    h <- read_cache_header(f)
    if (is.null(h)) return(NULL)
    data.frame(where = "disk", model = h$model, dim = paste(h$dim, collapse = " x "),
               moves = as.integer(h$moves), program = h$program, created = h$created,
               file = f)
  }))
  out <- do.call(rbind, rows)
  if (is.null(out))
    out <- data.frame(where = character(0), model = character(0), dim = character(0),
                      moves = integer(0), program = character(0),
                      created = as.POSIXct(character(0)), file = character(0))
  out
}

#' @rdname markov_cache
#' @param disk Whether to remove the bases in the cache directory too, not
#'   only the session's.
#' @return \code{markov_cache_clear()}: the number of bases removed,
#'   invisibly.
#' @export
markov_cache_clear <- function(disk = TRUE) {
  check_flag(disk, "disk")
  n <- length(ls(basis_cache))
  rm(list = ls(basis_cache), envir = basis_cache)
  if (disk) {
    files <- cached_files()
    n <- n + sum(vapply(files, function(f) unlink(f) == 0 && !file.exists(f), TRUE))
    # the directory goes when nothing else is left in it
    dir <- cache_dir()
    if (dir.exists(dir) && length(list.files(dir, all.files = TRUE, no.. = TRUE)) == 0)
      unlink(dir, recursive = TRUE)
  }
  invisible(n)
}

cached_files <- function()
  list.files(cache_dir(), pattern = "^basis-[0-9a-f]+\\.txt$", full.names = TRUE)
