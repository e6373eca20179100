# Random calls of the six native entry points, made in child R processes.
#
#   Rscript tools/fuzz.R [--lib .lib] [--calls 5000] [--seed 1] [--batch 200]
#                        [--jobs N] [--timeout 300] [--gctorture] [--valgrind]
#                        [--against OTHER_LIB] [--verbose]
#   Rscript tools/fuzz.R --lib .lib --replay SEED:BATCH:CALL
#
# Every call gets arguments of every storage type and many shapes and
# values, and the walk's calls of "sample" and "runif" meet user-defined
# functions in the global environment that misbehave. Each call must end
# in a value or an R condition (a crash or a hang of a child is a
# failure), must leave the caller's objects as they were, must store the
# generator state, and must satisfy the checks in `check_call`. Calls run
# in batches, one child process per batch; a child that dies is restarted
# after the call that killed it, so one fault hides no other. The driver
# prints how many calls it made and how many failed, and exits non-zero
# on any failure.
#
#   --gctorture  every call runs under gctorture(TRUE);
#   --valgrind   the children run under valgrind, and an error it reports
#                fails the batch;
#   --against    every call is made a second time with the package from
#                another library (built against another Rcpp, say), and
#                both must end the same way: the same value, or the same
#                condition class and message, and the same warnings;
#   --verbose    also prints how often each error message was raised;
#   --replay     regenerates one call, prints it and runs it here.

`%||%` <- function(a, b) if (is.null(a)) b else a

parse_options <- function(args) {
  opts <- list(lib = ".lib", calls = 5000L, seed = 1L, batch = 200L, jobs = NA_integer_,
               timeout = 300, gctorture = FALSE, valgrind = FALSE, verbose = FALSE,
               against = NULL, replay = NULL,
               # set by the parent for its children
               child = FALSE, warmup = FALSE, cache = NULL, batch_id = NA_integer_,
               from = 1L, to = NA_integer_, out = NULL, progress = NULL)
  flags <- c("gctorture", "valgrind", "verbose", "child", "warmup")
  i <- 1L
  while (i <= length(args)) {
    key <- sub("^--", "", args[[i]])
    if (!key %in% names(opts)) stop("fuzz: unknown option ", args[[i]])
    if (key %in% flags) {
      opts[[key]] <- TRUE
    } else {
      if (i == length(args)) stop("fuzz: ", args[[i]], " needs a value")
      i <- i + 1L
      value <- args[[i]]
      opts[[key]] <- if (is.numeric(opts[[key]])) as.numeric(value) else value
    }
    i <- i + 1L
  }
  if (is.na(opts$jobs)) {
    cores <- tryCatch(length(parallel::mcaffinity()), error = function(e) 0L)
    if (cores < 1L) cores <- parallel::detectCores()
    opts$jobs <- max(1L, min(8L, cores))
  }
  opts
}

# ---------------------------------------------------------------------------
# Argument generators. All randomness here comes from base:: and stats::
# functions called by their full names, since the user-defined "sample"
# and "runif" of a call live in the global environment.

pick <- function(x, prob = NULL) x[[base::sample.int(length(x), 1L, prob = prob)]]
chance <- function(p) stats::runif(1) < p

dbl_specials <- c(0, -0, 1, 2, -1, -2.5, 0.5, 1e-300, 5e-324, 1e300, -1e300,
                  .Machine$double.xmax, 2^31, -2^31, 2^53, NA, NaN, Inf, -Inf)
int_specials <- c(0L, 1L, -1L, -3L, NA, .Machine$integer.max,
                  -.Machine$integer.max, 1073741824L, 255L, 256L, 1024L, 16383L, 16384L)

# Values of one storage type: mostly small counts, with a share of
# special values that changes from vector to vector.
gen_values <- function(type, len, counts = 3, shares = c(0, 0, 0.1, 0.5, 1)) {
  share <- pick(shares)
  special <- stats::runif(len) < share
  switch(type,
    logical = base::sample(c(TRUE, FALSE, NA), len, TRUE, prob = c(4, 4, 1)),
    integer = {
      v <- as.integer(stats::rpois(len, counts))
      v[special] <- base::sample(int_specials, sum(special), TRUE)
      v
    },
    double = {
      v <- if (chance(0.2)) stats::runif(len, 0, 2 * counts) else stats::rpois(len, counts) + 0
      v[special] <- base::sample(dbl_specials, sum(special), TRUE)
      v
    },
    complex = complex(real = gen_values("double", len, counts),
                      imaginary = if (chance(0.7)) numeric(len) else
                        base::sample(c(0, 1, -2.5, NA, Inf), len, TRUE)),
    raw = as.raw(base::sample(c(0:5, 255), len, TRUE)),
    character = base::sample(c("1", "2.5", "a", "", NA), len, TRUE))
}

storage_types <- c("logical", "integer", "double", "complex", "raw", "character")

# Objects that are not vectors of the five accepted storage types.
gen_other <- function() {
  pick(list(NULL, list(1, 2), list(), function(x) x, new.env(), quote(cells),
            quote(f(x, 1)), expression(1 + 2), as.pairlist(list(a = 1)),
            data.frame(a = 1:2, b = 3:4), sum, "3", c("1", "2"),
            matrix(c("1", "2"), 1), factor(c("a", "b", "a")), methods::getClass("numeric"),
            methods::new("externalptr"), compiler::cmpfun(function(x) x),
            asS4(matrix(c(1, 2, 3, 4), 2)), 3 + NaN * 1i))
}

# Three-entry or one-entry "dim", dimnames, names and other attributes.
shape <- function(v, nrow, ncol, dims) {
  len <- length(v)
  if (dims == 2L) {
    dim(v) <- c(nrow, ncol)
    if (chance(0.2)) {
      dimnames(v) <- list(if (nrow > 0 && chance(0.7)) paste0("r", seq_len(nrow)),
                          if (ncol > 0 && chance(0.7)) paste0("t", seq_len(ncol)))
    }
  } else if (dims == 1L) {
    dim(v) <- len
    if (len > 0 && chance(0.3)) dimnames(v) <- list(paste0("c", seq_len(len)))
  } else if (dims == 3L) {
    dim(v) <- c(nrow, ncol, 1L)
  } else if (len > 0 && chance(0.2)) {
    names(v) <- paste0("n", seq_len(len))
  }
  if (chance(0.05)) class(v) <- "fuzzClass"
  if (chance(0.05)) attr(v, "note") <- "kept"
  v
}

pick_dims <- function() pick(c(2L, 0L, 1L, 3L), prob = c(88, 5, 4, 3))

# A table matrix: mostly double, sometimes another accepted type, now and
# then something that is not a vector of numbers at all. Some matrices are
# large enough that R allocates them outside its small-vector pages, where
# a read past the end is seen by the sanitizers.
gen_tables <- function() {
  if (chance(0.05)) return(list(value = gen_other(), nrow = NA_integer_))
  if (chance(0.2)) return(gen_wide_tables())
  nrow <- pick(c(0L, 1L, 2L, 3L, 4L, 5L, 9L, 20L, 40L), prob = c(4, 8, 12, 12, 10, 8, 8, 5, 3))
  ncol <- pick(c(0L, 1L, 2L, 3L, 7L, 30L), prob = c(4, 14, 12, 10, 8, 3))
  type <- pick(storage_types, prob = c(4, 16, 70, 4, 3, 3))
  dims <- pick_dims()
  v <- shape(gen_values(type, nrow * ncol), nrow, ncol, dims)
  list(value = v, nrow = nrow)
}

# Many tables of few cells: the statistics look the terms of whole counts
# up in a table formed per call, which pays only for a matrix of at least
# 32 cells per cell position, and switch to the direct path for a run of
# columns where most cells are not whole counts. Runs of columns take
# small counts, counts up to and past the lookup table's bounds (256 per
# cell position, 1024 shared), fractions and special values in turn.
gen_wide_tables <- function() {
  nrow <- pick(c(1L, 2L, 3L, 4L, 5L, 8L))
  ncol <- pick(c(32L, 33L, 40L, 64L, 100L, 257L, 1030L), prob = c(10, 10, 10, 10, 10, 6, 4))
  cuts <- sort(base::sample(seq_len(ncol), pick(0:3)))
  runs <- diff(c(0L, cuts[cuts < ncol], ncol))
  v <- unlist(lapply(runs, function(width) {
    len <- width * nrow
    switch(pick(c("small", "mid", "large", "fraction", "special")),
           small = stats::rpois(len, 3) + 0,
           mid = base::sample(0:300, len, TRUE) + 0,
           large = base::sample(c(0:1100, 16383:16385), len, TRUE) + 0,
           fraction = stats::runif(len, 0, 6),
           special = base::sample(c(dbl_specials, 0:5), len, TRUE))
  }))
  if (chance(0.2)) v <- suppressWarnings(as.integer(v))
  if (chance(0.1)) v[v == 0] <- -0
  dim(v) <- c(nrow, ncol)
  list(value = v, nrow = nrow)
}

gen_expected <- function(nrow) {
  if (chance(0.04)) return(gen_other())
  if (is.na(nrow)) nrow <- pick(0:5)
  len <- pick(list(nrow, nrow + pick(1:3), max(nrow - 1L, 0L), 0L, pick(0:30)),
              prob = c(60, 12, 12, 4, 12))
  v <- stats::runif(len, 0.05, 8)
  special <- stats::runif(len) < pick(c(0, 0.1, 0.4))
  v[special] <- base::sample(c(0, -0, -1, NA, NaN, Inf, -Inf, 1e-300, 1e300, 5e-324),
                             sum(special), TRUE)
  type <- pick(c("double", "integer", "logical", "complex", "raw"), prob = c(85, 7, 3, 3, 2))
  v <- switch(type, double = v, integer = suppressWarnings(as.integer(round(v))),
              logical = v > 1, complex = v + pick(c(0, 0, 1)) * 1i,
              raw = as.raw(pmin(pmax(round(ifelse(is.finite(v), v, 0)), 0), 255)))
  if (chance(0.05)) dim(v) <- c(length(v), 1L)
  if (len > 0 && chance(0.05)) names(v) <- paste0("e", seq_len(len))
  v
}

gen_lambda <- function() {
  if (chance(0.85)) {
    return(pick(list(1, 0, -1, 2 / 3, -0.5, 2, 3, -2, 0.5, NA_real_, NaN, Inf, -Inf,
                     1e300, -1e300, 1e-300, -1e-300, stats::runif(1, -3, 3))))
  }
  pick(list(1L, NA_integer_, TRUE, NA, 1 + 0i, 0.5 + 1i, as.raw(2), "1", numeric(),
            c(1, 2), NULL, list(1), function() 1, matrix(1), c(a = 2)))
}

# The walk's scalars: mostly small counts; sometimes values outside what
# a walk can take, or products beyond 32 bits.
gen_count <- function() {
  if (chance(0.8)) return(pick(c(0L, 1L, 2L, 3L, 5L, 10L, 25L), prob = c(8, 20, 20, 15, 12, 10, 5)))
  pick(list(-1L, -5L, NA_integer_, .Machine$integer.max, 65536L, 46341L, 1e9, 2.9, 1e10, -2^31,
            NaN, Inf, "3", NULL, c(1L, 2L), integer(), TRUE, 3 + 0i, 3 + 1i, as.raw(2), list(1L),
            matrix(2L), c(n = 2)))
}

as_int_or_na <- function(x) {
  if (!typeof(x) %in% c("logical", "integer", "double", "complex", "raw") || length(x) != 1L) {
    return(NA_integer_)
  }
  suppressWarnings(as.integer(x))
}

# Keeps every walk small enough to run in well under a second: a product
# that is large but still fits in 32 bits is shrunk; one beyond 32 bits
# is kept, since the walk must refuse it before allocating or drawing.
bound_walk <- function(n, iter, thin) {
  ni <- as_int_or_na(iter)
  nt <- as_int_or_na(thin)
  if (!is.na(ni) && !is.na(nt)) {
    total <- as.numeric(ni) * nt
    if (abs(total) > 2e4 && abs(total) < 2^31) thin <- pick(c(0L, 1L, 2L))
  }
  ni <- as_int_or_na(iter)
  if (!is.na(ni) && as.numeric(ni) * n > 2e5 && as.numeric(ni) * n < 2^31) iter <- pick(c(1L, 3L))
  list(iter = iter, thin = thin)
}

gen_walk <- function() {
  n <- pick(c(0L, 1L, 2L, 3L, 4L, 6L, 40L), prob = c(5, 15, 25, 20, 15, 15, 5))
  cur_type <- pick(c("integer", "double", "logical", "complex", "raw", "other"),
                   prob = c(75, 12, 3, 3, 3, 4))
  current <- if (cur_type == "other") gen_other() else {
    v <- gen_values(cur_type, n, 2, shares = c(0, 0, 0, 0, 0.1, 0.5))
    if (chance(0.05)) dim(v) <- c(n, 1L)
    v
  }
  if (chance(0.02)) current <- pick(list(NULL, list(1L), "1"))
  rows <- pick(list(n, n + 1L, max(n - 1L, 0L), 0L), prob = c(80, 8, 8, 4))
  m <- pick(c(0L, 1L, 2L, 3L, 5L, 12L), prob = c(6, 20, 25, 20, 20, 9))
  mv_type <- pick(c("integer", "double", "logical", "complex", "raw", "character"),
                  prob = c(80, 10, 3, 3, 2, 2))
  cells <- rows * m
  mv <- base::sample(-2:2, cells, TRUE)
  special <- stats::runif(cells) < pick(c(0, 0, 0, 0.1, 0.3))
  mv[special] <- base::sample(int_specials, sum(special), TRUE)
  mv <- switch(mv_type, integer = mv, double = mv + pick(c(0, 0, 0.5)), logical = mv > 0,
               complex = mv + 0i, raw = as.raw(abs(ifelse(is.na(mv), 0L, mv)) %% 256L),
               character = as.character(mv))
  moves <- if (chance(0.03)) gen_other() else shape(mv, rows, m, pick_dims())
  sizes <- bound_walk(n, gen_count(), gen_count())
  list(current = current, moves = moves, iter = sizes$iter, thin = sizes$thin)
}

# ---------------------------------------------------------------------------
# User-defined "sample" and "runif". Each is a function of what the walk
# passes (size and population as integers); none keeps state between
# calls except the depth counter of the re-entering ones.

valid_sample <- function(x, size, replace) base::sample(x, size, replace)

sample_specs <- list(
  wrapper = function(x, size, replace) base::sample(x, size, replace),
  as_double = function(x, size, replace) as.double(valid_sample(x, size, replace)),
  fractional = function(x, size, replace) valid_sample(x, size, replace) + 0.75,
  as_logical = function(x, size, replace) rep(TRUE, size),
  as_complex = function(x, size, replace) valid_sample(x, size, replace) + 0i,
  imaginary = function(x, size, replace) valid_sample(x, size, replace) + 1i,
  as_raw = function(x, size, replace) as.raw(rep(1L, size)),
  as_character = function(x, size, replace) as.character(valid_sample(x, size, replace)),
  as_list = function(x, size, replace) as.list(valid_sample(x, size, replace)),
  null = function(x, size, replace) NULL,
  closure = function(x, size, replace) function() 1L,
  environment = function(x, size, replace) globalenv(),
  short = function(x, size, replace) valid_sample(x, size, replace)[-1],
  long = function(x, size, replace) c(valid_sample(x, size, replace), 1L, 1L),
  empty = function(x, size, replace) integer(),
  zero = function(x, size, replace) rep(0L, size),
  above = function(x, size, replace) rep(x + 1L, size),
  negative = function(x, size, replace) rep(-1L, size),
  na = function(x, size, replace) rep(NA_integer_, size),
  int_max = function(x, size, replace) rep(.Machine$integer.max, size),
  mixed_range = function(x, size, replace)
    rep_len(c(1L, 0L, x + 1L, NA, -5L, .Machine$integer.max), size),
  huge_double = function(x, size, replace) rep(1e10, size),
  with_attributes = function(x, size, replace)
    structure(valid_sample(x, size, replace), dim = c(1L, size), class = "fuzzClass"),
  error = function(x, size, replace) stop("sample refused"),
  classed_error = function(x, size, replace)
    stop(structure(class = c("fuzzError", "error", "condition"),
                   list(message = "classed failure", call = NULL))),
  warnings = function(x, size, replace) {
    warning("first warning")
    warning("second warning")
    valid_sample(x, size, replace)
  },
  warn_then_error = function(x, size, replace) {
    warning("about to fail")
    stop("failed after a warning")
  },
  message = function(x, size, replace) {
    message("a message")
    valid_sample(x, size, replace)
  },
  interrupt = function(x, size, replace) {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
    valid_sample(x, size, replace)
  },
  abort = function(x, size, replace) invokeRestart("abort"),
  return_outside = function(x, size, replace)
    eval(quote(return("escaped")), get(".fuzz_outer", globalenv())),
  gc = function(x, size, replace) {
    gc()
    valid_sample(x, size, replace)
  },
  reenter_stat = function(x, size, replace) {
    quorvex:::.x2s(matrix(c(1, 5, 3), 3), c(2, 1, 2))
    valid_sample(x, size, replace)
  },
  reenter_fail = function(x, size, replace) {
    try(quorvex:::.x2s(1, 1), silent = TRUE)
    valid_sample(x, size, replace)
  },
  reenter_error = function(x, size, replace) quorvex:::.x2s(1, 1),
  reenter_walk = function(x, size, replace) {
    depth <- get0(".fuzz_depth", globalenv(), ifnotfound = 0L)
    if (depth < 3L) {
      assign(".fuzz_depth", depth + 1L, globalenv())
      on.exit(assign(".fuzz_depth", depth, globalenv()))
      quorvex:::.metropolis(c(1L, 1L), matrix(c(1L, -1L, -1L, 1L), 2), 2L, 2L)
    }
    valid_sample(x, size, replace)
  },
  recurse = function(x, size, replace)
    quorvex:::.metropolis(c(1L, 1L), matrix(c(1L, -1L), 2), 1L, 1L),
  remove_seed = function(x, size, replace) {
    rm(".Random.seed", envir = globalenv())
    valid_sample(x, size, replace)
  },
  reseed = function(x, size, replace) {
    set.seed(7)
    valid_sample(x, size, replace)
  },
  other_kind = function(x, size, replace) {
    RNGkind("Wichmann-Hill")
    valid_sample(x, size, replace)
  },
  no_arguments = function() 1L,
  dots = function(...) base::sample(..1, ..2, ..3),
  not_a_function = 5
)

runif_specs <- list(
  wrapper = function(n) stats::runif(n),
  as_integer = function(n) rep(0L, n),
  as_character = function(n) as.character(stats::runif(n)),
  as_list = function(n) as.list(stats::runif(n)),
  null = function(n) NULL,
  short = function(n) stats::runif(n)[-1],
  long = function(n) c(stats::runif(n), 0.5),
  empty = function(n) numeric(),
  negative = function(n) rep(-1, n),
  above_one = function(n) rep(2, n),
  zero = function(n) rep(0, n),
  one = function(n) rep(1, n),
  nan = function(n) rep(NaN, n),
  na = function(n) rep(NA_real_, n),
  infinite = function(n) rep(c(Inf, -Inf), length.out = n),
  imaginary = function(n) stats::runif(n) + 1i,
  error = function(n) stop("runif refused"),
  warnings = function(n) {
    warning("uniform warning")
    stats::runif(n)
  },
  interrupt = function(n) {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
    stats::runif(n)
  },
  gc = function(n) {
    gc()
    stats::runif(n)
  },
  reenter_stat = function(n) {
    quorvex:::.x2s(diag(2), c(1, 1))
    stats::runif(n)
  },
  no_arguments = function() 0.5
)

# Definitions whose outcome may differ between two runs under the same seed.
# A C stack overflow's message holds the stack depth it was found at.
unrepeatable <- c("remove_seed", "interrupt", "abort", "recurse")
# Definitions that may legitimately end a call as an interrupt: a jump to the
# top level inside a host function call comes back as one. Endless
# recursion through the walk ends in R's C stack error; when the stack is
# too deep even for R's error handlers, R jumps to the top level instead.
interrupting <- c("interrupt", "abort", "recurse")

# Definitions in the global environment of the R functions that the
# frame's failure path and the walk's host calls use by name.
host_specs <- list(
  stop_returns = list(stop = function(...) "returned"),
  stop_own_error = list(stop = function(...) base::stop("the user's own stop")),
  sys_calls_null = list(sys.calls = function() NULL),
  sys_calls_junk = list(sys.calls = function() 1:3),
  sys_calls_error = list(sys.calls = function() base::stop("no calls here")),
  message_number = list(conditionMessage = function(c) 42),
  message_empty = list(conditionMessage = function(c) character()),
  message_null = list(conditionMessage = function(c) NULL),
  message_error = list(conditionMessage = function(c) base::stop("no message here"))
)
# With these the frame's refusals end in the user's own error instead.
host_replacing_errors <- c("stop_own_error", "sys_calls_error")

gen_host <- function() if (chance(0.08)) pick(names(host_specs))

gen_user_functions <- function(entry) {
  none <- list(sample = NULL, runif = NULL)
  if (entry != "metropolis") {
    # The statistics call no host function: one that fails must not matter.
    if (chance(0.1)) return(list(sample = "error", runif = "error"))
    return(none)
  }
  u <- stats::runif(1)
  if (u < 0.35) return(none)
  if (u < 0.45) return(list(sample = "record", runif = "record"))
  s <- pick(names(sample_specs))
  r <- pick(names(runif_specs))
  if (u < 0.75) return(list(sample = s, runif = NULL))
  if (u < 0.90) return(list(sample = NULL, runif = r))
  list(sample = s, runif = r)
}

recorder <- function(name) {
  force(name)
  function(...) {
    args <- list(...)
    assign(".fuzz_record", c(get0(".fuzz_record", globalenv(), ifnotfound = list()),
                             list(c(list(name), args))), globalenv())
    if (name == "sample") base::sample(..1, ..2, ..3) else stats::runif(..1)
  }
}

install_user_functions <- function(chosen) {
  for (name in c("sample", "runif")) {
    key <- chosen[[name]]
    if (is.null(key)) next
    fn <- if (key == "record") recorder(name) else
      (if (name == "sample") sample_specs else runif_specs)[[key]]
    assign(name, fn, globalenv())
  }
}

clear_globals <- function() {
  g <- globalenv()
  for (name in c("sample", "runif", ".fuzz_record", ".fuzz_depth", ".fuzz_outer")) {
    if (exists(name, g, inherits = FALSE)) rm(list = name, envir = g)
  }
  options(warn = 0)
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
}

# ---------------------------------------------------------------------------
# Cases.

entries <- list(
  x2s = list(fun = ".x2s", targets = c("nmat", "nvec")),
  g2s = list(fun = ".g2s", targets = c("nmat", "nvec")),
  nms = list(fun = ".nms", targets = c("nmat", "nvec")),
  crs = list(fun = ".crs", targets = c("nmat", "nvec", "dbl")),
  uprobs = list(fun = ".uprobs", targets = "nmat"),
  metropolis = list(fun = ".metropolis", targets = c("ivec", "imat", "int", "int"))
)

entry_of <- function(index) names(entries)[[(index - 1L) %% length(entries) + 1L]]

case_seed <- function(seed, batch, index) {
  as.integer((as.numeric(seed) * 1000003 + batch * 7919 + index) %% 2147483647)
}

gen_case <- function(seed, batch, index) {
  set.seed(case_seed(seed, batch, index), kind = "Mersenne-Twister")
  entry <- entry_of(index)
  args <- if (entry == "metropolis") gen_walk() else {
    tables <- gen_tables()
    a <- list(tables = tables$value)
    # Assigned through `[` so that a NULL argument stays in the list.
    if (entry != "uprobs") a["expected"] <- list(gen_expected(tables$nrow))
    if (entry == "crs") a["lambda"] <- list(gen_lambda())
    a
  }
  list(id = sprintf("%d:%d:%d", seed, batch, index), entry = entry, args = args,
       user = gen_user_functions(entry), host = gen_host(),
       # No generator state, a seed, a state R refuses or warns about, or
       # a state whose binding is locked, so that storing it fails.
       seeding = pick(c("fresh", "seeded", "corrupt", "locked"), prob = c(45, 45, 5, 5)),
       bad_seed = pick(list("junk", integer(), c(10403L, 5L), NA_integer_, 99999L, 1.5,
                            c(10403L, 624L, rep(1L, 624)))),
       call_seed = base::sample.int(1e6, 1L),
       # Warnings are recorded and muffled, turned into errors by
       # options(warn = 2), or end the call through tryCatch().
       warnings = pick(c("muffle", "error", "exit"), prob = c(90, 5, 5)))
}

# ---------------------------------------------------------------------------
# Calling and checking.

ok_storage <- function(x) typeof(x) %in% c("logical", "integer", "double", "complex", "raw")

not_compatible <- c("Rcpp::not_compatible", "not compatible with requested type")

# What the frame's conversion of `x` to `target` refuses with before it
# coerces (`before`) or after (the matrix test), or NULL.
refusal_of <- function(target, x, before) {
  scalar <- target %in% c("dbl", "int")
  if (before) {
    if (scalar && length(x) != 1L) return(c("Rcpp::not_compatible", "expecting a single value"))
    if (!ok_storage(x)) return(not_compatible)
  } else if (target %in% c("nmat", "imat") && length(dim(x)) != 2L) {
    return(c("Rcpp::not_a_matrix", "not a matrix"))
  }
  NULL
}

coercion_warns <- function(target, x) {
  if (!ok_storage(x) || (target %in% c("dbl", "int") && length(x) != 1L)) return(FALSE)
  mode <- if (target %in% c("nmat", "nvec", "dbl")) "double" else "integer"
  warned <- FALSE
  withCallingHandlers(as.vector(x, mode), warning = function(w) {
    warned <<- TRUE
    invokeRestart("muffleWarning")
  })
  warned
}

# The refusal the conversions must end in (a class and a message), NULL
# when every argument converts, NA when a coercion warning turned into an
# error may come first.
predicted_refusal <- function(case) {
  targets <- entries[[case$entry]]$targets
  for (k in rev(seq_along(targets))) {
    r <- refusal_of(targets[[k]], case$args[[k]], before = TRUE)
    if (!is.null(r)) return(r)
    if (case$warnings != "muffle" && coercion_warns(targets[[k]], case$args[[k]])) return(NA)
    r <- refusal_of(targets[[k]], case$args[[k]], before = FALSE)
    if (!is.null(r)) return(r)
  }
  NULL
}

# A copy that shares no memory with the original.
snapshot <- function(x) unserialize(serialize(x, NULL))
comparable <- function(x) {
  typeof(x) %in% c("logical", "integer", "double", "complex", "raw", "character", "list",
                   "NULL", "symbol", "language", "pairlist", "expression")
}

invoke <- function(case, torture) {
  fun <- case$entry_fun
  warnings <- character()
  call_it <- function() {
    if (torture) {
      gctorture(TRUE)
      on.exit(gctorture(FALSE))
    }
    do.call(fun, case$args, quote = TRUE)
  }
  outer <- function() {
    assign(".fuzz_outer", environment(), globalenv())
    if (case$warnings != "muffle") {
      call_it()
    } else {
      withCallingHandlers(call_it(), warning = function(w) {
        warnings <<- c(warnings, base::conditionMessage(w))
        invokeRestart("muffleWarning")
      }, message = function(m) invokeRestart("muffleMessage"))
    }
  }
  if (case$warnings == "error") options(warn = 2)
  host <- host_specs[[case$host %||% ""]]
  if (length(host)) list2env(host, globalenv())
  result <- if (case$warnings == "exit") {
    tryCatch(outer(), error = function(e) e, interrupt = function(i) i, warning = function(w) w)
  } else {
    tryCatch(outer(), error = function(e) e, interrupt = function(i) i)
  }
  if (length(host)) rm(list = names(host), envir = globalenv())
  options(warn = 0)
  kind <- if (inherits(result, "interrupt")) "interrupt" else
    if (inherits(result, "error")) "error" else
      if (inherits(result, "warning")) "warning" else "value"
  list(kind = kind, value = result, warnings = warnings)
}

signature <- function(out) {
  v <- switch(out$kind, value = out$value, interrupt = "interrupt",
              list(class(out$value), base::conditionMessage(out$value)))
  list(out$kind, v, out$warnings)
}

describe <- function(out) {
  switch(out$kind, interrupt = "an interrupt",
         error = , warning = sprintf("%s <%s> \"%s\"", out$kind,
                                     paste(class(out$value), collapse = ", "),
                                     base::conditionMessage(out$value)),
         value = paste("value", paste(utils::capture.output(utils::str(out$value)),
                                      collapse = " ")))
}

check_error <- function(e) {
  problems <- character()
  msg <- tryCatch(base::conditionMessage(e), error = function(err) NULL)
  if (!is.character(msg) || length(msg) != 1L || is.na(msg)) {
    problems <- c(problems, "the error has no single message")
  } else if (msg == "c++ exception (unknown reason)") {
    problems <- c(problems, "an exception of unknown type left a worker")
  }
  if (inherits(e, "C++Error")) {
    cls <- class(e)
    if (length(cls) != 4L || !identical(cls[2:4], c("C++Error", "error", "condition"))) {
      problems <- c(problems, paste("malformed C++ condition class:", paste(cls, collapse = ", ")))
    }
    if (!identical(names(e), c("message", "call", "cppstack"))) {
      problems <- c(problems, "a C++ condition without message, call and cppstack")
    }
  }
  problems
}

walk_sizes <- function(args) {
  moves <- args$moves
  list(n = length(args$current), m = if (length(dim(moves)) == 2L) dim(moves)[[2]] else NA,
       iter = as_int_or_na(args$iter), thin = as_int_or_na(args$thin))
}

check_statistic_value <- function(case, v) {
  tables <- case$args$tables
  want <- dim(tables)[[2]]
  if (!is.double(v) || !is.null(attributes(v)) || length(v) != want) {
    return(sprintf("a statistic returned something other than %d plain doubles", want))
  }
  ref <- reference_for(case)
  # Which of NA and NaN comes out of a column holding both is open, as in
  # R's own arithmetic: a missing value only has to be missing.
  same <- function(a, b) identical(is.na(a), is.na(b)) && identical(a[!is.na(a)], b[!is.na(b)])
  if (!is.null(ref) && !same(v, ref)) {
    return(sprintf("the value differs from the plain R reference (%s against %s)",
                   paste(format(v), collapse = " "), paste(format(ref), collapse = " ")))
  }
  character()
}

check_walk_value <- function(case, v) {
  s <- walk_sizes(case$args)
  if (!is.list(v) || !identical(attributes(v), list(names = c("steps", "acceptProb")))) {
    return("the walk returned something other than a list of steps and acceptProb")
  }
  if (is.na(s$iter) || is.na(s$thin) || as.numeric(s$iter) * s$thin > .Machine$integer.max) {
    return("the walk returned a value although iter * thin is not a 32-bit count")
  }
  steps <- v$steps
  p <- v$acceptProb
  problems <- character()
  if (!is.integer(steps) || !identical(attributes(steps), list(dim = c(s$n, s$iter)))) {
    problems <- c(problems, sprintf("steps is not a plain %d x %d integer matrix", s$n, s$iter))
  }
  # A running sum of N quotients alpha / N may round to a little above 1.
  slack <- max(1, s$iter * s$thin) * .Machine$double.eps
  if (!is.double(p) || length(p) != 1L || !is.null(attributes(p)) ||
      (!is.nan(p) && !(p >= 0 && p <= 1 + slack))) {
    problems <- c(problems, "acceptProb is not one mean probability")
  }
  cur <- if (ok_storage(case$args$current)) suppressWarnings(as.integer(case$args$current))
  if (length(problems) == 0L && length(cur) && !anyNA(cur) && all(cur >= 0) &&
      (anyNA(steps) || any(steps < 0))) {
    problems <- c(problems, "the walk stored a table with a negative or missing cell")
  }
  problems
}

# The walk against the suite's plain R walk, from the same seed; only for
# small walks, since the reference runs at R speed.
check_walk_reference <- function(case, v) {
  s <- walk_sizes(case$args)
  if (!exists("metropolis_ref", globalenv(), mode = "function") ||
      as.numeric(s$iter) * max(s$thin, 1) * max(s$n, 1) > 4000) {
    return(character())
  }
  current <- suppressWarnings(as.vector(case$args$current, "integer"))
  moves <- case$args$moves
  moves <- matrix(suppressWarnings(as.vector(moves, "integer")), nrow(moves), ncol(moves))
  set.seed(case$call_seed)
  ref <- get("metropolis_ref", globalenv())(current, moves, s$iter, s$thin)
  if (!identical(v, ref)) {
    return(paste("the walk differs from the plain R walk:", describe(list(kind = "value", value = ref))))
  }
  character()
}

# Host functions must be called once each, "sample" first, with the
# population, the size and 1, all as integers.
check_record <- function(case, out, refusal) {
  rec <- get0(".fuzz_record", globalenv(), ifnotfound = list())
  if (!is.null(refusal) && !identical(refusal, NA) && length(rec) > 0L) {
    return("a host function was called although an argument was refused")
  }
  if (out$kind != "value") return(character())
  s <- walk_sizes(case$args)
  total <- s$iter * s$thin
  want <- list(list("sample", s$m, total, 1L), list("runif", total))
  if (!identical(rec, want)) {
    got <- vapply(rec, function(r) paste0(r[[1]], "(", paste(vapply(r[-1], function(a)
      paste(typeof(a), format(a)), ""), collapse = ", "), ")"), "")
    return(paste("host functions called as", paste(got, collapse = "; ")))
  }
  character()
}

check_call <- function(case, torture = FALSE) {
  case$entry_fun <- get(entries[[case$entry]]$fun, envir = asNamespace("quorvex"))
  saved <- lapply(case$args, snapshot)
  user <- unlist(case$user)
  is_walk <- case$entry == "metropolis"
  problems <- character()
  # R's own errors and warnings about the generator state come first.
  refusal <- if (case$seeding %in% c("corrupt", "locked")) NA else predicted_refusal(case)

  g <- globalenv()
  clear_globals()
  on.exit({
    if (exists(".Random.seed", g, inherits = FALSE)) {
      unlockBinding(".Random.seed", g)
      if (case$seeding == "corrupt") rm(".Random.seed", envir = g)
    }
    clear_globals()
  })
  install_user_functions(case$user)
  if (case$seeding == "fresh") {
    if (exists(".Random.seed", g)) rm(".Random.seed", envir = g)
  } else if (case$seeding == "corrupt") {
    assign(".Random.seed", case$bad_seed, envir = g)
  } else {
    set.seed(case$call_seed)
    if (case$seeding == "locked") lockBinding(".Random.seed", g)
  }
  before <- get0(".Random.seed", g)
  out <- invoke(case, torture)
  after <- get0(".Random.seed", g)

  if (is.null(after)) problems <- c(problems, "the generator state was not stored")
  # (A locked binding can still be removed, and then stored anew.)
  if (case$seeding == "locked" && out$kind != "error" && !"remove_seed" %in% user) {
    problems <- c(problems, paste("storing the state into a locked binding did not fail:",
                                  describe(out)))
  }
  if (out$kind == "interrupt" && !any(user %in% interrupting)) {
    problems <- c(problems, "an unexpected interrupt")
  }
  if (out$kind == "error") problems <- c(problems, check_error(out$value))
  if (is.character(refusal) && isTRUE(case$host %in% host_replacing_errors)) {
    if (out$kind != "error") {
      problems <- c(problems, paste("a refused call did not fail:", describe(out)))
    }
  } else if (is.character(refusal)) {
    if (out$kind != "error" ||
        !identical(class(out$value), c(refusal[[1]], "C++Error", "error", "condition")) ||
        !identical(base::conditionMessage(out$value), refusal[[2]])) {
      problems <- c(problems, sprintf("expected the refusal <%s> \"%s\", got %s",
                                      refusal[[1]], refusal[[2]], describe(out)))
    }
  } else if (is.null(refusal) && out$kind == "error" && (!is_walk || length(user) == 0L) &&
             class(out$value)[[1]] %in% c("Rcpp::not_compatible", "Rcpp::not_a_matrix")) {
    problems <- c(problems, paste("a conversion refused acceptable arguments:", describe(out)))
  }
  if (!is_walk && out$kind == "error" && inherits(out$value, "Rcpp::eval_error")) {
    problems <- c(problems, "a statistic called a host function")
  }
  if (out$kind == "value") {
    problems <- c(problems, if (is_walk) check_walk_value(case, out$value) else
      check_statistic_value(case, out$value))
  }
  if (is_walk && identical(user, c(sample = "record", runif = "record"))) {
    problems <- c(problems, check_record(case, out, refusal))
  }

  if (case$seeding == "seeded") {
    if (!is_walk && !identical(before, after)) {
      problems <- c(problems, "a statistic changed the generator state")
    }
    if (is_walk && out$kind == "value" && length(user) == 0L) {
      s <- walk_sizes(case$args)
      set.seed(case$call_seed)
      base::sample(s$m, s$iter * s$thin, TRUE)
      stats::runif(s$iter * s$thin)
      if (!identical(.Random.seed, after)) {
        problems <- c(problems, "the generator did not advance by one sample and one runif")
      }
      problems <- c(problems, check_walk_reference(case, out$value))
    }
    if (!any(user %in% unrepeatable)) {
      if (exists(".fuzz_record", globalenv())) rm(".fuzz_record", envir = globalenv())
      set.seed(case$call_seed, kind = "Mersenne-Twister")
      again <- invoke(case, torture)
      if (!identical(signature(again), signature(out)) ||
          !identical(get0(".Random.seed", globalenv()), after)) {
        problems <- c(problems, sprintf("not repeatable under one seed: %s, then %s",
                                        describe(out), describe(again)))
      }
    }
  }

  for (k in seq_along(saved)) {
    if (comparable(saved[[k]]) && !identical(case$args[[k]], saved[[k]])) {
      problems <- c(problems, sprintf("argument '%s' was changed", names(case$args)[[k]]))
    }
  }
  repeatable <- (!is_walk || case$seeding == "seeded") && !any(user %in% unrepeatable)
  list(kind = out$kind, problems = problems, user = c(user, host = case$host),
       message = if (out$kind == "error") substr(gsub("[0-9]+", "#", base::conditionMessage(out$value)), 1L, 90L),
       signature = if (repeatable) signature(out))
}

# Plain R references, from the test suite's helper, for the statistics
# that it has one for.
references <- list(x2s = "x2s_ref", g2s = "g2s_ref", nms = "nms_ref", crs = "crs_ref",
                   uprobs = "uprobs_ref")

reference_for <- function(case) {
  name <- references[[case$entry]]
  if (is.null(name) || !exists(name, globalenv(), mode = "function")) return(NULL)
  a <- case$args
  if (any(vapply(a, function(x) is.complex(x) || is.raw(x), TRUE))) return(NULL)
  tables <- a$tables
  storage.mode(tables) <- "double"
  args <- list(tables)
  if (!is.null(a$expected)) args$e <- as.double(a$expected)
  if (!is.null(a$lambda)) args$lambda <- as.double(a$lambda)
  tryCatch(do.call(get(name, globalenv()), unname(args)), error = function(e) NULL)
}

# ---------------------------------------------------------------------------
# The child: runs calls `from` to `to` of one batch and saves a summary.

# Loads the package from `lib` and the test suite's references. Some
# references compile a few C library calls on first use; they are built
# once per library under the parent's temporary directory (the warm-up
# child does it) and every child loads that build.
load_package <- function(opts) {
  .libPaths(c(normalizePath(opts$lib), .libPaths()))
  suppressPackageStartupMessages(library(quorvex))
  helper <- file.path("tests", "testthat", "helper-reference.R")
  if (!file.exists(helper)) return(invisible())
  sys.source(helper, envir = globalenv())
  if (!is.null(opts$cache) && exists("clib", globalenv(), mode = "function")) {
    cache <- opts$cache
    assign("tempdir", function(...) cache, envir = environment(get("clib", globalenv())))
  }
}

run_child <- function(opts) {
  load_package(opts)
  if (opts$warmup) {
    if (exists("clib", globalenv(), mode = "function")) invisible(get("clib", globalenv())())
    return(invisible())
  }
  progress <- file(opts$progress, open = "w")
  kinds <- matrix(0L, length(entries), 4, dimnames = list(names(entries),
                                                          c("value", "error", "interrupt", "warning")))
  failures <- list()
  signatures <- list()
  messages <- character()
  done <- 0L
  for (i in seq(opts$from, opts$to)) {
    writeLines(as.character(i), progress)
    flush(progress)
    res <- tryCatch({
      case <- gen_case(opts$seed, opts$batch_id, i)
      check_call(case, opts$gctorture)
    },
                    interrupt = function(e) list(kind = "interrupt",
                                                 problems = "an interrupt escaped the call"),
                    error = function(e) list(kind = "error",
                                             problems = paste("the driver failed:", base::conditionMessage(e))))
    entry <- entry_of(i)
    id <- sprintf("%d:%d:%d", opts$seed, opts$batch_id, i)
    if (!is.null(res$signature)) signatures[[id]] <- res$signature
    if (!is.null(res$message)) messages <- c(messages, paste0(entry, ": ", res$message))
    kinds[entry, res$kind] <- kinds[entry, res$kind] + 1L
    if (length(res$problems)) {
      failures[[length(failures) + 1L]] <- list(id = id, entry = entry, what = res$problems,
                                                user = res$user)
    }
    done <- done + 1L
  }
  close(progress)
  saveRDS(list(done = done, kinds = kinds, failures = failures, signatures = signatures,
               messages = messages), opts$out)
}

# ---------------------------------------------------------------------------
# The parent: one child per batch, several at a time; a dead child is
# restarted after the call it died in.

run_batch <- function(opts, batch, count, script) {
  dir <- tempfile("fuzz-batch-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  from <- 1L
  done <- 0L
  kinds <- NULL
  failures <- list()
  signatures <- list()
  messages <- character()
  restarts <- 0L
  while (from <= count) {
    out <- file.path(dir, "out.rds")
    progress <- file.path(dir, "progress")
    errlog <- file.path(dir, "stderr")
    unlink(c(out, progress))
    args <- c("--child", "--lib", shQuote(opts$lib), "--cache", shQuote(opts$cache),
              "--seed", opts$seed, "--batch_id", batch, "--from", from, "--to", count,
              "--out", shQuote(out), "--progress", shQuote(progress),
              if (opts$gctorture) "--gctorture")
    status <- if (opts$valgrind) {
      system2(file.path(R.home("bin"), "R"),
              c("-d", shQuote(valgrind_command), "--vanilla", "--no-echo", "-f", shQuote(script),
                "--args", args),
              stdout = errlog, stderr = errlog, timeout = opts$timeout)
    } else {
      system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script), args),
              stdout = errlog, stderr = errlog, timeout = opts$timeout)
    }
    if (file.exists(out) && !identical(as.integer(status), 0L)) {
      log <- readLines(errlog, warn = FALSE)
      report <- grep("^==[0-9]+==", log, value = TRUE)
      if (!length(report)) report <- substr(utils::tail(log, 15L), 1L, 160L)
      failures[[length(failures) + 1L]] <- list(
        id = sprintf("%d:%d:%d-%d", opts$seed, batch, from, count), entry = "",
        what = c(sprintf("the child ended with status %s%s", status,
                         if (identical(as.integer(status), 124L)) " (timed out: a call hung)" else ""),
                 utils::head(report, 60L)),
        user = NULL)
    }
    if (file.exists(out)) {
      r <- readRDS(out)
      done <- done + r$done
      kinds <- if (is.null(kinds)) r$kinds else kinds + r$kinds
      failures <- c(failures, r$failures)
      signatures <- c(signatures, r$signatures)
      messages <- c(messages, r$messages)
      break
    }
    last <- if (file.exists(progress)) suppressWarnings(as.integer(readLines(progress))) else integer()
    last <- if (length(last)) last[[length(last)]] else from
    what <- if (identical(status, 124L)) "the child hung (timed out)" else
      sprintf("the child died (exit status %s)", status)
    tail <- if (file.exists(errlog)) utils::tail(readLines(errlog, warn = FALSE), 30L) else character()
    tail <- substr(tail, 1L, 160L)
    case <- gen_case(opts$seed, batch, last)
    failures[[length(failures) + 1L]] <- list(id = case$id, entry = case$entry,
                                              what = c(what, tail), user = c(unlist(case$user), host = case$host))
    done <- done + (last - from + 1L)
    from <- last + 1L
    restarts <- restarts + 1L
    if (restarts >= 10L) {
      failures[[length(failures) + 1L]] <- list(id = sprintf("%d:%d", opts$seed, batch),
                                                entry = "", what = "too many dead children; batch abandoned",
                                                user = NULL)
      break
    }
  }
  list(done = done, kinds = kinds, failures = failures, signatures = signatures,
       messages = messages)
}

# Valgrind's verdict is its exit status; -q leaves only the errors in the
# child's log.
valgrind_command <- "valgrind -q --error-exitcode=101 --track-origins=yes --leak-check=no"

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", arg[[1]]))
}

run_parent <- function(opts) {
  script <- script_path()
  opts$lib <- normalizePath(opts$lib)
  # Any allocation beyond this limit fails with an R error instead of
  # taking the machine's memory.
  if (!nzchar(Sys.getenv("R_MAX_VSIZE"))) Sys.setenv(R_MAX_VSIZE = "1Gb")
  total <- as.integer(opts$calls)
  sizes <- rep(as.integer(opts$batch), total %/% opts$batch)
  if (total %% opts$batch) sizes <- c(sizes, as.integer(total %% opts$batch))
  started <- Sys.time()
  run_all <- function(lib) {
    o <- opts
    o$lib <- lib
    o$cache <- file.path(tempdir(), paste0("references-", basename(lib)))
    dir.create(o$cache, showWarnings = FALSE)
    system2(file.path(R.home("bin"), "Rscript"),
            c("--vanilla", shQuote(script), "--child", "--warmup", "--lib", shQuote(lib),
              "--cache", shQuote(o$cache)), stdout = FALSE, stderr = FALSE)
    results <- parallel::mclapply(seq_along(sizes), function(b) run_batch(o, b, sizes[[b]], script),
                                  mc.cores = opts$jobs, mc.preschedule = FALSE)
    broken <- vapply(results, function(r) !is.list(r) || is.null(r$done), TRUE)
    if (any(broken)) stop("fuzz: a batch runner failed: ", paste(unlist(results[broken]), collapse = "; "))
    results
  }
  results <- run_all(opts$lib)
  if (!is.null(opts$against)) {
    other <- run_all(normalizePath(opts$against))
    results <- c(results, other)
    mine <- do.call(c, lapply(results[seq_along(sizes)], `[[`, "signatures"))
    theirs <- do.call(c, lapply(other, `[[`, "signatures"))
    compared <- 0L
    for (id in intersect(names(mine), names(theirs))) {
      compared <- compared + 1L
      if (!identical(mine[[id]], theirs[[id]])) {
        describe_sig <- function(g) paste(utils::capture.output(utils::str(g[1:2])), collapse = " ")
        results[[1]]$failures[[length(results[[1]]$failures) + 1L]] <- list(
          id = id, entry = entry_of(as.integer(sub(".*:", "", id))), user = NULL,
          what = c(sprintf("outcomes differ between %s and %s:", opts$lib, opts$against),
                   substr(describe_sig(mine[[id]]), 1L, 300L),
                   substr(describe_sig(theirs[[id]]), 1L, 300L)))
      }
    }
    cat(sprintf("fuzz: %d outcomes compared between %s and %s\n", compared, opts$lib,
                normalizePath(opts$against)))
  }
  done <- sum(vapply(results, `[[`, 0L, "done"))
  kinds <- Reduce(`+`, Filter(Negate(is.null), lapply(results, `[[`, "kinds")))
  failures <- do.call(c, lapply(results, `[[`, "failures"))
  secs <- as.numeric(difftime(Sys.time(), started, units = "secs"))

  cat(sprintf("fuzz: seed %d, %d batches of up to %d calls, %d children at a time%s%s, %.0f s\n",
              as.integer(opts$seed), length(sizes), as.integer(opts$batch), as.integer(opts$jobs),
              if (opts$gctorture) ", under gctorture" else "",
              if (opts$valgrind) ", under valgrind" else "", secs))
  if (!is.null(kinds)) {
    cat(sprintf("  %-11s %7s %7s %7s %10s %9s\n", "entry", "calls", "values", "errors",
                "interrupts", "warnings"))
    for (e in rownames(kinds)) {
      cat(sprintf("  %-11s %7d %7d %7d %10d %9d\n", e, sum(kinds[e, ]), kinds[e, "value"],
                  kinds[e, "error"], kinds[e, "interrupt"], kinds[e, "warning"]))
    }
  }
  if (opts$verbose) {
    counts <- sort(table(unlist(lapply(results, `[[`, "messages"))), decreasing = TRUE)
    cat("errors raised, by entry and message (numbers shown as #):\n")
    cat(sprintf("  %6d  %s", as.integer(counts), names(counts)), sep = "\n")
  }
  for (f in failures) {
    cat(sprintf("FAILED %s (%s%s):\n", f$id, f$entry,
                if (length(f$user)) paste0("; user ", paste(names(f$user), f$user, sep = "=",
                                                            collapse = " ")) else ""))
    cat(paste0("    ", f$what), sep = "\n")
  }
  if (length(failures)) {
    cat("replay one with: Rscript tools/fuzz.R --lib", opts$lib, "--replay SEED:BATCH:CALL\n")
  }
  cat(sprintf("fuzz: %d calls made, %d failed\n", done, length(failures)))
  expected <- total * (if (is.null(opts$against)) 1L else 2L)
  quit(status = if (length(failures) || done < expected) 1L else 0L)
}

run_replay <- function(opts) {
  load_package(opts)
  id <- as.integer(strsplit(opts$replay, ":", fixed = TRUE)[[1]])
  case <- gen_case(id[[1]], id[[2]], id[[3]])
  utils::str(case[c("entry", "user", "host", "seeding", "bad_seed", "call_seed", "warnings")])
  cat("arguments:\n")
  print(case$args)
  res <- check_call(case, opts$gctorture)
  cat("outcome:", res$kind, "\n")
  if (length(res$problems)) cat(paste("problem:", res$problems), sep = "\n") else cat("no problem\n")
}

opts <- parse_options(commandArgs(trailingOnly = TRUE))
if (opts$child) {
  run_child(opts)
} else if (!is.null(opts$replay)) {
  run_replay(opts)
} else {
  run_parent(opts)
}
