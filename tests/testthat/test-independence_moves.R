# independence_moves(): the basic 2 x 2 swaps of an r x c table.

test_that("2 x 2 has the one swap, in as.vector() order", {
  expect_identical(independence_moves(2, 2), matrix(c(1L, -1L, -1L, 1L), 4))
})

test_that("every move is a basic swap that keeps the margins, each once", {
  for (size in list(c(2, 3), c(3, 2), c(3, 4), c(5, 5))) {
    r <- size[1]
    c <- size[2]
    m <- independence_moves(r, c)
    expect_identical(dim(m), c(as.integer(r * c), as.integer(choose(r, 2) * choose(c, 2))))
    expect_type(m, "integer")
    for (k in seq_len(ncol(m))) {
      mk <- matrix(m[, k], r)
      expect_true(all(rowSums(mk) == 0) && all(colSums(mk) == 0))
      expect_identical(sort(mk[mk != 0]), c(-1L, -1L, 1L, 1L))
      expect_identical(sum(rowSums(mk != 0) > 0), 2L)
    }
    expect_false(any(duplicated(t(m))))
    expect_false(any(duplicated(t(cbind(m, -m)))))
  }
})

test_that("row pairs vary fastest", {
  m <- independence_moves(3, 3)
  first <- matrix(0L, 3, 3)
  first[1, 1] <- first[2, 2] <- 1L
  first[1, 2] <- first[2, 1] <- -1L
  second <- matrix(0L, 3, 3)
  second[1, 1] <- second[3, 2] <- 1L
  second[1, 2] <- second[3, 1] <- -1L
  expect_identical(m[, 1], as.vector(first))
  expect_identical(m[, 2], as.vector(second))
})

test_that("one row or one column has no moves", {
  expect_identical(dim(independence_moves(1, 4)), c(4L, 0L))
  expect_identical(dim(independence_moves(3, 1)), c(3L, 0L))
})

test_that("bad sizes are refused", {
  for (bad in list(0, 2.5, NA, "3", c(2, 3), -1)) {
    expect_r_error(independence_moves(bad, 2),
                   sprintf("'nrow' must be one whole number from 1 to %d", .Machine$integer.max))
    expect_r_error(independence_moves(2, bad),
                   sprintf("'ncol' must be one whole number from 1 to %d", .Machine$integer.max))
  }
})
