# Methods of an exact test by enumeration: no chains and no Monte Carlo
# error, but the number of tables and the law of the statistic over them.

print_exact <- function(x, digits) {
  cat(if (x$tables == 1) "no Monte Carlo error: the observed table is the only one with these margins\n"
      else sprintf("no Monte Carlo error: the p-value sums the probabilities of all %s tables with these margins\n",
                   format_count(x$tables)))
  if (!is.null(x$model))
    cat(sprintf("model: %s%s\n", x$model, asymptotic_text(x, digits)))
  cat("\n")
  invisible(x)
}

summary_exact <- function(object) {
  structure(list(
    method = object$method, statistic = object$statistic,
    parameter = object$parameter, sampler = "exact", model = object$model,
    tables = object$tables, law = object$law, fiber = object$fiber, exact_by = object$exact_by,
    p.value = object$p.value, std_err = 0, asymptotic = object$asymptotic),
    class = "summary.quorvex_test")
}

print_summary_exact <- function(x, rows = 10) {
  cat(strwrap(x$method, prefix = "\n"), "\n", sep = "")
  cat(sprintf("%s = %s%s\n", names(x$statistic), format_num(x$statistic, 5),
              if (is.null(x$parameter)) "" else
                sprintf(", %s = %s", names(x$parameter), format(x$parameter))))
  network <- identical(x$exact_by, "network")
  cat(sprintf("tables with these margins: %s, %s\n", format_count(x$tables),
              if (network) "all counted by the network over the columns" else "all enumerated"))
  law <- x$law
  if (is.null(law)) {
    cat(sprintf(paste0("law of the statistic: not formed (past %s tables the network settles ",
                       "whole sub-networks by bounds on the statistic)\n"),
                format_count(network_law_tables)))
  } else {
    cat(sprintf("law of the statistic: %s distinct value%s%s\n", format_count(nrow(law)),
                if (nrow(law) == 1) "" else "s",
                if (nrow(law) > rows) sprintf(", the %d largest (the upper tail):", rows) else ":"))
    shown <- law[seq(max(1, nrow(law) - rows + 1), nrow(law)), , drop = FALSE]
    shown$upper_tail <- rev(cumsum(rev(law$probability)))[seq(max(1, nrow(law) - rows + 1), nrow(law))]
    names(shown) <- c(names(x$statistic), "probability", "P(at least)")
    print(shown, row.names = FALSE, digits = 5)
  }
  cat(sprintf("p-value: %s (exact, no Monte Carlo error)\n", format_num(x$p.value, 4)))
  if (!is.null(x$model)) cat(sprintf("model: %s\n", x$model))
  asym <- x$asymptotic
  if (has_asymptotic(asym))
    cat(sprintf("asymptotic chi-squared p-value: %s (df = %s)\n",
                format_num(asym[["p.value"]], 4), format(asym[["df"]])))
  invisible(x)
}

# The law of the statistic as spikes at its values, the observed one
# marked.
plot_exact <- function(x, ...) {
  dots <- list(...)
  dots$breaks <- NULL  # a histogram's argument: the law has no bins
  law <- x$law
  observed <- unname(x$statistic)
  label <- names(x$statistic)
  if (is.null(law)) {
    # settled by bounds: no law to draw, the observed value alone
    law <- data.frame(value = observed, probability = NA_real_)
    dots$ylim <- if (is.null(dots$ylim)) c(0, 1) else dots$ylim
    dots$sub <- if (is.null(dots$sub)) "the law of the statistic was not formed" else dots$sub
  }
  args <- utils::modifyList(list(x = law[[1]], y = law$probability, type = "h",
                                 xlim = range(law[[1]], observed), xlab = label,
                                 ylab = "probability",
                                 main = sprintf("%s: exact p = %s (%s tables)", label,
                                                format(x$p.value, digits = 3),
                                                format_count(x$tables))),
                            dots)
  do.call(graphics::plot, args)
  graphics::abline(v = observed, col = "firebrick", lwd = 2)
  graphics::legend("topright", legend = "observed", col = "firebrick", lwd = 2, bty = "n")
  invisible(x)
}
