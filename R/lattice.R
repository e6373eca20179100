# Lattice bases of hierarchical log-linear models, in closed form, and the
# choice between a Markov basis and the lattice walk for a test.
#
# The differences of tables with the same margins are the integer vectors
# z with A z = 0, A the configuration matrix: a lattice. For each factor
# take the vectors v_1 = e_1 and v_i = e_(i-1) - e_i (i >= 2); the matrix
# of them is triangular with unit diagonal, so their Kronecker products
# over the factors are a basis of the integers of the table. The product
# with the factors S at levels >= 2 (a v_i with i >= 2) and the others at
# v_1 sums to zero over any margin that leaves out a factor of S, and has
# a non-zero margin over any that holds all of S. So the products whose S
# lies in no margin of the model are in the lattice; there are as many of
# them as the model's degrees of freedom, and the configuration matrix is
# one-to-one on the span of the rest, so they are a basis of the lattice
# (every integer z with A z = 0 is an integer combination of them).

# The interactions the model leaves out: the sets of factors in no margin.
# `minimal` keeps only those whose every proper subset lies in a margin.
missing_interactions <- function(k, margins, minimal = FALSE) {
  inside <- function(s) any(vapply(margins, function(m) all(s %in% m), logical(1)))
  out <- list()
  for (size in seq_len(k)) {
    for (s in utils::combn(seq_len(k), size, simplify = FALSE)) {
      if (inside(s)) next
      if (minimal && any(vapply(out, function(o) all(o %in% s), logical(1)))) next
      out <- c(out, list(s))
    }
  }
  out
}

# The moves of one set S of factors: for every choice of two levels
# (low, high) of each factor of S and one level of each other factor, the
# product of e_low - e_high over S; one move per row of `low` and `high`
# (levels of S) and of `rest` (levels of the others), a column each.
interaction_moves <- function(d, S, low, high, rest) {
  k <- length(d)
  others <- setdiff(seq_len(k), S)
  count <- nrow(low)
  corners <- as.matrix(expand.grid(rep(list(0:1), length(S))))
  stride <- c(1, cumprod(d))[seq_len(k)]
  base <- if (length(others))
    as.vector((rest - 1) %*% stride[others]) else numeric(count)
  out <- matrix(0L, prod(d), count)
  for (r in seq_len(nrow(corners))) {
    level <- ifelse(rep(corners[r, ] == 1, each = count), high, low)
    dim(level) <- dim(low)
    cell <- base + as.vector((level - 1) %*% stride[S]) + 1
    out[cbind(cell, seq_len(count))] <- if (sum(corners[r, ]) %% 2) -1L else 1L
  }
  out
}

# Level choices of S and of the other factors: each row one move.
level_grid <- function(d, S, pairs, rest_levels) {
  k <- length(d)
  others <- setdiff(seq_len(k), S)
  parts <- c(lapply(S, function(s) seq_len(ncol(pairs(d[s])))),
             lapply(others, function(t) rest_levels(d[t])))
  g <- as.matrix(expand.grid(parts))
  p <- lapply(seq_along(S), function(i) pairs(d[S[i]])[, g[, i], drop = FALSE])
  list(low = vapply(p, function(x) x[1, ], numeric(nrow(g))),
       high = vapply(p, function(x) x[2, ], numeric(nrow(g))),
       rest = if (length(others)) g[, length(S) + seq_along(others), drop = FALSE])
}

# The basis described above: for each interaction in no margin, the
# products of adjacent differences over its factors at the first level of
# the others; as many moves as the degrees of freedom.
lattice_basis <- function(d, margins) {
  adjacent <- function(n) rbind(seq_len(n - 1), seq_len(n - 1) + 1)
  moves_of(d, missing_interactions(length(d), margins), adjacent, function(n) 1)
}

# The basic moves: for each minimal interaction in no margin, the products
# of e_i - e_i' over every pair of levels of its factors, at every level of
# the others. They hold the basis (a sum of adjacent differences is a
# difference of any two levels, and an interaction holding a minimal one
# is a difference of basic moves at two levels of its other factors), and
# change few cells; a walk mixes better with them. NULL when there would
# be more than `limit` cells of moves.
basic_lattice_moves <- function(d, margins, limit = lattice_basic_cells) {
  sets <- missing_interactions(length(d), margins, minimal = TRUE)
  count <- sum(vapply(sets, function(S) prod(choose(d[S], 2)) * prod(d[-S]), numeric(1)))
  if (count * prod(d) > limit) return(NULL)
  pairs <- function(n) utils::combn(n, 2)
  moves_of(d, sets, pairs, seq_len)
}

moves_of <- function(d, sets, pairs, rest_levels) {
  parts <- lapply(sets, function(S) {
    if (any(d[S] < 2)) return(matrix(0L, prod(d), 0))
    g <- level_grid(d, S, pairs, rest_levels)
    interaction_moves(d, S, matrix(g$low, ncol = length(S)),
                      matrix(g$high, ncol = length(S)), g$rest)
  })
  if (!length(parts)) return(matrix(0L, prod(d), 0))
  do.call(cbind, parts)
}

# The moves the lattice walk combines: the basic moves, or the basis when
# they would be too many.
lattice_moves <- function(d, margins) {
  basic <- basic_lattice_moves(d, margins)
  if (is.null(basic)) lattice_basis(d, margins) else basic
}

# The moves of a test's model by the user's choice of `basis`: list(moves,
# source, combine), `combine` TRUE for the lattice walk. "auto" takes a
# Markov basis that is at hand (built in, or in the session's cache) or
# that 4ti2 computes within its time limit, and the lattice otherwise: when
# 4ti2 is missing, when the basis is known to be beyond what it computes
# in reasonable time, or when it runs out of time.
choose_basis <- function(dims, margins, basis) {
  lattice <- function() list(moves = lattice_moves(dims$dim, margins), source = "lattice",
                             combine = TRUE)
  markov <- function() c(model_basis(dims, margins)[c("moves", "source")], combine = FALSE)
  if (basis == "lattice") return(lattice())
  if (basis == "markov" || markov_at_hand(dims$dim, margins)) return(markov())
  if (markov_too_large(dims$dim, margins) || !markov_program_found()) return(lattice())
  tryCatch(markov(), quorvex_timeout_error = function(e) lattice(),
           quorvex_4ti2_error = function(e) fall_back(e, lattice),
           quorvex_basis_error = function(e) fall_back(e, lattice))
}

# The lattice walk (`lattice()`) in place of a Markov basis that 4ti2 did
# not give, with a message that says why.
fall_back <- function(e, lattice) {
  inform("%s; the lattice walk is used instead", conditionMessage(e),
         class = "quorvex_4ti2_message")
  lattice()
}

# The model restricted to the factors in its margins (a factor in none
# adds simple moves to the basis of the rest).
present_model <- function(d, margins) {
  present <- sort(unique(unlist(margins)))
  list(d = d[present], margins = lapply(margins, match, present))
}

markov_at_hand <- function(d, margins) {
  p <- present_model(d, margins)
  !is.null(decomposable_splits(length(p$d), p$margins)) || markov_basis_cached(p$d, p$margins)
}

# 4ti2 takes seconds for no three-way interaction in 3 x 3 x 5 (16 degrees
# of freedom) and half a minute in 3 x 3 x 6 (20), and does not finish in
# 40 minutes for 4 x 4 x 4 (27): beyond markov_max_df it is not tried.
markov_too_large <- function(d, margins) {
  p <- present_model(d, margins)
  model_df(p$d, p$margins) > markov_max_df
}

# Whether a program for Markov bases is there to try; an option that names
# one is taken as it is (and refused, if wrong, by the run itself).
markov_program_found <- function() {
  if (!is.null(getOption("quorvex.markov"))) return(TRUE)
  tryCatch({
    program_4ti2("markov", "")
    TRUE
  }, quorvex_error = function(e) FALSE)
}

# The closed-form lattice is that of a hierarchical model on all cells;
# structural zeros and designs have lattices of their own.
check_lattice_restricted <- function(basis, moves) {
  if (basis == "lattice" && is.null(moves))
    fail(paste0("basis = \"lattice\" builds the lattice of a hierarchical model on every cell; ",
                "for structural zeros or a design use basis = \"auto\" (a Markov basis) or give ",
                "'moves' that generate the model's lattice"))
  invisible()
}
