// metropolis.cpp: the Metropolis walk over tables of counts along the
// columns of a move matrix (the walk itself is in walk_core.h): proposal
// number c adds column c.
#include "entry/convert.h"
#include "sampling/walk_core.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quorvex::walk::kIntMax;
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

// The columns of `moves` in sparse form: for each, its changed rows (among
// rows 0 ... n - 1) in ascending order and the change there.
class MatrixMoves {
public:
    MatrixMoves(const Rcpp::IntegerMatrix& moves, int n) : start_(moves.ncol() + std::size_t{1}) {
        const int count = moves.ncol();
        const int* entries = moves.begin();
        const R_xlen_t nrow = moves.nrow();
        const auto column = [&](int c) { return entries + c * nrow; };
        // The count of changes may pass the int range; positions among
        // them are R_xlen_t.
        R_xlen_t changes = 0;
        for (int c = 0; c < count; ++c) {
            for (int k = 0; k < n; ++k) changes += column(c)[k] != 0;
        }
        rows_.resize(static_cast<std::size_t>(changes));
        changes_.resize(static_cast<std::size_t>(changes));
        R_xlen_t j = 0;
        for (int c = 0; c < count; ++c) {
            start_[c] = j;
            for (int k = 0; k < n; ++k) {
                if (column(c)[k] != 0) {
                    rows_[j] = k;
                    changes_[j] = column(c)[k];
                    largestIncrease_ = std::max<std::int64_t>(largestIncrease_, column(c)[k]);
                    ++j;
                }
            }
        }
        start_[count] = j;
    }

    R_xlen_t begin(int c) const { return start_[c]; }
    R_xlen_t end(int c) const { return start_[c + 1]; }
    int row(R_xlen_t j) const { return rows_[j]; }
    int change(int /* c */, R_xlen_t j) const { return changes_[j]; }
    std::int64_t largestIncrease() const { return largestIncrease_; }

private:
    std::vector<R_xlen_t> start_;
    std::vector<int> rows_;
    std::vector<int> changes_;
    std::int64_t largestIncrease_ = 0;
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
