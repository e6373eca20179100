// entry_points.cpp: the routines R calls by name through .Call (listed in
// R/native.R). Each runs the call frame around exactly one worker.
#include "entry/frame.h"

using quorvex::callFrame;

extern "C" {

// The name has C linkage and .Call passes by position, so a change of name, argument count or
// order must be made on the R side too.
SEXP quorvex_computeX2sCpp(SEXP tables, SEXP expected) {
    // The types to convert to are deduced from the worker's own signature. A changed parameter
    // type changes the conversion with no edit here, and a type without a Slot specialisation does
    // not compile.
    return callFrame(computeX2sCpp, tables, expected);
}

SEXP quorvex_computeG2sCpp(SEXP tables, SEXP expected) {
    return callFrame(computeG2sCpp, tables, expected);
}

SEXP quorvex_computeNMsCpp(SEXP tables, SEXP expected) {
    return callFrame(computeNMsCpp, tables, expected);
}

SEXP quorvex_computeCRsCpp(SEXP tables, SEXP expected, SEXP lambda) {
    // With three parameters the slots fill in the order 2, 1, 0. If both `lambda` and `tables` are
    // unusable, the error R sees is the one for `lambda`.
    return callFrame(computeCRsCpp, tables, expected, lambda);
}

SEXP quorvex_computeUProbsCpp(SEXP tables) { return callFrame(computeUProbsCpp, tables); }

SEXP quorvex_metropolisCpp(SEXP current, SEXP moves, SEXP iter, SEXP thin) {
    // The generator state is stored back however the worker ends, because the frame leaves the
    // scope before it raises an error or interrupt.
    return callFrame(metropolisCpp, current, moves, iter, thin);
}

// The checked statistics draw nothing, and are called on small batches.
SEXP quorvex_tableStatsCpp(SEXP tables, SEXP expected, SEXP statistic, SEXP lambda) {
    // A worker that starts drawing random numbers must move to callFrame, or its draws would run
    // without the frame loading and storing the state.
    return quorvex::callFrameWithoutGenerator(tableStatsCpp, tables, expected, statistic, lambda);
}

SEXP quorvex_metropolisSparseCpp(SEXP current, SEXP starts, SEXP rows, SEXP changes, SEXP iter,
                                 SEXP thin, SEXP symmetric) {
    // Each argument is a plain SEXP, so two swapped names still compile and reach the wrong
    // parameters; only their number is checked.
    return callFrame(metropolisSparseCpp, current, starts, rows, changes, iter, thin, symmetric);
}

SEXP quorvex_weightedMetropolisSparseCpp(SEXP current, SEXP starts, SEXP rows, SEXP changes,
                                         SEXP iter, SEXP thin, SEXP symmetric, SEXP logWeights) {
    return callFrame(weightedMetropolisSparseCpp, current, starts, rows, changes, iter, thin,
                     symmetric, logWeights);
}

SEXP quorvex_sparseMovesCpp(SEXP moves) { return callFrame(sparseMovesCpp, moves); }

SEXP quorvex_scanCountsCpp(SEXP tables, SEXP whole) {
    // `whole` must have length 1 and is coerced to int, so 0.5 turns the whole-number checks off
    // while NA, being nonzero, leaves them on. Integer `tables` are coerced to double first. For
    // the cells 3, -1, 2.5 the result is 0, 0, 2, 3, 0 with `whole` 1, and 0, 0, 2, 0, 0 with
    // `whole` 0.
    return callFrame(scanCountsCpp, tables, whole);
}

SEXP quorvex_sampleTablesCpp(SEXP rowSums, SEXP colSums, SEXP B, SEXP cache) {
    return callFrame(sampleTablesCpp, rowSums, colSums, B, cache);
}

SEXP quorvex_urnTablesCpp(SEXP rowSums, SEXP colSums, SEXP B) {
    return callFrame(urnTablesCpp, rowSums, colSums, B);
}

SEXP quorvex_drawScoredCpp(SEXP rowSums, SEXP colSums, SEXP B, SEXP cache, SEXP urn, SEXP state,
                           SEXP expected, SEXP statistic, SEXP lambda, SEXP keyWeights) {
    // The converted arguments stay held until the result is protected, so a result sharing an
    // object with one of them survives their release.
    return callFrame(drawScoredCpp, rowSums, colSums, B, cache, urn, state, expected, statistic,
                     lambda, keyWeights);
}

SEXP quorvex_sampleTablesStreamCpp(SEXP rowSums, SEXP colSums, SEXP B, SEXP cache, SEXP state) {
    return callFrame(sampleTablesStreamCpp, rowSums, colSums, B, cache, state);
}

SEXP quorvex_urnTablesStreamCpp(SEXP rowSums, SEXP colSums, SEXP B, SEXP state) {
    return callFrame(urnTablesStreamCpp, rowSums, colSums, B, state);
}

SEXP quorvex_twoWayBoundsCpp(SEXP cells, SEXP rows, SEXP cols, SEXP strata, SEXP target) {
    return callFrame(twoWayBoundsCpp, cells, rows, cols, strata, target);
}

SEXP quorvex_lineWalkCpp(SEXP current, SEXP moves, SEXP iter, SEXP thin, SEXP combine, SEXP heat) {
    return callFrame(lineWalkCpp, current, moves, iter, thin, combine, heat);
}

SEXP quorvex_weightedLineWalkCpp(SEXP current, SEXP moves, SEXP iter, SEXP thin, SEXP combine,
                                 SEXP heat, SEXP logWeights) {
    return callFrame(weightedLineWalkCpp, current, moves, iter, thin, combine, heat, logWeights);
}

SEXP quorvex_hweBiallelicCpp(SEXP counts) { return callFrame(hweBiallelicCpp, counts); }

SEXP quorvex_countTablesCpp(SEXP table, SEXP config, SEXP limit, SEXP work) {
    return callFrame(countTablesCpp, table, config, limit, work);
}

SEXP quorvex_nextTablesCpp(SEXP table, SEXP config, SEXP from, SEXP B) {
    return callFrame(nextTablesCpp, table, config, from, B);
}

SEXP quorvex_countTwoWayCpp(SEXP table, SEXP zeros, SEXP work) {
    return callFrame(countTwoWayCpp, table, zeros, work);
}

SEXP quorvex_networkTwoWayCpp(SEXP table, SEXP expected, SEXP zeros, SEXP statistic, SEXP lambda,
                              SEXP observed, SEXP width, SEXP limit, SEXP law) {
    // A std::exception from the worker becomes an R condition only after the converted arguments
    // are released, so the jump made by stop skips no destructor.
    return callFrame(networkTwoWayCpp, table, expected, zeros, statistic, lambda, observed, width,
                     limit, law);
}

SEXP quorvex_countLayersCpp(SEXP table, SEXP zeros, SEXP shared, SEXP work) {
    return callFrame(countLayersCpp, table, zeros, shared, work);
}

SEXP quorvex_networkLayersCpp(SEXP table, SEXP expected, SEXP zeros, SEXP shared, SEXP statistic,
                              SEXP lambda, SEXP observed, SEXP width, SEXP limit, SEXP law) {
    return callFrame(networkLayersCpp, table, expected, zeros, shared, statistic, lambda, observed,
                     width, limit, law);
}

}  // extern "C"
