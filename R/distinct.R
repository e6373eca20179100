# Counting the distinct tables among sampled ones. A table is told apart
# by a key of two doubles (its products with two fixed irrational weight
# vectors), so the tables themselves need not be kept.

# Two fixed weight vectors whose products with a table of counts tell
# tables apart: irrational weights, so two different tables of whole
# counts give the same pair of doubles only by a coincidence of rounding.
table_key_weights <- function(n) {
  k <- seq_len(n)
  cbind(sqrt(2 * k + 1) %% 1, sqrt(3 * k + 7) %% 1)
}

# The number of distinct key pairs (columns of `keys`): sorted, each
# pair that differs from the one before it is new.
count_keys <- function(keys) {
  n <- ncol(keys)
  if (n < 2) return(n)
  o <- order(keys[1, ], keys[2, ])
  a <- keys[1, o]
  b <- keys[2, o]
  1L + sum(a[-1] != a[-n] | b[-1] != b[-n])
}

# The number of distinct tables among the columns of a matrix of counts.
count_distinct <- function(m) count_keys(crossprod(table_key_weights(nrow(m)), m))

# The distinct tables of each chain of a test's result: counted when the
# test ran (walks), or now from the keys the test kept (direct draws, whose
# count waits until it is asked for).
distinct_tables <- function(object) {
  d <- object$distinct
  if (!is.null(object$table_keys) && length(d) == 1 && is.na(d))
    d <- count_keys(object$table_keys)
  d
}
