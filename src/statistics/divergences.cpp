// divergences.cpp: placeholder until the remaining statistics land.
#include "statistics/table_columns.h"

#include <stdexcept>

// Each function here throws std::logic_error with its own name in the message and leaves its
// unnamed arguments unread, so a caller gets an exception and never a vector, even for an empty
// table.
Rcpp::NumericVector computeG2sCpp(Rcpp::NumericMatrix, Rcpp::NumericVector) {
    throw std::logic_error("computeG2sCpp is not built yet");
}
Rcpp::NumericVector computeNMsCpp(Rcpp::NumericMatrix, Rcpp::NumericVector) {
    throw std::logic_error("computeNMsCpp is not built yet");
}
Rcpp::NumericVector computeCRsCpp(Rcpp::NumericMatrix, Rcpp::NumericVector, double) {
    throw std::logic_error("computeCRsCpp is not built yet");
}
Rcpp::NumericVector computeUProbsCpp(Rcpp::NumericMatrix) {
    throw std::logic_error("computeUProbsCpp is not built yet");
}
