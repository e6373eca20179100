# Structural zeros and models given by a design matrix: the constructors,
# the fitted counts, the degrees of freedom, the moves and the sampled
# tables, and p-values against full enumeration of small fibers.

sq <- matrix(c(10, 4, 2, 6, 12, 3, 1, 5, 9), 3)

# Every 3 x 3 table with the symmetric sums of `x` (and its diagonal), one
# per column: each off-diagonal pair splits its sum in every way.
symmetry_fiber <- function(x) {
  pairs <- which(upper.tri(x), arr.ind = TRUE)
  sums <- x[pairs] + x[pairs[, 2:1]]
  grid <- as.matrix(expand.grid(lapply(sums, function(s) 0:s)))
  apply(grid, 1, function(a) {
    t <- diag(diag(x))
    t[pairs] <- a
    t[pairs[, 2:1]] <- sums - a
    as.vector(t)
  })
}

test_that("the designs of square tables have their fitted counts and degrees of freedom", {
  resolve <- function(...) quiet(quorvex:::resolve_model(...))
  sym <- resolve(sq, design = symmetry(sq))
  expect_equal(sym$expected, as.vector((sq + t(sq)) / 2), tolerance = 1e-12)
  expect_identical(sym$df, 3)
  expect_identical(sym$label, "symmetry")
  expect_null(sym$direct)
  expect_identical(sym$design, symmetry(sq))
  # symmetry splits the cells into pairs: one move per pair, built in
  expect_identical(sym$basis_source, "built-in")
  expect_true(same_moves(sym$moves, cbind(c(0, 1, 0, -1, 0, 0, 0, 0, 0), c(0, 0, 1, 0, 0, 0, -1, 0, 0),
                                          c(0, 0, 0, 0, 0, 1, 0, -1, 0))))
  # quasi-symmetry is the Poisson model of symmetric pairs plus rows and columns
  qs <- resolve(sq, design = quasi_symmetry(sq))
  d <- data.frame(y = as.vector(sq), r = factor(row(sq)), c = factor(col(sq)),
                  s = factor(paste(pmin(row(sq), col(sq)), pmax(row(sq), col(sq)))))
  ref <- stats::glm(y ~ r + c + s, family = stats::poisson(), data = d,
                    control = stats::glm.control(epsilon = 1e-12))
  expect_equal(qs$expected, unname(fitted(ref)), tolerance = 1e-9)
  expect_identical(qs$df, 1)
  expect_identical(qs$label, "quasi-symmetry")
  # sizes: I(I-1)/2 and (I-1)(I-2)/2, quasi-independence (I-1)^2 - I
  x5 <- matrix(c(5:29), 5)
  expect_identical(resolve(x5, design = symmetry(x5))$df, 10)
  expect_identical(resolve(x5, design = quasi_symmetry(x5))$df, 6)
  qi <- resolve(occupationalStatus, design = quasi_independence(occupationalStatus))
  expect_identical(qi$df, 41)
  expect_equal(diag(matrix(qi$expected, 8)), unname(diag(occupationalStatus)), tolerance = 1e-9)
  expect_identical(qi$label, "quasi-independence")
  # every move keeps the statistics of its design
  for (m in list(sym, qs, qi)) expect_true(all(m$design %*% m$moves == 0))
  expect_identical(dimnames(symmetry(occupationalStatus))[[2]], quorvex:::cell_names(occupationalStatus))
  expect_identical(rownames(symmetry(2)), c("{1, 1}", "{1, 2}", "{2, 2}"))
})

test_that("the designs of large square tables are built sparse, and refused before they are made dense", {
  skip_if_not_installed("Matrix")
  # symmetry of 200 x 200: 20,100 rows of 40,000 cells, 3.2 GB dense
  sym <- symmetry(200)
  expect_s4_class(sym, "dgCMatrix")
  expect_identical(dim(sym), c(20100L, 40000L))
  expect_identical(attr(sym, "model"), "symmetry")
  # each cell counted once, by the row of its pair
  expect_identical(Matrix::colSums(sym), rep(1, 40000))
  expect_identical(Matrix::rowSums(sym)[c("{1, 1}", "{1, 2}", "{200, 200}")],
                   c("{1, 1}" = 1, "{1, 2}" = 2, "{200, 200}" = 1))
  for (f in list(quasi_symmetry, quasi_independence))
    expect_s4_class(f(200), "dgCMatrix")
  x <- matrix(rpois(40000, 3), 200)
  cnd <- condition_of(exact_gof_test(x, design = sym))
  expect_s3_class(cnd, "quorvex_basis_size_error")
  expect_match(conditionMessage(cnd), paste0(
    "'design' has 20100 rows and 40000 columns: the model's fit and its moves work on it as a ",
    "dense matrix of 3.2 GB, more than options\\(quorvex.basis_limit\\) allows \\(2.1 GB\\)"))
  # a sparse design within the limit is the dense one
  set.seed(1)
  dense <- exact_gof_test(sq, design = symmetry(sq), method = "exact")
  set.seed(1)
  sparse <- exact_gof_test(sq, design = Matrix::Matrix(symmetry(sq), sparse = TRUE), method = "exact")
  expect_identical(sparse$p.value, dense$p.value)
  expect_identical(sparse$statistic, dense$statistic)
})

test_that("a hierarchical model given by its design is the model given by its margins", {
  skip_if_no_markov()
  margins <- list(c(1, 2), c(1, 3), c(2, 3))
  by_margins <- quiet(quorvex:::resolve_model(UCBAdmissions, margins = margins))
  by_design <- quiet(quorvex:::resolve_model(UCBAdmissions, design = config_matrix(UCBAdmissions, margins)))
  expect_equal(by_design$expected, by_margins$expected, tolerance = 1e-8)
  expect_identical(by_design$df, by_margins$df)
  expect_true(same_moves(by_design$moves, by_margins$moves))
  # the same moves and seed: the same walk
  y <- array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2), c(2, 2, 3))
  moves <- quiet(markov_basis(y, margins))
  run <- function(...) {
    set.seed(6)
    suppressWarnings(exact_gof_test(y, moves = moves, B = 400, method = "walk", ...),
                     classes = "quorvex_mixing_warning")
  }
  a <- run(margins = margins)
  b <- run(design = config_matrix(y, margins))
  expect_gt(a$p.value, 0.01)
  expect_identical(a$p.value, b$p.value)
  expect_equal(a$sampled, b$sampled, tolerance = 1e-6)
  expect_identical(a$asymptotic[["df"]], b$asymptotic[["df"]])
})

test_that("structural zeros are given in any shape and leave the fit, the df and the moves", {
  y <- matrix(c(0, 3, 4, 1, 2, 0, 5, 1, 6, 1, 0, 2, 1, 4, 3, 0), 4)
  z <- diag(4) == 1
  forms <- list(logical = z, numbers = which(z), indices = which(z, arr.ind = TRUE),
                start = 1 - diag(4), start_scaled = 2 * (1 - diag(4)))
  ref <- NULL
  for (nm in names(forms)) {
    arg <- if (startsWith(nm, "start")) list(start = forms[[nm]]) else list(zeros = forms[[nm]])
    m <- quiet(do.call(quorvex:::resolve_model, c(list(y), arg)))
    expect_identical(m$zeros, as.vector(z), label = nm)
    if (is.null(ref)) ref <- m
    expect_identical(m$expected, ref$expected, label = nm)
  }
  # quasi-independence: loglin with the zeros as its start; df (I-1)^2 - I
  st <- 1 - diag(4)
  expect_equal(ref$expected, as.vector(loglin(y, list(1, 2), start = st, fit = TRUE, print = FALSE,
                                               eps = 1e-10, iter = 1000)$fit), tolerance = 1e-8)
  expect_identical(ref$df, 5)
  expect_identical(ref$label, "quasi-independence with 4 structural zeros")
  expect_true(all(ref$moves[as.vector(z), ] == 0))
  expect_true(all(config_matrix(y, list(1, 2)) %*% ref$moves == 0))
  expect_identical(ref$basis_source, "4ti2")
  # the design of quasi-independence is the same model where the diagonal is empty
  by_design <- quorvex:::resolve_model(y, design = quasi_independence(y))
  expect_equal(by_design$expected, ref$expected, tolerance = 1e-8)
  expect_identical(by_design$df, ref$df)

  # zeros that take out whole levels leave a full table of fewer levels,
  # with its built-in basis and the fit and df of that table
  x <- array(c(3, 0, 2, 4, 0, 1, 5, 0, 2, 2, 0, 3), c(3, 2, 2),
             dimnames = list(A = c("a", "b", "c"), B = c("u", "v"), C = c("p", "q")))
  zx <- array(FALSE, dim(x))
  zx[2, , ] <- TRUE
  m <- quorvex:::resolve_model(x, margins = list(c(1, 3), c(2, 3)), zeros = zx)
  sub <- quorvex:::resolve_model(x[-2, , ], margins = list(c(1, 3), c(2, 3)))
  expect_identical(m$basis_source, "built-in")
  expect_equal(m$expected[!zx], sub$expected, tolerance = 1e-8)
  expect_identical(m$df, sub$df)
  expect_identical(unname(m$moves[!zx, ]), unname(sub$moves))
  expect_identical(m$label, "conditional independence [A C][B C] with 4 structural zeros")
})

test_that("the walk keeps structural zeros and the design's statistics, and its p-value is exact", {
  skip_if_no_markov()
  # quasi-independence on a 4 x 4 table with an empty diagonal
  y <- matrix(c(0, 3, 1, 1, 2, 0, 2, 1, 1, 1, 0, 3, 0, 2, 1, 0), 4)
  z <- diag(4) == 1
  set.seed(7)
  res <- exact_gof_test(y, zeros = z, B = 2000, keep_tables = TRUE, method = "walk")
  tables <- do.call(cbind, lapply(res$walks, `[[`, "tables"))
  expect_true(all(tables[as.vector(z), ] == 0))
  A <- config_matrix(y, list(1, 2))
  expect_true(all(A %*% tables == as.vector(A %*% as.vector(y))))
  fiber <- enumerate_fiber(y, list(1, 2))
  fiber <- fiber[, colSums(fiber[as.vector(z), , drop = FALSE]) == 0, drop = FALSE]
  exact <- fiber_p_value(y, fiber, res$expected, "pearson")
  expect_lte(abs(res$p.value - exact), 4 * res$std_err + 0.002)

  # symmetry of a 3 x 3 table, by its design
  set.seed(8)
  res <- exact_gof_test(sq, design = symmetry(sq), statistic = "likelihood-ratio", B = 2000,
                        method = "walk")
  tables <- do.call(cbind, lapply(res$walks, `[[`, "tables"))
  S <- symmetry(sq)
  expect_true(all(S %*% tables == as.vector(S %*% as.vector(sq))))
  exact <- fiber_p_value(sq, symmetry_fiber(sq), as.vector(res$expected), "likelihood-ratio")
  expect_lte(abs(res$p.value - exact), 4 * res$std_err + 0.002)
  expect_identical(res$asymptotic[["df"]], 3)
})

test_that("the degrees of freedom count only the cells the model can fill", {
  resolve <- function(...) quiet(quorvex:::resolve_model(..., walk = FALSE))
  unused <- table(factor(c("a", "b", "a", "b", "a"), levels = c("a", "b", "c")),
                  c(1, 1, 2, 2, 2))
  sym0 <- matrix(c(4, 2, 0, 3, 5, 1, 0, 2, 6), 3)
  cases <- list(
    list(x = matrix(c(3, 0, 2, 1, 0, 4, 5, 0, 1), 3), df = 2),   # an empty row
    list(x = crimtab, df = 703),                                 # empty rows and columns
    list(x = unused, df = 1),                                    # an unused level
    # an empty margin cell inside the table: [A B] at (1, 1) is empty, so
    # its 2 cells and 1 parameter of the [A B] term go
    list(x = array(c(0, 2, 3, 4, 0, 1, 2, 5), c(2, 2, 2)), margins = list(c(1, 2), 3), df = 2),
    # symmetry with an empty pair: its 2 cells and their statistic go
    list(x = sym0, design = symmetry(sym0), df = 2),
    # ... and the same pair declared structural zeros
    list(x = sym0, design = symmetry(sym0), zeros = c(3, 7), df = 2)
  )
  for (case in cases) {
    m <- do.call(resolve, c(list(case$x), case[intersect(names(case), c("margins", "design", "zeros"))]))
    expect_identical(m$df, case$df)
  }
  # quasi-symmetry of a 3 x 3 table has one move, through the pair {1, 3}:
  # with that pair empty no other table has the statistics
  expect_r_error(resolve(sym0, design = quasi_symmetry(sym0), zeros = c(3, 7)),
                 paste("the model quasi-symmetry with 2 structural zeros fixes every cell of 'x':",
                       "no other table has its sufficient statistics, so there is nothing to test"))
  set.seed(9)
  res <- exact_gof_test(matrix(c(3, 0, 2, 1, 0, 4, 5, 0, 1), 3), B = 200)
  expect_equal(res$asymptotic[["p.value"]], pchisq(unname(res$statistic), 2, lower.tail = FALSE))
})

test_that("bad designs and zeros are refused, naming the argument", {
  x <- matrix(c(3, 1, 2, 4, 0, 5, 2, 2, 1), 3)
  z <- diag(3) == 1
  refused <- list(
    list(quote(exact_gof_test(x, design = -symmetry(x))), "'design' must hold whole, non-negative numbers"),
    list(quote(exact_gof_test(x, design = symmetry(x) / 2)), "'design' must hold whole, non-negative numbers"),
    list(quote(exact_gof_test(x, design = symmetry(x)[, -1])),
         "'design' must have one column per cell of 'x' (9), not 8"),
    list(quote(exact_gof_test(x, design = 1:9)),
         "'design' must be a numeric matrix with one row per sufficient statistic and one column per cell of 'x'"),
    list(quote(exact_gof_test(x, design = symmetry(x), margins = list(1, 2))),
         "give the model either by 'design' or by 'margins', not both"),
    list(quote(exact_gof_test(x, zeros = diag(4) == 1)), "'zeros' must have the shape of 'x' (3 x 3), not 4 x 4"),
    list(quote(exact_gof_test(x, zeros = c(TRUE, NA))), "'zeros' must not contain NA"),
    list(quote(exact_gof_test(x, zeros = 10)), "'zeros' as numbers must be cell numbers of 'x', from 1 to 9"),
    list(quote(exact_gof_test(x, zeros = "a")),
         paste0("'zeros' must be a logical array of the shape of 'x' (TRUE at the structural zeros), ",
                "cell numbers, or a matrix of cell indices with one column per dimension of 'x'")),
    list(quote(exact_gof_test(x, zeros = z, start = 1 - diag(3))),
         "give the structural zeros either by 'zeros' or by 'start', not both"),
    list(quote(exact_gof_test(x, start = -matrix(1:9, 3))), "'start' must not be negative"),
    list(quote(exact_gof_test(x, zeros = 1)),
         paste0("cell (1, 1) of 'x' is marked as a structural zero, but holds 3 counts: a structural zero ",
                "cannot hold counts (to leave out cells that hold counts, fit them exactly by a design ",
                "with one row per such cell, as quasi_independence() does for the diagonal)")),
    list(quote(exact_gof_test(x, zeros = matrix(TRUE, 3, 3))),
         "'zeros' marks every cell of 'x' as a structural zero"),
    list(quote(symmetry(matrix(1:6, 2))), "'x' must be a square two-way table, not one of dimensions 2 x 3"),
    list(quote(exact_gof_test(x, expected = rep(1, 9), moves = cbind(c(1, -1, rep(0, 7))), zeros = 5)),
         "structural zeros need a model: name it by 'margins', a formula or 'design'")
  )
  for (r in refused) expect_r_error(eval(r[[1]]), r[[2]], label = deparse(r[[1]]))
  expect_r_error(quorvex:::resolve_model(HairEyeColor, margins = list(1, 2), zeros = 1),
                 paste0("cell Hair = Black, Eye = Brown, Sex = Male of 'x' is marked as a structural zero, ",
                        "but holds 32 counts: a structural zero cannot hold counts (to leave out cells that ",
                        "hold counts, fit them exactly by a design with one row per such cell, as ",
                        "quasi_independence() does for the diagonal)"))
  # moves of the user must keep the design and the zeros
  y <- matrix(c(0, 3, 4, 2, 0, 5, 6, 1, 0), 3)
  expect_r_error(quorvex:::resolve_model(y, zeros = diag(3) == 1, moves = cbind(c(1, -1, 0, -1, 1, 0, 0, 0, 0))),
                 "move 1 of 'moves' changes a structural zero of 'x'")
  # a move that touches one structural zero is refused as one that touches
  # two; the move named is the first that touches any
  clear <- c(0, 1, -1, -1, 0, 1, 1, -1, 0)   # no diagonal cell
  one <- c(0, 0, 0, 1, -1, 0, -1, 1, 0)      # cell (2, 2) alone
  for (moves in list(cbind(one), cbind(clear, one), cbind(one, clear)))
    expect_r_error(quorvex:::resolve_model(y, zeros = diag(3) == 1, moves = moves),
                   sprintf("move %d of 'moves' changes a structural zero of 'x'",
                           match("one", colnames(moves))))
  expect_identical(unname(quorvex:::resolve_model(y, zeros = diag(3) == 1, moves = cbind(clear))$moves),
                   matrix(as.integer(clear)))
  expect_r_error(quorvex:::resolve_model(sq, design = symmetry(sq), moves = cbind(c(0, 1, 0, 0, 0, -1, 0, 0, 0))),
                 "move 1 of 'moves' does not keep the sufficient statistics of 'design': it changes row {1, 2} by +1")
  expect_r_error(quorvex:::resolve_model(y, zeros = diag(3) == 1, expected = rep(1, 9)),
                 "'expected' must be 0 at the structural zeros of 'x'")
})

test_that("structural zeros and designs are enumerated exactly by the exact method", {
  # quasi-independence with an empty diagonal: the fiber of independence
  # with those cells at 0
  y <- matrix(c(0, 3, 1, 1, 2, 0, 2, 1, 1, 1, 0, 3, 0, 2, 1, 0), 4)
  z <- diag(4) == 1
  res <- exact_gof_test(y, zeros = z)
  fiber <- enumerate_fiber(y, list(1, 2))
  fiber <- fiber[, colSums(fiber[as.vector(z), , drop = FALSE]) == 0, drop = FALSE]
  expect_identical(res[c("sampler", "tables")], list(sampler = "exact", tables = as.double(ncol(fiber))))
  expect_equal(res$p.value, fiber_p_value(y, fiber, res$expected, "pearson"), tolerance = 1e-12)
  # symmetry of a 3 x 3 table, by its design
  res <- exact_gof_test(sq, design = symmetry(sq), statistic = "likelihood-ratio", method = "exact")
  fiber <- symmetry_fiber(sq)
  expect_identical(res$tables, as.double(ncol(fiber)))
  expect_equal(res$p.value, fiber_p_value(sq, fiber, as.vector(res$expected), "likelihood-ratio"),
               tolerance = 1e-12)
})

test_that("enumeration asks no program for moves it does not walk along", {
  # without 4ti2 on the PATH a walk on these models cannot have its moves;
  # the exact method needs none
  withr::local_envvar(PATH = "")
  withr::local_options(quorvex.markov = NULL)
  y <- matrix(c(0, 3, 1, 1, 2, 0, 2, 1, 1, 1, 0, 3, 0, 2, 1, 0), 4)
  z <- diag(4) == 1
  expect_error(exact_gof_test(y, zeros = z, method = "walk", B = 10), "4ti2's markov program.*was not found",
               class = "quorvex_error")
  fiber <- enumerate_fiber(y, list(1, 2))
  fiber <- fiber[, colSums(fiber[as.vector(z), , drop = FALSE]) == 0, drop = FALSE]
  for (method in c("exact", "auto")) {
    res <- exact_gof_test(y, zeros = z, method = method)
    expect_identical(res$n_tables, as.double(ncol(fiber)), label = method)
    expect_equal(res$p.value, fiber_p_value(y, fiber, res$expected, "pearson"), tolerance = 1e-12)
  }
  # quasi-symmetry by its design: the tables of independence that keep the
  # symmetric sums
  A <- quasi_symmetry(sq)
  res <- exact_gof_test(sq, design = A, method = "exact")
  fiber <- enumerate_fiber(sq, list(1, 2))
  fiber <- fiber[, colSums(abs(A %*% fiber - as.vector(A %*% as.vector(sq)))) == 0, drop = FALSE]
  expect_identical(res$n_tables, as.double(ncol(fiber)))
  expect_equal(res$p.value, fiber_p_value(sq, fiber, as.vector(res$expected), "pearson"),
               tolerance = 1e-12)
})
