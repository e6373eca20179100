// neyman.cpp: Neyman's modified chi-squared statistic of every table
// against one expected vector.
#include "statistics/table_columns.h"

namespace {

// The divisor is the observed count, so only the observed count is
// tested, and the expected count enters the term as it is (an expected 0
// makes the term x; an NA or NaN makes it, and the column, missing). Test
// and term are plain arithmetic, written once for a double and for a Pair.
struct Neyman : quorvex::PlainSum {
    static constexpr bool kLanewise = true;
    template <class T>
    auto passes(T x, T) const {
        return x > T{};
    }
    template <class T>
    T term(T x, T e) const {
        const T d = x - e;
        return d * d / x;
    }
};

}  // namespace

Rcpp::NumericVector quorvex::checkedNMs(const CountMatrix& tables, const double* expected,
                                        bool& clean) {
    return checkedStatistic(tables, expected, Neyman{}, clean);
}

Rcpp::NumericVector computeNMsCpp(Rcpp::NumericMatrix tables, Rcpp::NumericVector expected) {
    return quorvex::againstExpected(tables, expected, Neyman{});
}
