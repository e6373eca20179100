// likelihood_ratio.cpp: the likelihood-ratio statistic G^2 of every table
// against one expected vector.
#include "statistics/table_columns.h"

#include <cmath>

namespace {

// Only cells with a positive observed count take part (0 ln 0 counts as
// 0), and of those only the ones with a positive expected count. The
// logarithm is taken of the quotient, never as ln x - ln e: the two
// round differently.
struct LikelihoodRatio : quorvex::PlainSum {
    bool passes(double x, double e) const { return x > 0 && e > 0; }
    double term(double x, double e) const { return std::log(x / e) * x; }
    // s + s is 2 s exactly, without a multiplication.
    double finish(double s) const { return s + s; }
};

}  // namespace

Rcpp::NumericVector quorvex::checkedG2s(const CountMatrix& tables, const double* expected,
                                        bool& clean) {
    return checkedStatistic(tables, expected, LikelihoodRatio{}, clean);
}

Rcpp::NumericVector computeG2sCpp(Rcpp::NumericMatrix tables, Rcpp::NumericVector expected) {
    return quorvex::againstExpected(tables, expected, LikelihoodRatio{});
}
