# The default call beside chisq.test(simulate.p.value = TRUE), in one run,
# on one core: exact_gof_test(x, B = B) and chisq.test on the same table,
# timed alternately, as a ratio of tables per second (above 1: faster than
# chisq.test). Then what the call spends deciding between enumeration and
# sampling, the two direct draws per table beside one uniform per cell,
# the peak memory of a whole process, the plans, and gof_stat() on small
# batches beside base R.
#
#   Rscript bench/default.R            (after make install)
#   QUORVEX_BENCH_QUICK=1 ...          fewer repetitions
#   QUORVEX_BENCH_PARTS=calls,draws    only some parts

.libPaths(c(normalizePath(".lib"), .libPaths()))
suppressPackageStartupMessages(library(quorvex))
q <- asNamespace("quorvex")
options(width = 160)
quick <- nzchar(Sys.getenv("QUORVEX_BENCH_QUICK"))
reps <- if (quick) 3 else 7
parts <- strsplit(Sys.getenv("QUORVEX_BENCH_PARTS", "calls,decide,draws,memory,plans,small"),
                  ",")[[1]]

# Seconds of one evaluation: the median over `times` samples, each
# repeating the expression until it lasts at least 20 ms.
time_of <- function(expr, env = parent.frame()) {
  k <- 1L
  repeat {
    t <- system.time(for (i in seq_len(k)) eval(expr, env))[["elapsed"]]
    if (t >= 0.02 || k >= 2^16) return(t / k)
    k <- 4L * k
  }
}
# Two expressions timed alternately: list(a, b), medians of `times` pairs.
side_by_side <- function(a, b, times = reps) {
  a <- substitute(a)
  b <- substitute(b)
  env <- parent.frame()
  s <- vapply(seq_len(times), function(i) c(time_of(a, env), time_of(b, env)), numeric(2))
  list(a = stats::median(s[1, ]), b = stats::median(s[2, ]))
}

cat(sprintf("quorvex default-call bench: %s, R %s, %d cores (one used unless stated), load %s, %s\n\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), getRversion(), parallel::detectCores(),
            paste(sprintf("%.1f", as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3])),
                  collapse = " "), if (quick) "quick" else "full"))

# The tables: the job-satisfaction table and random tables of independence
# with uneven margins (row and column weights from a gamma law).
job <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4)
random_table <- function(r, c, total, seed) {
  set.seed(seed)
  p <- stats::rgamma(r, 3)
  w <- stats::rgamma(c, 3)
  matrix(stats::rmultinom(1, total, outer(p, w)), r, c)
}
tables <- list(
  "4 x 4 job satisfaction, total 96" = job,
  "10 x 10, total 1000" = random_table(10, 10, 1000, 1),
  "30 x 30, total 1e4" = random_table(30, 30, 1e4, 2),
  "80 x 80, total 1e5" = random_table(80, 80, 1e5, 3),
  "10 x 10, total 200" = random_table(10, 10, 200, 4),
  "30 x 30, total 2000" = random_table(30, 30, 2000, 5),
  "80 x 80, total 1e4" = random_table(80, 80, 1e4, 6))
Bs <- c(2000, 1e4, 1e5)
# Small tables, where the fixed cost of a test is most of its time: the
# 2 x 3 table of the help page, whose 30 tables the default call settles
# exactly (by the network over its columns), and a sparse 4 x 5 of total
# 20, whose 75,706 tables it samples.
small_tables <- list(
  "2 x 3, total 19 (exact)" = matrix(c(3, 1, 2, 6, 2, 5), 2),
  "4 x 5, total 20" = matrix(c(2, 0, 1, 1, 0, 1, 2, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1, 0, 2, 1),
                                     4, 5, byrow = TRUE))

if ("calls" %in% parts) {
  cat("1. The default call exact_gof_test(x, B = B) beside chisq.test(x, simulate.p.value = TRUE, B = B):\n")
  cat("   chisq.test's time / ours (above 1: more tables per second than chisq.test)\n")
  call_tables <- c(tables, small_tables)
  rows <- lapply(names(call_tables), function(nm) {
    x <- call_tables[[nm]]
    ratios <- vapply(Bs, function(B) {
      set.seed(1)
      tt <- side_by_side(suppressWarnings(exact_gof_test(x, B = B)),
                         suppressWarnings(stats::chisq.test(x, simulate.p.value = TRUE, B = B)),
                         times = if (B * length(x) > 1e8) 1 else if (B * length(x) > 1e7) 3 else reps)
      tt$b / tt$a
    }, numeric(1))
    data.frame(table = nm, `B = 2000` = sprintf("%.2f", ratios[1]),
               `B = 1e4` = sprintf("%.2f", ratios[2]), `B = 1e5` = sprintf("%.2f", ratios[3]),
               check.names = FALSE)
  })
  print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
  cat("\n")
}

if ("decide" %in% parts) {
  # The decision alone (bounds, and the count where they leave it open)
  # beside the whole default call at B = 2000 and 1e4.
  cat("2. Deciding between enumeration and sampling: its share of the default call\n")
  rows <- lapply(names(tables), function(nm) {
    x <- tables[[nm]]
    model <- q$resolve_model(x, need_moves = FALSE)
    shares <- vapply(c(2000, 1e4), function(B) {
      set.seed(1)
      tt <- side_by_side(q$choose_exact(model, "auto", q$default_exact_limit, B),
                         suppressWarnings(exact_gof_test(x, B = B)))
      tt$a / tt$b
    }, numeric(1))
    data.frame(table = nm, `share at B = 2000` = sprintf("%.1f %%", 100 * shares[1]),
               `share at B = 1e4` = sprintf("%.1f %%", 100 * shares[2]), check.names = FALSE)
  })
  print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
  cat("\n")
}

if ("draws" %in% parts) {
  # Per table: the urn and the draw by the margins, each followed by X^2,
  # beside r2dtable alone and one uniform per cell (runif), the floor of
  # any draw that takes a uniform per cell.
  cat("3. Direct draws per table (microseconds), each with X^2; the floor: one uniform per cell\n")
  cat("   (chosen: the default's draw, on Mersenne-Twister, on an L'Ecuyer-CMRG stream run in place and\n")
  cat("   on the same stream through R's unif_rand())\n")
  rows <- lapply(names(tables), function(nm) {
    x <- tables[[nm]]
    r <- matrix(as.integer(rowSums(x)))
    cc <- matrix(as.integer(colSums(x)))
    e <- as.vector(outer(r[, 1], cc[, 1]) / sum(x))
    B <- max(200, round(2e6 / (sum(x) + length(x))))
    set.seed(1)
    urn <- time_of(quote(q$.x2s(q$.urn_tables(r, cc, B), e)))
    margins <- time_of(quote(q$.x2s(q$.sample_tables(r, cc, B, -1L), e)))
    margins_nocache <- time_of(quote(q$.x2s(q$.sample_tables(r, cc, B, 0L), e)))
    # the default's draw (and cache), on the session's Mersenne-Twister and
    # on an L'Ecuyer-CMRG stream generated in place (the runs of B > 16384)
    chosen_mt <- time_of(quote(q$.x2s(q$direct_tables(r, cc, B), e)))
    RNGkind("L'Ecuyer-CMRG")
    set.seed(1)
    chosen_stream <- time_of(quote(q$.x2s(q$direct_tables(r, cc, B), e)))
    # the same draw through R's unif_rand() on that generator
    cache <- if (length(x) <= q$law_cache_cells) -1L else 0L
    chosen_host <- time_of(if (q$urn_draw(r, cc)) quote(q$.x2s(q$.urn_tables(r, cc, B), e))
                           else quote(q$.x2s(q$.sample_tables(r, cc, B, cache), e)))
    RNGkind("Mersenne-Twister")
    set.seed(1)
    r2d <- time_of(quote(stats::r2dtable(B, r[, 1], cc[, 1])))
    unif <- time_of(quote(stats::runif(B * length(x))))
    data.frame(table = nm, `a cell` = sprintf("%.1f", sum(x) / length(x)),
               urn = sprintf("%.2f", 1e6 * urn / B), margins = sprintf("%.2f", 1e6 * margins / B),
               `margins, no cache` = sprintf("%.2f", 1e6 * margins_nocache / B),
               `chosen, MT` = sprintf("%.2f", 1e6 * chosen_mt / B),
               `chosen, stream` = sprintf("%.2f", 1e6 * chosen_stream / B),
               `chosen, stream via R` = sprintf("%.2f", 1e6 * chosen_host / B),
               `r2dtable alone` = sprintf("%.2f", 1e6 * r2d / B),
               `runif per cell` = sprintf("%.2f", 1e6 * unif / B),
               `margins / urn` = sprintf("%.2f", margins / urn),
               `chosen` = if (q$urn_draw(r, cc)) "urn" else if (length(x) <= q$law_cache_cells)
                 "margins, cache" else "margins", check.names = FALSE)
  })
  print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
  cat("\n")
}

if ("memory" %in% parts) {
  # Whole-process peak (VmHWM) of a fresh R running the demo's test, beside
  # one running chisq.test on the same table.
  peak_of <- function(code) {
    script <- tempfile(fileext = ".R")
    writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(normalizePath(".lib"))),
                 code,
                 "s <- readLines('/proc/self/status')",
                 "cat(sub('VmHWM:\\\\s*', '', grep('^VmHWM', s, value = TRUE)), '\\n')"),
               script)
    out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
    as.numeric(sub(" kB", "", trimws(out[length(out)]))) / 1024
  }
  job_code <- "x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4)"
  ours <- peak_of(c("library(quorvex)", job_code, "set.seed(1)", "r <- exact_gof_test(x)"))
  theirs <- peak_of(c(job_code, "set.seed(1)",
                      "r <- chisq.test(x, simulate.p.value = TRUE, B = 1e4)"))
  cat(sprintf("4. Peak memory of a whole process (VmHWM), job-satisfaction table, B = 1e4:\n"))
  cat(sprintf("   exact_gof_test(x): %.1f MB; chisq.test: %.1f MB; difference %.1f MB\n\n",
              ours, theirs, ours - theirs))
}

if ("plans" %in% parts && requireNamespace("future", quietly = TRUE)) {
  # B = 1e5 on four workers beside this process, sockets without delayed
  # acknowledgements: plan(multisession, workers = 4), then a cluster of
  # four workers started on localhost as remote ones are. "Sequential" is
  # the path plan("sequential") takes (the runs or chains one after the
  # other in this process, on the same streams), timed under the same plan
  # by options(quorvex.parallel_proposals = Inf), alternately with the
  # workers: the same seed, the same tables (checked), medians of `times`.
  options(socketOptions = "no-delay")
  x <- tables[["10 x 10, total 1000"]]
  calls <- list(direct = quote(exact_gof_test(x, B = 1e5, method = "direct")),
                walk = quote(exact_gof_test(x, B = 1e5, method = "walk")))
  timed <- function(expr) {
    set.seed(1)
    t <- system.time(res <- suppressWarnings(eval(expr)))[["elapsed"]]
    list(t = t, sampled = res$sampled)
  }
  sequentially <- function(expr) {
    old <- options(quorvex.parallel_proposals = Inf)
    on.exit(options(old))
    expr
  }
  side <- function(expr, times) {
    runs <- lapply(seq_len(times), function(i) {
      here <- sequentially(timed(expr))
      there <- timed(expr)
      list(here = here, there = there, same = identical(here$sampled, there$sampled))
    })
    list(here = stats::median(vapply(runs, function(r) r$here$t, 1)),
         there = stats::median(vapply(runs, function(r) r$there$t, 1)),
         same = all(vapply(runs, `[[`, TRUE, "same")))
  }
  row <- function(plan_name, nm, tt)
    cat(sprintf("   %-24s %-6s sequential %.2f s, 4 workers %.2f s: %.2f x; the same tables: %s\n",
                plan_name, nm, tt$here, tt$there, tt$here / tt$there, tt$same))
  # Where a call's time goes: the package's runner of runs and chains
  # replaced for the call by one that times each run inside the process
  # that draws it (the busiest worker's sum, every worker's sum), the
  # runner as a whole (its dispatch and collection: the runner less the
  # busiest worker) and the size of what the futures carry; the rest of
  # the call (the model, the statistic, the diagnostics) is the call less
  # the runner. Medians of `times` calls each way.
  runner <- q$run_in_groups
  probe <- new.env()
  probed_runner <- function(run_sizes, f, here, ...) {
    timed_f <- local(function(i, ...) {
      t0 <- proc.time()[["elapsed"]]  # (system.time() would add a gc() a run)
      out <- f(i, ...)
      list(out = out, t = proc.time()[["elapsed"]] - t0, pid = Sys.getpid())
    }, list2env(list(f = f), parent = globalenv()))
    probe$bytes <- length(serialize(list(...), NULL))
    t0 <- proc.time()[["elapsed"]]
    runs <- runner(run_sizes, timed_f, here, ...)
    probe$runner <- proc.time()[["elapsed"]] - t0
    probe$busy <- max(tapply(vapply(runs, `[[`, 1, "t"), vapply(runs, `[[`, 1, "pid"), sum))
    probe$work <- sum(vapply(runs, `[[`, 1, "t"))
    lapply(runs, `[[`, "out")
  }
  parts_of <- function(expr, times) {
    utils::assignInNamespace("run_in_groups", probed_runner, "quorvex")
    on.exit(utils::assignInNamespace("run_in_groups", runner, "quorvex"))
    one <- function() {
      t <- timed(expr)$t
      unlist(c(call = t, as.list(probe)[c("runner", "busy", "work", "bytes")]))
    }
    m <- replicate(times, cbind(here = sequentially(one()), there = one()))
    apply(m, c(1, 2), stats::median)
  }
  parts_row <- function(nm, m)
    cat(sprintf(paste0("   %-6s sequential: the call %.3f s, its runs %.3f s, the rest %.3f s; ",
                       "4 workers: the call %.3f s, the runner %.3f s (the busiest worker %.3f s ",
                       "inside it, %.2f x a quarter of the runs here; dispatch and collection %.3f s), ",
                       "the rest %.3f s; the workers' runs took %.2f x their time here; ",
                       "the runs' arguments %.0f kB a future\n"),
                nm, m["call", "here"], m["runner", "here"], m["call", "here"] - m["runner", "here"],
                m["call", "there"], m["runner", "there"], m["busy", "there"],
                m["busy", "there"] / (m["runner", "here"] / 4), m["runner", "there"] - m["busy", "there"],
                m["call", "there"] - m["runner", "there"], m["work", "there"] / m["work", "here"],
                m["bytes", "there"] / 1000))
  cat(sprintf("5. B = 1e5 on the 10 x 10 table of total 1000, four workers beside sequential (medians; load %s)\n",
              paste(sprintf("%.1f", as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3])),
                    collapse = " ")))
  started <- system.time(future::plan(future::multisession, workers = 4))[["elapsed"]]
  first <- timed(calls$direct)$t  # the workers load the package
  second <- timed(calls$direct)$t
  invisible(timed(calls$walk))
  cat(sprintf(paste0("   multisession(4) started in %.2f s; its first direct test %.2f s (the workers ",
                     "load the package), the next %.2f s\n"), started, first, second))
  for (nm in names(calls))
    row("multisession(4)", nm, side(calls[[nm]], if (nm == "walk") 3 else if (quick) 5 else 9))
  cat("   where the time goes (multisession(4)):\n")
  for (nm in names(calls))
    parts_row(nm, parts_of(calls[[nm]], if (nm == "walk") 3 else if (quick) 3 else 7))
  future::plan("sequential")
  cl <- parallelly::makeClusterPSOCK(rep("localhost", 4), rscript_libs = .libPaths())
  future::plan(future::cluster, workers = cl)
  invisible(timed(calls$direct))
  invisible(timed(calls$walk))
  for (nm in names(calls))
    row("cluster(4 x localhost)", nm, side(calls[[nm]], if (nm == "walk") 3 else if (quick) 3 else 5))
  future::plan("sequential")
  parallel::stopCluster(cl)
  cat("\n")
}

if ("small" %in% parts) {
  # gof_stat() on a 16 x 10 batch beside base R's expression, and on 16 x 1e5.
  cat("6. gof_stat() beside base R (time of base R / ours: above 1, faster than base R)\n")
  set.seed(1)
  e <- seq(4, 6, length.out = 16)
  rows <- lapply(c(10, 1e5), function(n) {
    x <- matrix(as.numeric(stats::rpois(16 * n, 5)), 16, n)
    tt <- side_by_side(gof_stat(x, e), colSums((x - e)^2 / e), times = max(reps, 9))
    data.frame(batch = sprintf("16 x %g", n), `gof_stat() s` = signif(tt$a, 3),
               `base R s` = signif(tt$b, 3), `x base R` = sprintf("%.2f", tt$b / tt$a),
               check.names = FALSE)
  })
  print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
  cat("\n")
}
