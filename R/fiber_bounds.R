# Bounds on the number of tables that share a table's margins, read from
# the margins alone, so that the choice between enumeration and sampling
# rarely needs the count itself. Both bounds are sound: the lower bound
# counts tables that certainly exist, the upper bound counts a set that
# holds every table of the fiber.

# The number of whole vectors v with 0 <= v_i <= s_i and sum(v) = t, or at
# least `cap` when there are more: the coefficient of z^t in
# prod (1 + z + ... + z^s_i), formed one factor at a time as window sums
# of cumulative sums. Every partial coefficient is kept at most `cap`; a
# window of coefficients that were capped sums to at least the cap again,
# so a coefficient is exact when it is at most the cap and at least the
# cap otherwise. With the default cap every cumulative sum is a whole
# number below 2^53, so the doubles hold them exactly.
box_count <- function(s, t, cap = floor(2^53 / (t + 2))) {
  total <- sum(s)
  if (t < 0 || t > total) return(0)
  t <- min(t, total - t)  # v and s - v are counted together
  s <- pmin(s[s > 0], t)
  if (t == 0) return(1)
  if (length(s) == 1) return(1)
  cap <- min(cap, floor(2^53 / (t + 2)))
  k <- seq_len(t + 1)
  p <- c(1, numeric(t))
  for (si in s) {
    cs <- cumsum(p)
    p <- if (si >= t) cs else cs - c(numeric(si + 1), cs)[k]
    p[p > cap] <- cap
  }
  p[t + 1]
}

# A lower bound on the number of r x c tables with the row and column sums
# of `x` (a matrix of counts), at least `target + 1` when one is found
# above `target`, so that the search can stop there.
#
# The columns are split in halves, again and again, into a binary tree;
# every node n holds the row sums y_n of its columns (the root holds the
# row sums of x) and is given a box [lo_n, hi_n] around the observed y_n
# (the root's box is the point r, a single column's box is unbounded).
# Whatever y_n is within its box, the row sums y_a of its first child can
# be any whole vector of total c_a (the child's column total) within
#   max(lo_a, hi_n - hi_b) <= y_a <= min(hi_a, lo_n - lo_b),
# b the other child: then y_a and y_b = y_n - y_a are in their boxes and
# not negative. Every sequence of such choices down the tree is a
# different table of the fiber, so the product over the nodes of the
# number of vectors in these ranges (box_count()) is a lower bound. Boxes
# of width 0 give the product over pairs of neighbouring columns of their
# two-column fibers; wider boxes add the choices of how the halves share
# the rows, at the price of narrower ranges below. A few widths, both
# orientations and two column orders are tried and the largest bound kept.
two_way_lower <- function(x, target) {
  best <- 1
  x <- matrix(as.double(x), nrow(x))
  if (nrow(x) < 2 || ncol(x) < 2) return(best)
  # boxes of width 0 first: they cost a two-column count per pair of
  # columns and settle every large table; wider boxes count splits of
  # whole halves, whose cost grows with rows times the total
  wide <- as.double(min(dim(x))) * sum(x) <= wide_box_work
  for (f in c(0, if (wide) c(0.6, 0.4, 0.8, 0.2))) {
    for (m in list(x, t(x))) {
      o <- order(colSums(m))
      # the smallest column beside the largest, the next beside the next
      inter <- as.vector(rbind(o, rev(o)))[seq_along(o)]
      for (cols in list(inter, seq_len(ncol(m)))) {
        b <- tree_bound(m[, cols, drop = FALSE], f, target)
        if (b > best) best <- b
        if (best > target) return(best)
      }
    }
  }
  best
}

# The most rows times total for which two_way_lower() tries wide boxes.
wide_box_work <- 2e5

# The tree bound of two_way_lower() with boxes of half-width floor(f y_n)
# around the observed row sums of every inner node.
tree_bound <- function(m, f, target) {
  col_total <- colSums(m)
  bound <- 1
  # the boxes of the columns lo..hi; side effects: the bound's product
  node <- function(lo, hi, box_lo, box_hi) {
    if (lo == hi) return(invisible())
    mid <- (lo + hi) %/% 2
    ya <- rowSums(m[, lo:mid, drop = FALSE])
    yb <- rowSums(m[, (mid + 1):hi, drop = FALSE])
    # one half-width for both halves: a wider box on one side would be
    # cut to the other's by the ranges below
    w <- floor(f * pmin(ya, yb))
    a <- child_box(ya, lo == mid, w)
    b <- child_box(yb, mid + 1 == hi, w)
    from <- pmax(a$lo, box_hi - b$hi)
    to <- pmin(a$hi, box_lo - b$lo)
    t <- sum(col_total[lo:mid]) - sum(from)
    ways <- if (any(to < from)) 0 else box_count(to - from, t)
    bound <<- bound * ways
    if (bound == 0 || bound > target) return(invisible())
    node(lo, mid, a$lo, a$hi)
    if (bound == 0 || bound > target) return(invisible())
    node(mid + 1, hi, b$lo, b$hi)
  }
  r <- rowSums(m)
  node(1L, ncol(m), r, r)
  bound
}

child_box <- function(y, leaf, w) {
  if (leaf) return(list(lo = 0 * y, hi = y + Inf))
  list(lo = y - w, hi = y + w)
}

# An upper bound on the number of tables with the row and column sums of
# `x`: a table is fixed by all its columns but one, and column j is one of
# the box_count(r, c_j) vectors below the row sums with its total; the
# largest column is left out, in the orientation that gives the smaller
# product. Inf past 2^53.
two_way_upper <- function(x, target = Inf) {
  x <- matrix(as.double(x), nrow(x))
  side <- function(m) {
    cs <- colSums(m)
    r <- rowSums(m)
    u <- 1
    for (j in seq_along(cs)[-which.max(cs)]) {
      u <- u * box_count(r, cs[j], cap = 2^53)
      if (u >= 2^53 || u > target) return(Inf)
    }
    u
  }
  min(side(x), side(t(x)))
}

# Bounds on the size of the fiber of a model with a plan of direct draws
# (direct_plan()): list(lower, upper), lower at least target + 1 when it
# was found to exceed `target`. Without a plan, list(lower = 1, upper =
# Inf) (the observed table is always one).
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
# upper bounds of the strata multiply. The upper bound is Inf when it is
# not needed (lower > target) or exceeds `target`.
fiber_bounds <- function(model, target) {
  plan <- model$direct
  if (is.null(plan)) return(list(lower = 1, upper = Inf))
  x <- model$x
  d <- dim(x)
  if (is.null(d)) d <- length(x)
  lower <- 1
  for (step in plan) {
    dims <- c(step$rows, step$cols, step$strata)
    shape <- c(prod(d[step$rows]), prod(d[step$cols]), prod(d[step$strata]))
    if (step$uniform) {
      r <- as.double(observed_margin(x, step$rows))
      b <- exp(sum(lchoose(r + shape[2] - 1, shape[2] - 1))) * (1 - 1e-9)
    } else {
      slices <- array(as.double(observed_margin(x, dims)), shape)
      b <- 1
      for (k in seq_len(shape[3])) {
        b <- b * two_way_lower(slices[, , k], target / b)
        if (b > target) break
      }
    }
    lower <- max(lower, b)
    if (lower > target) break
  }
  upper <- Inf
  step <- plan[[1]]
  if (lower <= target && length(plan) == 1 && !step$uniform) {
    slices <- array(as.double(observed_margin(x, c(step$rows, step$cols, step$strata))),
                    c(prod(d[step$rows]), prod(d[step$cols]), prod(d[step$strata])))
    upper <- 1
    for (k in seq_len(dim(slices)[3])) upper <- upper * two_way_upper(slices[, , k], target / upper)
  }
  list(lower = lower, upper = upper)
}
