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
    tables = object$tables, law = object$law, fiber = object$fiber,
    p.value = object$p.value, std_err = 0, asymptotic = object$asymptotic),
    class = "summary.quorvex_test")
}

print_summary_exact <- function(x, rows = 10) {
  cat(strwrap(x$method, prefix = "\n"), "\n", sep = "")
  cat(sprintf("%s = %s%s\n", names(x$statistic), format_num(x$statistic, 5),
              if (is.null(x$parameter)) "" else
                sprintf(", %s = %s", names(x$parameter), format(x$parameter))))
  cat(sprintf("tables with these margins: %s, all enumerated\n", format_count(x$tables)))
  law <- x$law
  cat(sprintf("law of the statistic: %s distinct value%s%s\n", format_count(nrow(law)),
              if (nrow(law) == 1) "" else "s",
              if (nrow(law) > rows) sprintf(", the %d largest (the upper tail):", rows) else ":"))
  shown <- law[seq(max(1, nrow(law) - rows + 1), nrow(law)), , drop = FALSE]
  shown$upper_tail <- rev(cumsum(rev(law$probability)))[seq(max(1, nrow(law) - rows + 1), nrow(law))]
  names(shown) <- c(names(x$statistic), "probability", "P(at least)")
  print(shown, row.names = FALSE, digits = 5)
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
  label <- names(x$statistic)
  # infinite values (Cressie-Read at lambda = -1) are drawn at the edge
  view <- plot_values(law[[1]], unname(x$statistic), "value of the law")
  observed <- view$observed
  args <- utils::modifyList(list(x = view$sampled, y = law$probability, type = "h",
                                 xlim = view$span, xlab = label,
                                 ylab = "probability",
                                 main = sprintf("%s: exact p = %s (%s tables)", label,
                                                format(x$p.value, digits = 3),
                                                format_count(x$tables))),
                            dots)
  do.call(graphics::plot, args)
  graphics::abline(v = observed, col = "firebrick", lwd = 2)
  graphics::legend("topright", legend = "observed", col = "firebrick", lwd = 2, bty = "n")
  mark_infinite(view, 1)
  invisible(x)
}
