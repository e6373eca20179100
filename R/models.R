# The model of an exact test: its observed table, expected counts, moves,
# margins and whether tables can be drawn directly. Two-way independence
# from the margins, or a model given by its expected counts and moves.

# `x` the observed table, `expected` and `moves` as the user gave them (or
# NULL), `margins` a list of dimension numbers (only independence of the
# two dimensions of a two-way table, list(1, 2), is known here).
resolve_model <- function(x, expected = NULL, moves = NULL, margins = NULL,
                          statistic = "pearson") {
  check_counts(x, "x", whole = TRUE)
  cells <- length(x)
  if (!is.array(x)) x <- array(as.vector(x), length(x))
  obs <- matrix(as.double(x), ncol = 1)
  direct <- NULL
  config <- NULL
  if (is.null(expected)) {
    if (length(dim(x)) != 2)
      fail("'expected' must be given unless 'x' is a two-way table")
    if (!is.null(margins) && !identical(lapply(margins, as.integer), list(1L, 2L)))
      fail("'margins' other than list(1, 2) need 'expected' and 'moves'")
    if (nrow(x) < 2 || ncol(x) < 2)
      fail("'x' must have at least 2 rows and 2 columns")
    if (sum(x) == 0) fail("'x' must have a positive total")
    expected <- outer(rowSums(x), colSums(x)) / sum(x)
    if (is.null(moves)) {
      moves <- independence_moves(nrow(x), ncol(x))
      source <- "built-in"
    } else {
      moves <- check_moves(moves, cells, of = "x")
      keeps <- apply(moves, 2, function(m) {
        m <- matrix(m, nrow(x))
        all(rowSums(m) == 0) && all(colSums(m) == 0)
      })
      if (!all(keeps)) fail("'moves' must keep the row and column sums of 'x'")
      source <- "user"
    }
    label <- "independence"
    df <- (nrow(x) - 1) * (ncol(x) - 1)
    margins <- list(1L, 2L)
    direct <- list(rows = 1L, cols = 2L, strata = integer(0))
  } else {
    if (is.null(moves)) fail("'moves' must be given with 'expected'")
    moves <- check_moves(moves, cells, of = "x")
    label <- "goodness of fit"
    df <- NA_real_
    source <- "user"
  }
  e <- check_expected(expected, cells, obs, "x", statistic == "neyman")
  list(x = x, expected = e, moves = moves, margins = margins, label = label,
       df = df, config = config, direct = direct, basis_source = source)
}

# A walk that stored many tables but visited only a handful of them has
# most likely not mixed: its moves may not connect the tables with the
# model's margins, or the chain is stuck near its start.
warn_if_stuck <- function(distinct, stored) {
  few <- distinct == 1 & stored > 1
  if (any(few))
    warning(sprintf(paste0(
      "the walk visited only %s distinct table(s) in %s stored: its moves may ",
      "not connect the tables with the model's margins; check 'moves' or ",
      "increase 'thin'"),
      paste(distinct[few], collapse = ", "), paste(stored[few], collapse = ", ")),
      call. = FALSE)
  invisible(few)
}
