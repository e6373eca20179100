// metropolis.cpp: placeholder until the walk lands.
#include "quorvex.h"

#include <stdexcept>

Rcpp::List metropolisCpp(Rcpp::IntegerVector, Rcpp::IntegerMatrix, int, int) {
    throw std::logic_error("metropolisCpp is not built yet");
}
