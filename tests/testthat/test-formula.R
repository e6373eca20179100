# Formulas name the model MASS::loglm names, and the input forms of stats
# (two factors, a loglm fit, data frames with NA levels, ignored counts,
# backticked names, subset) give the table they mean or say what they drop.

# The fitted model of a formula on its data, as the test sees it.
formula_model <- function(f, data) {
  built <- quorvex:::formula_table(f, data)
  quiet(quorvex:::resolve_model(built$x, margins = built$margins, walk = FALSE))
}

test_that("every formula form gives loglm's statistic and degrees of freedom", {
  skip_if_not_installed("MASS")
  skip_if_no_markov()
  # loglm cannot expand '.' on a table: its formula is written out. `lost`:
  # the degrees of freedom of empty margin cells (Titanic's crew children),
  # which loglm counts and the test leaves out
  cases <- list(
    list(HairEyeColor, ~ Hair + Eye, NULL, 0),
    list(HairEyeColor, ~ .^2, ~ (Hair + Eye + Sex)^2, 0),
    list(HairEyeColor, ~ (Hair + Eye + Sex)^2 - Hair:Eye, NULL, 0),
    list(HairEyeColor, ~ ., ~ Hair + Eye + Sex, 0),
    list(HairEyeColor, ~ Eye * Sex, NULL, 0),
    list(UCBAdmissions, ~ Admit + Gender, NULL, 0),
    list(UCBAdmissions, ~ .^2, ~ (Admit + Gender + Dept)^2, 0),
    list(UCBAdmissions, ~ Admit * Dept + Gender, NULL, 0),
    list(UCBAdmissions, ~ . - Gender, ~ Admit + Dept, 0),
    list(Titanic, ~ Class + Survived, NULL, 0),
    list(Titanic, ~ Class * Survived + Age, NULL, 0),
    list(Titanic, ~ Class * Sex + Age * Survived, NULL, 0),
    list(Titanic, ~ .^2, ~ (Class + Sex + Age + Survived)^2, 3)
  )
  for (case in cases) {
    f <- case[[2]]
    lf <- if (is.null(case[[3]])) f else case[[3]]
    m <- formula_model(f, case[[1]])
    fit <- MASS::loglm(lf, data = case[[1]], eps = 1e-10, iter = 1000)
    label <- deparse(f)
    expect_equal(gof_stat(m$x, m$expected, "likelihood-ratio"), fit$lrt, tolerance = 1e-7,
                 label = label)
    # loglm's X-squared is NaN where a cell is empty and fitted as 0; the
    # test leaves such cells out
    if (is.finite(fit$pearson))
      expect_equal(gof_stat(m$x, m$expected), fit$pearson, tolerance = 1e-7, label = label)
    expect_identical(m$df, fit$df - case[[4]], label = label)
    expect_identical(dim(m$x), dim(case[[1]]), label = label)
  }
  # the headline case, through the user's call
  set.seed(1)
  res <- suppressWarnings(exact_gof_test(~ Hair + Eye, data = HairEyeColor,
                                         statistic = "likelihood-ratio", B = 50))
  expect_equal(unname(res$statistic), 168.2539, tolerance = 1e-6)
  expect_identical(res$asymptotic[["df"]], 25)
  expect_identical(res$model, "log-linear model [Hair][Eye]")
})

test_that("a formula and margins name the same model, in the table's order of dimensions", {
  by_formula <- formula_model(~ Sex * Eye + Hair, HairEyeColor)
  by_margins <- quorvex:::resolve_model(HairEyeColor, margins = list("Hair", c("Eye", "Sex")),
                                        walk = FALSE)
  expect_identical(by_formula$margins, list(1L, c(2L, 3L)))
  expect_identical(by_formula$label, by_margins$label)
  expect_identical(by_formula$expected, by_margins$expected)
  expect_identical(by_formula$df, by_margins$df)
})

test_that("the input forms of stats give the table they mean", {
  skip_if_not_installed("MASS")
  tab <- table(infert$education, infert$induced)
  set.seed(2)
  floor <- "quorvex_floor_warning"
  a <- suppressWarnings(exact_gof_test(infert$education, infert$induced, B = 200), classes = floor)
  set.seed(2)
  b <- suppressWarnings(exact_gof_test(tab, B = 200), classes = floor)
  expect_identical(a$sampled, b$sampled)
  expect_identical(unclass(a$observed), unclass(tab), ignore_attr = TRUE)
  expect_identical(a$data.name, "infert$education and infert$induced")
  # character vectors are factors too; an unused level stays as an empty
  # row, which the degrees of freedom leave out
  f <- factor(c("a", "b", "a", "b", "a", "b", "a", "a"), levels = c("a", "b", "c"))
  g <- c(1, 1, 2, 2, 1, 2, 1, 2)
  res <- exact_gof_test(as.character(f), g, B = 100)
  expect_identical(dim(res$observed), c(2L, 2L))
  expect_identical(exact_gof_test(f, g, B = 100)$asymptotic[["df"]], 1)
  expect_warning(r <- exact_gof_test(replace(f, 1:2, NA), g, B = 100),
                 "^2 of the 8 cases have NA in 'x' or 'y' and were left out", class = "quorvex_dropped_warning")
  expect_equal(sum(r$observed), 6)

  # a loglm fit: its own table and model, with or without its frequencies
  fit <- MASS::loglm(~ Hair * Sex + Eye, HairEyeColor)
  set.seed(3)
  a <- suppressWarnings(exact_gof_test(fit, B = 100))
  set.seed(3)
  b <- suppressWarnings(exact_gof_test(~ Hair * Sex + Eye, data = HairEyeColor, B = 100))
  expect_identical(a$sampled, b$sampled)
  expect_identical(a$data.name, "HairEyeColor")
  fit <- MASS::loglm(~ Hair * Sex + Eye, HairEyeColor, keep.frequencies = TRUE)
  set.seed(3)
  expect_identical(suppressWarnings(exact_gof_test(fit, B = 100))$sampled, b$sampled)
  # a fit on a data frame of counts: its other factors stay, as loglm keeps them
  counts <- as.data.frame(HairEyeColor)
  fit <- MASS::loglm(Freq ~ Hair + Eye, counts)
  res <- suppressWarnings(exact_gof_test(fit, statistic = "likelihood-ratio", B = 10))
  expect_equal(unname(res$statistic), fit$lrt, tolerance = 1e-6)
  expect_identical(res$asymptotic[["df"]], fit$df)
  expect_identical(res$data.name, "counts")
  fit <- MASS::loglm(Freq ~ Hair + Eye, as.data.frame(margin.table(HairEyeColor, 1:2)))
  set.seed(3)
  expect_identical(suppressWarnings(exact_gof_test(fit, B = 10))$statistic,
                   suppressWarnings(exact_gof_test(margin.table(HairEyeColor, 1:2), B = 10))$statistic)
})

test_that("data frames: NA levels, ignored counts, backticked names and subset", {
  df <- as.data.frame(HairEyeColor)
  names(df)[1] <- "Hair colour"
  set.seed(4)
  a <- suppressWarnings(exact_gof_test(Freq ~ `Hair colour` + Eye + Sex, data = df, B = 100))
  set.seed(4)
  b <- suppressWarnings(exact_gof_test(HairEyeColor, margins = list(1, 2, 3), B = 100))
  expect_identical(a$sampled, b$sampled)
  expect_identical(a$model, "mutual independence [Hair colour][Eye][Sex]")

  # rows with an NA factor are dropped as xtabs drops them, and counted
  na <- df
  na$Eye[c(1, 2, 30)] <- NA
  expect_warning(res <- suppressWarnings(exact_gof_test(Freq ~ `Hair colour` * Sex + Eye, data = na,
                                                       B = 50), classes = "quorvex_floor_warning"),
                 sprintf("^%d of the 592 counts of 'data' \\(3 rows\\) have NA in Eye and were left out",
                         sum(df$Freq[c(1, 2, 30)])),
                 class = "quorvex_dropped_warning")
  expect_identical(sum(res$observed), 592 - sum(df$Freq[c(1, 2, 30)]))

  # a counts column that a one-sided formula does not use
  expect_warning(exact_gof_test(~ Eye + Sex, data = df, B = 20),
                 "the 592 counts in its column Freq are ignored; name the counts on the left side",
                 class = "quorvex_ignored_warning")

  # subset, evaluated in the data as xtabs does, beside the same rows taken first
  set.seed(5)
  a <- exact_gof_test(~ education + induced, data = infert, subset = age > 30 & parity < 4, B = 200)
  set.seed(5)
  b <- exact_gof_test(~ education + induced, data = infert[infert$age > 30 & infert$parity < 4, ],
                      B = 200)
  expect_identical(a$sampled, b$sampled)
  expect_identical(a$data.name, "infert")
  expect_r_error(exact_gof_test(~ Hair + Eye, data = HairEyeColor, subset = Sex == "Male"),
                 paste0("'subset' selects rows of a data frame; a table is subset by indexing it ",
                        "(e.g. x[, , \"Male\", drop = FALSE]) before the test"))
  expect_r_error(exact_gof_test(~ education + induced, data = infert, subset = agex > 30),
                 "'subset' cannot be evaluated in 'data': object 'agex' not found")
  expect_r_error(exact_gof_test(~ education + induced, data = infert, subset = 1:10),
                 "'subset' must be a logical condition with one value per row of 'data'")
  expect_r_error(exact_gof_test(~ education + log(age), data = infert),
                 "'formula' names log(age), which is not a column of 'data'")
})
