# The model of a test: what the user named (margins, or expected counts
# and moves of their own) turned into the observed table, fitted counts, a
# checked set of moves and the facts a test prints about its model.

# Turns what the user named into the model of an exact test: the observed
# table, fitted or checked expected counts, checked moves, and what a test
# prints about its model. See exact_gof_test() for the rules. With
# `walk = FALSE` a model that can be sampled directly gets no Markov basis
# unless the user gave moves (`moves` is NULL then): the basis of a large
# table can take far more memory than the draws. With `basis = FALSE` no
# model gets one (an exact test may need none; see with_moves()).
resolve_model <- function(x, expected = NULL, moves = NULL, margins = NULL,
                          statistic = "pearson", walk = TRUE, basis = TRUE) {
  if (is.data.frame(x))
    fail("'x' is a data frame: give its counts by a formula, e.g. exact_gof_test(Freq ~ A + B, data = x)")
  check_counts(x, "x", whole = TRUE)
  if (length(x) == 0) fail("'x' must have at least one cell")
  if (sum(x) == 0) fail("'x' must have a positive total")
  cells <- length(x)
  obs <- matrix(as.double(x), ncol = 1)
  has_dim <- !is.null(dim(x))
  dims <- if (has_dim) table_dims(x) else NULL
  two_way <- has_dim && length(dim(x)) == 2

  if (is.null(margins)) {
    if (!is.null(expected) && !is.null(moves))
      return(unnamed_model(x, expected, moves, obs, statistic))
    if (!two_way)
      fail(paste0("name the model of 'x' by 'margins' (e.g. margins = list(c(1, 2), c(1, 3), c(2, 3)) ",
                  "for no three-way interaction) or by a formula; only a two-way table has a default ",
                  "model (independence)"))
    if (nrow(x) < 2 || ncol(x) < 2) fail("'x' must have at least 2 rows and 2 columns")
    margins <- list(1L, 2L)
    named <- !is.null(dims$names) && all(nzchar(dims$names))
  } else {
    if (!has_dim)
      fail("'margins' needs 'x' with dimensions: a matrix, an array or a table")
    margins <- reduce_margins(resolve_margins(margins, dims))
    named <- TRUE
  }

  d <- dims$dim
  splits <- decomposable_splits(length(d), margins)
  text <- margins_text(margins, dims)
  label <- model_kind(length(d), margins, splits)
  if (named) label <- paste(label, text)

  if (is.null(expected)) {
    e <- fitted_counts(x, d, margins, splits)
  } else {
    check_expected_shape(expected, x, "x")
    e <- check_expected(expected, cells, obs, "x", statistic == "neyman")
    check_expected_margins(e, x, dims, margins, text)
  }

  direct <- if (length(splits) == 1) splits[[1]]
  df <- model_df(d, margins)
  if (is.null(moves) && ((!walk && !is.null(direct)) || !basis)) {
    if (df == 0) fail_fixed_cells(text)
    return(list(x = x, expected = e, moves = NULL, margins = margins, label = label,
                df = df, config = build_config(dims, margins),
                direct = direct, basis_source = "built-in"))
  }
  if (is.null(moves)) {
    basis <- model_basis(dims, margins)
    mv <- basis$moves
    source <- basis$source
  } else {
    mv <- tidy_moves(check_moves(moves, cells, of = "x"))
    check_moves_keep(mv, dims, margins)
    source <- "user"
  }
  if (ncol(mv) == 0) {
    if (source == "user") fail("'moves' must hold at least one move that is not all zeros")
    fail_fixed_cells(text)
  }
  if (source == "user") check_moves_span(mv, df, text)
  if (!is.null(dimnames(x))) rownames(mv) <- cell_names(x)

  list(x = x, expected = e, moves = mv, margins = margins, label = label,
       df = df, config = build_config(dims, margins),
       direct = direct, basis_source = source)
}

# A model whose margins leave no cell free has nothing to test.
fail_fixed_cells <- function(text)
  fail("the model %s fixes every cell of 'x': no other table has its margins, so there is nothing to test",
       text)

# A name for the kind of model, from its reduced margins.
model_kind <- function(k, margins, splits) {
  sizes <- lengths(margins)
  covers <- setequal(unlist(margins), seq_len(k))
  if (covers && length(margins) == 2 && !is.null(splits))
    return(if (length(splits[[1]]$strata)) "conditional independence" else "independence")
  if (covers && k >= 3 && all(sizes == 1)) return("mutual independence")
  if (covers && k >= 3 && length(margins) == k && all(sizes == k - 1))
    return(if (k == 3) "no three-way interaction" else sprintf("no %d-way interaction", k))
  if (!is.null(splits)) return("decomposable model")
  "log-linear model"
}

# Fitted counts of the model. Two margins that cover the table (rows and
# columns independent within each stratum) have them in closed form,
# n[rows, strata] * n[cols, strata] / n[strata], which for two-way
# independence is outer(rowSums(x), colSums(x)) / sum(x) to the bit; other
# models are fitted by iterative proportional fitting.
fitted_counts <- function(x, d, margins, splits) {
  if (length(splits) == 1) {
    s <- splits[[1]]
    part <- function(m) {
      g <- margin_groups(d, m)
      as.vector(rowsum(as.double(x), g, reorder = TRUE))[g]
    }
    num <- part(c(s$rows, s$strata)) * part(c(s$cols, s$strata))
    den <- if (length(s$strata)) part(s$strata) else sum(x)
    e <- num / den
    e[den == 0] <- 0
    return(e)
  }
  fit <- stats::loglin(x, margins, fit = TRUE, print = FALSE,
                       eps = 1e-9 * max(1, sum(x)), iter = 1000)$fit
  as.double(fit)
}

# The user's expected counts and moves, with no model to check them by.
unnamed_model <- function(x, expected, moves, obs, statistic) {
  cells <- length(x)
  check_expected_shape(expected, x, "x")
  e <- check_expected(expected, cells, obs, "x", statistic == "neyman")
  mv <- tidy_moves(check_moves(moves, cells, of = "x"))
  if (ncol(mv) == 0) fail("'moves' must hold at least one move that is not all zeros")
  check_expected_total(e, x)
  total <- colSums(mv) != 0
  warn(paste0("the %d moves in 'moves' were not checked, since no model was named: ",
                         "name its margins by 'margins' (or a formula) to have them checked%s"),
                  ncol(mv),
                  if (any(total)) sprintf(
                    "; %d of them change the total of the table, which no log-linear model allows",
                    sum(total)) else "", class = "quorvex_unchecked_warning")
  if (!is.null(dimnames(x))) rownames(mv) <- cell_names(x)
  list(x = x, expected = e, moves = mv, margins = NULL,
       label = "user-supplied moves and expected counts", df = NA_real_,
       config = NULL, direct = NULL, basis_source = "user")
}

# Fitted counts of a model have the observed margins the model fixes (the
# maximum-likelihood property); counts that do not belong elsewhere. A
# deviation up to loglin()'s default convergence bound (0.1) passes, so
# that its fit with default settings is taken as it is.
check_expected_margins <- function(e, x, dims, margins, text) {
  tol <- max(0.1, 1e-6 * sum(x))
  for (m in margins) {
    g <- margin_groups(dims$dim, m)
    diff <- as.vector(rowsum(e, g, reorder = TRUE)) -
      as.vector(rowsum(as.double(x), g, reorder = TRUE))
    if (any(abs(diff) > tol)) {
      worst <- which.max(abs(diff))
      warn(paste0("'expected' does not have the margins of 'x' that the model %s fixes: ",
                             "its %s margin at %s is %s, the observed one %s. Fitted counts of the ",
                             "model have them: leave 'expected' out to have them fitted, or check that ",
                             "'expected' belongs to this model"),
                      text, margins_text(list(m), dims), margin_cell_text(m, dims)[worst],
                      format(diff[worst] + sum(x[g == worst]), digits = 6),
                      format(sum(x[g == worst]), digits = 6), class = "quorvex_expected_warning")
      return(invisible(FALSE))
    }
  }
  invisible(TRUE)
}

# With no model, at least the total: fitted counts of any log-linear model
# add up to the observed total.
check_expected_total <- function(e, x) {
  if (abs(sum(e) - sum(x)) > 1e-6 * max(1, sum(x)))
    warn(paste0("'expected' adds up to %s, but 'x' to %s: fitted counts of a log-linear ",
                           "model add up to the observed total; give counts, not proportions"),
                    format(sum(e), digits = 6), format(sum(x), digits = 6), class = "quorvex_expected_warning")
  invisible()
}
