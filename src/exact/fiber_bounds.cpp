// fiber_bounds.cpp: bounds on the number of two-way tables that share a
// table's row and column sums, from the sums alone, stratum by stratum
// (the fiber of strata is the product of theirs).
//
// Lower bound. The columns are split in halves, again and again, into a
// binary tree; every node n holds the row sums y_n of its columns (the
// root holds the row sums of the stratum) and is given a box
// [lo_n, hi_n] around the observed y_n (the root's box is the point r, a
// single column's box is unbounded). Whatever y_n is within its box, the
// row sums y_a of its first child can be any whole vector of total c_a
// (the child's column total) within
//   max(lo_a, hi_n - hi_b) <= y_a <= min(hi_a, lo_n - lo_b),
// b the other child: then y_a and y_b = y_n - y_a are in their boxes and
// not negative. Every sequence of such choices down the tree is a
// different table of the fiber, so the product over the nodes of the
// number of vectors in these ranges is a lower bound. Boxes of width 0
// give the product over pairs of neighbouring columns of their
// two-column fibers; wider boxes add the choices of how the halves share
// the rows, at the price of narrower ranges below. A few widths, both
// orientations and two column orders are tried and the largest kept.
//
// Upper bound. A table is fixed by all its columns but one, and column j
// is one of the vectors below the row sums with total c_j; the largest
// column is left out, in the orientation that gives the smaller product.
//
// The counts of vectors are exact whole numbers in doubles up to a cap
// below 2^53 (boxCount()), so both bounds are sound whatever their size.
#include "entry/protect.h"
#include "quorvex.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Counts = std::vector<double>;

// The number of whole vectors v with 0 <= v_i <= s_i and sum(v) = t, or
// at least `cap` when there are more: the coefficient of z^t in
// prod (1 + z + ... + z^s_i), one factor at a time, as window sums of
// running sums. Every partial coefficient is kept at most the cap; a
// window of capped coefficients sums to at least the cap again, so a
// coefficient is exact when it is at most the cap and at least the cap
// otherwise. With cap(t + 2) <= 2^53 every running sum is a whole number
// that a double holds exactly.
double boxCount(const Counts& s, double t, double cap, Counts& p, Counts& run) {
    const double total = std::accumulate(s.begin(), s.end(), 0.0);
    if (t < 0 || t > total) return 0;
    t = std::min(t, total - t);  // v and s - v are counted together
    if (t == 0) return 1;
    const auto n = static_cast<std::size_t>(t);
    cap = std::min(cap, std::floor(9007199254740992.0 / (t + 2)));
    p.assign(n + 1, 0.0);
    run.resize(n + 1);
    p[0] = 1;
    for (double v : s) {
        if (v <= 0) continue;
        const auto si = static_cast<std::size_t>(std::min(v, t));
        double sum = 0;
        for (std::size_t k = 0; k <= n; ++k) {
            sum += p[k];
            run[k] = sum;
        }
        for (std::size_t k = 0; k <= n; ++k) {
            double w = run[k] - (k > si ? run[k - si - 1] : 0.0);
            p[k] = w > cap ? cap : w;
        }
    }
    return p[n];
}

class TreeBound {
public:
    TreeBound(const std::vector<Counts>& columns, double f, double target)
        : cols_(columns), f_(f), target_(target) {}

    double run() {
        Counts r = sumOf(0, cols_.size() - 1);
        node(0, cols_.size() - 1, r, r);
        return bound_;
    }

private:
    Counts sumOf(std::size_t lo, std::size_t hi) const {
        Counts y(cols_[0].size(), 0.0);
        for (std::size_t j = lo; j <= hi; ++j)
            for (std::size_t i = 0; i < y.size(); ++i) y[i] += cols_[j][i];
        return y;
    }
    double totalOf(std::size_t lo, std::size_t hi) const {
        double t = 0;
        for (std::size_t j = lo; j <= hi; ++j)
            t += std::accumulate(cols_[j].begin(), cols_[j].end(), 0.0);
        return t;
    }
    bool settled() const { return bound_ == 0 || bound_ > target_; }

    void node(std::size_t lo, std::size_t hi, const Counts& boxLo, const Counts& boxHi) {
        if (lo == hi) return;
        const std::size_t mid = (lo + hi) / 2;
        const Counts ya = sumOf(lo, mid), yb = sumOf(mid + 1, hi);
        const std::size_t rows = ya.size();
        const bool leafA = lo == mid, leafB = mid + 1 == hi;
        // one half-width for both halves: a wider box on one side would be
        // cut to the other's by the ranges below
        Counts aLo(rows), aHi(rows), bLo(rows), bHi(rows), width(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            const double w = std::floor(f_ * std::min(ya[i], yb[i]));
            aLo[i] = leafA ? 0 : ya[i] - w;
            aHi[i] = leafA ? INFINITY : ya[i] + w;
            bLo[i] = leafB ? 0 : yb[i] - w;
            bHi[i] = leafB ? INFINITY : yb[i] + w;
        }
        double t = totalOf(lo, mid);
        bool empty = false;
        for (std::size_t i = 0; i < rows; ++i) {
            const double from = std::max(aLo[i], boxHi[i] - bHi[i]);
            const double to = std::min(aHi[i], boxLo[i] - bLo[i]);
            if (to < from) empty = true;
            width[i] = to - from;
            t -= from;
        }
        bound_ *= empty ? 0.0 : boxCount(width, t, INFINITY, p_, run_);
        if (settled()) return;
        node(lo, mid, aLo, aHi);
        if (settled()) return;
        node(mid + 1, hi, bLo, bHi);
    }

    const std::vector<Counts>& cols_;
    double f_, target_, bound_ = 1;
    Counts p_, run_;
};

// The columns of a rows x cols stratum (cell (i, j) at i + rows j), or of
// its transpose, in the order `order`.
std::vector<Counts> columnsOf(const double* x, int rows, int cols, bool transposed,
                              const std::vector<int>& order) {
    std::vector<Counts> out;
    for (int j : order) {
        Counts col;
        if (!transposed) {
            col.assign(x + static_cast<R_xlen_t>(rows) * j,
                       x + static_cast<R_xlen_t>(rows) * (j + 1));
        } else {
            for (int i = 0; i < cols; ++i) col.push_back(x[j + static_cast<R_xlen_t>(rows) * i]);
        }
        out.push_back(std::move(col));
    }
    return out;
}

// The most rows times total for which wide boxes are tried: their counts
// grow with rows times the total, where boxes of width 0 cost a
// two-column count per pair of columns and settle every large table.
constexpr double kWideBoxWork = 2e5;

double lowerOf(const double* x, int rows, int cols, double target) {
    double best = 1;
    if (rows < 2 || cols < 2) return best;
    double total = 0;
    for (R_xlen_t k = 0; k < static_cast<R_xlen_t>(rows) * cols; ++k) total += x[k];
    const bool wide = std::min(rows, cols) * total <= kWideBoxWork;
    const double widths[] = {0, 0.6, 0.4, 0.8, 0.2};
    for (double f : widths) {
        if (f > 0 && !wide) break;
        for (bool transposed : {false, true}) {
            const int n = transposed ? rows : cols;
            std::vector<double> sums(static_cast<std::size_t>(n), 0.0);
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j)
                    sums[static_cast<std::size_t>(transposed ? i : j)] +=
                        x[i + static_cast<R_xlen_t>(rows) * j];
            std::vector<int> sorted(static_cast<std::size_t>(n));
            std::iota(sorted.begin(), sorted.end(), 0);
            std::stable_sort(sorted.begin(), sorted.end(),
                             [&](int a, int b) { return sums[a] < sums[b]; });
            // the smallest column beside the largest, the next beside the next
            std::vector<int> inter;
            for (int k = 0; static_cast<int>(inter.size()) < n; ++k) {
                inter.push_back(sorted[k]);
                if (static_cast<int>(inter.size()) < n) inter.push_back(sorted[n - 1 - k]);
            }
            std::vector<int> given(static_cast<std::size_t>(n));
            std::iota(given.begin(), given.end(), 0);
            for (const auto* order : {&inter, &given}) {
                const auto columns = columnsOf(x, rows, cols, transposed, *order);
                best = std::max(best, TreeBound(columns, f, target).run());
                if (best > target) return best;
            }
        }
    }
    return best;
}

double upperOf(const double* x, int rows, int cols, double target) {
    double best = INFINITY;
    Counts p, run;
    for (bool transposed : {false, true}) {
        const int n = transposed ? rows : cols;
        const int m = transposed ? cols : rows;
        Counts r(static_cast<std::size_t>(m), 0.0), c(static_cast<std::size_t>(n), 0.0);
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) {
                const double v = x[i + static_cast<R_xlen_t>(rows) * j];
                r[static_cast<std::size_t>(transposed ? j : i)] += v;
                c[static_cast<std::size_t>(transposed ? i : j)] += v;
            }
        }
        if (n == 0) return 1;
        const auto largest = std::max_element(c.begin(), c.end()) - c.begin();
        double u = 1;
        for (int j = 0; j < n && u <= target && u < 9007199254740992.0; ++j) {
            if (j != largest)
                u *= boxCount(r, c[static_cast<std::size_t>(j)], 9007199254740992.0, p, run);
        }
        if (u <= target && u < 9007199254740992.0) best = std::min(best, u);
    }
    return best;
}

}  // namespace

Rcpp::NumericVector twoWayBoundsCpp(Rcpp::NumericVector cells, int rows, int cols, int strata,
                                    double target) {
    if (rows < 0 || cols < 0 || strata < 0 ||
        static_cast<double>(rows) * cols * strata != static_cast<double>(cells.size())) {
        throw std::invalid_argument("'cells' must hold rows x cols x strata counts");
    }
    for (double v : cells) {
        if (!(v >= 0) || v != std::floor(v) || v > 2147483647.0)
            throw std::invalid_argument("'cells' must hold whole counts >= 0");
    }
    double lower = 1, upper = 1;
    const R_xlen_t size = static_cast<R_xlen_t>(rows) * cols;
    for (int s = 0; s < strata && lower <= target; ++s)
        lower *= lowerOf(cells.begin() + size * s, rows, cols, target / lower);
    if (lower > target) {
        upper = INFINITY;
    } else {
        for (int s = 0; s < strata && upper <= target; ++s)
            upper *= upperOf(cells.begin() + size * s, rows, cols, target / upper);
        if (!(upper <= target)) upper = INFINITY;
    }
    std::optional<Rcpp::NumericVector> result;
    quorvex::holdIn(result, quorvex::newVector(REALSXP, 2));
    (*result)[0] = lower;
    (*result)[1] = upper;
    return quorvex::handBack(result);
}
