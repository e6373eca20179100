# The exact test by enumeration beside fisher.test, measured side by side
# in one run on one core (neither starts a thread): the 4 x 4
# job-satisfaction table, a sparse 5 x 5 and a sparse 3 x 3 x 3 table
# (no fisher.test there: beside the sampled test), and the largest fiber
# enumerated in 5 s.
#
#   make bench                 the whole run (after bench/bench.R)
#   QUORVEX_BENCH_QUICK=1 ...  fewer repetitions

.libPaths(c(normalizePath(".lib"), .libPaths()))
suppressPackageStartupMessages(library(quorvex))
options(width = 160)
quick <- nzchar(Sys.getenv("QUORVEX_BENCH_QUICK"))
reps <- if (quick) 1 else 3

median_time <- function(expr, times = reps) {
  expr <- substitute(expr)
  env <- parent.frame()
  median(vapply(seq_len(times), function(i) {
    gc(FALSE)
    system.time(eval(expr, env))[["elapsed"]]
  }, numeric(1)))
}

cat(sprintf("quorvex exact bench: %s, R %s, 1 core (the machine has %d), %s\n\n",
            format(Sys.time(), "%Y-%m-%d"), getRversion(), parallel::detectCores(),
            if (quick) "quick" else "full"))

job <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4)

# Three-way tables by the network over their layers at the default
# settings, one call after the other in one process on one core: a
# 4 x 4 x 4 table of total 63 under no three-way interaction (2.1e7
# tables), beside the walk that samples it (basis = "lattice": 4ti2 does
# not find its Markov basis in a minute); a stratified 3 x 3 x 6 table of
# total 90 under independence given the third factor (4.5e12 tables),
# beside its default direct test; and a 5 x 5 x 4 table of total 120 under
# no three-way interaction whose network is over the default limit (the
# time and memory of its refusal). `auto_s` and `auto_by` are the default
# call's. The peak memory of one exact test is read in a fresh R process
# (VmHWM, beyond the process after a first small exact test of the same
# model has loaded what the package uses).
# QUORVEX_BENCH_ONLY=layers runs this section alone.
only <- Sys.getenv("QUORVEX_BENCH_ONLY")
if (only %in% c("", "layers")) {
  cat("three-way tables: the network over the layers, default settings (seconds, medians)\n")
  no3way <- list(c(1, 2), c(1, 3), c(2, 3))
  given3 <- list(c(1, 3), c(2, 3))
  drop <- function(seed, n, d) {
    set.seed(seed)
    array(tabulate(sample(prod(d), n, replace = TRUE), prod(d)), d)
  }
  layer_tables <- list(
    "4 x 4 x 4, total 63, no 3-way" = list(x = drop(33, 63, c(4, 4, 4)), margins = no3way,
                                           sampled = list(method = "walk", basis = "lattice",
                                                          B = 10000)),
    "3 x 3 x 6, total 90, [13][23]" = list(x = drop(7, 90, c(3, 3, 6)), margins = given3,
                                           sampled = list(method = "direct", B = 10000)),
    "5 x 5 x 4, total 120, no 3-way" = list(x = drop(5, 120, c(5, 5, 4)), margins = no3way,
                                            sampled = NULL))
  peak_mb <- function(x, margins, statistic) {
    code <- sprintf(paste0(
      ".libPaths(c('%s', .libPaths())); suppressPackageStartupMessages(library(quorvex)); ",
      "hwm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', ",
      "grep('VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024; ",
      "x <- array(c(%s), c(%s)); ",
      "invisible(exact_gof_test(x[, , 1:2], margins = %s, method = 'exact')); before <- hwm(); ",
      "invisible(try(exact_gof_test(x, margins = %s, statistic = '%s', method = 'exact'), ",
      "silent = TRUE)); cat(hwm() - before)"),
      normalizePath(".lib"), paste(x, collapse = ","), paste(dim(x), collapse = ","),
      deparse1(margins), deparse1(margins), statistic)
    as.numeric(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                       stdout = TRUE))
  }
  layer_rows <- list()
  for (nm in names(layer_tables)) {
    case <- layer_tables[[nm]]
    model <- quorvex:::resolve_model(case$x, margins = case$margins, need_moves = FALSE)
    t_count <- median_time(counted <- quorvex:::fiber_size(model, 2e6))
    run <- function(statistic) tryCatch(
      exact_gof_test(case$x, margins = case$margins, statistic = statistic, method = "exact"),
      quorvex_exact_limit_error = function(e) NULL)
    t_x2 <- median_time(r_x2 <- run("pearson"))
    t_g2 <- median_time(r_g2 <- run("likelihood-ratio"))
    t_prob <- median_time(r_prob <- run("probability"))
    set.seed(1)
    t_auto <- if (!is.null(r_x2))
      median_time(r_auto <- exact_gof_test(case$x, margins = case$margins), times = 1)
    set.seed(1)
    t_sampled <- if (!is.null(case$sampled))
      median_time(r_s <- do.call(exact_gof_test, c(list(case$x, margins = case$margins),
                                                   case$sampled)), times = 1)
    refused <- is.null(r_x2)
    layer_rows[[nm]] <- data.frame(
      table = nm, tables = if (counted$complete) signif(counted$size, 3) else NA,
      count_s = t_count, x2_s = t_x2, g2_s = t_g2, prob_s = t_prob,
      exact = if (refused) "refused" else r_x2$exact_by,
      auto_s = if (refused) NA else t_auto,
      auto_by = if (refused) NA else if (identical(r_auto$p_type, "exact")) r_auto$exact_by
                else "sampled",
      sampled = if (is.null(case$sampled)) NA
                else sprintf("%s B = %d", case$sampled$method, case$sampled$B),
      sampled_s = if (is.null(case$sampled)) NA else t_sampled,
      x2_ratio_to_sampled = if (refused || is.null(case$sampled)) NA else t_x2 / t_sampled,
      peak_mb = peak_mb(case$x, case$margins, "pearson"),
      p_x2 = if (refused) NA else r_x2$p.value,
      p_sampled = if (is.null(case$sampled)) NA else r_s$p.value,
      se_sampled = if (is.null(case$sampled)) NA else r_s$std_err)
  }
  cat(sprintf("load average at the end: %s\n\n", paste(readLines("/proc/loadavg"), collapse = "")))
  print(do.call(rbind, layer_rows), row.names = FALSE, digits = 3)
  cat("\n")
  if (identical(only, "layers")) quit(save = "no")
}

# Two-way tables by the network over their columns beside fisher.test, one
# call after the other in one process on one core: the probability
# ordering (fisher.test's own), Pearson's X^2 and the likelihood ratio.
# fisher.test runs with its default workspace, and where that fails with
# it raised to 2e8 (marked). A call that takes over 2 s is timed once, and
# one stopped after 60 s is NA.
# QUORVEX_BENCH_ONLY=network runs this section alone.
cat("two-way tables: the network beside fisher.test (seconds, medians; ratios to fisher.test)\n")
random_table <- function(seed, r, c, n) {
  set.seed(seed)
  matrix(rmultinom(1, n, rep(1, r * c)), r, c)
}
sparse68 <- local({
  set.seed(68)
  y <- matrix(0, 6, 8)
  y[sample(48, 20)] <- rpois(20, 2) + 1
  y
})
network_tables <- list("4 x 5, total 20" = random_table(7, 4, 5, 20),
                       "5 x 5, total 25" = random_table(5, 5, 5, 25),
                       "3 x 6, total 60" = random_table(1, 3, 6, 60),
                       "job satisfaction 4 x 4" = job,
                       "3 x 6, total 100" = random_table(2, 3, 6, 100),
                       "2 x 10, total 400" = random_table(3, 2, 10, 400),
                       "sparse 6 x 8" = sparse68,
                       "10 x 10, total 60" = random_table(4, 10, 10, 60))
capped <- function(expr, seconds = 60) {
  expr <- substitute(expr)
  env <- parent.frame()
  setTimeLimit(elapsed = seconds, transient = TRUE)
  on.exit(setTimeLimit())
  tryCatch({
    # a long call once; calls of a few milliseconds are repeated until
    # they take 0.2 s, and timed by their mean
    gc(FALSE)
    once <- system.time(eval(expr, env))[["elapsed"]]
    if (once > 2) return(once)
    setTimeLimit()
    n <- 1
    repeat {
      t <- median_time(for (i in seq_len(n)) eval(expr, env)) / n
      if (t * n >= 0.2 || n >= 1000) break
      n <- n * 10
    }
    t
  }, error = function(e) NA_real_, interrupt = function(i) NA_real_)
}
net_rows <- list()
for (nm in names(network_tables)) {
  x <- network_tables[[nm]]
  raised <- inherits(try(fisher.test(x), silent = TRUE), "try-error")
  ws <- if (raised) 2e8 else 200000
  t_fisher <- capped(fisher.test(x, workspace = ws))
  p_fisher <- if (is.na(t_fisher)) NA else fisher.test(x, workspace = ws)$p.value
  n_tables <- quorvex:::fiber_size(quorvex:::resolve_model(x, need_moves = FALSE), 1e8)$size
  run <- function(statistic) exact_gof_test(x, statistic = statistic, method = "exact",
                                            exact_limit = 1e8)
  t_prob <- capped(r_prob <- run("probability"))
  t_x2 <- capped(r_x2 <- run("pearson"))
  t_g2 <- capped(r_g2 <- run("likelihood-ratio"))
  net_rows[[nm]] <- data.frame(
    table = nm, tables = signif(n_tables, 3), fisher_s = t_fisher,
    workspace = if (raised) "raised" else "default", prob_s = t_prob, x2_s = t_x2, g2_s = t_g2,
    prob_ratio = t_prob / t_fisher, x2_ratio = t_x2 / t_fisher, g2_ratio = t_g2 / t_fisher,
    p_fisher = p_fisher, p_prob = if (is.na(t_prob)) NA else r_prob$p.value,
    p_x2 = if (is.na(t_x2)) NA else r_x2$p.value)
  print(net_rows[[nm]], row.names = FALSE, digits = 3)
}
cat("\n")
print(do.call(rbind, net_rows), row.names = FALSE, digits = 3)
cat("\n")

# The peak memory of one exact test: the resident high-water mark
# (VmHWM) of a fresh R process after the test, less the mark after
# loading the package, for the tables whose networks are largest.
# Linux only (it reads /proc/self/status).
if (file.exists("/proc/self/status")) {
  cat("peak memory of one exact test, in a fresh R process (MB above the loaded package)\n")
  child <- function(table, statistic) {
    code <- sprintf(paste0(
      ".libPaths(c(%s, .libPaths())); suppressPackageStartupMessages(library(quorvex)); ",
      "hwm <- function() as.numeric(gsub('[^0-9]', '', grep('^VmHWM', ",
      "readLines('/proc/self/status'), value = TRUE))) / 1024; x <- %s; base <- hwm(); ",
      "r <- tryCatch(exact_gof_test(x, statistic = '%s', method = 'exact', exact_limit = 1e8), ",
      "error = function(e) NULL); cat(hwm() - base, if (is.null(r)) NA else r$p.value)"),
      deparse(normalizePath(".lib")), paste(deparse(table), collapse = ""), statistic)
    out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                                    stdout = TRUE, stderr = FALSE, timeout = 120))
    v <- suppressWarnings(as.numeric(strsplit(out[length(out)], " ")[[1]]))
    if (length(v) != 2) c(NA, NA) else v
  }
  mem_rows <- list()
  for (nm in c("job satisfaction 4 x 4", "3 x 6, total 100", "2 x 10, total 400",
               "sparse 6 x 8", "10 x 10, total 60")) {
    for (statistic in c("probability", "pearson")) {
      v <- child(network_tables[[nm]], statistic)
      mem_rows[[length(mem_rows) + 1]] <- data.frame(table = nm, statistic = statistic,
                                                     peak_mb = round(v[1], 1), p = v[2])
    }
  }
  print(do.call(rbind, mem_rows), row.names = FALSE, digits = 4)
  cat("\n")
}
if (identical(Sys.getenv("QUORVEX_BENCH_ONLY"), "network")) quit(save = "no")
sparse5 <- matrix(c(2, 0, 1, 0, 0, 0, 1, 0, 2, 0, 1, 0, 0, 0, 2,
                    0, 2, 1, 0, 0, 0, 0, 1, 1, 1), 5)
sparse3 <- array(c(1, 0, 2, 0, 1, 0, 1, 1, 0, 0, 2, 1, 1, 0, 0, 0, 1, 1, 2, 0, 0, 1, 0, 1, 0, 1, 0),
                 c(3, 3, 3))
no3 <- list(c(1, 2), c(1, 3), c(2, 3))

rows <- list()
two_way <- list("job satisfaction 4 x 4" = job, "sparse 5 x 5" = sparse5)
for (nm in names(two_way)) {
  x <- two_way[[nm]]
  t_fisher <- median_time(fisher.test(x, workspace = 2e8))
  t_prob <- median_time(r_prob <- exact_gof_test(x, statistic = "probability", method = "exact",
                                                 exact_limit = 1e9))
  t_x2 <- median_time(r_x2 <- exact_gof_test(x, method = "exact", exact_limit = 1e9))
  rows[[nm]] <- data.frame(table = nm, tables = r_x2$tables, fisher_s = t_fisher,
                           exact_prob_s = t_prob, exact_x2_s = t_x2,
                           ratio_prob_to_fisher = t_prob / t_fisher,
                           tables_per_s = r_x2$tables / t_x2,
                           p_fisher = fisher.test(x, workspace = 2e8)$p.value,
                           p_exact_prob = r_prob$p.value, p_exact_x2 = r_x2$p.value)
}
print(do.call(rbind, rows), row.names = FALSE, digits = 4)

cat("\nsparse 3 x 3 x 3 under all two-way margins: the exact test beside the walk (B = 10000)\n")
t_exact <- median_time(r3 <- suppressWarnings(exact_gof_test(sparse3, margins = no3,
                                                             method = "exact")))
set.seed(1)
t_walk <- median_time(w3 <- suppressWarnings(exact_gof_test(sparse3, margins = no3,
                                                            method = "walk")))
print(data.frame(tables = r3$tables, exact_s = t_exact, walk_s = t_walk,
                 ratio_exact_to_walk = t_exact / t_walk, p_exact = r3$p.value,
                 p_walk = w3$p.value, se_walk = w3$std_err), row.names = FALSE, digits = 4)

# Fibers of growing size: random 4 x 4 tables and 3 x 3 x 3 tables (under
# all two-way margins) of growing totals, each enumerated under X^2 until
# one takes more than 5 s; the fiber's size is counted first (cheap).
cat("\nthe largest fiber enumerated in 5 s (random 4 x 4 and 3 x 3 x 3 tables of growing totals, X^2)\n")
grow <- list()
family <- list(
  "4 x 4" = list(totals = seq(20, 120, by = 5), dim = c(4, 4), margins = list(1, 2)),
  "3 x 3 x 3" = list(totals = seq(20, 400, by = 20), dim = c(3, 3, 3), margins = no3))
for (fn in names(family)) {
  f <- family[[fn]]
  last <- 0
  for (total in f$totals) {
    set.seed(total)
    x <- array(as.vector(rmultinom(1, total, rep(1, prod(f$dim)))), f$dim)
    m <- suppressWarnings(quorvex:::resolve_model(x, margins = f$margins, need_moves = FALSE))
    size <- quorvex:::fiber_size(m, 2e8)
    if (!size$complete || size$size < 2 * last || size$size > 6e7) next
    last <- size$size
    t <- system.time(r <- suppressWarnings(exact_gof_test(x, margins = f$margins, method = "exact",
                                                           exact_limit = 2e8)))[["elapsed"]]
    grow[[length(grow) + 1]] <- data.frame(table = sprintf("%s, total %d", fn, total),
                                           tables = r$tables, seconds = t,
                                           tables_per_s = r$tables / t)
    if (t > 5) break
  }
}
grow <- do.call(rbind, grow)
print(grow, row.names = FALSE, digits = 4)
within <- grow[grow$seconds <= 5, ]
cat(sprintf("\nlargest fiber enumerated within 5 s: %s tables (%s); the default exact_limit is %s\n",
            format(max(within$tables), big.mark = ","), within$table[which.max(within$tables)],
            format(quorvex:::default_exact_limit, big.mark = ",", scientific = FALSE)))
