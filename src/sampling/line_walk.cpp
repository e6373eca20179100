// line_walk.cpp: walks over tables of counts that move along whole lines.
//
// Each proposal picks a direction m and looks at the line of tables
// x + c m, c an integer, with no negative cell (and none beyond the int
// range). With `heat` the next table is drawn from the target law on that
// line, weights w(c) = 1 / prod_k (x_k + c m_k)!, a heat-bath update; the
// weights are log-concave in c, so they rise to one mode and fall on both
// sides. Without `heat` the walk steps c = -1 or +1, each with probability
// 1/2, and accepts by the Metropolis rule min(1, w(c) / w(0)).
//
// The direction is a column of `moves` drawn uniformly (`combine` 0), or
// (`combine` 1) a random integer combination of columns: k terms, k = 1
// with probability 1/2, 2 with 1/4 and so on; each term a column drawn
// uniformly (with replacement) times a coefficient +-a, a = 1, 2, ... with
// probabilities 1/2, 1/4, ... and the sign even. Every integer combination
// of the columns has positive probability, so when they span the lattice
// of moves of a model every difference of two tables with its margins is
// a direction the walk can take in one step.
//
// The heat-bath draw: the mode of the weights by bisection on the ratio
// f(c) = w(c + 1) / w(c) (f decreases in c), the weights relative to the
// mode's, outwards on either side until they fall below kTail (the mass
// left out is of the order of 1e-17 of the total), then one uniform u
// inverted against their running sum in the order mode, one up, one down,
// and so on. A direction whose changes add up to at most kProductChanges
// in absolute value forms f(c) as a quotient of two products of the
// factors of the factorial ratios (each below 2^496, so neither
// overflows), in ascending cell order; any other forms the log-weights as
// sums of lgamma(x_k + c m_k + 1) from 0.0 in ascending cell order.
//
// With a base measure (weightedLineWalkCpp) the weights are
// w(c) = prod_k v_k^(x_k + c m_k) / (x_k + c m_k)!, v the weight of each
// cell, given by its log: the unweighted ones times exp(c t), t the sum of
// m_k log v_k over the changed cells from 0.0 in ascending cell order.
// They stay log-concave in c. The ratio f(c) is the product form times
// exp(t), formed once per line, and the log form subtracts c t; without a
// base measure neither factor is formed, so those walks keep their bits.
//
// Every draw is one unif_rand() of R's generator (the call frame has
// loaded its state), in the order the comments below give, so a walk
// repeats exactly under set.seed().
#include "entry/protect.h"
#include "quorvex.h"
#include "sampling/log_weights.h"
#include "shared.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using std::to_string;

using quorvex::checkCount;
using quorvex::kIntMax;
using quorvex::kPollWork;
using quorvex::pollInterrupt;
// The largest coefficient of a term, and the most terms of a direction.
constexpr int kMaxCoefficient = 1 << 20;
// A combination whose running sum leaves this bound in some cell is
// dropped (the proposal leaves the table as it is): no cell of a line
// through a table can then move.
constexpr std::int64_t kDirectionBound = std::int64_t{1} << 52;
constexpr std::int64_t kProductChanges = 16;
constexpr double kTail = 1e-17;

void checkFlag(const char* name, int value) {
    if (value != 0 && value != 1) {
        throw std::invalid_argument(std::string("'") + name + "' must be 0 or 1, but is " +
                                    (value == NA_INTEGER ? std::string("NA") : to_string(value)));
    }
}

void checkArguments(const Rcpp::IntegerVector& current, const Rcpp::IntegerMatrix& moves, int iter,
                    int thin, int combine, int heat) {
    checkCount("iter", iter);
    checkCount("thin", thin);
    checkFlag("combine", combine);
    checkFlag("heat", heat);
    const std::int64_t proposals = std::int64_t{iter} * thin;
    if (proposals > kIntMax) {
        throw std::length_error("'iter' * 'thin' = " + to_string(proposals) +
                                " proposals: more than " + to_string(kIntMax));
    }
    const R_xlen_t n = current.size();
    if (n > kIntMax) {
        throw std::length_error("'current' has " + to_string(n) + " cells: more than " +
                                to_string(kIntMax));
    }
    if (std::int64_t{n} * iter > kIntMax) {
        throw std::length_error("'current' has " + to_string(n) + " cells and 'iter' is " +
                                to_string(iter) + ": 'steps' would hold more than " +
                                to_string(kIntMax) + " cells");
    }
    if (moves.nrow() != n) {
        throw std::length_error("'moves' has " + to_string(moves.nrow()) +
                                " rows but 'current' has " + to_string(n) +
                                " cells: one row per cell is needed");
    }
    if (moves.ncol() == 0 && proposals > 0) {
        throw std::invalid_argument("'moves' has no columns but the walk makes " +
                                    to_string(proposals) + " proposals");
    }
    for (R_xlen_t k = 0; k < n; ++k) {
        const int v = current[k];
        if (v == NA_INTEGER || v < 0) {
            throw std::invalid_argument("'current' must hold counts >= 0, but cell " +
                                        to_string(k + 1) +
                                        (v == NA_INTEGER ? " is missing" : " is " + to_string(v)));
        }
    }
    const int* entries = moves.begin();
    const R_xlen_t size = moves.size();
    for (R_xlen_t k = 0; k < size; ++k) {
        if (entries[k] == NA_INTEGER) {
            throw std::invalid_argument(
                "'moves' has a missing entry in row " + to_string(k % n + 1) + " of column " +
                to_string(k / n + 1) + ": a missing change cannot be walked");
        }
    }
}

// A uniform pick from 0 ... count - 1: one uniform.
int pick(int count) {
    const int j = static_cast<int>(unif_rand() * count);
    return j < count ? j : count - 1;
}

// The columns of `moves` by their non-zero entries, rows ascending.
using Columns = quorvex::SparseColumns;

// A direction: its changed rows, ascending, and the changes there.
struct Direction {
    std::vector<int> rows;
    std::vector<std::int64_t> changes;
};

// Draws a direction into `d`. With `combine` the draws are, in order:
// the number of terms (one uniform per extra term, each extra term with
// probability 1/2 while fewer than the number of columns), then per term
// a column, one uniform per extra unit of its coefficient (probability
// 1/2 each, up to kMaxCoefficient) and one for its sign (negative below
// 1/2). False when the direction changes no cell or leaves the bounds.
class DirectionDraw {
public:
    DirectionDraw(const Columns& columns, int n, int count)
        : columns_(columns),
          count_(count),
          sum_(static_cast<std::size_t>(n), 0),
          seen_(static_cast<std::size_t>(n), 0) {}

    bool draw(bool combine, Direction& d, std::int64_t& work) {
        d.rows.clear();
        d.changes.clear();
        if (!combine) {
            const int c = pick(count_);
            for (R_xlen_t j = columns_.start[c]; j < columns_.start[c + 1]; ++j) {
                d.rows.push_back(columns_.rows[j]);
                d.changes.push_back(columns_.changes[j]);
            }
            work += static_cast<std::int64_t>(d.rows.size()) + 1;
            return !d.rows.empty();
        }
        int terms = 1;
        while (terms < count_ && unif_rand() < 0.5) ++terms;
        bool bounded = true;
        touched_.clear();
        for (int t = 0; t < terms; ++t) {
            const int c = pick(count_);
            std::int64_t a = 1;
            while (a < kMaxCoefficient && unif_rand() < 0.5) ++a;
            if (unif_rand() < 0.5) a = -a;
            for (R_xlen_t j = columns_.start[c]; j < columns_.start[c + 1]; ++j) {
                const int k = columns_.rows[j];
                if (!seen_[k]) {
                    seen_[k] = 1;
                    touched_.push_back(k);
                }
                if (bounded) {
                    sum_[k] += a * columns_.changes[j];
                    if (sum_[k] > kDirectionBound || sum_[k] < -kDirectionBound) bounded = false;
                }
            }
            work += columns_.start[c + 1] - columns_.start[c] + 1;
        }
        std::sort(touched_.begin(), touched_.end());
        for (int k : touched_) {
            if (sum_[k] != 0) {
                d.rows.push_back(k);
                d.changes.push_back(sum_[k]);
            }
            sum_[k] = 0;
            seen_[k] = 0;
        }
        work += static_cast<std::int64_t>(touched_.size());
        return bounded && !d.rows.empty();
    }

private:
    const Columns& columns_;
    int count_;
    std::vector<std::int64_t> sum_;
    std::vector<char> seen_;
    std::vector<int> touched_;
};

// The line through the table x in direction d: the range of c, the ratio
// of consecutive weights and the log-weights.
class Line {
public:
    Line(const std::vector<int>& x, const Direction& d, const double* logWeights) : x_(x), d_(d) {
        if (logWeights != nullptr) {
            weighted_ = true;
            double t = 0.0;
            for (std::size_t i = 0; i < d.rows.size(); ++i) {
                t = t + static_cast<double>(d.changes[i]) * logWeights[d.rows[i]];
            }
            tilt_ = t;
            scale_ = std::exp(t);
        }
        std::int64_t changes = 0;
        for (std::size_t i = 0; i < d.rows.size(); ++i) {
            const std::int64_t m = d.changes[i];
            const std::int64_t v = x[d.rows[i]];
            if (m > kIntMax || m < -kIntMax) {
                lo_ = hi_ = 0;
                return;
            }
            const std::int64_t a = m > 0 ? m : -m;
            changes += a;
            const std::int64_t down = v / a, up = (kIntMax - v) / a;
            lo_ = std::max(lo_, m > 0 ? -down : -up);
            hi_ = std::min(hi_, m > 0 ? up : down);
        }
        product_ = changes <= kProductChanges;
    }

    std::int64_t lo() const { return lo_; }
    std::int64_t hi() const { return hi_; }
    bool product() const { return product_; }

    // w(c + 1) / w(c) as a product, for lo <= c < hi.
    // The factors that fall and those that rise are multiplied apart, in
    // ascending cell order, and divided once.
    double ratio(std::int64_t c) const {
        double up = 1.0, down = 1.0;
        for (std::size_t i = 0; i < d_.rows.size(); ++i) {
            const std::int64_t m = d_.changes[i];
            const std::int64_t y = x_[d_.rows[i]] + c * m;
            if (m > 0) {
                for (std::int64_t t = 1; t <= m; ++t) down = down * static_cast<double>(y + t);
            } else {
                for (std::int64_t t = 0; t < -m; ++t) up = up * static_cast<double>(y - t);
            }
        }
        return weighted_ ? up / down * scale_ : up / down;
    }

    // The sum of lgamma(x_k + c m_k + 1) over the changed cells, so that
    // log w(c) - log w(c') = logSum(c') - logSum(c).
    double logSum(std::int64_t c) const {
        double s = 0.0;
        for (std::size_t i = 0; i < d_.rows.size(); ++i) {
            const std::int64_t y = x_[d_.rows[i]] + c * d_.changes[i];
            s = s + quorvex::logFactorial(y);
        }
        return weighted_ ? s - static_cast<double>(c) * tilt_ : s;
    }

    // Whether w(c + 1) <= w(c), for lo <= c < hi.
    bool fallsAfter(std::int64_t c) const {
        return product_ ? ratio(c) <= 1.0 : logSum(c + 1) >= logSum(c);
    }

    // The first c from which the weights no longer rise.
    std::int64_t mode(std::int64_t& work) const {
        std::int64_t a = lo_, b = hi_;
        while (a < b) {
            const std::int64_t mid = a + (b - a) / 2;
            if (fallsAfter(mid)) {
                b = mid;
            } else {
                a = mid + 1;
            }
            work += static_cast<std::int64_t>(d_.rows.size()) + 1;
        }
        return a;
    }

private:
    const std::vector<int>& x_;
    const Direction& d_;
    std::int64_t lo_ = -kIntMax, hi_ = kIntMax;
    bool product_ = true;
    bool weighted_ = false;
    double tilt_ = 0.0;
    double scale_ = 1.0;
};

// The heat-bath draw of c on the line; one uniform. `up` and `down` hold
// the weights of mode + 1, mode + 2, ... and mode - 1, mode - 2, ...
std::int64_t heatBath(const Line& line, std::vector<double>& up, std::vector<double>& down,
                      std::int64_t& work) {
    const std::int64_t mode = line.mode(work);
    up.clear();
    down.clear();
    if (line.product()) {
        double w = 1.0;
        for (std::int64_t c = mode; c < line.hi(); ++c) {
            w = w * line.ratio(c);
            if (!(w >= kTail)) break;
            up.push_back(w);
        }
        w = 1.0;
        for (std::int64_t c = mode; c > line.lo(); --c) {
            w = w / line.ratio(c - 1);
            if (!(w >= kTail)) break;
            down.push_back(w);
        }
    } else {
        const double top = line.logSum(mode);
        for (std::int64_t c = mode + 1; c <= line.hi(); ++c) {
            const double w = std::exp(top - line.logSum(c));
            if (!(w >= kTail)) break;
            up.push_back(w);
        }
        for (std::int64_t c = mode - 1; c >= line.lo(); --c) {
            const double w = std::exp(top - line.logSum(c));
            if (!(w >= kTail)) break;
            down.push_back(w);
        }
    }
    const std::size_t longest = std::max(up.size(), down.size());
    work += static_cast<std::int64_t>(2 * longest + 1) * 2;
    double total = 1.0;
    for (std::size_t i = 0; i < longest; ++i) {
        if (i < up.size()) total = total + up[i];
        if (i < down.size()) total = total + down[i];
    }
    const double target = unif_rand() * total;
    double sum = 1.0;
    if (target < sum) return mode;
    std::int64_t last = mode;
    for (std::size_t i = 0; i < longest; ++i) {
        const std::int64_t step = static_cast<std::int64_t>(i) + 1;
        if (i < up.size()) {
            sum = sum + up[i];
            last = mode + step;
            if (target < sum) return last;
        }
        if (i < down.size()) {
            sum = sum + down[i];
            last = mode - step;
            if (target < sum) return last;
        }
    }
    return last;
}

// The Metropolis step: a sign (one uniform, -1 below 1/2), and, when the
// table x + c m has no negative cell, the acceptance uniform.
std::int64_t metropolisStep(const Line& line) {
    const std::int64_t c = unif_rand() < 0.5 ? -1 : 1;
    if (c < line.lo() || c > line.hi()) return 0;
    double alpha;
    if (line.product()) {
        alpha = c > 0 ? line.ratio(0) : 1.0 / line.ratio(-1);
    } else {
        alpha = std::exp(line.logSum(0) - line.logSum(c));
    }
    return alpha > unif_rand() ? c : 0;
}

// The walk of both entry points; `logWeights` is null without a base
// measure.
Rcpp::List runLineWalk(const Rcpp::IntegerVector& current, const Rcpp::IntegerMatrix& moves,
                       int iter, int thin, int combine, int heat, const double* logWeights) {
    checkArguments(current, moves, iter, thin, combine, heat);
    const int n = static_cast<int>(current.size());
    std::optional<Rcpp::List> result;
    quorvex::holdIn(
        result, quorvex::protectedCall([&] { return quorvex::newWalkResult(n, iter, "moved"); }));
    {
        const Columns columns(moves, n);
        DirectionDraw directions(columns, n, moves.ncol());
        std::vector<int> x(current.begin(), current.end());
        Direction d;
        std::vector<double> up, down;
        int* steps = INTEGER(VECTOR_ELT(*result, 0));
        std::int64_t work = 0, moved = 0;
        for (int t = 0; t < iter; ++t) {
            for (int s = 0; s < thin; ++s) {
                if (directions.draw(combine == 1, d, work)) {
                    const Line line(x, d, logWeights);
                    if (line.lo() < line.hi()) {
                        const std::int64_t c =
                            heat == 1 ? heatBath(line, up, down, work) : metropolisStep(line);
                        if (c != 0) {
                            for (std::size_t i = 0; i < d.rows.size(); ++i) {
                                x[d.rows[i]] = static_cast<int>(x[d.rows[i]] + c * d.changes[i]);
                            }
                            ++moved;
                        }
                    }
                }
                if (work >= kPollWork) {
                    work = 0;
                    pollInterrupt();
                }
            }
            std::copy(x.begin(), x.end(), steps + R_xlen_t{t} * n);
            work += n;
        }
        const std::int64_t proposals = std::int64_t{iter} * thin;
        REAL(VECTOR_ELT(*result, 1))
        [0] = proposals > 0 ? static_cast<double>(moved) / static_cast<double>(proposals) : 0.0;
    }
    return quorvex::handBack(result);
}

}  // namespace

Rcpp::List lineWalkCpp(Rcpp::IntegerVector current, Rcpp::IntegerMatrix moves, int iter, int thin,
                       int combine, int heat) {
    return runLineWalk(current, moves, iter, thin, combine, heat, nullptr);
}

Rcpp::List weightedLineWalkCpp(Rcpp::IntegerVector current, Rcpp::IntegerMatrix moves, int iter,
                               int thin, int combine, int heat, Rcpp::NumericVector logWeights) {
    quorvex::checkLogWeights(logWeights, current.size());
    return runLineWalk(current, moves, iter, thin, combine, heat, logWeights.begin());
}
