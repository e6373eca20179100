# A short example: Pearson statistics of a small batch of tables.
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(quorvex)

tables <- cbind(c(1, 5, 3), c(2, 2, 2), c(4, 0, 4))
expected <- c(2, 1, 2)
cat("Tables (one per column):\n")
print(tables)
cat("Expected counts:", expected, "\n")
cat("Pearson X^2 per table:", format(quorvex:::.x2s(tables, expected)), "\n")
