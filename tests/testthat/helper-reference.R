# Plain-R references. Each adds its terms one at a time in ascending cell
# order from +0, as the native code must; sum() is not used since it
# accumulates in extended precision.

x2s_ref <- function(x, e) {
  x <- as.matrix(x)
  vapply(seq_len(ncol(x)), function(i) {
    s <- 0
    for (j in seq_len(nrow(x))) {
      if (isTRUE(e[j] > 0)) {
        d <- x[j, i] - e[j]
        s <- s + d * d / e[j]
      }
    }
    s
  }, numeric(1))
}

# The notes of the package that a test provokes without testing them: a
# run of 4ti2 (or a basis from the cache, or the lattice walk in 4ti2's
# place) and the size of a tiny fiber. Which test first needs a basis
# depends on the session's cache, so any test that may compute one
# silences them.
quiet <- function(expr)
  suppressMessages(expr, classes = c("quorvex_4ti2_message", "quorvex_cache_message",
                                     "quorvex_fiber_message"))

# The condition an expression raises, or NULL when it raises none (the
# package's notes aside).
condition_of <- function(expr) {
  tryCatch({ quiet(expr); NULL }, error = identity)
}

expect_cpp_error <- function(expr, class, message) {
  cnd <- tryCatch({ expr; NULL }, error = identity)
  expect_false(is.null(cnd), label = "an error was raised")
  expect_identical(class(cnd), c(class, "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cnd), message)
  invisible(cnd)
}

# Like expect_identical, and also tells +0 from -0 (1 / x is +Inf or -Inf).
expect_bits <- function(object, expected) {
  expect_identical(object, expected)
  expect_identical(1 / object, 1 / expected)
}

# The C library's lgamma and pow, for references that must match the
# native code to the bit: R's own lgamma is its own algorithm, and R's `^`
# goes through long double on some platforms. Compiled on first use and
# kept for the rest of the test run. Compiling needs a compiler, so a test
# that calls it is skipped on CRAN.
clib <- local({
  fns <- NULL
  function() {
    if (is.null(fns)) {
      testthat::skip_on_cran()
      env <- new.env()
      Rcpp::sourceCpp(code = '
        #pragma GCC optimize("fp-contract=off")
        #include <Rcpp.h>
        #include <cmath>
        // [[Rcpp::export]]
        Rcpp::NumericVector c_lgamma(Rcpp::NumericVector x) {
          Rcpp::NumericVector y = Rcpp::clone(x);
          for (R_xlen_t i = 0; i < y.size(); ++i) y[i] = std::lgamma(y[i]);
          return y;
        }
        // [[Rcpp::export]]
        Rcpp::NumericVector c_pow(Rcpp::NumericVector x, double y) {
          Rcpp::NumericVector z = Rcpp::clone(x);
          for (R_xlen_t i = 0; i < z.size(); ++i) z[i] = std::pow(z[i], y);
          return z;
        }',
        env = env, cacheDir = file.path(tempdir(), "quorvex-clib"))
      fns <<- list(lgamma = env$c_lgamma, pow = env$c_pow)
    }
    fns
  }
})

# One value per column of `x`: `term(x, e)` summed over the cells that
# pass `test(x, e)`, in ascending cell order from +0, then `finish(s)`.
column_ref <- function(x, e, test, term, finish = identity) {
  x <- as.matrix(x)
  vapply(seq_len(ncol(x)), function(i) {
    s <- 0
    for (j in seq_len(nrow(x))) {
      if (test(x[j, i], e[j])) s <- s + term(x[j, i], e[j])
    }
    finish(s)
  }, numeric(1))
}

g2s_ref <- function(x, e) {
  column_ref(x, e, function(x, e) isTRUE(x > 0) && isTRUE(e > 0),
             function(x, e) log(x / e) * x, function(s) s + s)
}

nms_ref <- function(x, e) {
  column_ref(x, e, function(x, e) isTRUE(x > 0),
             function(x, e) {
               d <- x - e
               d * d / x
             })
}

crs_ref <- function(x, e, lambda) {
  pow <- clib()$pow
  f <- 2 / ((lambda + 1) * lambda)
  column_ref(x, e, function(x, e) isTRUE(x > 0) && isTRUE(e > 0),
             function(x, e) (pow(x / e, lambda) - 1) * x, function(s) f * s)
}

# -sum lgamma(1 + x), each term added as t + s, negated by a sign flip.
uprobs_ref <- function(x) {
  x <- as.matrix(x)
  t <- clib()$lgamma(1 + x)
  vapply(seq_len(ncol(x)), function(i) {
    s <- 0
    for (j in seq_len(nrow(x))) s <- t[j, i] + s
    -s
  }, numeric(1))
}

# The Metropolis walk written plainly: all draws first (sample, then runif),
# both log-factorial sums in full from 0 for every proposal that has no
# negative cell, the running mean of alpha added one quotient at a time.
# Cells are added in double so a cell beyond the integer range is refused
# (alpha 0) instead of overflowing.
metropolis_ref <- function(current, moves, iter, thin) {
  n <- length(current)
  N <- iter * thin
  numbers <- sample(ncol(moves), N, TRUE)
  uniforms <- runif(N)
  log_factorials <- function(x) {
    s <- 0
    for (k in seq_len(n)) s <- s + lgamma(x[k] + 1)
    s
  }
  steps <- matrix(0L, n, iter)
  state <- current
  accept <- 0
  p <- 0
  for (t in seq_len(iter)) {
    for (s in seq_len(thin)) {
      p <- p + 1
      y <- as.numeric(state) + moves[seq_len(n), numbers[p]]
      admissible <- !any(y < 0 | y > .Machine$integer.max)
      alpha <- 0
      if (admissible) {
        alpha <- exp(log_factorials(state) - log_factorials(y))
        if (alpha > 1) alpha <- 1
      }
      accept <- accept + alpha / N
      if (admissible && alpha > uniforms[p]) state <- as.integer(y)
    }
    steps[, t] <- state
  }
  list(steps = steps, acceptProb = accept)
}

# Runs `code` with `functions` (a named list) defined in the global
# environment, where the walk looks up "sample" and "runif".
with_global <- function(functions, code) {
  env <- globalenv()
  nms <- as.character(names(functions))
  had <- vapply(nms, exists, logical(1), envir = env, inherits = FALSE)
  old <- mget(nms[had], envir = env)
  on.exit({
    rm(list = nms, envir = env)
    list2env(old, env)
  })
  list2env(functions, env)
  force(code)
}

# An input error of the R interface: evaluates `expr` with every native
# wrapper replaced by one that fails, and expects the package's R error with
# exactly `message` (a "quorvex_error"), so the check is known to come
# before any native call.
# The one-pass scan of counts is the checks' own native pass and stays, and
# so does the statistic of counts of any value that checks them in its pass.
expect_r_error <- function(expr, message, label = NULL) {
  ns <- asNamespace("quorvex")
  wrappers <- setdiff(names(quorvex:::native_routines), c(".scan_counts", ".table_stats"))
  saved <- mget(wrappers, envir = ns)
  for (w in wrappers) {
    unlockBinding(w, ns)
    assign(w, function(...) stop("native routine called"), envir = ns)
  }
  on.exit(for (w in wrappers) {
    assign(w, saved[[w]], envir = ns)
    lockBinding(w, ns)
  })
  cnd <- condition_of(expr)
  expect_s3_class(cnd, "quorvex_error")
  expect_identical(conditionMessage(cnd), message, label = label)
}

# Puts the user's generator state back when the calling test ends, for a
# test that removes or replaces .Random.seed: the state saved now is
# restored, or removed again when there was none.
local_generator_state <- function(env = parent.frame()) {
  g <- globalenv()
  had <- exists(".Random.seed", envir = g, inherits = FALSE)
  saved <- if (had) get(".Random.seed", envir = g)
  restore <- function() {
    if (had) {
      assign(".Random.seed", saved, envir = g)
    } else if (exists(".Random.seed", envir = g, inherits = FALSE)) {
      rm(".Random.seed", envir = g)
    }
  }
  do.call(on.exit, list(as.call(list(restore)), add = TRUE), envir = env)
}

# The line walk in plain R, draw for draw: the same uniforms in the same
# order and the same arithmetic, so that tables and the moved share come
# out identical under the same seed.
line_walk_ref <- function(current, moves, iter, thin, combine, heat) {
  n <- length(current)
  imax <- .Machine$integer.max
  r <- ncol(moves)
  pick <- function() min(floor(stats::runif(1) * r), r - 1) + 1
  direction <- function() {
    if (!combine) {
      m <- as.double(moves[, pick()])
      return(list(ok = any(m != 0), m = m))
    }
    terms <- 1
    while (terms < r && stats::runif(1) < 0.5) terms <- terms + 1
    m <- numeric(n)
    ok <- TRUE
    for (t in seq_len(terms)) {
      j <- pick()
      a <- 1
      while (a < 2^20 && stats::runif(1) < 0.5) a <- a + 1
      if (stats::runif(1) < 0.5) a <- -a
      if (ok) {
        m <- m + a * moves[, j]
        if (any(abs(m) > 2^52)) ok <- FALSE
      }
    }
    list(ok = ok && any(m != 0), m = m)
  }
  x <- as.double(current)
  steps <- matrix(0L, n, iter)
  moved <- 0
  for (t in seq_len(iter)) {
    for (s in seq_len(thin)) {
      d <- direction()
      if (!d$ok) next
      nz <- which(d$m != 0)
      m <- d$m[nz]
      v <- x[nz]
      if (any(abs(m) > imax)) next
      a <- abs(m)
      lo <- max(ifelse(m > 0, -(v %/% a), -((imax - v) %/% a)))
      hi <- min(ifelse(m > 0, (imax - v) %/% a, v %/% a))
      if (lo >= hi) next
      product <- sum(a) <= 16
      ratio <- function(c) {
        up <- 1
        down <- 1
        for (i in seq_along(nz)) {
          y <- v[i] + c * m[i]
          if (m[i] > 0) for (k in seq_len(m[i])) down <- down * (y + k)
          else for (k in seq_len(-m[i])) up <- up * (y - (k - 1))
        }
        up / down
      }
      log_sum <- function(c) {
        s <- 0
        for (i in seq_along(nz)) s <- s + lgamma(v[i] + c * m[i] + 1)
        s
      }
      if (heat) {
        a0 <- lo; b0 <- hi
        while (a0 < b0) {
          mid <- a0 + (b0 - a0) %/% 2
          falls <- if (product) ratio(mid) <= 1 else log_sum(mid + 1) >= log_sum(mid)
          if (falls) b0 <- mid else a0 <- mid + 1
        }
        mode <- a0
        up <- numeric(0); down <- numeric(0)
        if (product) {
          w <- 1; cc <- mode
          while (cc < hi) { w <- w * ratio(cc); if (!(w >= 1e-17)) break; up <- c(up, w); cc <- cc + 1 }
          w <- 1; cc <- mode
          while (cc > lo) { w <- w / ratio(cc - 1); if (!(w >= 1e-17)) break; down <- c(down, w); cc <- cc - 1 }
        } else {
          top <- log_sum(mode)
          cc <- mode + 1
          while (cc <= hi) { w <- exp(top - log_sum(cc)); if (!(w >= 1e-17)) break; up <- c(up, w); cc <- cc + 1 }
          cc <- mode - 1
          while (cc >= lo) { w <- exp(top - log_sum(cc)); if (!(w >= 1e-17)) break; down <- c(down, w); cc <- cc - 1 }
        }
        longest <- max(length(up), length(down))
        total <- 1
        for (i in seq_len(longest)) {
          if (i <= length(up)) total <- total + up[i]
          if (i <= length(down)) total <- total + down[i]
        }
        target <- stats::runif(1) * total
        sum <- 1
        c <- mode
        if (!(target < sum)) {
          for (i in seq_len(longest)) {
            if (i <= length(up)) { sum <- sum + up[i]; c <- mode + i; if (target < sum) break }
            if (i <= length(down)) { sum <- sum + down[i]; c <- mode - i; if (target < sum) break }
          }
        }
      } else {
        c <- if (stats::runif(1) < 0.5) -1 else 1
        if (c < lo || c > hi) next
        alpha <- if (product) { if (c > 0) ratio(0) else 1 / ratio(-1) } else
          exp(log_sum(0) - log_sum(c))
        if (!(alpha > stats::runif(1))) c <- 0
      }
      if (c != 0) {
        x[nz] <- v + c * m
        moved <- moved + 1
      }
    }
    steps[, t] <- as.integer(x)
  }
  list(steps = steps, moved = if (iter * thin > 0) moved / (iter * thin) else 0)
}
