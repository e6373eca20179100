// pearson.cpp: Pearson's X^2 of every table against one expected vector.
#include "statistics/table_columns.h"

namespace {

// A cell with no positive expected count (0, negative, NA, NaN) is left
// out of every table; the observed value is not tested.
struct Pearson : quorvex::PlainSum {
    bool passes(double, double e) const { return e > 0; }
    double term(double x, double e) const {
        const double d = x - e;
        return d * d / e;
    }
};

}  // namespace

Rcpp::NumericVector computeX2sCpp(Rcpp::NumericMatrix tables,
                                  Rcpp::NumericVector expected) {
    return quorvex::againstExpected(tables, expected, Pearson{});
}
