# Bounds on the number of tables that share a table's margins, read from
# the margins alone, so that the choice between enumeration and sampling
# rarely needs the count itself. Both bounds are sound: the lower bound
# counts tables that certainly exist, the upper bound counts a set that
# holds every table of the fiber. The two-way bounds are native
# (src/exact/fiber_bounds.cpp, which says how they are formed).

# Bounds on the size of the fiber of a model with a plan of direct draws
# (direct_plan()): list(lower, upper), lower past `target` as soon as it
# was found to exceed it, upper Inf when it is not needed (lower passed
# `target`), exceeds `target` or is not known. Without a plan (none, or a
# draw of the model's own), list(lower = 1, upper = Inf): the observed
# table is always one.
#
# Step j of the plan draws the table over its rows, columns and strata
# from its margins over (rows, strata) and (cols, strata); with that first
# margin held at its observed value, every table of independence within
# the strata that the step can draw extends, by the later steps, to a
# table of the fiber (the later steps' separators lie in margins already
# observed), and different ones to different tables. So each step's
# product over its strata of the two-way fibers is a lower bound, and the
# largest is kept. A step of factors in no margin draws their margin as
# well: its tables are those with the observed row sums, prod_i
# choose(r_i + c - 1, c - 1). A plan of one draw over the whole table (two
# factors, or two given the strata) is that product exactly, so there the
# upper bounds of the strata multiply.
fiber_bounds <- function(model, target) {
  plan <- model$direct
  # a model drawn by a function of its own (base measures) has no plan
  if (is.null(plan) || is.function(plan)) return(list(lower = 1, upper = Inf))
  x <- model$x
  d <- dim(x)
  if (is.null(d)) d <- length(x)
  lower <- 1
  upper <- Inf
  for (step in plan) {
    shape <- c(prod(d[step$rows]), prod(d[step$cols]), prod(d[step$strata]))
    if (step$uniform) {
      r <- as.double(observed_margin(x, step$rows))
      # lchoose() and exp() round: a little below, so the bound stays one
      b <- exp(sum(lchoose(r + shape[2] - 1, shape[2] - 1))) * (1 - 1e-9)
    } else {
      cells <- as.double(observed_margin(x, c(step$rows, step$cols, step$strata)))
      b <- .two_way_bounds(cells, shape[1], shape[2], shape[3], as.double(target))
      if (length(plan) == 1) upper <- b[2]
      b <- b[1]
    }
    lower <- max(lower, b)
    if (lower > target) return(list(lower = lower, upper = Inf))
  }
  list(lower = lower, upper = upper)
}
