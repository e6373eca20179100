# Models: what the user names (margins, a formula, or expected counts and
# moves of their own) turned into the observed table, fitted counts, a
# checked set of moves and the facts a test prints about its model.
#
# Cells are numbered in as.vector() order throughout. A margin is a vector
# of dimension numbers; its cells are numbered in the as.vector() order of
# apply(x, margin, sum), the dimensions taken in the order given.

# ---- tables and their dimensions ----------------------------------------

# The dimensions of a table, or a vector of dimension sizes, with the names
# and levels of the dimensions where they exist.
table_dims <- function(x, arg = "x") {
  if (!is.null(dim(x))) {
    d <- dim(x)
    dn <- dimnames(x)
  } else {
    if (!is.numeric(x) || length(x) == 0 || anyNA(x) || any(x != round(x)) ||
        any(x < 1) || any(x > int_max))
      fail("'%s' must be a table or a vector of dimension sizes (whole numbers of at least 1)", arg)
    d <- as.integer(x)
    dn <- NULL
  }
  if (prod(as.double(d)) > int_max)
    fail("'%s' has more than %d cells", arg, int_max)
  list(dim = as.integer(d), names = names(dn), dimnames = dn)
}

# How each dimension is shown: its name, or its number when unnamed.
dim_labels <- function(dims) {
  k <- length(dims$dim)
  nm <- dims$names
  if (is.null(nm)) nm <- rep("", k)
  ifelse(nzchar(nm), nm, as.character(seq_len(k)))
}

# The levels of each dimension as text: the dimnames, or level numbers.
dim_levels <- function(dims) {
  lapply(seq_along(dims$dim), function(k) {
    lv <- dims$dimnames[[k]]
    if (is.null(lv)) as.character(seq_len(dims$dim[k])) else lv
  })
}

# One name per cell, the levels joined by ":", when the table has dimnames.
cell_names <- function(x) {
  dn <- dimnames(x)
  if (is.null(dn)) return(NULL)
  dims <- list(dim = dim(x), dimnames = dn)
  grid <- expand.grid(dim_levels(dims), KEEP.OUT.ATTRS = FALSE,
                      stringsAsFactors = FALSE)
  do.call(paste, c(unname(grid), sep = ":"))
}

# ---- margins -------------------------------------------------------------

# A margin list by dimension numbers or names, as integer dimension numbers.
resolve_margins <- function(margins, dims, arg = "margins") {
  k <- length(dims$dim)
  if (!is.list(margins) || length(margins) == 0)
    fail("'%s' must be a non-empty list of dimension numbers or names, e.g. list(c(1, 2), 3)", arg)
  lapply(seq_along(margins), function(i) {
    m <- margins[[i]]
    if (is.character(m) && length(m) > 0 && !anyNA(m)) {
      if (is.null(dims$names))
        fail("'%s' names dimensions, but the table has no dimension names; use dimension numbers", arg)
      j <- match(m, dims$names)
      if (anyNA(j))
        fail("'%s' element %d names %s, which is not a dimension of the table (%s)",
             arg, i, paste0("\"", m[is.na(j)][1], "\""),
             paste(dims$names, collapse = ", "))
      m <- j
    } else if (!is.numeric(m) || length(m) == 0 || anyNA(m) ||
               any(m != round(m)) || any(m < 1 | m > k)) {
      fail("'%s' element %d must hold dimension numbers from 1 to %d or dimension names",
           arg, i, k)
    }
    if (anyDuplicated(m)) fail("'%s' element %d repeats a dimension", arg, i)
    as.integer(m)
  })
}

# The generating class: margins contained in another margin add nothing.
reduce_margins <- function(margins) {
  keep <- vapply(seq_along(margins), function(i) {
    !any(vapply(seq_along(margins), function(j) {
      j != i && all(margins[[i]] %in% margins[[j]]) &&
        (length(margins[[j]]) > length(margins[[i]]) || j < i)
    }, logical(1)))
  }, logical(1))
  margins[keep]
}

# The margin cell of every cell of a table of dimensions `d`.
margin_groups <- function(d, margin) {
  cell <- seq_len(prod(d)) - 1
  strides <- cumprod(c(1, d))
  g <- rep(0, length(cell))
  stride <- 1
  for (k in margin) {
    g <- g + ((cell %/% strides[k]) %% d[k]) * stride
    stride <- stride * d[k]
  }
  as.integer(g + 1)
}

# "[Admit Gender][Admit Dept]": the margins by dimension names or numbers.
margins_text <- function(margins, dims) {
  lab <- dim_labels(dims)
  paste0("[", vapply(margins, function(m) paste(lab[m], collapse = " "), ""),
         "]", collapse = "")
}

# Each cell of a margin as text: "Admit = Admitted, Gender = Male", or
# "(1, 2)" when the dimensions are unnamed.
margin_cell_text <- function(margin, dims) {
  lv <- dim_levels(dims)[margin]
  grid <- expand.grid(lv, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
  if (is.null(dims$names) || !all(nzchar(dims$names[margin]))) {
    paste0("(", do.call(paste, c(unname(grid), sep = ", ")), ")")
  } else {
    parts <- Map(function(n, v) paste(n, "=", v), dims$names[margin], grid)
    do.call(paste, c(unname(parts), sep = ", "))
  }
}

#' Configuration matrix of a log-linear model
#'
#' The 0/1 matrix \eqn{A} that maps the cells of a table to the margins a
#' hierarchical log-linear model fixes: \code{A \%*\% as.vector(x)} stacks
#' the margins \code{apply(x, m, sum)} of every \code{m} in
#' \code{margins}. A move \eqn{m} (a change of the cells) keeps those
#' margins exactly when \code{A \%*\% m} is zero; a Markov basis of the
#' model is a set of such moves that connects every pair of tables with the
#' same margins.
#'
#' @param x A table (a matrix, an array or a \code{"table"}), or a vector
#'   of its dimension sizes.
#' @param margins The margins, as in \code{\link{loglin}}: a list of vectors
#'   of dimension numbers, or of dimension names when \code{x} is a table
#'   with named dimnames.
#' @return An integer matrix with one column per cell, in the order of
#'   \code{as.vector(x)}, and one row per margin cell: the cells of the
#'   first margin first, each margin in the \code{as.vector()} order of
#'   \code{apply(x, m, sum)}. Rows are named after their margin and cell,
#'   columns after the cells when \code{x} has dimnames.
#' @seealso \code{\link{markov_basis}}, \code{\link{exact_gof_test}}
#' @examples
#' # two-way independence in a 2 x 3 table: row sums, then column sums
#' config_matrix(c(2, 3), list(1, 2))
#'
#' # no three-way interaction, by dimension names
#' A <- config_matrix(UCBAdmissions, list(c("Admit", "Gender"),
#'                                        c("Admit", "Dept"),
#'                                        c("Gender", "Dept")))
#' dim(A)
#' all(A %*% as.vector(UCBAdmissions) ==
#'     c(apply(UCBAdmissions, c(1, 2), sum), apply(UCBAdmissions, c(1, 3), sum),
#'       apply(UCBAdmissions, c(2, 3), sum)))
#' @export
config_matrix <- function(x, margins) {
  dims <- table_dims(x)
  build_config(dims, resolve_margins(margins, dims))
}

build_config <- function(dims, margins) {
  d <- dims$dim
  n <- prod(d)
  sizes <- vapply(margins, function(m) prod(d[m]), numeric(1))
  if (sum(sizes) * n > int_max)
    fail("the configuration matrix of these margins would have more than %d entries", int_max)
  A <- matrix(0L, sum(sizes), n)
  offset <- c(0, cumsum(sizes))
  for (i in seq_along(margins))
    A[cbind(offset[i] + margin_groups(d, margins[[i]]), seq_len(n))] <- 1L
  lab <- dim_labels(dims)
  rownames(A) <- unlist(lapply(margins, function(m)
    paste0("[", paste(lab[m], collapse = " "), "] ", margin_cell_text(m, dims))))
  if (!is.null(dims$dimnames)) colnames(A) <- cell_names(array(0, d, dims$dimnames))
  A
}

# Degrees of freedom of a hierarchical model: the cells less the free
# parameters, one product of (levels - 1) per term of the hierarchy.
model_df <- function(d, margins) {
  terms <- unique(unlist(lapply(margins, function(m) {
    m <- sort(m)
    lapply(seq_len(2^length(m) - 1), function(b)
      m[bitwAnd(b, 2^(seq_along(m) - 1)) > 0])
  }), recursive = FALSE))
  prod(d) - 1 - sum(vapply(terms, function(t) prod(d[t] - 1), numeric(1)))
}

# ---- moves ---------------------------------------------------------------

# Moves without all-zero columns and without repeats, a move and its
# negation counting as one; the first of each kept as given. Columns are
# compared by a fingerprint (a fixed weighted sum of their cells, taken in
# blocks of columns so that no copy of the whole matrix is made) and only
# columns whose fingerprints coincide are compared cell by cell.
tidy_moves <- function(moves) {
  m <- ncol(moves)
  if (m == 0) return(moves)
  weights <- sqrt(seq_len(nrow(moves)) + 0.5)
  block <- max(1L, as.integer(2^22 %/% max(1, nrow(moves))))
  f <- numeric(m)
  for (start in seq(1, m, by = block)) {
    cols <- seq.int(start, min(m, start + block - 1))
    f[cols] <- crossprod(moves[, cols, drop = FALSE], weights)
  }
  key <- abs(f)
  drop <- logical(m)
  zero <- which(key == 0)
  if (length(zero))
    drop[zero] <- colSums(moves[, zero, drop = FALSE] != 0) == 0
  cand <- which(!drop & (duplicated(key) | duplicated(key, fromLast = TRUE)))
  if (length(cand)) {
    sub <- moves[, cand, drop = FALSE]
    first <- max.col(t(sub != 0), ties.method = "first")
    sub <- sub * rep(sign(sub[cbind(first, seq_along(cand))]), each = nrow(sub))
    drop[cand[duplicated(sub, MARGIN = 2)]] <- TRUE
  }
  if (any(drop)) moves[, !drop, drop = FALSE] else moves
}

# Every move must keep every margin of the model: an error names the first
# that does not, the first margin cell it changes and by how much.
check_moves_keep <- function(moves, dims, margins, what = "'moves'") {
  d <- dims$dim
  if (ncol(moves) == 0) return(invisible(moves))
  # blocks of columns keep the working sums small for large move sets
  block <- max(1L, as.integer(2^24 %/% max(1, nrow(moves))))
  for (start in seq(1, ncol(moves), by = block)) {
    cols <- seq.int(start, min(ncol(moves), start + block - 1))
    mv <- moves[, cols, drop = FALSE]
    storage.mode(mv) <- "double"
    bad <- NULL
    for (i in seq_along(margins)) {
      s <- rowsum(mv, margin_groups(d, margins[[i]]), reorder = TRUE)
      off <- colSums(s != 0) > 0
      if (any(off)) {
        j <- which(off)[1]
        if (is.null(bad) || j < bad$j) bad <- list(j = j, i = i, s = s[, j])
      }
    }
    if (!is.null(bad)) {
      m <- margins[[bad$i]]
      changed <- which(bad$s != 0)
      delta <- bad$s[changed[1]]
      more <- length(changed) - 1
      fail("move %d of %s does not keep the margins of the model %s: it changes the %s margin at %s by %s%s",
           cols[bad$j], what, margins_text(margins, dims),
           margins_text(list(m), dims), margin_cell_text(m, dims)[changed[1]],
           sprintf("%+.0f", delta),
           if (more > 0) sprintf(", and %d more cell%s of that margin",
                                 more, if (more > 1) "s" else "") else "")
    }
  }
  invisible(moves)
}

# ---- Markov bases --------------------------------------------------------

# The degree-two moves of rows ⊥ cols | strata (each a group of dimensions
# partitioning the table's): within every stratum, the basic moves of the
# two-way table of the grouped row and column factors.
ci_moves <- function(d, rows, cols, strata) {
  n <- prod(d)
  cells <- aperm(array(seq_len(n), d), c(rows, cols, strata))
  nr <- prod(d[rows])
  nc <- prod(d[cols])
  ns <- prod(d[strata])
  dim(cells) <- c(nr * nc, ns)
  base <- independence_moves(nr, nc)
  if (ns == 1 && identical(cells[, 1], seq_len(n))) return(base)
  k <- ncol(base)
  if (as.double(n) * k * ns > int_max)
    fail("the Markov basis of this model has too many moves (%.0f)", as.double(k) * ns)
  out <- matrix(0L, n, k * ns)
  for (s in seq_len(ns)) out[cells[, s], (s - 1) * k + seq_len(k)] <- base
  out
}

# For a decomposable model (its margins, reduced, have the running
# intersection property and cover every dimension), the conditional
# independences of a junction tree: one list(rows, cols, strata) per edge.
# NULL for any other model. An ordering by most dimensions already seen
# has the property whenever any ordering has it.
decomposable_splits <- function(k, margins) {
  if (!setequal(unlist(margins), seq_len(k))) return(NULL)
  q <- length(margins)
  placed <- 1L
  parent <- NA_integer_
  sep <- list(integer(0))
  seen <- margins[[1]]
  while (length(placed) < q) {
    rest <- setdiff(seq_len(q), placed)
    overlap <- vapply(rest, function(j) sum(margins[[j]] %in% seen), numeric(1))
    j <- rest[which.max(overlap)]
    s <- intersect(margins[[j]], seen)
    host <- placed[vapply(placed, function(p) all(s %in% margins[[p]]), logical(1))]
    if (length(host) == 0) return(NULL)
    placed <- c(placed, j)
    parent <- c(parent, host[1])
    sep <- c(sep, list(s))
    seen <- union(seen, margins[[j]])
  }
  # the subtree below each clique, through the parents
  below <- function(c) {
    kids <- placed[which(parent == c)]
    c(c, unlist(lapply(kids, below)))
  }
  lapply(seq_len(q)[-1], function(pos) {
    sub <- below(placed[pos])
    s <- sort(sep[[pos]])
    inner <- unique(unlist(margins[sub]))
    outer <- unique(unlist(margins[setdiff(seq_len(q), sub)]))
    list(rows = sort(setdiff(outer, s)), cols = sort(setdiff(inner, s)),
         strata = s)
  })
}

basis_cache <- new.env(parent = emptyenv())

# A checked Markov basis of the model: built in for decomposable models,
# from 4ti2 otherwise (cached for the session by dimensions and margins).
model_basis <- function(dims, margins) {
  d <- dims$dim
  absent <- setdiff(seq_along(d), unlist(margins))
  if (length(absent)) {
    present <- setdiff(seq_along(d), absent)
    inner <- model_basis(list(dim = d[present], names = dims$names[present],
                              dimnames = dims$dimnames[present]),
                         lapply(margins, match, present))
    return(list(moves = lift_moves(d, present, inner$moves), source = inner$source))
  }
  splits <- decomposable_splits(length(d), margins)
  if (!is.null(splits)) {
    # keeping the margins by construction (and tested so); the moves of two
    # edges of the junction tree may coincide
    parts <- lapply(splits, function(s) ci_moves(d, s$rows, s$cols, s$strata))
    moves <- switch(min(length(parts), 2) + 1, matrix(0L, prod(d), 0), parts[[1]],
                    do.call(cbind, parts))
    if (length(splits) > 1) moves <- tidy_moves(moves)
    source <- "built-in"
  } else {
    key <- paste(paste(d, collapse = "x"),
                 paste(sort(vapply(margins, function(m) paste(sort(m), collapse = ","), "")),
                       collapse = ";"))
    moves <- basis_cache[[key]]
    if (is.null(moves)) {
      A <- build_config(list(dim = d), margins)
      moves <- tidy_moves(run_markov(unname(A), margins_text(margins, dims)))
      check_moves_keep(moves, list(dim = d), margins, "the basis 4ti2 wrote")
      assign(key, moves, envir = basis_cache)
    }
    source <- "4ti2"
  }
  list(moves = moves, source = source, splits = splits)
}

# Factors in no margin are uniform under the model: only the table summed
# over them is fixed. A basis is the basis of that summed table placed at
# the first level of the absent factors, and the moves that carry one count
# from any other level of them to the first, within each cell of the rest.
lift_moves <- function(d, present, inner) {
  n <- prod(d)
  cells <- aperm(array(seq_len(n), d), c(present, setdiff(seq_along(d), present)))
  np <- prod(d[present])
  dim(cells) <- c(np, n / np)
  others <- as.vector(cells[, -1])
  if (as.double(n) * (ncol(inner) + length(others)) > int_max)
    fail("the Markov basis of this model has too many moves (%.0f)",
         as.double(ncol(inner)) + length(others))
  out <- matrix(0L, n, ncol(inner) + length(others))
  out[cells[, 1], seq_len(ncol(inner))] <- inner
  j <- ncol(inner) + seq_along(others)
  out[cbind(rep(cells[, 1], ncol(cells) - 1), j)] <- 1L
  out[cbind(others, j)] <- -1L
  out
}

#' Markov basis of a log-linear model
#'
#' A set of moves that connects every pair of tables with the same margins
#' under a hierarchical log-linear model, as used by
#' \code{\link{exact_gof_test}} and \code{\link{walk_tables}}.
#'
#' Decomposable models get their basis in closed form, with no outside
#' program: the degree-two moves of the conditional independences along a
#' junction tree of the model (Dobra 2003), which for two-way independence
#' are \code{\link{independence_moves}} and for conditional independence,
#' \code{list(c(1, 3), c(2, 3))}, the basic moves of every stratum. Any
#' other model (no three-way interaction, for example) is passed to the
#' program \code{markov} of 4ti2 (Debian and Ubuntu: \code{apt-get install
#' 4ti2}, which installs it as \code{4ti2-markov}). Factors in no margin
#' (uniform under the model) add the moves of one count between their
#' levels to the basis of the other factors. The built-in basis is
#' minimal for conditional independence; with more than two margins it may
#' hold a few moves more than a minimal basis. It is looked for as
#' \code{getOption("quorvex.markov")}, then as \code{4ti2-markov} and
#' \code{markov} on the \code{PATH}; it runs in a temporary directory that
#' is removed afterwards, and its basis is kept for the rest of the
#' session.
#'
#' The moves from 4ti2 are checked to keep the margins
#' (\code{config_matrix(x, margins) \%*\% m == 0}), and the built-in ones
#' keep them by construction; all-zero moves and repeats (a move and its
#' negation count as one) are dropped. The moves have one sign: a walk uses
#' each with both.
#'
#' @inheritParams config_matrix
#' @return An integer matrix with one row per cell (in the order of
#'   \code{as.vector(x)}, named after the cells when \code{x} has dimnames)
#'   and one move per column, with the attribute \code{"source"}:
#'   \code{"built-in"} or \code{"4ti2"}.
#' @references
#' Dobra, A. (2003). Markov bases for decomposable graphical models.
#' \emph{Bernoulli} 9(6), 1093--1108. \doi{10.3150/bj/1072215202}
#'
#' Diaconis, P. and Sturmfels, B. (1998). Algebraic algorithms for
#' sampling from conditional distributions. \emph{The Annals of Statistics}
#' 26(1), 363--397. \doi{10.1214/aos/1030563990}
#'
#' 4ti2 team. 4ti2 -- a software package for algebraic, geometric and
#' combinatorial problems on linear spaces. \url{https://4ti2.github.io}
#' @seealso \code{\link{config_matrix}}, \code{\link{exact_gof_test}}
#' @examples
#' # Hair and Eye independent within each Sex: 2 x 36 basic moves
#' b <- markov_basis(HairEyeColor, list(c("Hair", "Sex"), c("Eye", "Sex")))
#' dim(b)
#' attr(b, "source")
#'
#' # no three-way interaction needs 4ti2
#' if (nzchar(Sys.which("4ti2-markov")) || nzchar(Sys.which("markov")))
#'   markov_basis(c(2, 2, 3), list(c(1, 2), c(1, 3), c(2, 3)))
#' @export
markov_basis <- function(x, margins) {
  dims <- table_dims(x)
  margins <- reduce_margins(resolve_margins(margins, dims))
  b <- model_basis(dims, margins)
  moves <- b$moves
  if (!is.null(dims$dimnames))
    rownames(moves) <- cell_names(array(0, dims$dim, dims$dimnames))
  attr(moves, "source") <- b$source
  moves
}

# ---- 4ti2 ----------------------------------------------------------------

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

# ---- the model of a test ---------------------------------------------------

# A name for the kind of model, from its reduced margins.
model_kind <- function(k, margins, splits) {
  sizes <- lengths(margins)
  covers <- setequal(unlist(margins), seq_len(k))
  if (covers && length(margins) == 2 && !is.null(splits))
    return(if (length(splits[[1]]$strata)) "conditional independence" else "independence")
  if (covers && k >= 3 && all(sizes == 1)) return("mutual independence")
  if (covers && k >= 3 && length(margins) == k && all(sizes == k - 1))
    return(if (k == 3) "no three-way interaction" else sprintf("no %d-way interaction", k))
  if (!is.null(splits)) return("decomposable model")
  "log-linear model"
}

# Turns what the user named into the model of an exact test: the observed
# table, fitted or checked expected counts, checked moves, and what a test
# prints about its model. See exact_gof_test() for the rules. With
# `walk = FALSE` a model that can be sampled directly gets no Markov basis
# unless the user gave moves (`moves` is NULL then): the basis of a large
# table can take far more memory than the draws.
resolve_model <- function(x, expected = NULL, moves = NULL, margins = NULL,
                          statistic = "pearson", walk = TRUE) {
  if (is.data.frame(x))
    fail("'x' is a data frame: give its counts by a formula, e.g. exact_gof_test(Freq ~ A + B, data = x)")
  check_counts(x, "x", whole = TRUE)
  if (length(x) == 0) fail("'x' must have at least one cell")
  if (sum(x) == 0) fail("'x' must have a positive total")
  cells <- length(x)
  obs <- matrix(as.double(x), ncol = 1)
  has_dim <- !is.null(dim(x))
  dims <- if (has_dim) table_dims(x) else NULL
  two_way <- has_dim && length(dim(x)) == 2

  if (is.null(margins)) {
    if (!is.null(expected) && !is.null(moves))
      return(unnamed_model(x, expected, moves, obs, statistic))
    if (!two_way)
      fail(paste0("name the model of 'x' by 'margins' (e.g. margins = list(c(1, 2), c(1, 3), c(2, 3)) ",
                  "for no three-way interaction) or by a formula; only a two-way table has a default ",
                  "model (independence)"))
    if (nrow(x) < 2 || ncol(x) < 2) fail("'x' must have at least 2 rows and 2 columns")
    margins <- list(1L, 2L)
    named <- !is.null(dims$names) && all(nzchar(dims$names))
  } else {
    if (!has_dim)
      fail("'margins' needs 'x' with dimensions: a matrix, an array or a table")
    margins <- reduce_margins(resolve_margins(margins, dims))
    named <- TRUE
  }

  d <- dims$dim
  splits <- decomposable_splits(length(d), margins)
  text <- margins_text(margins, dims)
  label <- model_kind(length(d), margins, splits)
  if (named) label <- paste(label, text)

  if (is.null(expected)) {
    e <- fitted_counts(x, d, margins, splits)
  } else {
    check_expected_shape(expected, x, "x")
    e <- check_expected(expected, cells, obs, "x", statistic == "neyman")
    check_expected_margins(e, x, dims, margins, text)
  }

  direct <- if (length(splits) == 1) splits[[1]]
  if (is.null(moves) && !walk && !is.null(direct)) {
    if (model_df(d, margins) == 0)
      fail("the model %s fixes every cell of 'x': no other table has its margins, so there is nothing to test",
           text)
    return(list(x = x, expected = e, moves = NULL, margins = margins, label = label,
                df = model_df(d, margins), config = build_config(dims, margins),
                direct = direct, basis_source = "built-in"))
  }
  if (is.null(moves)) {
    basis <- model_basis(dims, margins)
    mv <- basis$moves
    source <- basis$source
  } else {
    mv <- tidy_moves(check_moves(moves, cells, of = "x"))
    check_moves_keep(mv, dims, margins)
    source <- "user"
  }
  if (ncol(mv) == 0) {
    if (source == "user") fail("'moves' must hold at least one move that is not all zeros")
    fail("the model %s fixes every cell of 'x': no other table has its margins, so there is nothing to test",
         text)
  }
  if (source == "user") check_moves_span(mv, model_df(d, margins), text)
  if (!is.null(dimnames(x))) rownames(mv) <- cell_names(x)

  list(x = x, expected = e, moves = mv, margins = margins, label = label,
       df = model_df(d, margins), config = build_config(dims, margins),
       direct = direct, basis_source = source)
}

# Fitted counts of the model. Two margins that cover the table (rows and
# columns independent within each stratum) have them in closed form,
# n[rows, strata] * n[cols, strata] / n[strata], which for two-way
# independence is outer(rowSums(x), colSums(x)) / sum(x) to the bit; other
# models are fitted by iterative proportional fitting.
fitted_counts <- function(x, d, margins, splits) {
  if (length(splits) == 1) {
    s <- splits[[1]]
    part <- function(m) {
      g <- margin_groups(d, m)
      as.vector(rowsum(as.double(x), g, reorder = TRUE))[g]
    }
    num <- part(c(s$rows, s$strata)) * part(c(s$cols, s$strata))
    den <- if (length(s$strata)) part(s$strata) else sum(x)
    e <- num / den
    e[den == 0] <- 0
    return(e)
  }
  fit <- stats::loglin(x, margins, fit = TRUE, print = FALSE,
                       eps = 1e-9 * max(1, sum(x)), iter = 1000)$fit
  as.double(fit)
}

# Moves that keep the margins lie in the kernel of the configuration
# matrix, whose dimension is the model's degrees of freedom; moves of lower
# rank cannot connect the tables with given margins, except in tiny sets.
# (Full rank is needed for a Markov basis, not enough for one.) Skipped
# for move sets too large to factor quickly.
check_moves_span <- function(moves, df, text) {
  if (as.double(nrow(moves)) * ncol(moves) > 2^22 || is.na(df)) return(invisible())
  rank <- qr(matrix(as.double(moves), nrow(moves)))$rank
  if (rank < df)
    warning(sprintf(paste0("the moves in 'moves' span %d of the %d dimensions in which tables with the ",
                           "margins of the model %s differ: they cannot connect such tables in general, ",
                           "and the walk then covers only the part of them it reaches. Leave 'moves' out ",
                           "to use a Markov basis of the model"), rank, df, text),
            call. = FALSE)
  invisible()
}

# The user's expected counts and moves, with no model to check them by.
unnamed_model <- function(x, expected, moves, obs, statistic) {
  cells <- length(x)
  check_expected_shape(expected, x, "x")
  e <- check_expected(expected, cells, obs, "x", statistic == "neyman")
  mv <- tidy_moves(check_moves(moves, cells, of = "x"))
  if (ncol(mv) == 0) fail("'moves' must hold at least one move that is not all zeros")
  check_expected_total(e, x)
  total <- colSums(mv) != 0
  warning(sprintf(paste0("the %d moves in 'moves' were not checked, since no model was named: ",
                         "name its margins by 'margins' (or a formula) to have them checked%s"),
                  ncol(mv),
                  if (any(total)) sprintf(
                    "; %d of them change the total of the table, which no log-linear model allows",
                    sum(total)) else ""),
          call. = FALSE)
  if (!is.null(dimnames(x))) rownames(mv) <- cell_names(x)
  list(x = x, expected = e, moves = mv, margins = NULL,
       label = "user-supplied moves and expected counts", df = NA_real_,
       config = NULL, direct = NULL, basis_source = "user")
}

# `expected` laid out like `tables` when both have dimensions: a table and
# its expected counts must agree cell by cell. A plain matrix whose rows
# are the cells of `expected` is a batch of tables, one per column, and is
# not compared.
check_expected_shape <- function(expected, tables, arg = "tables") {
  de <- dim(expected)
  dt <- dim(tables)
  if (is.null(de) || is.null(dt) || length(expected) != length(tables)) return(invisible())
  if (is.matrix(tables) && !inherits(tables, "table") && nrow(tables) == length(expected) &&
      !identical(as.integer(de), as.integer(dt)))
    return(invisible())
  if (!identical(as.integer(de), as.integer(dt)))
    fail("'expected' must have the shape of '%s' (%s), not %s", arg,
         paste(dt, collapse = " x "), paste(de, collapse = " x "))
  ne <- dimnames(expected)
  nt <- dimnames(tables)
  if (!is.null(ne) && !is.null(nt)) {
    same_names <- is.null(names(ne)) || is.null(names(nt)) ||
      identical(names(ne), names(nt))
    same_levels <- all(vapply(seq_along(de), function(k)
      is.null(ne[[k]]) || is.null(nt[[k]]) || identical(ne[[k]], nt[[k]]), logical(1)))
    if (!same_names || !same_levels)
      fail("'expected' must have the dimnames of '%s': its cells are laid out differently", arg)
  }
  invisible()
}

# Fitted counts of a model have the observed margins the model fixes (the
# maximum-likelihood property); counts that do not belong elsewhere. A
# deviation up to loglin()'s default convergence bound (0.1) passes, so
# that its fit with default settings is taken as it is.
check_expected_margins <- function(e, x, dims, margins, text) {
  tol <- max(0.1, 1e-6 * sum(x))
  for (m in margins) {
    g <- margin_groups(dims$dim, m)
    diff <- as.vector(rowsum(e, g, reorder = TRUE)) -
      as.vector(rowsum(as.double(x), g, reorder = TRUE))
    if (any(abs(diff) > tol)) {
      worst <- which.max(abs(diff))
      warning(sprintf(paste0("'expected' does not have the margins of 'x' that the model %s fixes: ",
                             "its %s margin at %s is %s, the observed one %s. Fitted counts of the ",
                             "model have them: leave 'expected' out to have them fitted, or check that ",
                             "'expected' belongs to this model"),
                      text, margins_text(list(m), dims), margin_cell_text(m, dims)[worst],
                      format(diff[worst] + sum(x[g == worst]), digits = 6),
                      format(sum(x[g == worst]), digits = 6)),
              call. = FALSE)
      return(invisible(FALSE))
    }
  }
  invisible(TRUE)
}

# With no model, at least the total: fitted counts of any log-linear model
# add up to the observed total.
check_expected_total <- function(e, x) {
  if (abs(sum(e) - sum(x)) > 1e-6 * max(1, sum(x)))
    warning(sprintf(paste0("'expected' adds up to %s, but 'x' to %s: fitted counts of a log-linear ",
                           "model add up to the observed total; give counts, not proportions"),
                    format(sum(e), digits = 6), format(sum(x), digits = 6)),
            call. = FALSE)
  invisible()
}

#' @rdname exact_gof_test
#' @param formula A formula naming the model, as in \code{MASS::loglm}: the
#'   right side names the factors and their interactions (\code{~ A * B + B
#'   * C}); the left side, for a data frame of counts, names the counts
#'   column, as \code{\link{xtabs}} does (\code{Freq ~ A + B}). With no left
#'   side a data frame is taken as one row per case.
#' @param data A table (with named dimnames) or a data frame. Factors left
#'   out of the formula are summed over, as \code{xtabs} does.
#' @export
exact_gof_test.formula <- function(formula, data, ...) {
  if (missing(data))
    fail("'data' must be given with a formula: a table with named dimnames, or a data frame")
  if ("margins" %in% names(list(...)))
    fail("give the model either by 'formula' or by 'margins', not both")
  built <- formula_table(formula, data)
  res <- exact_gof_test.default(built$x, margins = built$margins, ...)
  res$data.name <- deparse1(substitute(data))
  res
}

# The table of a formula and its data, and the formula's margins (its
# highest-order terms) by dimension names.
formula_table <- function(formula, data) {
  if (length(formula) > 3) fail("'formula' must be of the form counts ~ A * B + C or ~ A * B + C")
  if (is.array(data)) {
    if (length(formula) == 3)
      fail("'formula' must have no left side when 'data' is a table: the table holds the counts")
    nm <- names(dimnames(data))
    if (is.null(nm) || !all(nzchar(nm)))
      fail("'data' must have named dimnames to be used with a formula")
    response <- make.unique(c(nm, "Freq"))[length(nm) + 1]
    frame <- as.data.frame(as.table(data), responseName = response,
                           stringsAsFactors = TRUE)
    formula <- stats::as.formula(call("~", as.name(response), formula[[2]]),
                                 env = environment(formula))
  } else if (is.data.frame(data)) {
    frame <- data
  } else {
    fail("'data' must be a table with named dimnames or a data frame")
  }
  tt <- tryCatch(stats::terms(formula, data = frame),
                 error = function(e) fail("'formula' cannot be read: %s", conditionMessage(e)))
  factors <- attr(tt, "factors")
  if (length(factors) == 0) fail("'formula' must name at least one factor")
  lhs <- if (attr(tt, "response") == 1) rownames(factors)[1]
  vars <- setdiff(rownames(factors), lhs)
  unknown <- setdiff(vars, names(frame))
  if (length(unknown))
    fail("'formula' names %s, which is not a %s of 'data'", unknown[1],
         if (is.array(data)) "dimension" else "column")
  if (!is.null(lhs)) {
    if (!lhs %in% names(frame))
      fail("the left side of 'formula' must be a column of 'data' holding the counts, not %s", lhs)
    check_counts(frame[[lhs]], sprintf("data$%s", lhs), whole = TRUE)
  }
  # a table keeps its own order of dimensions; a data frame takes the
  # formula's, as xtabs does
  if (is.array(data)) vars <- names(dimnames(data))[names(dimnames(data)) %in% vars]
  margins <- lapply(colnames(factors), function(t)
    vars[vars %in% rownames(factors)[factors[, t] > 0]])
  rhs <- Reduce(function(a, b) call("+", a, b), lapply(vars, as.name))
  f <- if (is.null(lhs)) call("~", rhs) else call("~", as.name(lhs), rhs)
  if (is.array(data)) {
    x <- if (identical(vars, names(dimnames(data)))) data else
      margin.table(data, match(vars, names(dimnames(data))))
  } else {
    x <- stats::xtabs(stats::as.formula(f, env = environment(formula)), data = frame)
    attr(x, "call") <- NULL
  }
  list(x = x, margins = margins)
}

#' Warn about a walk that stayed in a handful of tables
#'
#' Called after a walk: far fewer distinct stored tables than stored ones
#' means either a tiny set of tables with the observed margins or moves
#' that do not connect them. With a Markov basis of the model (built in or
#' from 4ti2) the moves connect them, and nothing is said.
#'
#' @param distinct The number of distinct stored tables.
#' @param stored The number of stored tables.
#' @param source Where the moves came from: \code{"built-in"}, \code{"4ti2"}
#'   or \code{"user"}.
#' @return \code{TRUE} when it warned, invisibly.
#' @noRd
warn_if_stuck <- function(distinct, stored, source = "user") {
  stuck <- identical(source, "user") && distinct < 10 && stored >= 10 * distinct
  if (stuck)
    warning(sprintf(paste0("the walk visited only %d distinct table%s in %d stored ones: the moves may not ",
                           "connect the tables with these margins, and the p-value then covers only the ",
                           "tables they reach. Name the model by 'margins' or a formula and leave 'moves' ",
                           "out to use a Markov basis of the model"),
                    distinct, if (distinct == 1) "" else "s", stored),
            call. = FALSE)
  invisible(stuck)
}

# Arguments that match no parameter are an error, not silently ignored.
check_no_dots <- function(...) {
  if (...length() == 0) return(invisible())
  nm <- names(list(...))
  nm <- if (is.null(nm)) rep("", ...length()) else nm
  shown <- ifelse(nzchar(nm), paste0("'", nm, "'"), "an unnamed argument")
  fail("unused argument%s: %s", if (length(nm) > 1) "s" else "",
       paste(shown, collapse = ", "))
}
