// table_columns.h: the column loop shared by every per-table statistic.
//
// A table matrix holds one table per column, its cells flattened in the
// caller's order; column i, cell j lies at j + i * nrow. Every statistic
// walks the columns in order, starts each column's sum at +0.0 and adds
// the terms of the passing cells one at a time in ascending cell order:
// the value is defined as the outcome of exactly that sequence of double
// operations, so no sum is reordered, split or compensated.
#ifndef QUORVEX_STATISTICS_TABLE_COLUMNS_H
#define QUORVEX_STATISTICS_TABLE_COLUMNS_H

#include "entry/protect.h"

namespace quorvex {

// Refuses an expected vector with fewer values than a table has cells,
// before any cell is read.
void requireExpected(const Rcpp::NumericMatrix& tables,
                     const Rcpp::NumericVector& expected);

// A statistic supplies
//   bool passes(double x, double e)  the cell test,
//   double term(double x, double e)  the term of a passing cell,
//   double add(double s, double t)   how a term joins the running sum,
//   double finish(double s)          the column factor.
// `expected` may be null for statistics that take no expected counts; the
// statistic then ignores its `e`.
template <class Stat>
Rcpp::NumericVector columnStatistic(const Rcpp::NumericMatrix& tables,
                                    const double* expected, const Stat& stat) {
    const int nrow = tables.nrow();
    const int ncol = tables.ncol();
    Rcpp::NumericVector result(newVector(REALSXP, ncol));
    const double* cells = tables.begin();
    double* out = result.begin();
    for (int i = 0; i < ncol; ++i) {
        // Positions in R_xlen_t: a matrix may hold more than 2^31 cells.
        const double* column = cells + static_cast<R_xlen_t>(i) * nrow;
        double s = +0.0;
        for (int j = 0; j < nrow; ++j) {
            const double x = column[j];
            const double e = expected != nullptr ? expected[j] : 0.0;
            if (stat.passes(x, e)) s = stat.add(s, stat.term(x, e));
        }
        out[i] = stat.finish(s);
    }
    return result;
}

}  // namespace quorvex

#endif
