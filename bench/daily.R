# Benchmarks of the tests of a term, each beside the answer R gives
# otherwise, measured side by side in one run on one core (medians of
# `reps` runs, in seconds): the nested test on UCBAdmissions and on a
# 4 x 4 x 4 table beside anova() of two loglm fits, the linear-by-linear
# test beside coin::lbl_test (when installed), the common odds ratio
# beside mantelhaen.test(exact = TRUE), the exact logistic regression test
# on 100 observations beside glm().
.libPaths(c(normalizePath(".lib"), .libPaths()))
suppressPackageStartupMessages(library(quorvex))
options(width = 160)
quick <- nzchar(Sys.getenv("QUORVEX_BENCH_QUICK"))
reps <- if (quick) 1 else 3

# The median of `reps` elapsed times of an expression, and its last value.
timed <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  value <- NULL
  times <- vapply(seq_len(reps), function(i) {
    set.seed(i)
    system.time(value <<- eval(expr, env))[["elapsed"]]
  }, numeric(1))
  list(s = stats::median(times), value = value)
}

cat("Tests of a term (one core; seconds are medians of", reps, "runs)\n\n")
rows <- list()
row <- function(case, t, ref = NULL, ref_name = NA_character_) {
  r <- t$value
  data.frame(case = case, seconds = signif(t$s, 3), p = signif(r$p.value, 4),
             se = signif(r$std_err, 2), how = r$p_type,
             reference = ref_name,
             ref_seconds = if (is.null(ref)) NA_real_ else signif(ref$s, 3),
             ref_p = if (is.null(ref)) NA_real_ else signif(ref$p, 4),
             ratio = if (is.null(ref)) NA_real_ else round(t$s / ref$s, 1))
}

# nested models: the department-conditional gender by admission term
null <- ~ Admit * Dept + Gender * Dept
larger <- ~ Admit * Gender + Admit * Dept + Gender * Dept
B <- if (quick) 2000 else 10000
t_lr <- timed(exact_anova(UCBAdmissions, null, larger, B = B))
t_sc <- timed(exact_anova(UCBAdmissions, null, larger, statistic = "score", B = B))
if (requireNamespace("MASS", quietly = TRUE)) {
  t_an <- timed(anova(MASS::loglm(null, data = UCBAdmissions), MASS::loglm(larger, data = UCBAdmissions)))
  ref <- list(s = t_an$s, p = t_an$value[2, "P(> Delta(Dev)"])
} else ref <- NULL
rows$ucb_lr <- row(sprintf("UCBAdmissions [AD][GD] vs +[AG], LR, direct B = %d", B), t_lr, ref,
                   "anova(loglm) asymptotic")
rows$ucb_sc <- row(sprintf("UCBAdmissions [AD][GD] vs +[AG], score, direct B = %d", B), t_sc, ref,
                   "anova(loglm) asymptotic")

# a 4 x 4 x 4 table of total 63: no three-way interaction against
# conditional independence (a fit by iterative proportional fitting on
# every sampled table)
set.seed(2)
cube <- array(rpois(64, 1), c(4, 4, 4))
ci <- list(c(1, 3), c(2, 3))
no3 <- list(c(1, 2), c(1, 3), c(2, 3))
Bc <- if (quick) 500 else 2000
t_cube <- timed(suppressWarnings(exact_anova(cube, ci, no3, B = Bc)))
t_cube_sc <- timed(exact_anova(cube, ci, no3, statistic = "score", B = Bc))
rows$cube <- row(sprintf("4 x 4 x 4 (total %d) [13][23] vs no-3-way, LR, direct B = %d", sum(cube), Bc),
                 t_cube)
rows$cube_sc <- row(sprintf("4 x 4 x 4 (total %d) [13][23] vs no-3-way, score, direct B = %d",
                            sum(cube), Bc), t_cube_sc)

# linear-by-linear association: an exact fiber, and a Monte Carlo estimate
job <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4)
small <- job[, 1:3]
has_coin <- requireNamespace("coin", quietly = TRUE)
coin_lbl <- function(x, B) {
  tab <- as.table(x)
  dimnames(tab) <- list(r = as.character(seq_len(nrow(x))), c = as.character(seq_len(ncol(x))))
  df <- as.data.frame(tab)
  df$r <- ordered(df$r)
  df$c <- ordered(df$c)
  coin::pvalue(coin::lbl_test(c ~ r, data = df, weights = ~ Freq,
                              distribution = coin::approximate(nresample = B)))
}
for (cs in list(list(name = "4 x 3 (18,753 tables), exact", x = small, method = "exact", B = 10000),
                list(name = "4 x 4 job satisfaction, direct B = 10000", x = job, method = "direct",
                     B = 10000))) {
  t <- timed(exact_lbl_test(cs$x, method = cs$method, B = cs$B))
  ref <- if (has_coin) {
    tc <- timed(coin_lbl(cs$x, 10000))
    list(s = tc$s, p = as.numeric(tc$value))
  }
  rows[[cs$name]] <- row(paste("linear-by-linear", cs$name), t, ref,
                         if (has_coin) "coin::lbl_test, 10000 resamples" else "coin not installed")
}

# the common odds ratio on UCBAdmissions
ucb <- aperm(UCBAdmissions, c(2, 1, 3))
t_or <- timed(exact_odds_ratio_test(ucb))
t_mh <- timed(mantelhaen.test(ucb, exact = TRUE))
rows$or <- row("common odds ratio, UCBAdmissions (2 x 2 x 6)", t_or,
               list(s = t_mh$s, p = t_mh$value$p.value), "mantelhaen.test(exact = TRUE)")

# exact logistic regression: 100 observations, 3 covariates (binary,
# 0 to 4, binary), each coefficient beside glm()'s Wald test
set.seed(4)
n <- 100
d <- data.frame(a = rbinom(n, 1, 0.5), b = sample(0:4, n, TRUE), c = rbinom(n, 1, 0.3))
d$y <- rbinom(n, 1, plogis(-1 + 0.8 * d$a + 0.3 * d$b - 0.5 * d$c))
t_glm <- timed(glm(y ~ a + b + c, binomial, d))
fit <- t_glm$value
for (tm in c("a", "b")) {
  t_lg <- timed(exact_logistic_test(fit, tm))
  rows[[paste("logistic", tm)]] <- row(
    sprintf("logistic, 100 cases, 3 covariates, coefficient %s (%s partial sums)", tm,
            format(t_lg$value$states, big.mark = ",")), t_lg,
    list(s = t_glm$s, p = summary(fit)$coefficients[tm, 4]), "glm() fit, Wald p")
}

out <- do.call(rbind, rows)
print(out, row.names = FALSE)
cat("\n(ratio: seconds of the package's test / seconds of the reference, in the same run)\n")
