# Models named by margins or a formula: fitted counts, degrees of freedom,
# the checked moves, and exact p-values against enumeration of every table
# with the model's margins.

no3 <- list(c(1, 2), c(1, 3), c(2, 3))

test_that("no three-way interaction agrees with the enumerated fiber", {
  skip_if_no_markov()
  cases <- list(
    "2x2x2" = array(c(5, 2, 3, 4, 1, 6, 2, 3), c(2, 2, 2)),
    "2x2x3" = array(c(4, 1, 2, 5, 2, 3, 3, 1, 5, 1, 1, 4), c(2, 2, 3)),
    "3x3x2" = array(c(3, 1, 2, 4, 2, 2, 1, 3, 2, 0, 1, 4, 1, 2, 0, 3, 1, 2), c(3, 3, 2))
  )
  for (nm in names(cases)) {
    x <- cases[[nm]]
    fiber <- enumerate_fiber(x, no3)
    fit <- loglin(x, no3, fit = TRUE, print = FALSE, eps = 1e-10, iter = 1000)$fit
    keys <- apply(fiber, 2, paste, collapse = " ")
    for (statistic in c("pearson", "likelihood-ratio")) {
      want <- fiber_p_value(x, fiber, fit, statistic)
      set.seed(20261223)
      res <- quiet(exact_gof_test(x, margins = no3, statistic = statistic,
                                  B = 4000, thin = 5, burn = 200, method = "walk"))
      tables <- do.call(cbind, lapply(res$walks, `[[`, "tables"))
      label <- paste(nm, statistic)
      expect_true(res$std_err > 0, label = label)
      expect_lte(abs(res$p.value - want), 4 * res$std_err + 0.005)
      expect_equal(as.vector(res$expected), as.vector(fit), tolerance = 1e-8, label = label)
      # every stored table is one of the enumerated ones
      expect_true(all(apply(tables, 2, paste, collapse = " ") %in% keys), label = label)
    }
    # the walk reaches most of the fiber
    expect_gt(length(unique(apply(tables, 2, paste, collapse = " "))),
              0.8 * ncol(fiber))
  }
})

test_that("built-in bases agree with the enumerated fiber", {
  cases <- list(
    # conditional independence
    list(array(c(2, 0, 1, 3, 1, 2, 0, 2, 3, 1, 1, 0), c(2, 3, 2)), list(c(1, 3), c(2, 3))),
    # a factor in no margin: uniform given the other two
    list(array(c(1, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1), c(2, 2, 3)), list(c(1, 2)))
  )
  for (case in cases) {
    x <- case[[1]]
    margins <- case[[2]]
    fiber <- enumerate_fiber(x, margins)
    fit <- loglin(x, margins, fit = TRUE, print = FALSE)$fit
    for (statistic in c("pearson", "neyman")) {
      want <- fiber_p_value(x, fiber, fit, statistic)
      set.seed(5)
      res <- exact_gof_test(x, margins = margins, statistic = statistic,
                            B = 4000, thin = 5, burn = 200, method = "walk")
      expect_identical(res$moves, markov_basis(x, margins), ignore_attr = TRUE)
      expect_lte(abs(res$p.value - want), 4 * res$std_err + 0.005)
    }
  }
})

test_that("the UCB admissions model is one line and agrees with an independent sampler", {
  skip_if_no_markov()
  set.seed(2026)
  res <- quiet(exact_gof_test(~ Admit * Gender + Admit * Dept + Gender * Dept,
                              data = UCBAdmissions, statistic = "likelihood-ratio"))
  expect_identical(res$data.name, "UCBAdmissions")
  expect_match(res$method, "no three-way interaction [Admit Gender][Admit Dept][Gender Dept]", fixed = TRUE)
  expect_identical(res$asymptotic[["df"]], 5)
  expect_identical(res$observed, UCBAdmissions)
  # Given the department margins each department's 2 x 2 table is
  # hypergeometric in its admitted men; the Admit x Gender margin fixes
  # their sum. Independent draws kept when that sum is right are exact
  # draws from the same conditional law.
  x <- UCBAdmissions
  fit <- loglin(x, no3, fit = TRUE, print = FALSE, eps = 1e-10, iter = 1000)$fit
  men <- apply(x, c(2, 3), sum)["Male", ]
  admitted <- apply(x, c(1, 3), sum)["Admitted", ]
  size <- apply(x, 3, sum)
  target <- sum(x["Admitted", "Male", ])
  set.seed(1)
  draws <- sapply(seq_along(size), function(k) rhyper(4e5, men[k], size[k] - men[k], admitted[k]))
  draws <- draws[rowSums(draws) == target, , drop = FALSE]
  tables <- vapply(seq_len(nrow(draws)), function(i) {
    am <- draws[i, ]
    as.vector(rbind(am, men - am, admitted - am, size - men - admitted + am))
  }, numeric(24))
  s <- gof_stat(tables, fit, "likelihood-ratio")
  hit <- s >= res$statistic * (1 - quorvex:::tie_tolerance)
  ref <- mean(hit)
  ref_se <- sqrt(ref * (1 - ref) / length(hit))
  expect_gt(length(hit), 5000)
  expect_lte(abs(res$p.value - ref), 4 * sqrt(res$std_err^2 + ref_se^2) + 0.001)
})

test_that("a formula names the same model as its margins", {
  set.seed(3)
  by_formula <- muffled(exact_gof_test(~ Hair * Sex + Eye * Sex, data = HairEyeColor, B = 300),
                        c("quorvex_floor_warning", "quorvex_mixing_warning"))
  set.seed(3)
  by_margins <- muffled(exact_gof_test(HairEyeColor, margins = list(c("Hair", "Sex"), c("Eye", "Sex")), B = 300),
                        c("quorvex_floor_warning", "quorvex_mixing_warning"))
  set.seed(3)
  by_numbers <- muffled(exact_gof_test(HairEyeColor, margins = list(c(1, 3), c(2, 3)), B = 300),
                        c("quorvex_floor_warning", "quorvex_mixing_warning"))
  for (res in list(by_formula, by_numbers)) {
    expect_identical(res$statistic, by_margins$statistic)
    expect_identical(res$p.value, by_margins$p.value)
    expect_identical(res$sampled, by_margins$sampled)
  }
  expect_identical(by_formula$data.name, "HairEyeColor")
  expect_identical(by_formula$model, "conditional independence [Hair Sex][Eye Sex]")
  expect_identical(by_formula$asymptotic[["df"]], 18)
  # a data frame of counts, the left side naming the counts column: its
  # other factors (Sex) stay in the table, uniform under the model, as a
  # table's do; a data frame without them is the summed table
  # the walks on these tables are short: their floor and mixing warnings are known
  quiet <- function(expr)
    suppressWarnings(expr, classes = c("quorvex_floor_warning", "quorvex_mixing_warning"))
  df <- as.data.frame(HairEyeColor)
  set.seed(4)
  a <- quiet(exact_gof_test(Freq ~ Hair + Eye, data = df, statistic = "likelihood-ratio",
                            B = 300, method = "walk"))
  set.seed(4)
  b <- quiet(exact_gof_test(HairEyeColor, margins = list("Hair", "Eye"),
                            statistic = "likelihood-ratio", B = 300, method = "walk"))
  expect_identical(a$statistic, b$statistic)
  expect_identical(a$sampled, b$sampled)
  expect_identical(dimnames(a$observed), dimnames(HairEyeColor))
  expect_identical(a$model, "log-linear model [Hair][Eye]")
  expect_identical(rownames(a$moves)[1:2], c("Black:Brown:Male", "Brown:Brown:Male"))
  expect_identical(rownames(a$walks[[1]]$tables), rownames(a$moves))
  summed <- as.data.frame(margin.table(HairEyeColor, c(1, 2)))
  set.seed(4)
  a <- quiet(exact_gof_test(Freq ~ Hair + Eye, data = summed, statistic = "likelihood-ratio",
                            B = 300, method = "walk"))
  set.seed(4)
  b <- quiet(exact_gof_test(margin.table(HairEyeColor, c(1, 2)), statistic = "likelihood-ratio",
                            B = 300, method = "walk"))
  expect_identical(a$sampled, b$sampled)
  expect_identical(a$model, "independence [Hair][Eye]")
  set.seed(4)
  expect_identical(quiet(exact_gof_test(xtabs(Freq ~ Hair + Eye, summed),
                                        statistic = "likelihood-ratio", B = 300,
                                        method = "walk"))$sampled, a$sampled)
  # a data frame with one row per case
  cases <- data.frame(a = factor(c(1, 1, 2, 2, 2, 1, 2)), b = factor(c(1, 2, 1, 2, 2, 1, 1)))
  set.seed(4)
  expect_identical(exact_gof_test(~ a + b, data = cases, B = 100)$observed,
                   xtabs(~ a + b, cases, addNA = FALSE)[, , drop = FALSE] * 1L,
                   ignore_attr = TRUE)
})

test_that("resolve_model returns the agreed elements", {
  x <- array(c(5, 2, 3, 4, 1, 6, 2, 3, 4, 1, 2, 2), c(2, 2, 3),
             dimnames = list(A = c("a1", "a2"), B = c("b1", "b2"), C = c("c1", "c2", "c3")))
  resolve <- function(...) quorvex:::resolve_model(x, ...)
  m <- resolve(margins = list("C", c("A", "C"), c("B", "C")))
  expect_identical(names(m), c("x", "expected", "moves", "margins", "label", "df",
                               "config", "direct", "basis_source", "basis_request", "zeros",
                               "design", "combine", "weights", "factors"))
  expect_s3_class(quorvex:::validate_model(m), "quorvex_model")
  expect_null(m$weights)
  expect_identical(m$factors, c("A", "B", "C"))
  expect_identical(m$x, x)
  expect_identical(m$margins, list(c(1L, 3L), c(2L, 3L)))
  expect_identical(m$direct, list(list(rows = 1L, cols = 2L, strata = 3L, uniform = FALSE)))
  expect_identical(m$basis_source, "built-in")
  expect_identical(m$label, "conditional independence [A C][B C]")
  expect_type(m$expected, "double")
  expect_equal(m$expected, as.vector(loglin(x, m$margins, fit = TRUE, print = FALSE)$fit))
  expect_identical(storage.mode(m$moves), "integer")
  expect_identical(dim(m$moves), c(12L, 3L))
  expect_identical(rownames(m$moves)[12], "a2:b2:c3")
  expect_true(all(m$config() %*% m$moves == 0))
  expect_identical(m$config(), config_matrix(x, m$margins))
  # the kinds of model, their degrees of freedom (as loglin counts them)
  # and the plan of their direct draws: a draw per margin after the first
  # along a perfect ordering, and one for factors in no margin
  y <- array(1:16, c(2, 2, 2, 2))
  draw <- function(rows, cols, strata = integer(0), uniform = FALSE)
    list(rows = as.integer(rows), cols = as.integer(cols), strata = as.integer(strata),
         uniform = uniform)
  kinds <- list(
    list(y, list(c(1, 2), 3:4), "independence [1 2][3 4]", list(draw(1:2, 3:4))),
    list(y, list(1, 2, 3, 4), "mutual independence [1][2][3][4]",
         list(draw(1, 2), draw(1:2, 3), draw(1:3, 4))),
    list(y, list(c(1, 2), c(2, 3), c(3, 4)), "decomposable model [1 2][2 3][3 4]",
         list(draw(1, 3, 2), draw(1:2, 4, 3))),
    list(y, list(c(1, 2), c(1, 3), 4), "decomposable model [1 2][1 3][4]",
         list(draw(2, 3, 1), draw(1:3, 4))),
    list(y, list(c(2, 4), 1), "log-linear model [2 4][1]", list(draw(c(2, 4), 1), draw(c(1, 2, 4), 3, uniform = TRUE))),
    list(y, list(1:3, c(1, 2, 4), c(1, 3, 4), 2:4), "no 4-way interaction [1 2 3][1 2 4][1 3 4][2 3 4]", NULL),
    list(y, list(c(1, 2), c(2, 3), c(1, 3), 4), "log-linear model [1 2][2 3][1 3][4]", NULL),
    list(y, list(c(1, 2), c(2, 3)), "log-linear model [1 2][2 3]",
         list(draw(1, 3, 2), draw(1:3, 4, uniform = TRUE)))
  )
  for (k in kinds) {
    if (!has_markov() && is.null(k[[4]])) next
    m <- quiet(quorvex:::resolve_model(k[[1]], margins = k[[2]]))
    expect_identical(m$label, k[[3]])
    expect_identical(m$direct, k[[4]], label = k[[3]])
    expect_identical(m$df, loglin(k[[1]], k[[2]], print = FALSE)$df, label = k[[3]])
    expect_true(all(m$config() %*% m$moves == 0), label = k[[3]])
  }
  # a two-way table with no model: independence, drawn directly
  z <- matrix(c(3, 1, 2, 6, 2, 5), 2)
  m <- quorvex:::resolve_model(z)
  expect_identical(m[c("margins", "label", "df", "basis_source")],
                   list(margins = list(1L, 2L), label = "independence", df = 2, basis_source = "built-in"))
  expect_identical(m$direct, list(draw(1, 2)))
  expect_identical(m$moves, independence_moves(2, 3))
  expect_equal(m$expected, as.vector(outer(rowSums(z), colSums(z)) / sum(z)))
  # the user's moves and expected counts with no model
  expect_warning(quorvex:::resolve_model(z, m$expected, independence_moves(2, 3)), "not checked")
  m <- suppressWarnings(quorvex:::resolve_model(z, m$expected, independence_moves(2, 3)))
  expect_identical(m[c("margins", "label", "df", "config", "direct", "basis_source")],
                   list(margins = NULL, label = "user-supplied moves and expected counts", df = NA_real_,
                        config = NULL, direct = NULL, basis_source = "user"))
})

test_that("moves are checked against the model, zeros and repeats dropped", {
  x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
  e <- outer(rowSums(x), colSums(x)) / sum(x)
  b <- independence_moves(4, 4)
  m <- suppressWarnings(quorvex:::resolve_model(x, moves = cbind(0, b[, 1], -b[, 1], b[, 2], 0, b[, 1])))
  expect_identical(unname(m$moves), b[, 1:2])
  expect_identical(m$basis_source, "user")
  # against a plain reference: the first of each column up to sign
  set.seed(8)
  many <- matrix(sample(-1:1, 6 * 400, TRUE, prob = c(1, 6, 1)), 6)
  many <- cbind(many, -many[, 1:50], 0L)
  canon <- apply(many, 2, function(v) { v <- v * sign(v[v != 0][1]); paste(v, collapse = " ") })
  keep <- !duplicated(canon) & colSums(many != 0) > 0
  expect_identical(quorvex:::tidy_moves(many), many[, keep])
  y <- array(c(5, 2, 3, 4, 1, 6, 2, 3), c(2, 2, 2), list(A = 1:2, B = 1:2, C = c("u", "v")))
  move <- c(1, -1, -1, 1, -1, 1, 1, -1)
  refused <- list(
    list(quote(exact_gof_test(x, moves = diag(16))),
         "move 1 of 'moves' does not keep the margins of the model [1][2]: it changes the [1] margin at (1) by +1"),
    list(quote(exact_gof_test(x, margins = list(1, 2), moves = cbind(b[, 1:3], b[, 4] + b[, 5] + diag(16)[, 7]))),
         "move 4 of 'moves' does not keep the margins of the model [1][2]: it changes the [1] margin at (3) by +1"),
    list(quote(exact_gof_test(x, moves = matrix(0, 16, 3))),
         "'moves' must hold at least one move that is not all zeros"),
    list(quote(exact_gof_test(y, margins = no3, moves = cbind(move, c(1, -1, 0, 0, -1, 1, 0, 0)))),
         "move 2 of 'moves' does not keep the margins of the model [A B][A C][B C]: it changes the [A C] margin at A = 1, C = u by +1, and 3 more cells of that margin"),
    list(quote(exact_gof_test(y, margins = list(c("A", "C"), c("B", "C")), moves = c(1, 1, -1, -1, 0, 0, 0, 0))),
         "move 1 of 'moves' does not keep the margins of the model [A C][B C]: it changes the [B C] margin at B = 1, C = u by +2, and 1 more cell of that margin")
  )
  for (r in refused) expect_r_error(eval(r[[1]]), r[[2]], label = deparse(r[[1]]))
  # moves that keep the margins but span too little of the tables they vary in
  # (walked along in chains of 5 tables, which the mixing warning is about)
  mixing <- c("quorvex_mixing_warning", "quorvex_stuck_warning")
  expect_warning(suppressWarnings(exact_gof_test(x, margins = list(1, 2), moves = b[, 1], B = 20),
                                  classes = mixing),
                 "the moves in 'moves' span 1 of the 9 dimensions in which tables with the margins of the model \\[1\\]\\[2\\] differ")
  expect_warning(suppressWarnings(exact_gof_test(x, margins = list(1, 2), moves = b[, c(1:8, 1)], B = 20),
                                  classes = mixing), "span 5 of the 9")
  # (the moves are walked along: 4 chains of 5 tables say little of the mixing)
  expect_no_warning(suppressWarnings(
    exact_gof_test(x, margins = list(1, 2), moves = b[, c(1:3, 5:36)], B = 20),
    classes = "quorvex_mixing_warning"))
  # with a model, the user's moves keep their source
  set.seed(1)
  res <- muffled(exact_gof_test(y, margins = no3, moves = move, B = 50), "quorvex_mixing_warning")
  expect_identical(unname(res$moves), matrix(as.integer(move)))
  # no model to check them by: one warning, saying what to do
  w <- character(0)
  withCallingHandlers(exact_gof_test(x, e, diag(16), B = 20),
                      warning = function(c) { w <<- c(w, conditionMessage(c)); invokeRestart("muffleWarning") })
  w <- grep("moves", w, value = TRUE)
  expect_identical(w, paste0("the 16 moves in 'moves' were not checked, since no model was named: name its ",
                             "margins by 'margins' (or a formula) to have them checked; 16 of them change ",
                             "the total of the table, which no log-linear model allows"))
})

test_that("expected counts are checked against the table and the model", {
  x <- matrix(c(3, 1, 2, 6, 2, 5), 2, dimnames = list(r = c("a", "b"), c = c("p", "q", "s")))
  e <- outer(rowSums(x), colSums(x)) / sum(x)
  b <- independence_moves(2, 3)
  expect_r_error(exact_gof_test(x, t(e)), "'expected' must have the shape of 'x' (2 x 3), not 3 x 2")
  expect_r_error(gof_stat(x, t(e)), "'expected' must have the shape of 'tables' (2 x 3), not 3 x 2")
  sq <- matrix(c(3, 1, 2, 6), 2, dimnames = list(r = c("a", "b"), c = c("p", "q")))
  es <- outer(rowSums(sq), colSums(sq)) / sum(sq)
  expect_r_error(gof_stat(sq, t(es)), "'expected' must have the dimnames of 'tables': its cells are laid out differently")
  # a batch of tables, one per column, with expected counts in a table's shape
  expect_identical(gof_stat(cbind(as.vector(x), as.vector(x)), e), rep(gof_stat(x, e), 2))
  expect_identical(gof_stat(x, as.vector(e)), gof_stat(x, e))
  # proportions in place of counts, counts of another model
  expect_warning(exact_gof_test(x, e / sum(e), B = 20),
                 "'expected' does not have the margins of 'x' that the model \\[r\\]\\[c\\] fixes: its \\[r\\] margin at r = b is 0.631579, the observed one 12")
  expect_warning(expect_warning(muffled(exact_gof_test(x, e / sum(e), b, B = 20), "quorvex_mixing_warning"),
                                "'expected' adds up to 1, but 'x' to 19"), "not checked")
  y <- array(c(5, 2, 3, 4, 1, 6, 2, 3), c(2, 2, 2))
  mutual <- loglin(y, list(1, 2, 3), fit = TRUE, print = FALSE)$fit
  expect_warning(muffled(exact_gof_test(y, mutual, margins = list(c(1, 3), c(2, 3)), B = 20),
                         "quorvex_mixing_warning"),
                 "'expected' does not have the margins of 'x' that the model \\[1 3\\]\\[2 3\\] fixes")
  fitted <- loglin(y, list(c(1, 3), c(2, 3)), fit = TRUE, print = FALSE)$fit
  expect_no_warning(exact_gof_test(y, fitted, margins = list(c(1, 3), c(2, 3)), B = 20))
})

test_that("models that cannot be used are refused, naming the argument", {
  x <- array(c(5, 2, 3, 4, 1, 6, 2, 3), c(2, 2, 2), list(A = 1:2, B = 1:2, C = 1:2))
  df <- as.data.frame(as.table(x))
  refused <- list(
    list(quote(exact_gof_test(x, margins = c(1, 2))),
         "'margins' must be a non-empty list of dimension numbers or names, e.g. list(c(1, 2), 3)"),
    list(quote(exact_gof_test(x, margins = list())),
         "'margins' must be a non-empty list of dimension numbers or names, e.g. list(c(1, 2), 3)"),
    list(quote(exact_gof_test(x, margins = list(c(1, 4)))),
         "'margins' element 1 must hold dimension numbers from 1 to 3 or dimension names"),
    list(quote(exact_gof_test(x, margins = list(1, 1.5))),
         "'margins' element 2 must hold dimension numbers from 1 to 3 or dimension names"),
    list(quote(exact_gof_test(x, margins = list("A", c("B", "D")))),
         "'margins' element 2 names \"D\", which is not a dimension of the table (A, B, C)"),
    list(quote(exact_gof_test(unname(x), margins = list("A", "B"))),
         "'margins' names dimensions, but the table has no dimension names; use dimension numbers"),
    list(quote(exact_gof_test(x, margins = list(c(1, 1)))), "'margins' element 1 repeats a dimension"),
    list(quote(exact_gof_test(1:4, margins = list(1))),
         "'margins' needs 'x' with dimensions: a matrix, an array or a table"),
    list(quote(exact_gof_test(x, margins = list(1:3))),
         "the model [A B C] fixes every cell of 'x': no other table has its margins, so there is nothing to test"),
    list(quote(exact_gof_test(df)),
         "'x' is a data frame: give its counts by a formula, e.g. exact_gof_test(Freq ~ A + B, data = x)"),
    list(quote(exact_gof_test(x, margins = list(1, 2), thinn = 3)), "unused argument: 'thinn'"),
    list(quote(exact_gof_test(~ A + B)),
         "'data' must be given with a formula: a table with named dimnames, or a data frame"),
    list(quote(exact_gof_test(Freq ~ A + B, data = x)),
         "'formula' must have no left side when 'data' is a table: the table holds the counts"),
    list(quote(exact_gof_test(~ A + B, data = unname(x))),
         "'data' must have named dimnames to be used with a formula"),
    list(quote(exact_gof_test(~ A + D, data = x)), "'formula' names D, which is not a dimension of 'data'"),
    list(quote(exact_gof_test(Freq ~ A + D, data = df)), "'formula' names D, which is not a column of 'data'"),
    list(quote(exact_gof_test(Freq ~ 1, data = df)), "'formula' must name at least one factor"),
    list(quote(exact_gof_test(A ~ B + C, data = df)), "'data$A' must be numeric"),
    list(quote(exact_gof_test(~ A + B, data = 1:3)), "'data' must be a table with named dimnames or a data frame"),
    list(quote(exact_gof_test(~ A + B, data = x, margins = list(1, 2))),
         "give the model either by 'formula' or by 'margins', not both"),
    list(quote(exact_gof_test(x, statistic = "g2")),
         "'statistic' must be one of \"pearson\", \"likelihood-ratio\", \"neyman\", \"cressie-read\", \"probability\", not \"g2\""),
    list(quote(gof_stat(x, x, statistic = c("pearson", "neyman"))),
         "'statistic' must be one of \"pearson\", \"likelihood-ratio\", \"neyman\", \"cressie-read\", \"probability\"")
  )
  for (r in refused) expect_r_error(eval(r[[1]]), r[[2]], label = deparse(r[[1]]))
  # an unambiguous start of a statistic's name is enough
  z <- matrix(c(3, 1, 2, 6), 2)
  expect_identical(gof_stat(z, z, "like"), gof_stat(z, z, "likelihood-ratio"))
})

test_that("config_matrix maps cells to the stacked margins", {
  x <- array(c(5, 2, 3, 4, 1, 6, 2, 3, 4, 1, 2, 2), c(2, 2, 3),
             dimnames = list(A = c("a1", "a2"), B = c("b1", "b2"), C = c("c1", "c2", "c3")))
  margins <- list(c(3, 1), 2, c("B", "C"))
  A <- config_matrix(x, margins)
  expect_identical(storage.mode(A), "integer")
  expect_identical(dim(A), c(6L + 2L + 6L, 12L))
  expect_identical(as.vector(A %*% as.vector(x)),
                   c(as.vector(apply(x, c(3, 1), sum)), as.vector(apply(x, 2, sum)),
                     as.vector(apply(x, c(2, 3), sum))))
  expect_identical(rownames(A)[c(1, 7, 14)], c("[C A] C = c1, A = a1", "[B] B = b1", "[B C] B = b2, C = c3"))
  expect_identical(colnames(A)[2], "a2:b1:c1")
  expect_identical(unname(config_matrix(c(2, 3), list(1, 2))),
                   rbind(c(1L, 0L, 1L, 0L, 1L, 0L), c(0L, 1L, 0L, 1L, 0L, 1L),
                         c(1L, 1L, 0L, 0L, 0L, 0L), c(0L, 0L, 1L, 1L, 0L, 0L), c(0L, 0L, 0L, 0L, 1L, 1L)))
  expect_r_error(config_matrix(c(2, 0), list(1)),
                 "'x' must be a table or a vector of dimension sizes (whole numbers of at least 1)")
})

test_that("a walk that stays in a handful of tables is warned about", {
  expect_warning(quorvex:::warn_if_stuck(4, 10000),
                 "the walk visited only 4 distinct tables in 10000 stored ones: the moves may not connect")
  expect_warning(quorvex:::warn_if_stuck(1, 100, "user"), "only 1 distinct table in 100")
  expect_no_warning(quorvex:::warn_if_stuck(4, 10000, "built-in"))
  expect_no_warning(quorvex:::warn_if_stuck(4, 10000, "4ti2"))
  expect_no_warning(quorvex:::warn_if_stuck(250, 10000))
  expect_no_warning(quorvex:::warn_if_stuck(5, 20))
})

test_that("a model sampled directly builds no Markov basis", {
  # the basic moves of a 40 x 40 table would take about 4 GB
  x <- matrix(1:1600 %% 3, 40, 40)
  expect_null(quorvex:::resolve_model(x, walk = FALSE)$moves)
  expect_false(is.null(quorvex:::resolve_model(matrix(1:4, 2), walk = FALSE, moves = c(1, -1, -1, 1))$moves))
  set.seed(1)
  res <- exact_gof_test(x, B = 50)
  expect_identical(res$sampler, "direct")
  expect_null(res$walks)
})
