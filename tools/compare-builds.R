# Compares the results of two or more builds of the package bit for bit:
# a fixed, broad set of statistics, log probabilities and walks is
# computed with each build in a child R process, and every result must be
# identical to the first build's. Doubles are compared by their bits (+0
# and -0 differ); a missing value only has to be missing, as in R's own
# arithmetic, where which of NA and NaN comes out of a sum holding both is
# open. Usage: Rscript tools/compare-builds.R LIB OTHER_LIB [MORE_LIBS...]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) stop("usage: Rscript tools/compare-builds.R LIB OTHER_LIB [MORE_LIBS...]")
libs <- normalizePath(args)
source(file.path("tests", "testthat", "helper-child.R"))

# Runs in the child, so it refers to nothing outside itself. Every call
# is wrapped: an error is a result too, and must be the same in each build.
compute <- function() {
  ns <- asNamespace("quorvex")
  outcome <- function(expr) tryCatch(expr, error = function(e) list(error = conditionMessage(e)))
  specials <- c(NA, NaN, Inf, -Inf, -1, -0.5, -0, 0, 1e-300, 5e-324, 1e300, 0.5, 2.5,
                255, 256, 1023, 1024, 16383, 16384, 2^31, 2^53)
  # Tables for one seed: whole counts (double and integer storage),
  # fractions, special values among counts, columns of each kind in runs,
  # wide (few cells, many tables) and tall (many cells, few tables)
  # matrices, and empty ones.
  tables_for <- function(seed) {
    set.seed(seed)
    counts <- matrix(stats::rpois(9 * 400, 4) + 0, 9)
    special <- counts
    special[sample(length(special), 600)] <- sample(specials, 600, TRUE)
    mixed <- cbind(counts[, 1:100], matrix(stats::runif(900, 0, 8), 9), special[, 1:100],
                   matrix(sample(0:1100, 900, TRUE) + 0, 9))
    list(counts = counts,
         integer = matrix(as.integer(counts), 9),
         fractions = matrix(stats::runif(9 * 300, 0, 20), 9),
         special = special,
         mixed = mixed,
         large = matrix(sample(c(0:300, 16380:16390), 9 * 200, TRUE) + 0, 9),
         wide = matrix(stats::rpois(2 * 5000, 2) + 0, 2),
         wide_special = matrix(sample(c(specials, 0:5), 3 * 3000, TRUE), 3),
         single_row = matrix(stats::rpois(1000, 3) + 0, 1),
         tall = matrix(stats::rpois(3000 * 3, 1.5) + 0, 3000),
         tall_fractions = matrix(stats::runif(2000 * 2, 0, 3), 2000),
         no_tables = matrix(numeric(0), 9, 0),
         no_cells = matrix(numeric(0), 0, 4))
  }
  expected_for <- function(n, seed) {
    set.seed(seed + 1000)
    e <- stats::runif(n, 0.1, 10)
    with_specials <- e
    at <- seq_len(n)[seq_len(n) %% 3 == 1]
    with_specials[at] <- c(0, -1, NA, NaN, Inf, 1e-300)[seq_along(at) %% 6 + 1]
    list(plain = e, whole = round(e) + 1, specials = with_specials)
  }
  lambdas <- c(2 / 3, 1, -0.5, 0, -1, 2, 3, -2, 1e-300, -1 + 2^-52)
  statistics <- function(x, e) {
    list(x2 = outcome(ns$.x2s(x, e)), g2 = outcome(ns$.g2s(x, e)), nm = outcome(ns$.nms(x, e)),
         cr = lapply(lambdas, function(l) outcome(ns$.crs(x, e, l))))
  }
  independence <- function(r, c) {
    moves <- NULL
    for (i in seq_len(r - 1)) for (k in (i + 1):r) for (j in seq_len(c - 1)) for (l in (j + 1):c) {
      m <- matrix(0L, r, c)
      m[i, j] <- 1L; m[k, l] <- 1L; m[i, l] <- -1L; m[k, j] <- -1L
      moves <- cbind(moves, as.vector(m))
    }
    moves
  }
  walks <- function(seed) {
    starts <- list(c(3L, 1L, 2L, 6L), c(0L, 5L, 5L, 0L), c(1000L, 2000L, 3000L, 40L),
                   c(.Machine$integer.max - 2L, 1L, 1L, 0L))
    swap <- independence(2, 2)
    two <- lapply(starts, function(s) {
      set.seed(seed)
      outcome(ns$.metropolis(s, cbind(swap, -swap), 300L, 3L))
    })
    set.seed(seed)
    x <- as.integer(stats::rpois(12, 3))
    three <- outcome(ns$.metropolis(x, independence(3, 4), 200L, 5L))
    set.seed(seed)
    user <- outcome(walk_tables(matrix(x, 3), independence(3, 4), 100, thin = 2))
    # the moves read once, in sparse form, with either sign and with one
    m <- independence(3, 4) * c(1L, 2L, 1L)
    sparse <- lapply(c(1L, 0L), function(symmetric) {
      at <- which(m != 0, arr.ind = TRUE)
      set.seed(seed)
      outcome(ns$.metropolis_sparse(x, c(0L, cumsum(tabulate(at[, 2], ncol(m)))), at[, 1],
                                    m[at], 200L, 5L, symmetric))
    })
    form <- outcome(ns$.sparse_moves(m))
    # the line walk: heat-bath and Metropolis, single moves and random
    # combinations (the products of small moves, the log-weights of large
    # ones), a large total, and the exact test with its lattice basis
    lattice <- ns$lattice_moves(c(3, 3, 3), list(c(1, 2), c(1, 3), c(2, 3)))
    y <- as.integer(stats::rpois(27, 4))
    big <- as.integer(c(325000, 325010, 324990, 325003, 324000, 326000, 325500, 324500))
    cube <- matrix(c(1L, -1L, -1L, 1L, -1L, 1L, 1L, -1L), 8)
    lines <- list()
    for (combine in 0:1) for (heat in 0:1) {
      key <- sprintf("line %d %d", combine, heat)
      set.seed(seed)
      lines[[paste(key, "3x3x3")]] <- outcome(ns$.line_walk(y, lattice, 100L, 5L, combine, heat))
      set.seed(seed)
      lines[[paste(key, "large")]] <- outcome(ns$.line_walk(big, cube, 20L, 3L, combine, heat))
    }
    set.seed(seed)
    lines$test <- outcome(exact_gof_test(array(y, c(3, 3, 3)), margins = list(c(1, 2), c(1, 3), c(2, 3)),
                                         basis = "lattice", B = 400, keep_tables = FALSE)[
                                           c("p.value", "std_err", "sampled", "accept_prob")])
    c(two, list(three = three, user = user, sparse_both = sparse[[1]], sparse_one = sparse[[2]],
                form = form), lines)
  }
  # Fibers: the counts, the tables of a segment, and the exact tests by
  # enumeration of every statistic (their p-values and laws).
  fibers <- function(seed) {
    set.seed(seed)
    x <- matrix(as.integer(stats::rpois(12, 1.5)), 3)
    y <- array(as.integer(stats::rpois(12, 3)), c(2, 2, 3))
    no3 <- list(c(1, 2), c(1, 3), c(2, 3))
    A <- unname(config_matrix(y, no3))
    tests <- lapply(c("pearson", "likelihood-ratio", "neyman", "cressie-read", "probability"),
                    function(s) outcome({
                      r <- suppressWarnings(exact_gof_test(y, margins = no3, statistic = s,
                                                           method = "exact"))
                      r[c("statistic", "p.value", "law", "tables")]
                    }))
    list(count = outcome(ns$.count_tables(as.integer(x), unname(config_matrix(x, list(1, 2))),
                                          1e9, 1e9)),
         visit = outcome(ns$.next_tables(as.integer(y), A, integer(), 500L)),
         tests = tests)
  }
  results <- list()
  for (seed in c(1, 20261224, 77)) {
    results[[paste(seed, "fibers")]] <- fibers(seed)
    tables <- tables_for(seed)
    for (name in names(tables)) {
      x <- tables[[name]]
      key <- paste(seed, name)
      results[[paste(key, "log_uprob")]] <- outcome(ns$.uprobs(x))
      # the checked statistics of double and integer storage
      results[[paste(key, "checked")]] <- lapply(0:4, function(k)
        outcome(ns$.table_stats(x, expected_for(nrow(x), seed)$plain, k, 2 / 3)))
      for (ename in names(ex <- expected_for(nrow(x), seed))) {
        results[[paste(key, ename)]] <- statistics(x, ex[[ename]])
      }
    }
    valid <- tables$counts
    e <- rowMeans(valid) + 0.5
    results[[paste(seed, "gof_stat")]] <- outcome(gof_stat(valid, e))
    results[[paste(seed, "log_uprob user")]] <- outcome(log_uprob(valid))
    results[[paste(seed, "walks")]] <- walks(seed)
    # direct draws, with the cache of laws and without
    results[[paste(seed, "direct")]] <- lapply(c(0L, 1L, -1L), function(cache) {
      set.seed(seed)
      outcome(ns$.sample_tables(matrix(c(3L, 5L, 9L)), matrix(c(6L, 4L, 7L)), 200L, cache))
    })
    # draws scored as they are made (the keys sum products of cells and
    # weights, where a fused multiply-add would show), by the margins and
    # the urn, for each statistic
    e <- as.vector(outer(c(3, 5, 9), c(6, 4, 7)) / 17)
    weights <- ns$table_key_weights(9)
    results[[paste(seed, "scored")]] <- lapply(0:4, function(code) lapply(0:1, function(urn) {
      set.seed(seed)
      outcome(ns$.draw_scored(matrix(c(3L, 5L, 9L)), matrix(c(6L, 4L, 7L)), 200L, -1L, urn,
                              integer(), e, code, 2 / 3, weights))
    }))
  }
  results
}

# Bit for bit, except that NA and NaN count as the same missing value.
same_bits <- function(a, b) {
  if (is.double(a) && is.double(b)) {
    return(identical(attributes(a), attributes(b)) && identical(is.na(a), is.na(b)) &&
             identical(as.vector(a)[!is.na(a)], as.vector(b)[!is.na(b)], num.eq = FALSE))
  }
  if (is.list(a) && is.list(b)) {
    return(identical(attributes(a), attributes(b)) && length(a) == length(b) &&
             all(vapply(seq_along(a), function(i) same_bits(a[[i]], b[[i]]), logical(1))))
  }
  identical(a, b, num.eq = FALSE)
}

count_values <- function(x) if (is.list(x)) sum(vapply(x, count_values, 0)) else length(x)

runs <- lapply(libs, function(lib) in_child(compute, timeout = 600, lib = lib))
status <- 0L
for (k in seq_along(libs)) {
  if (inherits(runs[[k]], "child_died")) {
    cat(sprintf("compare-builds: the child for %s ended with status %d\n", libs[[k]], runs[[k]]))
    status <- 1L
  }
}
if (status == 0L) {
  first <- runs[[1]]
  for (k in seq_along(libs)[-1]) {
    other <- runs[[k]]
    differ <- names(first)[!vapply(names(first), function(n) same_bits(first[[n]], other[[n]]),
                                   logical(1))]
    if (!identical(names(first), names(other))) differ <- union(differ, setdiff(names(other), names(first)))
    for (n in differ) cat(sprintf("compare-builds: '%s' differs between %s and %s\n", n, libs[[1]], libs[[k]]))
    cat(sprintf("compare-builds: %d results (%d values) compared between %s and %s, %d differ\n",
                length(first), count_values(first), libs[[1]], libs[[k]], length(differ)))
    if (length(differ)) status <- 1L
  }
}
quit(status = status)
