# Maximum-likelihood fitted counts of a log-linear model that has no closed
# form: the cells its fit can fill, iterative proportional fitting as a
# start, and Newton's steps on the independent sufficient statistics to
# the last bits.
#
# The model is given by its configuration A (one row per sufficient
# statistic, one column per cell, as config_matrix() builds it or as a
# design is given) restricted to the cells that can be filled at all
# (fillable_cells()). The fit is the unique maximiser of the Poisson
# log-likelihood sum(y log e - e) over log e in the row space of A; its
# score equations are A e = A y.

# The facial set: the cells that hold a positive count in some
# non-negative real table with the observed sufficient statistics. The
# maximum-likelihood fit is positive exactly there and 0 elsewhere (the
# fit lies on the boundary when some cell is left out), and every table of
# the fiber is 0 outside it. A cell with a positive count is in it; a zero
# cell j is in it when some direction d with A d = 0 is >= 0 on every zero
# cell and > 0 at j. One linear programme finds all of them at once:
# maximise sum(s) over s <= d, s <= 1 on the zero cells (the directions
# form a cone, so the optimum has s = 1 on every such cell and 0 on the
# others). NULL when the programme cannot be run (no lpSolve, or more
# than `face_lp_cells` cells): the caller then takes every cell.
facial_cells <- function(y, A) {
  face <- y > 0
  zero <- which(!face)
  if (length(zero) == 0) return(face)
  if (length(y) > face_lp_cells || !requireNamespace("lpSolve", quietly = TRUE)) return(NULL)
  pos <- which(face)
  nz <- length(zero)
  np <- length(pos)
  A <- as.matrix(A)
  keep <- rowSums(A != 0) > 0
  A <- A[keep, , drop = FALSE]
  # variables: d on the zero cells, s on the zero cells, then d on the
  # positive cells as u - v (lpSolve's variables are >= 0)
  eq <- cbind(A[, zero, drop = FALSE], matrix(0, nrow(A), nz), A[, pos, drop = FALSE],
              -A[, pos, drop = FALSE])
  le <- cbind(-diag(nz), diag(nz), matrix(0, nz, 2 * np))
  cap <- cbind(matrix(0, nz, nz), diag(nz), matrix(0, nz, 2 * np))
  lp <- lpSolve::lp("max", c(rep(0, nz), rep(1, nz), rep(0, 2 * np)),
                    rbind(eq, le, cap), c(rep("=", nrow(eq)), rep("<=", 2 * nz)),
                    c(rep(0, nrow(eq) + nz), rep(1, nz)))
  if (lp$status != 0) return(NULL)
  face[zero] <- lp$solution[nz + seq_len(nz)] > 0.5
  face
}

# Fitted counts on the cells of `fill` (a logical vector over the cells
# of x; A its configuration, with one column per cell of x): 0 off the
# facial set, the maximum-likelihood fit on it. `ipf` is a function of a
# start array (1 on the cells to fit, 0 elsewhere) and a number of rounds
# giving iterative proportional fitting of the model, or NULL for a
# design (started from the counts). Returns the fitted counts with the
# attributes "face" (the facial set over the cells of x) and "boundary"
# (TRUE when the facial set leaves out cells of `fill`).
ml_fitted <- function(x, A, fill, ipf = NULL) {
  y <- as.double(x)
  Af <- A[, fill, drop = FALSE]
  small <- as.double(nrow(Af))^3 <= newton_work
  # the fit on a set of cells: IPF's start there, then Newton's steps
  fit_on <- function(on) {
    face <- fill
    face[fill] <- on
    start <- if (!is.null(ipf)) {
      withCallingHandlers(ipf(as.double(face), if (small) ipf_start_rounds else ipf_rounds),
                          warning = function(w) invokeRestart("muffleWarning"))[face]
    }
    e <- numeric(length(y))
    if (small) {
      fit <- newton_fit(y[face], model_matrix(Af[, on, drop = FALSE]), start)
      e[face] <- fit$fitted
      converged <- fit$converged
    } else {
      e[face] <- start
      converged <- max(abs(as.vector(A %*% (e - y)))) <= ipf_accuracy * max(1, sum(y))
    }
    list(e = e, face = face, converged = converged)
  }
  # a fit that converges with every fitted count clear of 0 solves the
  # score equations inside: it is the fit, and every cell is in the
  # facial set; otherwise the facial set is found and the fit made there
  f <- rep(TRUE, sum(fill))
  fit <- fit_on(f)
  known <- TRUE
  if (any(y[fill] == 0) && (!fit$converged || any(fit$e[fill] < face_suspect))) {
    found <- facial_cells(y[fill], Af)
    known <- !is.null(found)
    if (known && !all(found)) {
      f <- found
      fit <- fit_on(f)
    }
  }
  e <- fit$e
  face <- fit$face
  converged <- fit$converged
  boundary <- known && !all(f)
  if (boundary) {
    out <- which(fill & !face)
    warn(paste0("the maximum-likelihood fit of the model lies on the boundary: %d cell%s holding 0 ",
                "(the first %s) %s 0 in every table with the observed sufficient statistics, so %s ",
                "fitted count%s 0 and the degrees of freedom count only the cells those tables can fill. ",
                "The exact p-value is valid; the asymptotic one is unreliable here. Merge sparse levels ",
                "or drop the interaction terms these zeros touch for a model whose fit is inside"),
         length(out), if (length(out) == 1) "" else "s", cell_label(x, out[1]),
         if (length(out) == 1) "is" else "are", if (length(out) == 1) "its" else "their",
         if (length(out) == 1) " is" else "s are", class = "quorvex_fit_warning",
         fields = list(cells = out))
  }
  miss <- max(abs(as.vector(A %*% (e - y))))
  if (!converged)
    warn(paste0("the fitted counts of the model did not converge (the largest difference ",
                "between a fitted and an observed sufficient statistic is %s)%s. The exact p-value is ",
                "still valid, as it conditions on the sufficient statistics, but the statistic is ",
                "measured against unsettled counts and the asymptotic p-value is unreliable; give ",
                "'expected' yourself"),
         format(signif(miss, 2)),
         if (!known) paste0("; zeros of the table may leave some fitted counts tending to 0, ",
                            "which the package lpSolve would find") else "",
         class = "quorvex_fit_warning",
         fields = list(limit = fit_accuracy * max(1, sum(y)), size = miss))
  structure(e, face = face, boundary = boundary)
}

# Newton's steps for the Poisson log-linear model with model matrix X
# (rows: cells, columns: sufficient statistics) from the fitted counts
# `start` (NULL: from the counts y), on a set of linearly independent
# columns of X, with step halving so that the likelihood never falls. It
# stops when the fitted sufficient statistics are within `fit_accuracy`
# (relative to the total) of the observed ones and a further step
# changes no fitted count by more than a few units in the last place.
newton_fit <- function(y, X, start = NULL) {
  crossprod <- if (inherits(X, "Matrix")) Matrix::crossprod else base::crossprod
  # independent columns of X are those of X'X (small, dense) that QR keeps
  q <- qr(as.matrix(crossprod(X)))
  # as many independent statistics as cells: the statistics fix the table
  if (q$rank == nrow(X)) return(list(fitted = y, converged = TRUE))
  X <- X[, sort(q$pivot[seq_len(q$rank)]), drop = FALSE]
  scale <- max(1, sum(y))
  if (is.null(start)) start <- y + 0.5
  beta <- as.vector(solve(as.matrix(crossprod(X)), as.vector(crossprod(X, log(start)))))
  eta <- as.vector(X %*% beta)
  loglik <- function(eta) sum(y * eta - exp(eta))
  ll <- loglik(eta)
  converged <- FALSE
  for (it in seq_len(newton_rounds)) {
    e <- exp(eta)
    g <- as.vector(crossprod(X, y - e))
    H <- as.matrix(crossprod(X, X * e))
    step <- tryCatch(as.vector(solve(H, g)), error = function(err) NULL)
    if (is.null(step)) break
    t <- 1
    repeat {
      eta_new <- as.vector(X %*% (beta + t * step))
      ll_new <- loglik(eta_new)
      if (is.finite(ll_new) && ll_new >= ll - 1e-12 * abs(ll)) break
      t <- t / 2
      if (t < 1e-10) break
    }
    if (t < 1e-10) break
    beta <- beta + t * step
    change <- max(abs(exp(eta_new) - e) / pmax(e, 1))
    eta <- eta_new
    ll <- ll_new
    if (max(abs(g)) <= fit_accuracy * scale && change <= 64 * .Machine$double.eps) {
      converged <- TRUE
      break
    }
  }
  e <- exp(eta)
  if (!converged) converged <- max(abs(as.vector(crossprod(X, y - e)))) <= fit_accuracy * scale
  list(fitted = e, converged = converged)
}

# The model matrix of a configuration restricted to some cells: one row
# per cell, one column per sufficient statistic, sparse (it has a few
# entries per row) where the package Matrix is at hand. Its compressed
# columns are filled in directly (the statistics in turn, the cells of each
# in order: the matrix Matrix::sparseMatrix() makes of the same entries),
# at a small part of that function's cost on the matrices of small tables.
model_matrix <- function(A) {
  if (inherits(A, "Matrix")) return(Matrix::t(A))
  if (requireNamespace("Matrix", quietly = TRUE)) {
    idx <- which(A != 0, arr.ind = TRUE, useNames = FALSE)
    o <- order(idx[, 1], idx[, 2])
    X <- empty_sparse()
    X@i <- as.integer(idx[o, 2] - 1L)
    X@p <- c(0L, cumsum(tabulate(idx[, 1], nrow(A))))
    X@x <- as.double(A[idx])[o]
    X@Dim <- rev(dim(A))
    return(X)
  }
  X <- t(as.matrix(A))
  storage.mode(X) <- "double"
  X
}

# A sparse double matrix with no rows or columns, made once a session.
empty_sparse <- function() {
  if (is.null(sparse_kept$empty))
    sparse_kept$empty <- Matrix::sparseMatrix(i = integer(), j = integer(), x = numeric(),
                                              dims = c(0L, 0L))
  sparse_kept$empty
}

sparse_kept <- new.env(parent = emptyenv())
