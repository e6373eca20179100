# Runs every native routine at and past the 32-bit bounds of its sizes
# and checks the values. Run by tools/overflow against a build with
# UBSan, where any signed overflow, bad shift or division by zero ends
# the process; here a case also fails on a wrong value or a crash.
# Usage: Rscript tools/overflow.R LIB HELPER
# HELPER is the shared object built from tools/overflow-mapping.c: the
# matrices of 2^31 cells below come from it and cost no memory.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1]]
helper <- args[[2]]
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(quorvex))
dll <- dyn.load(helper)
zeros <- function(n, nrow = NULL) .Call(dll$zero_doubles, n, nrow)

native <- function(name, ...) .Call(paste0("quorvex_", name), ..., PACKAGE = "quorvex")
statistics <- list(
  X2 = function(x, e) native("computeX2sCpp", x, e),
  G2 = function(x, e) native("computeG2sCpp", x, e),
  NM = function(x, e) native("computeNMsCpp", x, e),
  CR = function(x, e) native("computeCRsCpp", x, e, 1),
  uprob = function(x, e) native("computeUProbsCpp", x),
  # the checked statistics behind gof_stat() and log_uprob()
  checked_X2 = function(x, e) native("tableStatsCpp", x, e, 0L, 0)[[1]],
  checked_CR = function(x, e) native("tableStatsCpp", x, e, 3L, 1)[[1]],
  checked_uprob = function(x, e) native("tableStatsCpp", x, e, 4L, 0)[[1]]
)

failures <- 0L
check <- function(label, got, want) {
  ok <- identical(got, want) && (!is.double(got) || identical(1 / got, 1 / want))
  cat(sprintf("%-62s %s\n", label, if (ok) "ok" else "WRONG"))
  if (!ok) {
    failures <<- failures + 1L
    str(got)
  }
}
timed <- function(label, expr) {
  cat(label, "... ")
  t <- system.time(value <- expr)[["elapsed"]]
  cat(sprintf("%.1f s\n", t))
  value
}

# Zero columns: nothing is read, but every size of the column loop is
# formed. 32 * 2^27 is 2^32, which an int holds as 0.
big <- 2^31 - 1
for (nrow in c(2^26, 2^27, 2^28, 3 * 2^27, 2^30, 9 * 2^27, 11 * 2^27, big)) {
  empty <- matrix(numeric(0), nrow, 0)
  expected <- zeros(nrow)
  for (s in names(statistics)) {
    check(sprintf("%-5s %.0f x 0", s, nrow), statistics[[s]](empty, expected), numeric(0))
  }
}
check("log_uprob() on 2^27 x 0", log_uprob(matrix(numeric(0), 2^27, 0)), numeric(0))

# Cells read: all zeros (the mapping), expected counts all zero, so every
# statistic adds nothing and its value is exactly known; the log
# probability adds lgamma(1) = 0 and flips the sign. A column of 2^31 - 1
# cells (the column tail), four columns of 2^29 cells (one block of more
# cells than an int counts, positions past 2^31), five of 2^27 + 1 (odd
# rows: a block and a tail).
shapes <- list(c(big, 1), c(2^29, 4), c(2^27 + 1, 5))
for (shape in shapes) {
  x <- zeros(shape[1] * shape[2], shape[1])
  expected <- zeros(shape[1])
  for (s in names(statistics)) {
    label <- sprintf("%-5s %.0f x %.0f", s, shape[1], shape[2])
    got <- timed(label, statistics[[s]](x, expected))
    want <- rep(if (s %in% c("uprob", "checked_uprob")) -0 else 0, shape[2])
    check(label, got, want)
  }
}

# The walk at the bounds of its sizes.
walk <- function(...) native("metropolisCpp", ...)
refusal <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
top <- .Machine$integer.max

# The largest number of stored tables, of no cells each, thin = 0.
got <- timed("walk: 2^31 - 1 stored empty tables", walk(integer(), matrix(0L, 0, 1), top, 0L))
check("walk: 2^31 - 1 stored empty tables", got,
      list(steps = matrix(integer(), 0, top), acceptProb = 0))

# The largest number of proposals, with changes of the largest size: the
# reach of the counts (start + N * change) is formed past 2^62. A short
# sample() ends the call before anything of that size is drawn.
assign("sample", function(m, n, replace) 1L, envir = globalenv())
check("walk: N = 2^31 - 1, moves of 2^31 - 1, short sample()",
      refusal(walk(c(top, 0L), cbind(c(top, top), c(-top, -top)), 1L, top)),
      "'sample' returned a vector of length 1 but the walk needs 2147483647 move numbers")
rm("sample", envir = globalenv())

# Products beyond the int range, refused before anything is made.
check("walk: iter * thin = 46341^2",
      refusal(walk(1L, cbind(1L), 46341L, 46341L)),
      "'iter' * 'thin' = 46341 * 46341 = 2147488281 proposals: more than 2147483647")
check("walk: n * iter = 2 * 2^30",
      refusal(walk(c(1L, 1L), cbind(c(0L, 0L)), 2L^30, 0L)),
      paste0("'current' has 2 cells and 'iter' is 1073741824: ",
             "'steps' would hold 2147483648 cells, more than 2147483647"))
check("walk: n * iter = (2^31 - 1) * (2^31 - 1)",
      refusal(walk(c(1L, 1L), cbind(c(0L, 0L)), top, top)),
      "'iter' * 'thin' = 2147483647 * 2147483647 = 4611686014132420609 proposals: more than 2147483647")

# Counts at the top of the int range: a proposal beyond it is refused,
# one at it is taken.
assign("runif", function(n) rep_len(1e-300, n), envir = globalenv())
got <- walk(c(top - 1L, 0L), cbind(c(1L, 0L)), 1L, 2L)
check("walk: a count reaches the largest int", got$steps, matrix(c(top, 0L), 2, 1))
got <- walk(c(top, top), cbind(c(top, -top), c(-top, top)), 3L, 1L)
check("walk: moves of +-(2^31 - 1) at the top", got$steps[, 3] %in% c(0L, top), c(TRUE, TRUE))
rm("runif", envir = globalenv())

# The walk along moves in sparse form, at the same bounds: N = 2^31 - 1
# proposals of changes of +-(2^31 - 1), drawn from moves and negations.
sparse <- function(...) native("metropolisSparseCpp", ...)
assign("sample", function(m, n, replace) 1L, envir = globalenv())
check("sparse walk: N = 2^31 - 1, changes of 2^31 - 1, short sample()",
      refusal(sparse(c(top, 0L), c(0L, 2L), c(1L, 2L), c(top, -top), 1L, top, 1L)),
      "'sample' returned a vector of length 1 but the walk needs 2147483647 move numbers")
rm("sample", envir = globalenv())
got <- timed("sparse walk: 2^31 - 1 stored empty tables",
             sparse(integer(), c(0L, 0L), integer(), integer(), top, 0L, 1L))
check("sparse walk: 2^31 - 1 stored empty tables", got,
      list(steps = matrix(integer(), 0, top), acceptProb = 0))
check("sparse walk: iter * thin = 46341^2",
      refusal(sparse(1L, c(0L, 1L), 1L, 1L, 46341L, 46341L, 1L)),
      "'iter' * 'thin' = 46341 * 46341 = 2147488281 proposals: more than 2147483647")
assign("runif", function(n) rep_len(1e-300, n), envir = globalenv())
got <- sparse(c(top, top), c(0L, 2L), c(1L, 2L), c(top, -top), 3L, 1L, 1L)
check("sparse walk: changes of +-(2^31 - 1) at the top", got$steps[, 3] %in% c(0L, top), c(TRUE, TRUE))
rm("runif", envir = globalenv())
# The line walk at the same bounds.
line <- function(...) native("lineWalkCpp", ...)
got <- timed("line walk: 2^31 - 1 stored empty tables",
             line(integer(), matrix(0L, 0, 1), top, 0L, 1L, 1L))
check("line walk: 2^31 - 1 stored empty tables", got,
      list(steps = matrix(integer(), 0, top), moved = 0))
check("line walk: iter * thin = 46341^2",
      refusal(line(1L, cbind(1L), 46341L, 46341L, 0L, 1L)),
      "'iter' * 'thin' = 2147488281 proposals: more than 2147483647")
check("line walk: n * iter = 2 * 2^30",
      refusal(line(c(1L, 1L), cbind(c(0L, 0L)), 2L^30, 0L, 0L, 1L)),
      "'current' has 2 cells and 'iter' is 1073741824: 'steps' would hold more than 2147483647 cells")
# Changes of +-(2^31 - 1) at counts of 0 and 2^31 - 1 (the log-weights),
# and random combinations of them, whose sums pass 2^52 now and then.
for (heat in 0:1) for (combine in 0:1) {
  set.seed(1)
  got <- line(c(top, 0L), cbind(c(top, -top), c(-top, top), c(top, -top)), 2000L, 1L,
              combine, heat)
  check(sprintf("line walk: moves of +-(2^31 - 1), combine %d, heat %d", combine, heat),
        all(got$steps %in% c(0L, top)) && all(colSums(got$steps / top) == 1), TRUE)
}
# One line of 2^31 - 1 tables (the products), up to the top of the range.
set.seed(1)
got <- timed("line walk: a line of 2^31 - 1 tables",
             line(c(top - 1L, 0L), cbind(c(1L, -1L)), 50L, 1L, 0L, 1L))
check("line walk: a line of 2^31 - 1 tables keeps its total",
      all(colSums(matrix(as.double(got$steps), 2)) == top - 1) && got$moved > 0.9, TRUE)

# Fibers at the top of the int range: margins of 2^31 - 1, coefficients of
# 2^31 - 1, a fiber of 2^30 + 1 tables counted past a small limit, visits
# near its ends, B = 2^31 - 1 on a fiber of two tables, and margins one
# past the range refused.
count <- function(...) native("countTablesCpp", ...)
visit <- function(...) native("nextTablesCpp", ...)
A22 <- unname(config_matrix(c(2, 2), list(1, 2)))
check("fiber: margins of 2^31 - 1, two tables",
      count(c(top - 2L, 1L, 1L, 0L), A22, 1e300, 1e300), c(2, 1))
check("fiber: the two tables at the top",
      visit(c(top - 2L, 1L, 1L, 0L), A22, integer(), top),
      matrix(c(top - 2, 1, 1, 0, top - 1, 0, 0, 1), 4))
check("fiber: coefficients of 2^31 - 1",
      count(c(1L, 0L), matrix(c(top, top, top, 0L), 2), 10, 1e6), c(1, 1))
half <- 2L^29
check("fiber: 2^30 + 1 tables past a limit of 10",
      count(rep(half, 4L), A22, 10, 1e300), c(11, 0))
check("fiber: the last of 2^30 + 1 tables has no next",
      visit(rep(half, 4L), A22, c(2L * half, 0L, 0L, 2L * half), 5L), matrix(0, 4, 0))
check("fiber: the first two of 2^30 + 1 tables",
      visit(rep(half, 4L), A22, integer(), 2L),
      matrix(c(0, 2 * half, 2 * half, 0, 1, 2 * half - 1, 2 * half - 1, 1), 4))
check("fiber: a margin one past the int range",
      refusal(count(c(top, 1L, 0L, 0L), A22, 10, 10)), "margin 3 of 'table' exceeds 2147483647")

cat(sprintf("overflow: %d wrong\n", failures))
quit(status = if (failures > 0) 1 else 0)
