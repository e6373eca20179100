# The Metropolis walk: its edge cases, the plain reference walk bit for bit,
# and the limits it refuses.

walk <- quorvex:::.metropolis

# Host functions that return fixed draws, for cases that need a given
# uniform or move number.
uniforms_of <- function(u) {
  force(u)
  function(n) rep_len(u, n)
}
numbers_of <- function(k) {
  k <- as.integer(k)
  function(m, n, replace) rep_len(k, n)
}

swap <- cbind(c(1L, -1L), c(-1L, 1L))
two_pairs <- cbind(c(1L, -1L, 0L, 0L), c(0L, 0L, 1L, -1L))

edge_cases <- list(
  iter_zero = list(
    current = c(2L, 1L), moves = swap, iter = 0L, thin = 3L,
    steps = matrix(integer(), 2, 0), acceptProb = 0),
  thin_zero = list(
    current = c(2L, 1L), moves = swap, iter = 3L, thin = 0L,
    steps = matrix(c(2L, 1L), 2, 3), acceptProb = 0),
  no_columns_no_proposals = list(
    current = c(2L, 1L), moves = matrix(0L, 2, 0), iter = 2L, thin = 0L,
    steps = matrix(c(2L, 1L), 2, 2), acceptProb = 0),
  all_refused = list(
    current = c(0L, 0L), moves = swap, iter = 4L, thin = 2L,
    steps = matrix(0L, 2, 4), acceptProb = 0),
  # Refused even when a user's runif() returns a uniform below 0.
  refused_below_zero = list(
    current = c(0L, 3L), moves = cbind(c(-1L, 1L)), iter = 2L, thin = 1L,
    host = list(runif = uniforms_of(-0.5)),
    steps = matrix(c(0L, 3L), 2, 2), acceptProb = 0),
  all_zero_move = list(
    current = c(2L, 5L), moves = cbind(c(0L, 0L)), iter = 3L, thin = 2L,
    steps = matrix(c(2L, 5L), 2, 3), acceptProb = Reduce(`+`, rep(1 / 6, 6), 0)),
  # (1, 1) -> (2, 0): alpha = 1! 1! / 2! 0! = 1/2, accepted only below it.
  half_accepted = list(
    current = c(1L, 1L), moves = cbind(c(1L, -1L)), iter = 1L, thin = 1L,
    host = list(runif = uniforms_of(0.5 - 2^-54)),
    steps = matrix(c(2L, 0L), 2, 1), acceptProb = 0.5),
  half_tie_refused = list(
    current = c(1L, 1L), moves = cbind(c(1L, -1L)), iter = 1L, thin = 1L,
    host = list(runif = uniforms_of(0.5)),
    steps = matrix(c(1L, 1L), 2, 1), acceptProb = 0.5),
  # (2, 0) -> (1, 1): the ratio is 2, alpha is clamped to 1.
  ratio_two = list(
    current = c(2L, 0L), moves = cbind(c(-1L, 1L)), iter = 1L, thin = 1L,
    steps = matrix(c(1L, 1L), 2, 1), acceptProb = 1),
  # Ten proposals of alpha 1 on the empty table: ten quotients 1/10 add up
  # to the largest double below 1.
  empty_table_stored_once = list(
    current = integer(), moves = matrix(integer(), 0, 1), iter = 1L, thin = 10L,
    steps = matrix(integer(), 0, 1), acceptProb = 1 - 2^-53),
  empty_table_stored_each = list(
    current = integer(), moves = matrix(integer(), 0, 3), iter = 10L, thin = 1L,
    steps = matrix(integer(), 0, 10), acceptProb = 1 - 2^-53),
  # Rows from n on are never read, missing entries there included.
  extra_rows_ignored = list(
    current = c(1L, 1L), moves = rbind(c(1L, -1L), c(-1L, 1L), c(NA, 7L)),
    iter = 1L, thin = 2L,
    host = list(sample = numbers_of(c(1, 2)), runif = uniforms_of(0.25)),
    steps = matrix(c(1L, 1L), 2, 1), acceptProb = 0.5 / 2 + 1 / 2)
)
# Two proposals of alpha 1/2 each, whichever of them is accepted: the
# result is the mean of alpha, not the accepted fraction.
for (u in list(c(0.9, 0.9), c(0.1, 0.9), c(0.9, 0.1), c(0.1, 0.1))) {
  edge_cases[[paste("mean_of_alpha", u[1], u[2])]] <- list(
    current = c(1L, 1L, 1L, 1L), moves = two_pairs, iter = 1L, thin = 2L,
    host = list(sample = numbers_of(1:2), runif = uniforms_of(u)),
    steps = matrix(c(1L, 1L, 1L, 1L) + c(u[1] < 0.5, -(u[1] < 0.5), u[2] < 0.5, -(u[2] < 0.5)),
                   4, 1),
    acceptProb = 0.5)
}

for (nm in names(edge_cases)) {
  if (is.null(edge_cases[[nm]]$host)) edge_cases[[nm]]$host <- list()
}

for (nm in names(edge_cases)) test_that(paste("walk edge case:", nm), {
  with(edge_cases[[nm]], {
    set.seed(11)
    got <- with_global(host, walk(current, moves, iter, thin))
    expect_identical(got, list(steps = steps, acceptProb = acceptProb))
    if (length(host) == 0) {
      set.seed(11)
      expect_identical(got, metropolis_ref(current, moves, iter, thin))
    }
  })
})

test_that("the result is a list of exactly steps and acceptProb", {
  got <- walk(c(1L, 2L, 3L), cbind(c(1L, 0L, -1L)), 4L, 2L)
  expect_identical(attributes(got), list(names = c("steps", "acceptProb")))
  expect_identical(attributes(got$steps), list(dim = c(3L, 4L)))
  expect_null(attributes(got$acceptProb))
})

# Runs the walk and the reference from the same seed; both results and the
# generator state afterwards must agree bit for bit.
expect_walk_matches <- function(current, moves, iter, thin, seed, label) {
  force(current); force(moves); force(iter); force(thin); force(seed)
  generator <- function() get(".Random.seed", envir = globalenv())
  state <- generator()
  on.exit(assign(".Random.seed", state, envir = globalenv()))
  set.seed(seed)
  got <- walk(current, moves, iter, thin)
  after <- generator()
  set.seed(seed)
  want <- metropolis_ref(current, moves, iter, thin)
  expect_identical(got, want, label = label)
  expect_identical(after, generator(), label = paste("generator after", label))
}

test_that("the walk matches the plain reference bit for bit", {
  set.seed(20240611)
  for (k in 1:80) {
    n <- sample(0:5, 1)
    m <- sample(1:4, 1)
    extra <- sample(0:1, 1)
    moves <- matrix(sample(-2:2, (n + extra) * m, TRUE), n + extra, m)
    current <- sample(0:4, n, TRUE)
    iter <- sample(0:6, 1)
    thin <- sample(0:4, 1)
    expect_walk_matches(current, moves, iter, thin, sample.int(1e6, 1), sprintf("walk %d", k))
  }
})

test_that("a long walk on a 2 x 3 table with its basic moves matches the reference", {
  # Cells by column of the 2 x 3 table; the moves keep both margins.
  basic <- cbind(c(1L, -1L, -1L, 1L, 0L, 0L), c(1L, -1L, 0L, 0L, -1L, 1L),
                 c(0L, 0L, 1L, -1L, -1L, 1L))
  moves <- cbind(basic, -basic)
  current <- c(3L, 1L, 0L, 4L, 2L, 2L)
  set.seed(7)
  got <- walk(current, moves, 200L, 5L)
  set.seed(7)
  expect_identical(got, metropolis_ref(current, moves, 200L, 5L))
  table_margins <- function(x) {
    t <- matrix(x, 2)
    c(rowSums(t), colSums(t))
  }
  expect_true(all(apply(got$steps, 2, table_margins) == table_margins(current)))
  expect_true(all(got$steps >= 0))
  # A walk that moves at all: not every stored table is the start.
  expect_false(all(got$steps == current))
})

test_that("every proposal of a thin-1 walk is a column of steps", {
  current <- c(2L, 0L, 1L)
  moves <- cbind(c(-1L, 1L, 0L), c(0L, -1L, 1L), c(1L, 0L, -1L))
  set.seed(3)
  got <- walk(current, moves, 30L, 1L)
  set.seed(3)
  numbers <- sample(3, 30, TRUE)
  uniforms <- runif(30)
  before <- cbind(current, got$steps[, -30])
  for (t in 1:30) {
    proposal <- before[, t] + moves[, numbers[t]]
    accepted <- identical(got$steps[, t], proposal)
    expect_true(accepted || identical(got$steps[, t], before[, t]))
  }
})

test_that("a proposal at the top of the integer range is computed; one beyond is refused", {
  top <- .Machine$integer.max
  current <- c(top - 1L, 0L)
  # The first proposal reaches the largest int and is accepted; from there
  # the same move would leave the int range, so it is refused.
  got <- with_global(list(runif = uniforms_of(1e-300)),
                     walk(current, cbind(c(1L, 0L)), 1L, 2L))
  alpha <- exp((0 + lgamma(top - 1 + 1) + lgamma(1)) - (0 + lgamma(top + 1) + lgamma(1)))
  expect_true(alpha > 0)
  expect_identical(got, list(steps = matrix(c(top, 0L), 2, 1), acceptProb = alpha / 2 + 0 / 2))

  # A cell beyond the range makes the whole proposal refused, even where
  # the other cells would make alpha large.
  got <- with_global(list(runif = uniforms_of(1e-300)),
                     walk(c(top, 5L), cbind(c(1L, -5L)), 1L, 1L))
  expect_identical(got, list(steps = matrix(c(top, 5L), 2, 1), acceptProb = 0))
})

test_that("the caller's current is never modified", {
  current <- c(3L, 1L, 0L, 2L)
  copy <- current + 0L
  moves <- cbind(c(1L, -1L, -1L, 1L), c(-1L, 1L, 1L, -1L))
  set.seed(5)
  got <- walk(current, moves, 20L, 3L)
  expect_identical(current, copy)
  expect_false(all(got$steps == current))
})

test_that("the same seed gives the same walk, another seed another one", {
  current <- c(4L, 2L, 1L, 3L)
  moves <- cbind(c(1L, -1L, -1L, 1L), c(-1L, 1L, 1L, -1L))
  set.seed(99)
  first <- walk(current, moves, 50L, 2L)
  set.seed(99)
  expect_identical(walk(current, moves, 50L, 2L), first)
  set.seed(100)
  expect_false(identical(walk(current, moves, 50L, 2L), first))
})

test_that("iter and thin are converted as integers", {
  set.seed(2)
  got <- walk(c(1L, 1L), swap, 2.9, TRUE)
  set.seed(2)
  expect_identical(got, metropolis_ref(c(1L, 1L), swap, 2L, 1L))
})

# Calls outside the walk's limits, each refused with a named condition. They
# run in a child process: a fault in one of them must not end the suite.
# `drawn` lists the host functions called before the refusal.
limits <- list(
  negative_iter = list(
    args = list(c(1L, 1L), swap, -1L, 2L),
    class = "std::invalid_argument", message = "'iter' must not be negative, but is -1"),
  negative_thin = list(
    args = list(c(1L, 1L), swap, 2L, -3L),
    class = "std::invalid_argument", message = "'thin' must not be negative, but is -3"),
  negative_both = list(
    args = list(c(1L, 1L), swap, -2L, -2L),
    class = "std::invalid_argument", message = "'iter' must not be negative, but is -2"),
  # R's coercion makes NA of a number beyond the int range, with a warning.
  missing_iter = list(
    args = list(c(1L, 1L), swap, NA_integer_, 2L),
    class = "std::invalid_argument",
    message = "'iter' is NA: missing, or a number beyond the integer range (at most 2147483647)"),
  iter_beyond_int = list(
    args = list(c(1L, 1L), swap, 3e9, 2L),
    class = "std::invalid_argument",
    message = "'iter' is NA: missing, or a number beyond the integer range (at most 2147483647)"),
  missing_thin = list(
    args = list(c(1L, 1L), swap, 2L, NA),
    class = "std::invalid_argument",
    message = "'thin' is NA: missing, or a number beyond the integer range (at most 2147483647)"),
  too_many_proposals = list(
    args = list(c(1L, 1L), swap, 50000L, 50000L),
    class = "std::length_error",
    message = "'iter' * 'thin' = 50000 * 50000 = 2500000000 proposals: more than 2147483647"),
  too_many_stored_cells = list(
    args = list(c(1L, 1L, 1L), cbind(c(0L, 0L, 0L)), 1000000000L, 1L),
    class = "std::length_error",
    message = paste0("'current' has 3 cells and 'iter' is 1000000000: ",
                     "'steps' would hold 3000000000 cells, more than 2147483647")),
  too_few_rows = list(
    args = list(c(1L, 1L, 1L), matrix(0L, 2, 1), 2L, 2L),
    class = "std::length_error",
    message = "'moves' has 2 rows but 'current' has 3 cells: one row per cell is needed"),
  too_few_rows_without_proposals = list(
    args = list(c(1L, 1L, 1L), matrix(0L, 2, 1), 0L, 2L),
    class = "std::length_error",
    message = "'moves' has 2 rows but 'current' has 3 cells: one row per cell is needed"),
  no_columns = list(
    args = list(c(1L, 1L), matrix(0L, 2, 0), 2L, 2L),
    class = "std::invalid_argument",
    message = "'moves' has no columns but the walk makes 4 proposals"),
  missing_count = list(
    args = list(c(1L, NA, 2L), cbind(c(0L, 0L, 0L)), 1L, 1L),
    class = "std::invalid_argument",
    message = "'current' has a missing count in cell 2: a missing count cannot be walked"),
  missing_move_entry = list(
    args = list(c(1L, 1L), cbind(c(0L, 0L), c(1L, NA)), 1L, 1L),
    class = "std::invalid_argument",
    message = "'moves' has a missing entry in row 2 of column 2: a missing change cannot be walked"),
  short_sample = list(
    args = list(c(1L, 1L), swap, 3L, 1L), host = list(sample = function(m, n, r) 1L),
    class = "std::length_error", drawn = "sample",
    message = "'sample' returned a vector of length 1 but the walk needs 3 move numbers"),
  move_number_zero = list(
    args = list(c(1L, 1L), swap, 3L, 1L), host = list(sample = numbers_of(c(1, 2, 0))),
    class = "std::out_of_range", drawn = "sample",
    message = "'sample' returned move number 0 at position 3: move numbers run from 1 to 2"),
  move_number_beyond = list(
    args = list(c(1L, 1L), swap, 3L, 1L), host = list(sample = numbers_of(c(1, 3))),
    class = "std::out_of_range", drawn = "sample",
    message = "'sample' returned move number 3 at position 2: move numbers run from 1 to 2"),
  move_number_missing = list(
    args = list(c(1L, 1L), swap, 3L, 1L), host = list(sample = numbers_of(NA)),
    class = "std::out_of_range", drawn = "sample",
    message = "'sample' returned move number NA at position 1: move numbers run from 1 to 2"),
  short_runif = list(
    args = list(c(1L, 1L), swap, 3L, 1L), host = list(runif = function(n) numeric(n - 1)),
    class = "std::length_error", drawn = c("sample", "runif"),
    message = "'runif' returned a vector of length 2 but the walk needs 3 uniforms")
)

test_that("calls beyond the walk's limits are refused before anything is drawn", {
  seen <- in_child(function() {
    lapply(limits, function(case) {
      drawn <- character()
      record <- function(name, fun) function(...) {
        drawn <<- c(drawn, name)
        fun(...)
      }
      host <- list(sample = base::sample, runif = stats::runif)
      host[names(case$host)] <- case$host
      assign("sample", record("sample", host$sample), envir = globalenv())
      assign("runif", record("runif", host$runif), envir = globalenv())
      cnd <- tryCatch({ do.call(quorvex:::.metropolis, case$args); NULL }, error = identity)
      list(class = class(cnd), message = conditionMessage(cnd), drawn = drawn)
    })
  })
  expect_false(inherits(seen, "child_died"))
  for (nm in names(limits)) {
    case <- limits[[nm]]
    expect_identical(seen[[nm]], list(class = c(case$class, "C++Error", "error", "condition"),
                                      message = case$message,
                                      drawn = if (is.null(case$drawn)) character() else case$drawn),
                     label = nm)
  }
})

# The walk works only where a move changes cells: it keeps the state's
# log-factorial terms and their running sums, reuses log-factorials by
# count below a bound and calls lgamma directly beyond it. These walks
# reach every one of those paths; each must give the plain walk's bits.
sparse_column <- function(n, rows, values) {
  move <- integer(n)
  move[rows] <- values
  move
}
random_moves <- function(n, m, density, size = 2L) {
  moves <- matrix(0L, n, m)
  for (c in seq_len(m)) {
    changed <- which(runif(n) < density)
    moves[changed, c] <- sample(c(-size:-1L, 1:size), length(changed), TRUE)
  }
  moves
}

test_that("walks over sparse, dense, all-zero and last-row moves match the reference", {
  set.seed(5150)
  for (k in 1:40) {
    n <- sample(c(1:12), 1)
    density <- sample(c(0.15, 0.5, 1), 1)
    moves <- random_moves(n, sample(1:6, 1), density)
    # A move that changes the last cell only, one that changes nothing,
    # and a pair that starts at the last cell and the first.
    moves <- unname(cbind(moves, sparse_column(n, n, sample(c(-1L, 1L), 1)), integer(n),
                          sparse_column(n, c(1, n), c(1L, -1L))))
    moves <- moves[, sample(ncol(moves)), drop = FALSE]
    current <- sample(0:3, n, TRUE)
    expect_walk_matches(current, moves, sample(1:15, 1), sample(1:12, 1),
                        sample.int(1e6, 1), sprintf("sparse/dense walk %d", k))
  }
})

test_that("walks over counts around and beyond the log-factorial table match the reference", {
  top <- .Machine$integer.max
  basic <- cbind(c(1L, -1L, -1L, 1L), c(-1L, 1L, 1L, -1L), c(1L, 0L, -1L, 0L),
                 c(0L, 0L, 1L, -1L))
  cases <- list(
    zeros_and_ones = c(0L, 1L, 0L, 2L),
    at_the_bound = c(16382L, 16383L, 16384L, 16385L),
    mixed = c(0L, 20000L, 3L, 1000000L),
    near_the_top = c(top - 1L, top, 2L, 0L),
    large = c(123456789L, 987654321L, 5L, 40000L)
  )
  for (nm in names(cases)) {
    expect_walk_matches(cases[[nm]], basic, 40L, 5L, 99, nm)
    # Large steps jump between cached and direct counts.
    expect_walk_matches(cases[[nm]], basic * 9000L, 20L, 3L, 100, paste(nm, "large steps"))
  }
})

test_that("a start with negative cells keeps refusing until a move clears them", {
  moves <- unname(cbind(c(1L, -1L, 0L, 0L), c(0L, 1L, -1L, 0L), c(0L, 0L, 0L, 1L), integer(4),
                        c(1L, 0L, 0L, 1L)))
  set.seed(77)
  for (k in 1:20) {
    current <- sample(-2:3, 4, TRUE)
    expect_walk_matches(current, moves, sample(1:8, 1), sample(1:6, 1), k,
                        sprintf("negative start %d", k))
  }
  # A negative cell outside the move refuses the proposal; one the move
  # lifts to 0 gives an infinite ratio, so alpha is 1 and it is accepted.
  got <- walk(c(-1L, 2L, -1L), cbind(c(1L, 0L, 1L), c(0L, 1L, 0L)), 1L, 1L)
  expect_true(identical(got$steps, matrix(c(0L, 2L, 0L), 3, 1)) ||
                identical(got$steps, matrix(c(-1L, 2L, -1L), 3, 1)))
  expect_walk_matches(c(-1L, 2L, -1L), cbind(c(1L, 0L, 1L), c(0L, 1L, 0L)), 3L, 2L, 5,
                      "negative cells lifted to zero")
})

test_that("walks of every size and length match the reference", {
  grid <- expand.grid(n = c(0L, 1L, 2L, 9L), iter = c(0L, 1L, 7L), thin = c(0L, 1L, 9L))
  set.seed(31337)
  for (k in seq_len(nrow(grid))) {
    with(grid[k, ], {
      moves <- if (n == 0) matrix(integer(), 0, 2) else random_moves(n, 3, 0.6, size = 3L)
      current <- sample(0:5, n, TRUE)
      expect_walk_matches(current, moves, iter, thin, k,
                          sprintf("n = %d, iter = %d, thin = %d", n, iter, thin))
    })
  }
})

test_that("a walk on the 4 x 4 table with all its basic moves matches the reference", {
  cells <- matrix(seq_len(16), 4)
  basic <- NULL
  for (i in combn(4, 2, simplify = FALSE)) for (j in combn(4, 2, simplify = FALSE)) {
    move <- integer(16)
    move[cells[i[1], j[1]]] <- 1L
    move[cells[i[2], j[2]]] <- 1L
    move[cells[i[1], j[2]]] <- -1L
    move[cells[i[2], j[1]]] <- -1L
    basic <- cbind(basic, move)
  }
  dimnames(basic) <- NULL
  current <- as.integer(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11))
  expect_walk_matches(current, cbind(basic, -basic), 300L, 10L, 2024, "4 x 4 walk")
})

test_that("the walk stores the largest number of tables its sizes allow", {
  # 2^31 - 1 stored tables of no cells take no memory; the loop over them
  # runs to the top of the int range.
  top <- .Machine$integer.max
  seen <- in_child(function() {
    quorvex:::.metropolis(integer(), matrix(0L, 0, 1), .Machine$integer.max, 0L)
  })
  expect_identical(seen, list(steps = matrix(integer(), 0, top), acceptProb = 0))
})
