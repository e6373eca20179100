# The law of the statistic behind a p-value: the exact law of an
# enumerated test, the sampled statistics of a sampled one, and what the
# printout, the summary and the plots show of it.

# The exact law of the result as a data frame of `value` and
# `probability`, sorted by value (the law's first column is the value,
# whatever its name).
law_of <- function(x) {
  law <- x$law
  # a test settled by the network's bounds forms its law when asked
  if (is.null(law) && !is.null(x$exact_network)) law <- network_law(x$exact_network)
  if (is.null(law)) return(NULL)
  data.frame(value = law[[1]], probability = law$probability)
}

# The upper tail P(T >= t) at each distinct value t of a law.
upper_tail <- function(law) rev(cumsum(rev(law$probability)))

# P(T >= g) at each point g, from the distinct values t of a law and the
# upper tail at each of them.
tail_at <- function(t, tail, g) c(tail, 0)[findInterval(g, t, left.open = TRUE) + 1L]

# The right end of a law's plot: the largest value, or where the upper
# tail falls below 1e-4 (a tenth of the way on) when that leaves out
# values no eye could see, but never short of the observed value.
shown_upper <- function(t, tail, observed, hi) {
  far <- t[which(tail < 1e-4)[1]]
  if (is.na(far)) return(hi)
  lo <- t[1]
  min(hi, max(observed, far) + (max(observed, far) - lo) / 10)
}

# The left end likewise: where the distribution function first reaches
# 1e-4, a tenth of the shown width to its left.
shown_lower <- function(t, tail, observed, lo, hi) {
  near <- t[which(1 - c(tail[-1], 0) >= 1e-4)[1]]
  if (is.na(near) || near <= lo) return(lo)
  max(lo, min(observed, near) - (hi - min(observed, near)) / 10)
}

# The most steps of a law the plot draws one by one.
max_drawn_steps <- 4000L

# Quantiles of the statistic, under the exact law (the smallest value
# whose distribution function reaches the probability) or among the
# sampled tables (type 1, the same rule), beside the chi-squared ones
# where the statistic has a chi-squared reference.
quantile_probs <- c(0.05, 0.25, 0.5, 0.75, 0.95, 0.99)

statistic_quantiles <- function(x) {
  value <- if (p_type_of(x) == "exact") {
    law <- law_of(x)
    if (is.null(law) || !nrow(law)) return(NULL)
    cdf <- cumsum(law$probability)
    cdf <- cdf / cdf[length(cdf)]
    law$value[vapply(quantile_probs, function(q) which(cdf >= q - 1e-12)[1], 1L)]
  } else {
    sampled <- as.vector(x$sampled)
    if (!length(sampled)) return(NULL)
    unname(stats::quantile(sampled, quantile_probs, type = 1))
  }
  df <- reference_df(x)
  data.frame(probability = quantile_probs, value = value,
             chisq = if (is.na(df)) NA_real_ else stats::qchisq(quantile_probs, df))
}

# The upper tail of the statistic as a step function: the exact law's, or
# the share of sampled tables at least each value; the tail beyond the
# observed value shaded, its height there the p-value, and the chi-squared
# tail dashed beside it.
plot_law <- function(x, ...) {
  dots <- list(...)
  dots$breaks <- NULL  # a histogram's argument: the law has no bins
  exact <- p_type_of(x) == "exact"
  law <- if (exact) law_of(x) else {
    s <- sort(as.vector(x$sampled))
    runs <- rle(s)
    data.frame(value = runs$values, probability = runs$lengths / length(s))
  }
  if (is.null(law)) return(plot_unformed_law(x, dots))
  view <- plot_values(law$value, unname(x$statistic))
  t <- view$sampled
  observed <- view$observed
  tail <- upper_tail(law)
  label <- names(x$statistic)
  df <- reference_df(x)
  # P(T >= t) just right of each value is the tail at the next value
  after <- c(tail[-1], 0)
  hi <- shown_upper(t, tail, observed, max(view$span[2], t[length(t)]))
  lo <- shown_lower(t, tail, observed, min(view$span[1], t[1]), hi)
  args <- utils::modifyList(list(x = NA, xlim = c(lo, hi), ylim = c(0, 1), xlab = label,
                                 ylab = sprintf("P(%s at least the value)", label),
                                 main = ""),
                            dots)
  do.call(graphics::plot, args)
  # the shaded tail: the region under the step function from the observed
  # value on
  # the upper tail is the p-value of a goodness-of-fit test; a test of a
  # term may add the other tail, so its tail is not shaded
  upper <- !inherits(x, "quorvex_term_test")
  inside <- reaches_observed(t, observed, statistic_of(x))
  if (upper && any(inside)) {
    xs <- t[inside]
    hs <- tail[inside]
    drops <- after[inside]
    if (length(xs) > max_drawn_steps) {
      xs <- seq(observed, hi, length.out = max_drawn_steps)
      hs <- tail_at(t, tail, xs)
      drops <- c(hs[-1], 0)
    }
    graphics::polygon(c(observed, observed, rbind(xs, xs)), c(0, hs[1], rbind(hs, drops)),
                      col = grDevices::adjustcolor("firebrick", 0.25), border = NA)
  }
  if (length(t) <= max_drawn_steps) {
    graphics::segments(c(lo, t), c(1, after), c(t, hi), c(1, after), lwd = 1.5)
    graphics::segments(t, tail, t, after, lwd = 1.5)
  } else {
    # a law of more values than a device has pixels across: the tail at a
    # fine grid (with the observed value), drawn as steps
    g <- sort(unique(c(seq(lo, hi, length.out = max_drawn_steps), observed)))
    graphics::lines(g, tail_at(t, tail, g), type = "S", lwd = 1.5)
  }
  legend <- c("observed", if (exact) "exact tail" else "share of sampled tables")
  cols <- c("firebrick", "black")
  ltys <- c(1, 1)
  if (!is.na(df)) {
    graphics::curve(stats::pchisq(x, df, lower.tail = FALSE), from = max(lo, 0), to = hi,
                    n = 301, add = TRUE, col = "steelblue4", lwd = 2, lty = 2)
    legend <- c(legend, sprintf("chi-squared, df = %s", format(df)))
    cols <- c(cols, "steelblue4")
    ltys <- c(ltys, 2)
  }
  graphics::abline(v = observed, col = "firebrick", lwd = 2)
  if (upper) graphics::points(observed, x$p.value, pch = 19, col = "firebrick")
  # the tail falls from left to right: the top right corner is free
  graphics::legend("topright", legend = legend, col = cols, lwd = 2, lty = ltys,
                   bty = "n", cex = 0.85)
  mark_infinite(view, 1)
  if (is.null(dots$main)) plot_title(x)
  invisible(x)
}

# An exact p-value the network settled by bounds, without forming the law:
# the observed value and the p-value alone.
plot_unformed_law <- function(x, dots) {
  observed <- unname(x$statistic)
  label <- names(x$statistic)
  args <- utils::modifyList(list(x = observed, y = x$p.value, ylim = c(0, 1),
                                 xlim = sort(c(0, 2 * observed)) + c(0, 1), xlab = label,
                                 ylab = sprintf("P(%s at least the value)", label), main = "",
                                 sub = "the law of the statistic was not formed",
                                 pch = 19, col = "firebrick"),
                            dots)
  do.call(graphics::plot, args)
  graphics::abline(v = observed, col = "firebrick", lwd = 2)
  if (is.null(dots$main)) plot_title(x)
  invisible(x)
}
