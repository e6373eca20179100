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
