# The six native entry points, called by their exported names. They check
# nothing beyond what the call frame converts; the user-facing functions
# validate first.

.x2s <- function(tables, expected)
    .Call("quorvex_computeX2sCpp", tables, expected, PACKAGE = "quorvex")

.g2s <- function(tables, expected)
    .Call("quorvex_computeG2sCpp", tables, expected, PACKAGE = "quorvex")

.nms <- function(tables, expected)
    .Call("quorvex_computeNMsCpp", tables, expected, PACKAGE = "quorvex")

.crs <- function(tables, expected, lambda)
    .Call("quorvex_computeCRsCpp", tables, expected, lambda, PACKAGE = "quorvex")

.uprobs <- function(tables)
    .Call("quorvex_computeUProbsCpp", tables, PACKAGE = "quorvex")

.metropolis <- function(current, moves, iter, thin)
    .Call("quorvex_metropolisCpp", current, moves, iter, thin, PACKAGE = "quorvex")

.scan_counts <- function(tables, whole)
    .Call("quorvex_scanCountsCpp", tables, whole, PACKAGE = "quorvex")

.sample_tables <- function(row_sums, col_sums, B)
    .Call("quorvex_sampleTablesCpp", row_sums, col_sums, B, PACKAGE = "quorvex")
