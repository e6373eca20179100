# Infinite statistics. The Cressie-Read statistic at (and within its limit
# width of) lambda = -1 is +Inf for a table with a zero count where a
# positive one is expected: a value, not a failure. A sampled +Inf counts
# as at least any observed value; an observed +Inf is reached only by
# +Inf. Exponents whose terms would overflow the doubles on some table
# with the observed margins are refused, with the range that works.

# Whether each sampled statistic is at least the observed one (the hits of
# the p-value), within tie_width() below a finite observed value; an
# infinite one is reached only by itself. `observed` is one value or one
# per sampled value.
reaches_observed <- function(sampled, observed, statistic) {
  sampled >= observed - tie_width(observed, statistic)
}

# How far below a finite observed value a statistic still ties with it:
# the tie tolerance of the value, and for "probability" (sum log x!, minus
# the log of a table's probability and a constant) log(1 + tie_tolerance),
# so that a table ties when its probability is at most 1 + tie_tolerance
# times the observed table's, as fisher.test() judges. The tolerance of
# sum log x! itself would be far wider on large tables (about 1e-4 on the
# log scale at a total of 400), taking in tables that are plainly less
# likely than the observed one.
tie_width <- function(observed, statistic) {
  width <- if (identical(statistic, "probability")) rep(log1p(tie_tolerance), length(observed))
    else tie_tolerance * abs(observed)
  width[is.infinite(observed)] <- 0
  width
}

# The exponents for which no term x ((x / e)^lambda - 1) of the statistic,
# nor their sum, can overflow on a table of total N with these expected
# counts: a count is at most N, and a positive one at least 1, so (x /
# e)^lambda is at most (N / min e)^lambda for lambda > 0 and (max e)^-lambda
# for lambda < 0, over the cells with e > 0. The sum adds at most `cells`
# terms, each at most N times that. Beyond 1e150 the factor 2 / (lambda
# (lambda + 1)) underflows; that bounds a side with no overflow.
cressie_read_range <- function(total, e) {
  e <- e[e > 0]
  room <- log(.Machine$double.xmax) - log(as.double(total)) - log(length(e)) - log(2)
  hi <- if (total / min(e) > 1) room / log(total / min(e)) else Inf
  lo <- if (max(e) > 1) -room / log(max(e)) else -Inf
  c(max(lo, -cr_lambda_bound), min(hi, cr_lambda_bound))
}

cr_lambda_bound <- 1e150

# Refuses an exponent outside cressie_read_range() for the tables with the
# margins of `x`, by name, with the range that works.
check_lambda_terms <- function(lambda, x, e) {
  r <- cressie_read_range(sum(x), e)
  if (lambda < r[1] || lambda > r[2])
    fail(paste0("'lambda' = %s makes the terms (x / e)^lambda of the Cressie-Read statistic ",
                "overflow the doubles on tables with the margins of 'x'; with these ",
                "expected counts 'lambda' must lie from %s to %s"),
         format(lambda), format(signif(r[1], 4)), format(signif(r[2], 4)))
  invisible(lambda)
}

# What a plot of sampled statistics draws: the values with infinite ones
# moved to just beyond the finite range (a tenth of it), the range to
# draw, where the edges are, and a note of how many are infinite (NULL
# when none is).
plot_values <- function(sampled, observed, what = "sampled value") {
  all <- c(as.vector(sampled), observed)
  finite <- all[is.finite(all)]
  if (length(finite) == 0) finite <- 0
  lo <- min(finite)
  hi <- max(finite)
  pad <- if (hi > lo) (hi - lo) / 10 else max(1, abs(hi)) / 10
  edges <- c(lo - pad, hi + pad)
  at_edge <- function(v) {
    v[v == Inf] <- edges[2]
    v[v == -Inf] <- edges[1]
    v
  }
  n_inf <- sum(is.infinite(sampled))
  note <- if (n_inf > 0 || is.infinite(observed))
    sprintf("infinite, drawn at the edge: %s", paste(c(
      if (n_inf > 0) sprintf("%d %s%s", n_inf, what, if (n_inf == 1) "" else "s"),
      if (is.infinite(observed)) "the observed value"), collapse = " and "))
  span <- c(if (any(all == -Inf)) edges[1] else lo, if (any(all == Inf)) edges[2] else hi)
  shown <- c(-Inf, Inf)[c(-Inf, Inf) %in% all]
  list(sampled = at_edge(sampled), observed = at_edge(observed), span = span,
       note = note, infinite = is.infinite(sampled),
       edges = at_edge(shown), edge_labels = format(shown))
}

# The infinite sampled values of a histogram as bars of their own at the
# edge, in the units of the histogram `h` (counts, or densities with
# freq = FALSE).
draw_infinite_bars <- function(h, view, freq) {
  values <- view$sampled[view$infinite]
  if (length(values) == 0) return(invisible())
  width <- diff(h$breaks[1:2])
  scale <- if (isFALSE(freq)) 1 / (length(view$sampled) * width) else 1
  for (edge in unique(values)) {
    height <- sum(values == edge) * scale
    graphics::rect(edge - width / 4, 0, edge + width / 4, height,
                   col = "grey55", border = "grey30")
  }
  invisible()
}

# Histogram arguments with room for the bars of infinite values: finite
# values to bin (the range itself when there are none) and a y range
# that takes in the tallest bar.
with_infinite_room <- function(args, view) {
  if (length(args$x) == 0) {
    # nothing finite to bin: an empty frame over the range
    args$x <- view$span
    args$col <- NA
    args$border <- NA
  }
  values <- view$sampled[view$infinite]
  if (length(values) == 0 || !is.null(args$ylim)) return(args)
  h <- graphics::hist(args$x, breaks = args$breaks, plot = FALSE)
  width <- diff(h$breaks[1:2])
  tallest <- max(table(values))
  top <- if (isFALSE(args$freq)) max(h$density, tallest / (length(view$sampled) * width))
         else max(h$counts, tallest)
  args$ylim <- c(0, top)
  args
}

# Marks the edges where infinite values are drawn on the value axis (1
# for a histogram, 2 for a trace) with "Inf" or "-Inf", and writes the note.
mark_infinite <- function(view, side) {
  if (is.null(view$note)) return(invisible())
  # a tick at each edge, labelled a line further out than the axis's own
  # labels, which it would overlap
  graphics::axis(side, at = view$edges, labels = FALSE)
  graphics::mtext(view$edge_labels, side = side, line = 1.9, at = view$edges, cex = 0.75)
  graphics::mtext(view$note, side = 3, line = 0.2, cex = 0.8)
  invisible()
}
