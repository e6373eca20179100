# The exact test of a three-way table by a network over its layers
# (src/exact/layers.cpp). Under no three-way interaction (margins [12],
# [13], [23]) each layer along one axis is a two-way table with fixed row
# and column sums, and the partial tables that leave the same remainder of
# the third margin after the same layers meet in one node; under
# conditional independence of two factors given the third (margins [13],
# [23] and the like) the layers are independent, and the law of the
# statistic is the convolution of the layers' laws. The paths that reach a
# node with the same past value of the statistic (to a fine grid within
# the tie tolerance) are one; no table is formed or kept.
#
# Models with a base measure (`weights`) are left to the enumeration;
# structural zeros go through the network (cells held at 0).

# How the network takes the model's table: list(axis, shared), the axis
# of the layers and whether the margin of the other two is fixed, or NULL
# when the network does not settle this model.
layers_plan <- function(model) {
  d <- dim(model$x)
  if (length(d) != 3 || !is.null(model$design) || !is.null(model$weights) ||
      is.null(model$margins) || !all(is.finite(model$x)) || any(model$x < 0) ||
      sum(model$x) > int_max) return(NULL)
  margins <- lapply(model$margins, function(m) sort(as.integer(m)))
  pairs <- list(c(1L, 2L), c(1L, 3L), c(2L, 3L))
  has <- vapply(pairs, function(p) any(vapply(margins, identical, logical(1), p)), logical(1))
  if (length(margins) == 3 && all(has)) {
    # the layers along the axis whose layers are smallest: the nodes hold
    # one count per cell of a layer
    size <- c(d[2] * d[3], d[1] * d[3], d[1] * d[2])
    axis <- order(size, -d, seq_len(3))[1]
    return(list(axis = axis, shared = TRUE))
  }
  if (length(margins) == 2 && sum(has) == 2) {
    # the factor both margins hold is the one the others are independent given
    axis <- intersect(margins[[1]], margins[[2]])
    if (length(axis) == 1) return(list(axis = axis, shared = FALSE))
  }
  NULL
}

layers_model <- function(model) !is.null(layers_plan(model))

# The table, its zeros and expected counts with the layers along the last
# axis, in the order of aperm().
layers_arrays <- function(model, plan = layers_plan(model)) {
  perm <- c(setdiff(1:3, plan$axis), plan$axis)
  d <- dim(model$x)
  turn <- function(v) aperm(array(v, d), perm)
  x <- turn(as.integer(model$x))
  storage.mode(x) <- "integer"
  z <- turn(network_zeros(model))
  storage.mode(z) <- "integer"
  list(x = x, zeros = as.vector(z), expected = as.vector(turn(as.double(model$expected))),
       shared = as.integer(plan$shared))
}

# The number of tables, as fiber_size() reports it: list(size, complete,
# costly, network, layers), and for independent layers `fills`, the
# tables of the layers together (the fills the network forms one by one).
# Independent layers are counted each by the two-way network's memoised
# count over its columns (their number is the product), which costs its
# nodes rather than the layer's tables.
count_layers <- function(model, work) {
  a <- layers_arrays(model)
  if (a$shared == 0L) {
    d <- dim(a$x)
    z <- array(a$zeros, d)
    size <- 1
    fills <- 0
    for (k in seq_len(d[3])) {
      layer <- network_order(list(x = array(a$x[, , k], d[1:2]), zeros = which(z[, , k] != 0L),
                                  expected = numeric(d[1] * d[2])))
      counted <- .count_two_way(layer$x, layer$zeros, as.double(work))
      if (counted[[2]] != 1)
        return(list(size = size, complete = FALSE, costly = TRUE, network = TRUE, layers = TRUE))
      size <- size * counted[[1]]
      fills <- fills + counted[[1]]
    }
    return(list(size = size, complete = TRUE, costly = FALSE, network = TRUE, layers = TRUE,
                fills = fills))
  }
  counted <- .count_layers(a$x, a$zeros, a$shared, as.double(work))
  list(size = counted[[1]], complete = counted[[2]] == 1, costly = counted[[2]] == 2,
       network = TRUE, layers = TRUE)
}

# The statistic's code for the network over the layers, or NULL where it
# cannot form it as the statistics do (as for the two-way network: the
# Cressie-Read statistic at its limit lambda = -1, an observed value that
# is not finite, expected counts of 0 in cells a table can fill).
layers_statistic <- function(model, statistic, lambda, observed) {
  if (!is.finite(observed)) return(NULL)
  if (statistic == "cressie-read") {
    if (abs(lambda + 1) < cr_limit_width) return(NULL)
    if (abs(lambda) < cr_limit_width) statistic <- "likelihood-ratio"
  }
  if (!statistic %in% c("neyman", "probability") &&
      any(model$expected <= 0 & network_zeros(model) == 0L & fillable(model))) return(NULL)
  stat_codes[[statistic]]
}

# The cells some table of the fiber may fill: those whose every margin
# holding them is positive.
fillable <- function(model) {
  x <- model$x
  d <- dim(x)
  idx <- arrayInd(seq_along(x), d)
  ok <- rep(TRUE, length(x))
  for (m in model$margins) ok <- ok & (apply(x, m, sum) > 0)[idx[, m, drop = FALSE]]
  ok
}

# The exact p-value by the network over the layers: list(p.value, law,
# size, tables, by), or NULL when the statistic is not the network's or
# its work passes `limit`. The law of the statistic is formed in full for
# a fiber of at most layers_law_tables tables; past that the p-value is
# found where the two halves of the network meet, and the law is not
# formed (NULL).
run_layers <- function(model, statistic, lambda, observed, size, limit, halves = NULL) {
  code <- layers_statistic(model, statistic, lambda, observed)
  if (is.null(code)) return(NULL)
  a <- layers_arrays(model)
  # Independent layers are refused before the network forms their tables
  # one by one when those alone pass the limit: its count and then the
  # laws of the layers each try every table of every layer, a step each.
  if (a$shared == 0L) {
    layers <- count_layers(model, network_count_work * max(limit, 1e4))
    if (!layers$complete || 2 * layers$fills > layers_steps_per_unit * limit) return(NULL)
  }
  walk <- function(law) {
    out <- .network_layers(a$x, a$expected, a$zeros, a$shared, code, as.double(lambda),
                           observed, tie_width(observed, statistic), as.double(limit),
                           as.integer(law))
    if (out[[2]] != 0) return(NULL)
    n <- out[[5]]
    list(p.value = min(1, out[[1]]), work = out[[3]],
         law = if (law) merge_law(out[5 + seq_len(n)], out[5 + n + seq_len(n)], statistic))
  }
  run <- if (size <= layers_law_tables) walk(TRUE)
  if (is.null(run)) run <- if (is.null(halves)) walk(FALSE) else halves
  if (is.null(run)) return(NULL)
  list(p.value = run$p.value, law = run$law, size = size, tables = NULL, by = "layers")
}

# The exact answer of a table whose layers share a margin, not counted
# before (choose_exact()): the network's two halves give the p-value and
# the number of tables at once; a fiber of a handful of tables is then
# enumerated (its tables are kept for the summary), and one small enough
# for its law to be formed walks the law whole as run_layers() does. A
# statistic the network cannot form is counted and enumerated as any
# other model's. NULL (sampled) or refused as exact_answer() is, with the
# size of the fiber (or the tables found within the limit).
deferred_layers <- function(model, score, statistic, lambda, observed, limit, method) {
  code <- layers_statistic(model, statistic, lambda, observed)
  if (is.null(code)) {
    counted <- choose_exact(model, method, limit)
    return(if (!is.null(counted))
      exact_answer(model, counted, score, statistic, lambda, observed, limit, method))
  }
  a <- layers_arrays(model)
  out <- .network_layers(a$x, a$expected, a$zeros, a$shared, code, as.double(lambda), observed,
                         tie_width(observed, statistic), as.double(limit), 0L)
  if (out[[2]] != 0) {
    if (method == "exact") {
      # the refusal names the fiber's size: its count within the same limit
      counted <- fiber_size(model, limit)
      fail_layers_limit(counted$size, limit, counted$complete)
    }
    return(NULL)
  }
  size <- out[[4]]
  if (size <= tiny_fiber) return(enumeration_run(model, size, score, observed, statistic))
  run_layers(model, statistic, lambda, observed, size, limit,
             halves = list(p.value = min(1, out[[1]]), work = out[[3]], law = NULL))
}

# The refusal of a fiber whose network over the layers is over the limit;
# `counted` FALSE when its count stopped there, `size` the tables found so
# far.
fail_layers_limit <- function(size, limit, counted = TRUE) {
  fail(paste0("the %s%s tables that share the margins of 'x' need more than %s units of work ",
              "along the network over its layers ('exact_limit'): raise 'exact_limit' to ",
              "settle them exactly, or sample them with method = \"auto\""),
       if (counted) "" else "more than ", format_count(size), format_count(limit),
       class = "quorvex_exact_limit_error", fields = list(limit = limit, size = size))
}
