// network.h: the tables of a two-way fiber as paths through a network.
//
// The columns of an r x c table are filled one after the other. After j
// columns what the rest of a table can be depends only on the remaining
// row sums, so the partial tables that leave the same remaining sums meet
// in one node (j, remaining sums), and a table is a path from the node of
// the full row sums at column 0 to the node of zeros at column c. Rows
// that the rest of the network cannot tell apart (the same structural
// zeros in the remaining columns, and for a statistic that reads them the
// same expected counts there) are interchangeable, so a node keeps their
// remaining sums sorted: the paths that differ by swapping such rows meet
// too.
//
// The weight of a column's fill x is 1 / prod x_i!, so that the weight of
// a path is that of its table. W(j, rem), the total weight of the paths
// from a node to the end, is in closed form without structural zeros,
//   W(j, rem) = N'! / (prod_i rem_i! prod_{k >= j} c_k!), N' = sum rem,
// (the multinomial identity of the columns' fills), and is found by the
// recursion W(j, rem) = sum_x W(j + 1, rem - x) / prod x_i! with them. A
// fill then moves a path on with probability W(j + 1, rem - x) / (prod x_i!
// W(j, rem)): the probability of a path is that of its table in the fiber.
#ifndef QUORVEX_EXACT_NETWORK_H
#define QUORVEX_EXACT_NETWORK_H

#include "entry/protect.h"
#include "shared.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace quorvex {
namespace exact {

// ln Gamma(1 + x) by the C library's lgamma, the term of the probability
// statistic exactly as its own routine forms it. (The network's weights
// take the package's log-factorial, logFactorial() in shared.h.)
double statisticLogGamma(double x);

struct KeyHash {
    std::size_t operator()(const std::vector<int>& key) const {
        std::uint64_t h = 0x9E3779B97F4A7C15ull;
        for (int v : key) {
            h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)) + 0x9E3779B97F4A7C15ull +
                 (h << 6) + (h >> 2);
            h *= 0xBF58476D1CE4E5B9ull;
        }
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

class TwoWay {
public:
    // The margins of `table` (r x c, counts >= 0) with the cells flagged
    // in `zeros` (one int per cell, nonzero for a structural zero, which
    // must hold 0) forced to 0. `expected` (one per cell, or empty) and
    // `readsExpected` say which rows are interchangeable: with
    // readsExpected, rows whose expected counts differ in a remaining
    // column are not.
    TwoWay(const Rcpp::IntegerMatrix& table, const Rcpp::IntegerVector& zeros,
           const Rcpp::NumericVector& expected, bool readsExpected);

    int rows() const { return r_; }
    int cols() const { return c_; }
    int colSum(int j) const { return colSums_[j]; }
    const std::vector<int>& rowSums() const { return rowSums_; }
    bool zero(int i, int j) const { return zeros_[static_cast<std::size_t>(j) * r_ + i] != 0; }
    bool hasZeros() const { return anyZero_; }
    double logFact(int n) const {
        return static_cast<std::size_t>(n) < logFact_.size() ? logFact_[n]
                                                             : quorvex::logFactorial(n);
    }

    // Sorts the remaining sums within each group of interchangeable rows
    // at column j: `fine` for the statistic, else by zeros alone.
    void canonical(std::vector<int>& rem, int j, bool fine) const;

    // Every fill of column j that the remaining sums allow (cells of
    // structural zeros held at 0), f(x) for each; false when f asks to
    // stop.
    template <class F>
    bool forFills(const std::vector<int>& rem, int j, std::vector<int>& x, F&& f) const;

    // The number of tables and ln W below node (j, rem) (rem canonical by
    // zeros); memoised. Count 0 marks a node with no completion. ln W is
    // formed with structural zeros only (without them logWeight() has it
    // in closed form): -inf otherwise, but 0 at the end columns.
    struct Below {
        double count;
        double logW;
    };
    Below below(int j, const std::vector<int>& rem);

    // ln W from the node, in closed form without structural zeros.
    double logWeight(int j, const std::vector<int>& rem);

    // The work of the count so far (fills tried) and the nodes it keeps.
    std::int64_t countWork() const { return countWork_; }
    std::size_t countNodes() const;
    void setCountBudget(double work) { budget_ = work; }
    bool overBudget() const { return static_cast<double>(countWork_) > budget_; }

private:
    int r_ = 0, c_ = 0;
    std::vector<int> rowSums_, colSums_;
    std::vector<int> zeros_;
    bool anyZero_ = false;
    std::vector<int> suffix_;      // column sums from j on
    std::vector<double> logFact_;  // up to min(total, kLogFactTable)
    // per column, the groups of rows (two or more) interchangeable there
    std::vector<std::vector<std::vector<int>>> fineGroups_, zeroGroups_;
    std::vector<std::unordered_map<std::vector<int>, Below, KeyHash>> memo_;
    std::int64_t countWork_ = 0;
    double budget_ = 1e300;
};

template <class F>
bool TwoWay::forFills(const std::vector<int>& rem, int j, std::vector<int>& x, F&& f) const {
    // caps[i]: the most cell (i, j) takes; after[i]: the caps of the rows
    // after i together, so a row takes at least what they cannot.
    const int r = r_;
    int capsBuf[64];
    std::vector<int> capsHeap;
    int* caps = capsBuf;
    if (2 * r + 1 > 64) {
        capsHeap.assign(static_cast<std::size_t>(2 * r + 1), 0);
        caps = capsHeap.data();
    }
    int* after = caps + r;
    after[r - 1] = 0;
    for (int i = 0; i < r; ++i) caps[i] = zero(i, j) ? 0 : std::min(rem[i], colSums_[j]);
    for (int i = r - 1; i > 0; --i) after[i - 1] = after[i] + caps[i];
    x.assign(static_cast<std::size_t>(r), 0);
    const int need = colSums_[j];
    if (after[0] + caps[0] < need) return true;
    // an odometer over the rows, the last row taking what is left
    int i = 0;
    int left = need;
    std::vector<int> lefts(static_cast<std::size_t>(r) + 1, 0);
    for (;;) {
        // descend from row i with `left` to place
        while (i < r - 1) {
            lefts[i] = left;
            const int lo = std::max(0, left - after[i]);
            x[i] = lo;
            left -= lo;
            ++i;
        }
        x[r - 1] = left;
        if (!f(x)) return false;
        // raise the deepest row before the last that can take one more
        int k = r - 2;
        for (; k >= 0; --k) {
            const int hi = std::min(caps[k], lefts[k]);
            if (x[k] < hi) break;
        }
        if (k < 0) return true;
        ++x[k];
        left = lefts[k] - x[k];
        i = k + 1;
    }
}

}  // namespace exact
}  // namespace quorvex

#endif
