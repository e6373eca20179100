# Validation of the tests of a term (sourced by tools/validate.R, or run
# alone with QUORVEX_VALIDATE_ONLY=daily): the common odds ratio against
# mantelhaen.test(exact = TRUE), fisher.test and a brute-force law; the
# linear-by-linear and nested tests against plain enumerations of small
# fibers; and their Monte Carlo estimates over seeds, against the exact
# p-values, with the spread over seeds beside the reported error.
source(file.path("tests", "testthat", "helper-models.R"))
source(file.path("tests", "testthat", "helper-daily.R"))
q <- asNamespace("quorvex")
daily_started <- proc.time()[[3]]
daily_seeds <- if (exists("seeds")) seeds else 50L

cat("\nD1. Common odds ratio in 2 x 2 x K tables against mantelhaen.test(exact = TRUE) / fisher.test\n")
cat("   (p_diff = largest |p - reference p|; est_diff, ci_diff = largest difference of the odds ratio\n")
cat("   or of its inverse, whichever is smaller; eq_pkg, eq_ref = largest residual of the defining\n")
cat("   equations (E(S) = s, the tails = alpha) at the package's and at the reference's answers;\n")
cat("   law_diff = largest |P(S = s) - brute force|)\n\n")
or_diff <- function(a, b) {
  a <- unname(a); b <- unname(b)
  max(ifelse(a == b, 0, pmin(abs(a - b), abs(1 / a - 1 / b))))
}
or_equations <- function(x, alt, level, est, ci) {
  law <- q$odds_ratio_law(x)
  v <- law$value
  s <- sum(x[1, 1, ])
  at <- function(psi) q$tilted(law, log(psi))
  alpha <- if (alt == "two.sided") (1 - level) / 2 else 1 - level
  est <- unname(est)
  max(abs(c(0, if (is.finite(est) && est > 0) sum(v * at(est)) - s,
            if (ci[1] > 0) sum(at(ci[1])[v >= s]) - alpha,
            if (is.finite(ci[2])) sum(at(ci[2])[v <= s]) - alpha)))
}
or_row <- function(name, tables) {
  out <- c(p_diff = 0, est_diff = 0, ci_diff = 0, eq_pkg = 0, eq_ref = 0, law_diff = 0)
  for (x in tables) for (alt in c("two.sided", "less", "greater")) for (level in c(0.9, 0.95, 0.99)) {
    res <- exact_odds_ratio_test(x, alternative = alt, conf.level = level)
    ref <- if (dim(x)[3] == 1) fisher.test(x[, , 1], alternative = alt, conf.level = level) else
      mantelhaen.test(x, exact = TRUE, alternative = alt, conf.level = level)
    out <- pmax(out, c(abs(res$p.value - ref$p.value), or_diff(res$estimate, ref$estimate),
                       or_diff(res$conf.int, ref$conf.int),
                       or_equations(x, alt, level, res$estimate, res$conf.int),
                       or_equations(x, alt, level, ref$estimate, ref$conf.int),
                       if (res$n_tables <= 1e5) max(abs(res$law$probability - brute_law(x)$probability))
                       else 0))
  }
  data.frame(tables = name, n = length(tables), t(signif(out, 2)))
}
set.seed(20)
rand_strata <- lapply(1:30, function(i) array(rpois(4 * 4, 2) + 1, c(2, 2, 4)))
rand_pairs <- lapply(1:30, function(i) array(rpois(4, 4), c(2, 2, 1)))
rand_pairs <- Filter(function(x) all(c(rowSums(x[, , 1]), colSums(x[, , 1])) > 0), rand_pairs)
print(rbind(
  or_row("UCBAdmissions (Gender x Admit x Dept)", list(aperm(UCBAdmissions, c(2, 1, 3)))),
  or_row("UCBAdmissions, departments A-C", list(UCBAdmissions[, , 1:3])),
  or_row("random 2 x 2 x 4", rand_strata),
  or_row("random 2 x 2 (K = 1) against fisher.test", rand_pairs)), row.names = FALSE)

cat("\nD2. Exact tests against plain enumeration of small fibers (largest |p - reference|,\n")
cat("   |statistic - reference| over the alternatives or both statistics)\n\n")
lbl_fixtures <- c(lbl_cases[1:3], list(
  "4 x 4, total 14" = list(x = matrix(c(2, 1, 0, 0, 1, 1, 1, 0, 0, 1, 2, 1, 0, 0, 1, 3), 4)),
  "4 x 4, total 13" = list(x = matrix(c(2, 1, 0, 1, 1, 1, 1, 0, 0, 1, 2, 1, 1, 0, 1, 1), 4))))
names(lbl_fixtures) <- paste("lbl", names(lbl_fixtures))
nested_fixtures <- list(
  "nested 2 x 2 x 3 [13][23] vs no-3-way" =
    list(x = array(c(4, 2, 1, 5, 3, 3, 2, 6, 1, 4, 5, 2), c(2, 2, 3)),
         null = list(c(1, 3), c(2, 3)), larger = list(c(1, 2), c(1, 3), c(2, 3))),
  "nested 2 x 3 x 3 [13][23] vs no-3-way" =
    list(x = array(c(2, 0, 1, 3, 1, 2, 0, 2, 3, 1, 1, 0, 1, 2, 2, 0, 1, 1), c(2, 3, 3)),
         null = list(c(1, 3), c(2, 3)), larger = list(c(1, 2), c(1, 3), c(2, 3))),
  "nested 3 x 3 x 2 no-3-way vs saturated" =
    list(x = array(c(2, 1, 1, 3, 0, 2, 1, 1, 2, 3, 0, 1, 1, 1, 2, 0, 2, 1), c(3, 3, 2)),
         null = list(c(1, 2), c(1, 3), c(2, 3)), larger = list(1:3)),
  "nested 3 x 3 independence vs saturated" =
    list(x = matrix(c(3, 1, 2, 0, 4, 2, 1, 1, 3), 3), null = list(1, 2), larger = list(c(1, 2))))
rows <- list()
for (nm in names(lbl_fixtures)) {
  cs <- lbl_fixtures[[nm]]
  d <- dim(cs$x)
  u <- if (is.null(cs$u)) seq_len(d[1]) else cs$u
  v <- if (is.null(cs$v)) seq_len(d[2]) else cs$v
  diffs <- sapply(c("two.sided", "less", "greater"), function(alt) {
    res <- exact_lbl_test(cs$x, row_scores = cs$u, col_scores = cs$v, alternative = alt,
                          method = "exact")
    ref <- lbl_reference(cs$x, u, v, alt)
    c(abs(res$p.value - ref$p), abs(res$statistic - ref$z), ref$tables, ref$p)
  })
  rows[[nm]] <- data.frame(fixture = nm, tables = diffs[3, 1], p_two_sided = signif(diffs[4, 1], 4),
                           p_diff = signif(max(diffs[1, ]), 2), stat_diff = signif(max(diffs[2, ]), 2))
}
for (nm in names(nested_fixtures)) {
  cs <- nested_fixtures[[nm]]
  ref <- nested_reference(cs$x, cs$null, cs$larger)
  lr <- exact_anova(cs$x, cs$null, cs$larger, method = "exact")
  sc <- exact_anova(cs$x, cs$null, cs$larger, statistic = "score", method = "exact")
  rows[[nm]] <- data.frame(fixture = nm, tables = ref$tables, p_two_sided = signif(lr$p.value, 4),
                           p_diff = signif(max(abs(c(lr$p.value - ref$p_lr, sc$p.value - ref$p_score))), 2),
                           stat_diff = signif(max(abs(c(lr$statistic - ref$lr, sc$statistic - ref$score))), 2))
}
# the term's own statistic of a 2 x 2 x K table is the common odds ratio's
for (nm in names(nested_fixtures)[1]) {
  cs <- nested_fixtures[[nm]]
  term <- lapply(c("two.sided", "less", "greater"), function(alt)
    exact_anova(cs$x, cs$null, cs$larger, statistic = "term", alternative = alt))
  d <- mapply(function(r, alt) abs(r$p.value - mantelhaen.test(cs$x, exact = TRUE, alternative = alt)$p.value),
              term, c("two.sided", "less", "greater"))
  rows[["term"]] <- data.frame(fixture = paste(sub("nested", "term", nm), "vs mantelhaen.test"),
                               tables = term[[1]]$n_tables, p_two_sided = signif(mantelhaen.test(cs$x, exact = TRUE)$p.value, 4),
                               p_diff = signif(max(d), 2), stat_diff = 0)
}
print(do.call(rbind, rows), row.names = FALSE)
cat("   (p_two_sided: the exact p-value, two-sided or of the likelihood ratio)\n")

cat(sprintf("\nD3. Monte Carlo estimates under %d seeds against the exact p-values\n", daily_seeds))
cat("   (z = (mean p - exact p) / (sd over seeds / sqrt(seeds)); ratio = sd over seeds / mean reported se)\n\n")
# each case: the function, its arguments for the sampled run and for the
# exact one (plain data, so the workers need nothing of this session)
mc_case <- function(fun, args, sampled, exact = list())
  list(fun = fun, sampled = c(args, sampled), exact = c(args, exact))
n1 <- nested_fixtures[[1]]
n2 <- nested_fixtures[[2]]
n3 <- nested_fixtures[[3]]
mc_cases <- list(
  "lbl 4 x 4 total 13, direct, B = 2000" =
    mc_case("exact_lbl_test", list(x = lbl_fixtures[["lbl 4 x 4, total 13"]]$x),
            list(method = "direct", B = 2000)),
  "lbl 2 x 3 x 3 strata, greater, direct, B = 2000" =
    mc_case("exact_lbl_test", list(x = lbl_fixtures[["lbl 2 x 3 x 3 strata"]]$x, alternative = "greater"),
            list(method = "direct", B = 2000)),
  "nested LR 2 x 2 x 3 [13][23] vs no-3-way, direct, B = 2000" =
    mc_case("exact_anova", n1[c("x", "null", "larger")], list(method = "direct", B = 2000)),
  "nested score 2 x 3 x 3 [13][23] vs no-3-way, direct, B = 2000" =
    mc_case("exact_anova", c(n2[c("x", "null", "larger")], statistic = "score"),
            list(method = "direct", B = 2000)),
  "nested term 2 x 2 x 3, less, direct, B = 2000" =
    mc_case("exact_anova", c(n1[c("x", "null", "larger")], statistic = "term", alternative = "less"),
            list(method = "direct", B = 2000)),
  "logistic dose given male (16 cases), greater, walk 4 chains, B = 4000" =
    mc_case("exact_logistic_test",
            list(x = glm(dead ~ dose + male, binomial,
                         data.frame(dose = rep(0:3, each = 4), male = rep(c(0, 1), 8),
                                    dead = c(0, 0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1))),
                 term = "dose", alternative = "greater"),
            list(method = "walk", B = 4000)),
  "nested LR 3 x 3 x 2 no-3-way vs saturated, walk 4 chains, B = 4000" =
    mc_case("exact_anova", n3[c("x", "null", "larger")], list(method = "walk", B = 4000)))
mc_rows <- lapply(names(mc_cases), function(nm) {
  cs <- mc_cases[[nm]]
  fun <- getExportedValue("quorvex", cs$fun)
  exact <- do.call(fun, cs$exact)$p.value
  args <- cs$sampled
  runs <- future.apply::future_lapply(seq_len(daily_seeds), function(s) {
    set.seed(1000 + s)
    r <- suppressWarnings(do.call(fun, args))
    c(r$p.value, r$std_err)
  }, future.seed = NULL, future.packages = "quorvex")
  m <- do.call(rbind, runs)
  sdp <- sd(m[, 1])
  data.frame(case = nm, exact_p = signif(exact, 4), mean_p = signif(mean(m[, 1]), 4),
             z = round((mean(m[, 1]) - exact) / (sdp / sqrt(nrow(m))), 2),
             sd_p = signif(sdp, 3), mean_se = signif(mean(m[, 2]), 3),
             ratio = round(sdp / mean(m[, 2]), 3))
})
print(do.call(rbind, mc_rows), row.names = FALSE)
cat("\nD4. Exact logistic regression coefficients: the law of the statistic against every 0/1 response\n")
cat("   vector of small data, and binary covariates against fisher.test and mantelhaen.test(exact = TRUE)\n")
cat("   (p_diff over the alternatives; est_diff = difference of the odds ratio or its inverse, where\n")
cat("   both are conditional MLEs)\n\n")
dose <- data.frame(dose = rep(0:3, each = 4), male = rep(c(0, 1), 8),
                   dead = c(0, 0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1))
set.seed(7)
small <- data.frame(a = rbinom(14, 1, 0.5), b = sample(0:2, 14, TRUE))
small$y <- rbinom(14, 1, plogis(-0.5 + small$a + 0.5 * small$b))
lg_rows <- list()
for (cs in list(list(name = "dose + male (16 cases), dose", data = dose, f = dead ~ dose + male, term = "dose"),
                list(name = "dose + male (16 cases), male", data = dose, f = dead ~ dose + male, term = "male"),
                list(name = "a + b (14 cases), b", data = small, f = y ~ a + b, term = "b"))) {
  fit <- glm(cs$f, binomial, cs$data)
  X <- model.matrix(fit)
  y <- fit$y
  d <- sapply(c("two.sided", "less", "greater"), function(alt) {
    res <- exact_logistic_test(fit, cs$term, alternative = alt)
    ref <- logistic_reference(X, y, match(cs$term, colnames(X)), alt)
    c(abs(res$p.value - ref$p), max(abs(res$law$probability - ref$probability)), ref$p)
  })
  lg_rows[[cs$name]] <- data.frame(case = cs$name, reference = "every response vector",
                                   p = signif(d[3, 1], 4), p_diff = signif(max(d[1, ]), 2),
                                   law_diff = signif(max(d[2, ]), 2), est_diff = NA)
}
as_cases <- function(x) {
  df <- as.data.frame(as.table(x))
  df <- df[rep(seq_len(nrow(df)), df$Freq), ]
  data.frame(x = as.numeric(df$Var1 == levels(df$Var1)[1]),
             y = as.numeric(df$Var2 == levels(df$Var2)[1]), stratum = df$Var3)
}
set.seed(8)
pairs <- Filter(function(x) all(c(rowSums(x), colSums(x)) > 0),
                lapply(1:20, function(i) matrix(rpois(4, 4), 2)))
strata <- lapply(1:10, function(i) array(rpois(12, 3) + 1, c(2, 2, 3)))
for (kind in c("fisher", "mantelhaen")) {
  tabs <- if (kind == "fisher") pairs else strata
  d <- sapply(tabs, function(x) {
    cases <- as_cases(if (kind == "fisher") array(x, c(2, 2, 1)) else x)
    fit <- if (kind == "fisher") glm(y ~ x, binomial, cases) else glm(y ~ x + stratum, binomial, cases)
    sapply(c("two.sided", "less", "greater"), function(alt) {
      res <- exact_logistic_test(fit, "x", alternative = alt)
      ref <- if (kind == "fisher") fisher.test(x, alternative = alt) else
        mantelhaen.test(x, exact = TRUE, alternative = alt)
      # at an end of the range the reference's MLE is 0 or Inf, the
      # package's estimate the median-unbiased one
      c(abs(res$p.value - ref$p.value),
        if (res$estimate_type == "conditional MLE") or_diff(exp(res$estimate), ref$estimate) else 0)
    })
  })
  lg_rows[[kind]] <- data.frame(case = sprintf("%d random %s, binary x%s", length(tabs),
                                               if (kind == "fisher") "2 x 2 tables" else "2 x 2 x 3 tables",
                                               if (kind == "fisher") "" else " + stratum dummies"),
                                reference = if (kind == "fisher") "fisher.test" else "mantelhaen.test(exact = TRUE)",
                                p = NA, p_diff = signif(max(d[c(1, 3, 5), ]), 2), law_diff = NA,
                                est_diff = signif(max(d[c(2, 4, 6), ]), 2))
}
print(do.call(rbind, lg_rows), row.names = FALSE)

cat(sprintf("\ndaily tests: %.0f s\n", proc.time()[[3]] - daily_started))
