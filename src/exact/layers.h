// layers.h: the tables of a three-way fiber as paths through a network
// over its layers.
//
// An I x J x K table is taken as K layers, each an I x J table whose row
// and column sums (the [ik] and [jk] margins) are fixed. Under no
// three-way interaction the [ij] margin is fixed too: after some layers
// what the rest of a table can be depends only on what remains of it, so
// the partial tables that leave the same remainder meet in one node
// (k, remainder), and the last layer takes the remainder whole. Under
// conditional independence of rows and columns given the layer (shared
// margin none) the layers are independent: every depth has one node, and
// the law of a statistic is the convolution of the layers' laws.
//
// A fill x of layer k has the weight 1 / prod x!, so that a path's weight
// is its table's; W(k, rem), the total weight of the paths from a node to
// the end, is found with the number of tables below the node by one
// memoised recursion. A fill moves a path on with probability
// W(k + 1, rem - x) / (prod x! W(k, rem)).
#ifndef QUORVEX_EXACT_LAYERS_H
#define QUORVEX_EXACT_LAYERS_H

#include "entry/protect.h"
#include "exact/network.h"
#include "shared.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quorvex {
namespace exact {

class Layers {
public:
    // `table`: I x J x K counts (dims from the array), the layers along the
    // last axis; `zeros`: one int per cell, nonzero for a structural zero
    // (which must hold 0); `shared`: 1 when the [ij] margin is fixed, 0
    // when it is not.
    Layers(const Rcpp::IntegerVector& table, const Rcpp::IntegerVector& zeros, int shared);

    int rows() const { return I_; }
    int cols() const { return J_; }
    int layers() const { return K_; }
    int layerCells() const { return L_; }
    bool shared() const { return shared_; }
    int total() const { return total_; }
    double logFact(int n) const { return logFact_[n]; }
    bool zero(int k, int cell) const {
        return zeros_[static_cast<std::size_t>(k) * L_ + cell] != 0;
    }
    int rowSum(int k, int i) const { return rowSums_[static_cast<std::size_t>(k) * I_ + i]; }
    int colSum(int k, int j) const { return colSums_[static_cast<std::size_t>(k) * J_ + j]; }
    // The node of the start: the [ij] margin (empty without one).
    std::vector<int> start() const { return shared_ ? margin_ : std::vector<int>(); }

    // A node whose remaining layers are taken whole: the last layer with
    // the [ij] margin fixed, the end without.
    bool terminal(int k) const { return shared_ ? k == K_ - 1 : k == K_; }

    // Every fill of layer k that its margins and `rem` allow, f(x, lw) for
    // each, lw = -sum ln x!; false when f asks to stop.
    template <class F>
    bool forFills(int k, const std::vector<int>& rem, F&& f);

    // The node a fill leads to.
    void childOf(const std::vector<int>& rem, const std::vector<int>& x,
                 std::vector<int>& child) const {
        child.resize(rem.size());
        for (std::size_t c = 0; c < rem.size(); ++c) child[c] = rem[c] - x[c];
    }

    // The number of tables and ln W below a node; memoised. Count 0 marks
    // a node with no completion.
    struct Below {
        double count;
        double logW;
    };
    Below below(int k, const std::vector<int>& rem);

    // The work of the network is counted in units of 'exact_limit' of two
    // kinds. Its memory: a value of the statistic held at a node (16
    // bytes) is one unit, and a node of the network (its key, its map
    // entry and what it holds besides its values) nodeUnits(). Its time: a
    // step (a fill of a layer tried, or a value carried along a fill)
    // costs 1 / kStepsPerUnit of a unit, about what a step takes beside
    // the enumeration of one small table. The work is within a limit when
    // both are.
    static constexpr double kStepsPerUnit = 8;
    double nodeUnits() const { return (96.0 + 4.0 * L_) / 16.0; }

    // The work of the count so far: the fills it tried and the nodes it
    // keeps; and its limit (in units, as above).
    std::int64_t countWork() const { return countWork_; }
    std::size_t countNodes() const { return nodes_; }
    void setCountBudget(double work) { budget_ = work; }
    bool overBudget() const {
        return static_cast<double>(countWork_) > kStepsPerUnit * budget_ ||
               static_cast<double>(nodes_) * nodeUnits() > budget_;
    }

private:
    int I_ = 0, J_ = 0, K_ = 0, L_ = 0, total_ = 0;
    bool shared_ = false;
    std::vector<int> rowSums_, colSums_, margin_, zeros_;
    std::vector<double> logFact_;
    std::vector<std::unordered_map<std::vector<int>, Below, KeyHash>> memo_;
    std::int64_t countWork_ = 0;
    std::size_t nodes_ = 0;
    double budget_ = 1e300;
};

template <class F>
bool Layers::forFills(int k, const std::vector<int>& rem, F&& f) {
    const int I = I_, J = J_;
    // the most each cell can take: 0 at a structural zero, else what
    // remains of the shared margin there
    std::vector<int> caps(static_cast<std::size_t>(L_));
    for (int cell = 0; cell < L_; ++cell)
        caps[cell] = zero(k, cell) ? 0 : shared_ ? rem[cell] : total_;
    auto cap = [&](int i, int j) { return caps[static_cast<std::size_t>(j) * I + i]; };
    // the fill under way, and what its rows and columns still need (its
    // own: f may fill the layers after it)
    std::vector<int> fill(static_cast<std::size_t>(L_), 0);
    std::vector<int> rowLeft(static_cast<std::size_t>(I)), colLeft(static_cast<std::size_t>(J));
    for (int i = 0; i < I; ++i) rowLeft[i] = rowSum(k, i);
    for (int j = 0; j < J; ++j) colLeft[j] = colSum(k, j);
    // The cells in ascending order; the last row of a column and the last
    // column take what their column and rows still need. `lw` is the sum
    // of -ln x! of the cells before, one term at a time.
    std::vector<double> lwAt(static_cast<std::size_t>(L_) + 1, 0.0);
    bool go = true;
    auto visit = [&](auto&& self, int p) -> void {
        if (!go) return;
        if (p == L_) {
            go = f(fill, lwAt[L_]);
            return;
        }
        const int i = p % I, j = p / I;
        int lo, hi;
        if (j == J - 1) {
            lo = hi = rowLeft[i];
        } else if (i == I - 1) {
            lo = colLeft[j];
            hi = std::min(lo, rowLeft[i]);
        } else {
            hi = std::min(std::min(cap(i, j), rowLeft[i]), colLeft[j]);
            int below = 0;  // what the later rows of the column can take
            for (int a = i + 1; a < I; ++a) below += std::min(cap(a, j), rowLeft[a]);
            lo = std::max(0, colLeft[j] - below);
        }
        // what the later columns of the row can take
        int right = 0;
        for (int b = j + 1; b < J; ++b) right += std::min(cap(i, b), colLeft[b]);
        lo = std::max(lo, rowLeft[i] - right);
        hi = std::min(hi, cap(i, j));
        for (int v = lo; v <= hi && go; ++v) {
            fill[p] = v;
            rowLeft[i] -= v;
            colLeft[j] -= v;
            lwAt[p + 1] = lwAt[p] - logFact_[v];
            self(self, p + 1);
            rowLeft[i] += v;
            colLeft[j] += v;
        }
        fill[p] = 0;
    };
    visit(visit, 0);
    return go;
}

}  // namespace exact
}  // namespace quorvex

#endif
