# Models beyond the margins of a full table: structural zeros (cells that
# cannot hold counts) and models given by a design matrix, whose rows are
# the sufficient statistics as linear functions of the cells. The
# constructors of the common designs and zero patterns, the checks of what
# the user gave, and the fitted counts of a design.

#' Models of square tables and structural zeros
#'
#' Constructors of the common models that are not hierarchical models of a
#' full table, for \code{\link{exact_gof_test}}.
#'
#' \code{symmetry(x)} is the design of the model of symmetry,
#' \eqn{m_{ij} = m_{ji}}: one row per unordered pair of levels
#' \eqn{\{i, j\}}, counting cells \eqn{(i, j)} and \eqn{(j, i)}, so the
#' sufficient statistics are \eqn{x_{ij} + x_{ji}} and the diagonal. Its
#' fitted counts are \eqn{(x_{ij} + x_{ji}) / 2}, its degrees of freedom
#' \eqn{I (I - 1) / 2}.
#'
#' \code{quasi_symmetry(x)} adds the row and column sums: the model of
#' symmetric association with margins of their own,
#' \eqn{(I - 1) (I - 2) / 2} degrees of freedom.
#'
#' \code{quasi_independence(x)} is the design of quasi-independence,
#' independence off the diagonal: the row and column sums and one row per
#' diagonal cell, so the diagonal is fitted exactly and the tables sampled
#' keep it; \eqn{(I - 1)^2 - I} degrees of freedom. This is the analysis of
#' a mobility table with the diagonal left out, whatever its counts; where
#' the diagonal holds no counts it is the same test as independence with the
#' diagonal declared structural zeros (\code{zeros = diag(I) == 1}).
#'
#' Structural zeros in any other pattern are given by the argument
#' \code{zeros} of \code{\link{exact_gof_test}}: a logical array of the
#' table's shape, the numbers of the cells, or a matrix of their indices
#' (one row per cell, as \code{which(, arr.ind = TRUE)} gives).
#'
#' @param x A square table (a matrix or a two-way \code{"table"}), or the
#'   number of its rows.
#' @return A design: an integer matrix with one column per cell in the
#'   order of \code{as.vector(x)} and one row per sufficient statistic,
#'   with the attribute \code{"model"} (its name, as a test prints it);
#'   give it as \code{design}. Past \eqn{2^{24}} entries (a table of more
#'   than about 75 levels under symmetry) it is a sparse matrix of the
#'   Matrix package (class \code{"dgCMatrix"}), as
#'   \code{\link{config_matrix}} gives one; \code{design} takes either
#'   form, and refuses a design whose dense form would take more than
#'   \code{getOption("quorvex.basis_limit")} bytes, which the fit and the
#'   moves work on.
#' @seealso \code{\link{exact_gof_test}}, \code{\link{config_matrix}} (the
#'   design of a hierarchical model)
#' @examples
#' symmetry(3)
#'
#' # mobility: quasi-symmetry, and symmetry of a small table (moves from 4ti2)
#' if (nzchar(Sys.which("4ti2-markov")) || nzchar(Sys.which("markov"))) {
#'   set.seed(1)
#'   print(exact_gof_test(occupationalStatus, design = quasi_symmetry(occupationalStatus),
#'                        B = 2000))
#'   x <- matrix(c(10, 4, 2, 6, 12, 3, 1, 5, 9), 3)
#'   set.seed(1)
#'   print(exact_gof_test(x, design = symmetry(x), B = 2000))
#' }
#' @name square_models
NULL

# The number of levels of a square table, or of `x` given as that number.
square_size <- function(x) {
  if (is.null(dim(x))) {
    if (!is.numeric(x) || length(x) != 1) fail("'x' must be a square table or its number of rows")
    return(check_size(x, "x", 2))
  }
  if (length(dim(x)) != 2 || nrow(x) != ncol(x))
    fail("'x' must be a square two-way table, not one of dimensions %s",
         paste(dim(x), collapse = " x "))
  if (nrow(x) < 2) fail("'x' must have at least 2 rows")
  nrow(x)
}

#' @rdname square_models
#' @export
symmetry <- function(x) symmetry_design(x, square_size(x))

# The design of symmetry of a k x k table, sparse when it or the design
# it is part of (`total` rows) is large.
symmetry_design <- function(x, k, total = k * (k + 1) / 2) {
  i <- rep(seq_len(k), each = k)
  j <- rep(seq_len(k), times = k)
  keep <- i <= j
  i <- i[keep]
  j <- j[keep]
  lv <- square_levels(x, k)
  rows <- paste0("{", lv[i], ", ", lv[j], "}")
  cols <- if (!is.null(dim(x)) && !is.null(dimnames(x))) cell_names(x)
  A <- zero_one_design(rbind(cbind(seq_along(i), i + (j - 1L) * k),
                             cbind(seq_along(i), j + (i - 1L) * k)),
                       length(i), k * k, rows, cols, large_design(total, k * k))
  structure(A, model = "symmetry")
}

#' @rdname square_models
#' @export
quasi_symmetry <- function(x) {
  k <- square_size(x)
  d <- if (is.null(dim(x))) c(k, k) else x
  sparse <- large_design(k * (k + 1) / 2 + 2 * k, k * k)
  A <- rbind(symmetry_design(x, k, k * (k + 1) / 2 + 2 * k),
             config_matrix(d, list(1, 2), sparse = sparse))
  structure(A, model = "quasi-symmetry")
}

#' @rdname square_models
#' @export
quasi_independence <- function(x) {
  k <- square_size(x)
  d <- if (is.null(dim(x))) c(k, k) else x
  sparse <- large_design(3 * k, k * k)
  diagonal <- zero_one_design(cbind(seq_len(k), seq_len(k) + (seq_len(k) - 1L) * k), k, k * k,
                              paste("diagonal", square_levels(x, k)), NULL, sparse)
  margins <- config_matrix(d, list(1, 2), sparse = sparse)
  if (!is.null(colnames(margins))) colnames(diagonal) <- colnames(margins)
  A <- rbind(margins, diagonal)
  structure(A, model = "quasi-independence")
}

# Whether a design of `rows` by `cols` is built sparse: past
# sparse_config_entries entries, as config_matrix() builds one (symmetry
# of 200 x 200 has 20,100 rows of 40,000 cells, 3.2 GB dense).
large_design <- function(rows, cols) as.double(rows) * cols > sparse_config_entries

# The names of the levels of a square table (or 1, ..., k).
square_levels <- function(x, k)
  if (is.null(dim(x)) || is.null(rownames(x))) as.character(seq_len(k)) else rownames(x)

# A design of ones at the (row, column) pairs `at` (repeats counted once),
# `rows` by `cols`: an integer matrix, or with `sparse` a sparse matrix of
# the Matrix package.
zero_one_design <- function(at, rows, cols, row_names, col_names, sparse) {
  at <- at[!duplicated((at[, 2] - 1) * as.double(rows) + at[, 1]), , drop = FALSE]
  if (sparse) {
    if (!requireNamespace("Matrix", quietly = TRUE))
      fail("a design of more than %.0f entries is built sparse, which needs the package Matrix: install.packages(\"Matrix\")",
           sparse_config_entries)
    return(Matrix::sparseMatrix(i = at[, 1], j = at[, 2], x = 1, dims = c(rows, cols),
                                dimnames = list(row_names, col_names)))
  }
  A <- matrix(0L, rows, cols)
  A[at] <- 1L
  rownames(A) <- row_names
  if (!is.null(col_names)) colnames(A) <- col_names
  A
}

# Structural zeros as a logical vector over the cells of `x` (NULL for
# none): from `zeros` (a logical array of x's shape, or cell numbers, or a
# matrix of array indices one row per cell) or from `start` as loglin()
# takes it (0 marks a structural zero). A structural zero that holds a
# count is an error naming the cell.
resolve_zeros <- function(zeros, start, x) {
  if (is.null(zeros) && is.null(start)) return(NULL)
  if (!is.null(zeros) && !is.null(start))
    fail("give the structural zeros either by 'zeros' or by 'start', not both")
  n <- length(x)
  d <- dim(x)
  if (!is.null(start)) {
    check_expected_shape_of(start, x, "start")
    # unequal positive values are an offset, the model's base measure
    # (start_weights())
    s <- as.vector(check_counts(start, "start"))
    z <- s == 0
  } else if (is.logical(zeros)) {
    if (anyNA(zeros)) fail("'zeros' must not contain NA")
    check_expected_shape_of(zeros, x, "zeros")
    z <- as.vector(zeros)
  } else if (is.numeric(zeros) && is.matrix(zeros) && !is.null(d) && ncol(zeros) == length(d)) {
    if (anyNA(zeros) || any(zeros != round(zeros)) || any(zeros < 1) ||
        any(t(zeros) > d))
      fail("'zeros' as a matrix must hold one cell per row by its indices, from 1 to the dimensions of 'x'")
    z <- logical(n)
    z[1 + as.vector((zeros - 1) %*% cumprod(c(1, d))[seq_along(d)])] <- TRUE
  } else if (is.numeric(zeros) && is.null(dim(zeros))) {
    if (anyNA(zeros) || any(zeros != round(zeros)) || any(zeros < 1 | zeros > n))
      fail("'zeros' as numbers must be cell numbers of 'x', from 1 to %d", n)
    z <- logical(n)
    z[zeros] <- TRUE
  } else {
    fail(paste0("'zeros' must be a logical array of the shape of 'x' (TRUE at the structural zeros), ",
                "cell numbers, or a matrix of cell indices with one column per dimension of 'x'"))
  }
  if (!any(z)) return(NULL)
  if (all(z)) fail("'%s' marks every cell of 'x' as a structural zero", if (is.null(start)) "zeros" else "start")
  held <- which(z & as.vector(x) > 0)
  if (length(held))
    fail(paste0("cell %s of 'x' is marked as a structural zero, but holds %s count%s: a structural zero ",
                "cannot hold counts (to leave out cells that hold counts, fit them exactly by a design ",
                "with one row per such cell, as quasi_independence() does for the diagonal)"),
         cell_label(x, held[1]), format(as.vector(x)[held[1]]),
         if (as.vector(x)[held[1]] == 1) "" else "s")
  z
}

# An array given with the cells of `x`: its length, and its dimensions
# when it has them.
check_expected_shape_of <- function(a, x, arg) {
  if (length(a) != length(x) || (!is.null(dim(a)) && !is.null(dim(x)) &&
                                 !identical(as.integer(dim(a)), as.integer(dim(x)))))
    fail("'%s' must have the shape of 'x' (%s), not %s", arg,
         if (is.null(dim(x))) sprintf("%d cells", length(x)) else paste(dim(x), collapse = " x "),
         if (is.null(dim(a))) sprintf("%d cells", length(a)) else paste(dim(a), collapse = " x "))
}

# One cell as text: "Hair = Black, Eye = Brown" for named dimensions, its
# indices "(1, 2)" otherwise, its number for a table without dimensions.
cell_label <- function(x, cell) {
  if (is.null(dim(x))) return(as.character(cell))
  dims <- table_dims(x)
  idx <- arrayInd(cell, dims$dim)
  lv <- dim_levels(dims)
  if (is.null(dims$names) || !all(nzchar(dims$names)))
    return(paste0("(", paste(idx, collapse = ", "), ")"))
  paste(dims$names, "=", vapply(seq_along(idx), function(k) lv[[k]][idx[k]], ""),
        collapse = ", ")
}

# A design matrix: whole, non-negative, one column per cell of `x`.
check_design <- function(design, x) {
  if (inherits(design, "Matrix")) design <- dense_design(design)
  if (!is.matrix(design) || !is.numeric(design))
    fail("'design' must be a numeric matrix with one row per sufficient statistic and one column per cell of 'x'")
  if (ncol(design) != length(x))
    fail("'design' must have one column per cell of 'x' (%d), not %d", length(x), ncol(design))
  if (nrow(design) == 0) fail("'design' must have at least one row")
  if (anyNA(design)) fail("'design' must not contain NA")
  if (any(design < 0) || any(design != round(design)) || any(design > int_max))
    fail("'design' must hold whole, non-negative numbers")
  A <- matrix(as.integer(design), nrow(design), dimnames = dimnames(design))
  model <- attr(design, "model")
  if (is.character(model) && length(model) == 1 && !is.na(model)) attr(A, "model") <- model
  A
}

# A sparse design (of the Matrix package) as the dense matrix the fits and
# bases work on, refused first when that would take more memory than
# options(quorvex.basis_limit) allows.
dense_design <- function(design) {
  entries <- as.double(nrow(design)) * ncol(design)
  if (4 * entries > basis_limit())
    fail(paste0("'design' has %.0f rows and %.0f columns: the model's fit and its moves work on ",
                "it as a dense matrix of %s, more than options(quorvex.basis_limit) allows (%s)"),
         as.double(nrow(design)), as.double(ncol(design)), format_bytes(4 * entries),
         format_bytes(basis_limit()), class = "quorvex_basis_size_error",
         fields = list(size = 4 * entries, limit = basis_limit()))
  model <- attr(design, "model")
  out <- as.matrix(design)
  if (!is.null(model)) attr(out, "model") <- model
  out
}

# Fitted counts of a model given by its design, by maximum likelihood: a
# Poisson log-linear model whose model matrix is t(A) (with the log base
# measure of those cells as its offset, when it has one), fitted on the cells
# the model can fill (the others are 0 in every table of the fiber); its
# score equations are A e = A x. The model matrix keeps a set of linearly
# independent columns (a design such as quasi-symmetry has many redundant
# rows, on which the fit on all of them stalls far from A e = A x); Newton's
# steps then converge in a few iterations to within rounding of it, for any
# non-negative design. Cyclic proportional scaling of the rows is faster on
# 0/1 designs (bench/fit.R, one core: 7 ms against 120 ms for a 20 x 20
# quasi-symmetry) but applies to 0/1 rows only and stops at its tolerance;
# either is a small part of a test.
design_fitted <- function(x, A, fill, offset = NULL) {
  e <- numeric(length(x))
  y <- as.double(x)[fill]
  X <- t(A[, fill, drop = FALSE])
  storage.mode(X) <- "double"
  q <- qr(X)
  X <- X[, sort(q$pivot[seq_len(q$rank)]), drop = FALSE]
  fit <- withCallingHandlers(
    stats::glm.fit(X, y, family = stats::poisson(), intercept = FALSE, offset = offset,
                   control = stats::glm.control(epsilon = 1e-12, maxit = 100)),
    warning = function(w) {
      warn(paste0("the fitted counts of the design did not converge (%s): some cells may have a ",
                  "fitted count near 0 that the model cannot fill; declare such cells by 'zeros'"),
           conditionMessage(w), class = "quorvex_fit_warning")
      invokeRestart("muffleWarning")
    })
  e[fill] <- fit$fitted.values
  e
}

# Moves given by the user for a model with a design or structural zeros:
# they must keep every sufficient statistic and leave the structural zeros
# alone.
check_moves_design <- function(moves, A, zeros) {
  if (!is.null(zeros)) {
    touch <- which(colSums(moves[zeros, , drop = FALSE] != 0) > 0)
    if (length(touch))
      fail("move %d of 'moves' changes a structural zero of 'x'", touch[1])
  }
  if (!is.null(A)) {
    s <- A %*% moves
    off <- which(colSums(s != 0) > 0)
    if (length(off)) {
      r <- which(s[, off[1]] != 0)[1]
      fail("move %d of 'moves' does not keep the sufficient statistics of 'design': it changes row %s by %+.0f",
           off[1], if (is.null(rownames(A))) as.character(r) else rownames(A)[r], s[r, off[1]])
    }
  }
  invisible(moves)
}
