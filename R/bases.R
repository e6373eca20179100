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
  require_args("nrow", "ncol")
  nrow <- check_size(nrow, "nrow", 1)
  ncol <- check_size(ncol, "ncol", 1)
  moves <- choose(as.double(nrow), 2) * choose(as.double(ncol), 2)
  if (as.double(nrow) * ncol * moves > int_max)
    fail("'nrow' = %d and 'ncol' = %d give %.0f moves of %.0f cells, more than the %d entries a matrix of moves can hold",
         nrow, ncol, moves, as.double(nrow) * ncol, int_max)
  pairs <- function(k) if (k < 2) matrix(0L, 2, 0) else utils::combn(k, 2)
  rp <- pairs(nrow)
  cp <- pairs(ncol)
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
  k <- choose(as.double(nr), 2) * choose(as.double(nc), 2)
  if (as.double(n) * k * ns > int_max)
    fail("the Markov basis of this model has too many moves (%.0f of %.0f cells each)",
         k * ns, as.double(n))
  base <- independence_moves(nr, nc)
  if (ns == 1 && identical(cells[, 1], seq_len(n))) return(base)
  k <- ncol(base)
  out <- matrix(0L, n, k * ns)
  for (s in seq_len(ns)) out[cells[, s], (s - 1) * k + seq_len(k)] <- base
  out
}

# A perfect ordering of margins (reduced) that have the running
# intersection property: every margin meets the union of those before it
# in a separator contained in one of them. `order` gives the margins in
# that order, `sep[[j]]` the separator of the j-th of them (empty for the
# first) and `parent[j]` the position, in `order`, of the first earlier
# margin that holds it. NULL when no ordering has the property. An
# ordering by most dimensions already seen has it whenever any ordering
# has it.
perfect_order <- function(margins) {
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
    host <- which(vapply(placed, function(p) all(s %in% margins[[p]]), logical(1)))
    if (length(host) == 0) return(NULL)
    placed <- c(placed, j)
    parent <- c(parent, host[1])
    sep <- c(sep, list(s))
    seen <- union(seen, margins[[j]])
  }
  list(order = placed, sep = sep, parent = parent)
}

# For a decomposable model (its margins, reduced, have the running
# intersection property and cover every dimension), the conditional
# independences of a junction tree: one list(rows, cols, strata) per edge.
# NULL for any other model.
decomposable_splits <- function(k, margins)
  shape_fact("splits", k, margins, function() find_splits(k, margins))

find_splits <- function(k, margins) {
  if (!setequal(unlist(margins), seq_len(k))) return(NULL)
  po <- perfect_order(margins)
  if (is.null(po)) return(NULL)
  q <- length(margins)
  placed <- po$order
  parent <- placed[po$parent]
  # the subtree below each clique, through the parents
  below <- function(c) {
    kids <- placed[which(parent == c)]
    c(c, unlist(lapply(kids, below)))
  }
  lapply(seq_len(q)[-1], function(pos) {
    sub <- below(placed[pos])
    s <- sort(po$sep[[pos]])
    inner <- unique(unlist(margins[sub]))
    outer <- unique(unlist(margins[setdiff(seq_len(q), sub)]))
    list(rows = sort(setdiff(outer, s)), cols = sort(setdiff(inner, s)),
         strata = s)
  })
}

# A checked Markov basis of the model: built in for decomposable models,
# from 4ti2 otherwise (R/4ti2.R, through the caches of basis_from_4ti2()).
model_basis <- function(dims, margins, direct = TRUE) {
  d <- dims$dim
  check_basis_size(basis_size(d, margins), dims, margins, direct)
  absent <- setdiff(seq_along(d), unlist(margins))
  if (length(absent)) {
    present <- setdiff(seq_along(d), absent)
    inner <- model_basis(list(dim = d[present], names = dims$names[present],
                              dimnames = dims$dimnames[present]),
                         lapply(margins, match, present), direct)
    # known only now when the inner basis came from 4ti2
    check_basis_size(lifted_size(d, present, ncol(inner$moves), 4 * length(inner$moves)),
                     dims, margins, direct)
    return(list(moves = lift_moves(d, present, inner$moves), source = inner$source))
  }
  splits <- decomposable_splits(length(d), margins)
  if (!is.null(splits)) {
    # keeping the margins by construction (and tested so); the moves of two
    # edges of the junction tree may coincide
    # (one edge's moves are not held in a list as well, where naming a
    # large basis would copy it; the parts of several are not held while
    # the repeats are dropped, see basis_size())
    edge <- function(s) ci_moves(d, s$rows, s$cols, s$strata)
    moves <- switch(min(length(splits), 2) + 1, matrix(0L, prod(d), 0), edge(splits[[1]]),
                    tidy_moves(do.call(cbind, lapply(splits, edge))))
    source <- "built-in"
  } else {
    moves <- basis_from_4ti2(dims, margins)
    source <- "4ti2"
  }
  list(moves = moves, source = source, splits = splits)
}

# The size of the built-in Markov basis of a model before it is built:
# `moves` (before repeats are dropped) of `cells` integers, `bytes` of
# them, and the `peak` memory of building it. NULL when the basis comes
# from 4ti2, whose size is known only once it has run. One edge of a
# junction tree peaks at twice its moves (the copy made when they are
# named after the cells); several are built one matrix each, joined, and
# their repeats dropped with working copies of the candidates, which
# peaks at up to five times the joined moves (3.3 times measured for
# mutual independence of 7^3, 4.3 for the chain [12][23][34] of
# 5 x 5 x 5 x 4); factors in no margin copy the inner basis into the
# larger one.
basis_size <- function(d, margins) {
  d <- as.double(d)
  absent <- setdiff(seq_along(d), unlist(margins))
  if (length(absent)) {
    present <- setdiff(seq_along(d), absent)
    inner <- basis_size(d[present], lapply(margins, match, present))
    if (is.null(inner)) return(NULL)
    lifted <- lifted_size(d, present, inner$moves, inner$bytes)
    lifted$peak <- max(inner$peak, lifted$peak)
    return(lifted)
  }
  splits <- decomposable_splits(length(d), margins)
  if (is.null(splits)) return(NULL)
  pairs <- function(k) k * (k - 1) / 2
  moves <- sum(vapply(splits, function(s)
    pairs(prod(d[s$rows])) * pairs(prod(d[s$cols])) * prod(d[s$strata]), numeric(1)))
  cells <- prod(d)
  bytes <- 4 * cells * moves
  list(moves = moves, cells = cells, bytes = bytes,
       peak = if (length(splits) > 1) 5 * bytes else 2 * bytes)
}

# The size of a basis lifted to factors in no margin (lift_moves()) from
# an inner basis of `inner_moves` moves taking `inner_bytes`.
lifted_size <- function(d, present, inner_moves, inner_bytes) {
  cells <- prod(as.double(d))
  moves <- inner_moves + cells - prod(as.double(d[present]))
  bytes <- 4 * cells * moves
  list(moves = moves, cells = cells, bytes = bytes, peak = inner_bytes + 2 * bytes)
}

# Refuses to build a basis whose building would take more memory than
# options(quorvex.basis_limit) allows, with the estimate and the ways out,
# instead of failing on an allocation part-way. `direct`: whether the
# model, as the test sees it, may be sampled directly (not with structural
# zeros).
check_basis_size <- function(size, dims, margins, direct = TRUE) {
  limit <- basis_limit()
  if (is.null(size) || size$peak <= limit) return(invisible(size))
  way <- if (direct && !is.null(direct_plan(length(dims$dim), margins)))
    paste0("exact_gof_test() draws the tables of this model directly, with no basis: ",
           "use method = \"auto\" (the default) or \"direct\"")
  else
    "walk with a lattice basis instead (method = \"walk\", basis = \"lattice\")"
  fail(paste0("the Markov basis of the model %s would hold about %s moves of %.0f cells (%s), ",
              "and building it would take about %s, more than options(quorvex.basis_limit) ",
              "allows (%s). %s; or raise the limit if the machine has the memory"),
       margins_text(margins, dims), format(size$moves, big.mark = ",", scientific = FALSE),
       size$cells, format_bytes(size$bytes), format_bytes(size$peak), format_bytes(limit), way,
       class = "quorvex_basis_size_error", fields = list(size = size$peak, limit = limit))
}

# The most memory a Markov basis may take to build, in bytes.
basis_limit <- function() {
  limit <- getOption("quorvex.basis_limit", default_basis_limit)
  if (!is.numeric(limit) || length(limit) != 1 || is.na(limit) || limit <= 0)
    fail("option 'quorvex.basis_limit' must be one positive number of bytes")
  limit
}

# A checked Markov basis of a model whose tables are 0 outside the cells
# `fill` (structural zeros, and cells that the observed statistics leave
# empty), given by its margins or by its design `A`: the moves of the
# configuration matrix restricted to those cells, placed back in the full
# table. A hierarchical model whose fillable cells form a full table of
# fewer levels is that table's model and keeps its built-in basis, and a
# design that splits the cells into groups (symmetry) has one of its own;
# any other goes to 4ti2 (cached by the program and the restricted matrix).
restricted_basis <- function(dims, margins, A, fill, text) {
  d <- dims$dim
  n <- prod(d)
  place <- function(mv) {
    out <- matrix(0L, n, ncol(mv))
    out[which(fill), ] <- mv
    out
  }
  grid <- if (is.null(A)) sub_grid(d, fill)
  if (!is.null(grid)) {
    inner <- model_basis(list(dim = lengths(grid)), margins, direct = FALSE)
    cells <- do.call(`[`, c(list(array(seq_len(n), d)), grid, drop = FALSE))
    out <- matrix(0L, n, ncol(inner$moves))
    out[as.vector(cells), ] <- inner$moves
    return(list(moves = out, source = inner$source))
  }
  if (is.null(A)) A <- build_config(list(dim = d), margins)
  Ar <- unname(A[, fill, drop = FALSE])
  Ar <- Ar[rowSums(Ar != 0) > 0, , drop = FALSE]
  storage.mode(Ar) <- "integer"
  if (all(Ar <= 1L) && all(colSums(Ar) == 1L))
    return(list(moves = place(partition_moves(Ar)), source = "built-in"))
  key <- paste("restricted", paste(dim(Ar), collapse = "x"),
               paste(which(Ar != 0), collapse = ","), paste(Ar[Ar != 0], collapse = ","))
  keeps <- function(moves, what) {
    bad <- which(colSums(abs(Ar %*% moves)) > 0)
    if (length(bad))
      fail("move %d of %s does not keep the sufficient statistics of the model %s",
           bad[1], what, text)
  }
  moves <- cached_4ti2_basis(key, function() Ar, function() ncol(Ar) - qr(Ar)$rank, keeps, text,
                             sprintf("a %s table (%d cells that can be filled)",
                                     paste(d, collapse = " x "), ncol(Ar)),
                             text, d)
  list(moves = place(moves), source = "4ti2")
}

# A design whose rows split the cells into groups (each cell counted once,
# by one row, as symmetry counts the two cells of a pair) fixes only the
# total of each group: the tables of a group are all splits of its total,
# and the moves of one count from the first cell of a group to each other
# cell connect them.
partition_moves <- function(A) {
  groups <- split(seq_len(ncol(A)), max.col(t(A), ties.method = "first"))
  pairs <- do.call(rbind, lapply(groups, function(g)
    if (length(g) > 1) cbind(g[1], g[-1])))
  if (is.null(pairs)) return(matrix(0L, ncol(A), 0))
  out <- matrix(0L, ncol(A), nrow(pairs))
  out[cbind(pairs[, 1], seq_len(nrow(pairs)))] <- 1L
  out[cbind(pairs[, 2], seq_len(nrow(pairs)))] <- -1L
  out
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
#' \code{markov} on the \code{PATH}. It runs as a child process in a
#' temporary directory of its own, removed afterwards; a message (class
#' \code{"quorvex_message"}) says when it starts, with the model and the
#' table's size. It is stopped after
#' \code{getOption("quorvex.markov_timeout", 60)} seconds (\code{Inf} for
#' no limit), with an error of class \code{"quorvex_timeout_error"}, and at
#' once when R is interrupted (Ctrl-C, or an IDE's stop button), with every
#' process it started (it runs in a session of its own, by the program
#' \code{setsid}, polled every 20 ms, and a child that ignores the signal to
#' end is killed a second later; where there is no \code{setsid}, or with
#' \code{options(quorvex.processx = TRUE)}, the processx package watches it
#' every 50 ms instead: processx is not the default because its handler of
#' child processes keeps the forked workers of a later multicore plan from
#' being reaped). Its address space is
#' limited to \code{getOption("quorvex.markov_memory")} bytes (default
#' \eqn{2^{31}}, 2.1 GB; \code{Inf} for none) by the shell's
#' \code{ulimit -v} (on Windows, where 4ti2 runs through processx only,
#' it is not bounded), and a model that 4ti2 would need more for is refused
#' before it runs, with an error of class \code{"quorvex_4ti2_size_error"}
#' (4ti2's peak memory grows at least with the square of the cells: 579 MB
#' for \eqn{2^{10}} cells with one degree of freedom). Every failure of
#' 4ti2 is an error of class \code{"quorvex_4ti2_error"}; under
#' \code{basis = "auto"}, \code{\link{exact_gof_test}} then walks with a
#' lattice basis instead, with a message that says why. Running 4ti2
#' leaves R's random stream as it was. Its basis is kept for the rest of the
#' session, and with \code{options(quorvex.cache = TRUE)} on disk for later
#' sessions (\code{\link{markov_cache}}), filed under the program that
#' computed it and the model.
#'
#' The size of a built-in basis is known before it is built: when
#' building it would take more memory than
#' \code{getOption("quorvex.basis_limit")} bytes (default \eqn{2^{31}},
#' 2.1 GB) it is refused with an error of class
#' \code{"quorvex_basis_size_error"} that gives the estimate. Mutual
#' independence of a \eqn{6^4} table, for example, would need over a
#' million moves of 1296 cells; \code{\link{exact_gof_test}} draws the
#' tables of every decomposable model directly and needs no basis at all.
#'
#' The moves from 4ti2 are checked to keep the margins
#' (\code{config_matrix(x, margins) \%*\% m == 0}), to be primitive (the
#' entries of a move have no common divisor above 1) and not all zeros, to
#' be no more than fit in \code{getOption("quorvex.basis_limit")} bytes
#' (its output file is refused unread past that size) and, where the rank
#' is quick to find, to span the model's degrees of freedom; a basis that
#' fails, or holds no move where the model leaves degrees of freedom, is an
#' error of class \code{"quorvex_basis_error"} and is cached nowhere. The
#' built-in moves keep the margins by construction; all-zero moves and repeats (a move and its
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
#' @seealso \code{\link{config_matrix}}, \code{\link{exact_gof_test}},
#'   \code{\link{markov_cache}}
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
  require_args("x", "margins")
  dims <- table_dims(x)
  margins <- reduce_margins(resolve_margins(margins, dims))
  b <- model_basis(dims, margins)
  # taken out of the list, so that naming a large basis does not copy it
  moves <- b$moves
  b$moves <- NULL
  if (!is.null(dims$dimnames))
    rownames(moves) <- cell_names(array(0, dims$dim, dims$dimnames))
  attr(moves, "source") <- b$source
  moves
}
