# Margins of a hierarchical log-linear model: naming them, the margin cell
# of every cell, how a model is shown, its configuration matrix and its
# degrees of freedom.
#
# A margin is a vector of dimension numbers; its cells are numbered in the
# as.vector() order of apply(x, margin, sum), the dimensions taken in the
# order given.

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
      check_unique_names(dims$names)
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
#' @param sparse Whether to return a sparse matrix (class
#'   \code{"dgCMatrix"} of the package Matrix), which holds only the ones:
#'   for a large table the dense matrix has far more entries than any
#'   machine holds (the cells times the margin cells).
#' @return An integer matrix (or with \code{sparse = TRUE} a
#'   \code{"dgCMatrix"} of the same entries) with one column per cell, in
#'   the order of \code{as.vector(x)}, and one row per margin cell: the
#'   cells of the first margin first, each margin in the \code{as.vector()}
#'   order of \code{apply(x, m, sum)}. Rows are named after their margin
#'   and cell, columns after the cells when \code{x} has dimnames.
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
#'
#' # a large table: only the ones are stored
#' if (requireNamespace("Matrix", quietly = TRUE))
#'   dim(config_matrix(c(1100, 1100), list(1, 2), sparse = TRUE))
#' @export
config_matrix <- function(x, margins, sparse = FALSE) {
  require_args("x", "margins")
  dims <- table_dims(x)
  check_flag(sparse, "sparse")
  build_config(dims, resolve_margins(margins, dims), sparse)
}

# The configuration matrix of a model, built only when it is asked for: a
# function of `sparse` (NA: sparse when the dense matrix would have more
# than `sparse_config_entries` entries). It holds the dimensions and the
# margins, not the matrix, so a model sent to a worker stays small.
config_builder <- function(dims, margins) {
  force(dims)
  force(margins)
  function(sparse = NA) build_config(dims, margins, sparse)
}

# The same for a model given by its design matrix, which is its
# configuration: returned as it is.
design_config <- function(A) {
  force(A)
  function(sparse = NA) A
}

# The configuration matrix, its rows named by the margins' cells and its
# columns by the table's cells, or unnamed (`named = FALSE`) for a fit or a
# rank, which read its entries alone.
build_config <- function(dims, margins, sparse = FALSE, named = TRUE) {
  d <- dims$dim
  n <- prod(d)
  sizes <- vapply(margins, function(m) prod(d[m]), numeric(1))
  if (is.na(sparse)) sparse <- sum(sizes) * n > sparse_config_entries
  if (!sparse && sum(sizes) * n > int_max)
    fail("the configuration matrix of these margins would have more than %d entries; sparse = TRUE gives it as a sparse matrix",
         int_max)
  offset <- c(0, cumsum(sizes))
  lab <- dim_labels(dims)
  rows <- if (named) unlist(lapply(margins, function(m)
    paste0("[", paste(lab[m], collapse = " "), "] ", margin_cell_text(m, dims))))
  cols <- if (named && !is.null(dims$dimnames)) cell_names(array(0, d, dims$dimnames))
  if (sparse) {
    if (!requireNamespace("Matrix", quietly = TRUE))
      fail("a sparse configuration matrix needs the package Matrix: install.packages(\"Matrix\")")
    # one entry per cell and margin, the rows of a column in margin order
    i <- as.vector(t(vapply(seq_along(margins), function(k)
      offset[k] + margin_groups(d, margins[[k]]), numeric(n))))
    return(Matrix::sparseMatrix(i = i, p = c(0, cumsum(rep(length(margins), n))),
                                x = 1, dims = c(sum(sizes), n),
                                dimnames = list(rows, cols)))
  }
  A <- matrix(0L, sum(sizes), n)
  for (i in seq_along(margins))
    A[cbind(offset[i] + margin_groups(d, margins[[i]]), seq_len(n))] <- 1L
  rownames(A) <- rows
  if (!is.null(cols)) colnames(A) <- cols
  A
}

# Degrees of freedom of the model: the cells the model can fill less the
# free parameters on them. A cell the model cannot fill is 0 in every table
# with the observed sufficient statistics: a structural zero, or a cell
# counted by a statistic whose observed value is 0 (an empty row, column or
# margin cell; Bishop, Fienberg and Holland 1975, chapters 3 and 5). The
# parameters on the other cells are the rank of the configuration matrix
# restricted to them. A hierarchical model whose fillable cells form a
# full table of fewer levels has the closed form there, one product of
# (levels - 1) per term of the hierarchy; past `df_rank_cells` entries of
# the restricted matrix the rank is not computed and the df is NA.
#
# d: the dimensions; margins: the model's margins (or NULL with `design`);
# x: the observed counts (NULL: every cell can be filled); zeros: logical
# per cell, TRUE at the structural zeros (or NULL); design: the design
# matrix of a model given by one; fill: the cells the model can fill, when
# known better than by the margins (the facial set of a fit, ml_fitted()),
# so that the df is the dimension of the tables' polytope.
model_df <- function(d, margins = NULL, x = NULL, zeros = NULL, design = NULL, fill = NULL) {
  if (is.null(fill)) fill <- fillable_cells(d, margins, x, zeros, design)
  if (is.null(design)) {
    if (all(fill)) return(hierarchy_df(d, margins))
    grid <- sub_grid(d, fill)
    if (!is.null(grid)) return(hierarchy_df(lengths(grid), margins))
  }
  if (as.double(sum(fill)) * (if (is.null(design)) sum(vapply(margins, function(m)
    prod(as.double(d[m])), 0)) else nrow(design)) > df_rank_cells) return(NA_real_)
  A <- if (is.null(design)) build_config(list(dim = d), margins, named = FALSE) else design
  A <- A[, fill, drop = FALSE]
  storage.mode(A) <- "double"
  as.double(sum(fill) - qr(A)$rank)
}

hierarchy_df <- function(d, margins)
  shape_fact("df", d, margins, function() find_hierarchy_df(d, margins))

find_hierarchy_df <- function(d, margins) {
  terms <- unique(unlist(lapply(margins, function(m) {
    m <- sort(m)
    lapply(seq_len(2^length(m) - 1), function(b)
      m[bitwAnd(b, 2^(seq_along(m) - 1)) > 0])
  }), recursive = FALSE))
  prod(d) - 1 - sum(vapply(terms, function(t) prod(d[t] - 1), numeric(1)))
}

# The cells the model can fill (see model_df()), as a logical vector.
fillable_cells <- function(d, margins = NULL, x = NULL, zeros = NULL, design = NULL) {
  n <- prod(d)
  fill <- if (is.null(zeros)) rep(TRUE, n) else !zeros
  if (is.null(x)) return(fill)
  x <- as.double(x)
  if (is.null(design) && length(d) == 2 && all(lengths(margins) == 1)) {
    # the rows and columns of a two-way table whose sum is above 0
    y <- matrix(x, d[1])
    for (m in margins)
      fill <- fill & if (m == 1) rep(rowSums(y) > 0, d[2]) else rep(colSums(y) > 0, each = d[1])
  } else if (is.null(design)) {
    for (m in margins) {
      g <- margin_groups(d, m)
      fill <- fill & (as.vector(rowsum(x, g, reorder = TRUE)) > 0)[g]
    }
  } else {
    empty <- as.vector(design %*% x) == 0
    if (any(empty)) fill <- fill & colSums(design[empty, , drop = FALSE]) == 0
  }
  fill
}

# The levels of each dimension that hold a cell of `fill`, when the cells
# of `fill` are exactly all cells of those levels (a full table of fewer
# levels); NULL otherwise.
sub_grid <- function(d, fill) {
  idx <- arrayInd(which(fill), d)
  grid <- lapply(seq_along(d), function(k) sort(unique(idx[, k])))
  if (prod(as.double(lengths(grid))) != sum(fill)) return(NULL)
  grid
}
