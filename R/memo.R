# Facts of a model's shape alone (its dimensions and margins), kept for
# the session: the junction tree of its margins, its plan of direct draws
# and its degrees of freedom are asked for on every test of the model and
# cost far more to find than to look up. Each is a pure function of the
# shape, so a kept value is the value found again.

shape_facts <- new.env(parent = emptyenv())

# The value of `find()` for the shape (`d`, `margins`) under `kind`, found
# once per session (NULL values kept too). The key holds the storage mode
# of the dimensions and of every margin, since a margin of doubles gives
# values of doubles; it spells the numbers as characters (formatting them
# as decimals costs more than the facts do), or as decimals past the
# largest code point. Past `shape_facts_kept` shapes the store starts
# again.
shape_fact <- function(kind, d, margins, find) {
  # the shape of the last call of each kind, compared as it is
  last <- shape_facts_last[[kind]]
  if (!is.null(last) && identical(last$d, d) && identical(last$margins, margins))
    return(last$value)
  value <- keyed_shape_fact(kind, d, margins, find)
  assign(kind, list(d = d, margins = margins, value = value), envir = shape_facts_last)
  value
}

shape_facts_last <- new.env(parent = emptyenv())

keyed_shape_fact <- function(kind, d, margins, find) {
  codes <- c(is.integer(d), length(d), d, length(margins), lengths(margins),
             vapply(margins, is.integer, NA), unlist(margins))
  key <- if (isTRUE(all(codes >= 0 & codes < 1114111))) intToUtf8(codes + 1)
  key <- if (is.null(key) || is.na(key)) paste(kind, "p", paste(codes, collapse = " "))
         else paste(kind, "u", key)
  kept <- shape_facts[[key]]
  if (!is.null(kept)) return(kept[[1]])
  value <- find()
  if (length(shape_facts) >= shape_facts_kept) rm(list = ls(shape_facts), envir = shape_facts)
  assign(key, list(value), envir = shape_facts)
  value
}
