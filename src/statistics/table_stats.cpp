// table_stats.cpp: one statistic of every table of a matrix of counts of
// either storage type, read where it lies, with the check of its cells
// made in the same pass; what the R functions users call run on. The
// result: list(values, clean, positive), clean when every cell was a
// finite count >= 0, positive when every expected count read was finite
// and > 0.
#include "statistics/table_columns.h"

#include <stdexcept>
#include <string>

namespace quorvex {

Rcpp::NumericVector checkedStatisticByCode(const CountMatrix& tables, const double* expected,
                                           int statistic, double lambda, bool& clean) {
    return statistic == 0   ? checkedX2s(tables, expected, clean)
           : statistic == 1 ? checkedG2s(tables, expected, clean)
           : statistic == 2 ? checkedNMs(tables, expected, clean)
           : statistic == 3 ? checkedCRs(tables, expected, lambda, clean)
                            : checkedUProbs(tables, clean);
}

}  // namespace quorvex

Rcpp::List tableStatsCpp(quorvex::CountMatrix tables, Rcpp::NumericVector expected, int statistic,
                         double lambda) {
    if (statistic < 0 || statistic > 4) {
        throw std::invalid_argument("'statistic' must be 0 to 4, not " + std::to_string(statistic));
    }
    if (statistic != 4) quorvex::requireExpected(tables.nrow, expected);
    bool clean = true;
    std::optional<Rcpp::NumericVector> values;
    {
        Rcpp::NumericVector v =
            quorvex::checkedStatisticByCode(tables, expected.begin(), statistic, lambda, clean);
        quorvex::holdIn(values, v);
    }
    // whether every expected count the statistic read is finite and > 0,
    // so that a caller that has not checked them knows it need not
    bool positive = true;
    if (statistic != 4) {
        const double* e = expected.begin();
        for (int i = 0; i < tables.nrow; ++i) positive = positive && e[i] > 0 && e[i] < R_PosInf;
    }
    std::optional<Rcpp::List> result;
    quorvex::protectedCall([&] {
        SEXP list = Rf_protect(Rf_allocVector(VECSXP, 3));
        SET_VECTOR_ELT(list, 0, *values);
        SET_VECTOR_ELT(list, 1, Rf_ScalarLogical(clean ? TRUE : FALSE));
        SET_VECTOR_ELT(list, 2, Rf_ScalarLogical(positive ? TRUE : FALSE));
        result.emplace(list);
        Rf_unprotect(1);
        return R_NilValue;
    });
    values.reset();
    return quorvex::handBack(result);
}
