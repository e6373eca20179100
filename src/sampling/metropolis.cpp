// metropolis.cpp: the Metropolis walk over tables of counts.
//
// From a starting table the walk proposes, iter * thin = N times, to add a
// move (a column of `moves`) to the present table x. A proposal y with a
// negative cell is refused; any other is accepted with probability
//
//   alpha = min(1, prod x_k! / prod y_k!) = min(1, exp(Lx - Ly)),
//   Lx = sum_k lgamma(x_k + 1), each sum from 0.0 in cell order,
//
// the Metropolis rule for the target weight 1 / prod x_k!. The table is
// stored after every `thin` proposals, and the mean of alpha over all N
// proposals (not the accepted fraction) is reported.
//
// All randomness comes from two R calls made before the first step,
// sample(m, N, 1) for the move numbers and then runif(N) for the
// uniforms, so a walk repeats exactly under set.seed().
#include "entry/frame.h"
#include "entry/host_call.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using std::to_string;

constexpr std::int64_t intMax = INT_MAX;
const std::string intMaxText = to_string(intMax);

// The limits of a call, checked before anything is created or drawn.
void checkArguments(const Rcpp::IntegerVector& current, const Rcpp::IntegerMatrix& moves,
                    int iter, int thin) {
    if (iter < 0) {
        throw std::invalid_argument("'iter' must not be negative, but is " + to_string(iter));
    }
    if (thin < 0) {
        throw std::invalid_argument("'thin' must not be negative, but is " + to_string(thin));
    }
    const std::int64_t proposals = std::int64_t{iter} * thin;
    if (proposals > intMax) {
        throw std::length_error("'iter' * 'thin' = " + to_string(iter) + " * " +
                                to_string(thin) + " = " + to_string(proposals) +
                                " proposals: more than " + intMaxText);
    }
    const R_xlen_t n = current.size();
    if (n > intMax) {
        throw std::length_error("'current' has " + to_string(n) + " cells: more than " +
                                intMaxText);
    }
    const std::int64_t stored = std::int64_t{n} * iter;
    if (stored > intMax) {
        throw std::length_error("'current' has " + to_string(n) + " cells and 'iter' is " +
                                to_string(iter) + ": 'steps' would hold " +
                                to_string(stored) + " cells, more than " + intMaxText);
    }
    const R_xlen_t rows = moves.nrow();
    const int columns = moves.ncol();
    if (rows < n) {
        throw std::length_error("'moves' has " + to_string(rows) + " rows but 'current' has " +
                                to_string(n) + " cells: one row per cell is needed");
    }
    if (columns == 0 && proposals > 0) {
        throw std::invalid_argument("'moves' has no columns but the walk makes " +
                                    to_string(proposals) + " proposals");
    }
    const int* start = current.begin();
    for (R_xlen_t k = 0; k < n; ++k) {
        if (start[k] == NA_INTEGER) {
            throw std::invalid_argument("'current' has a missing count in cell " +
                                        to_string(k + 1) +
                                        ": a missing count cannot be walked");
        }
    }
    const int* entries = moves.begin();
    for (int c = 0; c < columns; ++c) {
        for (R_xlen_t k = 0; k < n; ++k) {
            if (entries[c * rows + k] == NA_INTEGER) {
                throw std::invalid_argument("'moves' has a missing entry in row " +
                                            to_string(k + 1) + " of column " +
                                            to_string(c + 1) +
                                            ": a missing change cannot be walked");
            }
        }
    }
}

// A host function's result must hold a value for every proposal.
void checkLength(const char* function, R_xlen_t have, int need, const char* what) {
    if (have < need) {
        throw std::length_error(std::string("'") + function + "' returned a vector of length " +
                                to_string(have) + " but the walk needs " + to_string(need) +
                                " " + what);
    }
}

void checkMoveNumbers(const Rcpp::IntegerVector& numbers, int proposals, int moveCount) {
    checkLength("sample", numbers.size(), proposals, "move numbers");
    const int* number = numbers.begin();
    for (int p = 0; p < proposals; ++p) {
        if (number[p] < 1 || number[p] > moveCount) {
            const std::string shown = number[p] == NA_INTEGER ? "NA" : to_string(number[p]);
            throw std::out_of_range("'sample' returned move number " + shown +
                                    " at position " + to_string(p + 1) +
                                    ": move numbers run from 1 to " + to_string(moveCount));
        }
    }
}

// list(steps = <n x iter integer matrix of zeros>, acceptProb = 0);
// R API only, for a protected call.
SEXP newResult(int n, int iter) {
    SEXP steps = Rf_protect(Rf_allocMatrix(INTSXP, n, iter));
    std::fill_n(INTEGER(steps), XLENGTH(steps), 0);
    SEXP acceptProb = Rf_protect(Rf_ScalarReal(0.0));
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(result, 0, steps);
    SET_VECTOR_ELT(result, 1, acceptProb);
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("steps"));
    SET_STRING_ELT(names, 1, Rf_mkChar("acceptProb"));
    Rf_setAttrib(result, R_NamesSymbol, names);
    Rf_unprotect(4);
    return result;
}

// proposal <- state + move. False when a cell falls below 0, or beyond the
// int range: such a proposal is refused, and its cells are not used.
bool propose(const int* state, const int* move, int* proposal, int n) {
    for (int k = 0; k < n; ++k) {
        const std::int64_t cell = std::int64_t{state[k]} + move[k];
        if (cell < 0 || cell > intMax) return false;
        proposal[k] = static_cast<int>(cell);
    }
    return true;
}

// sum_k lgamma(cell_k + 1), from 0.0 in cell order.
double logFactorials(const int* cells, int n) {
    double sum = 0.0;
    for (int k = 0; k < n; ++k) sum = sum + Rf_lgammafn(static_cast<double>(cells[k]) + 1.0);
    return sum;
}

}  // namespace

Rcpp::List metropolisCpp(Rcpp::IntegerVector current, Rcpp::IntegerMatrix moves, int iter,
                         int thin) {
    checkArguments(current, moves, iter, thin);
    const int n = static_cast<int>(current.size());
    const R_xlen_t rows = moves.nrow();
    const int moveCount = moves.ncol();
    const int proposals = iter * thin;

    std::optional<Rcpp::List> result;
    quorvex::holdIn(result, quorvex::protectedCall([&] { return newResult(n, iter); }));
    // The present table and the proposal, n cells each.
    std::optional<Rcpp::IntegerVector> work;
    quorvex::holdIn(work, quorvex::newVector(INTSXP, 2 * R_xlen_t{n}));

    quorvex::Slot<Rcpp::IntegerVector> numbers;
    numbers.fill(quorvex::callHostFunction("sample", {moveCount, proposals, 1}));
    checkMoveNumbers(numbers.get(), proposals, moveCount);
    quorvex::Slot<Rcpp::NumericVector> uniforms;
    uniforms.fill(quorvex::callHostFunction("runif", {proposals}));
    checkLength("runif", uniforms.get().size(), proposals, "uniforms");

    const int* entries = moves.begin();
    const int* number = numbers.get().begin();
    const double* uniform = uniforms.get().begin();
    int* steps = INTEGER(VECTOR_ELT(*result, 0));
    int* state = work->begin();
    int* proposal = state + n;
    std::copy_n(current.begin(), n, state);

    const double divisor = static_cast<double>(proposals);
    double acceptSum = 0.0;
    // Lx of the present table, once computed; an accepted proposal's Ly is
    // the same sum over the same cells, so it carries over.
    double lx = 0.0;
    bool haveLx = false;
    int p = 0;
    for (int t = 0; t < iter; ++t) {
        for (int s = 0; s < thin; ++s, ++p) {
            const int* move = entries + (number[p] - 1) * rows;
            const bool admissible = propose(state, move, proposal, n);
            double alpha = 0.0;
            double ly = 0.0;
            if (admissible) {
                if (!haveLx) {
                    lx = logFactorials(state, n);
                    haveLx = true;
                }
                ly = logFactorials(proposal, n);
                alpha = std::exp(lx - ly);
                if (alpha > 1.0) alpha = 1.0;  // a NaN stays NaN
            }
            acceptSum = acceptSum + alpha / divisor;
            // Strictly greater: a NaN alpha never accepts, nor does a refused
            // proposal, whatever a user-supplied runif() returned.
            if (admissible && alpha > uniform[p]) {
                std::swap(state, proposal);
                lx = ly;
            }
        }
        std::copy_n(state, n, steps + R_xlen_t{t} * n);
    }
    REAL(VECTOR_ELT(*result, 1))[0] = acceptSum;
    return *result;
}
