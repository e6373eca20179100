// sparse_moves.cpp: a matrix of moves in the sparse form the walk reads
// (metropolis_sparse.cpp): for each column, its non-zero rows in
// ascending order (numbered from 1) and the entries there, the columns
// one after another, and where each column's changes start. The matrix
// is read twice, once to count and once to copy, and nothing else is
// made: the form of a large basis costs its changes, not a copy of it.
#include "entry/convert.h"
#include "shared.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using std::to_string;

using quorvex::kIntMax;

// list(starts = <m + 1 integers>, rows = <k>, changes = <k>); R API only,
// for a protected call.
SEXP newForm(int columns, R_xlen_t changes) {
    SEXP starts = Rf_protect(Rf_allocVector(INTSXP, columns + R_xlen_t{1}));
    SEXP rows = Rf_protect(Rf_allocVector(INTSXP, changes));
    SEXP values = Rf_protect(Rf_allocVector(INTSXP, changes));
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(result, 0, starts);
    SET_VECTOR_ELT(result, 1, rows);
    SET_VECTOR_ELT(result, 2, values);
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("starts"));
    SET_STRING_ELT(names, 1, Rf_mkChar("rows"));
    SET_STRING_ELT(names, 2, Rf_mkChar("changes"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    Rf_unprotect(5);
    return result;
}

}  // namespace

Rcpp::List sparseMovesCpp(Rcpp::IntegerMatrix moves) {
    const R_xlen_t rows = moves.nrow();
    const int columns = moves.ncol();
    // Row numbers from 1 must fit an int.
    if (rows > kIntMax) {
        throw std::length_error("'moves' has " + to_string(rows) + " rows: more than " +
                                to_string(kIntMax));
    }
    const int* entries = moves.begin();
    R_xlen_t changes = 0;
    for (int c = 0; c < columns; ++c) {
        const int* column = entries + c * rows;
        for (R_xlen_t k = 0; k < rows; ++k) {
            if (column[k] == NA_INTEGER) {
                throw std::invalid_argument("'moves' has a missing entry in row " +
                                            to_string(k + 1) + " of column " + to_string(c + 1) +
                                            ": a missing change cannot be walked");
            }
            changes += column[k] != 0;
        }
    }
    if (changes > kIntMax) {
        throw std::length_error("'moves' has " + to_string(changes) +
                                " non-zero entries: more than " + to_string(kIntMax));
    }
    std::optional<Rcpp::List> result;
    quorvex::holdIn(result, quorvex::protectedCall([&] { return newForm(columns, changes); }));
    int* start = INTEGER(VECTOR_ELT(*result, 0));
    int* row = INTEGER(VECTOR_ELT(*result, 1));
    int* change = INTEGER(VECTOR_ELT(*result, 2));
    int j = 0;
    quorvex::forEachChange(
        entries, rows, rows, columns, [&](int c) { start[c] = j; },
        [&](R_xlen_t k, int v) {
            row[j] = static_cast<int>(k + 1);
            change[j] = v;
            ++j;
        });
    start[columns] = j;
    return quorvex::handBack(result);
}
