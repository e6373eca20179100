# The native wrappers (R/native.R): the list of routines, the frame's
# conversion rules as the tests and the fuzzer state them, and a result
# that never came.

routines <- quorvex:::native_routines

# One call of each routine whose arguments all convert.
valid_calls <- list(
  .x2s = list(diag(2), c(1, 1)),
  .g2s = list(diag(2), c(1, 1)),
  .nms = list(diag(2), c(1, 1)),
  .crs = list(diag(2), c(1, 1), 0.5),
  .uprobs = list(diag(2)),
  .metropolis = list(c(1L, 1L), matrix(c(1L, -1L), 2), 1L, 1L),
  .metropolis_sparse = list(c(1L, 1L), c(0L, 2L), c(1L, 2L), c(1L, -1L), 1L, 1L, 1L),
  .weighted_metropolis_sparse = list(c(1L, 1L), c(0L, 2L), c(1L, 2L), c(1L, -1L), 1L, 1L, 1L,
                                     c(0, 0.5)),
  .sparse_moves = list(matrix(c(1L, -1L), 2)),
  .scan_counts = list(c(1, 2), 0L),
  .table_stats = list(diag(2), c(1, 1), 0L, 0.5),
  .sample_tables = list(matrix(c(1L, 1L), 2), matrix(c(1L, 1L), 2), 1L, -1L),
  .urn_tables = list(matrix(c(1L, 1L), 2), matrix(c(1L, 1L), 2), 1L),
  .sample_tables_stream = list(matrix(c(1L, 1L), 2), matrix(c(1L, 1L), 2), 1L, -1L, 1:6),
  .urn_tables_stream = list(matrix(c(1L, 1L), 2), matrix(c(1L, 1L), 2), 1L, 1:6),
  .draw_scored = list(matrix(c(1L, 1L), 2), matrix(c(1L, 1L), 2), 1L, -1L, 0L, integer(),
                      rep(0.5, 4), 0L, 0.5, matrix(0.5, 4, 2)),
  .two_way_bounds = list(c(1, 2, 3, 4), 2L, 2L, 1L, 10),
  .line_walk = list(c(1L, 1L), matrix(c(1L, -1L), 2), 1L, 1L, 0L, 1L),
  .weighted_line_walk = list(c(1L, 1L), matrix(c(1L, -1L), 2), 1L, 1L, 0L, 1L, c(0, 0.5)),
  .hwe_biallelic = list(matrix(c(1L, 2L, 1L), 1)),
  .count_tables = list(c(1L, 1L), matrix(1L, 1, 2), 10, 100),
  .next_tables = list(c(1L, 1L), matrix(1L, 1, 2), integer(), 2L),
  .count_two_way = list(matrix(1L, 2, 2), integer(4), 100),
  .network_two_way = list(matrix(1L, 2, 2), c(1, 1, 1, 1), integer(4), 0L, 0.5, 0, 0, 100, 1L),
  .count_layers = list(array(1L, c(2, 2, 2)), integer(8), 1L, 100),
  .network_layers = list(array(1L, c(2, 2, 2)), rep(1, 8), integer(8), 1L, 0L, 0.5, 0, 0, 100, 1L)
)

test_that("every listed routine is exported by the library and has a valid call here", {
  for (w in names(routines)) {
    expect_true(is.loaded(routines[[w]]$symbol, PACKAGE = "quorvex"), label = routines[[w]]$symbol)
    expect_identical(names(formals(get(w, asNamespace("quorvex")))), names(routines[[w]]$args))
    expect_false(is.null(valid_calls[[w]]),
                 label = sprintf("a valid call of %s in valid_calls (test-native.R)", w))
  }
})

# Each argument in turn replaced by objects of every storage type, length
# and shape: the frame refuses exactly what the rules predict.
probes <- list(NULL, "a", list(1), sum, globalenv(), quote(x), numeric(), c(1, 2), 2.5,
               TRUE, NA, as.raw(1), 1 + 0i, 1L, matrix(1:4, 2), array(1, c(1, 1, 1)),
               matrix("1", 1, 1), structure(3, dim = 1L))
for (w in intersect(names(routines), names(valid_calls))) {
  test_that(paste("the conversion rules predict what", w, "refuses"), {
    types <- routines[[w]]$args
    f <- get(w, asNamespace("quorvex"))
    for (k in seq_along(types)) for (probe in probes) {
      args <- valid_calls[[w]]
      args[k] <- list(probe)
      want <- call_refusal(types, args)
      cnd <- suppressWarnings(condition_of(do.call(f, args, quote = TRUE)))
      label <- sprintf("%s with '%s' = %s", w, names(types)[[k]], deparse1(probe))
      if (is.null(want)) {
        expect_false(inherits(cnd, c(not_compatible[[1]], not_a_matrix[[1]])), label = label)
      } else {
        expect_identical(list(class(cnd)[[1]], conditionMessage(cnd)), as.list(want),
                         label = label)
      }
    }
  })
}

test_that("a warning that ends the call comes before a later refusal", {
  # `tables` is converted after `expected`: its coercion warning cannot
  # come first, the refusal of `expected` does.
  expect_identical(call_refusal(routines$.x2s$args, list(matrix(1 + 1i), NULL), TRUE),
                   not_compatible)
  expect_identical(call_refusal(routines$.x2s$args, list(1 + 1i, 1), TRUE), NA)
  old <- options(warn = 2)
  on.exit(options(old))
  expect_match(conditionMessage(condition_of(quorvex:::.x2s(1 + 1i, 1))), "imaginary parts")
})

test_that("a native call cut short under suspendInterrupts() is an error, not a result", {
  # Each call in a child of its own: the abort leaves an interrupt pending,
  # which R delivers at some later check once interrupts are no longer
  # suspended, and where a later call of the same process would meet it
  # depends on what that call evaluates first. The message is taken while
  # interrupts are still suspended, and the interrupt is given a place to
  # arrive.
  cut_short <- function(call) {
    in_child(function() {
      assign("sample", function(...) invokeRestart("abort"), envir = globalenv())
      x <- matrix(c(3, 1, 2, 6), 2)
      moves <- independence_moves(2, 2)
      seen <- "no error"
      tryCatch({
        tryCatch(withCallingHandlers(suspendInterrupts(eval(call)),
                                     error = function(e) seen <<- conditionMessage(e)),
                 error = function(e) NULL)
        Sys.sleep(0.05)
      }, interrupt = function(i) NULL)
      seen
    })
  }
  seen <- lapply(list(
    native = quote(quorvex:::.metropolis(c(1L, 1L), matrix(c(1L, -1L), 2), 1L, 1L)),
    walk = quote(walk_tables(x, moves, 10)),
    test = quote(exact_gof_test(x, moves = moves, B = 10, method = "walk",
                                kernel = "metropolis"))), cut_short)
  msg <- function(routine)
    paste(sprintf("the native routine '%s' was interrupted or aborted and", routine),
          "returned no result; run the call again, without suspendInterrupts() or a",
          "function that aborts")
  # the walks of users and of tests go through the sparse walk
  sparse <- msg("quorvex_metropolisSparseCpp")
  expect_identical(seen, list(native = msg("quorvex_metropolisCpp"), walk = sparse, test = sparse))
})
