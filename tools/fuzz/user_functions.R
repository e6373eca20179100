# User-defined "sample" and "runif" for the fuzzer (tools/fuzz.R):
# definitions in the global environment that the walk's host calls meet,
# most of them misbehaving, and the R functions of the frame's failure
# path redefined. Each "sample" and "runif" is a function of what the walk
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
  if (!entry %in% walk_entries) {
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
