#' Residuals of an exact test by cell
#'
#' Shows where the observed table departs from the model: with \pkg{vcd}
#' installed, a mosaic of the observed counts (\code{vcd::mosaic}) whose
#' tiles are shaded by the residuals of the test, blue where a cell holds
#' more than the model expects and red where it holds fewer, the shades
#' deepening at \eqn{|r| > 2} and \eqn{|r| > 4}; without \pkg{vcd}, the
#' same shading on a grid of the cells (the first factor down, the others
#' across), each cell labelled by its count and residual.
#' \code{plot(res, type = "residuals")} calls it.
#'
#' The residuals are the test's own (\code{\link{residuals.quorvex_test}}):
#' Pearson's \eqn{(x - e) / \sqrt{e}}, or the adjusted ones, which are
#' standard normal under the model in large samples and so read against
#' the bands at 2 and 4 more fairly. Cells without a residual (structural
#' zeros, and cells the margins fix for adjusted residuals) are drawn
#' unshaded.
#'
#' @param x A \code{"quorvex_test"} object.
#' @param type \code{"pearson"} or \code{"adjusted"}.
#' @param engine \code{"auto"} (\pkg{vcd} when installed), \code{"vcd"} or
#'   \code{"base"} (base graphics).
#' @param main The title.
#' @param ... Further arguments to \code{vcd::mosaic}, or to
#'   \code{\link{plot.default}} for the base-graphics display.
#' @return \code{x}, invisibly.
#' @seealso \code{\link{plot.quorvex_test}}, \code{\link{residuals.quorvex_test}}
#' @examples
#' res <- exact_gof_test(margin.table(HairEyeColor, c(1, 2)), B = 500)
#' residual_plot(res, engine = "base")
#' if (requireNamespace("vcd", quietly = TRUE)) residual_plot(res, type = "adjusted")
#' @export
residual_plot <- function(x, type = c("pearson", "adjusted"),
                          engine = c("auto", "vcd", "base"), main = NULL, ...) {
  if (!inherits(x, "quorvex_test")) fail("'x' must be a test of exact_gof_test()")
  type <- choose_arg(type, c("pearson", "adjusted"), "type")
  engine <- choose_arg(engine, c("auto", "vcd", "base"), "engine")
  r <- residuals.quorvex_test(x, type)
  if (is.null(r))
    fail("'x' has no %s residuals (a test of expected counts and moves with no model): use type = \"pearson\"",
         type)
  obs <- named_table(x$observed)
  r <- array(as.vector(r), dim(obs), dimnames(obs))
  if (is.null(main))
    main <- sprintf("%s residuals under %s", if (type == "pearson") "Pearson" else "adjusted",
                    x$model)
  if (engine == "auto")
    engine <- if (requireNamespace("vcd", quietly = TRUE) && length(dim(obs)) >= 2) "vcd" else "base"
  if (engine == "vcd") {
    if (!requireNamespace("vcd", quietly = TRUE))
      fail("'engine' \"vcd\" needs the package vcd: install it (Debian: r-cran-vcd), or use engine = \"base\"")
    if (length(dim(obs)) < 2)
      fail("'engine' \"vcd\" draws tables of two or more factors: use engine = \"base\" for a one-way table")
    shown <- r
    shown[!is.finite(shown)] <- 0
    vcd::mosaic(obs, residuals = shown, shade = TRUE,
                residuals_type = if (type == "pearson") "Pearson" else "adjusted",
                gp = vcd::shading_hcl, gp_args = list(interpolate = c(2, 4)),
                # the legend's p-value would be vcd's asymptotic one, not the test's
                legend = vcd::legend_resbased(pvalue = FALSE), main = main, ...)
  } else {
    residual_grid(obs, r, main, type, ...)
  }
  invisible(x)
}

# The table as a "table" with names for every factor and level, so that
# its factors can be labelled.
named_table <- function(x) {
  d <- if (is.null(dim(x))) length(x) else dim(x)
  dn <- dimnames(x)
  if (is.null(dn)) dn <- vector("list", length(d))
  for (k in seq_along(dn))
    if (is.null(dn[[k]])) dn[[k]] <- as.character(seq_len(d[k]))
  nm <- names(dn)
  if (is.null(nm)) nm <- rep("", length(dn))
  nm[!nzchar(nm)] <- LETTERS[seq_along(dn)][!nzchar(nm)]
  names(dn) <- nm
  as.table(array(as.vector(x), d, dn))
}

# The colour of a residual: vcd's bands (|r| > 2, > 4) in blue for
# positive and red for negative residuals, none where there is no residual.
residual_colours <- function(r) {
  blue <- c("#B4C8E6", "#4A6FE3")
  red <- c("#EBB9BD", "#D33F6A")
  out <- rep("white", length(r))
  ok <- is.finite(r)
  band <- ifelse(abs(r) > 4, 2L, ifelse(abs(r) > 2, 1L, 0L))
  pos <- ok & r > 0 & band > 0
  neg <- ok & r < 0 & band > 0
  out[pos] <- blue[band[pos]]
  out[neg] <- red[band[neg]]
  out[!ok] <- "grey92"
  out
}

# Residuals on a grid of the cells, in base graphics: the first factor
# down, the others across (as ftable() lays them out), each cell with its
# count and residual.
residual_grid <- function(obs, r, main, type, ...) {
  d <- dim(obs)
  dn <- dimnames(obs)
  rows <- d[1]
  cols <- length(obs) %/% rows
  counts <- matrix(as.vector(obs), rows, cols)
  res <- matrix(as.vector(r), rows, cols)
  across <- if (length(d) == 1) "" else
    apply(expand.grid(dn[-1], stringsAsFactors = FALSE), 1, paste, collapse = ":")
  old <- graphics::par(mar = c(4, 6, 4, 7) + 0.1)
  on.exit(graphics::par(old))
  args <- utils::modifyList(list(x = NA, xlim = c(0, cols), ylim = c(rows, 0), axes = FALSE,
                                 xlab = if (length(d) > 1) paste(names(dn)[-1], collapse = ":") else "",
                                 ylab = "", main = main, xaxs = "i", yaxs = "i"),
                            list(...))
  do.call(graphics::plot, args)
  xl <- rep(seq_len(cols) - 1, each = rows)
  yt <- rep(seq_len(rows) - 1, cols)
  graphics::rect(xl, yt, xl + 1, yt + 1, col = residual_colours(as.vector(res)), border = "grey60")
  size <- min(1, 6 / max(rows, cols))
  graphics::text(xl + 0.5, yt + 0.5, paste0(as.vector(counts), "\n",
                                            ifelse(is.finite(as.vector(res)),
                                                   sprintf("%+.1f", as.vector(res)), "")),
                 cex = 0.8 * size)
  graphics::axis(1, at = seq_len(cols) - 0.5, labels = across, tick = FALSE,
                 cex.axis = 0.8 * size, las = if (cols > 4) 2 else 1)
  graphics::axis(2, at = seq_len(rows) - 0.5, labels = dn[[1]], tick = FALSE, las = 1,
                 cex.axis = 0.8)
  graphics::mtext(names(dn)[1], side = 2, line = 4.5)
  graphics::legend("topleft", inset = c(1.01, 0), xpd = NA, bty = "n", cex = 0.75,
                   title = if (type == "pearson") "Pearson\nresidual" else "adjusted\nresidual",
                   fill = c("#4A6FE3", "#B4C8E6", "white", "#EBB9BD", "#D33F6A"),
                   legend = c("> 4", "2 to 4", "-2 to 2", "-4 to -2", "< -4"))
  invisible()
}
