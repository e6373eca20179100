# Markov bases: the basic moves of two-way independence, the closed-form
# bases of decomposable models along a junction tree, factors in no margin,
# and the cached bases of other models from 4ti2 (R/4ti2.R).

#' Basic moves of two-way independence
#'
#' The moves that add one to cells \eqn{(i, j)} and \eqn{(i', j')} and take
#' one from \eqn{(i, j')} and \eqn{(i', j)}, for every \eqn{i < i'} and
#' \eqn{j < j'}. They keep the row and column sums and connect every pair
#' of \eqn{r \times c} tables with the same sums.
#'
#' @param nrow,ncol The number of rows and columns of the table.
#' @return An integer matrix with \code{nrow * ncol} rows, in the
#'   \code{as.vector()} order of an \code{nrow} by \code{ncol} matrix, and
#'   one column per move: \code{choose(nrow, 2) * choose(ncol, 2)} columns,
#'   the row pairs varying fastest. A table with one row or one column has
#'   no moves.
#' @references
#' Diaconis, P. and Sturmfels, B. (1998). Algebraic algorithms for
#' sampling from conditional distributions. \emph{The Annals of Statistics}
#' 26(1), 363--397. \doi{10.1214/aos/1030563990}
#' @seealso \code{\link{walk_tables}}
#' @examples
#' independence_moves(2, 3)
#' matrix(independence_moves(3, 3)[, 1], 3)
#' @export
independence_moves <- function(nrow, ncol) {
  nrow <- check_size(nrow, "nrow", 1)
  ncol <- check_size(ncol, "ncol", 1)
  pairs <- function(k) if (k < 2) matrix(0L, 2, 0) else utils::combn(k, 2)
  rp <- pairs(nrow)
  cp <- pairs(ncol)
  if (as.double(nrow) * ncol * ncol(rp) * ncol(cp) > int_max)
    fail("'nrow' and 'ncol' give too many moves")
  r <- rep(seq_len(ncol(rp)), times = ncol(cp))
  c <- rep(seq_len(ncol(cp)), each = ncol(rp))
  cell <- function(i, j) i + (j - 1L) * nrow
  k <- seq_along(r)
  out <- matrix(0L, nrow * ncol, length(k))
  out[cbind(cell(rp[1, r], cp[1, c]), k)] <- 1L
  out[cbind(cell(rp[2, r], cp[2, c]), k)] <- 1L
  out[cbind(cell(rp[1, r], cp[2, c]), k)] <- -1L
  out[cbind(cell(rp[2, r], cp[1, c]), k)] <- -1L
  out
}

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

# The cache's key of a model: its dimensions and sorted margins.
basis_key <- function(d, margins)
  paste(paste(d, collapse = "x"),
        paste(sort(vapply(margins, function(m) paste(sort(m), collapse = ","), "")),
              collapse = ";"))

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
    key <- basis_key(d, margins)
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
