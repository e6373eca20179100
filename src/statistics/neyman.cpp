// neyman.cpp: Neyman's modified chi-squared statistic of every table
// against one expected vector.
#include "statistics/table_columns.h"

namespace {

// The divisor is the observed count, so only the observed count is
// tested: an expected 0 there contributes x, a negative expected count
// enters the term unchanged, and an expected NA or NaN there makes the
// column's value missing.
struct Neyman : quorvex::PlainSum {
    bool passes(double x, double) const { return x > 0; }
    double term(double x, double e) const {
        const double d = x - e;
        return d * d / x;
    }
};

}  // namespace

Rcpp::NumericVector computeNMsCpp(Rcpp::NumericMatrix tables,
                                  Rcpp::NumericVector expected) {
    return quorvex::againstExpected(tables, expected, Neyman{});
}
