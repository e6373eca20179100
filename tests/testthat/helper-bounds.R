# Plain R twins of the native bounds on the size of a two-way fiber
# (src/exact/fiber_bounds.cpp): the same counts, nodes, boxes and order of
# trials, one R operation at a time, so that the native values can be
# compared with identical().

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
  wide <- as.double(min(dim(x))) * sum(x) <= 2e5  # as natively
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
