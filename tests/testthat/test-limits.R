# Sizes and arguments: totals past the integer range reach the package's
# own limit from every entry, chains and stored tables are refused before
# anything is allocated, and each message names the user's argument.

test_that("totals past the integer range are refused from every entry, naming what the user gave", {
  big <- .Machine$integer.max
  over <- matrix(c(big, 1, 1, 1), 2)
  halves <- matrix(c(2^30, 2^30, 1, 1), 2)   # one column sum of 2^31
  frame <- data.frame(a = c("p", "p", "q", "q"), b = c("u", "v", "u", "v"),
                      Freq = c(2^30, 2^30, 1, 1))
  repeated <- rbind(frame, frame)            # cells of 2^31 after xtabs
  tab <- as.table(halves)
  names(dimnames(tab)) <- c("a", "b")
  limit <- function(what, total)
    sprintf("the counts of %s add up to %.0f: the total of a table must not exceed %d",
            what, total, big)
  refused <- list(
    list(quote(exact_gof_test(over)), limit("'x'", big + 3)),
    list(quote(exact_gof_test(over, method = "walk")), limit("'x'", big + 3)),
    list(quote(exact_gof_test(over, method = "direct")), limit("'x'", big + 3)),
    list(quote(exact_gof_test(halves)), limit("'x'", 2^31 + 2)),
    list(quote(exact_gof_test(Freq ~ a + b, data = frame)), limit("'data$Freq'", 2^31 + 2)),
    list(quote(exact_gof_test(Freq ~ a + b, data = repeated)), limit("'data$Freq'", 2^32 + 4)),
    list(quote(exact_gof_test(~ a + b, data = tab)), limit("'data'", 2^31 + 2)))
  for (r in refused) expect_r_error(eval(r[[1]]), r[[2]], label = deparse(r[[1]]))
})

test_that("chains and stored tables are refused before any allocation", {
  x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
  big <- .Machine$integer.max
  refused <- list(
    list(quote(exact_gof_test(x, B = 10, chains = 1000, method = "walk")),
         "'chains' (1000) must not exceed 'B' (10): every chain stores at least one table"),
    list(quote(exact_gof_test(x, B = 10, chains = big, method = "walk")),
         sprintf("'chains' (%d) must not exceed 'B' (10): every chain stores at least one table", big)),
    list(quote(exact_gof_test(x, B = big, method = "walk")),
         sprintf("'B / chains' * the number of cells must not exceed %d", big)))
  for (r in refused) expect_r_error(eval(r[[1]]), r[[2]], label = deparse(r[[1]]))
  # more than the memory free: lower B, or keep no tables
  free <- quorvex:::free_memory()
  skip_if(is.na(free) || free > 48 * big, "the system has no free-memory figure, or more than the test needs")
  for (keep in c(TRUE, FALSE)) {
    cnd <- condition_of(quorvex:::check_run_sizes("walk", big, 4, 1, keep))
    expect_s3_class(cnd, "quorvex_error")
    expect_match(conditionMessage(cnd), if (keep)
      "sampled statistics and tables for 'B' = 2147483647, more than the .* of memory free: lower 'B', or set keep_tables = FALSE"
      else "sampled statistics for 'B' = 2147483647, more than the .* of memory free: lower 'B'$")
  }
  # the estimate of a run's peak memory, by its formula (the figures per
  # table are the measured peaks of bench/README.md with a margin)
  per <- quorvex:::run_bytes_per_table
  cases <- list(list("direct", 2e7, 1, 9, FALSE, 2e7 * per[["direct"]]),
                list("walk", 1001, 4, 9, FALSE, 1004 * per[["walk"]]),
                list("walk", 1001, 4, 9, TRUE, 1004 * (per[["walk"]] + 9 * quorvex:::run_bytes_per_kept_cell)))
  for (k in cases)
    expect_identical(do.call(quorvex:::run_bytes, k[1:5]), k[[6]])
  cnd <- condition_of(exact_gof_test(x, B = big, keep_tables = FALSE, method = "walk"))
  expect_s3_class(cnd, "quorvex_error")
  expect_match(conditionMessage(cnd), "^the test would hold about [0-9.]+ GB of sampled statistics for 'B'")
})

test_that("chains are checked only where chains run", {
  # the 2 x 2 x 3 table under no three-way interaction: enumeration runs no
  # chain, so B below the default 4 chains is no error; a walk refuses it
  y <- array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2), c(2, 2, 3))
  no3 <- list(c(1, 2), c(1, 3), c(2, 3))
  for (method in c("exact", "auto")) {
    res <- exact_gof_test(y, margins = no3, method = method, B = 2)
    expect_identical(res[c("sampler", "p_type")], list(sampler = "exact", p_type = "exact"))
  }
  expect_r_error(exact_gof_test(y, margins = no3, method = "walk", B = 2),
                 "'chains' (4) must not exceed 'B' (2): every chain stores at least one table")
  # direct draws run no chain either
  direct <- suppressMessages(suppressWarnings(
    exact_gof_test(matrix(c(3, 1, 2, 6), 2), method = "direct", B = 2)))
  expect_identical(direct[c("B", "p_type")], list(B = 2L, p_type = "monte carlo"))
})

test_that("arguments are honoured or refused, in the user's terms", {
  x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
  refused <- list(
    list(quote(independence_moves(2, 1e6)),
         "'nrow' = 2 and 'ncol' = 1000000 give 499999500000 moves of 2000000 cells, more than the 2147483647 entries a matrix of moves can hold"),
    list(quote(exact_gof_test(x, moves = independence_moves(4, 4), method = "direct")),
         "'moves' are walked along, but 'method' is \"direct\": leave 'moves' out to draw tables directly, or use method = \"walk\""),
    list(quote(exact_gof_test(Freq ~ Var1 + Var2, data = as.data.frame(as.table(x)), margins = list(1))),
         "give the model either by 'formula' or by 'margins', not both"))
  for (r in refused) expect_r_error(eval(r[[1]]), r[[2]], label = deparse(r[[1]]))
  # moves given with a model sampled directly are walked along: one move
  # reaches at most 4 tables from the observed one
  set.seed(1)
  res <- suppressWarnings(exact_gof_test(x, moves = independence_moves(4, 4)[, 1], B = 200),
                          classes = c("quorvex_span_warning", "quorvex_stuck_warning",
                                      "quorvex_mixing_warning"))
  expect_identical(res$sampler, "walk")
  expect_true(all(res$distinct <= 4))
  # margins = NULL names no model and is taken as left out
  df <- as.data.frame(as.table(x))
  set.seed(2)
  a <- exact_gof_test(Freq ~ Var1 + Var2, data = df, margins = NULL, B = 100)
  set.seed(2)
  expect_identical(a$p.value, exact_gof_test(Freq ~ Var1 + Var2, data = df, B = 100)$p.value)
  # a walk that kept no tables cannot be drawn, and says how to keep them
  set.seed(3)
  w <- suppressWarnings(exact_gof_test(x, B = 40, method = "walk", keep_tables = FALSE),
                        classes = "quorvex_mixing_warning")$walks[[1]]
  expect_r_error(plot(w), "'x' holds no stored tables to draw: run the walk with its tables kept (keep_tables = TRUE in exact_gof_test())")
})
