# Benchmarks: quorvex beside the base-R floor and the code a user would
# otherwise write, measured side by side in one run. Prints ratios of
# medians; absolute times on shared machines mean little.
#
#   make bench                 the whole run
#   QUORVEX_BENCH_QUICK=1 ...  smaller inputs, for trying changes

.libPaths(c(normalizePath(".lib"), .libPaths()))
suppressPackageStartupMessages(library(quorvex))
q <- asNamespace("quorvex")
options(width = 160)

quick <- nzchar(Sys.getenv("QUORVEX_BENCH_QUICK"))
reps <- if (quick) 3 else 5

# Median over `times` samples of the seconds one evaluation takes. A fast
# expression is evaluated repeatedly within a sample until the sample
# lasts at least 50 ms, so the timer's resolution does not show.
median_time <- function(expr, times = reps) {
  expr <- substitute(expr)
  env <- parent.frame()
  gc(FALSE)
  once <- system.time(eval(expr, env))[["elapsed"]]
  k <- if (once >= 0.05) 1L else as.integer(ceiling(0.05 / max(once, 1e-4)))
  t <- vapply(seq_len(times), function(i) {
    gc(FALSE)
    system.time(for (r in seq_len(k)) eval(expr, env))[["elapsed"]] / k
  }, numeric(1))
  median(t)
}

ratio <- function(a, b) sprintf("%.2f", a / b)
cat(sprintf("quorvex bench: %s, R %s, %d cores, %s\n\n", format(Sys.time(), "%Y-%m-%d"),
            getRversion(), parallel::detectCores(), if (quick) "quick" else "full"))

# ---- 1. statistics on a 16 x 1e6 matrix -----------------------------------
ncol <- if (quick) 1e5 else 1e6
set.seed(1)
x <- matrix(as.numeric(rpois(16 * ncol, 5)), 16, ncol)
e <- seq(4, 6, length.out = 16)
lambda <- 2 / 3

# The plain loop with one library call per cell, compiled with the same
# flags and with contraction off, as the package is.
plain_src <- '
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif
#include <Rcpp.h>
#include <cmath>
// [[Rcpp::export]]
Rcpp::NumericVector plainStat(Rcpp::NumericMatrix x, Rcpp::NumericVector e, int kind, double lambda) {
  int nr = x.nrow(), nc = x.ncol();
  Rcpp::NumericVector out(nc);
  const double f = 2 / ((lambda + 1) * lambda);
  for (int i = 0; i < nc; ++i) {
    double s = 0.0;
    for (int j = 0; j < nr; ++j) {
      double v = x[j + (R_xlen_t) i * nr], w = e[j];
      if (kind == 0) { if (w > 0) { double d = v - w; s = s + d * d / w; } }
      else if (kind == 1) { if (v > 0 && w > 0) s = s + std::log(v / w) * v; }
      else if (kind == 2) { if (v > 0) { double d = v - w; s = s + d * d / v; } }
      else if (kind == 3) { if (v > 0 && w > 0) s = s + (std::pow(v / w, lambda) - 1) * v; }
      else { int sg; s = lgamma_r(1.0 + v, &sg) + s; }
    }
    out[i] = kind == 1 ? s + s : kind == 3 ? f * s : kind == 4 ? -s : s;
  }
  return out;
}
// The least any one pass over the matrix costs: each column summed, four
// columns side by side, nothing else per cell.
// [[Rcpp::export]]
Rcpp::NumericVector barePass(Rcpp::NumericMatrix x) {
  int nr = x.nrow(), nc = x.ncol(), i = 0;
  Rcpp::NumericVector out(nc);
  const double* p = x.begin();
  for (; i + 4 <= nc; i += 4) {
    const double* c = p + (R_xlen_t) i * nr;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int j = 0; j < nr; ++j) { s0 += c[j]; s1 += c[j + nr]; s2 += c[j + 2 * nr]; s3 += c[j + 3 * nr]; }
    out[i] = s0; out[i + 1] = s1; out[i + 2] = s2; out[i + 3] = s3;
  }
  for (; i < nc; ++i) { double s = 0; for (int j = 0; j < nr; ++j) s += p[j + (R_xlen_t) i * nr]; out[i] = s; }
  return out;
}'
Rcpp::sourceCpp(code = plain_src, env = environment())

stats <- list(
  pearson = list(q = function(x) q$.x2s(x, e), kind = 0,
                 user = function(x) gof_stat(x, e),
                 base = function(x) colSums((x - e)^2 / e)),
  `likelihood-ratio` = list(q = function(x) q$.g2s(x, e), kind = 1,
                 user = function(x) gof_stat(x, e, "likelihood-ratio"),
                 base = function(x) 2 * colSums(ifelse(x > 0, x * log(x / e), 0))),
  neyman = list(q = function(x) q$.nms(x, e), kind = 2,
                 user = function(x) gof_stat(x, e, "neyman"),
                 base = function(x) colSums(ifelse(x > 0, (x - e)^2 / x, 0))),
  `cressie-read` = list(q = function(x) q$.crs(x, e, lambda), kind = 3,
                 user = function(x) gof_stat(x, e, "cressie-read", lambda),
                 base = function(x) 2 / (lambda * (lambda + 1)) *
                   colSums(ifelse(x > 0, x * ((x / e)^lambda - 1), 0))),
  uprob = list(q = function(x) q$.uprobs(x), kind = 4,
                 user = function(x) log_uprob(x),
                 base = function(x) -colSums(lgamma(x + 1)))
)

# The machines are shared and their load drifts, so each ratio is taken
# from times measured right beside each other, with more samples for the
# fast expressions.
fast_reps <- max(reps, 7)
floor_t <- median_time(colSums(x), fast_reps)
bare_t <- median_time(barePass(x), fast_reps)
xh <- x + 0.5
rows <- lapply(names(stats), function(nm) {
  s <- stats[[nm]]
  tf <- median_time(colSums(x), fast_reps)
  tq <- median_time(s$q(x), fast_reps)
  tu <- median_time(s$user(x), fast_reps)
  tq2 <- median_time(s$q(x), fast_reps)
  tb <- median_time(s$base(x), times = 3)
  tfh <- median_time(colSums(xh), fast_reps)
  tqh <- median_time(s$q(xh), fast_reps)
  tp <- median_time(plainStat(xh, e, s$kind, lambda), fast_reps)
  # the native time beside which the user's call was timed: the mean of
  # the samples before and after it
  tn <- (tq + tq2) / 2
  data.frame(statistic = nm,
             `x colSums` = ratio(tn, tf),
             `user call x native` = ratio(tu, tn),
             `user call speed-up over base R` = ratio(tb, tu),
             `non-whole x colSums` = ratio(tqh, tfh),
             `non-whole vs plain loop` = ratio(tqh, tp),
             check.names = FALSE)
})
cat(sprintf("1. Statistics, 16 x %g Poisson(5) matrix (colSums: %.3f s)\n", ncol, floor_t))
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
cat("   'x colSums': time / colSums of the same matrix; 'vs plain loop': time / one-call-per-cell loop\n")
cat("   'user call': gof_stat() / log_uprob() as users call them, checks included\n")
cat(sprintf("   a bare pass over the matrix (each column summed, four side by side): %s x colSums\n",
            ratio(bare_t, floor_t)))
scan_t <- median_time(q$.scan_counts(x, FALSE), fast_reps)
x2_t <- median_time(q$.x2s(x, e), fast_reps)
cat(sprintf("   the value check alone (one native pass): %s x colSums, %s x the native X^2\n\n",
            ratio(scan_t, floor_t), ratio(scan_t, x2_t)))
rm(x, xh)
invisible(gc())

# ---- 2. the walk ------------------------------------------------------------
table44 <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4)
start <- as.integer(table44)
basic <- independence_moves(4, 4)
moves <- cbind(basic, -basic)
iter <- if (quick) 1e4 else 1e5
thin <- 10L
N <- iter * thin

# the plain R walk of the tests (tests/testthat/helper-reference.R)
reference <- new.env()
sys.source("tests/testthat/helper-reference.R", envir = reference)
r_walk <- reference$metropolis_ref

set.seed(2)
t_walk <- median_time(q$.metropolis(start, moves, iter, thin))
t_draws <- median_time({ sample(72L, N, TRUE); runif(N) })
r_iter <- iter / 100
t_r <- median_time(r_walk(start, moves, r_iter, thin), times = 3)
cat(sprintf("2. Walk, 4 x 4 table, 72 moves, %g proposals (%.3f s)\n", N, t_walk))
cat(sprintf("   walk / its two draws alone:          %s\n", ratio(t_walk, t_draws)))
cat(sprintf("   speed-up over the plain R loop:      %s (per proposal; R loop on %g)\n",
            ratio(t_r / (r_iter * thin), t_walk / N), r_iter * thin))
cat(sprintf("   beyond the draws: %.1f ns per proposal (the draws: %.1f ns)\n",
            1e9 * (t_walk - t_draws) / N, 1e9 * t_draws / N))
# the walk users run: the 36 moves once, in sparse form, drawn with either
# sign (the same tables as the matrix walk above)
sparse <- q$walk_moves(basic, TRUE)
t_sparse <- median_time(q$.metropolis_sparse(start, sparse$starts, sparse$rows, sparse$changes,
                                             iter, thin, 1L))
cat(sprintf("   the walk along the sparse moves / along the matrix: %s\n\n",
            ratio(t_sparse, t_walk)))

# ---- 2b. independent tables: the direct sampler ----------------------------
# Tables per second with the statistic computed, on the job-satisfaction
# table: chisq.test(simulate.p.value = TRUE) draws and scores each table in
# C (X^2 only); r2dtable() returns a list of matrices that must be bound
# into a batch first; the direct sampler writes the batch the statistics
# read. The sampler is timed in calls of 10^4 tables, as a test draws them.
r44 <- rowSums(table44)
c44 <- colSums(table44)
e44 <- as.vector(outer(r44, c44) / sum(table44))
Bd <- if (quick) 2e4 else 2e5
chunk <- 1e4
direct_run <- function(statistic) {
  for (k in seq_len(Bd / chunk)) {
    q$stat_values(q$direct_tables(r44, c44, chunk), e44, statistic, lambda)
  }
}
t_chisq <- median_time(suppressWarnings(chisq.test(table44, simulate.p.value = TRUE, B = Bd)))
t_r2d <- median_time(r2dtable(Bd, r44, c44))
t_r2d_x2 <- median_time(q$.x2s(matrix(unlist(r2dtable(Bd, r44, c44)), 16), e44))
t_draw <- median_time(for (k in seq_len(Bd / chunk)) q$direct_tables(r44, c44, chunk))
cat(sprintf("2b. Independent 4 x 4 tables, job satisfaction margins (N = %d), %g tables\n",
            sum(table44), Bd))
cat(sprintf("   chisq.test(simulate.p.value = TRUE): %.0f tables/s (X^2 only)\n", Bd / t_chisq))
cat(sprintf("   r2dtable alone: %.0f tables/s; bound into a batch with X^2: %.0f tables/s\n",
            Bd / t_r2d, Bd / t_r2d_x2))
cat(sprintf("   direct sampler alone: %.0f tables/s (%s x chisq.test)\n",
            Bd / t_draw, ratio(t_chisq, t_draw)))
direct_rows <- lapply(statistics_list <- c("pearson", "likelihood-ratio", "neyman", "cressie-read"),
                      function(st) {
  tc <- median_time(suppressWarnings(chisq.test(table44, simulate.p.value = TRUE, B = Bd)))
  td <- median_time(direct_run(st))
  data.frame(statistic = st, `tables/s` = sprintf("%.0f", Bd / td),
             `x chisq.test's tables/s` = ratio(tc, td),
             `x r2dtable + X^2` = ratio(t_r2d_x2, td), check.names = FALSE)
})
print(do.call(rbind, direct_rows), row.names = FALSE, right = FALSE)
cat("\n")

# ---- 3. growth -----------------------------------------------------------
cat("3. Growth: nanoseconds per cell (rows x columns)\n")
grid <- expand.grid(nrow = c(4, 16, 64, 256), ncol = if (quick) c(1e4, 1e5) else c(1e4, 1e5, 1e6))
grid <- grid[grid$nrow * grid$ncol <= 6.4e7, ]
growth <- do.call(rbind, lapply(seq_len(nrow(grid)), function(k) {
  g <- grid[k, ]
  m <- matrix(as.numeric(rpois(g$nrow * g$ncol, 5)), g$nrow, g$ncol)
  ee <- rep(5, g$nrow)
  cells <- g$nrow * g$ncol
  out <- data.frame(rows = g$nrow, columns = g$ncol,
                    pearson = 1e9 * median_time(q$.x2s(m, ee), 3) / cells,
                    `likelihood-ratio` = 1e9 * median_time(q$.g2s(m, ee), 3) / cells,
                    uprob = 1e9 * median_time(q$.uprobs(m), 3) / cells,
                    check.names = FALSE)
  rm(m); gc(FALSE)
  out
}))
print(format(growth, digits = 3), row.names = FALSE)
cat("\n   Walk: nanoseconds per proposal by table size\n")
walk_growth <- do.call(rbind, lapply(c(2, 4, 8, 16), function(k) {
  b <- independence_moves(k, k)
  mv <- cbind(b, -b)
  st <- rep(3L, k * k)
  it <- if (quick) 1e4 else 1e5
  data.frame(cells = k * k, moves = ncol(mv),
             `ns per proposal` = 1e9 * median_time(q$.metropolis(st, mv, it, 10L), 3) / (it * 10),
             check.names = FALSE)
}))
print(format(walk_growth, digits = 3), row.names = FALSE)

# ---- 4. memory ---------------------------------------------------------------
invisible(gc(reset = TRUE))
before <- gc()
res <- q$.metropolis(start, moves, iter, thin)
after <- gc()
mb <- function(g) sum(g[, which(colnames(g) == "max used") + 1])  # Mb, Ncells + Vcells
used <- (mb(after) - mb(before)) * 1024^2
bound <- 12 * N + 4 * length(start) * iter
cat(sprintf("\n4. Walk memory: max used grew by %.2f MB; 12 N + 4 n iter = %.2f MB; ratio %s\n",
            used / 1024^2, bound / 1024^2, ratio(used, bound)))

# ---- 5. models ---------------------------------------------------------------
# Turning a named model into fitted counts and checked moves, beside
# building the bare moves; 4ti2's first run beside a cached basis.
k <- if (quick) 20 else 30
xk <- matrix(rpois(k * k, 5), k)
t_resolve <- median_time(q$resolve_model(xk), 3)
t_moves <- median_time(independence_moves(k, k), 3)
cat(sprintf("\n5. Models: %d x %d independence (%d moves) resolved in %.3f s\n", k, k,
            choose(k, 2)^2, t_resolve))
cat(sprintf("   resolve / independence_moves alone:  %s\n", ratio(t_resolve, t_moves)))
user <- independence_moves(k, k)
t_check <- median_time(q$resolve_model(xk, moves = user), 3)
cat(sprintf("   the same with the moves given (all checked and deduplicated) / alone: %s\n",
            ratio(t_check, t_moves)))
if (nzchar(Sys.which("4ti2-markov")) || nzchar(Sys.which("markov"))) {
  no3 <- list(c(1, 2), c(1, 3), c(2, 3))
  rm(list = ls(q$basis_cache), envir = q$basis_cache)
  t_first <- system.time(suppressMessages(q$resolve_model(UCBAdmissions, margins = no3)))[["elapsed"]]
  t_cached <- median_time(q$resolve_model(UCBAdmissions, margins = no3))
  cat(sprintf("   UCBAdmissions, no three-way interaction: first call (runs 4ti2) %.3f s, cached %.4f s, ratio %s\n",
              t_first, t_cached, ratio(t_first, t_cached)))
}
