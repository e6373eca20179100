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

// The usual sum and column value: each term joins as s + t, and the value
// is the sum itself.
struct PlainSum {
    double add(double s, double t) const { return s + t; }
    double finish(double s) const { return s; }
};

// A statistic supplies
//   bool passes(double x, double e)  the cell test,
//   double term(double x, double e)  the term of a passing cell,
//   double add(double s, double t)   how a term joins the running sum,
//   double finish(double s)          the column factor.
// `expected` may be null for statistics that take no expected counts; the
// statistic then ignores its `e`. A statistic may carry values formed once
// per call (a column factor that depends only on a parameter).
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

// The column loop of a statistic measured against expected counts: the
// expected vector is checked to hold a value for every cell first.
template <class Stat>
Rcpp::NumericVector againstExpected(const Rcpp::NumericMatrix& tables,
                                    const Rcpp::NumericVector& expected,
                                    const Stat& stat) {
    requireExpected(tables, expected);
    return columnStatistic(tables, expected.begin(), stat);
}

}  // namespace quorvex

#endif
