# walk_tables(), the user's Metropolis walk, and its print, summary and
# plot methods.

#' Metropolis walk over tables
#'
#' Walks from a table along a set of moves, keeping its cells non-negative,
#' with the stationary distribution proportional to \eqn{1 / \prod x!}:
#' given a model's sufficient statistics, the conditional distribution of
#' the table when the moves connect every table with those statistics (a
#' Markov basis of the model).
#'
#' Each proposal adds one move, chosen uniformly at random, to the present
#' table. A proposal with a negative cell is refused; any other proposal
#' \eqn{y} from \eqn{x} is accepted with probability
#' \eqn{\alpha = \min(1, \prod x! / \prod y!)}. The walk never subtracts a
#' move, so a basis given with one sign only could not go back along its
#' moves; with \code{symmetric = TRUE} the negated moves are added to the
#' set, which makes the proposal symmetric.
#'
#' The first \code{burn} proposals are made and discarded; from the table
#' they reach, \code{iter * thin} further proposals are made and the table
#' after every \code{thin}-th is stored.
#'
#' \strong{Segments.} A long walk, and a long burn-in, runs as a sequence
#' of native walks of at most \code{getOption("quorvex.segment", 1e6)}
#' proposals (and at most as many cells of stored tables) each, every one
#' starting from the last table of the one before. Memory is therefore
#' the stored tables plus one segment (about 12 bytes a proposal) whatever
#' \code{thin} and \code{burn} are, an interrupt (Ctrl-C) takes effect
#' within a segment and leaves R's generator in the state of the last
#' draws made, and an interactive session shows the walk's progress
#' (\code{\link{quorvex_progress}}: through progressr's handlers, or a cli
#' bar); \code{options(quorvex.progress = FALSE)} turns it off.
#'
#' \strong{Randomness.} Each native walk draws its move numbers with one
#' call of \code{sample()} and then its uniforms with one call of
#' \code{runif()}, so a walk repeats exactly under the same
#' \code{\link{set.seed}}. The walk calls the \code{sample} and
#' \code{runif} that R finds from the global environment, so that a user
#' can substitute a generator of their own; a function of either name
#' defined there by accident would change every result, so the walk warns
#' when they are not base R's. The segment size is part of what a seed
#' reproduces: a walk of up to one segment is one native walk, and a longer
#' one cuts the random stream at the segment bounds, so the same seed with
#' another \code{quorvex.segment} gives another (equally valid) walk.
#'
#' @param start The starting table: whole, non-negative counts, in any
#'   shape; its cells are taken in the order of \code{as.vector()}.
#' @param moves The moves, one per column, with one row per cell of
#'   \code{start} in the same order (a vector is one move). Whole numbers.
#' @param iter The number of tables to store.
#' @param thin The number of proposals per stored table.
#' @param burn The number of proposals made before the first of them,
#'   whose tables are not stored.
#' @param symmetric Whether to add the negated moves to \code{moves}.
#' @param weights A base measure: its log, \eqn{\log w}, one finite value
#'   per cell, so that the walk's stationary law is proportional to
#'   \eqn{\prod w^x / x!} and a proposal is accepted with probability
#'   \eqn{\min(1, \prod w^{y - x} x! / y!)} (the same draws, by a native
#'   walk of its own); \code{NULL} for \eqn{w = 1}, the walk above.
#' @return An object of class \code{"quorvex_walk"}, a list with
#' \describe{
#'   \item{tables}{an integer matrix, one stored table per column (one row
#'     per cell of \code{start});}
#'   \item{accept_prob}{the mean acceptance probability \eqn{\alpha} over
#'     the proposals after the burn-in (the mean of \eqn{\alpha}, not the
#'     share of accepted proposals);}
#'   \item{start, moves, iter, thin, burn, symmetric}{what was asked, with
#'     \code{start} in its own shape and \code{moves} as an integer matrix
#'     without the negated moves (\code{NULL} in the chains of
#'     \code{\link{exact_gof_test}}, whose result holds the moves once);}
#'   \item{move_count}{the number of moves.}
#' }
#' It has \code{print}, \code{summary} and \code{plot} methods.
#' @references
#' Diaconis, P. and Sturmfels, B. (1998). Algebraic algorithms for
#' sampling from conditional distributions. \emph{The Annals of Statistics}
#' 26(1), 363--397. \doi{10.1214/aos/1030563990}
#' @seealso \code{\link{independence_moves}}, \code{\link{exact_gof_test}},
#'   \code{\link{plot.quorvex_walk}}
#' @examples
#' x <- matrix(c(3, 1, 2, 6), 2)
#' set.seed(1)
#' w <- walk_tables(x, independence_moves(2, 2), iter = 2000, thin = 5, burn = 100)
#' w
#' summary(w)
#' # given the margins, cell [1, 1] is hypergeometric on 0:4: the share of
#' # stored tables at each value is within a few hundredths of its law
#' round(rbind(walk = tabulate(w$tables[1, ] + 1, 5) / 2000,
#'             exact = dhyper(0:4, 4, 8, 5)), 3)
#' @export
walk_tables <- function(start, moves, iter, thin = 1, burn = 0,
                        symmetric = TRUE, weights = NULL) {
  require_args("start", "moves", "iter")
  check_counts(start, "start", whole = TRUE)
  if (length(start) == 0) fail("'start' must have at least one cell")
  moves <- check_moves(moves, length(start))
  iter <- check_size(iter, "iter", 1)
  thin <- check_size(thin, "thin", 1)
  burn <- check_size(burn, "burn", 0)
  check_flag(symmetric, "symmetric")
  check_walk_sizes(length(start), iter)
  if (!is.null(weights)) {
    if (length(weights) != length(start))
      fail("'weights' must have one value per cell of 'start' (%d), not %d", length(start),
           length(weights))
    weights <- check_weights(as.vector(weights), as.vector(start))
  }
  run_walk(as_start(start), moves, iter, thin, burn, symmetric, weights)
}

# A checked table of counts as integers, an array keeping its shape.
as_start <- function(x) {
  if (!is.array(x)) x <- as.vector(x)
  storage.mode(x) <- "integer"
  x
}

# The stored tables of a walk, held as one integer matrix that the
# statistics read with 32-bit positions.
check_walk_sizes <- function(cells, iter, iter_arg = "iter") {
  if (as.double(iter) * cells > int_max)
    fail("'%s' * the number of cells must not exceed %d", iter_arg, int_max)
}

# The walk on checked arguments: `start` an integer vector or array,
# `moves` an integer matrix with one row per cell. Run in segments by
# walk_segments(), with a progress bar for long walks.
run_walk <- function(start, moves, iter, thin, burn, symmetric, weights = NULL) {
  warn_workspace_generators()
  used <- walk_moves(moves, symmetric)
  w <- with_progress_report(burn + as.double(iter) * thin, "Walking", function(report)
    walk_segments(as.vector(start), used, iter, thin, burn, tick = progress_ticker(report),
                  walker = weighted_walker(weights)))
  new_walk(w, start, moves, iter, thin, burn, symmetric)
}

# A "quorvex_walk" from the driver's result `w`; stored tables have their
# rows named after the cells of a table with dimnames. A chain of a test
# has `moves` NULL (they are the test's) and keeps only their number.
new_walk <- function(w, start, moves, iter, thin, burn, symmetric,
                     move_count = ncol(moves)) {
  if (!is.null(w$tables) && !is.null(dimnames(start)))
    rownames(w$tables) <- cell_names(start)
  structure(list(tables = w$tables, accept_prob = w$accept_prob,
                 start = start, moves = moves, iter = iter, thin = thin,
                 burn = burn, symmetric = symmetric, move_count = move_count),
            class = "quorvex_walk")
}

#' @export
print.quorvex_walk <- function(x, ...) {
  cat(walk_header(x), sep = "\n")
  cat(sprintf("mean acceptance probability: %s\n",
              format(x$accept_prob, digits = 4)))
  invisible(x)
}

walk_header <- function(x) {
  # a walk saved by an earlier version has its moves but no move_count
  count <- if (is.null(x$move_count)) ncol(x$moves) else x$move_count
  shape <- if (is.null(dim(x$start))) "" else
    sprintf(" (%s)", paste(dim(x$start), collapse = " x "))
  c(sprintf("Metropolis walk over tables of %d cells%s",
            length(x$start), shape),
    sprintf("%d %s; %d stored tables, thin %d, burn %d", count,
            c("move", "moves", "move and its negation",
              "moves and their negations")[1 + (count > 1) + 2 * x$symmetric],
            x$iter, x$thin, x$burn))
}

#' Summarise a Metropolis walk
#'
#' @param object A \code{"quorvex_walk"} object from
#'   \code{\link{walk_tables}}.
#' @param ... Unused.
#' @return An object of class \code{"summary.quorvex_walk"}: a list with
#'   the walk's sizes, \code{accept_prob}, \code{distinct} (the number of
#'   distinct stored tables), \code{log_uprob} (the quantiles of the log
#'   unnormalised probability over the stored tables), \code{ess} (its
#'   effective sample size, \code{\link{ess_mean}}, \code{NA} for fewer than four
#'   stored tables or a constant trace) and \code{cell_means} (the mean of
#'   each cell over the stored tables, in the shape of the starting table).
#' @seealso \code{\link{walk_tables}}
#' @examples
#' set.seed(1)
#' w <- walk_tables(matrix(c(3, 1, 2, 6), 2), independence_moves(2, 2), 500)
#' summary(w)
#' @export
summary.quorvex_walk <- function(object, ...) {
  if (is.null(object$tables))
    fail("the walk kept no tables: run it with 'keep_tables = TRUE'")
  lp <- log_uprob(object$tables)
  means <- rowMeans(object$tables)
  if (is.array(object$start)) {
    dim(means) <- dim(object$start)
    dimnames(means) <- dimnames(object$start)
  }
  structure(list(header = walk_header(object), accept_prob = object$accept_prob,
                 distinct = count_distinct(object$tables),
                 iter = object$iter,
                 log_uprob = stats::quantile(lp, c(0, 0.25, 0.5, 0.75, 1)),
                 ess = ess_mean(lp),
                 cell_means = means),
            class = "summary.quorvex_walk")
}

#' @export
print.summary.quorvex_walk <- function(x, ...) {
  cat(x$header, sep = "\n")
  cat(sprintf("mean acceptance probability: %s\n",
              format(x$accept_prob, digits = 4)))
  cat(sprintf("distinct stored tables: %d of %d\n", x$distinct, x$iter))
  cat(sprintf("effective sample size of the log unnormalised probability: %s\n",
              format(x$ess, digits = 4)))
  cat("log unnormalised probability over the stored tables:\n")
  print(x$log_uprob, digits = 4)
  cat("mean of each cell:\n")
  print(x$cell_means, digits = 4)
  invisible(x)
}

#' Trace plot of a Metropolis walk
#'
#' Draws a statistic of each stored table against its place in the walk,
#' to see whether the walk mixed.
#'
#' @param x A \code{"quorvex_walk"} object from \code{\link{walk_tables}}.
#' @param statistic What to draw: \code{"log-uprob"}, the log unnormalised
#'   probability (\code{\link{log_uprob}}), or one of the statistics of
#'   \code{\link{gof_stat}}, which need \code{expected}.
#' @param expected The expected counts, for a goodness-of-fit statistic.
#' @param lambda The Cressie-Read exponent.
#' @param ... Further arguments to \code{\link{plot.default}}.
#' @return The values drawn, invisibly.
#' @seealso \code{\link{summary.quorvex_walk}}
#' @examples
#' x <- matrix(c(3, 1, 2, 6), 2)
#' set.seed(1)
#' w <- walk_tables(x, independence_moves(2, 2), 300)
#' plot(w)
#' plot(w, "pearson", expected = outer(rowSums(x), colSums(x)) / sum(x))
#' @export
plot.quorvex_walk <- function(x, statistic = "log-uprob",
                              expected = NULL, lambda = 2/3, ...) {
  if (!identical(statistic, "log-uprob")) statistic <- check_statistic(statistic)
  if (is.null(x$tables))
    fail("'x' holds no stored tables to draw: run the walk with its tables kept (keep_tables = TRUE in exact_gof_test())")
  if (statistic == "log-uprob") {
    values <- log_uprob(x$tables)
    label <- "log unnormalised probability"
  } else {
    if (is.null(expected)) fail("'expected' is needed to draw '%s'", statistic)
    values <- gof_stat(x$tables, expected, statistic, lambda)
    label <- statistic_label(statistic)
  }
  args <- utils::modifyList(list(x = seq_along(values), y = values, type = "l",
                                 xlab = "stored table", ylab = label,
                                 main = "Metropolis walk"), list(...))
  do.call(plot, args)
  invisible(values)
}
