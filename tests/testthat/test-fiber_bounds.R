# Bounds on the size of a fiber, and the choice between enumeration and
# sampling that reads them.

test_that("the twin's box_count() counts bounded vectors of a total, exactly up to its cap", {
  brute <- function(s, t) {
    grid <- as.matrix(expand.grid(lapply(s, function(v) 0:v)))
    sum(rowSums(grid) == t)
  }
  cases <- list(list(s = c(3, 1, 2), t = 3), list(s = c(4, 0, 5, 2), t = 6),
                list(s = c(2, 2), t = 5), list(s = 7, t = 7), list(s = c(1, 1, 1, 1), t = 0),
                list(s = c(5, 6, 4), t = 15), list(s = c(3, 9), t = 2))
  for (k in cases)
    expect_identical(box_count(k$s, k$t), as.double(brute(k$s, k$t)), info = k$t)
  # capped: at least the cap when there are more, exact below it
  expect_identical(box_count(c(5, 5, 5), 7, cap = 10), 10)
  expect_identical(box_count(c(5, 5, 5), 7, cap = 1e6), as.double(brute(c(5, 5, 5), 7)))
  expect_identical(box_count(c(2, 2), -1), 0)
})

test_that("the native bounds are their plain R twins' to the bit, stratum by stratum", {
  set.seed(12)
  sizes <- list(c(2, 2, 5), c(3, 4, 12), c(4, 4, 96), c(5, 3, 40), c(6, 7, 300), c(10, 10, 1000),
                c(30, 30, 1e4), c(2, 9, 2e4))
  for (z in sizes) {
    x <- matrix(rmultinom(1, z[3], rgamma(z[1] * z[2], 1)), z[1], z[2])
    for (target in c(10, 2e6, Inf)) {
      want_lower <- two_way_lower(x, target)
      want_upper <- if (want_lower > target) Inf else two_way_upper(x, target)
      if (!(want_upper <= target)) want_upper <- Inf
      got <- quorvex:::.two_way_bounds(as.double(x), nrow(x), ncol(x), 1L, target)
      expect_identical(got, c(want_lower, want_upper), info = paste(z, target))
    }
  }
  # strata multiply, each searched against what the others leave
  a <- matrix(c(2, 1, 0, 3), 2)
  b <- matrix(c(1, 4, 2, 2, 0, 1), 2)[, 1:2]
  got <- quorvex:::.two_way_bounds(c(a, b), 2L, 2L, 2L, Inf)
  expect_identical(got, c(two_way_lower(a, Inf) * two_way_lower(b, Inf),
                          two_way_upper(a) * two_way_upper(b)))
  expect_error(quorvex:::.two_way_bounds(c(1, 2, 3), 2L, 2L, 1L, 10), "rows x cols x strata")
  expect_error(quorvex:::.two_way_bounds(c(1, -2, 3, 1), 2L, 2L, 1L, 10), "whole counts")
})

test_that("the bounds hold the fiber's size for two-way and decomposable models", {
  set.seed(11)
  seen_open <- FALSE
  for (i in 1:40) {
    r <- sample(2:4, 1)
    k <- sample(2:4, 1)
    x <- matrix(rmultinom(1, sample(2:14, 1), rgamma(r * k, 0.7)), r, k)
    if (any(rowSums(x) == 0) || any(colSums(x) == 0)) next
    n <- ncol(enumerate_fiber(x, list(1, 2)))
    model <- list(x = x, direct = quorvex:::direct_plan(2, list(1, 2)))
    b <- quorvex:::fiber_bounds(model, Inf)
    expect_true(b$lower <= n && n <= b$upper, info = paste(x, collapse = " "))
    seen_open <- seen_open || b$lower < n
  }
  expect_true(seen_open)  # the lower bound is a bound, not the count
  x3 <- array(c(2, 1, 0, 3, 1, 2, 1, 0, 2, 1, 3, 1), c(2, 3, 2))
  for (m in list(list(c(1, 3), c(2, 3)), list(1, 2, 3), list(c(1, 2), 3), list(c(1, 2)))) {
    n <- ncol(enumerate_fiber(x3, m))
    b <- quorvex:::fiber_bounds(list(x = x3, direct = quorvex:::direct_plan(3, m)), Inf)
    expect_true(b$lower <= n && n <= b$upper, info = deparse(m))
  }
  # conditional independence: one draw per stratum, so the bounds are exact
  # on strata whose fibers they settle
  b <- quorvex:::fiber_bounds(list(x = x3, direct = quorvex:::direct_plan(3, list(c(1, 3), c(2, 3)))),
                              Inf)
  expect_identical(b$upper, as.double(ncol(enumerate_fiber(x3, list(c(1, 3), c(2, 3))))))
  # a bound found above the target stops there; a model without a plan has
  # only the observed table for certain
  expect_gt(quorvex:::fiber_bounds(list(x = matrix(40, 6, 6), direct = quorvex:::direct_plan(2, list(1, 2))),
                                   1e3)$lower, 1e3)
  expect_identical(quorvex:::fiber_bounds(list(x = x3, direct = NULL), 10), list(lower = 1, upper = Inf))
})

# The calls of the package's function `name` made while `code` runs, each
# as the list of its arguments.
calls_of <- function(name, code) {
  ns <- asNamespace("quorvex")
  original <- get(name, ns)
  calls <- list()
  unlockBinding(name, ns)
  assign(name, function(...) {
    calls[[length(calls) + 1]] <<- list(...)
    original(...)
  }, ns)
  on.exit({
    assign(name, original, ns)
    lockBinding(name, ns)
  })
  force(code)
  calls
}

# The calls of the fiber's count made while `code` runs.
counts_made <- function(code) as.double(length(calls_of("fiber_size", code)))

test_that("the choice reads the bounds and counts only what they leave open", {
  job <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4)
  model <- quorvex:::resolve_model(job, need_moves = FALSE)
  # 9e7 tables of a two-way table, past any bound on the tables the
  # network could settle: counted under "exact" with the limit's work, and
  # under "auto" with a share of the sampled test's, which 1e4 tables
  # leave too small and 1e8 do not; a forced direct test counts nothing
  expect_identical(counts_made({
    expect_null(quorvex:::choose_exact(model, "auto", 2e6, 1e4))
    expect_identical(quorvex:::choose_exact(model, "auto", 2e6, 1e8)$size, 90208550)
    expect_identical(quorvex:::choose_exact(model, "exact", 2e6)$size, 90208550)
    set.seed(1)
    expect_silent(exact_gof_test(job, method = "direct", B = 200))
  }), 3)
  # a fiber under its upper bound is counted in full and enumerated
  small <- matrix(c(3, 1, 0, 2, 2, 1), 2)
  expect_identical(counts_made({
    res <- exact_gof_test(small)
    expect_identical(res$sampler, "exact")
    expect_identical(res$n_tables, as.double(ncol(enumerate_fiber(small, list(1, 2)))))
  }), 1)
  # open bounds (138,754 tables, lower bound 1,960, no upper bound within
  # 2e5)
  mid <- quorvex:::resolve_model(matrix(c(3, 1, 2, 0, 1, 2, 3, 1, 2, 0, 1, 3, 1, 2, 2, 1), 4),
                                 need_moves = FALSE)
  b <- quorvex:::fiber_bounds(mid, 2e5)
  expect_true(b$lower < 138754 && !(b$upper <= 2e5))
  expect_null(quorvex:::choose_exact(mid, "auto", 2e5, 200))
  expect_identical(quorvex:::choose_exact(mid, "auto", 2e5, 1e6)$size, 138754)
  expect_identical(quorvex:::choose_exact(mid, "exact", 2e5)$size, 138754)
  expect_identical(quorvex:::count_budget(model, 1e5),
                   quorvex:::count_share_tables * 1e5 * length(job))
})

# The limits run_network() is called with while `code` runs.
network_limits <- function(code) vapply(calls_of("run_network", code), `[[`, 0, 6)

test_that("under auto the attempt at a two-way exact answer fits a share of the sampled test", {
  job <- matrix(c(1, 2, 1, 0, 3, 3, 6, 1, 10, 10, 14, 9, 6, 7, 12, 11), 4, 4)
  mid <- matrix(c(3, 1, 2, 0, 1, 2, 3, 1, 2, 0, 1, 3, 1, 2, 2, 1), 4)
  few <- matrix(c(2, 1, 1, 0, 1, 2, 1, 1, 0), 3)  # 45 tables, law walked first
  # table: B, whether the network runs, the sampler and how it settled
  cases <- list(
    list(x = job, B = 1e4, network = FALSE, sampler = "direct"),
    list(x = job, B = 1e8, network = TRUE, sampler = "exact", by = "network"),
    list(x = mid, B = 1e4, network = FALSE, sampler = "direct"),
    # 138,754 tables: past 1e4 tables the network walks no law, and its
    # bounded walk fits the share of a million sampled tables
    list(x = mid, B = 1e6, network = TRUE, sampler = "exact", by = "network"),
    list(x = few, B = 1e4, network = TRUE, sampler = "exact", by = "network"))
  for (k in cases) {
    info <- paste(sum(k$x), k$B)
    model <- quorvex:::resolve_model(k$x, need_moves = FALSE)
    set.seed(3)
    limits <- network_limits(res <- suppressWarnings(exact_gof_test(k$x, B = k$B)))
    expect_identical(res$sampler, k$sampler, info = info)
    expect_identical(length(limits) > 0, k$network, info = info)
    if (k$sampler == "exact") expect_identical(res$exact_by, k$by, info = info)
    # what the network is let do, with what it costs before it keeps a
    # value, within the share
    budget <- quorvex:::attempt_budget(model, k$B)
    counted <- quorvex:::choose_exact(model, "auto", quorvex:::default_exact_limit, k$B)
    for (l in limits) {
      law <- counted$size <= quorvex:::network_law_tables
      spent <- length(k$x) * (sum(k$x) + 1) + quorvex:::network_fill_cells * budget$count +
        law * quorvex:::network_end_cells * counted$size +
        (1 + law) * quorvex:::network_value_cells * l
      expect_lte(spent, budget$share)
      expect_lte(budget$share, quorvex:::attempt_share * k$B * length(k$x) + 4e3)
    }
  }
  # the exact answer is the one the limit's own attempt gives
  set.seed(3)
  expect_identical(exact_gof_test(job, B = 1e8)$p.value, exact_gof_test(job, method = "exact")$p.value)
})
