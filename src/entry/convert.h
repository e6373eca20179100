// convert.h: R objects converted into the types workers take, held while
// the worker runs. The frame converts its arguments with these slots; the
// walk converts the results of the R functions it calls with them too.
#ifndef QUORVEX_ENTRY_CONVERT_H
#define QUORVEX_ENTRY_CONVERT_H

#include "entry/protect.h"

#include <optional>

namespace quorvex {

[[noreturn]] inline void refuseStorage() {
    throw Raised<Rcpp::not_compatible>("not compatible with requested type");
}

[[noreturn]] inline void refuseLength() {
    throw Raised<Rcpp::not_compatible>("expecting a single value");
}

[[noreturn]] inline void refuseMatrix() { throw Raised<Rcpp::not_a_matrix>("not a matrix"); }

// The storage types R can coerce into numbers: logical, integer, double,
// complex and raw.
inline bool acceptedStorage(SEXP x) {
    switch (TYPEOF(x)) {
        case LGLSXP:
        case INTSXP:
        case REALSXP:
        case CPLXSXP:
        case RAWSXP:
            return true;
        default:
            return false;
    }
}

// `x` as an object of storage type `type`: the object itself when it has
// that type already, otherwise R's coercion of it (attributes included).
inline SEXP coerceStorage(SEXP x, SEXPTYPE type) {
    if (!acceptedStorage(x)) refuseStorage();
    if (static_cast<SEXPTYPE>(TYPEOF(x)) == type) return x;
    return protectedCall([&] { return Rf_coerceVector(x, type); });
}

// One converted vector or matrix, held from its conversion until the slot
// is destroyed.
template <class Wrapper, SEXPTYPE Type, bool IsMatrix>
struct WrapperSlot {
    std::optional<Wrapper> held;
    void fill(SEXP x) {
        SEXP y = coerceStorage(x, Type);
        if (IsMatrix && !Rf_isMatrix(y)) refuseMatrix();
        holdIn(held, y);
    }
    Wrapper& get() { return *held; }
};

// One converted scalar: the first element of an object of length 1.
template <class Scalar, SEXPTYPE Type>
struct ScalarSlot {
    Scalar value{};
    void fill(SEXP x) {
        if (Rf_length(x) != 1) refuseLength();
        SEXP y = coerceStorage(x, Type);
        if constexpr (Type == REALSXP) {
            value = REAL(y)[0];
        } else {
            value = INTEGER(y)[0];
        }
    }
    Scalar get() { return value; }
};

// A matrix of counts: an integer or double matrix as it is, any other
// accepted storage converted to double first.
struct CountSlot {
    std::optional<Rcpp::RObject> held;
    CountMatrix value;
    void fill(SEXP x) {
        SEXP y = TYPEOF(x) == INTSXP ? x : coerceStorage(x, REALSXP);
        if (!Rf_isMatrix(y)) refuseMatrix();
        holdIn(held, y);
        const bool integer = TYPEOF(y) == INTSXP;
        value.integer = integer;
        value.cells =
            integer ? static_cast<const void*>(INTEGER(y)) : static_cast<const void*>(REAL(y));
        value.nrow = Rf_nrows(y);
        value.ncol = Rf_ncols(y);
    }
    CountMatrix get() { return value; }
};

// The slot for each type a worker may take.
template <class T>
struct Slot;
template <>
struct Slot<Rcpp::NumericVector> : WrapperSlot<Rcpp::NumericVector, REALSXP, false> {};
template <>
struct Slot<Rcpp::IntegerVector> : WrapperSlot<Rcpp::IntegerVector, INTSXP, false> {};
template <>
struct Slot<Rcpp::NumericMatrix> : WrapperSlot<Rcpp::NumericMatrix, REALSXP, true> {};
template <>
struct Slot<Rcpp::IntegerMatrix> : WrapperSlot<Rcpp::IntegerMatrix, INTSXP, true> {};
template <>
struct Slot<CountMatrix> : CountSlot {};
template <>
struct Slot<double> : ScalarSlot<double, REALSXP> {};
template <>
struct Slot<int> : ScalarSlot<int, INTSXP> {};

}  // namespace quorvex

#endif
