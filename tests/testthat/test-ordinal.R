# The linear-by-linear test: its exact law, p-values and moments against a
# plain enumeration of the fiber (enumerate_fiber() in helper-models.R),
# fisher.test's one-sided p-values on 2 x 2 tables, and the Monte Carlo
# estimate beside the exact answer.

test_that("exact p-values and Z are those of a plain enumeration of the fiber", {
  for (nm in names(lbl_cases)) for (alt in c("two.sided", "less", "greater")) {
    cs <- lbl_cases[[nm]]
    d <- dim(cs$x)
    u <- if (is.null(cs$u)) seq_len(d[1]) else cs$u
    v <- if (is.null(cs$v)) seq_len(d[2]) else cs$v
    res <- exact_lbl_test(cs$x, row_scores = cs$u, col_scores = cs$v, alternative = alt)
    ref <- lbl_reference(cs$x, u, v, alt)
    info <- paste(nm, alt)
    expect_identical(res$p_type, "exact")
    expect_equal(res$p.value, ref$p, tolerance = 1e-10, info = info)
    expect_equal(unname(res$statistic), ref$z, tolerance = 1e-10, info = info)
    expect_equal(res$n_tables, ref$tables, info = info)
    expect_equal(sum(res$law$probability), 1, tolerance = 1e-12)
  }
})

test_that("on a 2 x 2 table the one-sided p-values are fisher.test's", {
  for (x in list(matrix(c(3, 1, 1, 4), 2), matrix(c(0, 5, 4, 2), 2), matrix(c(7, 2, 3, 9), 2)))
    for (alt in c("less", "greater"))
      expect_equal(exact_lbl_test(x, alternative = alt)$p.value,
                   fisher.test(x, alternative = alt)$p.value, tolerance = 1e-12)
})

test_that("the Monte Carlo estimate repeats under set.seed and lies near the exact p-value", {
  x <- lbl_cases[["2 x 3 x 3 strata"]]$x
  exact <- exact_lbl_test(x, alternative = "greater")
  set.seed(3)
  a <- exact_lbl_test(x, alternative = "greater", method = "direct", B = 4000)
  set.seed(3)
  b <- exact_lbl_test(x, alternative = "greater", method = "direct", B = 4000)
  expect_identical(a$p.value, b$p.value)
  expect_identical(a$sampled, b$sampled)
  expect_identical(a$p_type, "monte carlo")
  expect_lt(abs(a$p.value - exact$p.value), 4 * a$std_err)
  expect_equal(a$statistic, exact$statistic)
})

test_that("a fiber over the limit is sampled by auto and refused by exact; bad input is refused", {
  job <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
  set.seed(1)
  expect_identical(exact_lbl_test(job, B = 200, exact_limit = 1000)$p_type, "monte carlo")
  expect_error(exact_lbl_test(job, method = "exact", exact_limit = 1000), "'exact_limit'",
               class = "quorvex_exact_limit_error")
  # a stratum counted in full (2,074,379 tables) but over the limit
  set.seed(3)
  wide <- matrix(rmultinom(1, 120, rep(1, 12)), 2)
  set.seed(1)
  expect_identical(exact_lbl_test(wide, B = 200, exact_limit = 1e5)$p_type, "monte carlo")
  cnd <- tryCatch(exact_lbl_test(wide, method = "exact", exact_limit = 1e5), error = identity)
  expect_s3_class(cnd, "quorvex_exact_limit_error")
  expect_identical(cnd$size, 2074379)
  expect_error(exact_lbl_test(job, row_scores = 1:3), "'row_scores'", class = "quorvex_error")
  expect_error(exact_lbl_test(job, col_scores = c(1, 2, NA, 4)), "'col_scores'", class = "quorvex_error")
  expect_error(exact_lbl_test(matrix(1:3, 1)), "r x c", class = "quorvex_error")
  expect_error(exact_lbl_test(matrix(c(2, 0, 3, 0), 2)), "one value", class = "quorvex_error")
  expect_error(exact_lbl_test(job, B = 0), "'B'", class = "quorvex_error")
})
