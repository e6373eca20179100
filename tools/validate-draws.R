# The urn and the bounds on a fiber's size, against independent
# references: the urn's tables beside r2dtable's (the statistic's law, by
# a two-sample KS distance) and beside the exact law of small fibers
# enumerated by plain R code (a chi-squared test of the frequencies), and
# the bounds beside the size of enumerated fibers. Sourced by
# tools/validate.R; alone: Rscript tools/validate-draws.R [lib].
if (!exists("started")) {
  args <- commandArgs(trailingOnly = TRUE)
  .libPaths(c(normalizePath(if (length(args) >= 1) args[[1]] else ".lib"), .libPaths()))
  suppressPackageStartupMessages(library(quorvex))
  source(file.path("tests", "testthat", "helper-models.R"))
}
local({
  q <- asNamespace("quorvex")
  cat("Urn draws: the statistic beside r2dtable's tables (1e5 of each)\n")
  set.seed(2027)
  sparse <- list("10 x 10, total 150" = matrix(rmultinom(1, 150, rgamma(100, 1)), 10),
                 "6 x 9, total 60" = matrix(rmultinom(1, 60, rgamma(54, 1)), 6),
                 "30 x 30, total 2000" = matrix(rmultinom(1, 2000, rgamma(900, 2)), 30))
  rows <- lapply(names(sparse), function(nm) {
    x <- sparse[[nm]]
    x <- x[rowSums(x) > 0, colSums(x) > 0, drop = FALSE]
    r <- rowSums(x)
    cc <- colSums(x)
    e <- as.vector(outer(r, cc) / sum(x))
    urn <- gof_stat(q$direct_tables(r, cc, 1e5, draw = "urn"), e)
    ref <- gof_stat(vapply(stats::r2dtable(1e5, r, cc), as.vector, numeric(length(x))), e)
    data.frame(table = nm, chosen = if (q$urn_draw(matrix(r), matrix(cc))) "urn" else "margins",
               ks = round(suppressWarnings(stats::ks.test(urn, ref))$statistic, 4),
               `urn mean X2` = round(mean(urn), 2), `r2dtable mean X2` = round(mean(ref), 2),
               check.names = FALSE)
  })
  print(do.call(rbind, rows), row.names = FALSE)
  cat("   (a KS distance of two independent samples of 1e5 is below 0.0061 in 95% of cases)\n")

  cat("Urn draws: frequencies over small fibers beside their exact law (2e4 draws)\n")
  fibers <- list(c(3, 4, 2), c(2, 3, 1, 2), c(4, 1, 3))
  cols <- list(c(2, 5, 2), c(3, 3, 2), c(2, 2, 2, 2))
  rows <- lapply(seq_along(fibers), function(k) {
    r <- fibers[[k]]
    cc <- cols[[k]]
    x <- matrix(0, length(r), length(cc))
    x[] <- as.vector(stats::r2dtable(1, r, cc)[[1]])
    f <- enumerate_fiber(x, list(1, 2))
    p <- exp(-colSums(lgamma(f + 1)))
    p <- p / sum(p)
    draws <- q$direct_tables(r, cc, 2e4, draw = "urn")
    seen <- match(apply(draws, 2, paste, collapse = ","), apply(f, 2, paste, collapse = ","))
    counts <- tabulate(seen, ncol(f))
    data.frame(margins = sprintf("(%s) x (%s)", paste(r, collapse = " "), paste(cc, collapse = " ")),
               tables = ncol(f), outside = sum(is.na(seen)),
               `chi-squared p` = signif(suppressWarnings(stats::chisq.test(counts, p = p)$p.value), 3),
               check.names = FALSE)
  })
  print(do.call(rbind, rows), row.names = FALSE)

  cat("Bounds on the fiber's size beside enumerated fibers (random tables up to 4 x 4)\n")
  set.seed(2028)
  out <- t(vapply(seq_len(300), function(i) {
    x <- matrix(rmultinom(1, sample(2:16, 1), rgamma(16, 0.8)), 4)
    x <- x[rowSums(x) > 0, colSums(x) > 0, drop = FALSE]
    if (length(dim(x)) < 2 || min(dim(x)) < 2) return(c(NA, NA, NA))
    n <- ncol(enumerate_fiber(x, list(1, 2)))
    b <- q$fiber_bounds(list(x = x, direct = q$direct_plan(2, list(1, 2))), Inf)
    c(n, b$lower, b$upper)
  }, numeric(3)))
  out <- out[!is.na(out[, 1]), , drop = FALSE]
  cat(sprintf(paste0("   %d fibers: lower <= size <= upper in %d; lower = size in %d; ",
                     "median size / lower %.2f, upper / size %.2f\n"),
              nrow(out), sum(out[, 2] <= out[, 1] & out[, 1] <= out[, 3]),
              sum(out[, 2] == out[, 1]), stats::median(out[, 1] / out[, 2]),
              stats::median(out[, 3] / out[, 1])))
})
