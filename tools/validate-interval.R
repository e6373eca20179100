# Coverage of the 95% interval reported for a Monte Carlo p-value. The hit
# indicator of a walk is modelled as a stationary two-state Markov chain
# with P(hit) = p and lag-1 autocorrelation rho (four chains of 2500
# draws, like the test's defaults): its effective sample size is near
# 10000 (1 - rho) / (1 + rho). The interval is computed as the test
# computes it (from the share of hits and the estimated effective sample
# size of the hits) by the Wald, Wilson and Clopper-Pearson rules, and as
# the test reports it: Clopper-Pearson on the smaller of the effective
# sample sizes of the hits and of the indicator of the statistic's median
# (here a chain of the same rho at p = 1/2; with no hit, the median's
# alone),
# and its coverage of the true p counted over many runs, with the share of
# runs whose interval lay wholly below p ("above": the estimate too small,
# the miss that makes a p-value look more significant than it is) and
# wholly above it.
#
# Sourced by tools/validate.R (with `reps` runs per row and the future plan
# set), or alone: Rscript tools/validate-interval.R [lib] [reps]
if (!exists("reps")) {
  args <- commandArgs(trailingOnly = TRUE)
  lib <- if (length(args) >= 1) args[[1]] else ".lib"
  reps <- if (length(args) >= 2) as.integer(args[[2]]) else 1000L
  .libPaths(c(normalizePath(lib), .libPaths()))
  suppressPackageStartupMessages({
    library(quorvex)
    library(future.apply)
  })
  workers <- as.integer(Sys.getenv("QUORVEX_WORKERS",
                                   max(1L, parallel::detectCores() - 1L)))
  future::plan(future::multisession, workers = workers)
  cat(sprintf("interval coverage: %d runs per row, %d workers (%d cores)\n\n",
              reps, workers, parallel::detectCores()))
}

# n draws of a stationary two-state chain, from its sojourn times
sticky_chain <- function(n, p, rho) {
  if (rho == 0) return(runif(n) < p)
  stay1 <- p + (1 - p) * rho          # P(hit -> hit)
  stay0 <- 1 - p * (1 - rho)          # P(miss -> miss)
  state <- runif(1) < p
  out <- logical(0)
  while (length(out) < n) {
    len <- 1 + rgeom(64, 1 - ifelse(seq_len(64) %% 2 == 1, if (state) stay1 else stay0,
                                     if (state) stay0 else stay1))
    states <- rep(c(state, !state), length.out = 64)
    out <- c(out, rep(states, len))
  }
  out[seq_len(n)]
}

interval_rows <- list()
grid <- expand.grid(p = c(0.001, 0.005, 0.01, 0.05, 0.2), rho = c(0, 0.8, 0.95))
kinds <- c("wald", "wilson", "clopper-pearson", "reported")
for (g in seq_len(nrow(grid))) {
  p <- grid$p[g]
  rho <- grid$rho[g]
  runs <- future_lapply(seq_len(reps), function(r) {
    hits <- sapply(1:4, function(i) sticky_chain(2500, p, rho))
    k <- sum(hits)
    B <- length(hits)
    med <- sapply(1:4, function(i) sticky_chain(2500, 0.5, rho))
    ess_hits <- quorvex::mc_error(hits)$ess
    ess_med <- quorvex::mc_error(med)$ess
    n <- if (rho == 0) B else if (is.na(ess_hits)) min(B, ess_med) else ess_hits
    reported <- if (rho == 0) B else quorvex:::walk_interval_size(ess_hits, ess_med, B)
    vapply(kinds, function(kd) {
      ci <- if (kd == "reported")
        quorvex:::p_value_interval(k, B, reported, 0.95, quorvex:::p_interval_kind)
      else quorvex:::p_value_interval(k, B, n, 0.95, kd)
      c(cover = ci[1] <= p && p <= ci[2], low = p < ci[1], high = p > ci[2])
    }, numeric(3))
  }, future.seed = TRUE)
  a <- simplify2array(runs)
  for (kd in kinds)
    interval_rows[[length(interval_rows) + 1]] <- data.frame(
      p = p, rho = rho, ess = round(10000 * (1 - rho) / (1 + rho)), interval = kd,
      coverage = mean(a["cover", kd, ]), truth_below = mean(a["low", kd, ]),
      truth_above = mean(a["high", kd, ]))
}
cat("4. Coverage of the 95% interval of the p-value (nominal 0.95; 0.025 on each side)\n\n")
iv <- do.call(rbind, interval_rows)
wide <- reshape(iv[, c("p", "rho", "ess", "interval", "coverage", "truth_above", "truth_below")],
                idvar = c("p", "rho", "ess"), timevar = "interval", direction = "wide")
names(wide) <- sub("coverage\\.", "cover ", sub("truth_above\\.", "above ",
                    sub("truth_below\\.", "below ", names(wide))))
names(wide) <- sub("clopper-pearson", "CP", names(wide))
op <- options(width = 150)
print(wide, row.names = FALSE)
options(op)
