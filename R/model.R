# The model of a test: what the user named (margins, or expected counts
# and moves of their own) turned into the observed table, fitted counts, a
# checked set of moves and the facts a test prints about its model.

# The model of a test, built by new_model() alone (every kind: margins,
# structural zeros, designs, moves and expected counts of the user's), a
# list of class "quorvex_model" with these fields:
#   x: the observed table (an array, a matrix or a vector of counts);
#   expected: fitted counts, a double vector in cell order;
#   moves: the moves, one per column (an integer matrix, rows named by the
#     cells when x has dimnames), or NULL while they are left for later:
#     model_moves() and with_moves() compute them when a walk needs them,
#     so that enumeration and direct draws never ask for a Markov basis;
#   margins: the margins of a hierarchical model (a list of dimension
#     numbers, reduced); NULL for a design or no model;
#   label: the model as the test prints it;
#   df: asymptotic degrees of freedom (model_df()), NA when unknown;
#   config: a function that builds the configuration matrix when called
#     (config_builder()); for a design it returns the design; NULL with no
#     model;
#   direct: the plan of direct draws (direct_plan()), NULL where there is
#     none (structural zeros, designs, non-decomposable margins);
#   basis_source: where the moves come from, "built-in", "4ti2",
#     "lattice" or "user";
#   basis_request: the `basis` asked for ("auto", "markov", "lattice"),
#     which model_moves() reads when the moves are left for later;
#   zeros: logical per cell, TRUE at the structural zeros (NULL for none);
#     those cells are 0 in every table the test samples and the moves leave
#     them alone;
#   design: the design matrix of a model given by one (NULL otherwise); its
#     rows are the sufficient statistics the moves keep;
#   combine: TRUE when the walk takes random integer combinations of the
#     moves (the lattice walk), FALSE otherwise;
#   weights: NULL, or the log base measure of each cell (log w, a double
#     vector in cell order): the law of a table over the fiber is then
#     prod(w^x / x!); NULL means w = 1;
#   factors: the names of the table's dimensions as the model reads them
#     (NULL when it has none).
new_model <- function(x, expected, moves = NULL, margins = NULL, label, df = NA_real_,
                      config = NULL, direct = NULL, basis_source = "built-in",
                      basis_request = NULL, zeros = NULL, design = NULL, combine = FALSE,
                      weights = NULL, factors = NULL) {
  if (is.null(factors) && !is.null(dimnames(x))) factors <- names(dimnames(x))
  model <- list(x = x, expected = expected, moves = moves, margins = margins, label = label,
                df = df, config = config, direct = direct, basis_source = basis_source,
                basis_request = basis_request, zeros = zeros, design = design,
                combine = isTRUE(combine), weights = weights, factors = factors)
  class(model) <- "quorvex_model"
  model
}

# Checks the fields of a model against their definitions above (for the
# code that builds one; a user never sees these errors). Returns the model.
validate_model <- function(model) {
  bad <- function(what) stop(sprintf("invalid model: %s", what), call. = FALSE)
  if (!inherits(model, "quorvex_model")) bad("not made by new_model()")
  n <- length(model$x)
  if (!is.numeric(model$x) || n == 0) bad("'x' must be a non-empty table of counts")
  if (!is.double(model$expected) || length(model$expected) != n)
    bad("'expected' must be a double vector with one count per cell")
  mv <- model$moves
  if (!is.null(mv) && (!is.matrix(mv) || nrow(mv) != n)) bad("'moves' must have one row per cell")
  if (!is.null(model$margins) && !is.list(model$margins)) bad("'margins' must be a list")
  if (!is.character(model$label) || length(model$label) != 1) bad("'label' must be one string")
  if (!is.numeric(model$df) || length(model$df) != 1) bad("'df' must be one number")
  if (!is.null(model$config) && !is.function(model$config)) bad("'config' must be a function")
  if (!model$basis_source %in% c("built-in", "4ti2", "lattice", "user"))
    bad("'basis_source' must be one of \"built-in\", \"4ti2\", \"lattice\", \"user\"")
  if (!is.null(model$zeros) && (!is.logical(model$zeros) || length(model$zeros) != n))
    bad("'zeros' must be logical, one per cell")
  if (!is.null(model$design) && (!is.matrix(model$design) || ncol(model$design) != n))
    bad("'design' must have one column per cell")
  w <- model$weights
  if (!is.null(w) && (!is.double(w) || length(w) != n)) bad("'weights' must be a double per cell")
  if (is.null(mv) && identical(model$basis_source, "user")) bad("moves of the user's are never left out")
  model
}

# The moves of a model, computed when they were left for later (see
# new_model()).
model_moves <- function(model) with_moves(model)$moves

# The model with its moves: a model whose moves were left for later gets
# a Markov basis (or the lattice moves asked for) of its margins, or of its
# margins or design restricted to the cells its structural zeros leave.
with_moves <- function(model) {
  if (!is.null(model$moves) || (is.null(model$margins) && is.null(model$design)))
    return(model)
  x <- model$x
  request <- if (is.null(model$basis_request)) "markov" else model$basis_request
  if (is.null(model$zeros) && is.null(model$design)) {
    dims <- table_dims(x)
    basis <- choose_basis(dims, model$margins, request)
    combine <- basis$combine
    if (ncol(basis$moves) == 0) fail_fixed_cells(margins_text(model$margins, dims))
  } else {
    dims <- if (is.null(dim(x))) list(dim = length(x)) else table_dims(x)
    z <- model$zeros
    fill <- fillable_cells(dims$dim, model$margins, x, z, model$design)
    text <- restricted_text(model$margins, dims, model$design, z)
    basis <- restricted_basis(dims, model$margins, model$design, fill, text)
    combine <- model$combine
    if (ncol(basis$moves) == 0)
      fail_fixed_cells(text, if (is.null(model$design)) "margins" else "sufficient statistics")
  }
  if (!is.null(dimnames(x))) rownames(basis$moves) <- cell_names(x)
  model$moves <- basis$moves
  model$basis_source <- basis$source
  model$combine <- isTRUE(combine)
  model
}

# Turns what the user named into the model of an exact test: the observed
# table, fitted or checked expected counts, checked moves, and what a test
# prints about its model. See exact_gof_test() for the rules. With
# `walk = FALSE` a model that can be sampled directly gets no Markov basis
# unless the user gave moves: the basis of a large table can take far more
# memory than the draws. With `need_moves = FALSE` no model gets a basis
# (an exact test may need none): its moves are left for later
# (model_moves()). A model with structural zeros or a design has no direct
# sampler. Its fields are those validate_model() checks by construction,
# from checked arguments (the tests validate the models of every kind), so
# a test does not check them again.
resolve_model <- function(x, expected = NULL, moves = NULL, margins = NULL,
                          statistic = "pearson", walk = TRUE, zeros = NULL,
                          start = NULL, design = NULL, basis = "markov",
                          need_moves = TRUE) {
  if (is.data.frame(x))
    fail("'x' is a data frame: give its counts by a formula, e.g. exact_gof_test(Freq ~ A + B, data = x)")
  check_counts(x, "x", whole = TRUE)
  total <- check_total(x, "'x'")
  if (length(x) == 0) fail("'x' must have at least one cell")
  if (total == 0) fail("'x' must have a positive total")
  cells <- length(x)
  # the table as one column, for the checks of the user's expected counts
  delayedAssign("obs", matrix(as.double(x), ncol = 1))
  has_dim <- !is.null(dim(x))
  dims <- if (has_dim) table_dims(x) else NULL
  two_way <- has_dim && length(dim(x)) == 2
  z <- resolve_zeros(zeros, start, x)
  if (!is.null(design)) {
    if (!is.null(margins)) fail("give the model either by 'design' or by 'margins', not both")
    check_lattice_restricted(basis, moves)
    return(restricted_model(x, dims, NULL, check_design(design, x), z, expected, moves,
                            statistic, need_moves = need_moves, combine = basis == "lattice"))
  }

  if (is.null(margins)) {
    if (!is.null(expected) && !is.null(moves)) {
      if (!is.null(z))
        fail("structural zeros need a model: name it by 'margins', a formula or 'design'")
      return(unnamed_model(x, expected, moves, obs, statistic, combine = basis == "lattice"))
    }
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

  if (!is.null(z)) {
    check_lattice_restricted(basis, moves)
    return(restricted_model(x, dims, margins, NULL, z, expected, moves, statistic, named,
                            need_moves = need_moves, combine = basis == "lattice"))
  }
  d <- dims$dim
  # the margins as messages name them, formed only for a message or a label
  delayedAssign("text", margins_text(margins, dims))
  independence <- length(d) == 2 && identical(margins, list(1L, 2L))
  label <- if (independence) "independence" else {
    splits <- decomposable_splits(length(d), margins)
    shape_fact("kind", length(d), margins, function() model_kind(length(d), margins, splits))
  }
  if (named) label <- paste(label, text)

  fill <- NULL
  if (is.null(expected) && independence) {
    fit <- two_way_fit(x, d)
    e <- fit$expected
    fill <- fit$fill
    face <- NULL
    boundary <- FALSE
  } else if (is.null(expected)) {
    e <- fitted_counts(x, d, margins, splits)
    face <- attr(e, "face")
    boundary <- isTRUE(attr(e, "boundary"))
    e <- as.vector(e)
  } else {
    face <- NULL
    boundary <- FALSE
    check_expected_shape(expected, x, "x")
    e <- check_expected(expected, cells, obs, "x", statistic == "neyman")
    check_expected_margins(e, x, dims, margins, text)
  }

  direct <- direct_plan(length(d), margins)
  df <- model_df(d, margins, x, fill = if (is.null(face)) fill else face)
  if (is.null(moves) && ((!walk && !is.null(direct)) || !need_moves)) {
    if (isTRUE(df == 0) && !boundary) fail_fixed_cells(text)
    return(new_model(x, e, NULL, margins, label, df, config_builder(dims, margins), direct,
                     "built-in", basis_request = basis))
  }
  if (is.null(moves)) {
    chosen <- choose_basis(dims, margins, basis)
    mv <- chosen$moves
    chosen$moves <- NULL  # held once, so that naming the moves below copies nothing
    source <- chosen$source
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

  new_model(x, e, mv, margins, label, df, config_builder(dims, margins), direct, source,
            basis_request = basis, combine = basis == "lattice" || source == "lattice")
}

# A model whose tables are 0 at structural zeros (`z`), or one given by its
# design `A` (with or without structural zeros): fitted counts on the cells
# the model can fill (loglin() with those zeros as its start for margins,
# maximum likelihood on the design otherwise), the degrees of freedom of
# those cells, and the moves of the configuration restricted to them.
restricted_model <- function(x, dims, margins, A, z, expected, moves, statistic,
                             named = TRUE, need_moves = TRUE, combine = FALSE) {
  cells <- length(x)
  obs <- matrix(as.double(x), ncol = 1)
  d <- if (is.null(dims)) cells else dims$dim
  nz <- sum(z)
  text <- restricted_text(margins, dims, A, z)
  if (is.null(A)) {
    kind <- model_kind(length(d), margins, decomposable_splits(length(d), margins))
    if (kind == "independence") kind <- "quasi-independence"
    label <- paste0(kind, if (named) paste0(" ", margins_text(margins, dims)), zero_text(z))
  } else {
    label <- text
  }
  fill <- fillable_cells(d, margins, x, z, A)
  face <- NULL
  boundary <- FALSE
  if (is.null(expected)) {
    e <- if (is.null(A)) {
      ml_fitted(x, build_config(list(dim = d), margins, NA, named = FALSE), fill,
                ipf_of(x, d, margins))
    } else ml_fitted(x, A, fill)
    face <- attr(e, "face")
    boundary <- isTRUE(attr(e, "boundary"))
    e <- as.vector(e)
  } else {
    check_expected_shape(expected, x, "x")
    e <- check_expected(expected, cells, obs, "x", statistic == "neyman")
    if (nz && any(e[z] != 0)) fail("'expected' must be 0 at the structural zeros of 'x'")
    if (is.null(A)) check_expected_margins(e, x, dims, margins, text) else
      check_expected_design(e, x, A, text)
  }
  df <- model_df(d, margins, x, z, A, fill = face)
  config <- if (is.null(A)) config_builder(dims, margins) else design_config(A)
  if (is.null(moves) && !need_moves) {
    # moves left for later (with_moves()), computed when a walk needs them
    if (isTRUE(df == 0) && !boundary)
      fail_fixed_cells(text, if (is.null(A)) "margins" else "sufficient statistics")
    return(new_model(x, e, NULL, margins, label, df, config, NULL, "built-in",
                     basis_request = "auto", zeros = z, design = A, combine = combine))
  }
  if (is.null(moves)) {
    basis <- restricted_basis(if (is.null(dims)) list(dim = d) else dims, margins, A, fill, text)
    mv <- basis$moves
    source <- basis$source
  } else {
    mv <- tidy_moves(check_moves(moves, cells, of = "x"))
    if (is.null(A)) check_moves_keep(mv, dims, margins)
    check_moves_design(mv, A, z)
    source <- "user"
  }
  if (ncol(mv) == 0) {
    if (source == "user") fail("'moves' must hold at least one move that is not all zeros")
    fail_fixed_cells(text, if (is.null(A)) "margins" else "sufficient statistics")
  }
  if (source == "user") check_moves_span(mv, df, text)
  if (!is.null(dimnames(x))) rownames(mv) <- cell_names(x)
  new_model(x, e, mv, margins, label, df, config, NULL, source, zeros = z, design = A,
            combine = combine)
}

# The model of restricted_model() as its messages name it: its margins and
# structural zeros, or the kind of its design.
restricted_text <- function(margins, dims, A, z) {
  if (!is.null(A)) {
    kind <- attr(A, "model")
    if (is.null(kind))
      kind <- sprintf("the log-linear model of a design (%d sufficient statistics)", nrow(A))
    return(paste0(kind, zero_text(z)))
  }
  paste0(margins_text(margins, dims), zero_text(z))
}

zero_text <- function(z) {
  nz <- sum(z)
  if (nz) sprintf(" with %d structural zero%s", nz, if (nz == 1) "" else "s") else ""
}

# Fitted counts of a design have its observed sufficient statistics.
check_expected_design <- function(e, x, A, text) {
  diff <- as.vector(A %*% e) - as.vector(A %*% as.double(x))
  if (any(abs(diff) > max(0.1, 1e-6 * sum(x))))
    warn(paste0("'expected' does not have the sufficient statistics of 'x' under the model %s: ",
                "fitted counts of the model have them; leave 'expected' out to have them fitted"),
         text, class = "quorvex_expected_warning")
  invisible()
}

# A model whose margins leave no cell free has nothing to test.
fail_fixed_cells <- function(text, what = "margins")
  fail("the model %s fixes every cell of 'x': no other table has its %s, so there is nothing to test",
       text, what)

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
# models are fitted by maximum likelihood (ml_fitted(): iterative
# proportional fitting, then Newton's steps), which also finds the cells
# the fit leaves at 0 (attributes "face" and "boundary").
fitted_counts <- function(x, d, margins, splits) {
  if (length(splits) == 1) {
    s <- splits[[1]]
    if (length(d) == 2 && !length(s$strata) && sum(x) > 0) return(two_way_fit(x, d)$expected)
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
  ml_fitted(x, build_config(list(dim = d), margins, NA, named = FALSE),
            fillable_cells(d, margins, x), ipf_of(x, d, margins))
}

# Two-way independence from one pass over the row and column sums (whole
# counts, which any order of addition sums exactly): the fitted counts of
# fitted_counts(), the same products r_i c_j / n, and the cells that
# fillable_cells() finds, those of rows and columns with a positive sum.
two_way_fit <- function(x, d) {
  y <- if (is.double(x)) x else as.double(x)
  sr <- .rowSums(y, d[1], d[2])
  sc <- .colSums(y, d[1], d[2])
  list(expected = rep(sr, d[2]) * rep(sc, each = d[1]) / sum(sr),
       fill = rep(sr > 0, d[2]) & rep(sc > 0, each = d[1]))
}

# Iterative proportional fitting of the margins of x (loglin()), as a
# function of the start (1 on the cells to fit, 0 elsewhere) and of the
# number of rounds, for ml_fitted().
ipf_of <- function(x, d, margins) {
  y <- array(as.double(x), d)
  function(start, rounds)
    as.double(stats::loglin(y, margins, start = array(start, d), fit = TRUE, print = FALSE,
                            eps = 1e-9 * max(1, sum(y)), iter = rounds)$fit)
}

# Fitted counts by iterative proportional fitting (loglin()) from a start
# that is not uniform (a base measure, with_base_measure()). When the fit
# has not converged, which happens when zeros of the table put the
# maximum-likelihood fit on the boundary (fitted counts tending to 0),
# loglin()'s bare warning is replaced by one that says what it means for
# the test and what to do.
fit_by_ipf <- function(x, d, margins, start = NULL, rounds = ipf_rounds) {
  converged <- TRUE
  if (is.null(start)) start <- rep(1, length(x))
  fit <- withCallingHandlers(
    stats::loglin(x, margins, start = start, fit = TRUE, print = FALSE,
                  eps = 1e-9 * max(1, sum(x)), iter = rounds)$fit,
    warning = function(w) {
      if (!grepl("did not converge", conditionMessage(w), fixed = TRUE)) return()
      converged <<- FALSE
      invokeRestart("muffleWarning")
    })
  e <- as.double(fit)
  if (!converged) {
    miss <- max(vapply(margins, function(m) {
      g <- margin_groups(d, m)
      max(abs(rowsum(e, g, reorder = TRUE) - rowsum(as.double(x), g, reorder = TRUE)))
    }, numeric(1)))
    warn(paste0("the fitted counts of the model did not settle in %d rounds of iterative ",
                "proportional fitting (its margins still differ from the observed ones by up to %s), ",
                "most likely because zeros in the table leave some fitted counts tending to 0. The exact p-value is still ",
                "valid, as it conditions on the margins, but the statistic is measured against ",
                "unsettled counts and the asymptotic p-value is unreliable. Merge sparse levels, drop ",
                "the interaction terms the zeros touch, or give 'expected' yourself"),
         rounds, format(signif(miss, 2)), class = "quorvex_fit_warning",
         fields = list(limit = rounds, size = miss))
  }
  e
}

# The user's expected counts and moves, with no model to check them by.
unnamed_model <- function(x, expected, moves, obs, statistic, combine = FALSE) {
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
  new_model(x, e, mv, NULL, "user-supplied moves and expected counts", NA_real_, NULL, NULL,
            "user", combine = combine)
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
