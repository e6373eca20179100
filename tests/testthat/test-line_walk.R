# The line walk: the native routine against its plain R twin, its
# refusals, the exact law of a one-line fiber, lattice bases and the
# exact test's choice of basis and kernel.

no3 <- list(c(1, 2), c(1, 3), c(2, 3))
swap8 <- matrix(c(1L, -1L, -1L, 1L, -1L, 1L, 1L, -1L), 8)

test_that("the native line walk draws what its plain R twin draws", {
  lat333 <- quorvex:::lattice_moves(c(3, 3, 3), no3)
  set.seed(11)
  x333 <- as.integer(rpois(27, 3))
  big <- as.integer(c(325000, 325010, 324990, 325003, 324000, 326000, 325500, 324500))
  cases <- list(
    small = list(x = c(3L, 1L, 4L, 1L, 5L, 9L, 2L, 6L), moves = swap8, iter = 30L, thin = 3L),
    # sums of many moves with large coefficients take the log-weights
    lattice = list(x = x333, moves = lat333, iter = 30L, thin = 4L),
    large_total = list(x = big, moves = swap8, iter = 8L, thin = 2L),
    # one-signed moves: the line is bounded by the int range on one side
    one_sign = list(x = c(0L, 2L), moves = matrix(c(1L, 0L, 0L, 2L), 2), iter = 10L, thin = 2L)
  )
  for (name in names(cases)) for (combine in 0:1) for (heat in 0:1) {
    a <- cases[[name]]
    set.seed(3)
    got <- quorvex:::.line_walk(a$x, a$moves, a$iter, a$thin, combine, heat)
    set.seed(3)
    want <- line_walk_ref(a$x, a$moves, a$iter, a$thin, combine, heat)
    expect_identical(got, want, label = sprintf("%s, combine %d, heat %d", name, combine, heat))
  }
})

test_that("the line walk keeps the margins and leaves no negative cell", {
  set.seed(4)
  x <- array(as.integer(rpois(27, 1)), c(3, 3, 3))
  A <- config_matrix(x, no3)
  r <- quorvex:::.line_walk(as.vector(x), quorvex:::lattice_basis(c(3, 3, 3), no3), 200L, 3L, 1L, 1L)
  expect_true(all(A %*% r$steps == as.vector(A %*% as.vector(x))))
  expect_true(all(r$steps >= 0))
  expect_gt(length(unique(as.data.frame(t(r$steps)))), 1)
})

test_that("the line walk refuses arguments it cannot walk", {
  x <- c(3L, 1L, 4L, 1L, 5L, 9L, 2L, 6L)
  cases <- list(
    list(quote(quorvex:::.line_walk(x, swap8, 2L, 2L, 2L, 1L)), "'combine' must be 0 or 1, but is 2"),
    list(quote(quorvex:::.line_walk(x, swap8, 2L, 2L, 0L, NA)), "'heat' must be 0 or 1, but is NA"),
    list(quote(quorvex:::.line_walk(replace(x, 2, -1L), swap8, 2L, 2L, 0L, 1L)),
         "'current' must hold counts >= 0, but cell 2 is -1"),
    list(quote(quorvex:::.line_walk(replace(x, 3, NA), swap8, 2L, 2L, 0L, 1L)),
         "'current' must hold counts >= 0, but cell 3 is missing"),
    list(quote(quorvex:::.line_walk(x, swap8[-1, , drop = FALSE], 2L, 2L, 0L, 1L)),
         "'moves' has 7 rows but 'current' has 8 cells"),
    list(quote(quorvex:::.line_walk(x, replace(swap8, 5, NA), 2L, 2L, 0L, 1L)),
         "'moves' has a missing entry in row 5 of column 1"),
    list(quote(quorvex:::.line_walk(x, swap8[, 0], 2L, 2L, 0L, 1L)),
         "'moves' has no columns but the walk makes 4 proposals"),
    list(quote(quorvex:::.line_walk(x, swap8, -1L, 2L, 0L, 1L)), "'iter' must not be negative"),
    list(quote(quorvex:::.line_walk(x, swap8, 65536L, 65536L, 0L, 1L)), "proposals: more than")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # nothing to walk is no error
  expect_identical(quorvex:::.line_walk(integer(0), matrix(0L, 0, 0), 0L, 0L, 1L, 1L),
                   list(steps = matrix(0L, 0, 0), moved = 0))
})

test_that("heat-bath and Metropolis steps on a one-line fiber follow its exact law", {
  # a 2 x 2 x 2 table under no three-way interaction: its fiber is one line
  x <- c(3L, 5L, 2L, 4L, 6L, 1L, 3L, 2L)
  law <- line_law(x, as.vector(swap8))
  for (heat in 1:0) {
    set.seed(21)
    r <- quorvex:::.line_walk(x, swap8, 20000L, if (heat) 1L else 3L, 0L, heat)
    cs <- (r$steps[1, ] - x[1]) / swap8[1, 1]
    counts <- table(factor(cs, levels = law$c))
    # heat-bath draws on a one-line fiber are independent; the Metropolis
    # walk's are not, so its test uses a looser bound
    p <- suppressWarnings(chisq.test(counts, p = law$p)$p.value)
    expect_gt(p, if (heat) 1e-3 else 1e-6)
  }
  # a total of 2.6e6: a line of some 650000 tables, drawn in one step each;
  # the law binned into twenty bins of equal probability
  big <- as.integer(c(325000, 325010, 324990, 325003, 324000, 326000, 325500, 324500))
  law <- line_law(big, as.vector(swap8))
  edges <- law$c[findInterval(seq(0, 1, length.out = 21)[2:20], cumsum(law$p)) + 1]
  set.seed(22)
  r <- quorvex:::.line_walk(big, swap8, 4000L, 1L, 0L, 1L)
  bins <- table(factor(findInterval(r$steps[1, ] - big[1], edges, left.open = TRUE), levels = 0:19))
  probs <- diff(c(0, cumsum(law$p)[match(edges, law$c)], 1))
  expect_gt(chisq.test(as.vector(bins), p = probs)$p.value, 1e-3)
})

test_that("lattice bases keep the margins and span the lattice of the model", {
  models <- list(
    list(d = c(3, 3, 4), margins = no3),
    # one basic move: a single choice of levels
    list(d = c(2, 2, 2), margins = no3),
    list(d = c(2, 3, 2, 3), margins = utils::combn(4, 2, simplify = FALSE)),
    list(d = c(2, 3, 4), margins = list(c(1, 2))),
    list(d = c(3, 4), margins = list(1, 2))
  )
  for (m in models) {
    A <- quorvex:::build_config(list(dim = m$d), m$margins)
    basis <- quorvex:::lattice_basis(m$d, m$margins)
    basic <- quorvex:::basic_lattice_moves(m$d, m$margins)
    df <- quorvex:::model_df(m$d, m$margins)
    expect_identical(ncol(basis), as.integer(df))
    for (b in list(basis, basic)) {
      expect_true(all(A %*% b == 0))
      expect_identical(qr(b)$rank, as.integer(df))
    }
    # the basic moves are integer combinations of the basis
    co <- qr.solve(basis, basic)
    expect_lt(max(abs(co - round(co))), 1e-8)
  }
})

test_that("the lattice basis is the lattice 4ti2's zbasis finds", {
  skip_if(!nzchar(Sys.which("4ti2-zbasis")), "4ti2-zbasis is not installed")
  d <- c(3, 3, 4)
  A <- unname(quorvex:::build_config(list(dim = d), no3))
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- file.path(dir, "m")
  writeLines(c(paste(dim(A), collapse = " "), apply(A, 1, paste, collapse = " ")), paste0(f, ".mat"))
  system2("4ti2-zbasis", c("-q", f), stdout = FALSE, stderr = FALSE)
  v <- scan(paste0(f, ".lat"), quiet = TRUE)
  z <- matrix(v[-(1:2)], v[2])
  basis <- quorvex:::lattice_basis(d, no3)
  for (pair in list(list(basis, z), list(z, basis))) {
    co <- qr.solve(pair[[1]], pair[[2]])
    expect_lt(max(abs(co - round(co))), 1e-8)
  }
})

test_that("'auto' takes a Markov basis at hand and the lattice walk otherwise", {
  hec <- margin.table(HairEyeColor, c(1, 2))
  x444 <- array(rep(c(1, 0, 2, 1), 16), c(4, 4, 4))
  set.seed(1)
  built <- suppressWarnings(exact_gof_test(HairEyeColor, margins = list(c(1, 3), c(2, 3)),
                                           method = "walk", B = 200, thin = 2, burn = 10))
  expect_identical(built[c("kernel", "basis")], list(kernel = "line", basis = "built-in"))
  expect_match(built$method, "heat-bath draws along lines of the 72 moves of a built-in Markov basis",
               fixed = TRUE)
  set.seed(1)
  big <- suppressWarnings(exact_gof_test(x444, margins = no3, B = 200, thin = 2, burn = 10))
  expect_identical(big$basis, "lattice")
  expect_match(big$method, "random integer combinations of 216 lattice moves of the model", fixed = TRUE)
  # moves of the user's own, combined at random with basis = "lattice"
  set.seed(1)
  own <- suppressWarnings(exact_gof_test(x444, margins = no3, B = 200, thin = 2, burn = 10,
                                         moves = quorvex:::lattice_basis(c(4, 4, 4), no3),
                                         basis = "lattice"))
  expect_match(own$method, "random integer combinations of the 27 moves given", fixed = TRUE)
  expect_identical(own$basis, "user")
  # a Markov basis that runs out of time gives way to the lattice walk
  y <- array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2, 3, 1, 2, 2, 1, 0), c(3, 2, 3))
  ns <- asNamespace("quorvex")
  saved <- ns$model_basis
  unlockBinding("model_basis", ns)
  assign("model_basis", function(...)
    stop(structure(class = c("quorvex_timeout_error", "quorvex_error", "error", "condition"),
                   list(message = "out of time", call = NULL))), envir = ns)
  on.exit({
    assign("model_basis", saved, envir = ns)
    lockBinding("model_basis", ns)
  })
  set.seed(1)
  timed <- suppressWarnings(exact_gof_test(y, margins = no3, B = 100, thin = 2, burn = 10,
                                           method = "walk"))
  expect_identical(timed$basis, "lattice")
  expect_error(exact_gof_test(y, margins = no3, B = 100, basis = "markov", method = "walk"),
               "out of time")
})

test_that("the lattice walk and the Markov-basis walk agree with an enumerated fiber", {
  skip_if(!nzchar(Sys.which("4ti2-markov")), "4ti2-markov is not installed")
  x <- array(c(2, 0, 1, 1, 3, 0, 0, 1, 2, 1, 0, 2, 0, 1, 1, 2, 1, 0, 1, 0, 2, 0, 1, 1), c(2, 3, 4))
  fiber <- enumerate_fiber(x, no3)
  e <- loglin(x, no3, fit = TRUE, print = FALSE, eps = 1e-9, iter = 1000)$fit
  exact <- fiber_p_value(x, fiber, as.vector(e), "pearson")
  for (basis in c("lattice", "markov")) for (kernel in c("line", "metropolis")) {
    set.seed(5)
    r <- quiet(exact_gof_test(x, margins = no3, B = 4000, basis = basis, kernel = kernel,
                              method = "walk"))
    expect_lt(abs(r$p.value - exact), 4 * r$std_err + 1e-3)
    expect_identical(r$kernel, kernel)
  }
})

test_that("the line walk's default thin counts the directions its proposals draw from", {
  # a Markov basis: its moves, up to the cells; random combinations of
  # lattice moves: the cells, however few the moves
  y <- array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2), c(2, 2, 3))
  # chains of a model with direct draws start from one and burn nothing
  cases <- list(
    list(args = list(matrix(c(3, 1, 2, 6, 2, 5), 2)), moves = 3, thin = 10L, burn = 0L),
    list(args = list(matrix(1:12, 3)), moves = 18, thin = 24L, burn = 0L),
    list(args = list(y, margins = no3, basis = "lattice"), moves = 3, thin = 24L, burn = 2400L))
  for (k in cases) {
    res <- suppressMessages(muffled(do.call(exact_gof_test, c(k$args, list(B = 8, method = "walk"))),
                                    "quorvex_warning"))
    label <- paste(dim(k$args[[1]]), collapse = " x ")
    expect_identical(ncol(res$moves), as.integer(k$moves), label = label)
    expect_identical(res[c("thin", "burn")], k[c("thin", "burn")], label = label)
  }
})
