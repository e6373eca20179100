# The exact p-values of three-way tables by the network over their
# layers: against a full enumeration of small fibers by plain R code
# (no three-way interaction and conditional independence, with and
# without structural zeros, every statistic; 1e-12 relative), and on
# large fibers against long sampled runs (within 3 standard errors): a
# stratified table of 4.5e12 tables against 1e6 direct draws, and the
# 4 x 4 x 4 fiber of 2.1e7 tables under no three-way interaction against
# a long walk (lattice basis; its standard error is the walk's own,
# from its effective sample size). Both at the default 'exact_limit';
# the default call (method "auto") settles the second exactly too, and
# samples the first directly (its direct draws are cheaper than the
# network).
#
# Sourced by tools/validate.R (QUORVEX_VALIDATE_ONLY=layers runs it
# alone); by itself: Rscript tools/validate-layers.R [lib]
if (!exists("enumerate_fiber")) {
  args <- commandArgs(trailingOnly = TRUE)
  .libPaths(c(normalizePath(if (length(args) >= 1) args[[1]] else ".lib"), .libPaths()))
  suppressPackageStartupMessages(library(quorvex))
  source(file.path("tests", "testthat", "helper-models.R"))
  options(width = 250)
}

cat("\n== the network over the layers of three-way tables ==\n")
cat("\n   small fibers: the network against a plain-R enumeration (relative difference)\n\n")
local({
  no3 <- list(c(1, 2), c(1, 3), c(2, 3))
  plain_p <- function(x, margins, zeros, e, statistic, lambda)
    plain_fiber_p(enumerate_fiber(x, margins, zeros = zeros), x, e, statistic, lambda)
  small <- list(
    "3 x 3 x 3, total 30, no 3-way" =
      list(array(c(2, 0, 1, 1, 3, 0, 0, 1, 2, 1, 0, 2, 2, 1, 1, 0, 1, 1, 3, 1, 0, 0, 2, 1, 1,
                   0, 2), c(3, 3, 3)), no3, NULL),
    "4 x 3 x 2, total 26, no 3-way" =
      list(array(c(1, 2, 0, 1, 2, 1, 1, 0, 2, 2, 1, 1, 3, 0, 1, 2, 1, 1, 0, 2, 2, 0, 1, 1),
                 c(4, 3, 2)), no3, NULL),
    "3 x 3 x 3, no 3-way, diagonal zeros of the first layer" =
      list(array(c(0, 2, 1, 1, 0, 2, 1, 1, 0, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 3, 2, 1, 0, 1,
                   2, 1), c(3, 3, 3)), no3, c(1, 5, 9)),
    "2 x 3 x 4, total 24, [13][23]" =
      list(array(c(1, 2, 0, 1, 2, 1, 1, 0, 0, 2, 1, 1, 3, 0, 1, 2, 1, 1, 0, 2, 2, 0, 1, 1),
                 c(2, 3, 4)), list(c(1, 3), c(2, 3)), NULL),
    "3 x 3 x 2, total 21, [12][13]" =
      list(array(c(2, 1, 0, 1, 1, 2, 0, 2, 1, 1, 0, 1, 2, 1, 1, 0, 2, 3), c(3, 3, 2)),
           list(c(1, 2), c(1, 3)), NULL))
  stats <- list(pearson = 2 / 3, "likelihood-ratio" = 2 / 3, neyman = 2 / 3,
                "cressie-read" = 2 / 3, "cressie-read" = -0.5, probability = 2 / 3)
  rows <- list()
  for (nm in names(small)) {
    case <- small[[nm]]
    x <- case[[1]]
    zeros <- if (length(case[[3]])) array(seq_along(x) %in% case[[3]], dim(x))
    for (k in seq_along(stats)) {
      res <- suppressWarnings(exact_gof_test(x, margins = case[[2]], zeros = zeros,
                                             statistic = names(stats)[k], lambda = stats[[k]],
                                             method = "exact"))
      want <- plain_p(x, case[[2]], seq_along(x) %in% case[[3]], as.vector(res$expected),
                      names(stats)[k], stats[[k]])
      rows[[length(rows) + 1]] <- data.frame(
        table = nm, statistic = names(stats)[k], lambda = stats[[k]],
        tables = want[["tables"]], by = res$exact_by, p_network = res$p.value,
        p_enumerated = want[["p"]], rel_diff = abs(res$p.value / want[["p"]] - 1))
    }
  }
  small_rows <- do.call(rbind, rows)
  print(small_rows, row.names = FALSE, digits = 6)
  worst <- max(small_rows$rel_diff)
  all_layers <- all(small_rows$by == "layers")
  cat(sprintf("   largest relative difference %.2g (goal 1e-12), all by the layers: %s\n", worst,
              if (worst <= 1e-12 && all_layers) "met" else "NOT MET"))

  cat("\n   large fibers: the network against long sampled runs (z = difference / se)\n\n")
  large <- list(
    "3 x 3 x 6, total 90, [13][23]" = list(x = local({
      set.seed(7)
      array(tabulate(sample(54, 90, replace = TRUE), 54), c(3, 3, 6))
    }), margins = list(c(1, 3), c(2, 3)), sampled = list(method = "direct", B = 1e6)),
    "4 x 4 x 4, total 63, no 3-way" = list(x = local({
      set.seed(33)
      array(tabulate(sample(64, 63, replace = TRUE), 64), c(4, 4, 4))
    }), margins = no3, sampled = list(method = "walk", basis = "lattice", B = 2e5)))
  rows <- list()
  for (nm in names(large)) {
    case <- large[[nm]]
    for (statistic in c("pearson", "likelihood-ratio")) {
      # at the default 'exact_limit', and the default call beside it
      exact <- exact_gof_test(case$x, margins = case$margins, statistic = statistic,
                              method = "exact")
      set.seed(3)
      default <- exact_gof_test(case$x, margins = case$margins, statistic = statistic)
      set.seed(11)
      sampled <- do.call(exact_gof_test, c(list(case$x, margins = case$margins,
                                                statistic = statistic), case$sampled))
      rows[[length(rows) + 1]] <- data.frame(
        table = nm, statistic = statistic, tables = signif(exact$n_tables, 3),
        by = exact$exact_by, p_network = exact$p.value,
        default_call = if (identical(default$p_type, "exact")) default$exact_by else "sampled",
        sampled = sprintf("%s, B = %g", case$sampled$method, case$sampled$B),
        p_sampled = sampled$p.value, se = sampled$std_err,
        z = (sampled$p.value - exact$p.value) / sampled$std_err)
    }
  }
  large_rows <- do.call(rbind, rows)
  print(large_rows, row.names = FALSE, digits = 5)
  cat(sprintf("   largest |z| %.2f (goal 3): %s\n", max(abs(large_rows$z)),
              if (max(abs(large_rows$z)) <= 3 && all(large_rows$by == "layers") &&
                  all(large_rows$default_call[grepl("no 3-way", large_rows$table)] == "layers"))
                "met"
              else "NOT MET"))
})
