// pearson.cpp: Pearson's X^2 of every table against one expected vector.
#include "statistics/table_columns.h"

namespace {

// A cell with no positive expected count (0, negative, NA, NaN) is left
// out of every table; the observed value is not tested. Test and term are
// plain arithmetic, written once for a double and for a Pair.
struct Pearson : quorvex::PlainSum {
    static constexpr bool kLanewise = true;
    template <class T>
    auto passes(T, T e) const {
        return e > T{};
    }
    template <class T>
    T term(T x, T e) const {
        const T d = x - e;
        return d * d / e;
    }
};

}  // namespace

Rcpp::NumericVector quorvex::checkedX2s(const CountMatrix& tables, const double* expected,
                                        bool& clean) {
    return checkedStatistic(tables, expected, Pearson{}, clean);
}

Rcpp::NumericVector computeX2sCpp(Rcpp::NumericMatrix tables, Rcpp::NumericVector expected) {
    return quorvex::againstExpected(tables, expected, Pearson{});
}
