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
  run <- timed(function() exact_gof_test(x, statistic = s, B = B_iid, method = "direct"), reps)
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

# ---- 1b. the default test beside chisq.test and fisher.test ------------------
# Tables per second of the test users call, by direct sampling (named
# explicitly: "auto" may pick another method for small fibers), beside
# chisq.test(simulate.p.value = TRUE) and fisher.test(simulate.p.value =
# TRUE) at the same B, timed alternately, medians of runs. One core.
sparse_table <- function(k, N, seed) {
  set.seed(seed)
  matrix(rmultinom(1, N, outer(runif(k, 0.2, 1), runif(k, 0.2, 1))), k)
}
two_way <- list(`4 x 4 (N 96)` = x,
                `10 x 10 (N 200)` = sparse_table(10, 200, 10),
                `30 x 30 (N 2000)` = sparse_table(30, 2000, 30),
                `80 x 80 (N 10000)` = sparse_table(80, 10000, 80))
B_two <- if (quick) 2000 else 10000
reps_two <- if (quick) 3 else 5
# Seconds per call, a fast call repeated until a sample lasts 50 ms.
per_call <- function(f) {
  once <- system.time(f())[["elapsed"]]
  k <- if (once >= 0.05) 1L else as.integer(ceiling(0.05 / max(once, 1e-4)))
  system.time(for (i in seq_len(k)) f())[["elapsed"]] / k
}
two_rows <- lapply(names(two_way), function(nm) {
  tab <- two_way[[nm]]
  t <- matrix(NA_real_, reps_two, 3)
  for (r in seq_len(reps_two)) {
    set.seed(r)
    t[r, 1] <- per_call(function() exact_gof_test(tab, B = B_two, method = "direct"))
    t[r, 2] <- per_call(function() suppressWarnings(
      chisq.test(tab, simulate.p.value = TRUE, B = B_two)))
    t[r, 3] <- per_call(function() fisher.test(tab, simulate.p.value = TRUE, B = B_two))
  }
  m <- apply(t, 2, stats::median)
  data.frame(table = nm, `exact_gof_test s` = signif(m[1], 3), `chisq.test s` = signif(m[2], 3),
             `fisher.test s` = signif(m[3], 3),
             `tables/s x chisq.test` = round(m[2] / m[1], 2),
             `tables/s x fisher.test` = round(m[3] / m[1], 2), check.names = FALSE)
})
cat(sprintf("\n1b. exact_gof_test(x, method = \"direct\") beside the simulated chisq.test and fisher.test, B = %g\n",
            B_two))
print(do.call(rbind, two_rows), row.names = FALSE)

# ---- 1c. walk tests under sequential and multisession plans -------------------
# The test as users call it (default B = 1e4 and 10 x B, four chains) under
# plan(sequential), where the chains run in the calling process, and on
# four multisession workers: first as the workers come by default, then
# with options(socketOptions = "no-delay") set before plan(), which the
# README advises. Every row asks for the walk: "auto" would enumerate the
# small fibers.
walk_tables_bench <- list(
  `4 x 4 independence (walk)` = list(x = x, margins = list(1, 2), method = "walk"),
  `2 x 2 x 3 no three-way` = list(x = array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2), c(2, 2, 3)),
                                  margins = list(c(1, 2), c(1, 3), c(2, 3)), method = "walk"),
  `UCBAdmissions no three-way` = list(x = UCBAdmissions,
                                      margins = list(c(1, 2), c(1, 3), c(2, 3)), method = "walk"),
  `2 x 2 x 2 x 2 4-cycle` = list(x = array(c(5, 3, 2, 4, 1, 6, 3, 2, 4, 2, 5, 3, 2, 4, 1, 6),
                                           rep(2, 4)),
                                 margins = list(c(1, 2), c(2, 3), c(3, 4), c(1, 4)),
                                 method = "walk"))
B_default <- 10000
reps_walk <- if (quick) 3 else 5
walk_test <- function(k, B) {
  w <- walk_tables_bench[[k]]
  suppressWarnings(exact_gof_test(w$x, margins = w$margins, B = B, method = w$method))
}
# bases from 4ti2, cached for the session
for (k in names(walk_tables_bench)) invisible(suppressMessages(walk_test(k, 100)))
time_plan <- function(B) {
  vapply(names(walk_tables_bench), function(k) {
    stats::median(vapply(seq_len(reps_walk), function(r) {
      set.seed(r)
      system.time(walk_test(k, B))[["elapsed"]]
    }, numeric(1)))
  }, numeric(1))
}
has_4ti2 <- nzchar(Sys.which("4ti2-markov")) || nzchar(Sys.which("markov"))
if (has_4ti2) {
  future::plan(future::sequential)
  seq_t <- list(time_plan(B_default), time_plan(10 * B_default))
  future::plan(future::multisession, workers = 4)
  invisible(walk_test(1, 400))
  plain_t <- list(time_plan(B_default), time_plan(10 * B_default))
  future::plan(future::sequential)
  old_socket <- options(socketOptions = "no-delay")
  future::plan(future::multisession, workers = 4)
  invisible(walk_test(1, 400))
  nodelay_t <- list(time_plan(B_default), time_plan(10 * B_default))
  future::plan(future::sequential)
  options(old_socket)
  cat(sprintf("\n1c. Walk tests, 4 chains: sequential (in this process) and multisession(4); medians of %d\n",
              reps_walk))
  print(data.frame(
    table = names(walk_tables_bench),
    `seq s, B` = signif(seq_t[[1]], 3), `seq s, 10 B` = signif(seq_t[[2]], 3),
    `ms(4) x seq, B` = round(seq_t[[1]] / plain_t[[1]], 2),
    `ms(4) x seq, 10 B` = round(seq_t[[2]] / plain_t[[2]], 2),
    `ms(4) no-delay x seq, B` = round(seq_t[[1]] / nodelay_t[[1]], 2),
    `ms(4) no-delay x seq, 10 B` = round(seq_t[[2]] / nodelay_t[[2]], 2),
    check.names = FALSE), row.names = FALSE)
  cat(sprintf("   B = %g; 'x seq': sequential time / time on the workers (speed-up)\n", B_default))
}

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
