// network.cpp: the margins of a two-way table as a network, its count,
// and the exact law of a statistic along it.
#include "exact/network.h"

#include "exact/fiber.h"
#include "exact/path_values.h"

#include <math.h>
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#if defined(__GLIBC__)
#define QUORVEX_NETWORK_LGAMMA_R 1
#endif

namespace quorvex {
namespace exact {

using std::to_string;

double statisticLogGamma(double x) {
#if defined(QUORVEX_NETWORK_LGAMMA_R)
    int sign;
    return ::lgamma_r(1.0 + x, &sign);
#else
    return std::lgamma(1.0 + x);
#endif
}

// The log-factorials tabulated at most (32 MB); a count past it is
// computed when read, the same value the table would hold.
constexpr std::int64_t kLogFactTable = std::int64_t{1} << 22;

TwoWay::TwoWay(const Rcpp::IntegerMatrix& table, const Rcpp::IntegerVector& zeros,
               const Rcpp::NumericVector& expected, bool readsExpected) {
    r_ = table.nrow();
    c_ = table.ncol();
    if (r_ < 1 || c_ < 1) throw std::invalid_argument("'table' must have rows and columns");
    const std::size_t n = static_cast<std::size_t>(r_) * c_;
    if (static_cast<std::size_t>(zeros.size()) != n)
        throw std::invalid_argument("'zeros' must have one value per cell of 'table' (" +
                                    to_string(n) + "), not " + to_string(zeros.size()));
    if (readsExpected && static_cast<std::size_t>(expected.size()) != n)
        throw std::invalid_argument("'expected' must have one value per cell of 'table' (" +
                                    to_string(n) + "), not " + to_string(expected.size()));
    rowSums_.assign(static_cast<std::size_t>(r_), 0);
    colSums_.assign(static_cast<std::size_t>(c_), 0);
    zeros_.assign(zeros.begin(), zeros.end());
    std::int64_t total = 0;
    for (int j = 0; j < c_; ++j) {
        for (int i = 0; i < r_; ++i) {
            const int v = table[static_cast<std::size_t>(j) * r_ + i];
            if (v < 0 || v == NA_INTEGER)
                throw std::invalid_argument("'table' must hold counts >= 0");
            if (v > 0 && zero(i, j))
                throw std::invalid_argument("a structural zero of 'table' holds a count");
            if (zero(i, j)) anyZero_ = true;
            // the total first: no row or column sum can then pass INT_MAX
            total += v;
            if (total > INT_MAX)
                throw std::length_error("the total of 'table' exceeds " + to_string(INT_MAX));
            rowSums_[i] += v;
            colSums_[j] += v;
        }
    }
    suffix_.assign(static_cast<std::size_t>(c_) + 1, 0);
    for (int j = c_ - 1; j >= 0; --j) suffix_[j] = suffix_[j + 1] + colSums_[j];
    // a table of log-factorials up to the total, or up to kLogFactTable
    // past which logFact() computes each one as the table would hold it
    const std::int64_t tabled = std::min<std::int64_t>(total, kLogFactTable);
    logFact_.resize(static_cast<std::size_t>(tabled) + 1);
    for (std::int64_t k = 0; k <= tabled; ++k) logFact_[k] = quorvex::logFactorial(k);

    // Rows are interchangeable at column j when they agree on every
    // column from j on: by zeros, and for `fine` by expected counts too
    // (compared bit for bit).
    auto groupsAt = [&](int j, bool fine) {
        std::vector<std::vector<int>> groups;
        std::vector<char> placed(static_cast<std::size_t>(r_), 0);
        for (int a = 0; a < r_; ++a) {
            if (placed[a]) continue;
            std::vector<int> g{a};
            for (int b = a + 1; b < r_; ++b) {
                if (placed[b]) continue;
                bool same = true;
                for (int k = j; k < c_ && same; ++k) {
                    const std::size_t ca = static_cast<std::size_t>(k) * r_ + a;
                    const std::size_t cb = static_cast<std::size_t>(k) * r_ + b;
                    same = (zeros_[ca] != 0) == (zeros_[cb] != 0);
                    if (same && fine) {
                        const double ea = expected[ca];
                        const double eb = expected[cb];
                        same = std::memcmp(&ea, &eb, sizeof ea) == 0;
                    }
                }
                if (same) {
                    g.push_back(b);
                    placed[b] = 1;
                }
            }
            if (g.size() > 1) groups.push_back(g);
        }
        return groups;
    };
    fineGroups_.resize(static_cast<std::size_t>(c_) + 1);
    zeroGroups_.resize(static_cast<std::size_t>(c_) + 1);
    for (int j = 0; j <= c_; ++j) {
        zeroGroups_[j] = groupsAt(j, false);
        fineGroups_[j] = readsExpected ? groupsAt(j, true) : zeroGroups_[j];
    }
    memo_.resize(static_cast<std::size_t>(c_) + 1);
}

void TwoWay::canonical(std::vector<int>& rem, int j, bool fine) const {
    const auto& groups = fine ? fineGroups_[j] : zeroGroups_[j];
    int buf[64];
    for (const auto& g : groups) {
        std::vector<int> heap;
        int* v = buf;
        if (g.size() > 64) {
            heap.resize(g.size());
            v = heap.data();
        }
        for (std::size_t a = 0; a < g.size(); ++a) v[a] = rem[g[a]];
        std::sort(v, v + g.size(), [](int p, int q) { return p > q; });
        for (std::size_t a = 0; a < g.size(); ++a) rem[g[a]] = v[a];
    }
}

std::size_t TwoWay::countNodes() const {
    std::size_t n = 0;
    for (const auto& m : memo_) n += m.size();
    return n;
}

double TwoWay::logWeight(int j, const std::vector<int>& rem) {
    if (!anyZero_) {
        double w = logFact(suffix_[j]);
        for (int v : rem) w -= logFact(v);
        for (int k = j; k < c_; ++k) w -= logFact(colSums_[k]);
        return w;
    }
    std::vector<int> key = rem;
    canonical(key, j, false);
    return below(j, key).logW;
}

TwoWay::Below TwoWay::below(int j, const std::vector<int>& rem) {
    if (j == c_) return Below{1.0, 0.0};
    if (j == c_ - 1) {
        // the last column takes what the rows still need
        double lw = 0;
        for (int i = 0; i < r_; ++i) {
            if (rem[i] > 0 && zero(i, j)) return Below{0.0, -INFINITY};
            lw -= logFact(rem[i]);
        }
        return Below{1.0, lw};
    }
    if (j == c_ - 2 && !anyZero_) {
        // two columns left: a table for every fill of the first, counted
        // by the rows (ln W in closed form)
        const int need = colSums_[j];
        std::vector<double> ways(static_cast<std::size_t>(need) + 1, 0.0), next;
        ways[0] = 1;
        for (int i = 0; i < r_; ++i) {
            next.assign(ways.size(), 0.0);
            const int cap = std::min(rem[i], need);
            for (int t = 0; t <= need; ++t) {
                if (ways[t] == 0) continue;
                for (int v = 0; v <= cap && t + v <= need; ++v) next[t + v] += ways[t];
            }
            ways.swap(next);
            countWork_ += need;
        }
        return Below{ways[need], logWeight(j, rem)};
    }
    auto& memo = memo_[j];
    auto found = memo.find(rem);
    if (found != memo.end()) return found->second;
    if (overBudget()) return Below{0.0, -INFINITY};
    double count = 0;
    double top = -INFINITY;  // the largest log term so far, and the sum scaled by it
    double scaled = 0;
    std::vector<int> x, child(static_cast<std::size_t>(r_));
    forFills(rem, j, x, [&](const std::vector<int>& fill) {
        ++countWork_;
        if ((countWork_ & (kPollWork - 1)) == 0) pollInterrupt();
        double lw = 0;
        for (int i = 0; i < r_; ++i) {
            child[i] = rem[i] - fill[i];
            lw -= logFact(fill[i]);
        }
        canonical(child, j + 1, false);
        const Below b = below(j + 1, child);
        if (b.count == 0) return !overBudget();
        count += b.count;
        const double t = lw + b.logW;
        if (t > top) {
            scaled = scaled * std::exp(top - t) + 1;
            top = t;
        } else {
            scaled += std::exp(t - top);
        }
        return !overBudget();
    });
    const Below result{count, count > 0 ? top + std::log(scaled) : -INFINITY};
    // a node left half-counted is not kept
    if (!overBudget()) memo.emplace(rem, result);
    return result;
}

namespace {

// The term of a cell and how a path's value is finished (path_values.h),
// the same expressions the statistics' own routines use.
using Terms = CellTerms;

struct Entry {
    double s;  // the sum of the terms of the columns done
    double p;  // the probability of the paths that reach it
};

// Values merged as they arrive: the values within one cell of a grid of
// width `delta` are one (the smallest of them, their probabilities
// summed); with delta 0 only equal values are. They arrive in runs of
// non-decreasing values (a node's sorted past values, each moved on by
// the same terms), and runs of similar lengths are merged as they come,
// as in a merge sort, so that every pass over the values is sequential
// and equal cells fold together at each merge.
class Merged {
public:
    explicit Merged(double delta = 0) : delta_(delta), per_(delta > 0 ? 1 / delta : 0) {}

    // Values of one run come in non-decreasing order; endRun() closes it.
    void add(double s, double p) { buf_.push_back(Entry{s, p}); }

    void endRun() {
        const std::size_t from = runs_.empty() ? 0 : open_;
        if (buf_.size() == from) return;
        // fold the run's own equal cells
        std::size_t out = from;
        double back = cellOf(buf_[from].s);
        for (std::size_t k = from + 1; k < buf_.size(); ++k) {
            const double cell = cellOf(buf_[k].s);
            if (cell == back) {
                buf_[out].p += buf_[k].p;
            } else {
                buf_[++out] = buf_[k];
                back = cell;
            }
        }
        buf_.resize(out + 1);
        runs_.push_back(from);
        open_ = buf_.size();
        while (runs_.size() >= 2) {
            const std::size_t n = runs_.size();
            const std::size_t last = buf_.size() - runs_[n - 1];
            const std::size_t prev = runs_[n - 1] - runs_[n - 2];
            if (2 * last < prev) break;
            mergeLastTwo();
        }
    }

    std::size_t size() const { return buf_.size(); }

    // Merges every run into one: size() is then the number of cells.
    void compact() {
        endRun();
        while (runs_.size() >= 2) mergeLastTwo();
    }

    // The merged values, sorted, the accumulator then emptied.
    std::vector<Entry> take() {
        endRun();
        while (runs_.size() >= 2) mergeLastTwo();
        std::vector<Entry> out;
        out.swap(buf_);
        runs_.clear();
        open_ = 0;
        return out;
    }

private:
    // the cell of width delta (to its rounding) that holds s
    double cellOf(double s) const { return delta_ > 0 ? std::floor(s * per_) : s; }

    void mergeLastTwo() {
        const std::size_t n = runs_.size();
        const std::size_t a = runs_[n - 2], b = runs_[n - 1], e = buf_.size();
        std::vector<Entry> tmp_;  // freed after the merge: a node keeps no spare buffer
        tmp_.reserve(e - a);
        std::size_t i = a, k = b;
        double back = std::numeric_limits<double>::quiet_NaN();  // the last value's cell
        auto put = [&](const Entry& en) {
            const double cell = cellOf(en.s);
            if (cell == back) {
                tmp_.back().p += en.p;
            } else {
                tmp_.push_back(en);
                back = cell;
            }
        };
        while (i < b && k < e) put(buf_[k].s < buf_[i].s ? buf_[k++] : buf_[i++]);
        while (i < b) put(buf_[i++]);
        while (k < e) put(buf_[k++]);
        buf_.resize(a);
        buf_.insert(buf_.end(), tmp_.begin(), tmp_.end());
        runs_.pop_back();
        open_ = buf_.size();
    }

    double delta_, per_;
    std::vector<Entry> buf_;
    std::vector<std::size_t> runs_;  // the starts of the closed runs
    std::size_t open_ = 0;           // where the open run starts
};

void sortByValue(std::vector<Entry>& v) {
    std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.s < b.s; });
}

struct Node {
    std::vector<int> rem;
    Merged values;
};

// Bounds on the sum of the terms of the columns from j on over every
// completion of the remaining row sums: the larger of two relaxations
// for the lower bound and the smaller for the upper, one dropping the row
// sums (each column at its own extremes) and one dropping the column sums.
class Bounds {
public:
    Bounds(const TwoWay& net, const std::vector<double>& table, std::size_t width)
        : net_(net), table_(table), width_(width) {}

    void of(int j, const std::vector<int>& rem, double& lo, double& hi) {
        const int r = net_.rows(), c = net_.cols();
        double colLo = 0, colHi = 0;
        for (int k = j; k < c; ++k) {
            std::vector<int> caps(static_cast<std::size_t>(r));
            std::vector<int> who(static_cast<std::size_t>(r));
            for (int i = 0; i < r; ++i) {
                caps[i] = net_.zero(i, k) ? 0 : std::min(rem[i], net_.colSum(k));
                who[i] = i;
            }
            double a, b;
            extremes(
                caps, net_.colSum(k), [&](int item, int x) { return term(who[item], k, x); }, a, b);
            colLo += a;
            colHi += b;
        }
        double rowLo = 0, rowHi = 0;
        const int m = c - j;
        for (int i = 0; i < r; ++i) {
            std::vector<int> caps(static_cast<std::size_t>(m));
            for (int k = 0; k < m; ++k)
                caps[k] = net_.zero(i, j + k) ? 0 : std::min(rem[i], net_.colSum(j + k));
            double a, b;
            extremes(
                caps, rem[i], [&](int item, int x) { return term(i, j + item, x); }, a, b);
            rowLo += a;
            rowHi += b;
        }
        lo = std::max(colLo, rowLo);
        hi = std::min(colHi, rowHi);
    }

private:
    double term(int i, int k, int x) const {
        const std::size_t cell = static_cast<std::size_t>(k) * net_.rows() + i;
        return table_[cell * width_ + x];
    }

    // The least and the most of sum_item f(item, x_item) over x with
    // sum x = need and 0 <= x_item <= caps[item], by a knapsack over the
    // items.
    template <class F>
    void extremes(const std::vector<int>& caps, int need, F&& f, double& lo, double& hi) {
        const double inf = std::numeric_limits<double>::infinity();
        mn_.assign(static_cast<std::size_t>(need) + 1, inf);
        mx_.assign(static_cast<std::size_t>(need) + 1, -inf);
        mn_[0] = mx_[0] = 0;
        int reach = 0;
        for (std::size_t item = 0; item < caps.size(); ++item) {
            const int cap = std::min(caps[item], need);
            const int upto = std::min(need, reach + cap);
            nmn_.assign(static_cast<std::size_t>(need) + 1, inf);
            nmx_.assign(static_cast<std::size_t>(need) + 1, -inf);
            for (int x = 0; x <= cap; ++x) {
                const double t = f(static_cast<int>(item), x);
                for (int s = 0; s <= reach && s + x <= upto; ++s) {
                    if (mn_[s] == inf) continue;
                    nmn_[s + x] = std::min(nmn_[s + x], mn_[s] + t);
                    nmx_[s + x] = std::max(nmx_[s + x], mx_[s] + t);
                }
            }
            mn_.swap(nmn_);
            mx_.swap(nmx_);
            reach = upto;
        }
        lo = mn_[need];
        hi = mx_[need];
    }

    const TwoWay& net_;
    const std::vector<double>& table_;
    std::size_t width_;
    std::vector<double> mn_, mx_, nmn_, nmx_;
};

// The law of what the columns from j on add to a path's sum, given the
// node (j, rem): the values of the completions (merged on the grid of the
// past values) and their conditional probabilities, sorted by value;
// memoised per node (rem canonical for the statistic). A node whose
// paths carry many past values is then settled at once: each past value
// s reaches the observed value with the probability of the completions t
// with s + t reaching it, a tail of this law, so the work is that of the
// past values and the completions side by side, not of their product.
// The laws kept together hold at most `budget` values; past it, of()
// gives up (keeping the laws it finished, which later columns reuse).
// The most values the walk holds at the nodes of a column once their runs
// are merged, whatever the limit: 16 bytes each, and at most half as many
// again in runs not yet merged, so that the walk stays within about 200
// megabytes.
constexpr double kHeldValues = 8e6;

// The most terms (cells times the counts a cell can take) the network
// tabulates: 2^24 doubles, 128 MB.
constexpr double kTermCells = 16777216;

// The values the laws of completions of a column's nodes may take: this
// many times their past values, and at least kFutureValues (below that a
// failed try costs little).
constexpr double kFutureShare = 4;
constexpr double kFutureValues = 8192;

class Futures {
public:
    Futures(TwoWay& net, const std::vector<double>& table, std::size_t width, double delta)
        : net_(net),
          table_(table),
          width_(width),
          delta_(delta),
          memo_(static_cast<std::size_t>(net.cols()) + 1) {}

    void setBudget(double budget) {
        budget_ = budget;
        over_ = false;
    }
    double stored() const { return stored_; }

    // The law from node (j, rem), j < cols() - 1, or nullptr when over
    // the budget.
    const std::vector<Entry>* of(int j, const std::vector<int>& rem) {
        auto& memo = memo_[j];
        auto found = memo.find(rem);
        if (found != memo.end()) return &found->second;
        if (over_) return nullptr;
        const int r = net_.rows(), c = net_.cols();
        Merged law(delta_);
        std::vector<int> x, child(static_cast<std::size_t>(r)), key;
        const double logW = net_.logWeight(j, rem);
        const bool lastNext = j + 2 == c;
        bool ok = net_.forFills(rem, j, x, [&](const std::vector<int>& fill) {
            double lw = -logW;
            double t = 0;
            for (int i = 0; i < r; ++i) {
                child[i] = rem[i] - fill[i];
                lw -= net_.logFact(fill[i]);
                t += term(i, j, fill[i]);
            }
            if (net_.hasZeros()) {
                key = child;
                net_.canonical(key, j + 1, false);
                if (net_.below(j + 1, key).count == 0) return true;
            }
            lw += net_.logWeight(j + 1, child);
            const double w = std::exp(lw);
            if (lastNext) {
                double u = 0;
                for (int i = 0; i < r; ++i) u += term(i, j + 1, child[i]);
                law.add(t + u, w);
                law.endRun();
            } else {
                net_.canonical(child, j + 1, true);
                const std::vector<Entry>* below = of(j + 1, child);
                if (below == nullptr) return false;
                for (const Entry& en : *below) law.add(t + en.s, w * en.p);
                law.endRun();
            }
            if (stored_ + static_cast<double>(law.size()) > budget_) {
                over_ = true;
                return false;
            }
            return true;
        });
        if (!ok || over_) {
            over_ = true;
            return nullptr;
        }
        std::vector<Entry> sorted = law.take();
        sortByValue(sorted);
        stored_ += static_cast<double>(sorted.size());
        return &memo.emplace(rem, std::move(sorted)).first->second;
    }

private:
    double term(int i, int k, int x) const {
        const std::size_t cell = static_cast<std::size_t>(k) * net_.rows() + i;
        return table_[cell * width_ + x];
    }

    TwoWay& net_;
    const std::vector<double>& table_;
    std::size_t width_;
    double delta_;
    double budget_ = 0;
    double stored_ = 0;
    bool over_ = false;
    std::vector<std::unordered_map<std::vector<int>, std::vector<Entry>, KeyHash>> memo_;
};

// The probability of the past values `past` (sorted or not) whose sum
// with a completion drawn from `law` (sorted by value) reaches the
// observed value: `hit` is monotone in the sum, rising or falling.
template <class Hit>
double meetTails(const std::vector<Entry>& past, const std::vector<Entry>& law, bool rising,
                 Hit&& hit, std::vector<double>& tail) {
    const std::size_t n = law.size();
    // tail[k]: the probability of the completions from k on (rising) or
    // before k (falling), summed from the small end
    tail.assign(n + 1, 0.0);
    if (rising) {
        for (std::size_t k = n; k-- > 0;) tail[k] = tail[k + 1] + law[k].p;
    } else {
        for (std::size_t k = 0; k < n; ++k) tail[k + 1] = tail[k] + law[k].p;
    }
    double p = 0;
    for (const Entry& en : past) {
        // the first completion at which hit() changes
        std::size_t lo = 0, hi = n;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (hit(en.s + law[mid].s) == rising) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        p += en.p * tail[lo];
    }
    return p;
}

}  // namespace

}  // namespace exact
}  // namespace quorvex

using quorvex::exact::TwoWay;

Rcpp::NumericVector countTwoWayCpp(Rcpp::IntegerMatrix table, Rcpp::IntegerVector zeros,
                                   double work) {
    if (!(work >= 0)) throw std::invalid_argument("'work' must be a number >= 0");
    double size = 0, ending = 1, nodes = 0;
    {
        TwoWay net(table, zeros, Rcpp::NumericVector(), false);
        net.setCountBudget(work);
        std::vector<int> rem = net.rowSums();
        net.canonical(rem, 0, false);
        const TwoWay::Below b = net.below(0, rem);
        size = b.count;
        if (net.overBudget()) ending = 2;
        nodes = static_cast<double>(net.countNodes());
    }
    std::optional<Rcpp::NumericVector> result;
    quorvex::holdIn(result, quorvex::newVector(REALSXP, 3));
    (*result)[0] = size;
    (*result)[1] = ending;
    (*result)[2] = nodes;
    return quorvex::handBack(result);
}

Rcpp::NumericVector networkTwoWayCpp(Rcpp::IntegerMatrix table, Rcpp::NumericVector expected,
                                     Rcpp::IntegerVector zeros, int statistic, double lambda,
                                     double observed, double tieWidth, double limit, int law) {
    using namespace quorvex::exact;
    if (statistic < 0 || statistic > 4)
        throw std::invalid_argument("'statistic' must be a code from 0 to 4, not " +
                                    std::to_string(statistic));
    if (!std::isfinite(observed))
        throw std::invalid_argument("'observed' must be finite for the network");
    if (!(tieWidth >= 0)) throw std::invalid_argument("'width' must be a number >= 0");
    if (!(limit >= 0)) throw std::invalid_argument("'limit' must be a number >= 0");
    const Terms terms{statistic, lambda, 2 / ((lambda + 1) * lambda)};
    if (statistic == 3 && !(std::isfinite(terms.factor) && terms.factor != 0))
        throw std::invalid_argument(
            "'lambda' must give the Cressie-Read statistic a finite factor");
    double pvalue = 0, ending = 0, work = 0;
    std::vector<double> values, probs;
    {
        TwoWay net(table, zeros, expected, terms.reads());
        const int r = net.rows(), c = net.cols();
        int total = 0;
        for (int v : net.rowSums()) total += v;
        const std::size_t width = static_cast<std::size_t>(total) + 1;
        // the term of every cell at every count it can take; a table too
        // large for that is over the memory the network may hold
        const bool tooWide = static_cast<double>(r) * c * static_cast<double>(width) > kTermCells;
        std::vector<double> termOf(tooWide ? 0 : static_cast<std::size_t>(r) * c * width, 0.0);
        for (int j = 0; j < c && !tooWide; ++j) {
            for (int i = 0; i < r; ++i) {
                const std::size_t cell = static_cast<std::size_t>(j) * r + i;
                const double e = terms.reads() ? expected[cell] : 0.0;
                const int top = net.colSum(j);  // a row may stand for another row of its group
                for (int x = 0; x <= top; ++x) termOf[cell * width + x] = terms.term(x, e);
            }
        }
        const double threshold = observed - tieWidth;
        // The finished value of a path is judged against the threshold; past
        // values merge on a grid fine enough that the drift of all the
        // columns' merges together stays within half the tie tolerance.
        const double scale = statistic == 1 ? 2.0 : statistic == 3 ? std::fabs(terms.factor) : 1.0;
        const double delta = tieWidth / scale / (2.0 * (c + 1));
        auto hit = [&](double s) { return terms.finish(s) >= threshold; };
        // the law: the final values of the paths, merged as the past values
        Merged ends(delta);
        Bounds bounds(net, termOf, width);

        std::vector<Node> current(1);
        current[0].rem = net.rowSums();
        net.canonical(current[0].rem, 0, true);
        current[0].values = Merged(delta);
        current[0].values.add(+0.0, 1.0);
        current[0].values.endRun();
        std::vector<int> x, child(static_cast<std::size_t>(r));
        std::int64_t edges = 0, polled = 0;
        bool over = tooWide, overMemory = tooWide;
        Futures futures(net, termOf, width, delta);
        std::vector<double> tail;
        for (int j = 0; j < c && !over; ++j) {
            std::vector<Node> next;
            std::unordered_map<std::vector<int>, std::size_t, KeyHash> index;
            const double* col = termOf.data() + static_cast<std::size_t>(j) * r * width;
            // the past values of each node of this column, merged
            std::vector<std::vector<Entry>> pasts(current.size());
            double past = 0;
            for (std::size_t k = 0; k < current.size(); ++k) {
                pasts[k] = current[k].values.take();
                past += static_cast<double>(pasts[k].size());
            }
            // Meet here when the laws of the nodes' completions take few
            // values beside their past values (kFutureShare): the past
            // values then meet the completions node by node.
            bool meet = false;
            if (!law && j > 0 && j + 1 < c) {
                futures.setBudget(std::min(std::max(kFutureShare * past, kFutureValues),
                                           std::min(limit, kHeldValues)));
                meet = true;
                for (const Node& node : current) {
                    if (futures.of(j, node.rem) == nullptr) {
                        meet = false;
                        break;
                    }
                }
            }
            if (meet) {
                for (std::size_t k = 0; k < current.size(); ++k) {
                    work += static_cast<double>(pasts[k].size());
                    pvalue += meetTails(pasts[k], *futures.of(j, current[k].rem), terms.rising(),
                                        hit, tail);
                }
                work += futures.stored();
                if (work > limit) over = true;
                break;
            }
            double held = 0;  // the values kept at the next column's nodes
            const double cap = std::min(limit, kHeldValues);
            double compactAt = cap;
            for (std::size_t k = 0; k < current.size() && !over; ++k) {
                const Node& node = current[k];
                std::vector<Entry> live;
                live.swap(pasts[k]);
                if (j == c - 1) {
                    // the last column takes what the rows still need: each
                    // path's value is final, and judged as it is
                    work += static_cast<double>(live.size());
                    for (const Entry& en : live) {
                        double s = en.s;
                        for (int i = 0; i < r; ++i)
                            s = s + col[static_cast<std::size_t>(i) * width + node.rem[i]];
                        if (hit(s)) pvalue += en.p;
                        if (law) ends.add(s, en.p);
                    }
                    if (law) ends.endRun();
                    continue;
                }
                if (!law) {
                    double lo, hi;
                    bounds.of(j, node.rem, lo, hi);
                    std::size_t kept = 0;
                    for (const Entry& en : live) {
                        // a margin for the rounding of sums taken in
                        // another order than a path's
                        const double m = 1e-9 * (std::fabs(en.s) + std::fabs(lo) + std::fabs(hi));
                        const double least = terms.rising() ? en.s + lo - m : en.s + hi + m;
                        const double most = terms.rising() ? en.s + hi + m : en.s + lo - m;
                        if (hit(least)) {
                            pvalue += en.p;
                        } else if (hit(most)) {
                            live[kept++] = en;
                        }
                    }
                    live.resize(kept);
                }
                work += static_cast<double>(live.size());
                if (work > limit) {
                    over = true;
                    break;
                }
                if (live.empty()) continue;
                const double logW = net.logWeight(j, node.rem);
                net.forFills(node.rem, j, x, [&](const std::vector<int>& fill) {
                    double lw = -logW;
                    for (int i = 0; i < r; ++i) {
                        child[i] = node.rem[i] - fill[i];
                        lw -= net.logFact(fill[i]);
                    }
                    if (net.hasZeros()) {
                        std::vector<int> key = child;
                        net.canonical(key, j + 1, false);
                        if (net.below(j + 1, key).count == 0) return true;
                    }
                    lw += net.logWeight(j + 1, child);
                    const double w = std::exp(lw);
                    edges += static_cast<std::int64_t>(live.size()) * r;
                    if (edges - polled >= kPollWork) {
                        polled = edges;
                        pollInterrupt();
                    }
                    if (j + 2 == c) {
                        // the last column takes what the rows still need:
                        // each path's value is final, judged as it is formed
                        const double* last = col + static_cast<std::size_t>(r) * width;
                        for (const Entry& en : live) {
                            double s = en.s;
                            for (int i = 0; i < r; ++i)
                                s = s + col[static_cast<std::size_t>(i) * width + fill[i]];
                            for (int i = 0; i < r; ++i)
                                s = s + last[static_cast<std::size_t>(i) * width + child[i]];
                            if (hit(s)) pvalue += en.p * w;
                            if (law) ends.add(s, en.p * w);
                        }
                        if (law) ends.endRun();
                        return true;
                    }
                    net.canonical(child, j + 1, true);
                    auto at = index.find(child);
                    std::size_t to;
                    if (at == index.end()) {
                        to = next.size();
                        index.emplace(child, to);
                        next.push_back(Node{child, Merged(delta)});
                    } else {
                        to = at->second;
                    }
                    Merged& dest = next[to].values;
                    const double before = static_cast<double>(dest.size());
                    for (const Entry& en : live) {
                        double s = en.s;
                        for (int i = 0; i < r; ++i)
                            s = s + col[static_cast<std::size_t>(i) * width + fill[i]];
                        dest.add(s, en.p * w);
                    }
                    dest.endRun();
                    held += static_cast<double>(dest.size()) - before;
                    return true;
                });
                // the values kept at once are bounded by the limit too
                if (held > compactAt) {
                    // the runs not yet merged hold values of the same
                    // cells: merge them all before judging, and again
                    // once the values held have grown by half
                    held = 0;
                    for (Node& dest : next) {
                        dest.values.compact();
                        held += static_cast<double>(dest.values.size());
                    }
                    compactAt = std::max(cap, 1.5 * held);
                    if (held > limit) over = true;
                    if (held > kHeldValues) {
                        over = true;
                        overMemory = true;
                    }
                }
            }
            current.swap(next);
        }
        if (over) ending = overMemory ? 2 : 1;
        std::vector<Entry> law_values = ends.take();
        sortByValue(law_values);
        for (const Entry& en : law_values) {
            values.push_back(terms.finish(en.s));
            probs.push_back(en.p);
        }
    }
    // p-value, ending (0 done, 1 over the limit, 2 over the values held
    // at once), work, the number of
    // values of the law, then its values and their probabilities
    const std::size_t n = values.size();
    std::optional<Rcpp::NumericVector> result;
    quorvex::holdIn(result, quorvex::newVector(REALSXP, static_cast<R_xlen_t>(4 + 2 * n)));
    double* out = result->begin();
    out[0] = pvalue;
    out[1] = ending;
    out[2] = work;
    out[3] = static_cast<double>(n);
    std::copy(values.begin(), values.end(), out + 4);
    std::copy(probs.begin(), probs.end(), out + 4 + n);
    return quorvex::handBack(result);
}
