# The native entry points, called by their exported names. The wrappers
# check nothing beyond what the call frame converts; the user-facing
# functions validate first.
#
# `native_routines` is the one list of them: for each R wrapper, the
# exported symbol it calls and its arguments in order, each with the type
# the call frame converts it to (and so the storage types it accepts). The
# wrappers below are made from it, and the tests and tools/ read it as
# quorvex:::native_routines. A new entry point is one more element here.
native_routines <- list(
  .x2s = list(symbol = "quorvex_computeX2sCpp",
              args = c(tables = "NumericMatrix", expected = "NumericVector")),
  .g2s = list(symbol = "quorvex_computeG2sCpp",
              args = c(tables = "NumericMatrix", expected = "NumericVector")),
  .nms = list(symbol = "quorvex_computeNMsCpp",
              args = c(tables = "NumericMatrix", expected = "NumericVector")),
  .crs = list(symbol = "quorvex_computeCRsCpp",
              args = c(tables = "NumericMatrix", expected = "NumericVector",
                       lambda = "double")),
  .uprobs = list(symbol = "quorvex_computeUProbsCpp",
                 args = c(tables = "NumericMatrix")),
  .metropolis = list(symbol = "quorvex_metropolisCpp",
                     args = c(current = "IntegerVector", moves = "IntegerMatrix",
                              iter = "int", thin = "int")),
  .table_stats = list(symbol = "quorvex_tableStatsCpp",
                      args = c(tables = "CountMatrix", expected = "NumericVector",
                               statistic = "int", lambda = "double")),
  .metropolis_sparse = list(symbol = "quorvex_metropolisSparseCpp",
                            args = c(current = "IntegerVector", starts = "IntegerVector",
                                     rows = "IntegerVector", changes = "IntegerVector",
                                     iter = "int", thin = "int", symmetric = "int")),
  .weighted_metropolis_sparse = list(symbol = "quorvex_weightedMetropolisSparseCpp",
                                     args = c(current = "IntegerVector", starts = "IntegerVector",
                                              rows = "IntegerVector", changes = "IntegerVector",
                                              iter = "int", thin = "int", symmetric = "int",
                                              log_weights = "NumericVector")),
  .sparse_moves = list(symbol = "quorvex_sparseMovesCpp", args = c(moves = "IntegerMatrix")),
  .scan_counts = list(symbol = "quorvex_scanCountsCpp",
                      args = c(tables = "NumericVector", whole = "int")),
  .sample_tables = list(symbol = "quorvex_sampleTablesCpp",
                        args = c(row_sums = "IntegerMatrix", col_sums = "IntegerMatrix",
                                 B = "int", cache = "int")),
  .urn_tables = list(symbol = "quorvex_urnTablesCpp",
                     args = c(row_sums = "IntegerMatrix", col_sums = "IntegerMatrix", B = "int")),
  .sample_tables_stream = list(symbol = "quorvex_sampleTablesStreamCpp",
                               args = c(row_sums = "IntegerMatrix", col_sums = "IntegerMatrix",
                                        B = "int", cache = "int", state = "IntegerVector")),
  .urn_tables_stream = list(symbol = "quorvex_urnTablesStreamCpp",
                            args = c(row_sums = "IntegerMatrix", col_sums = "IntegerMatrix",
                                     B = "int", state = "IntegerVector")),
  .draw_scored = list(symbol = "quorvex_drawScoredCpp",
                      args = c(row_sums = "IntegerMatrix", col_sums = "IntegerMatrix",
                               B = "int", cache = "int", urn = "int", state = "IntegerVector",
                               expected = "NumericVector", statistic = "int", lambda = "double",
                               key_weights = "NumericMatrix")),
  .two_way_bounds = list(symbol = "quorvex_twoWayBoundsCpp",
                         args = c(cells = "NumericVector", rows = "int", cols = "int",
                                  strata = "int", target = "double")),
  .line_walk = list(symbol = "quorvex_lineWalkCpp",
                    args = c(current = "IntegerVector", moves = "IntegerMatrix",
                             iter = "int", thin = "int", combine = "int", heat = "int")),
  .weighted_line_walk = list(symbol = "quorvex_weightedLineWalkCpp",
                             args = c(current = "IntegerVector", moves = "IntegerMatrix",
                                      iter = "int", thin = "int", combine = "int", heat = "int",
                                      log_weights = "NumericVector")),
  .hwe_biallelic = list(symbol = "quorvex_hweBiallelicCpp", args = c(counts = "IntegerMatrix")),
  .count_tables = list(symbol = "quorvex_countTablesCpp",
                       args = c(table = "IntegerVector", config = "IntegerMatrix",
                                limit = "double", work = "double")),
  .next_tables = list(symbol = "quorvex_nextTablesCpp",
                      args = c(table = "IntegerVector", config = "IntegerMatrix",
                               from = "IntegerVector", B = "int")),
  .count_two_way = list(symbol = "quorvex_countTwoWayCpp",
                        args = c(table = "IntegerMatrix", zeros = "IntegerVector",
                                 work = "double")),
  .network_two_way = list(symbol = "quorvex_networkTwoWayCpp",
                          args = c(table = "IntegerMatrix", expected = "NumericVector",
                                   zeros = "IntegerVector", statistic = "int", lambda = "double",
                                   observed = "double", width = "double", limit = "double",
                                   law = "int")),
  .count_layers = list(symbol = "quorvex_countLayersCpp",
                       args = c(table = "IntegerVector", zeros = "IntegerVector", shared = "int",
                                work = "double")),
  .network_layers = list(symbol = "quorvex_networkLayersCpp",
                         args = c(table = "IntegerVector", expected = "NumericVector",
                                  zeros = "IntegerVector", shared = "int", statistic = "int",
                                  lambda = "double", observed = "double", width = "double",
                                  limit = "double", law = "int"))
)

# A native routine returns NULL only when its call was cut short without
# an R condition reaching the caller: a jump to the top level (an
# interrupt, or invokeRestart("abort") in a function the walk calls) while
# interrupts are suspended comes back that way. That is a failure, never a
# result.
native_aborted <- function(symbol) {
  fail(paste("the native routine '%s' was interrupted or aborted and returned no result;",
             "run the call again, without suspendInterrupts() or a function that aborts"),
       symbol)
}

# A wrapper: function(<args>) { result <- .Call(symbol, <args>, PACKAGE =
# "quorvex"); if (is.null(result)) native_aborted(symbol); result }. The
# .Call stays in the wrapper's own body, so an error's call is the same as
# with a hand-written wrapper. The .Call is built as a call object: R CMD
# check reads every .Call in the package's code and needs a symbol it
# can evaluate there.
native_wrapper <- function(symbol, args) {
  native_call <- as.call(c(as.name(".Call"), symbol, lapply(names(args), as.name),
                           PACKAGE = "quorvex"))
  f <- function() NULL
  formals(f) <- stats::setNames(rep(list(quote(expr = )), length(args)), names(args))
  body(f) <- bquote({
    result <- .(native_call)
    if (is.null(result)) native_aborted(.(symbol))
    result
  })
  environment(f) <- topenv()
  f
}

for (wrapper in names(native_routines)) {
  assign(wrapper, native_wrapper(native_routines[[wrapper]]$symbol,
                                 native_routines[[wrapper]]$args))
}
rm(wrapper)
