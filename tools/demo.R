# The exact conditional test of independence on a sparse 4 x 4 table,
# beside Fisher's exact test and the asymptotic chi-squared test, and a
# PNG of the sampled statistic (direct draws, and the trace of the walk's
# four chains) in demo-out/.
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(quorvex)

x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4)
cat("Observed table:\n")
print(x)

set.seed(2026)
exact <- exact_gof_test(x)            # independent draws with the observed margins
print(exact)
set.seed(2026)
walk <- exact_gof_test(x, method = "walk")   # four chains of the Metropolis walk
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

cat("p-values side by side:\n")
print(data.frame(
  test = c("exact_gof_test (direct sampling, Pearson X^2)",
           "exact_gof_test (4 chains of the walk, Pearson X^2)",
           "fisher.test (exact, table probability)",
           "chisq.test (asymptotic chi-squared)"),
  p.value = signif(c(exact$p.value, walk$p.value, fisher$p.value, chisq$p.value), 4),
  std.error = c(signif(c(exact$std_err, walk$std_err), 2), NA, NA)), row.names = FALSE)

dir.create("demo-out", showWarnings = FALSE)
file <- file.path("demo-out", "exact-test.png")
if (capabilities("cairo")) png(file, 800, 600, type = "cairo") else png(file, 800, 600)
op <- par(mfrow = c(1, 2))
plot(exact)
plot(walk, "trace")
par(op)
invisible(dev.off())
cat("\nwrote", file, "\n")
