# The exact test of three-way tables by the network over their layers,
# against a plain-R enumeration of the whole fiber (enumerate_fiber() in
# helper-models.R): no three-way interaction and conditional independence
# along each axis, with and without structural zeros, for every statistic.

ns <- asNamespace("quorvex")

no3 <- list(c(1, 2), c(1, 3), c(2, 3))
layer_cases <- list(
  "3 x 3 x 3, no three-way interaction" =
    list(array(c(2, 0, 1, 1, 3, 0, 0, 1, 2, 1, 0, 2, 2, 1, 1, 0, 1, 1, 3, 1, 0, 0, 2, 1, 1, 0, 2),
               c(3, 3, 3)), no3, NULL),
  # the layers are taken along the first axis (its layers are smallest)
  "4 x 2 x 3, no three-way interaction" =
    list(array(c(1, 2, 0, 1, 2, 1, 1, 0, 0, 2, 1, 1, 3, 0, 1, 2, 1, 1, 0, 2, 2, 0, 1, 1),
               c(4, 2, 3)), no3, NULL),
  "2 x 3 x 4, independence given the third" =
    list(array(c(1, 2, 0, 1, 2, 1, 1, 0, 0, 2, 1, 1, 3, 0, 1, 2, 1, 1, 0, 2, 2, 0, 1, 1),
               c(2, 3, 4)), list(c(1, 3), c(2, 3)), NULL),
  "3 x 2 x 3, independence given the first" =
    list(array(c(2, 1, 0, 1, 1, 2, 0, 2, 1, 1, 0, 1, 2, 1, 1, 0, 2, 1), c(3, 2, 3)),
         list(c(1, 2), c(1, 3)), NULL),
  # two layers: the middle is the last layer, taken whole
  "2 x 2 x 2, no three-way interaction" =
    list(array(c(3, 1, 2, 4, 1, 3, 2, 2), c(2, 2, 2)), no3, NULL),
  # one layer: the law of the start is the whole answer
  "3 x 3 x 1, independence given the third" =
    list(array(c(2, 1, 0, 1, 3, 1, 0, 2, 2), c(3, 3, 1)), list(c(1, 3), c(2, 3)), NULL),
  "3 x 3 x 3, no three-way interaction, structural zeros" =
    list(array(c(0, 2, 1, 1, 0, 2, 1, 1, 0, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 3, 2, 1, 0, 1, 2, 1),
               c(3, 3, 3)), no3, c(1, 5, 9))
)
statistics <- list(pearson = 2 / 3, "likelihood-ratio" = 2 / 3, neyman = 2 / 3,
                   "cressie-read" = 2 / 3, "cressie-read" = -0.5, probability = 2 / 3)

# The plain-R answer: the tables of the fiber, their weights 1 / prod x!,
# their statistics by gof_stat(), the p-value by the package's tie rule
# and the law merged as the package merges it.
plain_layers <- function(x, margins, zeros, e, statistic, lambda) {
  fiber <- enumerate_fiber(x, margins, zeros = seq_along(x) %in% zeros)
  storage.mode(fiber) <- "double"
  w <- exp(-colSums(lgamma(fiber + 1)))
  w <- w / sum(w)
  s <- gof_stat(fiber, e, statistic, lambda)
  obs <- gof_stat(as.vector(x), e, statistic, lambda)
  u <- unique(s)
  list(size = ncol(fiber), observed = obs, p = sum(w[plain_reaches(s, obs, statistic)]),
       law = ns$merge_law(u, as.vector(rowsum(w, match(s, u), reorder = FALSE)), statistic))
}

test_that("the layer network's count, p-value and law are the plain-R enumeration's", {
  for (nm in names(layer_cases)) {
    case <- layer_cases[[nm]]
    x <- case[[1]]
    z <- if (length(case[[3]])) array(seq_along(x) %in% case[[3]], dim(x))
    model <- suppressWarnings(ns$resolve_model(x, margins = case[[2]], zeros = z,
                                               need_moves = FALSE))
    expect_true(ns$layers_model(model), label = nm)
    e <- model$expected
    counted <- ns$fiber_size(model, 1e6)
    for (k in seq_along(statistics)) {
      statistic <- names(statistics)[k]
      lambda <- statistics[[k]]
      label <- sprintf("%s, %s %g", nm, statistic, lambda)
      want <- plain_layers(x, case[[2]], case[[3]], e, statistic, lambda)
      expect_identical(counted[c("size", "complete", "layers")],
                       list(size = as.double(want$size), complete = TRUE, layers = TRUE),
                       label = label)
      a <- ns$layers_arrays(model)
      code <- ns$layers_statistic(model, statistic, lambda, want$observed)
      # law 0: the halves met by their tails; law 1: the law walked whole
      for (law in 0:1) {
        out <- ns$.network_layers(a$x, a$expected, a$zeros, a$shared, code, lambda,
                                  want$observed, ns$tie_width(want$observed, statistic), 1e9, law)
        expect_equal(out[[1]], want$p, tolerance = 1e-12, label = paste(label, "law", law))
        expect_identical(out[[4]], as.double(want$size), label = label)
      }
      run <- ns$run_layers(model, statistic, lambda, want$observed, want$size, 1e9)
      expect_identical(run$by, "layers")
      # and without the network: the enumeration of the same fiber
      score <- ns$make_score(e, statistic, lambda)
      enumerated <- ns$enumeration_run(model, want$size, score, want$observed, statistic)
      expect_equal(enumerated$p.value, want$p, tolerance = 1e-12, label = label)
      expect_equal(enumerated$law$probability, want$law$probability, tolerance = 1e-12,
                   label = label)
      expect_equal(run$law$value, want$law$value, tolerance = 1e-13, label = label)
      expect_equal(run$law$probability, want$law$probability, tolerance = 1e-12, label = label)
    }
  }
})

test_that("exact_gof_test() settles three-way fibers by the layers, as by enumeration", {
  x <- layer_cases[[1]][[1]]
  for (margins in list(no3, list(c(1, 3), c(2, 3)))) {
    by_layers <- exact_gof_test(x, margins = margins, method = "exact")
    expect_identical(by_layers$exact_by, "layers")
    expect_match(by_layers$method, "by a network over its layers")
    model <- ns$resolve_model(x, margins = margins, need_moves = FALSE)
    score <- ns$make_score(model$expected, "pearson", 2 / 3)
    enumerated <- ns$enumeration_run(model, by_layers$n_tables, score, by_layers$statistic[[1]],
                                     "pearson")
    expect_equal(by_layers$p.value, enumerated$p.value, tolerance = 1e-12)
    expect_equal(by_layers$law, enumerated$law, tolerance = 1e-12)
  }
})

test_that("the layer network leaves to the enumeration what it cannot form", {
  x <- layer_cases[[1]][[1]]
  model <- ns$resolve_model(x, margins = no3, need_moves = FALSE)
  # the Cressie-Read statistic at its limit -1 is formed in R
  expect_null(ns$layers_statistic(model, "cressie-read", -1, 1))
  expect_null(ns$layers_statistic(model, "pearson", 2 / 3, Inf))
  expect_identical(exact_gof_test(x, margins = no3, method = "exact", statistic = "cressie-read",
                                  lambda = -1)$exact_by, "enumeration")
  # models it does not take: two-way, four-way, a base measure, one margin pair
  not_layers <- list(
    list(x = matrix(1, 2, 2), margins = list(1L, 2L)),
    list(x = array(1, c(2, 2, 2, 2)), margins = list(1:2, 3:4)),
    list(x = array(1, c(2, 2, 2)), margins = list(1:2, 3L)),
    list(x = array(1, c(2, 2, 2)), margins = no3, weights = rep(0.1, 8)))
  for (m in not_layers) expect_false(ns$layers_model(m), label = deparse1(m$margins))
})

test_that("a layer network over 'exact_limit' is refused with its size, or sampled", {
  # shared margins over the limit in the network's values; independent
  # layers whose own tables (the fills the network forms) pass it
  over <- list(list(layer_cases[[1]][[1]], no3), list(layer_cases[[3]][[1]], layer_cases[[3]][[2]]))
  for (case in over) {
    cnd <- expect_error(exact_gof_test(case[[1]], margins = case[[2]], method = "exact",
                                       exact_limit = 20), class = "quorvex_exact_limit_error")
    expect_match(conditionMessage(cnd), "network over its layers")
    expect_gt(cnd$size, 20)
  }
  x <- layer_cases[[1]][[1]]
  set.seed(1)
  sampled <- exact_gof_test(x, margins = list(c(1, 3), c(2, 3)), exact_limit = 20, B = 2000)
  expect_identical(sampled$p_type, "monte carlo")
})

test_that("the native layer routines refuse malformed calls", {
  x <- array(1L, c(2, 2, 2))
  cases <- list(
    list(quote(ns$.count_layers(matrix(1L, 2, 2), integer(4), 1L, 10)), "three dimensions"),
    list(quote(ns$.count_layers(x, integer(7), 1L, 10)), "'zeros' must have one value"),
    list(quote(ns$.count_layers(x, c(1L, integer(7)), 1L, 10)), "structural zero"),
    list(quote(ns$.count_layers(x, integer(8), 1L, -1)), "'work'"),
    list(quote(ns$.count_layers(x, integer(8), NA_integer_, 10)), "'shared' must be 0 or 1"),
    list(quote(ns$.network_layers(x, rep(1, 8), integer(8), 1L, 5L, 0, 1, 0, 10, 0L)),
         "'statistic'"),
    list(quote(ns$.network_layers(x, rep(1, 8), integer(8), 1L, 0L, 0, Inf, 0, 10, 0L)),
         "'observed'"),
    list(quote(ns$.network_layers(x, rep(1, 7), integer(8), 1L, 0L, 0, 1, 0, 10, 0L)),
         "'expected'"),
    list(quote(ns$.network_layers(x, rep(1, 8), integer(8), 1L, 3L, 0, 1, 0, 10, 0L)),
         "'lambda'"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse1(case[[1]]))
})

test_that("'exact_limit' bounds the layer network's own work: settled at it, refused below", {
  # The native run reports its work in units of the limit (nodes and
  # values held, steps at layers_steps_per_unit a unit); the call refuses
  # exactly the limits below it, never earlier (as a count of fills
  # against the limit did), and under "auto" samples only those.
  for (case in layer_cases[c(1, 3)]) {
    x <- case[[1]]
    model <- ns$resolve_model(x, margins = case[[2]], need_moves = FALSE)
    a <- ns$layers_arrays(model)
    observed <- gof_stat(as.vector(x), as.vector(model$expected), "pearson")
    width <- ns$tie_width(observed, "pearson")
    out <- ns$.network_layers(a$x, a$expected, a$zeros, a$shared, 0L, 1, observed,
                              width, 1e9, 0L)
    work <- out[[3]]
    expect_gt(work, 20)
    at <- ns$.network_layers(a$x, a$expected, a$zeros, a$shared, 0L, 1, observed,
                             width, work, 0L)
    expect_identical(at[1:4], out[1:4])
    expect_identical(ns$.network_layers(a$x, a$expected, a$zeros, a$shared, 0L, 1, observed,
                                        width, work * 0.9, 0L)[[2]], 1)
    # the law is walked first for a fiber this small: the limit must hold
    # both walks, and the larger (the law's) decides
    law <- ns$.network_layers(a$x, a$expected, a$zeros, a$shared, 0L, 1, observed,
                              width, 1e9, 1L)[[3]]
    settled <- exact_gof_test(x, margins = case[[2]], method = "exact", exact_limit = work)
    expect_identical(settled$exact_by, "layers")
    expect_equal(settled$p.value, out[[1]], tolerance = 1e-12)
    expect_identical(is.null(settled$law), law > work)
    cnd <- expect_error(exact_gof_test(x, margins = case[[2]], method = "exact",
                                       exact_limit = floor(work * 0.9)),
                        class = "quorvex_exact_limit_error")
    expect_match(conditionMessage(cnd), "units of work along the network over its layers")
  }
})

test_that("the halves meet as the whole law does where tables' weights underflow", {
  # 1 / prod x! of a table of total 383 is about exp(-880): the forward
  # half carries its paths' weights unnormalised, on scales of its own,
  # where the whole law is walked from the count's normalised weights
  x <- array(c(30, 27, 33, 28, 15, 18, 16, 14, 31, 30, 28, 33, 21, 19, 18, 22), c(2, 2, 4))
  model <- ns$resolve_model(x, margins = no3, need_moves = FALSE)
  a <- ns$layers_arrays(model)
  for (statistic in c("pearson", "probability")) {
    observed <- gof_stat(as.vector(x), as.vector(model$expected), statistic)
    width <- ns$tie_width(observed, statistic)
    code <- ns$stat_codes[[statistic]]
    halves <- ns$.network_layers(a$x, a$expected, a$zeros, a$shared, code, 1, observed, width,
                                 1e9, 0L)
    whole <- ns$.network_layers(a$x, a$expected, a$zeros, a$shared, code, 1, observed, width,
                                1e9, 1L)
    expect_identical(halves[[4]], 56730)
    expect_identical(whole[[4]], 56730)
    expect_true(is.finite(halves[[1]]) && halves[[1]] > 0, label = statistic)
    expect_equal(halves[[1]], whole[[1]], tolerance = 1e-10, label = statistic)
  }
})

test_that("a fiber with a shared margin is counted by its network, not before it", {
  # the default call: the halves give the size with the p-value; a handful
  # of tables is enumerated (and kept), a fiber over the limit sampled
  x <- array(c(2, 1, 1, 2, 1, 2, 2, 1), c(2, 2, 2))
  model <- ns$resolve_model(x, margins = no3, need_moves = FALSE)
  expect_true(ns$choose_exact(model, "auto", 2e6, 1000, defer = TRUE)$deferred)
  expect_false(isTRUE(ns$choose_exact(model, "auto", 2e6, 1000)$deferred))
  tiny <- exact_gof_test(x, margins = no3)
  want <- plain_layers(x, no3, NULL, as.vector(tiny$expected), "pearson", 2 / 3)
  expect_identical(tiny$exact_by, "enumeration")
  expect_identical(tiny$n_tables, as.double(want$size))
  expect_lte(want$size, ns$tiny_fiber)
  expect_equal(tiny$p.value, want$p, tolerance = 1e-12)
  y <- layer_cases[[1]][[1]]
  big <- ns$resolve_model(y, margins = no3, need_moves = FALSE)
  score <- ns$make_score(big$expected, "pearson", 2 / 3)
  observed <- gof_stat(as.vector(y), as.vector(big$expected), "pearson")
  expect_null(ns$deferred_layers(big, score, "pearson", 2 / 3, observed, 20, "auto"))
  settled <- ns$deferred_layers(big, score, "pearson", 2 / 3, observed, 2e6, "auto")
  expect_identical(settled$size, 138)
  expect_identical(settled$by, "layers")
})
