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
#'   give it as \code{design}.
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
symmetry <- function(x) {
  k <- square_size(x)
  i <- rep(seq_len(k), each = k)
  j <- rep(seq_len(k), times = k)
  keep <- i <= j
  i <- i[keep]
  j <- j[keep]
  A <- matrix(0L, length(i), k * k)
  A[cbind(seq_along(i), i + (j - 1L) * k)] <- 1L
  A[cbind(seq_along(i), j + (i - 1L) * k)] <- 1L
  lv <- if (is.null(dim(x)) || is.null(rownames(x))) as.character(seq_len(k)) else rownames(x)
  rownames(A) <- paste0("{", lv[i], ", ", lv[j], "}")
  if (!is.null(dim(x)) && !is.null(dimnames(x))) colnames(A) <- cell_names(x)
  structure(A, model = "symmetry")
}

#' @rdname square_models
#' @export
quasi_symmetry <- function(x) {
  k <- square_size(x)
  d <- if (is.null(dim(x))) c(k, k) else x
  A <- rbind(symmetry(x), config_matrix(d, list(1, 2)))
  structure(A, model = "quasi-symmetry")
}

#' @rdname square_models
#' @export
quasi_independence <- function(x) {
  k <- square_size(x)
  d <- if (is.null(dim(x))) c(k, k) else x
  diagonal <- matrix(0L, k, k * k)
  diagonal[cbind(seq_len(k), seq_len(k) + (seq_len(k) - 1L) * k)] <- 1L
  lv <- if (is.null(dim(x)) || is.null(rownames(x))) as.character(seq_len(k)) else rownames(x)
  rownames(diagonal) <- paste("diagonal", lv)
  A <- rbind(config_matrix(d, list(1, 2)), diagonal)
  structure(A, model = "quasi-independence")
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
