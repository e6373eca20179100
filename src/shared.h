// shared.h: what the samplers and the enumeration share: the int range,
// polling for an interrupt, the checks of count arguments, the result of a
// walk, the log-factorial of the package's own weights, and moves read as
// sparse columns.
#ifndef QUORVEX_SHARED_H
#define QUORVEX_SHARED_H

#include "quorvex.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {

// The largest int, as the 64-bit bound that sizes are checked against.
constexpr std::int64_t kIntMax = INT_MAX;

// Work between two polls for an interrupt (cells written or visited,
// values of a law, margins read by the bounds): a few milliseconds.
constexpr std::int64_t kPollWork = std::int64_t{1} << 20;

namespace detail {
inline void checkInterrupt(void*) { R_CheckUserInterrupt(); }
}  // namespace detail

// Ends the call as an interrupt when the user has asked for one. The check
// runs in a top-level context of its own, so R's jump stops there instead
// of crossing C++ frames.
inline void pollInterrupt() {
    if (R_ToplevelExec(detail::checkInterrupt, nullptr) == FALSE) {
        throw Rcpp::internal::InterruptedException();
    }
}

// A count argument: R's NA (also what R's coercion makes of a number
// beyond the int range, such as 3e9) is the most negative int, and is
// named as such rather than shown as that number.
inline void checkCount(const char* name, int value) {
    const std::string quoted = std::string("'") + name + "'";
    if (value == NA_INTEGER) {
        throw std::invalid_argument(quoted + " is NA: missing, or a number beyond the " +
                                    "integer range (at most " + std::to_string(kIntMax) + ")");
    }
    if (value < 0) {
        throw std::invalid_argument(quoted + " must not be negative, but is " +
                                    std::to_string(value));
    }
}

// list(steps = <n x iter integer matrix>, <second> = 0): the result of a
// walk, its stored tables and one number about its proposals. R API only,
// for a protected call. The walk writes every column of "steps", so its
// cells are not cleared first.
inline SEXP newWalkResult(int n, int iter, const char* second) {
    SEXP steps = Rf_protect(Rf_allocMatrix(INTSXP, n, iter));
    SEXP value = Rf_protect(Rf_ScalarReal(0.0));
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(result, 0, steps);
    SET_VECTOR_ELT(result, 1, value);
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("steps"));
    SET_STRING_ELT(names, 1, Rf_mkChar(second));
    Rf_setAttrib(result, R_NamesSymbol, names);
    Rf_unprotect(4);
    return result;
}

// ln k! = ln Gamma(k + 1), the log-factorial of every weight the package
// defines itself (direct draws, the line walk, and what comes after them).
// R's log-gamma, so that a plain-R reference (lgamma() in R) matches it to
// the bit. The routines users call as statistics keep the C library's
// lgamma (the log probabilities, and through them the enumeration's
// weights), and the Metropolis walk R's, as each is defined.
inline double logFactorial(std::int64_t k) { return Rf_lgammafn(static_cast<double>(k) + 1.0); }

// Calls onColumn(c) before the changes of each of the `count` columns of a
// move matrix held column-major with `stride` rows, and onChange(k, v) for
// each non-zero entry v among its rows k = 0 ... n - 1, ascending: the one
// reading of moves as sparse columns.
template <class OnColumn, class OnChange>
void forEachChange(const int* entries, R_xlen_t stride, R_xlen_t n, int count, OnColumn&& onColumn,
                   OnChange&& onChange) {
    for (int c = 0; c < count; ++c) {
        onColumn(c);
        const int* column = entries + R_xlen_t{c} * stride;
        for (R_xlen_t k = 0; k < n; ++k) {
            if (column[k] != 0) onChange(k, column[k]);
        }
    }
}

// The columns of a move matrix by their non-zero entries among rows
// 0 ... n - 1, rows ascending: the changes of column c are those from
// start[c] to start[c + 1] - 1, with the largest change that adds to a
// cell.
struct SparseColumns {
    std::vector<R_xlen_t> start;
    std::vector<int> rows;
    std::vector<int> changes;
    std::int64_t largestIncrease = 0;

    SparseColumns(const Rcpp::IntegerMatrix& moves, int n) : start(moves.ncol() + std::size_t{1}) {
        const int count = moves.ncol();
        // The count of changes may pass the int range; positions among
        // them are R_xlen_t.
        R_xlen_t total = 0;
        forEachChange(
            moves.begin(), moves.nrow(), n, count, [](int) {}, [&](R_xlen_t, int) { ++total; });
        rows.reserve(static_cast<std::size_t>(total));
        changes.reserve(static_cast<std::size_t>(total));
        forEachChange(
            moves.begin(), moves.nrow(), n, count,
            [&](int c) { start[c] = static_cast<R_xlen_t>(rows.size()); },
            [&](R_xlen_t k, int v) {
                rows.push_back(static_cast<int>(k));
                changes.push_back(v);
                if (v > largestIncrease) largestIncrease = v;
            });
        start[count] = static_cast<R_xlen_t>(rows.size());
    }
};

}  // namespace quorvex

#endif
