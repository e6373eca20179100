# Fitted counts of a model given by its design: maximum likelihood by
# Newton's steps (a Poisson fit on the independent rows of the design, as
# the package does), against the same fit on every row and against cyclic
# proportional scaling of the rows (0/1 designs only), side by side on one
# core. Usage: Rscript bench/fit.R [lib]   (after make install)
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(quorvex))
q <- asNamespace("quorvex")

all_rows <- function(x, A) {
  X <- t(A)
  storage.mode(X) <- "double"
  suppressWarnings(stats::glm.fit(X, as.double(x), family = stats::poisson(), intercept = FALSE,
                                  control = stats::glm.control(epsilon = 1e-12, maxit = 100)))$fitted.values
}
scaling <- function(x, A, tol = 1e-9) {
  e <- rep(1, ncol(A))
  s <- as.vector(A %*% as.double(x))
  rows <- lapply(seq_len(nrow(A)), function(r) which(A[r, ] > 0))
  for (it in 1:10000) {
    for (r in seq_along(rows)) e[rows[[r]]] <- e[rows[[r]]] * s[r] / sum(e[rows[[r]]])
    if (max(abs(A %*% e - s)) < tol) break
  }
  e
}
timed <- function(f, reps) {
  t <- system.time(for (i in seq_len(reps)) v <- f())[["elapsed"]] / reps
  list(t = t, v = v)
}
set.seed(1)
cases <- list(
  "UCBAdmissions, no three-way (config_matrix)" =
    list(x = UCBAdmissions, A = config_matrix(UCBAdmissions, list(c(1, 2), c(1, 3), c(2, 3)))),
  "quasi-symmetry 8 x 8 (occupationalStatus)" =
    list(x = occupationalStatus, A = quasi_symmetry(occupationalStatus)),
  "quasi-symmetry 20 x 20, Poisson(20)" =
    (function(y) list(x = y, A = quasi_symmetry(y)))(matrix(rpois(400, 20), 20)))
cat(sprintf("quorvex fit bench: %s, R %s, 1 core\n\n", format(Sys.Date()), getRversion()))
for (nm in names(cases)) {
  x <- cases[[nm]]$x
  A <- cases[[nm]]$A
  s <- as.vector(A %*% as.double(x))
  reps <- if (length(x) > 100) 5 else 50
  r <- list(newton = timed(function() q$design_fitted(x, A, rep(TRUE, length(x))), reps),
            all_rows = timed(function() all_rows(x, A), reps),
            scaling = timed(function() scaling(x, A), reps))
  cat(nm, "\n")
  for (k in names(r))
    cat(sprintf("  %-9s %8.4f s  max |A e - A x| %.2g\n", k, r[[k]]$t,
                max(abs(A %*% r[[k]]$v - s))))
}
