# The bases 4ti2 computes, kept for the session and, when the user allows
# it (options(quorvex.cache = TRUE)), on disk across sessions. A basis is
# filed under the program that made it (its path and a hash of its file)
# and the model (dimensions and margins, or the matrix of a design or of
# the cells a model can fill), checked before it is kept, and
# checked against the configuration matrix again when read from disk.

basis_cache <- new.env(parent = emptyenv())

# The basis of a hierarchical model (all its factors in some margin) from
# 4ti2's markov, through the caches.
basis_from_4ti2 <- function(dims, margins) {
  d <- dims$dim
  model <- paste(paste(d, collapse = "x"),
                 paste(sort(vapply(margins, function(m) paste(sort(m), collapse = ","), "")),
                       collapse = ";"))
  cached_4ti2_basis(model, function() unname(build_config(list(dim = d), margins)),
                    function() model_df(d, margins),
                    function(moves, what) check_moves_keep(moves, list(dim = d), margins, what),
                    margins_text(margins, dims), sprintf("a %s table", paste(d, collapse = " x ")),
                    margins_text(margins, list(dim = d)), d)
}

# The basis of the integer configuration matrix (or design) of a model
# from 4ti2's markov: from the session's cache, else from the disk cache,
# else from a run of the program; a basis that cannot be right is an error
# and is kept nowhere. Filed under the program's identity and `model`, a
# key that names the matrix; `config()` and `df()` give the matrix and
# the model's degrees of freedom when they are needed, `keeps(moves,
# what)` fails on a move that changes what the model fixes; `text` and
# `size` describe the model and its table in messages, `label` and `d` in
# markov_cache().
cached_4ti2_basis <- function(model, config, df, keeps, text, size, label, d) {
  program <- program_4ti2("markov", text)
  key <- paste("markov", program_identity(program), model)
  hit <- basis_cache[[key]]
  if (!is.null(hit)) return(hit$moves)
  A <- config()
  freedom <- df()
  check <- function(moves, what) check_4ti2_basis(moves, freedom, keeps, text, what)
  moves <- read_cached_basis(key, ncol(A), check, text, size)
  if (is.null(moves)) {
    moves <- tidy_moves(run_markov(A, text, size))
    check(moves, "the basis 4ti2 wrote")
    write_cached_basis(key, moves, program, d, label)
  }
  assign(key, list(moves = moves, program = program, dim = d, model = label),
         envir = basis_cache)
  moves
}

# A basis that cannot be a Markov basis of the model is refused: no moves
# where the model leaves degrees of freedom, a move that changes what the
# model fixes (`keeps`), or (where the rank is affordable) moves that span
# fewer dimensions than the model's degrees of freedom.
check_4ti2_basis <- function(moves, df, keeps, text, what) {
  if (ncol(moves) == 0 && df > 0)
    fail(paste0("%s holds no moves, but the model %s leaves %.0f degrees of freedom: ",
                "it cannot be a Markov basis and was not kept"),
         what, text, df, class = "quorvex_basis_error")
  keeps(moves, what)
  if (ncol(moves) > 0 && as.double(nrow(moves)) * ncol(moves) <= span_check_cells) {
    rank <- qr(matrix(as.double(moves), nrow(moves)))$rank
    if (rank < df)
      fail(paste0("%s spans %d of the %.0f dimensions in which tables with the margins of the ",
                  "model %s differ: it cannot be a Markov basis and was not kept"),
           what, rank, df, text, class = "quorvex_basis_error")
  }
  invisible(moves)
}

# Whether the user allows the disk cache: options(quorvex.cache), FALSE
# unless set.
disk_cache_allowed <- function() {
  allowed <- getOption("quorvex.cache", FALSE)
  if (!isTRUE(allowed) && !isFALSE(allowed))
    fail("option 'quorvex.cache' must be TRUE or FALSE")
  allowed
}

cache_dir <- function() tools::R_user_dir("quorvex", "cache")

# The file of a key: a hash of it, so that any key makes a plain name.
cache_file <- function(key) {
  f <- tempfile()
  on.exit(unlink(f))
  writeLines(key, f)
  file.path(cache_dir(), paste0("basis-", unname(tools::md5sum(f)), ".rds"))
}

# The basis of `key` from the disk cache, with `cells` rows, passing
# `check` (as a basis from 4ti2 must: against the model's configuration
# matrix); NULL when the cache is not allowed or holds none. A file that
# does not hold a basis of the model is removed, with a warning.
read_cached_basis <- function(key, cells, check, text, size) {
  if (!disk_cache_allowed()) return(NULL)
  path <- cache_file(key)
  if (!file.exists(path)) return(NULL)
  entry <- tryCatch(readRDS(path), error = function(e) NULL)
  moves <- entry$moves
  fits <- is.list(entry) && identical(entry$key, key) && is.matrix(moves) &&
    is.integer(moves) && nrow(moves) == cells && !anyNA(moves) &&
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
  entry <- list(key = key, program = program, dim = d, model = label, moves = moves,
                created = Sys.time())
  done <- tryCatch({
    dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
    # written whole under another name first, so that no reader sees half
    part <- tempfile("basis-", tmpdir = dirname(path), fileext = ".part")
    saveRDS(entry, part)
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
#' margins). A basis read from disk is checked against the configuration
#' matrix of the model again, and announced by a message of class
#' \code{"quorvex_message"}; a file that fails the check is removed.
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
    e <- tryCatch(readRDS(f), error = function(e) NULL)
    if (!is.list(e) || !is.matrix(e$moves)) return(NULL)
    data.frame(where = "disk", model = as.character(e$model)[1],
               dim = paste(e$dim, collapse = " x "), moves = ncol(e$moves),
               program = as.character(e$program)[1], created = as.POSIXct(e$created)[1],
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
  list.files(cache_dir(), pattern = "^basis-[0-9a-f]+\\.rds$", full.names = TRUE)
