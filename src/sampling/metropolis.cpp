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
#include "entry/convert.h"
#include "entry/host_call.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using std::to_string;

constexpr std::int64_t kIntMax = INT_MAX;

// A count argument: R's NA (also what R's coercion makes of a number
// beyond the int range, such as 3e9) is the most negative int, and is
// named as such rather than shown as that number.
void checkCount(const char* name, int value) {
    const std::string quoted = std::string("'") + name + "'";
    if (value == NA_INTEGER) {
        throw std::invalid_argument(quoted + " is NA: missing, or a number beyond the " +
                                    "integer range (at most " + to_string(kIntMax) + ")");
    }
    if (value < 0) {
        throw std::invalid_argument(quoted + " must not be negative, but is " + to_string(value));
    }
}

// The limits of a call, checked before anything is created or drawn: the
// guards of memory and of the 32-bit sizes (see quorvex.h). A missing
// count or change is refused because NA is the most negative int, which
// the walk would take for a count and turn into a number.
void checkArguments(const Rcpp::IntegerVector& current, const Rcpp::IntegerMatrix& moves, int iter,
                    int thin) {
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
                                        to_string(k + 1) + ": a missing count cannot be walked");
        }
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

// A host function's result must hold a value for every proposal.
void checkLength(const char* function, R_xlen_t have, int need, const char* what) {
    if (have < need) {
        throw std::length_error(std::string("'") + function + "' returned a vector of length " +
                                to_string(have) + " but the walk needs " + to_string(need) + " " +
                                what);
    }
}

// A host function's result must be numbers: any other type is said in the
// user's terms, before a conversion would refuse it in its own.
SEXP hostNumbers(const char* function, SEXP value, int need, const char* what) {
    if (!quorvex::acceptedStorage(value)) {
        throw std::invalid_argument(
            std::string("'") + function + "()' returned an object of type " +
            Rf_type2char(TYPEOF(value)) + " but the walk needs " + to_string(need) + " " + what);
    }
    return value;
}

void checkMoveNumbers(const Rcpp::IntegerVector& numbers, int proposals, int moveCount) {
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

// list(steps = <n x iter integer matrix>, acceptProb = 0); R API only,
// for a protected call. The walk writes every column of "steps", so its
// cells are not cleared first.
SEXP newResult(int n, int iter) {
    SEXP steps = Rf_protect(Rf_allocMatrix(INTSXP, n, iter));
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

// The moves in sparse form: for each move, its changed rows (among rows
// 0 ... n - 1) in ascending order and the change there. A move changes
// few cells, and only those need work.
class SparseMoves {
public:
    SparseMoves(const Rcpp::IntegerMatrix& moves, int n)
        : entries_(moves.begin()),
          nrow_(moves.nrow()),
          n_(n),
          start_(moves.ncol() + std::size_t{1}) {
        const int count = moves.ncol();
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
                    ++j;
                }
            }
        }
        start_[count] = j;
    }

    // Move c's changes are those at positions begin(c) ... end(c) - 1.
    R_xlen_t begin(int c) const { return start_[c]; }
    R_xlen_t end(int c) const { return start_[c + 1]; }
    int row(R_xlen_t j) const { return rows_[j]; }
    int change(R_xlen_t j) const { return changes_[j]; }
    // The first changed row of move c; n when it changes none.
    int firstRow(int c) const { return begin(c) < end(c) ? row(begin(c)) : n_; }
    // Column c of `moves` itself.
    const int* column(int c) const { return entries_ + c * nrow_; }

private:
    const int* entries_;
    R_xlen_t nrow_;
    int n_;
    std::vector<R_xlen_t> start_;
    std::vector<int> rows_;
    std::vector<int> changes_;
};

// The present table, and the counts a proposal would give its changed
// cells.
class WalkState {
public:
    WalkState(const Rcpp::IntegerVector& current, int n)
        : cells_(current.begin(), current.begin() + n),
          newCounts_(n),
          // A start with a negative cell refuses every proposal that leaves
          // one anywhere, so until the first acceptance all cells are tested.
          hasNegative_(std::any_of(cells_.begin(), cells_.end(), [](int x) { return x < 0; })) {}

    const int* cells() const { return cells_.data(); }
    // The new counts of the changed cells of the latest proposal, in order.
    const int* newCounts() const { return newCounts_.data(); }

    // Proposes to add move c. False when a cell of the proposal falls below
    // 0 or beyond the int range: such a proposal is refused.
    bool propose(const SparseMoves& moves, int c) {
        const R_xlen_t begin = moves.begin(c);
        bool admissible = true;
        for (R_xlen_t j = begin; j < moves.end(c); ++j) {
            const std::int64_t cell = std::int64_t{cells_[moves.row(j)]} + moves.change(j);
            if (cell < 0 || cell > kIntMax) admissible = false;
            newCounts_[j - begin] = static_cast<int>(cell);
        }
        if (admissible && hasNegative_) admissible = inRange(moves.column(c));
        return admissible;
    }

    void accept(const SparseMoves& moves, int c) {
        const R_xlen_t begin = moves.begin(c);
        for (R_xlen_t j = begin; j < moves.end(c); ++j) {
            cells_[moves.row(j)] = newCounts_[j - begin];
        }
        hasNegative_ = false;
    }

private:
    // Whether every cell of state + move is within 0 ... the largest int.
    bool inRange(const int* move) const {
        for (std::size_t k = 0; k < cells_.size(); ++k) {
            const std::int64_t cell = std::int64_t{cells_[k]} + move[k];
            if (cell < 0 || cell > kIntMax) return false;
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

// lgamma(count + 1), each value computed once per call for the counts of
// the table and by a direct call for any other count.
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
// the walk can reach (a start cell plus N times the largest change), at
// most kCachedCountsMax.
int logFactorialTableSize(const Rcpp::IntegerVector& current, const SparseMoves& moves,
                          int moveCount, int n, int proposals) {
    std::int64_t largestStart = 0, largestChange = 0;
    for (int k = 0; k < n; ++k) largestStart = std::max<std::int64_t>(largestStart, current[k]);
    for (int c = 0; c < moveCount; ++c) {
        for (R_xlen_t j = moves.begin(c); j < moves.end(c); ++j) {
            largestChange = std::max<std::int64_t>(largestChange, moves.change(j));
        }
    }
    const std::int64_t reach = largestStart + largestChange * proposals + 1;
    return static_cast<int>(std::min(reach, kCachedCountsMax));
}

// Lx and Ly, the log-factorial sums of the state and of a proposal, each
// from 0.0 in cell order. The state's terms and their prefix sums are
// kept: a proposal's sum equals the state's prefix up to its first changed
// cell and goes on from there in cell order, so it is the same sequence of
// additions as the full sum, made only from that cell on.
class FactorialSums {
public:
    FactorialSums(int n, int tableSize)
        : n_(n),
          term_(n),
          prefix_(n + std::size_t{1}),
          proposalTerm_(n),
          proposalPrefix_(n + std::size_t{1}),
          logFactorial_(tableSize) {}

    // min(1, exp(Lx - Ly)) for the proposal that gives the changed cells of
    // move c the counts `counts`.
    double alpha(const int* state, const SparseMoves& moves, int c, const int* counts) {
        if (!started_) start(state);
        // proposalTerm_ holds the state's terms outside a proposal; the
        // changed cells' own go in their places for this one.
        const R_xlen_t begin = moves.begin(c);
        for (R_xlen_t j = begin; j < moves.end(c); ++j) {
            proposalTerm_[moves.row(j)] = logFactorial_(counts[j - begin]);
        }
        const int first = moves.firstRow(c);
        double ly = prefix_[first];
        for (int k = first; k < n_; ++k) {
            ly = ly + proposalTerm_[k];
            proposalPrefix_[k + 1] = ly;
        }
        // exp() of a non-negative difference is at least 1, so the clamped
        // value is 1 without it; a NaN goes to exp() and stays NaN.
        const double difference = prefix_[n_] - ly;
        if (difference >= 0.0) return 1.0;
        const double alpha = std::exp(difference);
        return alpha > 1.0 ? 1.0 : alpha;
    }

    // The proposal becomes the state: its terms and sums are the state's.
    void accept(const SparseMoves& moves, int c) {
        for (R_xlen_t j = moves.begin(c); j < moves.end(c); ++j) {
            term_[moves.row(j)] = proposalTerm_[moves.row(j)];
        }
        // k < n, not k + 1 <= n: n may be the largest int.
        for (int k = moves.firstRow(c); k < n_; ++k) prefix_[k + 1] = proposalPrefix_[k + 1];
    }

    // The proposal is dropped: the changed cells get the state's terms back.
    void reject(const SparseMoves& moves, int c) {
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
    std::vector<double> term_;    // lgamma(state[k] + 1)
    std::vector<double> prefix_;  // prefix_[k]: the sum of term_[0 ... k - 1]
    std::vector<double> proposalTerm_;
    std::vector<double> proposalPrefix_;
    LogFactorial logFactorial_;
    bool started_ = false;
};

// The walk itself, into `result` (made by newResult).
void walk(const Rcpp::IntegerVector& current, const Rcpp::IntegerMatrix& moves, int iter, int thin,
          Rcpp::List& result) {
    const int n = static_cast<int>(current.size());
    const int moveCount = moves.ncol();
    const int proposals = iter * thin;

    const SparseMoves sparse(moves, n);
    WalkState state(current, n);
    FactorialSums sums(n, logFactorialTableSize(current, sparse, moveCount, n, proposals));

    quorvex::Slot<Rcpp::IntegerVector> numbers;
    numbers.fill(hostNumbers("sample",
                             quorvex::callHostFunction("sample", {moveCount, proposals, 1}),
                             proposals, "move numbers"));
    checkMoveNumbers(numbers.get(), proposals, moveCount);
    quorvex::Slot<Rcpp::NumericVector> uniforms;
    uniforms.fill(hostNumbers("runif", quorvex::callHostFunction("runif", {proposals}), proposals,
                              "uniforms"));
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
            const bool admissible = state.propose(sparse, c);
            const double alpha =
                admissible ? sums.alpha(state.cells(), sparse, c, state.newCounts()) : 0.0;
            acceptSum = acceptSum + alpha / divisor;
            // Strictly greater: a NaN alpha never accepts, nor does a refused
            // proposal, whatever a user-supplied runif() returned.
            if (admissible && alpha > uniform[p]) {
                state.accept(sparse, c);
                sums.accept(sparse, c);
            } else if (admissible) {
                sums.reject(sparse, c);
            }
        }
        std::copy_n(state.cells(), n, steps + R_xlen_t{t} * n);
    }
    REAL(VECTOR_ELT(result, 1))[0] = acceptSum;
}

}  // namespace

Rcpp::List metropolisCpp(Rcpp::IntegerVector current, Rcpp::IntegerMatrix moves, int iter,
                         int thin) {
    checkArguments(current, moves, iter, thin);
    std::optional<Rcpp::List> result;
    quorvex::holdIn(result, quorvex::protectedCall(
                                [&] { return newResult(static_cast<int>(current.size()), iter); }));
    walk(current, moves, iter, thin, *result);
    return quorvex::handBack(result);
}
