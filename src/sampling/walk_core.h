// walk_core.h: the Metropolis walk over tables of counts, shared by the
// walks that read their moves as a matrix and in sparse form.
//
// From a starting table the walk proposes, iter * thin = N times, to add a
// move to the present table x. A proposal y with a negative cell is
// refused; any other is accepted with probability
//
//   alpha = min(1, prod x_k! / prod y_k!) = min(1, exp(Lx - Ly)),
//   Lx = sum_k lgamma(x_k + 1), each sum from 0.0 in cell order,
//
// the Metropolis rule for the target weight 1 / prod x_k!. With a base
// measure v (the package's weighted walk; `logWeights` not null) the
// target is prod v_k^x_k / x_k!, and t = sum_j change_j log v_row(j), over
// the proposal's changed cells from 0.0 in their order, is added to
// Lx - Ly; without one nothing is added, so those walks keep their bits.
// The table is
// stored after every `thin` proposals, and the mean of alpha over all N
// proposals (not the accepted fraction) is reported.
//
// All randomness comes from two R calls made before the first step,
// sample(count, N, 1) for the proposal numbers and then runif(N) for the
// uniforms, so a walk repeats exactly under set.seed().
//
// A set of moves is read through a view with, for proposal number c (from
// 0), the positions begin(c) ... end(c) - 1 of its changes, the changed
// row(j) of each (ascending within a move, among rows 0 ... n - 1) and the
// change(c, j) there. Only changed cells need work.
#ifndef QUORVEX_SAMPLING_WALK_CORE_H
#define QUORVEX_SAMPLING_WALK_CORE_H

#include "entry/convert.h"
#include "entry/host_call.h"
#include "shared.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex::walk {

using std::to_string;

using quorvex::checkCount;
using quorvex::kIntMax;

// The limits every walk shares, checked before anything is created or
// drawn: the counts, the 32-bit sizes of the proposals and of the stored
// tables, and a start without a missing count (NA is the most negative
// int, which the walk would take for a count).
inline void checkWalkSizes(const Rcpp::IntegerVector& current, int iter, int thin) {
    checkCount("iter", iter);
    checkCount("thin", thin);
    const std::int64_t proposals = std::int64_t{iter} * thin;
    if (proposals > kIntMax) {
        throw std::length_error("'iter' * 'thin' = " + to_string(iter) + " * " + to_string(thin) +
                                " = " + to_string(proposals) + " proposals: more than " +
                                to_string(kIntMax));
    }
    const R_xlen_t n = current.size();
    if (n > kIntMax) {
        throw std::length_error("'current' has " + to_string(n) + " cells: more than " +
                                to_string(kIntMax));
    }
    const std::int64_t stored = std::int64_t{n} * iter;
    if (stored > kIntMax) {
        throw std::length_error("'current' has " + to_string(n) + " cells and 'iter' is " +
                                to_string(iter) + ": 'steps' would hold " + to_string(stored) +
                                " cells, more than " + to_string(kIntMax));
    }
    const int* start = current.begin();
    for (R_xlen_t k = 0; k < n; ++k) {
        if (start[k] == NA_INTEGER) {
            throw std::invalid_argument("'current' has a missing count in cell " +
                                        to_string(k + 1) + ": a missing count cannot be walked");
        }
    }
}

// A host function's result must hold a value for every proposal.
inline void checkLength(const char* function, R_xlen_t have, int need, const char* what) {
    if (have < need) {
        throw std::length_error(std::string("'") + function + "' returned a vector of length " +
                                to_string(have) + " but the walk needs " + to_string(need) + " " +
                                what);
    }
}

inline void checkMoveNumbers(const Rcpp::IntegerVector& numbers, int proposals, int moveCount) {
    checkLength("sample", numbers.size(), proposals, "move numbers");
    const int* number = numbers.begin();
    for (int p = 0; p < proposals; ++p) {
        if (number[p] < 1 || number[p] > moveCount) {
            const std::string shown = number[p] == NA_INTEGER ? "NA" : to_string(number[p]);
            throw std::out_of_range("'sample' returned move number " + shown + " at position " +
                                    to_string(p + 1) + ": move numbers run from 1 to " +
                                    to_string(moveCount));
        }
    }
}

// list(steps = <n x iter integer matrix>, acceptProb = 0), for a
// protected call.
inline SEXP newResult(int n, int iter) { return quorvex::newWalkResult(n, iter, "acceptProb"); }

// The present table, and the counts a proposal would give its changed
// cells.
class WalkState {
public:
    WalkState(const int* current, int n)
        : cells_(current, current + n),
          newCounts_(n),
          // A start with a negative cell refuses every proposal that leaves
          // one anywhere, so until the first acceptance all cells are tested.
          hasNegative_(std::any_of(cells_.begin(), cells_.end(), [](int x) { return x < 0; })) {}

    const int* cells() const { return cells_.data(); }
    // The new counts of the changed cells of the latest proposal, in order.
    const int* newCounts() const { return newCounts_.data(); }

    // Proposes to add move c. False when a cell of the proposal falls below
    // 0 or beyond the int range: such a proposal is refused.
    template <class Moves>
    bool propose(const Moves& moves, int c) {
        const R_xlen_t begin = moves.begin(c);
        bool admissible = true;
        for (R_xlen_t j = begin; j < moves.end(c); ++j) {
            const std::int64_t cell = std::int64_t{cells_[moves.row(j)]} + moves.change(c, j);
            if (cell < 0 || cell > kIntMax) admissible = false;
            newCounts_[j - begin] = static_cast<int>(cell);
        }
        if (admissible && hasNegative_) admissible = restInRange(moves, c);
        return admissible;
    }

    template <class Moves>
    void accept(const Moves& moves, int c) {
        const R_xlen_t begin = moves.begin(c);
        for (R_xlen_t j = begin; j < moves.end(c); ++j) {
            cells_[moves.row(j)] = newCounts_[j - begin];
        }
        hasNegative_ = false;
    }

private:
    // Whether every cell that move c leaves alone is at least 0 (its
    // changed cells are tested by propose()).
    template <class Moves>
    bool restInRange(const Moves& moves, int c) const {
        R_xlen_t j = moves.begin(c);
        const R_xlen_t end = moves.end(c);
        for (std::size_t k = 0; k < cells_.size(); ++k) {
            if (j < end && static_cast<std::size_t>(moves.row(j)) == k) {
                ++j;
            } else if (cells_[k] < 0) {
                return false;
            }
        }
        return true;
    }

    std::vector<int> cells_;
    std::vector<int> newCounts_;  // at most n changed cells per move
    bool hasNegative_;
};

// Counts below this bound keep their log-factorial in a table; the table
// never outgrows the counts the walk can reach.
constexpr std::int64_t kCachedCountsMax = std::int64_t{1} << 14;
// Marks a table entry not yet computed: lgamma(k + 1) > -0.2 for k >= 0.
constexpr double kNotComputed = -1.0;

// lgamma(count + 1) by R's log-gamma, as the walk is defined (the value
// of quorvex::logFactorial()), each value computed once per call for the
// counts of the table and by a direct call for any other count.
class LogFactorial {
public:
    explicit LogFactorial(int size) : cache_(static_cast<std::size_t>(size), kNotComputed) {}

    double operator()(int count) {
        if (count >= 0 && static_cast<std::size_t>(count) < cache_.size()) {
            double& value = cache_[count];
            if (value < -0.5) value = Rf_lgammafn(static_cast<double>(count) + 1.0);
            return value;
        }
        return Rf_lgammafn(static_cast<double>(count) + 1.0);
    }

private:
    std::vector<double> cache_;
};

// The size of the log-factorial table: every count up to the largest one
// the walk can reach (a start cell plus N times the largest increase of a
// cell by one move), at most kCachedCountsMax.
inline int logFactorialTableSize(const int* current, int n, std::int64_t largestIncrease,
                                 int proposals) {
    std::int64_t largestStart = 0;
    for (int k = 0; k < n; ++k) largestStart = std::max<std::int64_t>(largestStart, current[k]);
    const std::int64_t reach = largestStart + largestIncrease * proposals + 1;
    return static_cast<int>(std::min(reach, kCachedCountsMax));
}

// Lx and Ly, the log-factorial sums of the state and of a proposal, each
// from 0.0 in cell order. The state's terms and their prefix sums are
// kept: a proposal's sum equals the state's prefix up to its first changed
// cell and goes on from there in cell order, so it is the same sequence of
// additions as the full sum, made only from that cell on.
class FactorialSums {
public:
    FactorialSums(int n, int tableSize, const double* logWeights = nullptr)
        : n_(n),
          logWeights_(logWeights),
          term_(n),
          prefix_(n + std::size_t{1}),
          proposalTerm_(n),
          proposalPrefix_(n + std::size_t{1}),
          logFactorial_(tableSize) {}

    // min(1, exp(Lx - Ly)) for the proposal that gives the changed cells of
    // move c the counts `counts`.
    template <class Moves>
    double alpha(const int* state, const Moves& moves, int c, const int* counts) {
        if (!started_) start(state);
        // proposalTerm_ holds the state's terms outside a proposal; the
        // changed cells' own go in their places for this one.
        const R_xlen_t begin = moves.begin(c);
        const R_xlen_t end = moves.end(c);
        for (R_xlen_t j = begin; j < end; ++j) {
            proposalTerm_[moves.row(j)] = logFactorial_(counts[j - begin]);
        }
        const int first = begin < end ? moves.row(begin) : n_;
        double ly = prefix_[first];
        for (int k = first; k < n_; ++k) {
            ly = ly + proposalTerm_[k];
            proposalPrefix_[k + 1] = ly;
        }
        // exp() of a non-negative difference is at least 1, so the clamped
        // value is 1 without it; a NaN goes to exp() and stays NaN.
        double difference = prefix_[n_] - ly;
        if (logWeights_ != nullptr) {
            double tilt = 0.0;
            for (R_xlen_t j = begin; j < end; ++j) {
                tilt = tilt + static_cast<double>(moves.change(c, j)) * logWeights_[moves.row(j)];
            }
            difference = difference + tilt;
        }
        if (difference >= 0.0) return 1.0;
        const double alpha = std::exp(difference);
        return alpha > 1.0 ? 1.0 : alpha;
    }

    // The proposal becomes the state: its terms and sums are the state's.
    template <class Moves>
    void accept(const Moves& moves, int c) {
        const R_xlen_t begin = moves.begin(c);
        const R_xlen_t end = moves.end(c);
        for (R_xlen_t j = begin; j < end; ++j) {
            term_[moves.row(j)] = proposalTerm_[moves.row(j)];
        }
        // k < n, not k + 1 <= n: n may be the largest int.
        const int first = begin < end ? moves.row(begin) : n_;
        for (int k = first; k < n_; ++k) prefix_[k + 1] = proposalPrefix_[k + 1];
    }

    // The proposal is dropped: the changed cells get the state's terms back.
    template <class Moves>
    void reject(const Moves& moves, int c) {
        for (R_xlen_t j = moves.begin(c); j < moves.end(c); ++j) {
            proposalTerm_[moves.row(j)] = term_[moves.row(j)];
        }
    }

private:
    // The state's terms and prefix sums, at the first proposal that needs
    // them; prefix_[n] is Lx.
    void start(const int* state) {
        double sum = 0.0;
        prefix_[0] = sum;
        for (int k = 0; k < n_; ++k) {
            term_[k] = logFactorial_(state[k]);
            proposalTerm_[k] = term_[k];
            sum = sum + term_[k];
            prefix_[k + 1] = sum;
        }
        started_ = true;
    }

    int n_;
    const double* logWeights_;
    std::vector<double> term_;    // lgamma(state[k] + 1)
    std::vector<double> prefix_;  // prefix_[k]: the sum of term_[0 ... k - 1]
    std::vector<double> proposalTerm_;
    std::vector<double> proposalPrefix_;
    LogFactorial logFactorial_;
    bool started_ = false;
};

// The walk from `current` (n cells) over the `proposalCount` proposals of
// `moves`, into `result` (made by newResult); `largestIncrease` is the
// most any proposal adds to a cell (0 when none adds); `logWeights` the
// log base measure of the cells, or null for none.
template <class Moves>
void walkTables(const int* current, int n, const Moves& moves, int proposalCount,
                std::int64_t largestIncrease, int iter, int thin, Rcpp::List& result,
                const double* logWeights = nullptr) {
    const int proposals = iter * thin;
    WalkState state(current, n);
    FactorialSums sums(n, logFactorialTableSize(current, n, largestIncrease, proposals),
                       logWeights);

    quorvex::Slot<Rcpp::IntegerVector> numbers;
    numbers.fill(quorvex::callHostFunction("sample", {proposalCount, proposals, 1}));
    checkMoveNumbers(numbers.get(), proposals, proposalCount);
    quorvex::Slot<Rcpp::NumericVector> uniforms;
    uniforms.fill(quorvex::callHostFunction("runif", {proposals}));
    checkLength("runif", uniforms.get().size(), proposals, "uniforms");

    const int* number = numbers.get().begin();
    const double* uniform = uniforms.get().begin();
    int* steps = INTEGER(VECTOR_ELT(result, 0));
    const double divisor = static_cast<double>(proposals);
    double acceptSum = 0.0;
    int p = 0;
    for (int t = 0; t < iter; ++t) {
        for (int s = 0; s < thin; ++s, ++p) {
            const int c = number[p] - 1;
            const bool admissible = state.propose(moves, c);
            const double alpha =
                admissible ? sums.alpha(state.cells(), moves, c, state.newCounts()) : 0.0;
            acceptSum = acceptSum + alpha / divisor;
            // Strictly greater: a NaN alpha never accepts, nor does a refused
            // proposal, whatever a user-supplied runif() returned.
            if (admissible && alpha > uniform[p]) {
                state.accept(moves, c);
                sums.accept(moves, c);
            } else if (admissible) {
                sums.reject(moves, c);
            }
        }
        std::copy_n(state.cells(), n, steps + R_xlen_t{t} * n);
    }
    REAL(VECTOR_ELT(result, 1))[0] = acceptSum;
}

}  // namespace quorvex::walk

#endif
