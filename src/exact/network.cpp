// network.cpp: the margins of a two-way table as a network, its count,
// and the exact law of a statistic along it.
#include "exact/network.h"

#include "exact/fiber.h"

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
    logFact_.resize(static_cast<std::size_t>(total) + 1);
    for (std::int64_t k = 0; k <= total; ++k) logFact_[k] = quorvex::logFactorial(k);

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
        double w = logFact_[suffix_[j]];
        for (int v : rem) w -= logFact_[v];
        for (int k = j; k < c_; ++k) w -= logFact_[colSums_[k]];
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
            lw -= logFact_[rem[i]];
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
            lw -= logFact_[fill[i]];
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

// The term of a cell with count x and expected count e, and how the
// column value is finished from the sum, exactly as the statistics'
// own routines form them.
struct Terms {
    int statistic;
    double lambda;
    double factor;

    bool reads() const { return statistic != 4; }

    double term(double x, double e) const {
        switch (statistic) {
            case 0:
                if (!(e > 0)) return 0.0;
                {
                    const double d = x - e;
                    return d * d / e;
                }
            case 1:
                return x > 0 && e > 0 ? std::log(x / e) * x : 0.0;
            case 2:
                if (!(x > 0)) return 0.0;
                {
                    const double d = x - e;
                    return d * d / x;
                }
            case 3:
                return x > 0 && e > 0 ? (std::pow(x / e, lambda) - 1) * x : 0.0;
            default:
                return statisticLogGamma(x);
        }
    }

    double finish(double s) const {
        switch (statistic) {
            case 1:
                return s + s;
            case 3:
                return factor * s;
            default:
                return s;
        }
    }

    // The finished value grows with the sum (false: it falls).
    bool rising() const { return statistic != 3 || factor > 0; }
};

struct Entry {
    double s;  // the sum of the terms of the columns done
    double p;  // the probability of the paths that reach it
};

struct Node {
    std::vector<int> rem;
    std::vector<Entry> entries;
    std::size_t merged = 0;  // entries after the last merge
};

// Past values within one cell of a grid of width `delta` are one value
// (the smallest of them); with delta 0 only equal values are.
void mergeEntries(std::vector<Entry>& v, double delta) {
    if (v.size() < 2) return;
    std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.s < b.s; });
    std::size_t out = 0;
    double cell = delta > 0 ? std::floor(v[0].s / delta) : v[0].s;
    for (std::size_t k = 1; k < v.size(); ++k) {
        const double here = delta > 0 ? std::floor(v[k].s / delta) : v[k].s;
        if (here == cell) {
            v[out].p += v[k].p;
        } else {
            v[++out] = v[k];
            cell = here;
        }
    }
    v.resize(out + 1);
}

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
                                     double observed, double tolerance, double limit, int law) {
    using namespace quorvex::exact;
    if (statistic < 0 || statistic > 4)
        throw std::invalid_argument("'statistic' must be a code from 0 to 4, not " +
                                    std::to_string(statistic));
    if (!std::isfinite(observed))
        throw std::invalid_argument("'observed' must be finite for the network");
    if (!(tolerance >= 0)) throw std::invalid_argument("'tolerance' must be a number >= 0");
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
        // the term of every cell at every count it can take
        std::vector<double> termOf(static_cast<std::size_t>(r) * c * width, 0.0);
        for (int j = 0; j < c; ++j) {
            for (int i = 0; i < r; ++i) {
                const std::size_t cell = static_cast<std::size_t>(j) * r + i;
                const double e = terms.reads() ? expected[cell] : 0.0;
                const int top = net.colSum(j);  // a row may stand for another row of its group
                for (int x = 0; x <= top; ++x) termOf[cell * width + x] = terms.term(x, e);
            }
        }
        const double threshold = observed - tolerance * std::fabs(observed);
        // The finished value of a path is judged against the threshold; past
        // values merge on a grid fine enough that the drift of all the
        // columns' merges together stays within half the tie tolerance.
        const double scale = statistic == 1 ? 2.0 : statistic == 3 ? std::fabs(terms.factor) : 1.0;
        const double delta = tolerance * std::fabs(observed) / scale / (2.0 * (c + 1));
        auto hit = [&](double s) { return terms.finish(s) >= threshold; };
        // the law: the final values of the paths, merged as the past values
        std::vector<Entry> ends;
        std::size_t endsMerged = 0;
        auto keep = [&](double s, double p) {
            ends.push_back(Entry{s, p});
            if (ends.size() > 2 * endsMerged + 4096) {
                mergeEntries(ends, delta);
                endsMerged = ends.size();
            }
        };
        Bounds bounds(net, termOf, width);

        std::vector<Node> current(1);
        current[0].rem = net.rowSums();
        net.canonical(current[0].rem, 0, true);
        current[0].entries.push_back(Entry{+0.0, 1.0});
        std::vector<int> x, child(static_cast<std::size_t>(r));
        std::int64_t edges = 0, polled = 0;
        bool over = false;
        for (int j = 0; j < c && !over; ++j) {
            std::vector<Node> next;
            std::unordered_map<std::vector<int>, std::size_t, KeyHash> index;
            const double* col = termOf.data() + static_cast<std::size_t>(j) * r * width;
            for (Node& node : current) {
                if (j == c - 1) {
                    // the last column takes what the rows still need: each
                    // path's value is final, and judged as it is
                    work += static_cast<double>(node.entries.size());
                    for (const Entry& en : node.entries) {
                        double s = en.s;
                        for (int i = 0; i < r; ++i)
                            s = s + col[static_cast<std::size_t>(i) * width + node.rem[i]];
                        if (hit(s)) pvalue += en.p;
                        if (law) keep(s, en.p);
                    }
                    std::vector<Entry>().swap(node.entries);
                    continue;
                }
                mergeEntries(node.entries, delta);
                std::vector<Entry> live;
                if (law) {
                    live.swap(node.entries);
                } else {
                    double lo, hi;
                    bounds.of(j, node.rem, lo, hi);
                    for (const Entry& en : node.entries) {
                        // a margin for the rounding of sums taken in
                        // another order than a path's
                        const double m = 1e-9 * (std::fabs(en.s) + std::fabs(lo) + std::fabs(hi));
                        const double least = terms.rising() ? en.s + lo - m : en.s + hi + m;
                        const double most = terms.rising() ? en.s + hi + m : en.s + lo - m;
                        if (hit(least)) {
                            pvalue += en.p;
                        } else if (hit(most)) {
                            live.push_back(en);
                        }
                    }
                    std::vector<Entry>().swap(node.entries);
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
                            if (law) keep(s, en.p * w);
                        }
                        return true;
                    }
                    net.canonical(child, j + 1, true);
                    auto at = index.find(child);
                    std::size_t to;
                    if (at == index.end()) {
                        to = next.size();
                        index.emplace(child, to);
                        next.push_back(Node{child, {}, 0});
                    } else {
                        to = at->second;
                    }
                    Node& dest = next[to];
                    for (const Entry& en : live) {
                        double s = en.s;
                        for (int i = 0; i < r; ++i)
                            s = s + col[static_cast<std::size_t>(i) * width + fill[i]];
                        dest.entries.push_back(Entry{s, en.p * w});
                    }
                    if (dest.entries.size() > 2 * dest.merged + 4096) {
                        mergeEntries(dest.entries, delta);
                        dest.merged = dest.entries.size();
                    }
                    return true;
                });
            }
            current.swap(next);
        }
        if (over) ending = 1;
        mergeEntries(ends, delta);
        for (const Entry& en : ends) {
            values.push_back(terms.finish(en.s));
            probs.push_back(en.p);
        }
    }
    // p-value, ending (0 done, 1 over the limit), work, the number of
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
