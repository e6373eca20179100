# The line of tables x + c m with no negative cell and its exact law, each
# table weighted by 1 / prod(x!): the whole fiber when the model leaves a
# single move (a 2 x 2 x 2 table under no three-way interaction).
line_law <- function(x, m) {
  lo <- max(-(x[m > 0] %/% m[m > 0]))
  hi <- min(x[m < 0] %/% -m[m < 0])
  cs <- lo:hi
  lw <- vapply(cs, function(c) -sum(lgamma(x + c * m + 1)), numeric(1))
  list(c = cs, p = exp(lw - max(lw)) / sum(exp(lw - max(lw))))
}
