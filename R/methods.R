# Methods of the exact test's result: print, summary, plot and the
# conversions to coda's chains. A result holds one column of sampled
# statistics per chain (one column for independent draws).

#' @export
print.quorvex_test <- function(x, digits = getOption("digits"), ...) {
  # the interval is the p-value's, not a parameter's: it is printed below
  # in words that say so
  shown <- x
  shown$conf.int <- NULL
  class(shown) <- "htest"
  print(shown, digits = digits, ...)
  d <- max(1L, digits - 3L)
  if (identical(x$sampler, "exact")) return(print_exact(x, d))
  walk <- !identical(x$sampler, "direct")
  if (!is.null(x$std_err))
    cat(sprintf("Monte Carlo standard error of the p-value: %s%s\n",
                format(x$std_err, digits = 2),
                if (is.null(x$ess)) "" else
                  sprintf(" (effective sample size %s)", format_ess(x$ess))))
  if (!is.null(x$conf.int))
    cat(sprintf("%s percent Monte Carlo interval of the p-value: %s to %s\n",
                format(100 * attr(x$conf.int, "conf.level")),
                format_num(x$conf.int[1], 2), format_num(x$conf.int[2], 2)))
  if (walk && !is.null(x$rhat))
    cat(sprintf("R-hat of the statistic: %s\n", format_rhat(x$rhat)))
  if (!is.null(x$B))
    cat(sprintf("%s, %d stored tables in all\n", sampler_text(x), as.integer(x$B)))
  if (!is.null(x$model))
    cat(sprintf("model: %s%s\n", x$model, asymptotic_text(x, d)))
  if (walk && !is.null(x$accept_prob))
    cat(sprintf("%s: %s\n", if (identical(x$kernel, "line"))
      "share of proposals that moved the table" else "mean acceptance probability",
      format_num(mean(x$accept_prob), 2)))
  cat("\n")
  invisible(x)
}

#' Summarise an exact test
#'
#' How the p-value of \code{\link{exact_gof_test}} was sampled and how far
#' it can be trusted: the sampler, the sizes of the chains, the
#' rank-normalised \eqn{\hat R} of the statistic and the effective sample
#' size of the p-value (\code{\link{mcmc_diagnostics}}), the acceptance and
#' the number of distinct tables of each chain, the p-value with its Monte
#' Carlo standard error and the asymptotic p-value of the same statistic.
#'
#' A chain with few distinct tables, or a low acceptance, explores the
#' tables slowly: raise \code{thin}. An \eqn{\hat R} above 1.01 says the
#' chains disagree: raise \code{burn} and \code{thin}.
#'
#' @param object A \code{"quorvex_test"} object.
#' @param x A \code{"summary.quorvex_test"} object.
#' @param ... Unused.
#' @return An object of class \code{"summary.quorvex_test"}, a list with
#'   \code{method}, \code{statistic}, \code{sampler}, \code{model},
#'   \code{chains}, \code{B}, \code{thin}, \code{rhat}, \code{ess},
#'   \code{p.value}, \code{std_err}, \code{asymptotic} and \code{per_chain},
#'   a data frame with one row per chain: \code{stored} tables,
#'   \code{burn}, \code{accept_prob} and \code{distinct} tables.
#' @seealso \code{\link{exact_gof_test}}, \code{\link{plot.quorvex_test}},
#'   \code{\link{as.mcmc.list.quorvex_test}}
#' @examples
#' x <- matrix(c(3, 1, 2, 6, 2, 5), 2)
#' set.seed(1)
#' summary(exact_gof_test(x, B = 1000))
#' @export
summary.quorvex_test <- function(object, ...) {
  if (identical(object$sampler, "exact")) return(summary_exact(object))
  sampled <- as.matrix(object$sampled)
  chains <- ncol(sampled)
  per_chain <- function(v, na) if (is.null(v)) rep(na, chains) else rep_len(v, chains)
  walk <- !identical(object$sampler, "direct")
  structure(list(
    method = object$method, statistic = object$statistic,
    parameter = object$parameter,
    sampler = if (is.null(object$sampler)) "walk" else object$sampler,
    model = object$model, chains = chains,
    B = if (is.null(object$B)) length(sampled) else object$B,
    thin = object$thin, kernel = object$kernel, rhat = object$rhat, ess = object$ess,
    p.value = object$p.value, std_err = object$std_err,
    asymptotic = object$asymptotic,
    per_chain = data.frame(
      chain = seq_len(chains),
      stored = rep(nrow(sampled), chains),
      burn = if (walk) per_chain(object$burn, NA_integer_) else 0L,
      accept_prob = if (walk) per_chain(object$accept_prob, NA_real_) else NA_real_,
      distinct = per_chain(distinct_tables(object), NA_integer_))),
    class = "summary.quorvex_test")
}

#' @rdname summary.quorvex_test
#' @export
print.summary.quorvex_test <- function(x, ...) {
  if (identical(x$sampler, "exact")) return(print_summary_exact(x))
  walk <- x$sampler != "direct"
  cat(strwrap(x$method, prefix = "\n"), "\n", sep = "")
  cat(sprintf("%s = %s%s\n", names(x$statistic), format_num(x$statistic, 5),
              if (is.null(x$parameter)) "" else
                sprintf(", %s = %s", names(x$parameter), format(x$parameter))))
  cat(sprintf("sampler: %s\n", if (walk)
    sprintf("%s, %d chain%s, thin %s", walk_name(x, capital = TRUE), x$chains,
            if (x$chains == 1) "" else "s", format(x$thin))
    else "independent draws from the conditional distribution"))
  cat(sprintf("stored tables: %d in all\n", as.integer(x$B)))
  if (walk) cat(sprintf("R-hat of the statistic: %s\n", format_rhat(x$rhat)))
  cat(sprintf("effective sample size of the p-value: %s\n", format_ess(x$ess)))
  if (walk) {
    cat("per chain:\n")
    pc <- x$per_chain
    pc$accept_prob <- format_num(pc$accept_prob, 3)
    names(pc) <- c("chain", "stored", "burn-in", "acceptance", "distinct tables")
    print(pc, row.names = FALSE)
  } else {
    cat(sprintf("distinct tables: %s\n", format(x$per_chain$distinct[1])))
  }
  cat(sprintf("p-value: %s (Monte Carlo standard error %s)\n",
              format_num(x$p.value, 4), format(x$std_err, digits = 2)))
  asym <- x$asymptotic
  if (!is.null(x$model)) cat(sprintf("model: %s\n", x$model))
  if (has_asymptotic(asym))
    cat(sprintf("asymptotic chi-squared p-value: %s (df = %s)\n",
                format_num(asym[["p.value"]], 4), format(asym[["df"]])))
  else
    cat("asymptotic chi-squared p-value: not available (degrees of freedom unknown)\n")
  invisible(x)
}

#' Plot the sampled statistics of an exact test
#'
#' Draws the statistics of the sampled tables, as a histogram of all
#' chains together or as a trace of each chain in its own colour, with the
#' observed statistic marked. The axis is widened to take in the observed
#' value even when it lies outside the sampled range. Infinite statistics
#' (the Cressie-Read statistic at \eqn{\lambda = -1} on a table with a
#' zero count) are drawn just beyond the finite range, as a bar of their
#' own in the histogram, and a note above the plot says how many there
#' are.
#'
#' @param x A \code{"quorvex_test"} object from \code{\link{exact_gof_test}}.
#' @param type \code{"histogram"} or \code{"trace"}.
#' @param ... Further arguments to \code{\link{hist}} or
#'   \code{\link{matplot}}.
#' @return \code{x}, invisibly.
#' @seealso \code{\link{summary.quorvex_test}},
#'   \code{\link{plot.quorvex_walk}}
#' @examples
#' x <- matrix(c(3, 1, 2, 6, 2, 5), 2)
#' set.seed(1)
#' res <- exact_gof_test(x, B = 1000)
#' plot(res)
#' plot(res, "trace")
#' @export
plot.quorvex_test <- function(x, type = c("histogram", "trace"), ...) {
  type <- choose_arg(type, c("histogram", "trace"), "type")
  if (identical(x$sampler, "exact")) return(plot_exact(x, ...))
  sampled <- as.matrix(x$sampled)
  observed <- unname(x$statistic)
  label <- names(x$statistic)
  title <- sprintf("%s: p = %s%s", label, format(x$p.value, digits = 3),
                   if (is.null(x$std_err)) "" else
                     sprintf(" (standard error %s)", format(x$std_err, digits = 2)))
  # infinite statistics are drawn at the edge of the finite range
  view <- plot_values(sampled, observed)
  span <- view$span
  observed <- view$observed
  observed_col <- "firebrick"
  if (type == "histogram") {
    args <- utils::modifyList(list(x = as.vector(sampled[!view$infinite]),
                                   breaks = "Sturges",
                                   main = title, xlab = label, xlim = span,
                                   col = "grey85", border = "grey40"),
                              list(...))
    args <- with_infinite_room(args, view)
    h <- do.call(graphics::hist, args)
    draw_infinite_bars(h, view, args$freq)
    graphics::abline(v = observed, col = observed_col, lwd = 2)
    graphics::legend("topright", legend = "observed", col = observed_col,
                     lwd = 2, bty = "n")
    mark_infinite(view, 1)
  } else {
    trace_plot(view$sampled, observed, observed_col, span, title, label, ...,
               after = function() mark_infinite(view, 2))
  }
  invisible(x)
}

#' Markov chains of a walk and of an exact test for coda
#'
#' Converts the trace of a walk, or the sampled statistics of each chain of
#' an exact test, to \pkg{coda}'s \code{"mcmc"} and \code{"mcmc.list"}
#' objects, so that \code{coda::gelman.diag}, \code{coda::effectiveSize},
#' \code{coda::traceplot} and the rest of \pkg{coda} apply. Iterations are
#' counted in proposals: a chain starts at \code{burn + thin} and steps by
#' \code{thin}. \code{as.mcmc} of a test is the pooled trace of its
#' statistic: its one chain (or its independent draws) as they are, or
#' several chains one after the other, numbered by stored table (use
#' \code{as.mcmc.list} for diagnostics that compare the chains). These
#' methods are registered when \pkg{coda} is installed.
#'
#' @param x A \code{"quorvex_walk"} (with its stored tables) or a
#'   \code{"quorvex_test"} object.
#' @param statistic For a walk, what to trace: \code{"log-uprob"}, the log
#'   unnormalised probability of each stored table, or a statistic of
#'   \code{\link{gof_stat}} against \code{expected}.
#' @param expected The expected counts, for a goodness-of-fit statistic.
#' @param lambda The Cressie-Read exponent.
#' @param ... Unused.
#' @return An \code{"mcmc"} object of one variable for a walk and for the
#'   pooled trace of a test; an \code{"mcmc.list"} of one chain per column
#'   of the test's sampled statistics, the variable named after the
#'   statistic. A test whose sampled statistics were removed is an error.
#' @seealso \code{\link{summary.quorvex_test}}, \code{\link{mcmc_diagnostics}}
#' @examplesIf requireNamespace("coda", quietly = TRUE)
#' x <- matrix(c(3, 1, 2, 6), 2)
#' set.seed(1)
#' w <- walk_tables(x, independence_moves(2, 2), iter = 500, thin = 2)
#' coda::effectiveSize(coda::as.mcmc(w))
#' @usage
#' \method{as.mcmc}{quorvex_walk}(x, statistic = "log-uprob",
#'   expected = NULL, lambda = 2/3, ...)
#'
#' \method{as.mcmc}{quorvex_test}(x, ...)
#'
#' \method{as.mcmc.list}{quorvex_test}(x, ...)
#' @name as.mcmc.quorvex
#' @exportS3Method coda::as.mcmc
as.mcmc.quorvex_walk <- function(x, statistic = "log-uprob",
                                 expected = NULL, lambda = 2/3, ...) {
  if (!identical(statistic, "log-uprob")) statistic <- check_statistic(statistic)
  if (is.null(x$tables))
    fail("'x' holds no stored tables: run the walk with its tables kept")
  values <- if (statistic == "log-uprob") log_uprob(x$tables) else {
    if (is.null(expected)) fail("'expected' is needed to trace '%s'", statistic)
    gof_stat(x$tables, expected, statistic, lambda)
  }
  coda::mcmc(matrix(values, ncol = 1, dimnames = list(NULL, statistic)),
             start = x$burn + x$thin, thin = x$thin)
}

#' @rdname as.mcmc.quorvex
#' @usage NULL
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.quorvex_test <- function(x, ...) {
  if (identical(x$sampler, "exact"))
    fail("'x' is an exact test by enumeration: it has no chains")
  sampled <- as.matrix(x$sampled)
  direct <- identical(x$sampler, "direct")
  thin <- if (direct || is.null(x$thin)) 1L else x$thin
  burn <- rep_len(if (direct || is.null(x$burn)) 0L else x$burn, ncol(sampled))
  label <- names(x$statistic)
  coda::mcmc.list(lapply(seq_len(ncol(sampled)), function(j)
    coda::mcmc(matrix(sampled[, j], ncol = 1, dimnames = list(NULL, label)),
               start = burn[j] + thin, thin = thin)))
}

# Helpers of the methods above.

sampler_text <- function(x) {
  if (identical(x$sampler, "direct")) return("independent draws")
  chains <- if (is.null(x$chains)) ncol(as.matrix(x$sampled)) else x$chains
  sprintf("%d chain%s of a %s", as.integer(chains),
          if (chains == 1) "" else "s", walk_name(x))
}

has_asymptotic <- function(asym) {
  !is.null(asym) && all(c("df", "p.value") %in% names(asym)) &&
    !anyNA(asym[c("df", "p.value")])
}

asymptotic_text <- function(x, digits) {
  if (!has_asymptotic(x$asymptotic)) return("")
  sprintf(", df = %s; asymptotic chi-squared p-value %s beside the exact %s",
          format(x$asymptotic[["df"]]),
          format.pval(x$asymptotic[["p.value"]], digits = digits),
          format.pval(x$p.value, digits = digits))
}

format_num <- function(v, digits) {
  ifelse(is.na(v), "NA", formatC(v, digits = digits, format = "fg", flag = "#"))
}

format_rhat <- function(rhat) {
  if (is.null(rhat) || is.na(rhat)) "not estimable" else format_num(rhat, 4)
}

format_ess <- function(ess) {
  if (is.null(ess) || is.na(ess)) "not estimable" else format(round(ess))
}

# One colour per chain from the default palette, grey for a single one;
# several chains are drawn half transparent, so that none hides another.
chain_colours <- function(n) {
  if (n == 1) return("grey30")
  dark <- c("#1B9E77", "#D95F02", "#7570B3", "#E7298A", "#66A61E", "#E6AB02", "#A6761D")
  grDevices::adjustcolor(dark[1L + (seq_len(n) - 1L) %% length(dark)], alpha.f = 0.6)
}

# The trace of each chain with the observed value, the legend in the right
# margin, outside the traces.
trace_plot <- function(sampled, observed, observed_col, span, title, label, ..., after = NULL) {
  chains <- ncol(sampled)
  colours <- chain_colours(chains)
  names <- c(if (chains > 1) sprintf("chain %d", seq_len(chains)), "observed")
  width <- max(nchar(names)) * graphics::par("cin")[1] + 0.6
  old <- graphics::par(mai = graphics::par("mai") + c(0, 0, 0, width))
  on.exit(graphics::par(old))
  args <- utils::modifyList(list(x = sampled, type = "l", lty = 1, col = colours,
                                 ylim = span, main = title,
                                 xlab = "stored table of each chain", ylab = label),
                            list(...))
  do.call(graphics::matplot, args)
  graphics::abline(h = observed, col = observed_col, lwd = 2)
  graphics::legend("topleft", inset = c(1.02, 0), xpd = NA, legend = names,
                   col = c(if (chains > 1) colours, observed_col),
                   lwd = c(rep(2, if (chains > 1) chains else 0), 2),
                   bty = "n")
  # drawn in this plot's margins, before they are put back
  if (!is.null(after)) after()
}
