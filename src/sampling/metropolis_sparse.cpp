// metropolis_sparse.cpp: the Metropolis walk over tables of counts along
// moves given once, in sparse form (the walk itself is in walk_core.h).
//
// Move c (from 0) changes the cells rows[j] (numbered from 1, ascending)
// by changes[j], for j from starts[c] to starts[c + 1] - 1. With
// `symmetric` the walk draws among 2m proposals, the m moves and then
// their negations, exactly as if the negated moves followed the moves as
// columns of a matrix; without it, among the m moves. Only the moves are
// read, never a matrix of cells, and nothing is copied from them.
#include "entry/convert.h"
#include "sampling/log_weights.h"
#include "sampling/walk_core.h"
#include "shared.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using quorvex::kIntMax;
using std::to_string;

// The moves as R gives them, read in place.
class SparseMoves {
public:
    SparseMoves(const Rcpp::IntegerVector& starts, const Rcpp::IntegerVector& rows,
                const Rcpp::IntegerVector& changes)
        : starts_(starts.begin()),
          rows_(rows.begin()),
          changes_(changes.begin()),
          count_(static_cast<int>(starts.size() - 1)) {}

    // Proposal c is move c, or for c >= m the negation of move c - m.
    R_xlen_t begin(int c) const { return starts_[move(c)]; }
    R_xlen_t end(int c) const { return starts_[move(c) + 1]; }
    int row(R_xlen_t j) const { return rows_[j] - 1; }
    int change(int c, R_xlen_t j) const { return c < count_ ? changes_[j] : -changes_[j]; }

private:
    int move(int c) const { return c < count_ ? c : c - count_; }

    const int* starts_;
    const int* rows_;
    const int* changes_;
    int count_;
};

// The limits of a call, checked before anything is created or drawn (see
// quorvex.h): the sizes of the walk, and moves that are a valid sparse
// form for `current`: starts from 0, never decreasing, ending at the
// number of changes; rows within the table and ascending within a move;
// no missing change. Returns the most a proposal adds to one cell.
std::int64_t checkArguments(const Rcpp::IntegerVector& current, const Rcpp::IntegerVector& starts,
                            const Rcpp::IntegerVector& rows, const Rcpp::IntegerVector& changes,
                            int iter, int thin, int symmetric) {
    quorvex::walk::checkWalkSizes(current, iter, thin);
    const std::int64_t proposals = std::int64_t{iter} * thin;
    const R_xlen_t n = current.size();
    if (symmetric != 0 && symmetric != 1) {
        const std::string shown = symmetric == NA_INTEGER ? "NA" : to_string(symmetric);
        throw std::invalid_argument("'symmetric' must be 0 or 1, but is " + shown);
    }
    const R_xlen_t length = starts.size();
    if (length < 1) {
        throw std::length_error(
            "'starts' is empty: it needs one element more than there are moves");
    }
    const std::int64_t count = length - 1;
    if (count * (1 + symmetric) > kIntMax) {
        throw std::length_error("'starts' gives " + to_string(count) + " moves: more than " +
                                to_string(kIntMax / (1 + symmetric)) +
                                (symmetric ? " with their negations" : ""));
    }
    if (count == 0 && proposals > 0) {
        throw std::invalid_argument("'starts' gives no moves but the walk makes " +
                                    to_string(proposals) + " proposals");
    }
    if (rows.size() != changes.size()) {
        throw std::length_error("'rows' has " + to_string(rows.size()) +
                                " elements but 'changes' has " + to_string(changes.size()) +
                                ": one each per change is needed");
    }
    const int* start = starts.begin();
    if (start[0] != 0) {
        const std::string shown = start[0] == NA_INTEGER ? "NA" : to_string(start[0]);
        throw std::invalid_argument("'starts' must begin with 0, but begins with " + shown);
    }
    for (R_xlen_t c = 0; c < count; ++c) {
        if (start[c + 1] < start[c]) {
            const std::string shown = start[c + 1] == NA_INTEGER ? "NA" : to_string(start[c + 1]);
            throw std::invalid_argument("'starts' decreases at element " + to_string(c + 2) + " (" +
                                        shown + " after " + to_string(start[c]) +
                                        "): it must not decrease");
        }
    }
    if (start[count] != rows.size()) {
        throw std::length_error("'starts' ends at " + to_string(start[count]) + " but there are " +
                                to_string(rows.size()) + " changes: it must end at their number");
    }
    const int* row = rows.begin();
    const int* change = changes.begin();
    std::int64_t largestIncrease = 0;
    for (R_xlen_t c = 0; c < count; ++c) {
        for (R_xlen_t j = start[c]; j < start[c + 1]; ++j) {
            if (row[j] < 1 || row[j] > n) {
                const std::string shown = row[j] == NA_INTEGER ? "NA" : to_string(row[j]);
                throw std::out_of_range("'rows' has row " + shown + " in move " + to_string(c + 1) +
                                        ": rows run from 1 to " + to_string(n) +
                                        ", the cells of 'current'");
            }
            if (j > start[c] && row[j] <= row[j - 1]) {
                throw std::invalid_argument("'rows' of move " + to_string(c + 1) +
                                            " are not ascending (" + to_string(row[j]) + " after " +
                                            to_string(row[j - 1]) +
                                            "): each cell is changed once, in cell order");
            }
            if (change[j] == NA_INTEGER) {
                throw std::invalid_argument("'changes' has a missing change in move " +
                                            to_string(c + 1) +
                                            ": a missing change cannot be walked");
            }
            largestIncrease = std::max<std::int64_t>(largestIncrease, change[j]);
            if (symmetric)
                largestIncrease = std::max<std::int64_t>(largestIncrease, -std::int64_t{change[j]});
        }
    }
    return largestIncrease;
}

// The walk of both entry points; `logWeights` is null without a base
// measure.
Rcpp::List runSparseWalk(const Rcpp::IntegerVector& current, const Rcpp::IntegerVector& starts,
                         const Rcpp::IntegerVector& rows, const Rcpp::IntegerVector& changes,
                         int iter, int thin, int symmetric, const double* logWeights) {
    const std::int64_t largestIncrease =
        checkArguments(current, starts, rows, changes, iter, thin, symmetric);
    std::optional<Rcpp::List> result;
    const int n = static_cast<int>(current.size());
    quorvex::holdIn(result,
                    quorvex::protectedCall([&] { return quorvex::walk::newResult(n, iter); }));
    const SparseMoves moves(starts, rows, changes);
    const int proposalCount = static_cast<int>((starts.size() - 1) * (1 + symmetric));
    quorvex::walk::walkTables(current.begin(), n, moves, proposalCount, largestIncrease, iter, thin,
                              *result, logWeights);
    return quorvex::handBack(result);
}

}  // namespace

Rcpp::List metropolisSparseCpp(Rcpp::IntegerVector current, Rcpp::IntegerVector starts,
                               Rcpp::IntegerVector rows, Rcpp::IntegerVector changes, int iter,
                               int thin, int symmetric) {
    return runSparseWalk(current, starts, rows, changes, iter, thin, symmetric, nullptr);
}

Rcpp::List weightedMetropolisSparseCpp(Rcpp::IntegerVector current, Rcpp::IntegerVector starts,
                                       Rcpp::IntegerVector rows, Rcpp::IntegerVector changes,
                                       int iter, int thin, int symmetric,
                                       Rcpp::NumericVector logWeights) {
    quorvex::checkLogWeights(logWeights, current.size());
    return runSparseWalk(current, starts, rows, changes, iter, thin, symmetric, logWeights.begin());
}
