# Plain-R references for tests whose tables carry a base measure: every
# table of genotype counts with given allele counts, and exact p-values
# over a fiber weighted by prod(w^x / x!).

# Every table of genotype counts of k alleles with allele counts `a`, one
# per column in lower-triangular order (11, 21, 22, 31, ...). Genotypes are
# filled by their smaller allele j, then the larger i >= j; the last
# genotype with smaller allele j takes what allele j still needs.
hwe_fiber <- function(a) {
  k <- length(a)
  gl <- do.call(rbind, lapply(seq_len(k), function(j) cbind(j, j:k)))
  found <- list()
  fill <- function(r, table, rem) {
    if (r > nrow(gl)) {
      if (all(rem == 0)) found[[length(found) + 1]] <<- table
      return(invisible())
    }
    j <- gl[r, 1]
    i <- gl[r, 2]
    cap <- if (i == j) rem[j] %/% 2 else min(rem[j], rem[i])
    values <- if (i == k) {
      v <- if (i == j) rem[j] / 2 else rem[j]
      if (v == round(v) && v <= cap) v else integer(0)
    } else 0:cap
    for (v in values) {
      table[r] <- v
      left <- rem
      left[j] <- left[j] - v * (1 + (i == j))
      if (i != j) left[i] <- left[i] - v
      fill(r + 1, table, left)
    }
  }
  fill(1, numeric(nrow(gl)), a)
  fiber <- do.call(cbind, found)
  out <- fiber
  out[gl[, 2] * (gl[, 2] - 1) / 2 + gl[, 1], ] <- fiber
  out
}

# The exact p-value over the tables of `fiber` (one per column) with log
# base measure `logw`: probabilities prod(w^x / x!) normalised; the
# probability statistic orders by them, the others are gof_stat() against
# `e`.
weighted_p_value <- function(x, fiber, logw, e, statistic) {
  lw <- colSums(fiber * logw) - colSums(lgamma(fiber + 1))
  prob <- exp(lw - max(lw))
  prob <- prob / sum(prob)
  stat <- if (statistic == "probability") -lw else gof_stat(fiber, e, statistic)
  obs <- if (statistic == "probability") sum(lgamma(x + 1)) - sum(x * logw) else
    gof_stat(as.vector(x), e, statistic)
  sum(prob[stat >= obs - 1e-9 * abs(obs)])
}

# Allele counts of genotype counts in lower-triangular order.
allele_counts <- function(x) as.vector(hwe_design((sqrt(8 * length(x) + 1) - 1) / 2) %*% x)

# Log base measure of Hardy-Weinberg: log 2 at the heterozygotes.
hwe_logw <- function(k) {
  i <- rep(seq_len(k), seq_len(k))
  j <- sequence(seq_len(k))
  ifelse(i != j, log(2), 0)
}
