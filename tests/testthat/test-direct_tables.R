# direct_tables(): independent tables from the law of independence given
# the margins, drawn natively by Patefield's algorithm or by an urn.

direct_tables <- asNamespace("quorvex")$direct_tables
draws <- c("margins", "urn")

# Every table with row sums r and column sums c, one per column, with its
# probability prod r! prod c! / (N! prod x!).
fiber <- function(r, c) {
  tables <- list(integer(0))
  col_left <- list(c)
  for (i in seq_along(r)) {
    grown <- list()
    lefts <- list()
    for (k in seq_along(tables)) {
      left <- col_left[[k]]
      if (i == length(r)) {
        grown[[length(grown) + 1]] <- c(tables[[k]], left)
        lefts[[length(lefts) + 1]] <- left * 0
        next
      }
      rows <- as.matrix(expand.grid(lapply(left, function(m) 0:m)))
      rows <- rows[rowSums(rows) == r[i], , drop = FALSE]
      for (h in seq_len(nrow(rows))) {
        grown[[length(grown) + 1]] <- c(tables[[k]], rows[h, ])
        lefts[[length(lefts) + 1]] <- left - rows[h, ]
      }
    }
    tables <- grown
    col_left <- lefts
  }
  # rows were appended one after the other: reorder to column-major cells
  m <- vapply(tables, function(v) as.vector(t(matrix(v, length(c)))), numeric(length(r) * length(c)))
  m <- matrix(m, length(r) * length(c))
  logp <- sum(lfactorial(r)) + sum(lfactorial(c)) - lfactorial(sum(r)) -
    colSums(lfactorial(m))
  list(tables = m, p = exp(logp))
}

# The p-value of a chi-squared goodness of fit of the sampled tables to the
# exact law of their fiber.
fiber_fit <- function(sampled, f) {
  keys <- apply(f$tables, 2, paste, collapse = ",")
  seen <- apply(sampled, 2, paste, collapse = ",")
  expect_true(all(seen %in% keys))
  counts <- tabulate(match(seen, keys), length(keys))
  suppressWarnings(stats::chisq.test(counts, p = f$p)$p.value)
}

test_that("the tables keep their margins, and a seed repeats them", {
  for (draw in draws) {
    r <- c(3, 0, 5, 2)
    c <- c(4, 1, 5)
    set.seed(11)
    a <- direct_tables(r, c, 200, draw = draw)
    expect_identical(dim(a), c(12L, 200L))
    expect_type(a, "double")
    for (b in seq_len(ncol(a))) {
      x <- matrix(a[, b], 4)
      expect_identical(rowSums(x), r)
      expect_identical(colSums(x), c)
    }
    set.seed(11)
    expect_identical(direct_tables(r, c, 200, draw = draw), a)
    # the generator moves on, and a call of B tables is B calls of one
    set.seed(11)
    ones <- do.call(cbind, lapply(1:200, function(i) direct_tables(r, c, 1, draw = draw)))
    expect_identical(ones, a)
    expect_false(identical(direct_tables(r, c, 200, draw = draw), a))
  }
})

test_that("the cache of laws changes no table: on, off or as measured", {
  set.seed(5)
  wide <- matrix(rmultinom(1, 1000, rep(1, 100)), 10)
  cases <- list(
    small = list(r = c(3, 0, 5, 2), c = c(4, 1, 5), B = 500),
    # supports wider than the cache keeps
    wide_supports = list(r = c(300, 200), c = c(150, 250, 100), B = 50),
    strata = list(r = cbind(c(2, 4), c(5, 1)), c = cbind(c(3, 3), c(2, 4)), B = 300),
    # many laws met once each: the measured cache gives up within the call
    many_laws = list(r = rowSums(wide), c = colSums(wide), B = 200))
  for (name in names(cases)) {
    k <- cases[[name]]
    draw <- function(cache) {
      set.seed(9)
      list(direct_tables(k$r, k$c, k$B, cache = cache, draw = "margins"), .Random.seed)
    }
    off <- draw(FALSE)
    expect_identical(draw(TRUE), off, label = name)
    expect_identical(draw(NA), off, label = name)
  }
})

test_that("the sampled law is the exact law of small fibers", {
  for (draw in draws) {
    set.seed(20261223)
    for (m in list(list(r = c(3, 4), c = c(2, 3, 2)), list(r = c(2, 3, 3), c = c(3, 2, 3)))) {
      f <- fiber(m$r, m$c)
      expect_equal(sum(f$p), 1)
      p <- fiber_fit(direct_tables(m$r, m$c, 20000, draw = draw), f)
      expect_gt(p, 0.001, label = paste(length(m$r), "x", length(m$c), "fiber"))
    }
  }
})

test_that("a cell and X^2 have the law of r2dtable's tables", {
  for (draw in draws) {
    x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
    r <- rowSums(x)
    c <- colSums(x)
    e <- as.vector(outer(r, c) / sum(x))
    B <- 20000
    set.seed(5)
    ours <- direct_tables(r, c, B, draw = draw)
    theirs <- vapply(stats::r2dtable(B, r, c), as.vector, numeric(16))
    # cell (2, 3) and the statistic, each as a two-sample test of homogeneity
    cell <- rbind(tabulate(ours[10, ] + 1, 20), tabulate(theirs[10, ] + 1, 20))
    cell <- cell[, colSums(cell) > 0]
    expect_gt(suppressWarnings(stats::chisq.test(cell)$p.value), 0.001)
    x2_ours <- gof_stat(ours, e)
    x2_theirs <- gof_stat(theirs, e)
    breaks <- c(-Inf, stats::quantile(c(x2_ours, x2_theirs), seq(0.1, 0.9, 0.1)), Inf)
    bins <- rbind(table(cut(x2_ours, breaks)), table(cut(x2_theirs, breaks)))
    expect_gt(stats::chisq.test(bins)$p.value, 0.001)
    # and the mean table is the expected table
    expect_equal(rowMeans(ours), e, tolerance = 0.02)
  }
})

test_that("strata are drawn independently, each from its own law", {
  for (draw in draws) {
    r <- cbind(c(2, 3), c(4, 1), c(0, 0))
    c <- cbind(c(1, 4), c(3, 2), c(0, 0))
    set.seed(8)
    a <- direct_tables(r, c, 20000, draw = draw)
    expect_identical(dim(a), c(12L, 20000L))
    expect_true(all(a[9:12, ] == 0))
    # cell (1, 1) of a 2 x 2 stratum is hypergeometric
    for (k in 1:2) {
      x11 <- a[4 * (k - 1) + 1, ]
      support <- max(0, c[1, k] - r[2, k]):min(r[1, k], c[1, k])
      p <- stats::dhyper(support, r[1, k], r[2, k], c[1, k])
      counts <- tabulate(x11 - min(support) + 1, length(support))
      expect_gt(suppressWarnings(stats::chisq.test(counts, p = p)$p.value), 0.001, label = k)
    }
    both <- table(a[1, ], a[5, ])
    expect_gt(suppressWarnings(stats::chisq.test(both)$p.value), 0.001)
    # a stratum drawn alone under the same seed is not the same draw: the
    # strata share one stream, in order
    set.seed(8)
    expect_identical(direct_tables(r[, 1], c[, 1], 1, draw = draw), a[1:4, 1, drop = FALSE])
  }
})

test_that("edge cases: zero margins, one row or column, total 0, B = 0", {
  for (draw in draws) {
    set.seed(1)
    cases <- list(
      one_row = list(r = 7, c = c(3, 0, 4), want = c(3, 0, 4)),
      one_column = list(r = c(2, 5), c = 7, want = c(2, 5)),
      total_zero = list(r = c(0, 0), c = c(0, 0, 0), want = rep(0, 6)),
      one_cell = list(r = 9, c = 9, want = 9),
      zero_row = list(r = c(0, 3), c = c(1, 2), want = c(0, 1, 0, 2))
    )
    for (nm in names(cases)) with(cases[[nm]], {
      got <- direct_tables(r, c, 3, draw = draw)
      expect_identical(got, matrix(as.double(want), length(want), 3), label = nm)
    })
    expect_identical(direct_tables(c(2, 2), c(1, 3), 0, draw = draw), matrix(0, 4, 0))
    expect_identical(direct_tables(matrix(0L, 2, 0), matrix(0L, 3, 0), 4, draw = draw), matrix(0, 0, 4))
    # a fixed table draws nothing from the generator
    set.seed(2)
    direct_tables(7, c(3, 0, 4), 5, draw = draw)
    after <- runif(1)
    set.seed(2)
    expect_identical(runif(1), after)
  }
})

test_that("large totals: the law's mean and spread", {
  r <- c(1e6, 2e6)
  c <- c(1.5e6, 1.5e6)
  set.seed(4)
  x11 <- direct_tables(r, c, 2000)[1, ]
  mu <- 1.5e6 / 3
  sd <- sqrt(1.5e6 * (1 / 3) * (2 / 3) * (1.5e6 / (3e6 - 1)))
  expect_lt(abs(mean(x11) - mu), 5 * sd / sqrt(2000))
  expect_equal(stats::sd(x11), sd, tolerance = 0.1)
})

test_that("bad margins are refused in R, naming the argument", {
  refused <- list(
    list(quote(direct_tables(c(1, NA), c(1, 1), 1)), "'row_sums' must not contain NA"),
    list(quote(direct_tables(c(1, 1), c(1.5, 0.5), 1)), "'col_sums' must hold whole counts"),
    list(quote(direct_tables(c(1, -1), c(0, 0), 1)), "'row_sums' must not be negative"),
    list(quote(direct_tables("1", 1, 1)), "'row_sums' must be numeric"),
    list(quote(direct_tables(c(1, 2), c(1, 1), 1)),
         "the row and column sums of stratum 1 must have the same total, not 3 and 2"),
    list(quote(direct_tables(cbind(1, 1), 1, 1)),
         "'row_sums' and 'col_sums' must have one column per stratum each, not 2 and 1"),
    list(quote(direct_tables(1, 1, -1)),
         sprintf("'B' must be one whole number from 0 to %d", .Machine$integer.max)),
    list(quote(direct_tables(c(2e9, 2e9), c(2e9, 2e9), 1)),
         sprintf("the total of every stratum must not exceed %d", .Machine$integer.max))
  )
  for (k in refused) {
    cnd <- condition_of(eval(k[[1]]))
    expect_identical(conditionMessage(cnd), k[[2]], label = deparse(k[[1]]))
  }
  # the native routine checks on its own too
  sample_tables <- asNamespace("quorvex")$.sample_tables
  expect_cpp_error(sample_tables(matrix(c(1L, NA)), matrix(c(1L, 1L)), 1L, -1L),
                   "std::invalid_argument",
                   "'rowSums' must hold counts >= 0; stratum 1, row 2 is missing")
  expect_cpp_error(sample_tables(matrix(1:2), matrix(c(2L, 2L)), 1L, -1L), "std::invalid_argument",
                   "stratum 1: the row sums add up to 3 but the column sums to 4")
})

test_that("a long draw answers an interrupt and leaves the generator sound", {
  # the elapsed-time limit is raised from the same check an interrupt is,
  # and R_ToplevelExec catches it as it would catch an interrupt
  out <- in_child(function() {
    set.seed(1)
    t0 <- Sys.time()
    setTimeLimit(elapsed = 1)
    got <- tryCatch(asNamespace("quorvex")$direct_tables(c(1e9, 1e9), c(1e9, 1e9), 1e6),
                    interrupt = function(i) "interrupted",
                    error = function(e) conditionMessage(e))
    setTimeLimit()
    list(got = got, seconds = as.numeric(Sys.time() - t0, units = "secs"),
         after = runif(1))
  })
  expect_false(inherits(out, "child_died"))
  expect_identical(out$got, "interrupted")
  # the whole draw would take about a minute
  expect_lt(out$seconds, 8)
  expect_true(is.numeric(out$after))
})

test_that("each uniform is inverted exactly, for laws read from the cache and laws formed afresh", {
  # A 2 x 2 table has one free cell, drawn from one uniform: the value is
  # the first in the order mode, mode + 1, mode - 1, mode + 2, ... (the
  # rest of the longer side once the shorter one is used up) at which the
  # running sum of the probabilities reaches the uniform.
  margins <- list(
    middle = list(r = c(5, 7), c = c(4, 8)),
    mode_at_top = list(r = c(9, 1), c = c(9, 1)),
    mode_at_bottom = list(r = c(1, 20), c = c(3, 18)),
    wide_fresh = list(r = c(100, 150), c = c(120, 130))  # more than 64 values
  )
  for (nm in names(margins)) with(margins[[nm]], {
    set.seed(31)
    got <- direct_tables(r, c, 300, draw = "margins")[1, ]
    set.seed(31)
    u <- runif(300)
    want <- vapply(u, invert_hypergeometric, numeric(1), n = r[1], k = c[1], pop = sum(r))
    expect_identical(got, want, label = nm)
  })
})

test_that("sparse strata go to the urn, dense ones to the margins, by the measured total a cell", {
  cases <- list(sparse = list(r = c(3, 2, 4), c = c(2, 2, 3, 2), want = "urn"),
                dense = list(r = c(30, 20, 40), c = c(20, 20, 30, 20), want = "margins"),
                strata = list(r = cbind(c(1, 2), c(30, 40)), c = cbind(c(2, 1), c(35, 35)),
                              want = "margins"))
  for (nm in names(cases)) with(cases[[nm]], {
    set.seed(3)
    chosen <- direct_tables(r, c, 20)
    set.seed(3)
    expect_identical(chosen, direct_tables(r, c, 20, draw = want), label = nm)
  })
  # the urn refuses a total it would need too much memory for
  expect_error(quorvex:::.urn_tables(matrix(c(2^29, 0L)), matrix(c(2^29, 0L)), 1L),
               "too large for the urn")
})

test_that("on an L'Ecuyer-CMRG state the draws run R's own uniforms in place", {
  ns <- asNamespace("quorvex")
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(21)
  wide <- matrix(rmultinom(1, 3000, rgamma(24, 2)), 4)
  # margins, urn (positions past 2^16 take two uniforms), strata, the cache
  cases <- list(
    small = list(r = c(3, 0, 5, 2), c = c(4, 1, 5), B = 300),
    dense = list(r = rowSums(wide), c = colSums(wide), B = 40),
    large = list(r = c(40000, 30000), c = c(50000, 20000), B = 3),
    strata = list(r = cbind(c(2, 4), c(5, 1)), c = cbind(c(3, 3), c(2, 4)), B = 200))
  host <- list(margins = function(r, c, B) ns$.sample_tables(r, c, B, -1L),
               urn = function(r, c, B) ns$.urn_tables(r, c, B))
  for (name in names(cases)) for (draw in draws) {
    k <- cases[[name]]
    r <- ns$check_margins(k$r, "r")
    c <- ns$check_margins(k$c, "c")
    set.seed(4)
    streamed <- direct_tables(r, c, k$B, draw = draw)
    after <- .Random.seed
    set.seed(4)
    # unif_rand() through R's generator, then what R draws next
    want <- host[[draw]](r, c, as.integer(k$B))
    expect_identical(streamed, want, label = paste(name, draw))
    expect_identical(after, .Random.seed, label = paste(name, draw))
    # the state written back is the one R continues from
    next_three <- runif(3)
    assign(".Random.seed", after, envir = globalenv())
    expect_identical(runif(3), next_three, label = paste(name, draw))
  }
  # a state R would reseed is not run in place; the native draw refuses it
  seed <- .Random.seed
  bad <- seed
  bad[2:4] <- 0L
  assign(".Random.seed", bad, envir = globalenv())
  expect_null(ns$stream_state())
  assign(".Random.seed", seed, envir = globalenv())
  expect_identical(ns$stream_state(), seed[-1])
  expect_error(ns$.urn_tables_stream(matrix(1L, 1), matrix(1L, 1), 1L, c(0L, 0L, 0L, 1L, 1L, 1L)),
               "valid L'Ecuyer-CMRG state")
  expect_error(ns$.sample_tables_stream(matrix(1L, 1), matrix(1L, 1), 1L, -1L, 1:5),
               "valid L'Ecuyer-CMRG state")
})

test_that("tables scored as they are drawn give the values and keys of the tables drawn whole", {
  ns <- asNamespace("quorvex")
  set.seed(8)
  dense <- matrix(rmultinom(1, 600, rgamma(20, 2)), 4)
  # a chunk of the native pass holds 2^15 cells: `long` spans several
  cases <- list(
    sparse = list(r = c(3, 2, 4), c = c(2, 2, 3, 2), B = 50),
    dense = list(r = rowSums(dense), c = colSums(dense), B = 30),
    long = list(r = c(6, 5, 9), c = c(4, 4, 6, 6), B = 3000),
    zero_row = list(r = c(0, 7, 3), c = c(5, 5), B = 20),
    strata = list(r = cbind(c(2, 4), c(15, 11)), c = cbind(c(3, 3), c(12, 14)), B = 40))
  statistics <- c("pearson", "likelihood-ratio", "neyman", "cressie-read", "probability")
  kinds <- c("Mersenne-Twister", "L'Ecuyer-CMRG")
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  for (name in names(cases)) for (kind in kinds) for (st in statistics) {
    k <- cases[[name]]
    RNGkind(kind)
    r <- ns$check_margins(k$r, "r")
    c <- ns$check_margins(k$c, "c")
    e <- as.vector(vapply(seq_len(ncol(r)), function(s) outer(r[, s], c[, s]) / sum(r[, s]),
                          numeric(nrow(r) * nrow(c))))
    e[e == 0] <- 0.5  # neyman reads every cell; the others skip cells with no count
    score <- ns$make_score(e, st, 2 / 3)
    weights <- ns$table_key_weights(length(e))
    label <- paste(name, kind, st)
    set.seed(5)
    tables <- ns$draw_tables(r, c, as.integer(k$B))
    want <- list(values = score(tables), keys = crossprod(weights, tables))
    after <- .Random.seed
    set.seed(5)
    got <- ns$draw_scored_tables(list(rows = r, cols = c, how = ns$draw_choice(r, c),
                                      native = attr(score, "native")),
                                 k$B, weights)
    expect_identical(got, want, label = label)
    expect_identical(.Random.seed, after, label = label)
  }
})

test_that("a score the native pass cannot form draws its tables whole", {
  ns <- asNamespace("quorvex")
  e <- c(1.5, 2.5, 3, 1)
  # the modified likelihood ratio is formed in R, and a base measure too
  expect_null(attr(ns$make_score(e, "cressie-read", -1), "native"))
  expect_null(attr(ns$make_score(e, "probability", 0, weights = log(1:4)), "native"))
  expect_false(is.null(attr(ns$make_score(e, "cressie-read", 1e-9), "native")))
  # an expected count of 0 where a table may hold a count is checked in R
  expect_null(attr(ns$make_score(c(e, 0), "pearson", 1), "native"))
  expect_false(is.null(attr(ns$make_score(c(e, 0), "neyman", 1), "native")))
  # a plan of more than one draw, or one that permutes the cells, is scored in R
  x <- array(1:8, c(2, 2, 2))
  score <- ns$make_score(as.double(x), "pearson", 1)
  chain <- ns$resolve_model(x, margins = list(c(1, 2), c(2, 3)), need_moves = FALSE)
  sums <- ns$direct_sums(chain$x, chain$direct)
  expect_null(ns$scored_draw(chain, sums, score))
  two <- ns$resolve_model(matrix(1:6, 2), need_moves = FALSE)
  expect_false(is.null(ns$scored_draw(two, ns$direct_sums(two$x, two$direct), score)))
  expect_error(ns$.draw_scored(matrix(2L), matrix(2L), 1L, 0L, 0L, integer(), 1, 0L, 1,
                               matrix(0, 2, 2)), "'keyWeights' must have one row per cell")
})

test_that("R's Mersenne-Twister run in place gives R's own uniforms and leaves R's state", {
  ns <- asNamespace("quorvex")
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  RNGkind("Mersenne-Twister")
  r <- ns$check_margins(c(6, 5, 9), "r")
  c <- ns$check_margins(c(4, 4, 6, 6), "c")
  e <- as.vector(outer(r[, 1], c[, 1]) / 20)
  weights <- ns$table_key_weights(12)
  plain <- function(urn, B) {
    tables <- if (urn) ns$.urn_tables(r, c, B) else ns$.sample_tables(r, c, B, -1L)
    list(ns$.table_stats(tables, e, 0L, 1)[[1]], crossprod(weights, tables))
  }
  # a fresh seed (position 624: the words are refilled first), a position
  # within the words, one uniform before the end, and draws long enough
  # to refill them several times
  starts <- list(seeded = 0L, within = 100L, last = 623L)
  for (name in names(starts)) for (urn in 0:1) for (B in c(1L, 700L)) {
    label <- paste(name, urn, B)
    set.seed(17)
    if (starts[[name]] > 0) runif(starts[[name]])
    state <- ns$twister_state()
    expect_identical(state, .Random.seed[-1L], label = label)
    want <- plain(urn, B)
    after <- .Random.seed
    out <- ns$.draw_scored(r, c, B, -1L, urn, state, e, 0L, 1, weights)
    expect_identical(list(out[[1]], out[[3]]), want, label = label)
    expect_identical(out[[4]], after[-1L], label = label)
  }
  # the default call continues R's stream exactly where R would
  x <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4)
  set.seed(3)
  via <- exact_gof_test(x, B = 300)$sampled
  next_draw <- runif(2)
  set.seed(3)
  want <- ns$make_score(as.vector(outer(rowSums(x), colSums(x)) / sum(x)), "pearson", 1)(
    ns$draw_tables(matrix(as.integer(rowSums(x))), matrix(as.integer(colSums(x))), 300L))
  expect_identical(as.vector(via), want)
  expect_identical(runif(2), next_draw)
  # states R would not leave as they are go to R's own generator
  set.seed(4)
  seed <- .Random.seed
  for (bad in list(replace(seed, 2, 0L), replace(seed, 2, 625L), replace(seed, 3, NA_integer_),
                   c(seed[1:2], integer(624)))) {
    assign(".Random.seed", bad, envir = globalenv())
    expect_null(ns$twister_state())
  }
  assign(".Random.seed", seed, envir = globalenv())
  expect_error(ns$.draw_scored(r, c, 1L, -1L, 0L, c(0L, seed[-(1:2)]), e, 0L, 1, weights),
               "Mersenne-Twister state R leaves")
  RNGkind("Knuth-TAOCP-2002")
  expect_null(ns$twister_state())
})
