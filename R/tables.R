# Tables and their dimensions: sizes, names and levels of the dimensions,
# and the names of the cells.
#
# Cells are numbered in as.vector() order throughout.

# The dimensions of a table, or a vector of dimension sizes, with the names
# and levels of the dimensions where they exist.
table_dims <- function(x, arg = "x") {
  if (!is.null(dim(x))) {
    d <- dim(x)
    dn <- dimnames(x)
  } else {
    if (!is.numeric(x) || length(x) == 0 || anyNA(x) || any(x != round(x)) ||
        any(x < 1) || any(x > int_max))
      fail("'%s' must be a table or a vector of dimension sizes (whole numbers of at least 1)", arg)
    d <- as.integer(x)
    dn <- NULL
  }
  if (prod(as.double(d)) > int_max)
    fail("'%s' has more than %d cells", arg, int_max)
  list(dim = as.integer(d), names = names(dn), dimnames = dn)
}

# How each dimension is shown: its name, or its number when unnamed.
dim_labels <- function(dims) {
  k <- length(dims$dim)
  nm <- dims$names
  if (is.null(nm)) nm <- rep("", k)
  ifelse(nzchar(nm), nm, as.character(seq_len(k)))
}

# The levels of each dimension as text: the dimnames, or level numbers.
dim_levels <- function(dims) {
  lapply(seq_along(dims$dim), function(k) {
    lv <- dims$dimnames[[k]]
    if (is.null(lv)) as.character(seq_len(dims$dim[k])) else lv
  })
}

# One name per cell, the levels joined by ":", when the table has dimnames.
cell_names <- function(x) {
  dn <- dimnames(x)
  if (is.null(dn)) return(NULL)
  dims <- list(dim = dim(x), dimnames = dn)
  grid <- expand.grid(dim_levels(dims), KEEP.OUT.ATTRS = FALSE,
                      stringsAsFactors = FALSE)
  do.call(paste, c(unname(grid), sep = ":"))
}
