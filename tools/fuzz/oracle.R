# The fuzzer's oracle (tools/fuzz.R): makes one call of a case and holds
# its outcome against what the call frame and the workers promise. The
# frame's conversion rules come from the test suite's
# tests/testthat/helper-conversions.R, the plain R references from its
# helper-reference.R; both are sourced into the global environment first.

`%||%` <- function(a, b) if (is.null(a)) b else a

# The refusal the conversions must end in (a class and a message), NULL
# when every argument converts, NA when it cannot be predicted: R's own
# errors and warnings about a corrupt or locked generator state come
# first, and so may a coercion warning that ends the call.
expected_refusal <- function(case) {
  if (case$seeding %in% c("corrupt", "locked")) return(NA)
  types <- quorvex:::native_routines[[paste0(".", case$entry)]]$args
  call_refusal(types, case$args, warnings_fail = case$warnings != "muffle")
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
  cur <- if (typeof(case$args$current) %in% convertible_storage) suppressWarnings(as.integer(case$args$current))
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

# The globals a case asks for: its "sample", "runif" and host function
# definitions, and no generator state, a seeded one, a corrupt one or a
# locked one. Returns the state before the call.
prepare_globals <- function(case) {
  g <- globalenv()
  clear_globals()
  install_user_functions(case$user)
  if (case$seeding == "fresh") {
    if (exists(".Random.seed", g)) rm(".Random.seed", envir = g)
  } else if (case$seeding == "corrupt") {
    assign(".Random.seed", case$bad_seed, envir = g)
  } else {
    set.seed(case$call_seed)
    if (case$seeding == "locked") lockBinding(".Random.seed", g)
  }
  get0(".Random.seed", g)
}

restore_globals <- function(case) {
  g <- globalenv()
  if (exists(".Random.seed", g, inherits = FALSE)) {
    unlockBinding(".Random.seed", g)
    if (case$seeding == "corrupt") rm(".Random.seed", envir = g)
  }
  clear_globals()
}

# The frame stores the generator state on every way out; into a locked
# binding that must fail. (A locked binding can still be removed by the
# user's "sample", and then stored anew.)
check_state_stored <- function(case, out, user, after) {
  problems <- character()
  if (is.null(after)) problems <- "the generator state was not stored"
  if (case$seeding == "locked" && out$kind != "error" && !"remove_seed" %in% user) {
    problems <- c(problems, paste("storing the state into a locked binding did not fail:",
                                  describe(out)))
  }
  problems
}

# Interrupts only from the definitions that make them; errors well formed;
# refusals exactly the predicted ones; no host call from a statistic.
check_condition <- function(case, out, user, refusal) {
  is_walk <- case$entry == "metropolis"
  problems <- character()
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
             class(out$value)[[1]] %in% c(not_compatible[[1]], not_a_matrix[[1]])) {
    problems <- c(problems, paste("a conversion refused acceptable arguments:", describe(out)))
  }
  if (!is_walk && out$kind == "error" && inherits(out$value, "Rcpp::eval_error")) {
    problems <- c(problems, "a statistic called a host function")
  }
  problems
}

# A value of the right shape and contents; the host calls as recorded.
check_value <- function(case, out, user, refusal) {
  is_walk <- case$entry == "metropolis"
  problems <- character()
  if (out$kind == "value") {
    problems <- if (is_walk) check_walk_value(case, out$value) else
      check_statistic_value(case, out$value)
  }
  if (is_walk && identical(user, c(sample = "record", runif = "record"))) {
    problems <- c(problems, check_record(case, out, refusal))
  }
  problems
}

# Under a seed: a statistic leaves the state alone; a walk with R's own
# "sample" and "runif" advances it by one draw of each and matches the
# plain R walk; and the call, made again under the same seed, ends the
# same way.
check_seeded <- function(case, out, user, before, after, torture) {
  if (case$seeding != "seeded") return(character())
  is_walk <- case$entry == "metropolis"
  problems <- character()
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
  problems
}

check_arguments_kept <- function(case, saved) {
  changed <- vapply(seq_along(saved), function(k) {
    comparable(saved[[k]]) && !identical(case$args[[k]], saved[[k]])
  }, logical(1))
  sprintf("argument '%s' was changed", names(case$args)[changed])
}

# One call, checked. The steps run in this order: the later ones reseed
# and call again. Returns the outcome's kind, the problems found, the
# user definitions in force, the error message (numbers as #) and, for a
# call that repeats under its seed, its signature.
check_call <- function(case, torture = FALSE) {
  case$entry_fun <- get(paste0(".", case$entry), envir = asNamespace("quorvex"))
  saved <- lapply(case$args, snapshot)
  user <- unlist(case$user)
  refusal <- expected_refusal(case)
  on.exit(restore_globals(case))
  before <- prepare_globals(case)
  out <- invoke(case, torture)
  after <- get0(".Random.seed", globalenv())

  problems <- check_state_stored(case, out, user, after)
  problems <- c(problems, check_condition(case, out, user, refusal))
  problems <- c(problems, check_value(case, out, user, refusal))
  problems <- c(problems, check_seeded(case, out, user, before, after, torture))
  problems <- c(problems, check_arguments_kept(case, saved))

  is_walk <- case$entry == "metropolis"
  repeatable <- (!is_walk || case$seeding == "seeded") && !any(user %in% unrepeatable)
  message <- if (out$kind == "error") {
    substr(gsub("[0-9]+", "#", base::conditionMessage(out$value)), 1L, 90L)
  }
  list(kind = out$kind, problems = problems, user = c(user, host = case$host),
       message = message, signature = if (repeatable) signature(out))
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
