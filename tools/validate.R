# Are the p-values and their standard errors honest? For several tables
# and samplers, the exact test is run under many seeds: the spread of its
# p-value over the seeds is set beside the standard error it reports (an
# honest error gives a ratio near 1), and its mean beside an independent
# reference (r2dtable for two-way tables, the exact p-value of a fully
# enumerated fiber for a three-way model). Then the walk is started from
# the observed table of two large tables at the default burn-in and its
# sampled law compared with r2dtable's; and the exact method by
# enumeration beside the sampled tests and the references.
#
# Usage: Rscript tools/validate.R [lib] [seeds]   (make validate)
# Runs the seeds in parallel on QUORVEX_WORKERS cores (default: all but one).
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

r2d_p <- function(x, B = 1e6) {
  set.seed(99)
  e <- independence(x)
  s <- gof_stat(vapply(r2dtable(B, rowSums(x), colSums(x)), as.double,
                       numeric(length(x))), e)
  p <- mean(s >= gof_stat(x, e) * (1 - quorvex:::tie_tolerance))
  structure(p, se = sqrt(p * (1 - p) / B))
}

tables <- list(
  "job 4 x 4" = list(x = job, ref = r2d_p(job), ref_kind = "r2dtable"),
  "sparse 3 x 6" = list(x = sparse, ref = r2d_p(sparse), ref_kind = "r2dtable"),
  "large total 3 x 4 (N 4270)" = list(x = big, ref = r2d_p(big), ref_kind = "r2dtable"),
  "2 x 2 x 3 no-3-way" = list(x = y, expected = y_fit, moves = y_moves,
                              ref = structure(exact_p(as.vector(y), no_three_way_fiber(y), y_fit),
                                              se = 0),
                              ref_kind = "exact fiber")
)
settings <- list(
  "direct, defaults" = list(method = "direct"),
  "walk, defaults" = list(method = "walk"),
  "walk, thin 1" = list(method = "walk", thin = 1)
)

rows <- list()
for (tn in names(tables)) for (sn in names(settings)) {
  tb <- tables[[tn]]
  st <- settings[[sn]]
  if (!is.null(tb$moves) && identical(sn, "direct, defaults")) next
  runs <- future_lapply(seq_len(seeds), function(seed) {
    set.seed(seed)
    args <- c(list(tb$x, expected = tb$expected, moves = tb$moves), st)
    warned <- FALSE
    res <- withCallingHandlers(do.call(exact_gof_test, args), warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    })
    c(p = res$p.value, se = res$std_err, ess = res$ess, rhat = res$rhat,
      sampler = res$sampler == "walk", warned = warned)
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
    warned = sum(m[, "warned"]))
}
out <- do.call(rbind, rows)
cat(sprintf("quorvex validate: %s, R %s, %d seeds per row, %d workers (%d cores)\n\n",
            format(Sys.Date()), getRversion(), seeds, workers, parallel::detectCores()))
cat("1. Spread of the p-value over seeds against the reported standard error\n")
cat("   (ratio = sd over seeds / mean reported SE, honest within 0.8-1.25;\n")
cat("   z = (mean p - reference) / its standard error, the reference's own error\n")
cat("   included (r2dtable: 1e6 tables); warned = runs that warned)\n\n")
fmt <- out
for (col in c("mean_p", "reference", "sd_p", "mean_se")) fmt[[col]] <- signif(fmt[[col]], 3)
for (col in c("z", "ratio", "max_rhat")) fmt[[col]] <- round(fmt[[col]], 3)
fmt$mean_ess <- round(fmt$mean_ess)
print(fmt, row.names = FALSE)

# The exact method on the same tables: its p-value beside the sampled
# tests' mean over the seeds (within 3 of their standard errors), beside
# r2dtable or the enumerated fiber, and, ordered by probability, beside
# fisher.test; a fiber too large to enumerate within 1e8 tables is
# refused, as it must be.
cat("\n3. The exact method (enumeration) against the sampled tests and the references\n")
cat("   (z_sampled = (mean sampled p - exact p) / (sd over seeds / sqrt(seeds)), each row of\n")
cat("   section 1; z_ref = (reference - exact p) / the reference's error; ordered by\n")
cat("   probability, the relative difference from fisher.test; 1 core)\n\n")
exact_rows <- list()
for (tn in names(tables)) {
  tb <- tables[[tn]]
  t0 <- proc.time()[[3]]
  res <- tryCatch(suppressWarnings(exact_gof_test(tb$x, expected = tb$expected, moves = tb$moves,
                                                  margins = if (length(dim(tb$x)) == 3)
                                                    list(c(1, 2), c(1, 3), c(2, 3)),
                                                  method = "exact", exact_limit = 1e8)),
                  quorvex_exact_limit_error = function(e) conditionMessage(e))
  secs <- proc.time()[[3]] - t0
  if (is.character(res)) {
    cat(sprintf("   %-28s refused: %s\n", tn, res))
    next
  }
  sampled <- out[out$table == tn, ]
  z_sampled <- (sampled$mean_p - res$p.value) / (sampled$sd_p / sqrt(seeds))
  ref_se <- attr(tb$ref, "se")
  fisher_rel <- NA_real_
  if (length(dim(tb$x)) == 2) {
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
    quorvex:::run_exact_test(model, "pearson", 2/3, 10000L, NULL, NULL, 4L, "walk",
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
cat(sprintf("\ntotal %.0f s\n", proc.time()[[3]] - started))
future::plan(future::sequential)
