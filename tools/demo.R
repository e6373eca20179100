# The exact conditional test of independence on a sparse 4 x 4 table,
# beside Fisher's exact test and the asymptotic chi-squared test: Monte
# Carlo estimates by direct draws and by the walk, then the exact p-value
# by enumerating all 90,208,550 tables with the table's margins, which
# settles which of them is right. A PNG of the exact law, the sampled
# statistics, the walk's four chains and the residuals by cell in
# demo-out/.
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(quorvex)

x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4)
cat("Observed table:\n")
print(x)

set.seed(2026)
direct <- exact_gof_test(x)            # independent draws with the observed margins
print(direct)
set.seed(2026)
walk <- exact_gof_test(x, method = "walk")   # four chains of the heat-bath walk
print(walk)

fisher <- fisher.test(x)
print(fisher)

chisq_warning <- NULL
chisq <- withCallingHandlers(chisq.test(x), warning = function(w) {
  chisq_warning <<- conditionMessage(w)
  invokeRestart("muffleWarning")
})
print(chisq)
if (!is.null(chisq_warning)) cat("chisq.test warns:", chisq_warning, "\n\n")

cat("Enumerating every table with these margins (90,208,550 of them; about half a minute on one core) ...\n")
took <- system.time(exact <- exact_gof_test(x, method = "exact", exact_limit = 1e8))[["elapsed"]]
print(exact)
cat(sprintf("(enumerated in %.0f s)\n\n", took))

cat("p-values side by side:\n")
print(data.frame(
  test = c("exact_gof_test, exact (all tables enumerated), Pearson X^2",
           "exact_gof_test, Monte Carlo estimate by direct sampling",
           "exact_gof_test, Monte Carlo estimate by 4 chains of the walk",
           "fisher.test (exact, tables ordered by probability)",
           "chisq.test (asymptotic chi-squared)"),
  p.value = signif(c(exact$p.value, direct$p.value, walk$p.value, fisher$p.value,
                     chisq$p.value), 4),
  std.error = c(0, signif(c(direct$std_err, walk$std_err), 2), NA, NA)), row.names = FALSE)
cat(sprintf(paste0(
  "\nThe exact p-value of X^2 is %s: it settles the question. The Monte Carlo\n",
  "estimates lie %s (direct draws) and %s (the walk) of their standard errors\n",
  "from it; the asymptotic chi-squared p-value lies %s of the direct estimate's\n",
  "standard errors from it: the error of the approximation at these counts.\n",
  "fisher.test orders the tables by their probability, another statistic, so its\n",
  "exact p-value answers another question (statistic = \"probability\" gives it).\n"),
  format(exact$p.value, digits = 4),
  format(abs(direct$p.value - exact$p.value) / direct$std_err, digits = 2),
  format(abs(walk$p.value - exact$p.value) / walk$std_err, digits = 2),
  format(abs(chisq$p.value - exact$p.value) / direct$std_err, digits = 2)))
cat("\nFor a paper:\n ", format(exact), "\n ", format(direct), "\n")

dir.create("demo-out", showWarnings = FALSE)
file <- file.path("demo-out", "exact-test.png")
if (capabilities("cairo")) png(file, 1200, 900, type = "cairo") else png(file, 1200, 900)
op <- par(mfrow = c(2, 2))
plot(exact)
plot(direct)
plot(walk, "trace")
residual_plot(direct, "adjusted", engine = "base")
par(op)
invisible(dev.off())
cat("\nwrote", file, "\n")
