# Compares the results of the user calls of two builds of the package,
# field by field with identical(): a table of calls (every method, every
# statistic, structural zeros, designs, strata, formulas, data frames,
# two factors, one-way counts, base measures, the user's own moves),
# each under set.seed(1), run in a child R process per build, with what
# each result prints, its summary, its adjusted residuals and its broom
# rows. An error or a condition is a result too, and must be the same.
# For changes that must leave every result as it was (the cost of a
# call, not its answer).
# Usage: Rscript tools/same-results.R LIB OTHER_LIB
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2) stop("usage: Rscript tools/same-results.R LIB OTHER_LIB")
libs <- normalizePath(args)
source(file.path("tests", "testthat", "helper-child.R"))

# Runs in the child, so it refers to nothing outside itself.
compute <- function() {
  job <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4)
  x45 <- matrix(c(2, 0, 1, 1, 0, 1, 2, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1, 0, 2, 1), 4, 5,
                byrow = TRUE)
  small <- matrix(c(3, 1, 2, 6, 2, 5), 2)
  named <- matrix(c(12, 5, 7, 7, 3, 9, 2, 11, 6), 3,
                  dimnames = list(A = c("a", "b", "c"), B = c("x", "y", "z")))
  empty_row <- rbind(job, 0)
  z <- matrix(c(0, 3, 2, 1, 4, 0, 2, 1, 1, 3, 0, 4, 2, 2, 3, 0), 4)
  wide <- matrix(c(20, 31, 12, 8, 25, 40, 13, 9, 30, 22, 17, 11), 2)
  big <- matrix(c(120, 85, 60, 40, 90, 70, 45, 38, 60, 50, 30, 25, 44, 36, 28, 20), 4)
  hec <- HairEyeColor
  ucb <- UCBAdmissions[, , -1]
  three <- array(c(3, 1, 2, 0, 4, 2, 1, 3, 2, 2, 0, 1, 3, 1, 2, 2, 1, 0), c(3, 3, 2))
  df <- as.data.frame(margin.table(HairEyeColor, c("Hair", "Sex")))
  f1 <- factor(c("a", "b", "a", "c", "b", "a", "c", "c", "a", "b", "b", "a"))
  f2 <- factor(c("u", "u", "v", "v", "u", "v", "u", "v", "v", "u", "u", "u"))
  sym <- matrix(c(5, 2, 1, 3, 6, 2, 0, 1, 4), 3)
  strat <- array(c(3, 1, 2, 4, 2, 2, 1, 3, 4, 0, 2, 3), c(2, 2, 3))
  calls <- list(
    default_job = quote(exact_gof_test(job, B = 2000)),
    job_direct_g2 = quote(exact_gof_test(job, B = 2000, statistic = "G2", method = "direct")),
    job_walk = quote(exact_gof_test(job, B = 400, method = "walk")),
    job_metropolis = quote(exact_gof_test(job, B = 400, method = "walk", kernel = "metropolis")),
    job_level = quote(exact_gof_test(job, B = 2000, conf.level = 0.9)),
    job_no_tables = quote(exact_gof_test(job, B = 300, method = "walk", keep_tables = FALSE)),
    job_exact_limit = quote(tryCatch(exact_gof_test(job, method = "exact", exact_limit = 1e3),
                                     error = function(e) conditionMessage(e))),
    big_default = quote(exact_gof_test(big, B = 2000)),
    x45_probability = quote(exact_gof_test(x45, method = "exact", statistic = "probability")),
    x45_pearson = quote(exact_gof_test(x45, method = "exact")),
    x45_g2 = quote(exact_gof_test(x45, method = "exact", statistic = "G2")),
    x45_neyman = quote(exact_gof_test(x45, statistic = "neyman")),
    x45_cr = quote(exact_gof_test(x45, statistic = "cressie-read", lambda = 1/2)),
    x45_auto = quote(exact_gof_test(x45)),
    x45_direct = quote(exact_gof_test(x45, method = "direct", B = 500)),
    small = quote(exact_gof_test(small)),
    small_probability = quote(exact_gof_test(small, statistic = "probability")),
    small_walk = quote(exact_gof_test(small, method = "walk", B = 200)),
    named = quote(exact_gof_test(named)),
    named_margins = quote(exact_gof_test(named, margins = list("A", "B"), B = 500,
                                         method = "direct")),
    named_expected = quote(exact_gof_test(named, expected = outer(rowSums(named),
                                                                  colSums(named)) / sum(named))),
    empty_row = quote(exact_gof_test(empty_row, B = 1000)),
    wide = quote(exact_gof_test(wide)),
    zeros = quote(exact_gof_test(z, zeros = diag(4) == 1)),
    zeros_walk = quote(exact_gof_test(z, zeros = diag(4) == 1, method = "walk", B = 300)),
    start = quote(exact_gof_test(z, start = 1 - diag(4))),
    weights = quote(exact_gof_test(small, weights = log(c(1, 2, 1, 1, 2, 1)),
                                   statistic = "probability")),
    design = quote(exact_gof_test(sym, design = symmetry(sym), B = 300)),
    strata = quote(exact_gof_test(hec, margins = list(c("Hair", "Eye"), c("Hair", "Sex")),
                                  B = 1000)),
    strata_exact = quote(exact_gof_test(three, margins = list(c(1, 3), c(2, 3)))),
    no_three_way = quote(exact_gof_test(three, margins = list(c(1, 2), c(1, 3), c(2, 3)))),
    no_three_way_walk = quote(exact_gof_test(three, margins = list(c(1, 2), c(1, 3), c(2, 3)),
                                             method = "walk", basis = "lattice", B = 300)),
    strata_2x2 = quote(exact_gof_test(strat, margins = list(c(1, 3), c(2, 3)))),
    strata_2x2_direct = quote(exact_gof_test(strat, margins = list(c(1, 3), c(2, 3)),
                                             method = "direct", B = 500)),
    mutual = quote(exact_gof_test(three, margins = list(1, 2, 3), B = 500)),
    absent_factor = quote(exact_gof_test(three, margins = list(c(1, 2)), B = 500)),
    formula_table = quote(exact_gof_test(~ Admit * Dept + Gender * Dept, data = ucb, B = 1000)),
    formula_frame = quote(exact_gof_test(Freq ~ Hair + Sex, data = df, B = 1000,
                                         statistic = "chisq")),
    two_factors = quote(exact_gof_test(f1, f2)),
    one_way = quote(exact_gof_test(c(10, 5, 3), expected = c(6, 6, 6),
                                   statistic = "probability")),
    one_way_p = quote(exact_gof_test(c(12, 3, 5, 0), p = c(0.4, 0.2, 0.3, 0.1))),
    user_moves = quote(exact_gof_test(small, expected = outer(rowSums(small),
                                                              colSums(small)) / sum(small),
                                      moves = cbind(c(1, -1, -1, 1, 0, 0)), B = 200)),
    margin_moves = quote(exact_gof_test(small, moves = cbind(c(1, -1, -1, 1, 0, 0),
                                                             c(0, 0, 1, -1, -1, 1)),
                                        B = 200)),
    hwe = quote(hwe_test(c(AA = 10, AB = 4, BB = 6))),
    hwe_direct = quote(hwe_test(c(AA = 10, AB = 4, BB = 6), method = "direct", B = 500)),
    bad_statistic = quote(exact_gof_test(job, statistic = "nope")),
    bad_B = quote(exact_gof_test(job, B = -1)),
    bad_x = quote(exact_gof_test(matrix(c(1, -1, 2, 3), 2))),
    one_column = quote(exact_gof_test(matrix(1:3, 3)))
  )
  env <- environment()
  lapply(calls, function(call) {
    set.seed(1)
    caught <- list()
    res <- tryCatch(withCallingHandlers(eval(call, env),
      condition = function(c) {
        if (inherits(c, c("warning", "message"))) {
          caught[[length(caught) + 1]] <<- list(class(c), conditionMessage(c))
          if (inherits(c, "warning")) invokeRestart("muffleWarning")
          if (inherits(c, "message")) invokeRestart("muffleMessage")
        }
      }),
      error = function(e) list(error = class(e), message = conditionMessage(e)))
    out <- list(result = res, conditions = caught)
    if (inherits(res, "quorvex_test")) {
      out$fields <- lapply(names(res), function(f) res[[f]])
      out$print <- utils::capture.output(print(res))
      out$format <- format(res)
      out$summary <- utils::capture.output(print(summary(res)))
      out$adjusted <- suppressMessages(stats::residuals(res, type = "adjusted"))
      if (requireNamespace("broom", quietly = TRUE))
        out$broom <- list(broom::tidy(res), broom::glance(res))
    }
    out
  })
}

runs <- lapply(libs, function(lib) in_child(compute, timeout = 300, lib = lib))
for (k in seq_along(runs)) if (inherits(runs[[k]], "child_died")) {
  cat(sprintf("same-results: the child for %s ended with status %d\n", libs[[k]], runs[[k]]))
  cat(attr(runs[[k]], "output"), sep = "\n")
  quit(status = 1)
}
a <- runs[[1]]
b <- runs[[2]]
bad <- 0
for (name in names(a)) {
  for (part in union(names(a[[name]]), names(b[[name]]))) {
    if (part == "result" && inherits(a[[name]]$result, "quorvex_test")) {
      fa <- a[[name]]$result
      fb <- b[[name]]$result
      if (!identical(names(fa), names(fb)) || !identical(class(fa), class(fb))) {
        cat(sprintf("%s: the fields or class differ\n", name))
        bad <- bad + 1
      }
      for (f in union(names(fa), names(fb))) if (!identical(fa[[f]], fb[[f]])) {
        cat(sprintf("%s: field %s differs\n", name, f))
        bad <- bad + 1
      }
    } else if (!identical(a[[name]][[part]], b[[name]][[part]])) {
      cat(sprintf("%s: %s differs\n", name, part))
      bad <- bad + 1
    }
  }
}
cat(sprintf("%d calls, %d differences\n", length(a), bad))
if (bad) quit(status = 1)
