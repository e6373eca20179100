# Hardy-Weinberg equilibrium, measured side by side in one run on one core
# (the native routine starts no thread; the walk's chains run here under
# the sequential plan):
#  1. the exact biallelic test of one million loci in one call of
#     hwe_pvalues() (500 genotypes each), beside a plain R enumeration of
#     the heterozygote counts of each locus on a subset, per locus;
#  2. a sample of 500 genotypes of 20 alleles (210 genotypes, a fiber far
#     past any enumeration) by the heat-bath line walk along the
#     allele-swap moves and by direct draws, each with its standard error.
#
#   make bench                 the whole run
#   QUORVEX_BENCH_QUICK=1 ...  100,000 loci and B = 2000

.libPaths(c(normalizePath(".lib"), .libPaths()))
suppressPackageStartupMessages(library(quorvex))
options(width = 160)
quick <- nzchar(Sys.getenv("QUORVEX_BENCH_QUICK"))
loci <- if (quick) 1e5 else 1e6
subset <- 20000

cat(sprintf("quorvex HWE bench: %s, R %s, 1 core (the machine has %d), %s\n\n",
            format(Sys.time(), "%Y-%m-%d"), getRversion(), parallel::detectCores(),
            if (quick) "quick" else "full"))

# Genotype counts of 500 individuals per locus: minor allele frequency
# uniform on (0.01, 0.5), a small excess of homozygotes (F = 0.02).
set.seed(1)
n <- 500L
maf <- runif(loci, 0.01, 0.5)
f <- 0.02
probs <- cbind((1 - maf)^2 + f * maf * (1 - maf), 2 * maf * (1 - maf) * (1 - f),
               maf^2 + f * maf * (1 - maf))
aa <- rbinom(loci, n, probs[, 1])
ab <- rbinom(loci, n - aa, probs[, 2] / (probs[, 2] + probs[, 3]))
counts <- cbind(AA = aa, AB = ab, BB = n - aa - ab)

# The plain R test of one locus: every heterozygote count of its parity,
# the log weights h log 2 - lgamma of the three counts, normalised.
plain_hwe <- function(x) {
  a <- 2 * x[1] + x[2]
  b <- 2 * x[3] + x[2]
  h <- seq(a %% 2, min(a, b), by = 2)
  lw <- h * log(2) - lgamma((a - h) / 2 + 1) - lgamma(h + 1) - lgamma((b - h) / 2 + 1)
  p <- exp(lw - max(lw))
  obs <- p[h == x[2]]
  sum(p[p <= obs * (1 + 1e-7)]) / sum(p)
}

cat(sprintf("1. Exact biallelic test, %s loci of %d genotypes in one call\n\n",
            format(loci, big.mark = ",", scientific = FALSE), n))
invisible(gc(FALSE))
t_all <- system.time(p_all <- hwe_pvalues(counts))[["elapsed"]]
sub <- counts[seq_len(subset), ]
invisible(gc(FALSE))
t_plain <- system.time(p_plain <- apply(sub, 1, plain_hwe))[["elapsed"]]
invisible(gc(FALSE))
t_sub <- system.time(p_sub <- hwe_pvalues(sub))[["elapsed"]]
print(data.frame(
  what = c(sprintf("hwe_pvalues(), %s loci", format(loci, big.mark = ",", scientific = FALSE)),
           sprintf("hwe_pvalues(), first %d loci", subset),
           sprintf("plain R enumeration, first %d loci", subset)),
  seconds = c(t_all, t_sub, t_plain),
  us_per_locus = signif(1e6 * c(t_all / loci, t_sub / subset, t_plain / subset), 3)),
  row.names = FALSE)
cat(sprintf("\n   plain R per locus / hwe_pvalues() per locus (all loci): %.0f x\n",
            (t_plain / subset) / (t_all / loci)))
cat(sprintf("   max |hwe_pvalues() - plain R| on the subset: %.1e; loci at p < 1e-3: %d\n",
            max(abs(p_sub - p_plain)), sum(p_all < 1e-3)))

cat("\n2. 20 alleles, 500 genotypes (210 genotypes), tables ordered by probability\n\n")
set.seed(2)
freq <- (20:1) / sum(20:1)
geno <- replicate(500, {
  s <- sample(20, 2, replace = TRUE, prob = freq)
  paste(LETTERS[sort(s)], collapse = "/")
})
# a small excess of homozygotes: 30 heterozygotes made homozygous
het <- which(substr(geno, 1, 1) != substr(geno, 3, 3))[1:30]
geno[het] <- paste(substr(geno[het], 1, 1), substr(geno[het], 1, 1), sep = "/")
B <- if (quick) 2000 else 10000
runs <- list()
for (method in c("walk", "direct")) {
  set.seed(3)
  took <- system.time(r <- hwe_test(geno, method = method, B = B))[["elapsed"]]
  runs[[method]] <- data.frame(
    method = method, seconds = round(took, 2), B = r$B, p = signif(r$p.value, 4),
    std_err = signif(r$std_err, 3), ess = round(r$ess),
    thin = r$thin, burn = r$burn, moves = if (method == "walk") ncol(r$moves) else NA)
}
print(do.call(rbind, runs), row.names = FALSE)
cat(sprintf("   (the walk's p-value and the direct draws' differ by %.1f of their combined standard errors)\n",
            abs(runs$walk$p - runs$direct$p) / sqrt(runs$walk$std_err^2 + runs$direct$std_err^2)))
