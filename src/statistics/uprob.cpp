// uprob.cpp: the log unnormalised probability -sum ln Gamma(x + 1) of
// every table, ln(1 / prod x!) for a table of counts.
#include "statistics/table_columns.h"

#include <math.h>
#include <cmath>

// The term is the C library's lgamma either way. Its reentrant form
// writes the sign of Gamma to a local instead of the global signgam, but
// it is an extension of the C library, not C or C++: glibc declares it
// (g++ and clang++ define _GNU_SOURCE there), others may not. Elsewhere
// std::lgamma gives the same value and writes signgam, which nothing
// reads and no other thread of this library touches (it starts none).
#if defined(__GLIBC__)
#define QUORVEX_HAVE_LGAMMA_R 1
#endif

namespace {

// Every cell takes part, whatever its value: a pole or an infinite cell
// gives the term +inf, an NA or NaN cell passes through as itself, and a
// negative non-whole cell enters through ln |Gamma|. The term joins the
// sum as t + s, and the column value is the sum with its sign bit
// flipped, so an empty sum or one of zeros gives -0.0.
struct LogUnnormalisedProbability {
    static constexpr bool kTakesExpected = false;
    static constexpr bool kLanewise = false;
    bool passes(double, double) const { return true; }
    double term(double x, double) const {
#if defined(QUORVEX_HAVE_LGAMMA_R)
        int sign;
        return ::lgamma_r(1.0 + x, &sign);
#else
        return std::lgamma(1.0 + x);
#endif
    }
    double add(double s, double t) const { return t + s; }
    double finish(double s) const { return -s; }
};

}  // namespace

Rcpp::NumericVector quorvex::checkedUProbs(const CountMatrix& tables, bool& clean) {
    return checkedStatistic(tables, nullptr, LogUnnormalisedProbability{}, clean);
}

Rcpp::NumericVector computeUProbsCpp(Rcpp::NumericMatrix tables) {
    return quorvex::columnStatistic(tables, nullptr, LogUnnormalisedProbability{});
}
