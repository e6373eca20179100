# Hardy-Weinberg equilibrium: genotype counts of k alleles tested
# conditional on the allele counts, each table weighted by 2^(heterozygotes)
# / prod(genotype counts!). The genotypes as the user gives them, the model
# (design, base measure, fitted counts, moves, direct draws) and the
# vectorised biallelic test.

#' Exact test of Hardy-Weinberg equilibrium
#'
#' Tests whether genotype counts at one locus of \eqn{k \ge 2} alleles are
#' in Hardy-Weinberg equilibrium, by the conditional law of the genotype
#' counts given the allele counts: exactly, by enumerating every table of
#' genotype counts with the observed allele counts, where there are at
#' most \code{exact_limit} of them, and otherwise by independent draws of
#' that law (or by a walk).
#'
#' \strong{The law.} Under equilibrium the \eqn{n} genotypes are drawn
#' independently, genotype \eqn{ii} with probability \eqn{p_i^2} and
#' \eqn{ij} (\eqn{i \ne j}) with \eqn{2 p_i p_j}. The genotype counts
#' \eqn{x} are then multinomial, with probability
#' \eqn{n! \prod_{i} (p_i^2)^{x_{ii}} \prod_{i > j} (2 p_i p_j)^{x_{ij}} /
#' \prod x!} \eqn{= n!\, 2^{h} \prod_i p_i^{a_i} / \prod x!}, where
#' \eqn{h} is the number of heterozygotes and \eqn{a_i = 2 x_{ii} +
#' \sum_{j \ne i} x_{ij}} the count of allele \eqn{i}. Given the allele
#' counts the factor \eqn{\prod_i p_i^{a_i}} is the same for every table,
#' so the conditional law of a table is proportional to \eqn{2^h / \prod
#' x!}, free of the unknown allele frequencies: a fiber of the allele
#' counts (the design of \code{hwe_design()}) with the base measure
#' \eqn{w = 2} at every heterozygote and \eqn{w = 1} at every homozygote.
#' The base measure 1 of \code{exact_gof_test(x, design = )} alone gives
#' another (wrong) law, which is why that call is refused for such a
#' design.
#'
#' \strong{Statistics.} \code{statistic = "probability"} (the default)
#' orders the tables by this conditional probability, the least probable
#' the most extreme: the standard exact test. Its value is
#' \eqn{\sum \log x! - h \log 2}. The other statistics of
#' \code{\link{gof_stat}} are measured against the fitted counts of
#' equilibrium, \eqn{n \hat p_i^2} and \eqn{2 n \hat p_i \hat p_j} with
#' \eqn{\hat p_i = a_i / (2n)} (the maximum-likelihood fit, which has the
#' observed allele counts), and have an asymptotic chi-squared p-value on
#' \eqn{k (k - 1) / 2} degrees of freedom. Alleles that are not observed
#' are left out.
#'
#' \strong{Sampling.} Past the limit the tables are drawn independently
#' from the conditional law (\code{method = "direct"}): the \eqn{2n}
#' alleles, shuffled uniformly and paired, form \eqn{n} genotypes whose
#' counts have exactly the law above. \code{method = "walk"} runs the
#' heat-bath line walk along the moves that swap alleles between two
#' genotypes (\eqn{ij, kl \to ik, jl}), a Markov basis of the allele model,
#' with the base measure in each draw. Either gives a Monte Carlo estimate
#' of the p-value with its standard error, as \code{\link{exact_gof_test}}
#' does.
#'
#' For many biallelic loci at once, \code{hwe_pvalues()} gives the exact
#' p-values of the probability ordering from a matrix of counts, by the
#' recursion \eqn{P(h + 2) / P(h) = 4 x_{AA} x_{BB} / ((h + 1)(h + 2))}
#' over the heterozygote count \eqn{h} in native code, a million loci in
#' about a second on one core; it ties tables whose probabilities agree
#' to a relative \eqn{10^{-7}}, as \code{\link{fisher.test}} does.
#'
#' @param x The genotype counts: a numeric vector in the order
#'   \eqn{11, 21, 22, 31, 32, 33, \ldots} (lower-triangular order; for two
#'   alleles AA, AB, BB), a \eqn{k \times k}{k x k} matrix with the counts
#'   in its lower triangle (allele names from its dimnames), or a factor or
#'   character vector of genotypes, one per individual, such as
#'   \code{"A/B"} (alleles separated by \code{"/"} or \code{"|"}, missing
#'   genotypes dropped).
#' @param statistic,lambda,B,thin,burn,chains,keep_tables,exact_limit As
#'   in \code{\link{exact_gof_test}}.
#' @param method \code{"auto"} (exact within \code{exact_limit}, else
#'   direct draws), \code{"exact"}, \code{"direct"} or \code{"walk"}.
#' @param kernel The walk's kernel, \code{"line"} (heat-bath draws along
#'   each move's line) or \code{"metropolis"} (steps of one move, the
#'   weights in the acceptance ratio).
#' @param counts For \code{hwe_pvalues()}: a matrix (or data frame) with
#'   three columns of counts, AA, AB and BB, one locus per row; or one
#'   locus as a vector of three counts.
#' @return \code{hwe_test()}: an object of class
#'   \code{c("quorvex_test", "htest")} as \code{\link{exact_gof_test}}
#'   returns. \code{hwe_pvalues()}: one p-value per locus (\code{NA} for a
#'   row of zeros). \code{hwe_design(k)}: the allele counts of the
#'   genotypes, one row per allele and one column per genotype.
#' @references
#' Emigh, T. H. (1980). A comparison of tests for Hardy-Weinberg
#' equilibrium. \emph{Biometrics} 36(4), 627--642. \doi{10.2307/2556115}
#'
#' Guo, S. W. and Thompson, E. A. (1992). Performing the exact test of
#' Hardy-Weinberg proportion for multiple alleles. \emph{Biometrics} 48(2),
#' 361--372. \doi{10.2307/2532296}
#' @seealso \code{\link{exact_gof_test}}, \code{\link{multinomial_test}}
#' @examples
#' # AA = 10, AB = 4, BB = 6: too few heterozygotes (exact p 0.0153)
#' hwe_test(c(AA = 10, AB = 4, BB = 6))
#' hwe_pvalues(rbind(c(10, 4, 6), c(25, 50, 25)))
#' # genotypes of individuals, three alleles
#' g <- c(rep("A/A", 6), rep("A/B", 2), rep("B/B", 5), rep("A/C", 3), "B/C", rep("C/C", 4))
#' hwe_test(g)
#' hwe_test(g, statistic = "pearson")   # beside its asymptotic p-value
#' @export
hwe_test <- function(x, statistic = "probability", lambda = 2/3, B = 10000,
                     method = c("auto", "exact", "direct", "walk"), exact_limit = 2e6,
                     thin = NULL, burn = NULL, chains = 4, keep_tables = TRUE,
                     kernel = c("line", "metropolis")) {
  data_name <- deparse1(substitute(x))
  require_args("x")
  statistic <- check_statistic(statistic)
  method <- choose_arg(method, c("auto", "exact", "direct", "walk"), "method")
  kernel <- choose_arg(kernel, c("line", "metropolis"), "kernel")
  list2env(check_run_args(statistic, lambda, B, thin, burn, chains, keep_tables, exact_limit),
           environment())
  model <- hwe_model(genotype_counts(x))
  if (statistic == "cressie-read") check_lambda_terms(lambda, model$x, model$expected)
  weighted_names(run_test(model, statistic, lambda, B, thin, burn, chains, method,
                          keep_tables, data_name, kernel, exact_limit), model, statistic)
}

#' @rdname hwe_test
#' @export
hwe_pvalues <- function(counts) {
  require_args("counts")
  if (is.data.frame(counts)) counts <- as.matrix(counts)
  if (is.null(dim(counts)) && length(counts) == 3) counts <- matrix(counts, 1)
  if (!is.matrix(counts) || ncol(counts) != 3)
    fail("'counts' must be a matrix with three columns, AA, AB and BB, one locus per row")
  check_counts(counts, "counts", whole = TRUE)
  if (any(counts > int_max)) fail("'counts' must be counts below 2^31")
  storage.mode(counts) <- "integer"
  p <- .hwe_biallelic(counts)
  if (!is.null(rownames(counts))) names(p) <- rownames(counts)
  p
}

#' @rdname hwe_test
#' @param k The number of alleles.
#' @export
hwe_design <- function(k) {
  k <- check_size(k, "k", 2)
  g <- genotype_index(k)
  A <- matrix(0L, k, nrow(g))
  A[cbind(g[, 1], seq_len(nrow(g)))] <- 1L
  A[cbind(g[, 2], seq_len(nrow(g)))] <- A[cbind(g[, 2], seq_len(nrow(g)))] + 1L
  structure(A, model = "allele counts of genotypes")
}

# The genotypes of k alleles in lower-triangular order: a matrix of two
# columns, the alleles (i, j) with i >= j, rows (1, 1), (2, 1), (2, 2),
# (3, 1), ...
genotype_index <- function(k) {
  i <- rep(seq_len(k), seq_len(k))
  j <- sequence(seq_len(k))
  cbind(i, j)
}

# Default allele names: A, B, C, ... up to 26 alleles, A1, A2, ... beyond.
allele_names <- function(k) if (k <= 26) LETTERS[seq_len(k)] else paste0("A", seq_len(k))

# The genotype counts as list(counts, alleles): counts in lower-triangular
# order, one per genotype of the alleles named.
genotype_counts <- function(x) {
  if (is.factor(x) || is.character(x)) return(genotypes_of_individuals(x))
  if (!is.numeric(x)) fail("'x' must be genotype counts (a vector or a lower-triangular matrix) or genotypes such as \"A/B\"")
  if (is.matrix(x)) {
    k <- nrow(x)
    if (ncol(x) != k || k < 2) fail("'x' as a matrix must be square, one row and column per allele")
    check_counts(x, "x", whole = TRUE)
    if (any(x[upper.tri(x)] != 0))
      fail("'x' as a matrix must hold the genotype counts in its lower triangle, with 0 above the diagonal")
    g <- genotype_index(k)
    lv <- if (!is.null(rownames(x))) rownames(x) else allele_names(k)
    return(list(counts = as.double(x[g]), alleles = lv))
  }
  G <- length(x)
  k <- (sqrt(8 * G + 1) - 1) / 2
  if (G < 3 || k != round(k))
    fail(paste0("'x' as a vector must hold one count per genotype in lower-triangular order ",
                "(AA, AB, BB for two alleles; k (k + 1) / 2 counts for k alleles), not %d"), G)
  check_counts(x, "x", whole = TRUE)
  list(counts = as.double(x), alleles = allele_names(as.integer(k)))
}

# Genotypes of individuals, "A/B" or "A|B": their counts over the alleles
# seen, in sorted order.
genotypes_of_individuals <- function(x) {
  x <- as.character(x)
  x <- x[!is.na(x)]
  if (length(x) == 0) fail("'x' holds no genotype")
  parts <- strsplit(x, "[/|]")
  bad <- which(lengths(parts) != 2 | vapply(parts, function(p) any(!nzchar(p)), TRUE))
  if (length(bad))
    fail("genotype %d of 'x' (\"%s\") is not two alleles separated by \"/\" or \"|\"", bad[1], x[bad[1]])
  a <- vapply(parts, `[`, "", 1)
  b <- vapply(parts, `[`, "", 2)
  alleles <- sort(unique(c(a, b)))
  ia <- match(a, alleles)
  ib <- match(b, alleles)
  hi <- pmax(ia, ib)
  lo <- pmin(ia, ib)
  k <- length(alleles)
  list(counts = as.double(tabulate(hi * (hi - 1) / 2 + lo, k * (k + 1) / 2)), alleles = alleles)
}

# The model of Hardy-Weinberg equilibrium of the genotype counts `gc`
# (genotype_counts()): the fiber of the allele counts, the base measure 2
# at the heterozygotes, the fitted counts of equilibrium, the moves that
# swap alleles between two genotypes and the direct draw by pairing
# shuffled alleles.
hwe_model <- function(gc) {
  counts <- gc$counts
  k <- length(gc$alleles)
  A <- hwe_design(k)
  a <- as.vector(A %*% counts)
  seen <- a > 0
  if (sum(counts) == 0) fail("'x' must hold at least one genotype")
  if (sum(seen) < 2)
    fail("only one allele is observed in 'x': there is nothing to test")
  if (!all(seen)) {
    keep <- colSums(A[!seen, , drop = FALSE]) == 0
    counts <- counts[keep]
    gc$alleles <- gc$alleles[seen]
    k <- sum(seen)
    A <- hwe_design(k)
    a <- a[seen]
  }
  g <- genotype_index(k)
  het <- g[, 1] != g[, 2]
  lv <- gc$alleles
  names(counts) <- paste(lv[g[, 2]], lv[g[, 1]], sep = "/")
  n <- sum(counts)
  p <- a / (2 * n)
  e <- ifelse(het, 2 * n * p[g[, 1]] * p[g[, 2]], n * p[g[, 1]]^2)
  moves <- hwe_moves(k)
  rownames(moves) <- names(counts)
  alleles <- rep(seq_len(k), a)
  G <- length(counts)
  draw <- function(B) {
    out <- matrix(0, G, B)
    m <- length(alleles)
    for (b in seq_len(B)) {
      s <- alleles[sample.int(m)]
      first <- s[seq.int(1, m, by = 2)]
      second <- s[seq.int(2, m, by = 2)]
      hi <- pmax(first, second)
      out[, b] <- tabulate(hi * (hi - 1) / 2 + pmin(first, second), G)
    }
    out
  }
  validate_model(new_model(counts, expected = e, moves = moves,
                           label = sprintf("Hardy-Weinberg equilibrium of %d alleles", k),
                           df = k * (k - 1) / 2, config = design_config(A), direct = draw,
                           design = A, weights = ifelse(het, log(2), 0)))
}

# The moves that swap alleles between two genotypes: for every multiset
# {a, b, c, d} of four alleles, the differences of its pairings
# {ab, cd}, {ac, bd} and {ad, bc} (those that differ), with duplicates
# and negations removed. They form a Markov basis of the allele counts
# (any two tables with the same allele counts are joined by such swaps
# through tables of counts >= 0).
hwe_moves <- function(k) {
  q <- as.matrix(expand.grid(a = seq_len(k), b = seq_len(k), c = seq_len(k), d = seq_len(k)))
  q <- q[q[, 1] <= q[, 2] & q[, 2] <= q[, 3] & q[, 3] <= q[, 4], , drop = FALSE]
  gi <- function(u, v) {
    hi <- pmax(u, v)
    hi * (hi - 1) / 2 + pmin(u, v)
  }
  pairing <- list(cbind(gi(q[, 1], q[, 2]), gi(q[, 3], q[, 4])),
                  cbind(gi(q[, 1], q[, 3]), gi(q[, 2], q[, 4])),
                  cbind(gi(q[, 1], q[, 4]), gi(q[, 2], q[, 3])))
  G <- k * (k + 1) / 2
  one <- function(from, to) {
    m <- matrix(0L, G, nrow(q))
    col <- seq_len(nrow(q))
    for (s in 1:2) {
      m[cbind(to[, s], col)] <- m[cbind(to[, s], col)] + 1L
      m[cbind(from[, s], col)] <- m[cbind(from[, s], col)] - 1L
    }
    m
  }
  tidy_moves(cbind(one(pairing[[1]], pairing[[2]]), one(pairing[[1]], pairing[[3]]),
                   one(pairing[[2]], pairing[[3]])))
}
