# How the walk calls R's "sample" and "runif": lookup from the global
# environment, a fresh top-level context, warnings raised again afterwards,
# errors as Rcpp::eval_error with R's own message, interrupts, conversion of
# the results, and the generator state on every path.

walk <- quorvex:::.metropolis
swap <- cbind(c(1L, -1L), c(-1L, 1L))

# Host functions that log each call (name and arguments) into `log`, an
# environment, and then delegate to R's own.
logged <- function(log, sample = base::sample, runif = stats::runif) {
  log$calls <- list()
  wrap <- function(name, fun) function(...) {
    log$calls[[length(log$calls) + 1]] <- list(name, list(...))
    fun(...)
  }
  list(sample = wrap("sample", sample), runif = wrap("runif", runif))
}
called <- function(log) vapply(log$calls, `[[`, "", 1)

test_that("sample(m, N, 1) and then runif(N) are found from the global environment", {
  for (shape in list(c(iter = 3, thin = 2), c(iter = 0, thin = 5), c(iter = 4, thin = 0))) {
    log <- new.env()
    N <- as.integer(shape[["iter"]] * shape[["thin"]])
    set.seed(8)
    got <- with_global(logged(log), walk(c(1L, 2L), swap, shape[["iter"]], shape[["thin"]]))
    expect_identical(log$calls, list(list("sample", list(2L, N, 1L)), list("runif", list(N))))
    set.seed(8)
    expect_identical(got, metropolis_ref(c(1L, 2L), swap, shape[["iter"]], shape[["thin"]]))
  }
})

test_that("the first function of the name is called: non-functions are passed over", {
  log <- new.env()
  hooks <- logged(log)
  attach(list(sample = hooks$sample), name = "quorvex_probe", warn.conflicts = FALSE)
  on.exit(detach("quorvex_probe"))
  with_global(list(sample = 42), walk(1L, cbind(0L), 2L, 1L))
  expect_identical(called(log), "sample")
})

test_that("redefinitions of R's condition functions do not get in the way", {
  hijack <- function(...) stop("hijacked")
  got <- with_global(list(tryCatch = hijack, withCallingHandlers = hijack, eval = hijack,
                          assign = hijack, invokeRestart = hijack, tryInvokeRestart = hijack),
                     walk(1L, cbind(0L), 1L, 2L))
  expect_identical(got$acceptProb, 1)
})

test_that("handlers around the call do not see the called function's own conditions", {
  probe <- structure(class = c("probe", "condition"), list(message = "probe", call = NULL))
  inside <- FALSE
  seen <- character()
  host <- list(sample = function(...) {
    inside <<- TRUE
    on.exit(inside <<- FALSE)
    signalCondition(probe)
    message("a message")
    warning("a warning")
    base::sample(...)
  })
  # The message goes to R's own handler, which writes it out.
  printed <- capture.output(type = "message", invisible(
    withCallingHandlers(
      with_global(host, walk(1L, cbind(0L), 1L, 1L)),
      probe = function(c) seen <<- c(seen, "probe"),
      message = function(m) seen <<- c(seen, "message"),
      warning = function(w) {
        seen <<- c(seen, if (inside) "warning inside" else "warning after")
        invokeRestart("muffleWarning")
      })))
  expect_identical(seen, "warning after")
  expect_identical(printed, "a message")
})

test_that("warnings are raised again verbatim and in order, also when the call fails", {
  texts <- c("first", "50% done: %s %d", "third\nline")
  collect <- function(expr) {
    got <- character()
    value <- withCallingHandlers(tryCatch(expr, error = identity), warning = function(w) {
      got <<- c(got, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    list(warnings = got, value = value)
  }
  warn_all <- function() for (t in texts) warning(t, call. = FALSE)

  ok <- collect(with_global(list(sample = function(...) {
    warn_all()
    base::sample(...)
  }, runif = function(n) {
    warning("from runif")
    stats::runif(n)
  }), walk(1L, cbind(0L), 1L, 1L)))
  expect_identical(ok$warnings, c(texts, "from runif"))
  expect_identical(ok$value$acceptProb, 1)

  log <- new.env()
  failed <- collect(with_global(logged(log, sample = function(...) {
    warn_all()
    stop("boom")
  }), walk(1L, cbind(0L), 1L, 1L)))
  expect_identical(failed$warnings, texts)
  expect_identical(class(failed$value), c("Rcpp::eval_error", "C++Error", "error", "condition"))
  expect_identical(called(log), "sample")
})

errors <- list(
  stop = list(sample = function(...) stop("boom"), message = "boom"),
  condition_object = list(
    sample = function(...) stop(errorCondition("custom text", class = "myError")),
    message = "custom text"),
  from_r_internals = list(sample = function(...) sqrt("a"),
                          message = "non-numeric argument to mathematical function"),
  percent_signs = list(sample = function(...) stop("100% %s %d broken"),
                       message = "100% %s %d broken"),
  runif_fails = list(runif = function(n) stop("no uniforms"), message = "no uniforms",
                     calls = c("sample", "runif"))
)
for (nm in names(errors)) test_that(paste("an error in the called function:", nm), {
  case <- errors[[nm]]
  log <- new.env()
  host <- logged(log, sample = if (is.null(case$sample)) base::sample else case$sample,
                 runif = if (is.null(case$runif)) stats::runif else case$runif)
  cnd <- expect_cpp_error(with_global(host, walk(1L, cbind(0L), 1L, 1L)),
                          "Rcpp::eval_error", case$message)
  expect_null(cnd$cppstack)
  expect_identical(called(log), if (is.null(case$calls)) "sample" else case$calls)
})

test_that("the error message is the one conditionMessage() gives", {
  odd <- structure(class = c("odd", "error", "condition"), list(message = "raw", call = NULL))
  host <- list(sample = function(...) stop(odd),
               conditionMessage.odd = function(c) c("cooked", "second"))
  expect_cpp_error(with_global(host, walk(1L, cbind(0L), 1L, 1L)),
                   "Rcpp::eval_error", "cooked")
})

test_that("the generator state is stored when the called function fails", {
  local_generator_state()
  host <- list(sample = function(...) {
    stats::runif(1)
    stop("after one draw")
  })
  set.seed(31)
  condition_of(with_global(host, walk(1L, cbind(0L), 1L, 1L)))
  after <- .Random.seed
  set.seed(31)
  runif(1)
  expect_identical(after, .Random.seed)
  # The random-number scope was left: a later call stores the state again.
  rm(".Random.seed", envir = globalenv())
  quorvex:::.x2s(diag(2), c(1, 1))
  expect_true(exists(".Random.seed", globalenv()))
})

test_that("under options(warn = 2) a raised-again warning ends the call as an R error", {
  local_generator_state()
  old <- options(warn = 2)
  on.exit(options(old))
  log <- new.env()
  host <- logged(log, sample = function(...) {
    stats::runif(1)
    warning("careful")
    base::sample(...)
  })
  set.seed(12)
  cnd <- condition_of(with_global(host, walk(1L, cbind(0L), 1L, 1L)))
  expect_s3_class(cnd, "error")
  expect_identical(conditionMessage(cnd), "(converted from warning) careful")
  expect_identical(called(log), "sample")
  after <- .Random.seed
  set.seed(12)
  runif(1)
  base::sample(1L, 1L, 1L)
  expect_identical(after, .Random.seed)
  # Nothing was left behind: the scope is left and the next walk is whole.
  rm(".Random.seed", envir = globalenv())
  quorvex:::.x2s(diag(2), c(1, 1))
  expect_true(exists(".Random.seed", globalenv()))
  set.seed(4)
  got <- walk(c(2L, 1L), swap, 5L, 2L)
  set.seed(4)
  expect_identical(got, metropolis_ref(c(2L, 1L), swap, 5L, 2L))
})

test_that("an interrupt during the call ends it as an interrupt, after the state is stored", {
  seen <- in_child(function() {
    assign("sample", function(...) {
      runif(1)
      warning("before the interrupt")
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(5)
      1L
    }, envir = globalenv())
    set.seed(21)
    warned <- character()
    started <- Sys.time()
    value <- withCallingHandlers(
      tryCatch(quorvex:::.metropolis(1L, matrix(0L, 1, 1), 1L, 1L),
               interrupt = function(i) "interrupted"),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    elapsed <- as.numeric(Sys.time() - started, units = "secs")
    after <- .Random.seed
    set.seed(21)
    runif(1)
    stored <- identical(after, .Random.seed)
    rm(".Random.seed", envir = globalenv())
    quorvex:::.x2s(diag(2), c(1, 1))
    list(value = value, warned = warned, stored = stored, quick = elapsed < 4,
         scope_left = exists(".Random.seed", globalenv()))
  })
  expect_identical(seen, list(value = "interrupted", warned = "before the interrupt",
                              stored = TRUE, quick = TRUE, scope_left = TRUE))
})

# By default every proposal uses move 1 and the uniform 0.25.
conversions <- list(
  as_given = list(host = list(), ok = TRUE),
  sample_double = list(host = list(sample = function(m, n, r) rep(1.9, n)), ok = TRUE),
  sample_logical = list(host = list(sample = function(m, n, r) rep(TRUE, n)), ok = TRUE),
  sample_raw = list(host = list(sample = function(m, n, r) rep(as.raw(1), n)), ok = TRUE),
  sample_complex = list(host = list(sample = function(m, n, r) rep(1 + 0i, n)), ok = TRUE),
  runif_integer = list(host = list(runif = function(n) rep(0L, n)), ok = TRUE),
  sample_character = list(host = list(sample = function(m, n, r) rep("1", n))),
  sample_null = list(host = list(sample = function(m, n, r) NULL)),
  sample_list = list(host = list(sample = function(m, n, r) as.list(rep(1L, n)))),
  runif_character = list(host = list(runif = function(n) rep("0.5", n))),
  runif_function = list(host = list(runif = function(n) sum))
)
for (nm in names(conversions)) test_that(paste("the called function's result:", nm), {
  case <- conversions[[nm]]
  host <- list(sample = function(m, n, r) rep(1L, n), runif = function(n) rep(0.25, n))
  host[names(case$host)] <- case$host
  call <- quote(with_global(host, walk(c(1L, 1L), swap, 2L, 1L)))
  if (isTRUE(case$ok)) {
    # From (1, 1) the first proposal (2, 0) has alpha 1/2 and is accepted;
    # the second, (3, -1), is refused.
    expect_identical(eval(call), list(steps = matrix(c(2L, 0L), 2, 2), acceptProb = 0.25))
  } else {
    expect_cpp_error(eval(call), "Rcpp::not_compatible", "not compatible with requested type")
  }
})

test_that("the called function may itself run a walk", {
  inner <- NULL
  nested <- NULL
  depth <- 0
  host <- list(sample = function(...) {
    depth <<- depth + 1
    on.exit(depth <<- depth - 1)
    if (depth == 1) {
      inner <<- walk(c(2L, 0L), cbind(c(-1L, 1L)), 1L, 1L)
      nested <<- condition_of(walk(1L, cbind(0L), -1L, 1L))
    }
    base::sample(...)
  })
  set.seed(6)
  got <- with_global(host, walk(c(1L, 1L), swap, 3L, 1L))
  expect_identical(inner, list(steps = matrix(c(1L, 1L), 2, 1), acceptProb = 1))
  expect_identical(conditionMessage(nested), "'iter' must not be negative, but is -1")
  # The inner walk drew sample(1, 1, 1) and runif(1) first.
  set.seed(6)
  base::sample(1L, 1L, 1L)
  runif(1)
  expect_identical(got, metropolis_ref(c(1L, 1L), swap, 3L, 1L))
})

test_that("everything the walk and its calls create survives a collection at every allocation", {
  seen <- in_child(function() {
    walk <- quorvex:::.metropolis
    moves <- cbind(c(1L, -1L, -1L, 1L), c(-1L, 1L, 1L, -1L))
    set.seed(1)
    want <- walk(c(2L, 1L, 0L, 3L), moves, 3L, 2L)
    gctorture(TRUE)
    set.seed(1)
    got <- walk(c(2L, 1L, 0L, 3L), moves, 3L, 2L)
    assign("sample", function(...) {
      warning("w")
      stop("boom")
    }, envir = globalenv())
    failed <- tryCatch(suppressWarnings(walk(1L, cbind(0L), 1L, 1L)), error = conditionMessage)
    assign("sample", function(m, n, r) rep(1.5, n), envir = globalenv())
    coerced <- walk(1L, cbind(0L), 2L, 1L)
    gctorture(FALSE)
    list(same = identical(got, want), failed = failed, coerced = coerced)
  }, timeout = 120)
  expect_identical(seen, list(same = TRUE, failed = "boom",
                              coerced = list(steps = matrix(1L, 1, 2), acceptProb = 1)))
})
