// table_columns.cpp: argument checks shared by the statistics.
#include "statistics/table_columns.h"

#include <stdexcept>

namespace quorvex {

void requireExpected(const Rcpp::NumericMatrix& tables, const Rcpp::NumericVector& expected) {
    requireExpected(tables.nrow(), expected);
}

// Only a shortfall is refused; surplus values are never read, as the column loop indexes by row.
// With 4 rows, 3 values throw while 4 or 5 pass.
void requireExpected(int need, const Rcpp::NumericVector& expected) {
    // R_xlen_t because a long vector's length can exceed int.
    const R_xlen_t have = expected.size();
    if (have < need) {
        throw std::length_error("'expected' has " + std::to_string(have) +
                                " values but 'tables' has " + std::to_string(need) +
                                " rows: one expected count per cell is needed");
    }
}

}  // namespace quorvex
