// cressie_read.cpp: the Cressie-Read power divergence of every table
// against one expected vector, for one exponent lambda.
#include "statistics/table_columns.h"

#include <cmath>

namespace {

// Cells pass as for G^2: a positive observed count first, then a positive
// expected count.
class CressieRead : public quorvex::PlainSum {
public:
    // The factor depends on lambda only, so it is formed once per call:
    // lambda + 1, times lambda, then 2 divided by the product. At lambda =
    // 0 and -1 that is 2 divided by a zero (+inf, -inf), at NaN it is NaN,
    // and the column value is the IEEE product with the sum.
    explicit CressieRead(double lambda) : lambda_(lambda), factor_(2 / ((lambda + 1) * lambda)) {}

    bool passes(double x, double e) const { return x > 0 && e > 0; }
    double term(double x, double e) const { return (std::pow(x / e, lambda_) - 1) * x; }
    double finish(double s) const { return factor_ * s; }

private:
    double lambda_;
    double factor_;
};

}  // namespace

Rcpp::NumericVector quorvex::checkedCRs(const CountMatrix& tables, const double* expected,
                                        double lambda, bool& clean) {
    return checkedStatistic(tables, expected, CressieRead(lambda), clean);
}

Rcpp::NumericVector computeCRsCpp(Rcpp::NumericMatrix tables, Rcpp::NumericVector expected,
                                  double lambda) {
    return quorvex::againstExpected(tables, expected, CressieRead(lambda));
}
