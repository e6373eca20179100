# Are the p-values and their standard errors honest? For several tables
# and samplers, the exact test is run under many seeds: the spread of its
# p-value over the seeds is set beside the standard error it reports (an
# honest error gives a ratio near 1), and its mean beside an independent
# reference (r2dtable for two-way tables, the exact p-value of a fully
# enumerated fiber for three- and four-way models). Then the walk is
# started from the observed table of two large tables at the default
# burn-in and its sampled law compared with r2dtable's. Last, the direct
# draws of decomposable models: their frequencies over small enumerated
# fibers against the conditional law, and a model that is two-way
# independence of joined factors against r2dtable. And the exact method by
# enumeration beside the sampled tests and the references; the urn's draws
# and the bounds on a fiber's size (tools/validate-draws.R).
#
# Usage: Rscript tools/validate.R [lib] [seeds]   (make validate)
# Runs the seeds in parallel on QUORVEX_WORKERS cores (default: all but one).
# QUORVEX_VALIDATE_ONLY, a regular expression, runs only the tables of
# part 1 whose names match it (and skips part 2); QUORVEX_VALIDATE_ONLY=daily
# runs only the tests of a term (tools/validate-daily.R).
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
seeds <- if (length(args) >= 2) as.integer(args[[2]]) else 50L
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages({
  library(quorvex)
  library(future.apply)
})
workers <- as.integer(Sys.getenv("QUORVEX_WORKERS",
                                 max(1L, parallel::detectCores() - 1L)))
future::plan(future::multisession, workers = workers)
started <- proc.time()[[3]]
# every table of a fiber by plain enumeration, and the exact p-value over it
source(file.path("tests", "testthat", "helper-models.R"))
options(width = 250)

independence <- function(x) outer(rowSums(x), colSums(x)) / sum(x)

# The exact conditional p-value of X^2 over a fiber given as one table per
# column, each weighted by 1 / prod(x!).
exact_p <- function(x, fiber, e) {
  w <- exp(log_uprob(fiber) - max(log_uprob(fiber)))
  s <- gof_stat(fiber, e)
  sum(w[s >= gof_stat(x, e) * (1 - quorvex:::tie_tolerance)]) / sum(w)
}

# A 2 x 2 x K table under no three-way interaction: given the A x C and
# B x C margins a stratum is fixed by its (1, 1) cell, and the A x B
# margin fixes the sum of those cells over the strata.
no_three_way_fiber <- function(y) {
  K <- dim(y)[3]
  ranges <- lapply(seq_len(K), function(k) {
    s <- y[, , k]
    max(0, sum(s[1, ]) - sum(s[, 2])):min(sum(s[1, ]), sum(s[, 1]))
  })
  grid <- as.matrix(expand.grid(ranges))
  grid <- grid[rowSums(grid) == sum(y[1, 1, ]), , drop = FALSE]
  apply(grid, 1, function(a) {
    t <- y
    for (k in seq_len(K)) {
      r1 <- sum(y[1, , k]); c1 <- sum(y[, 1, k]); n <- sum(y[, , k])
      t[, , k] <- c(a[k], c1 - a[k], r1 - a[k], n - r1 - c1 + a[k])
    }
    as.vector(t)
  })
}

job <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
sparse <- matrix(c(2, 0, 1, 0, 3, 0, 1, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 1), 3)
ucb <- apply(UCBAdmissions, c(1, 3), sum)
big <- matrix(c(480, 365, 345, 630, 520, 450, 390, 290, 290, 180, 200, 130), 3)
y <- array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2), c(2, 2, 3))
y_fit <- loglin(y, list(c(1, 2), c(1, 3), c(2, 3)), fit = TRUE, print = FALSE)$fit
# the Markov basis of no three-way interaction in 2 x 2 x 3 (4ti2's markov
# gives these three moves): a 2 x 2 swap in one stratum against another
y_moves <- cbind(c(0, 0, 0, 0, 1, -1, -1, 1, -1, 1, 1, -1),
                 c(1, -1, -1, 1, -1, 1, 1, -1, 0, 0, 0, 0),
                 c(1, -1, -1, 1, 0, 0, 0, 0, -1, 1, 1, -1))

# Every table of non-negative counts with the statistics A %*% t of `x`,
# one per column, for a non-negative design A (cells in no row of A, and
# structural zeros given as `zeros`, stay 0): the cells are filled in
# order, each up to what every row counting it still needs, and a row is
# checked once its last cell is filled.
enumerate_design <- function(x, A, zeros = rep(FALSE, length(x))) {
  x <- as.vector(x)
  n <- length(x)
  need0 <- as.vector(A %*% x)
  last <- apply(A > 0, 1, function(r) if (any(r)) max(which(r)) else 0)
  found <- list()
  fill <- function(j, t, need) {
    if (j > n) {
      if (all(need == 0)) found[[length(found) + 1]] <<- t
      return(invisible())
    }
    rows <- which(A[, j] > 0)
    top <- if (zeros[j] || !length(rows)) 0 else min(need[rows] %/% A[rows, j])
    for (v in 0:top) {
      left <- need - A[, j] * v
      done <- which(last == j)
      if (length(done) && any(left[done] != 0)) next
      t[j] <- v
      fill(j + 1, t, left)
    }
  }
  fill(1, numeric(n), need0)
  do.call(cbind, found)
}

# Designs written out here, without the package's constructors: the
# symmetric pairs (and the diagonal) of a square table, its rows and
# columns, and the diagonal cells.
pairs_design <- function(k) {
  cells <- matrix(seq_len(k * k), k)
  up <- which(upper.tri(cells, diag = TRUE), arr.ind = TRUE)
  A <- matrix(0, nrow(up), k * k)
  for (r in seq_len(nrow(up))) A[r, c(cells[up[r, 1], up[r, 2]], cells[up[r, 2], up[r, 1]])] <- 1
  A
}
margins_design <- function(k) rbind(t(sapply(seq_len(k), function(i) as.numeric(row(diag(k)) == i))),
                                    t(sapply(seq_len(k), function(j) as.numeric(col(diag(k)) == j))))
qs_fit <- function(x) {
  d <- data.frame(y = as.vector(x), r = factor(row(x)), c = factor(col(x)),
                  s = factor(paste(pmin(row(x), col(x)), pmax(row(x), col(x)))))
  unname(fitted(glm(y ~ r + c + s, family = poisson, data = d,
                    control = glm.control(epsilon = 1e-12, maxit = 100))))
}
design_case <- function(x, A, e, args, zeros = rep(FALSE, length(x))) {
  fiber <- enumerate_design(x, A, zeros)
  list(x = x, args = args,
       ref = structure(exact_p(as.vector(x), fiber, e), se = 0, tables = ncol(fiber)),
       ref_kind = sprintf("exact fiber (%d)", ncol(fiber)))
}
qi4 <- matrix(c(0, 3, 2, 1, 4, 0, 2, 1, 1, 3, 0, 4, 2, 2, 3, 0), 4)
sym3 <- matrix(c(6, 4, 2, 1, 5, 3, 4, 1, 3), 3)
sym4 <- matrix(c(3, 2, 1, 0, 1, 4, 2, 1, 2, 0, 3, 1, 2, 1, 3, 2), 4)
qs3 <- matrix(c(18, 6, 9, 12, 15, 3, 4, 10, 20), 3)
qs4 <- matrix(c(6, 3, 5, 1, 4, 7, 2, 3, 2, 4, 8, 2, 3, 1, 4, 6), 4)

# The exact p-value of the Cressie-Read statistic at lambda over the
# tables of two rows with the margins of `x` (the first row's cells, each
# up to its column sum, adding up to the first row sum), with the rule for
# infinite values: an observed Inf is reached only by Inf, a sampled Inf
# reaches any finite value.
cr_two_rows <- function(x, lambda) {
  cs <- colSums(x)
  first <- as.matrix(expand.grid(lapply(cs, function(k) 0:k)))
  first <- first[rowSums(first) == sum(x[1, ]), , drop = FALSE]
  fiber <- apply(first, 1, function(a) as.vector(rbind(a, cs - a)))
  e <- independence(x)
  s <- gof_stat(fiber, e, "cressie-read", lambda)
  obs <- gof_stat(x, e, "cressie-read", lambda)
  w <- exp(log_uprob(fiber) - max(log_uprob(fiber)))
  hit <- if (obs == Inf) s == Inf else s >= obs * (1 - quorvex:::tie_tolerance)
  structure(sum(w[hit]) / sum(w), se = 0, tables = ncol(fiber))
}
cr_case <- function(x, lambda)
  list(x = x, args = list(statistic = "cressie-read", lambda = lambda), direct = TRUE,
       ref = cr_two_rows(x, lambda), ref_kind = "exact fiber")

r2d_p <- function(x, B = 1e6) {
  set.seed(99)
  e <- independence(x)
  s <- gof_stat(vapply(r2dtable(B, rowSums(x), colSums(x)), as.double,
                       numeric(length(x))), e)
  p <- mean(s >= gof_stat(x, e) * (1 - quorvex:::tie_tolerance))
  structure(p, se = sqrt(p * (1 - p) / B))
}

# decomposable models with more than two margins, sampled directly
mi <- array(c(2, 0, 1, 1, 0, 2, 1, 0, 1, 1, 0, 1), c(2, 2, 3))
chain <- array(c(2, 1, 1, 0, 1, 2, 0, 1, 1, 0, 2, 1, 0, 1, 1, 2), c(2, 2, 2, 2))
fiber_ref <- function(x, margins) {
  e <- loglin(x, margins, fit = TRUE, print = FALSE)$fit
  structure(fiber_p_value(x, enumerate_fiber(x, margins), as.vector(e), "pearson"), se = 0)
}

tables <- list(
  "job 4 x 4" = list(x = job, ref = r2d_p(job), ref_kind = "r2dtable"),
  "sparse 3 x 6" = list(x = sparse, ref = r2d_p(sparse), ref_kind = "r2dtable"),
  "large total 3 x 4 (N 4270)" = list(x = big, ref = r2d_p(big), ref_kind = "r2dtable"),
  "2 x 2 x 3 no-3-way" = list(x = y, expected = y_fit, moves = y_moves,
                              ref = structure(exact_p(as.vector(y), no_three_way_fiber(y), y_fit),
                                              se = 0),
                              ref_kind = "exact fiber"),
  "2 x 2 x 3 mutual independence" = list(x = mi, args = list(margins = list(1, 2, 3)), direct = TRUE,
                                         ref = fiber_ref(mi, list(1, 2, 3)),
                                         ref_kind = "exact fiber"),
  "2^4 chain [12][23][34]" = list(x = chain, direct = TRUE,
                                  args = list(margins = list(c(1, 2), c(2, 3), c(3, 4))),
                                  ref = fiber_ref(chain, list(c(1, 2), c(2, 3), c(3, 4))),
                                  ref_kind = "exact fiber"),
  "4 x 4 quasi-independence (zero diagonal)" =
    design_case(qi4, margins_design(4), as.vector(loglin(qi4, list(1, 2), start = 1 - diag(4),
                                                         fit = TRUE, print = FALSE, eps = 1e-12,
                                                         iter = 1000)$fit),
                list(zeros = diag(4) == 1), zeros = as.vector(diag(4) == 1)),
  "3 x 3 symmetry" = design_case(sym3, pairs_design(3), as.vector((sym3 + t(sym3)) / 2),
                                 list(design = symmetry(sym3))),
  "4 x 4 symmetry" = design_case(sym4, pairs_design(4), as.vector((sym4 + t(sym4)) / 2),
                                 list(design = symmetry(sym4))),
  "3 x 3 quasi-symmetry" = design_case(qs3, rbind(pairs_design(3), margins_design(3)), qs_fit(qs3),
                                       list(design = quasi_symmetry(qs3))),
  "4 x 4 quasi-symmetry" = design_case(qs4, rbind(pairs_design(4), margins_design(4)), qs_fit(qs4),
                                       list(design = quasi_symmetry(qs4))),
  "2 x 2 x 3 no-3-way by its design" =
    list(x = y, args = list(design = config_matrix(y, list(c(1, 2), c(1, 3), c(2, 3)))),
         ref = structure(exact_p(as.vector(y), no_three_way_fiber(y),
                                 loglin(y, list(c(1, 2), c(1, 3), c(2, 3)), fit = TRUE, print = FALSE,
                                        eps = 1e-12, iter = 1000)$fit), se = 0),
         ref_kind = "exact fiber"),
  # infinite statistics: a zero count where one is expected gives Inf
  "2 x 2 Cressie-Read -1, observed Inf" = cr_case(matrix(c(3, 0, 2, 6), 2), -1),
  "2 x 4 Cressie-Read -1, sampled Inf" = cr_case(matrix(c(3, 1, 2, 6, 4, 2, 1, 5), 2), -1)
)
only <- Sys.getenv("QUORVEX_VALIDATE_ONLY", "")
# ---- the tests of a term (tools/validate-daily.R), alone with ONLY=daily ----
daily_file <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                        "validate-daily.R")
if (identical(only, "daily")) {
  source(daily_file)
  future::plan(future::sequential)
  quit(save = "no")
}
if (nzchar(only)) tables <- tables[grepl(only, names(tables))]
# ---- ties by a symmetry of the margins (tools/validate-ties.R) and base
# measures (tools/validate-base.R): blocks of their own, run whole or by
# QUORVEX_VALIDATE_ONLY matching "ties by symmetry" or "base measures" ----
tools_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
if (!nzchar(only) || grepl(only, "ties by symmetry"))
  source(file.path(tools_dir, "validate-ties.R"))
if (!nzchar(only) || grepl(only, "base measures"))
  source(file.path(tools_dir, "validate-base.R"))
# the network over the columns of two-way tables (QUORVEX_VALIDATE_ONLY=network)
if (!nzchar(only) || grepl(only, "network"))
  source(file.path(tools_dir, "validate-network.R"))
# ---- three-way tables by the network over their layers
# (tools/validate-layers.R), alone with QUORVEX_VALIDATE_ONLY=layers ----
if (!nzchar(only) || grepl(only, "layers"))
  source(file.path(tools_dir, "validate-layers.R"))
if (nzchar(only) && length(tables) == 0) {
  cat(sprintf("\ntotal %.0f s\n", proc.time()[[3]] - started))
  quit(save = "no")
}
settings <- list(
  "auto, sampled" = list(exact_limit = 0),
  "walk, defaults" = list(method = "walk"),
  "walk, thin 1" = list(method = "walk", thin = 1)
)

# ---- no three-way interaction by the lattice walk and the line moves -----
# References: fibers enumerated by plain R code (a depth-first search over
# the cells, enumerate_fiber()), the exact law of the one-line
# fiber of a 2 x 2 x 2 table, and for UCBAdmissions independent exact draws
# of its fiber (a 2 x 2 x K table is fixed by the (1, 1) cell of each
# stratum, which add up to a fixed total: a sum over strata drawn stratum by
# stratum from its exact law, by the normalisers of the partial sums).
source(file.path("tests", "testthat", "helper-fibers.R"))
no3 <- list(c(1, 2), c(1, 3), c(2, 3))
no3_fit <- function(x) loglin(x, no3, fit = TRUE, print = FALSE, eps = 1e-10, iter = 1000)$fit
enumerated <- function(x) {
  structure(fiber_p_value(x, enumerate_fiber(x, no3), as.vector(no3_fit(x)), "pearson"), se = 0)
}
one_line <- function(x) {
  m <- c(1, -1, -1, 1, -1, 1, 1, -1)
  law <- line_law(as.vector(x), m)
  fiber <- vapply(law$c, function(c) as.vector(x) + c * m, numeric(8))
  e <- no3_fit(x)
  obs <- gof_stat(as.double(x), e)
  structure(sum(law$p[gof_stat(fiber, e) >= obs * (1 - quorvex:::tie_tolerance)]), se = 0)
}
strata_draws_p <- function(x, draws = 1e5) {
  set.seed(98)
  K <- dim(x)[3]
  r1 <- apply(x[1, , ], 2, sum); c1 <- apply(x[, 1, ], 2, sum); n <- apply(x, 3, sum)
  total <- sum(x[1, 1, ])
  ranges <- lapply(seq_len(K), function(k) max(0, r1[k] + c1[k] - n[k]):min(r1[k], c1[k]))
  logh <- lapply(seq_len(K), function(k) {
    a <- ranges[[k]]
    -(lgamma(a + 1) + lgamma(r1[k] - a + 1) + lgamma(c1[k] - a + 1) + lgamma(n[k] - r1[k] - c1[k] + a + 1))
  })
  # Z[[k]][s + 1]: the weight of strata k..K adding up to s, scaled
  Z <- vector("list", K + 1)
  Z[[K + 1]] <- c(1, numeric(total))
  for (k in K:1) {
    z <- numeric(total + 1)
    h <- exp(logh[[k]] - max(logh[[k]]))
    for (i in seq_along(ranges[[k]])) {
      a <- ranges[[k]][i]
      if (a > total) next
      z[(a + 1):(total + 1)] <- z[(a + 1):(total + 1)] + h[i] * Z[[k + 1]][1:(total + 1 - a)]
    }
    Z[[k]] <- z / max(z)
  }
  e <- no3_fit(x)
  obs <- gof_stat(as.double(x), e)
  cells <- matrix(0, 4 * K, draws)
  left <- rep(total, draws)
  for (k in seq_len(K)) {
    a <- ranges[[k]]
    h <- exp(logh[[k]] - max(logh[[k]]))
    pick <- vapply(left, function(s) {
      ok <- a <= s
      w <- numeric(length(a))
      w[ok] <- h[ok] * Z[[k + 1]][s - a[ok] + 1]
      a[sample.int(length(a), 1, prob = w)]
    }, numeric(1))
    left <- left - pick
    st <- rbind(pick, c1[k] - pick, r1[k] - pick, n[k] - r1[k] - c1[k] + pick)
    rows <- (k - 1) * 4 + 1:4
    cells[rows, ] <- st
  }
  # cells in the order of the table: stratum by stratum, 2 x 2 each
  p <- mean(gof_stat(cells, e) >= obs * (1 - quorvex:::tie_tolerance))
  structure(p, se = sqrt(p * (1 - p) / draws))
}
set.seed(1)
t444 <- array(rpois(64, 0.6), c(4, 4, 4))
set.seed(3)
t333 <- array(rpois(27, 2.5), c(3, 3, 3))
set.seed(4)
t234 <- array(rpois(24, 3), c(2, 3, 4))
t222 <- array(c(12, 5, 7, 9, 4, 11, 8, 6), c(2, 2, 2))
t222_big <- array(c(325000, 325010, 324990, 325003, 324000, 326000, 325500, 324500), c(2, 2, 2))
# "auto" takes the Markov basis from 4ti2 for these tables but for the
# 4 x 4 x 4 one, where it is the lattice walk; the walk is asked for, since
# "auto" would enumerate the small fibers
line_settings <- list(
  "auto (line walk)" = list(method = "walk"),
  "lattice, line" = list(method = "walk", basis = "lattice"),
  "lattice, metropolis" = list(method = "walk", basis = "lattice", kernel = "metropolis")
)
lattice_tables <- list(
  "3 x 3 x 3 no-3-way (N 62)" = list(x = t333, ref = enumerated(t333)),
  "2 x 3 x 4 no-3-way (N 86)" = list(x = t234, ref = enumerated(t234)),
  "4 x 4 x 4 no-3-way (N 36)" = list(x = t444, ref = enumerated(t444),
                                     skip = "lattice, line"),
  "2 x 2 x 2 one line (N 62)" = list(x = t222, ref = one_line(t222)),
  "2 x 2 x 2 one line (N 2.6e6)" = list(x = t222_big, ref = one_line(t222_big),
                                        skip = c("lattice, line", "lattice, metropolis")),
  "UCBAdmissions no-3-way" = list(x = UCBAdmissions, ref = strata_draws_p(UCBAdmissions))
)
for (tn in names(lattice_tables)) {
  lattice_tables[[tn]]$args <- list(margins = no3)
  lattice_tables[[tn]]$ref_kind <- if (grepl("UCB", tn)) "exact draws" else
    if (grepl("one line", tn)) "exact line" else "exact fiber"
  lattice_tables[[tn]]$settings <- line_settings[setdiff(names(line_settings),
                                                         lattice_tables[[tn]]$skip)]
}
tables <- c(tables, lattice_tables)

rows <- list()
for (tn in names(tables)) for (sn in names(if (is.null(tables[[tn]]$settings)) settings else
                                             tables[[tn]]$settings)) {
  tb <- tables[[tn]]
  st <- if (is.null(tb$settings)) settings[[sn]] else tb$settings[[sn]]
  if ((!is.null(tb$moves) || !is.null(tb$args)) && !isTRUE(tb$direct) &&
      identical(sn, "auto, sampled")) next
  runs <- future_lapply(seq_len(seeds), function(seed) {
    set.seed(seed)
    args <- c(list(tb$x, expected = tb$expected, moves = tb$moves), tb$args, st)
    warned <- FALSE
    res <- withCallingHandlers(do.call(exact_gof_test, args), warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    })
    c(p = res$p.value, se = res$std_err, ess = res$ess, rhat = res$rhat,
      sampler = res$sampler == "walk", warned = warned,
      lo = res$conf.int[1], hi = res$conf.int[2])
  }, future.seed = TRUE)
  m <- do.call(rbind, runs)
  rows[[length(rows) + 1]] <- data.frame(
    table = tn, method = sn,
    sampler = if (all(m[, "sampler"] == 1)) "walk" else "direct",
    mean_p = mean(m[, "p"]), reference = as.vector(tb$ref), ref = tb$ref_kind,
    z = (mean(m[, "p"]) - tb$ref) / sqrt(var(m[, "p"]) / seeds + attr(tb$ref, "se")^2),
    sd_p = sd(m[, "p"]), mean_se = mean(m[, "se"]),
    ratio = sd(m[, "p"]) / mean(m[, "se"]),
    mean_ess = mean(m[, "ess"]), max_rhat = max(m[, "rhat"]),
    warned = sum(m[, "warned"]),
    ci_cover = mean(m[, "lo"] <= tb$ref & tb$ref <= m[, "hi"]))
}
out <- do.call(rbind, rows)
cat(sprintf("quorvex validate: %s, R %s, %d seeds per row, %d workers (%d cores)\n\n",
            format(Sys.Date()), getRversion(), seeds, workers, parallel::detectCores()))
cat("1. Spread of the p-value over seeds against the reported standard error\n")
cat("   (ratio = sd over seeds / mean reported SE, honest within 0.8-1.25;\n")
cat("   z = (mean p - reference) / its standard error, the reference's own error\n")
cat("   included (r2dtable: 1e6 tables); warned = runs that warned;\n")
cat("   ci_cover = share of seeds whose 95% interval of the p-value holds the reference)\n\n")
fmt <- out
for (col in c("mean_p", "reference", "sd_p", "mean_se")) fmt[[col]] <- signif(fmt[[col]], 3)
for (col in c("z", "ratio", "max_rhat")) fmt[[col]] <- round(fmt[[col]], 3)
fmt$mean_ess <- round(fmt$mean_ess)
print(fmt, row.names = FALSE)
if (nzchar(only)) {
  # the urn's draws and the bounds on a fiber's size
cat("\n")
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "validate-draws.R"))
cat(sprintf("\ntotal %.0f s\n", proc.time()[[3]] - started))
  quit(save = "no")
}

# The exact method on the same tables: its p-value beside the sampled
# tests' mean over the seeds (within 3 of their standard errors), beside
# r2dtable or the enumerated fiber, and, ordered by probability, beside
# fisher.test; a fiber too large to enumerate within 1e8 tables is
# refused, as it must be.
cat("\n5. The exact method (enumeration) against the sampled tests and the references\n")
cat("   (z_sampled = (mean sampled p - exact p) / (sd over seeds / sqrt(seeds)), each row of\n")
cat("   section 1; z_ref = (reference - exact p) / the reference's error; ordered by\n")
cat("   probability, the relative difference from fisher.test; 1 core)\n\n")
exact_rows <- list()
for (tn in names(tables)) {
  tb <- tables[[tn]]
  t0 <- proc.time()[[3]]
  # moves and expected counts alone name no model to count by: the
  # three-way table of those is tested under its margins
  args <- if (is.null(tb$args) && length(dim(tb$x)) == 3)
    list(margins = list(c(1, 2), c(1, 3), c(2, 3))) else tb$args
  res <- tryCatch(suppressWarnings(do.call(exact_gof_test,
                                           c(list(tb$x, expected = tb$expected, moves = tb$moves),
                                             args, method = "exact", exact_limit = 1e8))),
                  quorvex_error = function(e) conditionMessage(e))
  secs <- proc.time()[[3]] - t0
  if (is.character(res)) {
    cat(sprintf("   %-28s refused: %s\n", tn, res))
    next
  }
  sampled <- out[out$table == tn, ]
  z_sampled <- (sampled$mean_p - res$p.value) / (sampled$sd_p / sqrt(seeds))
  ref_se <- attr(tb$ref, "se")
  fisher_rel <- NA_real_
  if (length(dim(tb$x)) == 2 && is.null(tb$args)) {
    prob <- exact_gof_test(tb$x, statistic = "probability", method = "exact", exact_limit = 1e8)
    fisher_rel <- abs(prob$p.value / fisher.test(tb$x, workspace = 2e8)$p.value - 1)
  }
  exact_rows[[length(exact_rows) + 1]] <- data.frame(
    table = tn, tables = res$tables, seconds = round(secs, 1), exact_p = signif(res$p.value, 6),
    reference = signif(as.vector(tb$ref), 4),
    z_ref = if (ref_se > 0) round((tb$ref - res$p.value) / ref_se, 2) else NA,
    rel_ref = if (ref_se == 0) signif(abs(tb$ref / res$p.value - 1), 2) else NA,
    max_abs_z_sampled = round(max(abs(z_sampled)), 2),
    fisher_rel = signif(fisher_rel, 2))
}
print(do.call(rbind, exact_rows), row.names = FALSE)

# The walk from the observed table at the default burn-in, on two tables
# whose observed table lies far out in the tail: do the stored tables
# follow the conditional law from the start?
cat("\n2. The walk from the observed table at the default burn-in against r2dtable\n")
cat("   (the defaults: 4 chains, B = 10000; quantiles of X^2 and the Kolmogorov-Smirnov distance)\n\n")
crim <- crimtab[rowSums(crimtab) > 0, colSums(crimtab) > 0]
burn_rows <- list()
for (nm in c("UCB Admit x Dept", "crimtab 38 x 20")) {
  x <- if (nm == "UCB Admit x Dept") ucb else crim
  model <- quorvex:::resolve_model(x)
  model$direct <- NULL             # start every chain from the observed table
  set.seed(1)
  warned <- character(0)
  t0 <- proc.time()[[3]]
  res <- withCallingHandlers(
    quorvex:::run_test(model, "pearson", 2/3, 10000L, NULL, NULL, 4L, "walk",
                       FALSE, nm),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  took <- proc.time()[[3]] - t0
  set.seed(2)
  e <- independence(x)
  ref <- gof_stat(vapply(r2dtable(10000, rowSums(x), colSums(x)), as.double,
                         numeric(length(x))), e)
  q <- c(0.5, 0.9, 0.99)
  burn_rows[[nm]] <- data.frame(
    table = nm, burn = res$burn, thin = res$thin, seconds = round(took, 1),
    walk_q50_q90_q99 = paste(round(quantile(res$sampled, q), 1), collapse = " / "),
    r2dtable_q50_q90_q99 = paste(round(quantile(ref, q), 1), collapse = " / "),
    ks = round(suppressWarnings(ks.test(as.vector(res$sampled), ref))$statistic, 3),
    rhat = round(res$rhat, 3), ess = round(res$ess),
    first_stored = round(res$sampled[1, 1], 1),
    warnings = length(warned))
  if (length(warned)) cat(sprintf("   %s warned: %s\n", nm, paste(warned, collapse = " | ")))
}
print(do.call(rbind, burn_rows), row.names = FALSE)
cat(sprintf("\n   (a KS distance of two independent samples of 10000 is below 0.019 in 95%% of cases,\n    though the walk's 10000 tables are correlated)\n"))

# Direct draws of decomposable models: 2e5 draws of each against the law
# 1 / prod(x!) over its enumerated fiber (tables expected fewer than 5
# times pooled), and a model that is r2dtable's under another name.
cat("\n3. Direct draws of decomposable models against the enumerated conditional law\n")
cat("   (2e5 draws; Pearson's statistic of the frequencies, its df and p-value)\n\n")
law_cases <- list(
  "2 x 2 x 3 [1][2][3]" = list(mi, list(1, 2, 3)),
  "2 x 2 x 3 [1 2] (3 in no margin)" = list(mi, list(c(1, 2))),
  "2 x 2 x 3 [1 3][2 3]" = list(array(c(3, 1, 2, 2, 1, 1, 2, 0, 1, 2, 1, 1), c(2, 2, 3)),
                                list(c(1, 3), c(2, 3))),
  "2^4 [1][2][3][4]" = list(array(c(1, 0, 2, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0, 1), rep(2, 4)),
                            as.list(1:4)),
  "2^4 chain [12][23][34]" = list(chain, list(c(1, 2), c(2, 3), c(3, 4))),
  "2^4 star [12][13][14]" = list(chain, list(c(1, 2), c(1, 3), c(1, 4))),
  "2^4 [123][234]" = list(chain, list(1:3, 2:4)),
  "2^4 [12][24] (3 in no margin)" =
    list(array(c(1, 0, 2, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0, 1), rep(2, 4)), list(c(1, 2), c(2, 4)))
)
law_rows <- lapply(names(law_cases), function(nm) {
  x <- law_cases[[nm]][[1]]
  margins <- law_cases[[nm]][[2]]
  fiber <- enumerate_fiber(x, margins)
  p <- exp(-colSums(lgamma(fiber + 1)))
  p <- p / sum(p)
  B <- 2e5
  set.seed(7)
  drawn <- quorvex:::direct_draw(x, quorvex:::direct_plan(length(dim(x)), margins), B)
  key <- function(m) apply(m, 2, paste, collapse = ",")
  at <- match(key(drawn), key(fiber))
  seen <- tabulate(at, ncol(fiber))
  small <- B * p < 5
  o <- c(seen[!small], sum(seen[small]))
  e <- c(B * p[!small], sum(B * p[small]))
  keep <- e > 0
  stat <- sum((o[keep] - e[keep])^2 / e[keep])
  data.frame(model = nm, fiber = ncol(fiber), outside = sum(is.na(at)),
             chisq = round(stat, 1), df = sum(keep) - 1,
             p = signif(pchisq(stat, sum(keep) - 1, lower.tail = FALSE), 3))
})
print(do.call(rbind, law_rows), row.names = FALSE)

cat("\n   10 x 10 x 10 under [1 2][3], sampled directly, against r2dtable on the 100 x 10 table\n")
cat("   (1e5 tables each: quantiles of X^2 and the Kolmogorov-Smirnov distance)\n\n")
set.seed(3)
cube <- array(rpois(1000, 2), c(10, 10, 10))
flat <- matrix(cube, 100)
e <- as.vector(independence(flat))
set.seed(4)
res <- exact_gof_test(cube, margins = list(c(1, 2), 3), B = 1e5)
ref <- gof_stat(vapply(r2dtable(1e5, rowSums(flat), colSums(flat)), as.double, numeric(1000)), e)
q <- c(0.5, 0.9, 0.99)
print(data.frame(
  sampler = res$sampler,
  direct_q50_q90_q99 = paste(round(quantile(res$sampled, q), 1), collapse = " / "),
  r2dtable_q50_q90_q99 = paste(round(quantile(ref, q), 1), collapse = " / "),
  ks = round(suppressWarnings(ks.test(as.vector(res$sampled), ref))$statistic, 4)),
  row.names = FALSE)
cat("   (a KS distance of two independent samples of 1e5 is below 0.0061 in 95% of cases)\n")

cat("\n")
# fresh workers: the chains of section 2 left large bases in the old ones
future::plan(future::sequential)
future::plan(future::multisession, workers = workers)
reps <- 40L * seeds
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "validate-interval.R"))
source(daily_file)
# the urn's draws and the bounds on a fiber's size
cat("\n")
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "validate-draws.R"))
cat(sprintf("\ntotal %.0f s\n", proc.time()[[3]] - started))
future::plan(future::sequential)
