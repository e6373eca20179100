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

// The six workers. Each takes Rcpp wrappers and scalars by value, writes
// into none of them and returns one new R object; failures are thrown.
Rcpp::NumericVector computeX2sCpp(Rcpp::NumericMatrix tables,
                                  Rcpp::NumericVector expected);
Rcpp::NumericVector computeG2sCpp(Rcpp::NumericMatrix tables,
                                  Rcpp::NumericVector expected);
Rcpp::NumericVector computeNMsCpp(Rcpp::NumericMatrix tables,
                                  Rcpp::NumericVector expected);
Rcpp::NumericVector computeCRsCpp(Rcpp::NumericMatrix tables,
                                  Rcpp::NumericVector expected,
                                  double lambda);
Rcpp::NumericVector computeUProbsCpp(Rcpp::NumericMatrix tables);
Rcpp::List metropolisCpp(Rcpp::IntegerVector current,
                         Rcpp::IntegerMatrix moves, int iter, int thin);
Rcpp::NumericVector scanCountsCpp(Rcpp::NumericVector tables, int whole);
Rcpp::NumericMatrix sampleTablesCpp(Rcpp::IntegerMatrix rowSums, Rcpp::IntegerMatrix colSums, int B);

#endif
