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
#include <vector>

namespace {

using std::to_string;

constexpr std::int64_t intMax = INT_MAX;
const std::string intMaxText = to_string(intMax);

// A count argument: R's NA (also what R's coercion makes of a number
// beyond the int range, such as 3e9) is the most negative int, and is
// named as such rather than shown as that number.
void checkCount(const char* name, int value) {
    const std::string quoted = std::string("'") + name + "'";
    if (value == NA_INTEGER) {
        throw std::invalid_argument(quoted + " is NA: missing, or a number beyond the " +
                                    "integer range (at most " + intMaxText + ")");
    }
    if (value < 0) {
        throw std::invalid_argument(quoted + " must not be negative, but is " +
                                    to_string(value));
    }
}

// The limits of a call, checked before anything is created or drawn.
void checkArguments(const Rcpp::IntegerVector& current, const Rcpp::IntegerMatrix& moves,
                    int iter, int thin) {
    checkCount("iter", iter);
    checkCount("thin", thin);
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

// Counts below this bound keep their log-factorial in a table; the table
// never outgrows the counts the walk can reach.
constexpr std::int64_t cachedCountsMax = std::int64_t{1} << 14;
// Marks a table entry not yet computed: lgamma(k + 1) > -0.2 for k >= 0.
constexpr double notComputed = -1.0;

// lgamma(count + 1), each value computed once per call for the counts of
// the table and by a direct call for any other count.
class LogFactorial {
public:
    LogFactorial(double* table, int size) : table_(table), size_(size) {
        std::fill_n(table_, size_, notComputed);
    }
    double operator()(int count) const {
        if (count >= 0 && count < size_) {
            double& value = table_[count];
            if (value < -0.5) value = Rf_lgammafn(static_cast<double>(count) + 1.0);
            return value;
        }
        return Rf_lgammafn(static_cast<double>(count) + 1.0);
    }

private:
    double* table_;
    int size_;
};

// The size of the log-factorial table: every count up to the largest one
// the walk can reach (a start cell plus N times the largest change), at
// most cachedCountsMax.
int logFactorialTableSize(const int* start, int n, const int* entries, R_xlen_t rows,
                          int moveCount, int proposals) {
    std::int64_t largestStart = 0, largestChange = 0;
    for (int k = 0; k < n; ++k) largestStart = std::max<std::int64_t>(largestStart, start[k]);
    for (int c = 0; c < moveCount; ++c) {
        for (int k = 0; k < n; ++k) {
            largestChange = std::max<std::int64_t>(largestChange, entries[c * rows + k]);
        }
    }
    const std::int64_t reach = largestStart + largestChange * proposals + 1;
    return static_cast<int>(std::min(reach, cachedCountsMax));
}

// The number of non-zero entries in rows 0 ... n - 1 of all moves.
std::int64_t countChanges(const int* entries, R_xlen_t rows, int moveCount, int n) {
    std::int64_t changes = 0;
    for (int c = 0; c < moveCount; ++c) {
        for (int k = 0; k < n; ++k) changes += entries[c * rows + k] != 0;
    }
    return changes;
}

}  // namespace

Rcpp::List metropolisCpp(Rcpp::IntegerVector current, Rcpp::IntegerMatrix moves, int iter,
                         int thin) {
    checkArguments(current, moves, iter, thin);
    const int n = static_cast<int>(current.size());
    const R_xlen_t rows = moves.nrow();
    const int moveCount = moves.ncol();
    const int proposals = iter * thin;
    const int* entries = moves.begin();

    std::optional<Rcpp::List> result;
    quorvex::holdIn(result, quorvex::protectedCall([&] { return newResult(n, iter); }));
    {  // everything but the result is released before it is handed back

    // Each move as its non-zero rows in ascending order and the changes
    // there: a move changes few cells, and only those need work.
    const std::int64_t changes = countChanges(entries, rows, moveCount, n);
    const int tableSize =
        logFactorialTableSize(current.begin(), n, entries, rows, moveCount, proposals);
    // Integers: the state, a proposal (n each), the changed rows and their
    // changes, the new counts of one proposal (at most n).
    std::optional<Rcpp::IntegerVector> integers;
    quorvex::holdIn(integers, quorvex::newVector(INTSXP, 3 * R_xlen_t{n} + 2 * changes));
    // Where each move's changes start among all of them (moveCount + 1
    // positions): the count of changes may pass the int range.
    std::vector<R_xlen_t> firstChange(static_cast<std::size_t>(moveCount) + 1);
    // Doubles: the state's terms (n), its prefix sums and a proposal's
    // (n + 1 each), a proposal's terms (n), the log-factorial table.
    std::optional<Rcpp::NumericVector> doubles;
    quorvex::holdIn(doubles, quorvex::newVector(REALSXP, 4 * R_xlen_t{n} + 2 + tableSize));

    quorvex::Slot<Rcpp::IntegerVector> numbers;
    numbers.fill(quorvex::callHostFunction("sample", {moveCount, proposals, 1}));
    checkMoveNumbers(numbers.get(), proposals, moveCount);
    quorvex::Slot<Rcpp::NumericVector> uniforms;
    uniforms.fill(quorvex::callHostFunction("runif", {proposals}));
    checkLength("runif", uniforms.get().size(), proposals, "uniforms");

    const int* number = numbers.get().begin();
    const double* uniform = uniforms.get().begin();
    int* steps = INTEGER(VECTOR_ELT(*result, 0));

    int* state = integers->begin();
    int* proposal = state + n;
    int* newCounts = proposal + n;
    int* changedRow = newCounts + n;
    int* change = changedRow + changes;
    double* term = doubles->begin();       // lgamma(state[k] + 1)
    double* prefix = term + n;             // prefix[k]: the sum of term[0 ... k - 1]
    double* proposalPrefix = prefix + n + 1;
    double* proposalTerm = proposalPrefix + n + 1;
    const LogFactorial logFactorial(proposalTerm + n, tableSize);

    {
        R_xlen_t j = 0;
        for (int c = 0; c < moveCount; ++c) {
            firstChange[c] = j;
            for (int k = 0; k < n; ++k) {
                const int entry = entries[c * rows + k];
                if (entry != 0) {
                    changedRow[j] = k;
                    change[j] = entry;
                    ++j;
                }
            }
        }
        firstChange[moveCount] = j;
    }

    std::copy_n(current.begin(), n, state);
    // A start with a negative cell refuses every proposal that leaves one
    // anywhere, so until the first acceptance all cells are tested.
    bool stateHasNegative = std::any_of(state, state + n, [](int cell) { return cell < 0; });

    const double divisor = static_cast<double>(proposals);
    double acceptSum = 0.0;
    // The state's terms and prefix sums, computed at the first proposal
    // that needs them; prefix[n] is Lx. A proposal's sum equals the state's
    // prefix up to its first changed cell and goes on from there in cell
    // order, so it is the same sequence of additions as the full sum.
    bool haveLx = false;
    int p = 0;
    for (int t = 0; t < iter; ++t) {
        for (int s = 0; s < thin; ++s, ++p) {
            const int c = number[p] - 1;
            const R_xlen_t begin = firstChange[c], end = firstChange[c + 1];
            bool admissible = true;
            for (R_xlen_t j = begin; j < end; ++j) {
                const std::int64_t cell = std::int64_t{state[changedRow[j]]} + change[j];
                if (cell < 0 || cell > intMax) admissible = false;
                newCounts[j - begin] = static_cast<int>(cell);
            }
            if (admissible && stateHasNegative) {
                admissible = propose(state, entries + c * rows, proposal, n);
            }
            double alpha = 0.0;
            if (admissible) {
                if (!haveLx) {
                    double sum = 0.0;
                    prefix[0] = sum;
                    for (int k = 0; k < n; ++k) {
                        term[k] = logFactorial(state[k]);
                        proposalTerm[k] = term[k];
                        sum = sum + term[k];
                        prefix[k + 1] = sum;
                    }
                    haveLx = true;
                }
                // proposalTerm holds the state's terms outside a proposal;
                // the changed cells' own go in their places for this one.
                for (R_xlen_t j = begin; j < end; ++j) {
                    proposalTerm[changedRow[j]] = logFactorial(newCounts[j - begin]);
                }
                const int first = begin < end ? changedRow[begin] : n;
                double ly = prefix[first];
                for (int k = first; k < n; ++k) {
                    ly = ly + proposalTerm[k];
                    proposalPrefix[k + 1] = ly;
                }
                // exp() of a non-negative difference is at least 1, so the
                // clamped value is 1 without it; a NaN goes to exp() and
                // stays NaN.
                const double difference = prefix[n] - ly;
                if (difference >= 0.0) {
                    alpha = 1.0;
                } else {
                    alpha = std::exp(difference);
                    if (alpha > 1.0) alpha = 1.0;
                }
            }
            acceptSum = acceptSum + alpha / divisor;
            // Strictly greater: a NaN alpha never accepts, nor does a refused
            // proposal, whatever a user-supplied runif() returned.
            if (admissible && alpha > uniform[p]) {
                for (R_xlen_t j = begin; j < end; ++j) {
                    state[changedRow[j]] = newCounts[j - begin];
                    term[changedRow[j]] = proposalTerm[changedRow[j]];
                }
                if (begin < end) {
                    // k < n, not k + 1 <= n: n may be the largest int.
                    for (int k = changedRow[begin]; k < n; ++k) {
                        prefix[k + 1] = proposalPrefix[k + 1];
                    }
                }
                stateHasNegative = false;
            } else if (admissible) {
                for (R_xlen_t j = begin; j < end; ++j) {
                    proposalTerm[changedRow[j]] = term[changedRow[j]];
                }
            }
        }
        std::copy_n(state, n, steps + R_xlen_t{t} * n);
    }
    REAL(VECTOR_ELT(*result, 1))[0] = acceptSum;
    }
    return quorvex::handBack(result);
}
