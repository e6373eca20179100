# Methods of the exact test's result: print, summary, plot and the
# conversions to coda's chains. A result holds one column of sampled
# statistics per chain (one column for independent draws).

#' Print an exact test
#'
#' Prints the test as \code{\link{print.htest}} does, then says what the
#' p-value is: an "exact p-value (N tables)" when every table with the
#' observed margins was enumerated, a "Monte Carlo estimate of the exact
#' p-value (B tables, s.e. ...)" when tables were sampled, with its
#' interval, and at the floor of a sampled p-value, when no sampled table
#' reached the observed statistic, "p \eqn{\le} 1/(B + 1)": the true
#' p-value is then smaller than the sample can tell. The model line gives
#' the degrees of freedom and the asymptotic chi-squared p-value of the
#' same statistic. P-values are formatted by \code{\link{format.pval}}
#' with the digits R's own tests use.
#'
#' @param x A \code{"quorvex_test"} object.
#' @param digits Significant digits, as for \code{\link{print.htest}}.
#' @param ... Unused.
#' @return \code{x}, invisibly.
#' @seealso \code{\link{format.quorvex_test}} for the result in one line,
#'   \code{\link{summary.quorvex_test}}
#' @examples
#' x <- matrix(c(3, 1, 2, 6, 2, 5), 2)
#' exact_gof_test(x)                       # 30 tables: the exact p-value
#' set.seed(1)
#' exact_gof_test(x, method = "direct", B = 1000)  # its Monte Carlo estimate
#' @export
print.quorvex_test <- function(x, digits = getOption("digits"), ...) {
  d <- max(1L, digits - 3L)
  print_htest_lines(x, digits)
  say(p_value_words(x, d))
  if (identical(statistic_of(x), "probability"))
    say("sum log x! orders the tables by probability: the larger, the less probable")
  if (p_type_of(x) == "exact") {
    if (!is.null(x$model)) say(model_line(x, d))
    cat("\n")
    return(invisible(x))
  }
  walk <- !identical(x$sampler, "direct")
  if (!is.null(x$conf.int))
    cat(sprintf("%s percent Monte Carlo interval of the p-value: %s to %s\n",
                format(100 * attr(x$conf.int, "conf.level")),
                format_num(x$conf.int[1], 2), format_num(x$conf.int[2], 2)))
  if (!is.null(x$ess))
    cat(sprintf("effective sample size of the p-value: %s\n", format_ess(x$ess)))
  if (walk && !is.null(x$rhat))
    cat(sprintf("R-hat of the statistic: %s\n", format_rhat(x$rhat)))
  if (!is.null(x$B))
    cat(sprintf("%s, %d stored tables in all\n", sampler_text(x), as.integer(x$B)))
  if (!is.null(x$model)) say(model_line(x, d))
  if (walk && !is.null(x$accept_prob))
    cat(sprintf("%s: %s\n", if (identical(x$kernel, "line"))
      "share of proposals that moved the table" else "mean acceptance probability",
      format_num(mean(x$accept_prob), 2)))
  cat("\n")
  invisible(x)
}

#' An exact test in one line
#'
#' The statistic, the degrees of freedom and the p-value in one line fit
#' for a paper, with what the p-value is: \code{"X² = 5.97, df = 9, exact
#' p = 0.7705 (90,208,550 tables)"} for an enumerated test, \code{"X² =
#' 5.97, df = 9, Monte Carlo p = 0.7758 (s.e. 0.0042, 10,000 tables)"} for
#' a sampled one, and \code{"Monte Carlo p ≤ 0.001 (1,000 tables, none
#' reached the observed statistic)"} at the floor of a sampled p-value.
#' In a locale without UTF-8 the symbols are written \code{X^2},
#' \code{G^2} and \code{<=}.
#'
#' @param x A \code{"quorvex_test"} object.
#' @param digits Significant digits of the p-value.
#' @param ... Unused.
#' @return One character string.
#' @seealso \code{\link{print.quorvex_test}}, \code{\link{tidy.quorvex_test}}
#' @examples
#' x <- matrix(c(3, 1, 2, 6, 2, 5), 2)
#' format(exact_gof_test(x))
#' @export
format.quorvex_test <- function(x, digits = 4, ...) {
  stat <- statistic_of(x)
  value <- sprintf("%s = %s", if (is.na(stat)) names(x$statistic) else
                     statistic_symbol(stat, x$lambda),
                   formatC(unname(x$statistic), digits = 2, format = "f", big.mark = ","))
  # the df of a goodness-of-fit statistic; another test's own parameter
  df <- if (is.na(stat)) row_value(x$parameter) else test_df(x)
  p <- format.pval(x$p.value, digits = digits)
  n <- format_count(n_tables_of(x))
  what <- if (p_type_of(x) == "exact")
    sprintf("exact p = %s (%s table%s)", p, n, if (n_tables_of(x) == 1) "" else "s")
  else if (at_floor(x))
    sprintf("Monte Carlo p %s %s (%s tables, none reached the observed statistic)",
            le_sign(), p, n)
  else
    sprintf("Monte Carlo p = %s (s.e. %s, %s tables)", p, format(x$std_err, digits = 2), n)
  if (identical(stat, "probability")) df <- NA
  paste(c(value, if (!is.na(df)) sprintf("df = %s", format(df)), what), collapse = ", ")
}

#' Summarise an exact test
#'
#' What the p-value of \code{\link{exact_gof_test}} rests on. For a test
#' by enumeration: the number of tables with the observed margins and
#' quantiles of the exact law of the statistic beside those of the
#' asymptotic chi-squared law. For a sampled test: the sampler, the sizes
#' of the chains, the rank-normalised \eqn{\hat R} of the statistic and
#' the effective sample size of the p-value
#' (\code{\link{mcmc_diagnostics}}), the acceptance and the number of
#' distinct tables of each chain, quantiles of the sampled statistics
#' beside the chi-squared ones, and the Monte Carlo estimate of the
#' p-value with its standard error.
#'
#' A chain with few distinct tables, or a low acceptance, explores the
#' tables slowly: raise \code{thin}. An \eqn{\hat R} above 1.01 says the
#' chains disagree: raise \code{burn} and \code{thin}.
#'
#' @param object A \code{"quorvex_test"} object.
#' @param x A \code{"summary.quorvex_test"} object.
#' @param ... Unused.
#' @return An object of class \code{"summary.quorvex_test"}, a list with
#'   \code{method}, \code{statistic}, \code{sampler}, \code{p_type}
#'   (\code{"exact"} or \code{"monte carlo"}), \code{n_tables},
#'   \code{model}, \code{p.value}, \code{std_err}, \code{asymptotic},
#'   \code{quantiles} (a data frame: \code{probability}, the statistic's
#'   quantile \code{value} under the exact law or among the sampled
#'   tables, and \code{chisq}, the chi-squared quantile, \code{NA} without
#'   degrees of freedom) and, for a sampled test, \code{chains}, \code{B},
#'   \code{thin}, \code{rhat}, \code{ess} and \code{per_chain}, a data
#'   frame with one row per chain: \code{stored} tables, \code{burn},
#'   \code{accept_prob} and \code{distinct} tables.
#' @seealso \code{\link{exact_gof_test}}, \code{\link{plot.quorvex_test}},
#'   \code{\link{as.mcmc.list.quorvex_test}}
#' @examples
#' x <- matrix(c(3, 1, 2, 6, 2, 5), 2)
#' summary(exact_gof_test(x))
#' set.seed(1)
#' summary(exact_gof_test(x, method = "direct", B = 1000))
#' @export
summary.quorvex_test <- function(object, ...) {
  # a law formed on demand is formed once, for the quantiles and the law
  if (p_type_of(object) == "exact" && is.null(object$law)) object$law <- law_of(object)
  common <- list(
    method = object$method, statistic = object$statistic,
    parameter = object$parameter, lambda = object$lambda, p_type = p_type_of(object),
    n_tables = n_tables_of(object), floor = at_floor(object), model = object$model,
    p.value = object$p.value, std_err = object$std_err, asymptotic = object$asymptotic,
    quantiles = statistic_quantiles(object))
  if (p_type_of(object) == "exact")
    return(structure(c(common, list(sampler = "exact", law = law_of(object),
                                    fiber = object$fiber, exact_by = object$exact_by)),
                     class = "summary.quorvex_test"))
  sampled <- as.matrix(object$sampled)
  chains <- ncol(sampled)
  per_chain <- function(v, na) if (is.null(v)) rep(na, chains) else rep_len(v, chains)
  walk <- !identical(object$sampler, "direct")
  structure(c(common, list(
    sampler = if (is.null(object$sampler)) "walk" else object$sampler,
    chains = chains,
    B = if (is.null(object$B)) length(sampled) else object$B,
    thin = object$thin, kernel = object$kernel, rhat = object$rhat, ess = object$ess,
    per_chain = data.frame(
      chain = seq_len(chains),
      stored = rep(nrow(sampled), chains),
      burn = if (walk) per_chain(object$burn, NA_integer_) else 0L,
      accept_prob = if (walk) per_chain(object$accept_prob, NA_real_) else NA_real_,
      distinct = per_chain(distinct_tables(object), NA_integer_)))),
    class = "summary.quorvex_test")
}

#' @rdname summary.quorvex_test
#' @export
print.summary.quorvex_test <- function(x, ...) {
  d <- max(1L, getOption("digits") - 3L)
  cat(strwrap(x$method, prefix = "\n"), "\n", sep = "")
  cat(sprintf("%s = %s%s\n", names(x$statistic), format_num(x$statistic, 5),
              if (is.null(x$parameter)) "" else
                sprintf(", %s = %s", names(x$parameter), format(x$parameter))))
  exact <- x$p_type == "exact"
  if (exact) {
    by <- if (is.null(x$exact_by)) "enumeration" else x$exact_by
    cat(sprintf("tables with these margins: %s, %s\n", format_count(x$n_tables),
                switch(by, network = "all counted by the network over the columns",
                       layers = "all counted by the network over the layers", "all enumerated")))
    if (is.null(x$law) && by == "enumeration")
      cat(sprintf(paste0("law of the statistic: not formed (more than %s distinct values ",
                         "beyond the tie tolerance)\n"), format_count(law_merge_values)))
    else if (is.null(x$law) && by == "layers")
      cat(sprintf(paste0("law of the statistic: not formed (past %s tables the network meets ",
                         "its two halves by the tails of their laws)\n"),
                  format_count(layers_law_tables)))
    else if (is.null(x$law))
      cat(sprintf(paste0("law of the statistic: not formed (it takes more than %s values; ",
                         "the network settled the p-value by bounds on the statistic)\n"),
                  format_count(network_law_values)))
    else
      cat(sprintf("law of the statistic: %s distinct value%s\n", format_count(nrow(x$law)),
                  if (nrow(x$law) == 1) "" else "s"))
  } else {
    walk <- x$sampler != "direct"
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
  }
  q <- x$quantiles
  if (!is.null(q)) {
    cat(sprintf("quantiles of the statistic %s%s:\n",
                if (exact) "under its exact law" else "among the sampled tables",
                if (all(is.na(q$chisq))) "" else
                  sprintf(", beside the chi-squared law with df = %s", format(x$asymptotic[["df"]]))))
    shown <- data.frame(format(q$probability), signif(q$value, 5))
    names(shown) <- c("probability", names(x$statistic))
    if (!all(is.na(q$chisq))) shown[["chi-squared"]] <- signif(q$chisq, 5)
    print(shown, row.names = FALSE)
  }
  say(sprintf("p-value: %s, %s", format.pval(x$p.value, digits = d),
              p_value_words(x, d, summary = TRUE)))
  if (!is.null(x$model)) cat(sprintf("model: %s\n", x$model))
  asym <- x$asymptotic
  if (has_asymptotic(asym))
    cat(sprintf("asymptotic chi-squared p-value: %s (df = %s)\n",
                format.pval(asym[["p.value"]], digits = d), format(asym[["df"]])))
  else if (!identical(names(x$statistic), statistic_label("probability", short = TRUE)))
    cat("asymptotic chi-squared p-value: not available (degrees of freedom unknown)\n")
  invisible(x)
}

#' Plot an exact test
#'
#' Draws what the p-value of \code{\link{exact_gof_test}} rests on, with
#' the observed statistic marked and a title that says what the p-value
#' is (exact, or a Monte Carlo estimate with its standard error, or at the
#' floor \eqn{p \le 1/(B + 1)} when no sampled table reached the observed
#' statistic).
#'
#' \describe{
#'   \item{\code{"law"}}{(the default for a test by enumeration) the upper
#'     tail \eqn{P(T \ge t)} of the statistic as a step function, the
#'     exact law for an enumerated test and the share of sampled tables
#'     for a sampled one, the tail beyond the observed value shaded (its
#'     height at the observed value is the p-value) and the asymptotic
#'     chi-squared tail dashed beside it where the model has degrees of
#'     freedom;}
#'   \item{\code{"histogram"}}{(the default for a sampled test) the
#'     sampled statistics, or the exact law binned, on the density scale
#'     with the asymptotic chi-squared density drawn over them where the
#'     model has degrees of freedom;}
#'   \item{\code{"trace"}}{the statistic of each chain in its own colour
#'     (sampled tests only);}
#'   \item{\code{"residuals"}}{the residuals by cell,
#'     \code{\link{residual_plot}}.}
#' }
#' The axis is widened to take in the observed value even when it lies
#' outside the sampled range. The plots of an exact law stop a little
#' beyond the value where its upper tail falls below \eqn{10^{-4}} (or
#' beyond the observed value, if that is further), since the largest
#' values of a large fiber have probabilities no plot could show. Infinite statistics (the Cressie-Read
#' statistic at \eqn{\lambda = -1} on a table with a zero count) are drawn
#' just beyond the finite range, as a bar of their own in the histogram,
#' and a note above the plot says how many there are.
#'
#' @param x A \code{"quorvex_test"} object from \code{\link{exact_gof_test}}.
#' @param type \code{"law"}, \code{"histogram"}, \code{"trace"} or
#'   \code{"residuals"}; \code{NULL} for \code{"law"} when the test
#'   enumerated its tables and \code{"histogram"} when it sampled them.
#' @param ... Further arguments to \code{\link{hist}},
#'   \code{\link{matplot}}, \code{\link{plot.default}} (for the law) or
#'   \code{\link{residual_plot}}; \code{main} replaces the title.
#' @return \code{x}, invisibly.
#' @seealso \code{\link{summary.quorvex_test}}, \code{\link{residual_plot}},
#'   \code{\link{plot.quorvex_walk}}
#' @examples
#' x <- matrix(c(3, 1, 2, 6, 2, 5), 2)
#' res <- exact_gof_test(x, statistic = "likelihood-ratio")
#' plot(res)                      # the exact law, its tail shaded
#' set.seed(1)
#' res <- exact_gof_test(x, B = 1000, method = "walk")
#' plot(res)                      # sampled statistics beside the chi-squared density
#' plot(res, "trace")
#' plot(res, "residuals")
#' @export
plot.quorvex_test <- function(x, type = NULL, ...) {
  exact <- p_type_of(x) == "exact"
  type <- if (is.null(type)) (if (exact) "law" else "histogram") else
    choose_arg(type, c("law", "histogram", "trace", "residuals"), "type")
  if (type == "residuals") {
    residual_plot(x, ...)
    return(invisible(x))
  }
  if (type == "trace" && exact)
    fail("'type' \"trace\" needs chains, and 'x' enumerated its tables: use \"law\" or \"histogram\"")
  if (type == "law") {
    plot_law(x, ...)
    return(invisible(x))
  }
  law <- if (exact) law_of(x)
  if (exact) {
    # the values no bar could show (their tail below 1e-4) are left out
    hi <- shown_upper(law$value, upper_tail(law), unname(x$statistic), max(law$value))
    law <- law[law$value <= hi, , drop = FALSE]
  }
  sampled <- if (exact) matrix(law$value, ncol = 1) else as.matrix(x$sampled)
  observed <- unname(x$statistic)
  label <- names(x$statistic)
  # infinite statistics are drawn at the edge of the finite range
  view <- plot_values(sampled, observed)
  span <- view$span
  observed <- view$observed
  observed_col <- "firebrick"
  dots <- list(...)
  titled <- !is.null(dots$main)
  if (type == "histogram") {
    df <- reference_df(x)
    args <- utils::modifyList(list(x = as.vector(sampled[!view$infinite]),
                                   breaks = "Sturges", freq = FALSE,
                                   main = "", xlab = label, xlim = span,
                                   col = "grey85", border = "grey40"),
                              dots)
    args <- with_infinite_room(args, view)
    if (exact) {
      # the law binned: each bar the probability of its bin, as a density
      h <- graphics::hist(args$x, breaks = args$breaks, plot = FALSE)
      bins <- findInterval(law$value, h$breaks, rightmost.closed = TRUE, all.inside = TRUE)
      h$counts <- tabulate(bins, length(h$counts)) * 0 +
        vapply(seq_along(h$counts), function(b) sum(law$probability[bins == b]), 0)
      h$density <- h$counts / diff(h$breaks)
      args$x <- h
      args$breaks <- NULL
    }
    if (!is.na(df) && !isTRUE(args$freq == TRUE) && is.null(args$ylim)) {
      top <- max(if (exact) args$x$density else
        graphics::hist(args$x, breaks = args$breaks, plot = FALSE)$density)
      grid <- seq(max(span[1], 0), span[2], length.out = 201)
      dens <- stats::dchisq(grid, df)
      args$ylim <- c(0, max(top, dens[is.finite(dens)][-1], na.rm = TRUE))
    }
    if (exact) {
      args$xlab <- NULL
      h <- do.call(graphics::plot, c(list(args$x), args[setdiff(names(args), "x")],
                                     list(xlab = label, ylab = "probability density")))
    } else {
      h <- do.call(graphics::hist, args)
      draw_infinite_bars(h, view, args$freq)
    }
    graphics::abline(v = observed, col = observed_col, lwd = 2)
    legend <- "observed"
    cols <- observed_col
    ltys <- 1
    if (!is.na(df) && !isTRUE(args$freq == TRUE)) {
      graphics::curve(stats::dchisq(x, df), from = max(span[1], 0), to = span[2], n = 301,
                      add = TRUE, col = "steelblue4", lwd = 2, lty = 2)
      legend <- c(legend, sprintf("chi-squared, df = %s", format(df)))
      cols <- c(cols, "steelblue4")
      ltys <- c(ltys, 2)
    }
    graphics::legend(legend_corner(observed, span), legend = legend, col = cols, lwd = 2,
                     lty = ltys, bty = "n", cex = 0.85)
    mark_infinite(view, 1)
  } else {
    dots$main <- if (titled) dots$main else ""
    do.call(trace_plot, c(list(view$sampled, observed, observed_col, span, dots$main,
                               label), dots[setdiff(names(dots), "main")],
                          list(after = function() mark_infinite(view, 2))))
  }
  if (!titled) plot_title(x)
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

# What the result's p-value is, from its fields: "exact" (every table of
# the fiber enumerated) or "monte carlo" (an estimate from sampled tables).
p_type_of <- function(x) {
  if (!is.null(x$p_type)) return(x$p_type)
  if (identical(x$sampler, "exact")) "exact" else "monte carlo"
}

# The number of tables the p-value rests on: the whole fiber for an exact
# p-value, the stored sampled tables for a Monte Carlo one.
n_tables_of <- function(x) {
  n <- if (!is.null(x$n_tables) && !is.na(x$n_tables[1])) x$n_tables
       else if (p_type_of(x) == "exact") x$tables else x$B
  if (length(n)) as.double(n[[1]]) else NA_real_
}

# A Monte Carlo p-value at its floor, (1 + 0) / (1 + B): no sampled table
# reached the observed statistic, so the exact p-value may be anything
# below about 1 / (1 + B).
at_floor <- function(x) {
  n <- n_tables_of(x)
  p_type_of(x) == "monte carlo" && !is.na(n) && x$p.value * (1 + n) < 1 + 1e-9
}

# The goodness-of-fit statistic's name as the package knows it
# ("pearson", ...), read from the result or from the label of its value;
# NA for the statistic of another test (a test of a term).
statistic_of <- function(x) {
  if (!is.null(x$statistic_name)) return(x$statistic_name)
  labels <- vapply(statistic_names, statistic_label, "", short = TRUE)
  label <- names(x$statistic)
  # the probability statistic under a base measure keeps its first words
  if (length(label) == 1 && startsWith(label, labels[["probability"]])) return("probability")
  key <- statistic_names[match(label, labels)]
  if (length(key) == 1 && !is.na(key)) key else NA_character_
}

# The model's degrees of freedom, NA when unknown.
test_df <- function(x) {
  df <- if (!is.null(x$asymptotic) && "df" %in% names(x$asymptotic)) x$asymptotic[["df"]]
        else x$parameter
  if (length(df)) as.double(df[[1]]) else NA_real_
}

# The df of a chi-squared reference for plots: the model's, where the
# statistic has a chi-squared limit (every statistic but the probability).
reference_df <- function(x) {
  if (statistic_of(x) %in% c("probability", NA)) return(NA_real_)
  df <- test_df(x)
  if (!is.na(df) && df > 0) df else NA_real_
}

# Where a legend leaves the observed line in view: top right, or top
# centre when the observed value lies near the right edge.
legend_corner <- function(observed, span) {
  at <- (observed - span[1]) / max(diff(span), .Machine$double.eps)
  if (is.finite(at) && at > 0.7) "top" else "topright"
}

use_unicode <- function() isTRUE(getOption("cli.unicode", l10n_info()[["UTF-8"]]))
le_sign <- function() if (use_unicode()) "\u2264" else "<="

# The words that say what the p-value is.
p_value_words <- function(x, digits, summary = FALSE) {
  n <- n_tables_of(x)
  count <- format_count(n)
  if (p_type_of(x) == "exact")
    return(if (summary) sprintf("exact p-value (%s table%s), no Monte Carlo error", count,
                                if (n == 1) "" else "s")
           else if (n == 1) "exact p-value (1 table): the observed table is the only one with these margins"
           else sprintf("exact p-value (%s tables): all tables with these margins, no Monte Carlo error",
                        count))
  if (at_floor(x))
    return(sprintf("p %s 1/(B + 1) = %s: no sampled table reached the observed statistic",
                   le_sign(), format.pval(x$p.value, digits = digits)))
  sprintf("Monte Carlo estimate of the exact p-value (%s tables, s.e. %s)", count,
          format(x$std_err, digits = 2))
}

# A line of the printout.
say <- function(text) cat(text, "\n", sep = "")

# The htest lines of the printout, as print.htest() writes them, with the
# p-value at its floor as a bound and no df beside the probability
# statistic, which has no chi-squared reference.
print_htest_lines <- function(x, digits) {
  cat("\n")
  cat(strwrap(x$method, prefix = "\t"), sep = "\n")
  cat("\n")
  cat("data:  ", x$data.name, "\n", sep = "")
  out <- character()
  if (!is.null(x$statistic))
    out <- c(out, paste(names(x$statistic), "=",
                        format(x$statistic, digits = max(1L, digits - 2L))))
  if (!is.null(x$parameter) && !identical(statistic_of(x), "probability"))
    out <- c(out, paste(names(x$parameter), "=",
                        format(x$parameter, digits = max(1L, digits - 2L))))
  fp <- format.pval(x$p.value, digits = max(1L, digits - 3L))
  out <- c(out, paste("p-value", if (at_floor(x)) paste(le_sign(), fp)
                      else if (startsWith(fp, "<")) fp else paste("=", fp)))
  cat(strwrap(paste(out, collapse = ", ")), sep = "\n")
  cat("\n")
}

# The model, its degrees of freedom and the asymptotic p-value.
model_line <- function(x, digits) {
  df <- test_df(x)
  paste0("model: ", x$model, if (!is.na(df)) sprintf(", df = %s", format(df)),
         if (has_asymptotic(x$asymptotic))
           sprintf("; asymptotic chi-squared p-value %s",
                   format.pval(x$asymptotic[["p.value"]], digits = digits)))
}

# The statistic as a paper writes it.
statistic_symbol <- function(statistic, lambda = NULL) {
  u <- use_unicode()
  sq <- if (u) "\u00b2" else "^2"
  switch(statistic,
         pearson = paste0("X", sq),
         "likelihood-ratio" = paste0("G", sq),
         neyman = paste0("Neyman's X", sq),
         "cressie-read" = sprintf("Cressie-Read (%s = %s)", if (u) "\u03bb" else "lambda",
                                  format(signif(if (is.null(lambda)) 2 / 3 else lambda, 4))),
         probability = "sum log x!",
         "statistic")
}

# The title of a plot: the statistic and what its p-value is, in two
# lines that fit the plot's width; at the floor the bound in plotmath, so
# that every device draws its sign.
plot_title <- function(x) {
  label <- names(x$statistic)
  n <- format_count(n_tables_of(x))
  p <- format.pval(x$p.value, digits = 4)
  first <- if (p_type_of(x) == "exact") sprintf("%s: exact law over %s tables", label, n)
           else sprintf("%s: %s sampled tables", label, n)
  second <- if (p_type_of(x) == "exact") sprintf("exact p-value %s", p)
            else if (at_floor(x))
              bquote(p <= 1 / (B + 1) * " = " * .(p) * ": no sampled table reached the observed value")
            else sprintf("Monte Carlo estimate of the exact p-value: %s (s.e. %s)", p,
                         format(x$std_err, digits = 2))
  graphics::title(main = first, line = 2.4, cex.main = fitting_cex(first, 1, font = 2))
  graphics::mtext(second, side = 3, line = 1.1, cex = fitting_cex(second, 0.85))
}

# The largest size up to `cex` at which a title fits the width of the
# figure region, so that titles of panels side by side do not run into
# each other.
fitting_cex <- function(text, cex, font = 1) {
  width <- graphics::strwidth(text, units = "inches", cex = cex, font = font)
  room <- 0.96 * graphics::par("fin")[1]
  if (width <= room) cex else max(0.5, cex * room / width)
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
