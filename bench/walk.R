# The exact test and the walk as users call them: effective tables per
# second of the p-value beside chisq.test(simulate.p.value = TRUE), and the
# peak memory of long walks and of the exact test on a large table.
#
# Usage (after make install): Rscript bench/walk.R [lib]
# QUORVEX_BENCH_QUICK=1 runs smaller sizes.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(quorvex))
quick <- nzchar(Sys.getenv("QUORVEX_BENCH_QUICK"))
options(quorvex.progress = FALSE)

cat(sprintf("quorvex walk bench: %s, R %s, %d cores, %s\n\n", format(Sys.Date()),
            getRversion(), parallel::detectCores(), if (quick) "quick" else "full"))

x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)

# Median elapsed seconds of `reps` runs of `f`, and its last value.
timed <- function(f, reps) {
  value <- NULL
  t <- vapply(seq_len(reps), function(i) {
    set.seed(i)
    t0 <- proc.time()[[3]]
    value <<- f()
    proc.time()[[3]] - t0
  }, numeric(1))
  list(seconds = stats::median(t), value = value)
}

# ---- 1. effective tables per second ---------------------------------------
B_iid <- if (quick) 2e4 else 1e5
B_walk <- if (quick) 4000 else 20000
B_long <- if (quick) 20000 else 200000
reps <- if (quick) 3 else 5
chisq <- timed(function() suppressWarnings(
  chisq.test(x, simulate.p.value = TRUE, B = B_iid)), reps)
rate_chisq <- B_iid / chisq$seconds

rows <- list()
add <- function(what, run, ess) {
  rate <- ess / run$seconds
  rows[[length(rows) + 1]] <<- data.frame(
    sampler = what, seconds = signif(run$seconds, 3), ess = round(ess),
    ess_per_s = signif(rate, 3), x_chisq.test = round(rate / rate_chisq, 2))
}
rows[[1]] <- data.frame(sampler = "chisq.test(simulate.p.value = TRUE)",
                        seconds = signif(chisq$seconds, 3), ess = B_iid,
                        ess_per_s = signif(rate_chisq, 3), x_chisq.test = 1)
for (s in c("pearson", "likelihood-ratio", "neyman", "cressie-read")) {
  run <- timed(function() exact_gof_test(x, statistic = s, B = B_iid), reps)
  add(sprintf("direct, %s", s), run, run$value$ess)
}
future::plan(future::sequential)
walk_ess <- function(run) run$value$ess
walk_rows <- function(label) {
  for (b in c(B_walk, B_long)) {
    run <- timed(function() suppressWarnings(
      exact_gof_test(x, B = b, chains = 1, method = "walk")), reps)
    if (label == "sequential") add(sprintf("walk, 1 chain, B = %g", b), run, walk_ess(run))
    run <- timed(function() suppressWarnings(
      exact_gof_test(x, B = b, chains = 4, method = "walk")), reps)
    add(sprintf("walk, 4 chains %s, B = %g", label, b), run, walk_ess(run))
  }
}
walk_rows("sequential")
future::plan(future::multisession, workers = 4)
invisible(suppressWarnings(exact_gof_test(x, B = 400, method = "walk")))  # start the workers
walk_rows("on 4 workers")
future::plan(future::sequential)

cat("1. Effective tables per second of the p-value, 4 x 4 job-satisfaction table\n")
cat(sprintf("   (direct and chisq.test: %g tables; walk: the default thin, 32 here; ESS of the\n", B_iid))
cat("   p-value's indicator from the chains, i.i.d. draws count B; median of runs)\n")
print(do.call(rbind, rows), row.names = FALSE)

# ---- 2. peak memory ----------------------------------------------------------
# Memory of a call measured two ways, each in a fresh R process: the rise
# of R's "max used" (cons cells + vector heap, which counts garbage not yet
# collected), and the rise of the process's peak resident size (VmHWM)
# over its size just before the call.
peak_bytes <- function(expr) {
  script <- sprintf(paste(
    ".libPaths(c(%s, .libPaths())); suppressPackageStartupMessages(library(quorvex))",
    "options(quorvex.progress = FALSE)",
    "x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)",
    "crim <- crimtab[rowSums(crimtab) > 0, colSums(crimtab) > 0]",
    "m16 <- independence_moves(4, 4); invisible(walk_tables(x, m16, 10))",
    "kb <- function(f) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(f, readLines('/proc/self/status'), value = TRUE)))",
    "gc(); try(writeLines('5', '/proc/self/clear_refs'), silent = TRUE)",
    "base_rss <- kb('^VmRSS'); base <- sum(gc(reset = TRUE)[, 2])",
    "set.seed(1); t0 <- proc.time()[[3]]; r <- suppressWarnings(%s); took <- proc.time()[[3]] - t0",
    "cat(sum(gc()[, 6]) - base, (kb('^VmHWM') - base_rss) / 1024, took, '\\n')", sep = "; "),
    deparse(normalizePath(lib)), expr)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(script)),
                 stdout = TRUE)
  as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
}
mb <- function(b) round(b / 2^20, 1)

segment <- 1e6
iter <- if (quick) 1000 else 10000
mem <- list()
for (thin in if (quick) c(1, 100, 1000) else c(1, 100, 1e4)) {
  call <- sprintf("walk_tables(x, m16, iter = %d, thin = %d)", iter, thin)
  got <- peak_bytes(call)
  stored <- 16 * 4 * iter
  per <- max(1, min(segment %/% thin, segment %/% 16))
  one_segment <- 12 * min(segment, per * thin) + 2 * 16 * 4 * per
  mem[[length(mem) + 1]] <- data.frame(
    call = sprintf("walk_tables(4 x 4, iter = %g, thin = %g)", iter, thin),
    seconds = round(got[3], 1), max_used_MB = round(got[1], 1), peak_rss_MB = round(got[2], 1),
    stored_MB = mb(stored), segment_MB = mb(one_segment),
    rss_ratio = round(got[2] * 2^20 / (stored + one_segment), 2))
}
moves <- 4 * 760 * choose(38, 2) * choose(20, 2)
for (method in c("auto", "walk")) {
  got <- peak_bytes(sprintf("exact_gof_test(crim, method = '%s', keep_tables = FALSE)", method))
  mem[[length(mem) + 1]] <- data.frame(
    call = sprintf("exact_gof_test(crimtab 38 x 20, method = \"%s\")", method),
    seconds = round(got[3], 1), max_used_MB = round(got[1], 1), peak_rss_MB = round(got[2], 1),
    stored_MB = mb(8 * 1e4), segment_MB = mb(moves), rss_ratio = NA)
}
cat("\n2. Peak memory of a call, each in a fresh process: rise of gc() max used\n")
cat("   and of the peak resident size (VmHWM) over the size before the call\n")
cat("   (stored_MB: the stored tables, or the 1e4 statistics of the test;\n")
cat("   segment_MB: one segment's draws and tables, or for crimtab the\n")
cat("   basic moves, 133570 x 760 integers; rss_ratio = peak RSS / (stored + segment))\n")
print(do.call(rbind, mem), row.names = FALSE)

# ---- 3. a forced walk on a large basis ---------------------------------------
# The 30 x 30 table of independence walked with its 189,225 basic moves
# and their negations (method = "walk"), four chains in one process, against the way the walk
# used to run, written out here: every chain appended the negated moves to
# its own copy of the basis, every segment's native call read the whole
# move matrix, and every chain's walk kept the moves. Both in fresh
# processes, with the same table, B, thin and burn.
set30 <- "set.seed(30); x30 <- matrix(rpois(900, 5), 30)"
B30 <- if (quick) 400 else 2000
thin30 <- if (quick) 200 else 1800
burn30 <- if (quick) 2e4 else 2e5
new30 <- sprintf(paste0("{%s; exact_gof_test(x30, method = 'walk', B = %d, thin = %d, burn = %d, ",
                        "keep_tables = FALSE)}"), set30, B30, thin30, burn30)
# the former driver: per chain, cbind(moves, -moves) in blocks, then
# segments of at most 1e6 proposals through the matrix entry point
old30 <- sprintf(paste0("{%s; m30 <- independence_moves(30, 30); q <- asNamespace('quorvex'); it <- %d / 4; walks <- list(); ",
  "for (i in 1:4) { used <- matrix(0L, 900, 2 * ncol(m30)); used[, 1:ncol(m30)] <- m30; ",
  "used[, ncol(m30) + 1:ncol(m30)] <- -m30; cur <- as.integer(x30); left <- %d; ",
  "while (left > 0) { s <- min(left, 1e6); cur <- q$.metropolis(cur, used, 1L, as.integer(s))$steps[, 1]; left <- left - s }; ",
  "per <- 1e6 %%/%% %d; done <- 0; while (done < it) { k <- min(it - done, per); ",
  "r <- q$.metropolis(cur, used, as.integer(k), %dL); cur <- r$steps[, k]; done <- done + k }; ",
  "walks[[i]] <- list(moves = m30, last = cur); rm(used) }; walks}"),
  set30, B30, burn30, thin30, thin30)
moves_mb <- 4 * 900 * ncol(independence_moves(30, 30)) / 2^20
walk30 <- list()
for (what in c("now", "former")) {
  got <- peak_bytes(if (what == "now") new30 else old30)
  walk30[[what]] <- got
}
cat(sprintf(paste("\n3. Forced walk, 30 x 30 independence, 189225 moves (378450 with their negations;",
                  "%.0f MB as a matrix), 4 chains\n"), moves_mb))
cat(sprintf("   in one process (1 core), B = %d, thin = %d, burn = %g per chain\n", B30, thin30, burn30))
print(data.frame(driver = c("now", "former"),
                 seconds = round(c(walk30$now[3], walk30$former[3]), 1),
                 max_used_MB = round(c(walk30$now[1], walk30$former[1])),
                 peak_rss_MB = round(c(walk30$now[2], walk30$former[2])),
                 x_move_matrix = round(c(walk30$now[2], walk30$former[2]) / moves_mb, 2)),
      row.names = FALSE)
cat(sprintf("   time now / former: %.2f; peak RSS now / former: %.2f\n",
            walk30$now[3] / walk30$former[3], walk30$now[2] / walk30$former[2]))
