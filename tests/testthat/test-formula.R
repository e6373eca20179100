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
  # a fit on a data frame of counts: rows that share a cell of its factors
  # are told apart within it, as loglm tells them apart
  counts <- as.data.frame(HairEyeColor)
  fit <- MASS::loglm(Freq ~ Hair + Eye, counts)
  res <- suppressWarnings(exact_gof_test(fit, statistic = "likelihood-ratio", B = 10))
  expect_equal(unname(res$statistic), fit$lrt, tolerance = 1e-6)
  expect_identical(res$asymptotic[["df"]], fit$df)
  expect_identical(res$data.name, "counts")
  fit <- MASS::loglm(Freq ~ Hair + Eye, as.data.frame(margin.table(HairEyeColor, 1:2)),
                     keep.frequencies = TRUE)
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

  # rows with an NA factor are dropped as xtabs drops them, and counted;
  # their cells, which no row gives then, are structural zeros as in loglm
  na <- df
  na$Eye[c(1, 2, 30)] <- NA
  expect_warning(res <- suppressWarnings(exact_gof_test(Freq ~ `Hair colour` * Sex + Eye, data = na,
                                                       B = 50),
                                        classes = c("quorvex_floor_warning", "quorvex_mixing_warning")),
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

test_that("a data frame of counts is cross-classified by the formula's factors, as loglm and glm do", {
  skip_if_not_installed("MASS")
  long_esoph <- rbind(data.frame(esoph[1:3], status = "case", Freq = esoph$ncases),
                      data.frame(esoph[1:3], status = "control", Freq = esoph$ncontrols))
  long_esoph$status <- factor(long_esoph$status)
  cases <- list(
    # tobgp in no term: its rows are told apart within the cells, and the
    # 8 missing combinations of the three factors are structural zeros
    list(data = long_esoph, f = Freq ~ alcgp * agegp + status * agegp, dev = 734.18, df = 146),
    # every cell given once: the plain table of the formula's factors
    list(data = as.data.frame(margin.table(HairEyeColor, 1:2)), f = Freq ~ Hair + Eye,
         dev = 146.4437, df = 9),
    # Sex in no term: two rows in every cell
    list(data = as.data.frame(HairEyeColor), f = Freq ~ Hair * Eye, dev = NA, df = 16))
  if (requireNamespace("vcd", quietly = TRUE))
    cases[[4]] <- list(data = local({
      utils::data("Suicide", package = "vcd", envir = environment())
      Suicide
    }),
                       f = Freq ~ sex * age.group + method2 * age.group, dev = 17879.74, df = 261)
  for (case in cases) {
    label <- deparse(case$f)
    built <- quorvex:::formula_table(case$f, case$data)
    m <- quorvex:::resolve_model(built$x, margins = built$margins, zeros = built$zeros,
                                 need_moves = FALSE)
    g <- stats::glm(case$f, stats::poisson, data = case$data)
    l <- MASS::loglm(case$f, data = case$data)
    g2 <- gof_stat(m$x, m$expected, "likelihood-ratio")
    expect_equal(g2, stats::deviance(g), tolerance = 1e-7, label = label)
    expect_equal(g2, l$lrt, tolerance = 1e-6, label = label)
    expect_identical(m$df, as.double(stats::df.residual(g)), label = label)
    expect_identical(m$df, case$df, label = label)
    if (!is.na(case$dev)) expect_equal(g2, case$dev, tolerance = 1e-5, label = label)
    # the table holds the rows' counts, each once
    expect_identical(sum(built$x), sum(case$data$Freq), label = label)
    expect_identical(sort(as.vector(built$x[built$x > 0])),
                     sort(as.double(case$data$Freq[case$data$Freq > 0])), label = label)
  }
  # the printout says what the table holds; zeros of the user's are refused
  set.seed(1)
  res <- suppressWarnings(exact_gof_test(Freq ~ Hair * Eye, data = as.data.frame(HairEyeColor),
                                         B = 20))
  expect_identical(res$data.name, paste0(
    "as.data.frame(HairEyeColor), cross-classified by Hair x Eye x .Within. ",
    "(up to 2 rows in a cell of the formula's factors)"))
  expect_r_error(exact_gof_test(Freq ~ alcgp * agegp + status * agegp, data = long_esoph,
                                zeros = 1),
                 paste0("the structural zeros of a data frame of counts are the cells that no row gives; ",
                        "leave out 'zeros' and 'start', or give the table itself"))
})

test_that("a loglm fit is tested on the table it fitted, never on data changed since or an expression", {
  skip_if_not_installed("MASS")
  h <- HairEyeColor
  fit <- MASS::loglm(~ Hair * Sex + Eye, h)
  kept <- MASS::loglm(~ Hair * Sex + Eye, h, keep.frequencies = TRUE)
  h[1] <- 100
  set.seed(3)
  a <- suppressWarnings(exact_gof_test(kept, B = 50))
  set.seed(3)
  b <- suppressWarnings(exact_gof_test(~ Hair * Sex + Eye, data = HairEyeColor, B = 50))
  expect_identical(a$sampled, b$sampled)
  expect_identical(a$observed, b$observed, ignore_attr = TRUE)
  expect_r_error(exact_gof_test(fit, B = 50), paste0(
    "the data h no longer give the loglm fit 'x' (G-squared 235.859, the fit's 158.207): ",
    "they changed since the fit; refit it with keep.frequencies = TRUE"))
  # an expression in the call is not evaluated again
  ran <- FALSE
  touch <- function(x) { ran <<- TRUE; x }
  fit <- MASS::loglm(~ Hair * Sex + Eye, touch(HairEyeColor))
  ran <- FALSE
  expect_r_error(exact_gof_test(fit, B = 50), paste0(
    "the loglm fit 'x' holds no table and its data are the expression touch(HairEyeColor), ",
    "which is not evaluated again: refit it with keep.frequencies = TRUE"))
  expect_false(ran)
  # structural zeros of a fit with a start, from its fitted counts
  z <- matrix(c(0, 3, 2, 1, 4, 0, 2, 1, 1, 3, 0, 4, 2, 2, 3, 0), 4,
              dimnames = list(A = letters[1:4], B = letters[1:4]))
  st <- 1 - diag(4)
  fit <- MASS::loglm(~ A + B, as.table(z), start = st, fit = TRUE)
  res <- exact_gof_test(fit, method = "exact")
  expect_identical(res$p.value, exact_gof_test(z, zeros = diag(4) == 1, method = "exact")$p.value)
  expect_identical(res$parameter[["df"]], fit$df)
})

test_that("vectors in either order, glm fits and data frames as x give the table they mean", {
  # 100 sampled tables (the exact answer costs more than they do), none
  # as far out as the observed one
  floor_ok <- function(expr) suppressWarnings(expr, classes = "quorvex_floor_warning")
  set.seed(2)
  a <- floor_ok(exact_gof_test(infert$induced, infert$education, B = 100))
  set.seed(2)
  b <- floor_ok(exact_gof_test(table(infert$induced, infert$education), B = 100))
  set.seed(2)
  named_y <- floor_ok(exact_gof_test(infert$induced, y = infert$education, B = 100))
  expect_length(b$sampled, 100)
  expect_identical(a$sampled, b$sampled)
  expect_identical(named_y$sampled, b$sampled)
  expect_identical(a$data.name, "infert$induced and infert$education")
  expect_identical(named_y$data.name, "infert$induced and infert$education")

  # a glm fit of a log-linear model: its deviance on its residual df
  long_esoph <- rbind(data.frame(esoph[1:3], status = "case", Freq = esoph$ncases),
                      data.frame(esoph[1:3], status = "control", Freq = esoph$ncontrols))
  g <- stats::glm(Freq ~ alcgp * agegp + status * agegp, stats::poisson, long_esoph)
  res <- suppressWarnings(exact_gof_test(g, statistic = "likelihood-ratio", B = 20, method = "walk"))
  expect_equal(res$statistic[[1]], stats::deviance(g), tolerance = 1e-8)
  expect_identical(res$parameter[["df"]], as.double(stats::df.residual(g)))
  expect_match(res$data.name, "^long_esoph, cross-classified by alcgp x agegp x status x .Within.")

  # a data frame of cases or of counts as x: its factor columns cross-classified
  cases <- as.data.frame(HairEyeColor)[rep(1:32, as.data.frame(HairEyeColor)$Freq), 1:2]
  set.seed(5)
  a <- suppressWarnings(exact_gof_test(cases, B = 50), classes = "quorvex_floor_warning")
  set.seed(5)
  b <- suppressWarnings(exact_gof_test(margin.table(HairEyeColor, 1:2), B = 50),
                        classes = "quorvex_floor_warning")
  expect_identical(a$sampled, b$sampled)
  expect_identical(a$data.name, "cases, cross-classified by Hair x Eye (one row per case)")
  set.seed(5)
  a <- suppressWarnings(exact_gof_test(as.data.frame(HairEyeColor), margins = list(1, 2, 3), B = 50),
                        classes = "quorvex_floor_warning")
  set.seed(5)
  b <- suppressWarnings(exact_gof_test(HairEyeColor, margins = list(1, 2, 3), B = 50),
                        classes = "quorvex_floor_warning")
  expect_identical(a$sampled, b$sampled)
})

test_that("misleading inputs are refused early, in words that point the right way", {
  x <- matrix(c(3, 1, 2, 6, 4, 2), 2)
  f <- factor(c(1, 2, 1, 2))
  dup <- HairEyeColor
  names(dimnames(dup)) <- c("A", "A", "B")
  long_esoph <- data.frame(esoph[1:2], Freq = esoph$ncases, age = seq_len(nrow(esoph)))
  refusals <- list(
    list(quote(exact_gof_test(f, matrix(1:4, 2))),
         "'y' must be a factor or a vector, not an array of dimensions 2 x 2"),
    list(quote(exact_gof_test(f, list(1, 2, 1, 2))), "'y' must be a factor or a vector, not a list"),
    list(quote(exact_gof_test(f, 1:5)), "'y' must have the length of 'x' (4), not 5"),
    list(quote(exact_gof_test(list(1, 2))),
         "'x' must be a table of counts (a matrix, an array or a \"table\"), not a list"),
    list(quote(exact_gof_test(x, design = matrix(0, 2, 6))),
         paste0("cell (1, 1) of 'x' is in no row of 'design' (its column is all zeros): every cell must ",
                "count in a sufficient statistic, or its count is fixed by nothing and the tables ",
                "with these statistics have no bound")),
    list(quote(exact_gof_test(dup, margins = list("A", "B"))),
         "'x' has two dimensions named \"A\": name them apart (names(dimnames(x))) before naming them in a model"),
    list(quote(exact_gof_test(~ A + B, data = dup)),
         "'data' has two dimensions named \"A\": name them apart (names(dimnames(data))) before naming them in a model"),
    list(quote(exact_gof_test(long_esoph)),
         paste0("'x' is a data frame whose column age is numeric and not a counts column ",
                "(freq, frequency, count, counts, n): name its factors and counts by a formula, ",
                "e.g. exact_gof_test(Freq ~ A + B, data = x), or ~ A + B for one row per case")),
    list(quote(exact_gof_test(stats::glm(Freq ~ agegp + age, stats::poisson, long_esoph))),
         paste0("the glm fit 'x' has the numeric covariate age, which is not a factor of a table: ",
                "refit it with factor(age), or test a log-linear model of factors")),
    list(quote(exact_gof_test(suppressWarnings(stats::glm(Freq > 0 ~ agegp, stats::binomial, long_esoph)))),
         paste0("'x' is a glm fit of the binomial family with the logit link: only a log-linear model ",
                "(family = poisson, link log) names a model of a table")))
  for (r in refusals) expect_r_error(eval(r[[1]]), r[[2]], label = deparse1(r[[1]]))
  # where the help says the statistic overflows: Inf, or NaN once the
  # factor 2 / (lambda (lambda + 1)) underflows too
  e <- as.vector(outer(rowSums(x), colSums(x)) / sum(x))
  expect_identical(gof_stat(x, e, "cressie-read", lambda = 1e5), Inf)
  expect_identical(gof_stat(x, e, "cressie-read", lambda = 1e300), NaN)
})
