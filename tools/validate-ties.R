# Ties by a symmetry of the margins: tables whose margins are left as they
# are by transposing the table (quasi-independence of a square table with
# a zero diagonal) or by exchanging two factors (no three-way interaction
# of a 3 x 3 x 2 table whose slices have symmetric margins), so that the
# observed table and its image share the fiber and tie exactly at the
# maximum-likelihood fit. The exact p-value of the package beside one over
# the fiber enumerated by plain R code (enumerate_fiber()), with fitted
# counts from glm(family = poisson) and ties judged within 1e-9 of the
# observed value.
#
# Sourced by tools/validate.R (QUORVEX_VALIDATE_ONLY=ties runs it alone),
# or run as Rscript tools/validate-ties.R [lib].
if (!exists("enumerate_fiber")) {
  args <- commandArgs(trailingOnly = TRUE)
  .libPaths(c(normalizePath(if (length(args)) args[[1]] else ".lib"), .libPaths()))
  suppressPackageStartupMessages(library(quorvex))
  source(file.path("tests", "testthat", "helper-models.R"))
  options(width = 250)
  future::plan(future::multisession,
               workers = as.integer(Sys.getenv("QUORVEX_WORKERS", "1")))
}

ties_glm_fit <- function(x, terms, zeros) {
  grid <- expand.grid(lapply(dim(x), function(k) factor(seq_len(k))))
  names(grid) <- paste0("f", seq_along(dim(x)))
  grid$count <- as.vector(x)
  keep <- if (is.null(zeros)) rep(TRUE, length(x)) else !as.vector(zeros)
  fit <- suppressWarnings(glm(as.formula(paste("count ~", terms)), poisson, data = grid[keep, ],
                              control = glm.control(epsilon = 1e-15, maxit = 200)))
  e <- numeric(length(x))
  e[keep] <- fitted(fit)
  e
}
ties_reference <- function(x, margins, zeros, terms, statistic) {
  fiber <- enumerate_fiber(x, margins, as.vector(zeros))
  e <- ties_glm_fit(x, terms, zeros)
  on <- e > 0
  stat <- function(t) {
    t <- as.matrix(t)[on, , drop = FALSE]
    if (statistic == "pearson") colSums((t - e[on])^2 / e[on])
    else 2 * colSums(ifelse(t > 0, t * log(t / e[on]), 0))
  }
  w <- exp(-colSums(lgamma(fiber + 1)))
  list(p = sum(w[stat(fiber) >= stat(as.vector(x)) * (1 - 1e-9)]) / sum(w), tables = ncol(fiber))
}

# a 4 x 4 table with a zero diagonal and symmetric margins that is not
# symmetric: a symmetric table plus a three-cycle
ties_square <- function() {
  repeat {
    s <- matrix(rpois(16, 1.6), 4)
    s[lower.tri(s)] <- t(s)[lower.tri(s)]
    diag(s) <- 0
    cyc <- matrix(0, 4, 4)
    idx <- sample(4, 3)
    cyc[cbind(idx, idx[c(2, 3, 1)])] <- 1
    cyc[cbind(idx[c(2, 3, 1)], idx)] <- -1
    x <- s + cyc
    if (all(x >= 0) && !identical(x, t(x)) && all(rowSums(x) > 0)) return(x)
  }
}
# a 3 x 3 x 2 table whose slices have symmetric margins and whose two-way
# margin of the first two factors is symmetric: exchanging them keeps all
# three margins
ties_swap <- function() {
  cyc <- matrix(c(0, -1, 1, 1, 0, -1, -1, 1, 0), 3)
  repeat {
    slices <- lapply(c(1, -1), function(c) {
      s <- matrix(rpois(9, 1.3), 3)
      s[lower.tri(s)] <- t(s)[lower.tri(s)]
      s + c * cyc
    })
    x <- array(c(slices[[1]], slices[[2]]), c(3, 3, 2))
    if (all(x >= 0) && !identical(x, aperm(x, c(2, 1, 3))) &&
        all(apply(x, c(1, 2), sum) > 0)) return(x)
  }
}

cat("\n6. Ties by a symmetry of the margins: the exact p-value beside plain enumeration with a glm fit\n")
cat("   (rel = |exact / reference - 1|; wrong = cases with rel > 1e-8; 1 core)\n\n")
set.seed(31)
families <- list(
  "4 x 4 quasi-independence, zero diagonal" = list(
    make = ties_square, margins = list(1, 2), zeros = diag(4) == 1, terms = "f1 + f2", n = 60),
  "3 x 3 x 2 no-3-way, factors 1 and 2 exchangeable" = list(
    make = ties_swap, margins = list(c(1, 2), c(1, 3), c(2, 3)), zeros = NULL,
    terms = "(f1 + f2 + f3)^2", n = 12))
tie_rows <- list()
for (fn in names(families)) {
  fam <- families[[fn]]
  cases <- lapply(seq_len(fam$n), function(i) fam$make())
  for (statistic in c("pearson", "likelihood-ratio")) {
    t0 <- proc.time()[[3]]
    rel <- vapply(cases, function(x) {
      res <- suppressWarnings(suppressMessages(exact_gof_test(
        x, margins = fam$margins, zeros = fam$zeros, statistic = statistic, method = "exact")))
      ref <- ties_reference(x, fam$margins, fam$zeros, fam$terms, statistic)
      abs(res$p.value / ref$p - 1)
    }, numeric(1))
    tie_rows[[length(tie_rows) + 1]] <- data.frame(
      family = fn, statistic = statistic, cases = length(cases), wrong = sum(rel > 1e-8),
      max_rel = signif(max(rel), 2), seconds = round(proc.time()[[3]] - t0, 1))
  }
}
print(do.call(rbind, tie_rows), row.names = FALSE)

# The sampled tests on two tied fibers: the walk's p-value under many
# seeds beside the exact one, and the share of seeds whose 95% interval
# holds it (before ties were judged to the fit's accuracy the tied tables
# were lost and the interval held the exact p-value far too rarely).
cat("\n   the walk (B = 2000) under 50 seeds on tied fibers, beside the exact p-value\n\n")
tied <- list(
  "4 x 4 zero diagonal (transpose)" = list(
    x = matrix(c(0, 2, 3, 5, 4, 0, 4, 4, 3, 6, 0, 3, 3, 4, 5, 0), 4),
    args = list(zeros = diag(4) == 1)),
  "3 x 3 x 3 no-3-way (exchange)" = list(
    x = array(c(3, 4, 0, 3, 2, 2, 1, 1, 0, 1, 2, 1, 3, 4, 1, 0, 2, 0, 4, 0, 1, 0, 0, 1, 1, 1, 8),
              c(3, 3, 3)),
    args = list(margins = list(c(1, 2), c(1, 3), c(2, 3)))))
walk_rows <- list()
for (tn in names(tied)) {
  tb <- tied[[tn]]
  exact <- do.call(exact_gof_test, c(list(tb$x, method = "exact"), tb$args))$p.value
  runs <- future.apply::future_lapply(seq_len(50), function(seed) {
    set.seed(seed)
    res <- suppressWarnings(suppressMessages(do.call(exact_gof_test,
      c(list(tb$x, method = "walk", B = 2000), tb$args))))
    c(p = res$p.value, se = res$std_err, lo = res$conf.int[1], hi = res$conf.int[2])
  }, future.seed = TRUE)
  m <- do.call(rbind, runs)
  walk_rows[[length(walk_rows) + 1]] <- data.frame(
    table = tn, exact_p = signif(exact, 5), mean_p = signif(mean(m[, "p"]), 4),
    z = round((mean(m[, "p"]) - exact) / (sd(m[, "p"]) / sqrt(50)), 2),
    sd_over_se = round(sd(m[, "p"]) / mean(m[, "se"]), 2),
    ci_cover = mean(m[, "lo"] <= exact & exact <= m[, "hi"]))
}
print(do.call(rbind, walk_rows), row.names = FALSE)

# The degrees of freedom on the boundary: sparse 3 x 3 x 2 and 2 x 2 x 3
# tables under no three-way interaction, whose fit can put cells at 0.
# The df the test reports beside the dimension of the enumerated fiber
# (the rank of its tables less the observed one), for the tables the test
# accepts (a table whose margins fix every cell is refused).
cat("\n   degrees of freedom beside the dimension of the enumerated fiber (sparse no-3-way tables)\n\n")
set.seed(225)
df_rows <- t(vapply(seq_len(225), function(i) {
  d <- if (i %% 2) c(2, 2, 3) else c(3, 3, 2)
  x <- array(rpois(prod(d), 0.9), d)
  m <- tryCatch(suppressWarnings(quorvex:::resolve_model(x, margins = list(c(1, 2), c(1, 3), c(2, 3)),
                                                          need_moves = FALSE)),
                quorvex_error = function(e) NULL)
  if (is.null(m)) return(c(NA, NA))
  fiber <- enumerate_fiber(x, list(c(1, 2), c(1, 3), c(2, 3)))
  c(m$df, qr(fiber - as.vector(x))$rank)
}, numeric(2)))
ok <- !is.na(df_rows[, 1])
print(data.frame(tables = 225, tested = sum(ok), df_above_dimension = sum(df_rows[ok, 1] > df_rows[ok, 2]),
                 df_below_dimension = sum(df_rows[ok, 1] < df_rows[ok, 2])), row.names = FALSE)
