// neyman.cpp: Neyman's modified chi-squared statistic of every table
// against one expected vector.
#include "statistics/table_columns.h"

namespace {

// The divisor is the observed count, so only the observed count is
// tested: an expected 0 there contributes x, a negative expected count
// enters the term unchanged, and an expected NA or NaN there makes the
// column's value missing. Test and term are plain arithmetic, written
// once for a double and for a pair of doubles.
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

Rcpp::NumericVector computeNMsCpp(Rcpp::NumericMatrix tables,
                                  Rcpp::NumericVector expected) {
    return quorvex::againstExpected(tables, expected, Neyman{});
}
