# The direct sampler's inversion of one uniform, in plain R.

# The value of one cell for uniform u: the first in the order mode, mode +
# 1, mode - 1, mode + 2, ... (the rest of the longer side once the shorter
# is used up) at which the running sum of the hypergeometric probabilities
# reaches u; u beyond their total T is inverted as u T.
invert_hypergeometric <- function(u, n, k, pop) {
  f <- pop - k
  lo <- max(0, n - f)
  hi <- min(n, k)
  mode <- min(max(floor((n + 1) * (k + 1) / (pop + 2)), lo), hi)
  up <- mode
  down <- mode
  values <- mode
  while (up < hi || down > lo) {
    if (up < hi) values <- c(values, up <- up + 1)
    if (down > lo) values <- c(values, down <- down - 1)
  }
  sums <- cumsum(stats::dhyper(values, k, f, n))
  t <- which(u <= sums)[1]
  if (is.na(t)) t <- which(u * sums[length(sums)] <= sums)[1]
  values[t]
}
