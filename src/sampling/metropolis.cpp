// metropolis.cpp: the Metropolis walk over tables of counts along the
// columns of a move matrix (the walk itself is in walk_core.h): proposal
// number c adds column c.
#include "entry/convert.h"
#include "sampling/walk_core.h"
#include "shared.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using std::to_string;

// The limits of a call, checked before anything is created or drawn: the
// guards of memory and of the 32-bit sizes (see quorvex.h). A missing
// count or change is refused because NA is the most negative int, which
// the walk would take for a count and turn into a number.
void checkArguments(const Rcpp::IntegerVector& current, const Rcpp::IntegerMatrix& moves, int iter,
                    int thin) {
    quorvex::walk::checkWalkSizes(current, iter, thin);
    const std::int64_t proposals = std::int64_t{iter} * thin;
    const R_xlen_t n = current.size();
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
    const int* entries = moves.begin();
    for (int c = 0; c < columns; ++c) {
        for (R_xlen_t k = 0; k < n; ++k) {
            if (entries[c * rows + k] == NA_INTEGER) {
                throw std::invalid_argument("'moves' has a missing entry in row " +
                                            to_string(k + 1) + " of column " + to_string(c + 1) +
                                            ": a missing change cannot be walked");
            }
        }
    }
}

// The columns of `moves` in sparse form (quorvex::SparseColumns), read as
// the walk reads moves.
class MatrixMoves {
public:
    MatrixMoves(const Rcpp::IntegerMatrix& moves, int n) : columns_(moves, n) {}

    R_xlen_t begin(int c) const { return columns_.start[c]; }
    R_xlen_t end(int c) const { return columns_.start[c + 1]; }
    int row(R_xlen_t j) const { return columns_.rows[j]; }
    int change(int /* c */, R_xlen_t j) const { return columns_.changes[j]; }
    std::int64_t largestIncrease() const { return columns_.largestIncrease; }

private:
    quorvex::SparseColumns columns_;
};

}  // namespace

Rcpp::List metropolisCpp(Rcpp::IntegerVector current, Rcpp::IntegerMatrix moves, int iter,
                         int thin) {
    checkArguments(current, moves, iter, thin);
    std::optional<Rcpp::List> result;
    const int n = static_cast<int>(current.size());
    quorvex::holdIn(result,
                    quorvex::protectedCall([&] { return quorvex::walk::newResult(n, iter); }));
    const MatrixMoves sparse(moves, n);
    quorvex::walk::walkTables(current.begin(), n, sparse, moves.ncol(), sparse.largestIncrease(),
                              iter, thin, *result);
    return quorvex::handBack(result);
}
