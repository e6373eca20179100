# The heat-bath line walk beside the Metropolis walk with the same moves,
# as users run the exact test of no three-way interaction: effective tables
# per second of the p-value at the defaults, on one core (future's
# sequential plan), all in one run.
#
# Usage (after make install): Rscript bench/lattice.R [lib]
# QUORVEX_BENCH_QUICK=1 runs the Metropolis walk of the large-total table
# with fewer tables.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(quorvex))
quick <- nzchar(Sys.getenv("QUORVEX_BENCH_QUICK"))
options(quorvex.progress = FALSE)
future::plan(future::sequential)
no3 <- list(c(1, 2), c(1, 3), c(2, 3))

cat(sprintf("quorvex lattice bench: %s, R %s, 1 core used (%d on the machine)\n\n",
            format(Sys.Date()), getRversion(), parallel::detectCores()))

set.seed(2024)
tables <- list(
  "UCBAdmissions 2x2x6" = UCBAdmissions,
  "3x3x5, total 93" = array(rpois(45, 2), c(3, 3, 5)),
  "4x4x4, total 98" = array(rpois(64, 1.5), c(4, 4, 4)),
  "5x5x5, total 128" = array(rpois(125, 1), c(5, 5, 5)),
  "2x2x2, total 2.6e6" = array(c(325000, 325010, 324990, 325003, 324000, 326000, 325500, 324500),
                               c(2, 2, 2))
)

run <- function(x, ...) {
  t0 <- proc.time()[[3]]
  warned <- character(0)
  res <- withCallingHandlers(exact_gof_test(x, margins = no3, keep_tables = FALSE, method = "walk", ...),
                             warning = function(w) {
                               warned <<- c(warned, class(w)[1])
                               invokeRestart("muffleWarning")
                             })
  list(res = res, seconds = proc.time()[[3]] - t0, warned = warned)
}

rows <- list()
for (name in names(tables)) {
  x <- tables[[name]]
  # a Markov basis from 4ti2 is computed once and cached; its time is shown
  # apart, so that both walks are timed on the same moves
  set.seed(1)
  first <- run(x)
  set.seed(1)
  line <- run(x)
  metro_args <- list(kernel = "metropolis")
  if (grepl("2.6e6", name)) metro_args$B <- if (quick) 40 else 200
  set.seed(1)
  metro <- do.call(run, c(list(x), metro_args))
  rate <- function(r) r$res$ess / r$seconds
  for (k in list(list("line (default)", line), list("metropolis", metro))) {
    r <- k[[2]]
    rows[[length(rows) + 1]] <- data.frame(
      table = name, kernel = k[[1]], basis = r$res$basis, moves = r$res$walks[[1]]$move_count,
      B = r$res$B, thin = r$res$thin, burn = r$res$burn, seconds = round(r$seconds, 2),
      ess = round(r$res$ess), rhat = round(r$res$rhat, 3),
      ess_per_s = signif(rate(r), 3), p = signif(r$res$p.value, 3),
      se = signif(r$res$std_err, 2), warned = paste(unique(r$warned), collapse = " "))
  }
  rows[[length(rows)]]$line_over_metropolis <- signif(rate(line) / rate(metro), 3)
  rows[[length(rows) - 1]]$line_over_metropolis <- NA
  cat(sprintf("%s: basis %s; the first test took %.2f s, the next %.2f s\n", name,
              line$res$basis, first$seconds, line$seconds))
}
out <- do.call(rbind, rows)
cat("\n")
print(out, row.names = FALSE)
cat(paste0("\nline_over_metropolis: effective tables per second of the default line walk over\n",
           "those of the Metropolis walk with the same moves (its own default thin and burn).\n",
           "For the 2x2x2 table the Metropolis run stores only ", if (quick) 40 else 200,
           " tables, about 325000 proposals apart;\nan estimate of their effective size ",
           "above that count is noise, and with it capped at the\ncount the ratio would be ",
           "larger still.\n"))
