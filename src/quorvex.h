// quorvex.h: the header every source of the library includes first.
//
// Every statistic is defined as one exact sequence of IEEE double
// operations. A fused multiply-add rounds once where the sequence rounds
// twice, so contraction is switched off here, before any function (ours,
// Rcpp's or the standard library's inline ones) is defined. GCC fuses by
// default wherever the target has FMA (arm64, -mfma, -march=native).
#ifndef QUORVEX_QUORVEX_H
#define QUORVEX_QUORVEX_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <Rcpp.h>

namespace quorvex {

// A matrix of counts read where it lies, in either of its storage types:
// `cells` points at nrow * ncol ints (integer) or doubles, column-major.
// The call frame holds the R object while the worker runs.
struct CountMatrix {
    const void* cells = nullptr;
    bool integer = false;
    int nrow = 0;
    int ncol = 0;
};

}  // namespace quorvex

// The workers, one per entry point (entry/entry_points.cpp). They throw
// on failure and the frame (entry/frame.h) reports what they throw.
//
// What is checked where: these routines can be called directly, with any
// arguments, so they keep the guards that protect memory and the 32-bit
// sizes: no read past the end of an argument or of a host function's
// result, no size or position that leaves the int range, no missing
// integer taken for a count (NA is the most negative int, which the walk's
// arithmetic would turn into a number). Rules about values (whole counts,
// NA in the statistics, margins, the choice of a statistic or of moves)
// belong to the R functions users call, which check them before any
// native call.
Rcpp::NumericVector computeX2sCpp(Rcpp::NumericMatrix tables, Rcpp::NumericVector expected);
Rcpp::NumericVector computeG2sCpp(Rcpp::NumericMatrix tables, Rcpp::NumericVector expected);
Rcpp::NumericVector computeNMsCpp(Rcpp::NumericMatrix tables, Rcpp::NumericVector expected);
Rcpp::NumericVector computeCRsCpp(Rcpp::NumericMatrix tables, Rcpp::NumericVector expected,
                                  double lambda);
Rcpp::NumericVector computeUProbsCpp(Rcpp::NumericMatrix tables);
Rcpp::List metropolisCpp(Rcpp::IntegerVector current, Rcpp::IntegerMatrix moves, int iter,
                         int thin);
// The statistic numbered `statistic` (0 Pearson, 1 likelihood ratio, 2
// Neyman, 3 Cressie-Read with `lambda`, 4 the log unnormalised
// probability, which reads no expected counts) of every column of an
// integer or double matrix, read as it is, and whether every cell was a
// finite count >= 0, and whether every expected count read was finite and
// > 0: list(values, clean, positive).
Rcpp::List tableStatsCpp(quorvex::CountMatrix tables, Rcpp::NumericVector expected, int statistic,
                         double lambda);
Rcpp::List metropolisSparseCpp(Rcpp::IntegerVector current, Rcpp::IntegerVector starts,
                               Rcpp::IntegerVector rows, Rcpp::IntegerVector changes, int iter,
                               int thin, int symmetric);
// The same walk for the law prod(v^x / x!), v the cells' weights given by
// their logs (one finite value per cell).
Rcpp::List weightedMetropolisSparseCpp(Rcpp::IntegerVector current, Rcpp::IntegerVector starts,
                                       Rcpp::IntegerVector rows, Rcpp::IntegerVector changes,
                                       int iter, int thin, int symmetric,
                                       Rcpp::NumericVector logWeights);
Rcpp::List sparseMovesCpp(Rcpp::IntegerMatrix moves);
Rcpp::NumericVector scanCountsCpp(Rcpp::NumericVector tables, int whole);
Rcpp::NumericMatrix sampleTablesCpp(Rcpp::IntegerMatrix rowSums, Rcpp::IntegerMatrix colSums, int B,
                                    int useCache);
// The same law drawn by shuffling the observations (an urn), for sparse
// tables: the same layout, other draws.
Rcpp::NumericMatrix urnTablesCpp(Rcpp::IntegerMatrix rowSums, Rcpp::IntegerMatrix colSums, int B);
// The same two draws from an L'Ecuyer-CMRG stream given by its state (the
// six words of .Random.seed after the kind), generated in place with R's
// arithmetic: R's own uniforms, the same tables; the state after the
// draws comes with them: list(tables, state).
Rcpp::List sampleTablesStreamCpp(Rcpp::IntegerMatrix rowSums, Rcpp::IntegerMatrix colSums, int B,
                                 int useCache, Rcpp::IntegerVector state);
Rcpp::List urnTablesStreamCpp(Rcpp::IntegerMatrix rowSums, Rcpp::IntegerMatrix colSums, int B,
                              Rcpp::IntegerVector state);
// B tables drawn by the margins (or with `urn` by the urn), from the
// session's generator or from the state `state` holds: six words, an
// L'Ecuyer-CMRG stream; 625, R's Mersenne-Twister (its position and its
// words), run in place with R's arithmetic. They are scored as they are
// drawn and not kept: list(values, clean, keys, state), the statistic of
// code `statistic` of each table as tableStatsCpp() gives it, keys =
// crossprod(keyWeights, tables) (2 x B) and the state after the draws
// (NULL without one).
Rcpp::List drawScoredCpp(Rcpp::IntegerMatrix rowSums, Rcpp::IntegerMatrix colSums, int B,
                         int useCache, int urn, Rcpp::IntegerVector state,
                         Rcpp::NumericVector expected, int statistic, double lambda,
                         Rcpp::NumericMatrix keyWeights);
// Bounds on the number of tables with the row and column sums of each of
// `strata` rows x cols tables (cells, stratum after stratum), multiplied
// over the strata: c(lower, upper); lower stops once past `target`, and
// upper is Inf when lower passed it or when upper exceeds it.
Rcpp::NumericVector twoWayBoundsCpp(Rcpp::NumericVector cells, int rows, int cols, int strata,
                                    double target);
Rcpp::List lineWalkCpp(Rcpp::IntegerVector current, Rcpp::IntegerMatrix moves, int iter, int thin,
                       int combine, int heat);
// The line walk for the law prod(v^x / x!), v the cells' weights given by
// their logs (one finite value per cell).
Rcpp::List weightedLineWalkCpp(Rcpp::IntegerVector current, Rcpp::IntegerMatrix moves, int iter,
                               int thin, int combine, int heat, Rcpp::NumericVector logWeights);
// The exact p-value of Hardy-Weinberg equilibrium of every row (AA, AB,
// BB) of a three-column matrix of genotype counts, tables ordered by
// their probability; NA for a row of zeros.
Rcpp::NumericVector hweBiallelicCpp(Rcpp::IntegerMatrix counts);

// The tables that share a table's margins under a configuration matrix
// (exact/): their number up to a limit, and a segment of them in order.
Rcpp::NumericVector countTablesCpp(Rcpp::IntegerVector table, Rcpp::IntegerMatrix config,
                                   double limit, double work);
Rcpp::NumericMatrix nextTablesCpp(Rcpp::IntegerVector table, Rcpp::IntegerMatrix config,
                                  Rcpp::IntegerVector from, int B);

// Two-way tables as a network over their columns (exact/network.cpp): the
// number of tables with the margins of `table`, and the exact p-value and
// law of a statistic over them.
Rcpp::NumericVector countTwoWayCpp(Rcpp::IntegerMatrix table, Rcpp::IntegerVector zeros,
                                   double work);
Rcpp::NumericVector networkTwoWayCpp(Rcpp::IntegerMatrix table, Rcpp::NumericVector expected,
                                     Rcpp::IntegerVector zeros, int statistic, double lambda,
                                     double observed, double tieWidth, double limit, int law);

// Three-way tables as a network over their layers (exact/layers.cpp): the
// number of tables with the margins of `table` under no three-way
// interaction (`shared` nonzero) or conditional independence given the
// layer, and the exact p-value and law of a statistic over them.
Rcpp::NumericVector countLayersCpp(Rcpp::IntegerVector table, Rcpp::IntegerVector zeros, int shared,
                                   double work);
Rcpp::NumericVector networkLayersCpp(Rcpp::IntegerVector table, Rcpp::NumericVector expected,
                                     Rcpp::IntegerVector zeros, int shared, int statistic,
                                     double lambda, double observed, double tieWidth, double limit,
                                     int law);

#endif
