// layers.cpp: the layers of a three-way table as a network, its count,
// and the exact law of a statistic along it.
//
// The p-value meets in the middle: the paths from the start carry their
// past values forward to the nodes before depth m (about half the
// layers), and from each node of depth m the law of what the remaining
// layers add is formed backward (memoised by node), sorted, with its
// tails. Along the last step into depth m each past value finds the share
// of completions that reach the observed value by a binary search, instead
// of being carried through every completion, or held at the middle. With
// a shared margin the forward half carries the weights of its paths
// unnormalised, and only the nodes from the middle on are counted: the
// fiber's weight and size are summed where the halves meet. The full law
// of the statistic is the backward law of the start (m = 0).
#include "exact/layers.h"

#include "exact/path_values.h"

#include <math.h>
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvex {
namespace exact {

using std::to_string;

Layers::Layers(const Rcpp::IntegerVector& table, const Rcpp::IntegerVector& zeros, int shared)
    : shared_(shared == 1) {
    if (shared != 0 && shared != 1)
        throw std::invalid_argument("'shared' must be 0 or 1, not " + to_string(shared));
    SEXP dims = table.attr("dim");
    if (Rf_isNull(dims) || Rf_length(dims) != 3)
        throw std::invalid_argument("'table' must be an array of three dimensions");
    const int* d = INTEGER(dims);
    I_ = d[0];
    J_ = d[1];
    K_ = d[2];
    if (I_ < 1 || J_ < 1 || K_ < 1)
        throw std::invalid_argument("'table' must have rows, columns and layers");
    L_ = I_ * J_;
    const std::size_t n = static_cast<std::size_t>(L_) * K_;
    if (static_cast<std::size_t>(zeros.size()) != n)
        throw std::invalid_argument("'zeros' must have one value per cell of 'table' (" +
                                    to_string(n) + "), not " + to_string(zeros.size()));
    zeros_.assign(zeros.begin(), zeros.end());
    rowSums_.assign(static_cast<std::size_t>(I_) * K_, 0);
    colSums_.assign(static_cast<std::size_t>(J_) * K_, 0);
    margin_.assign(static_cast<std::size_t>(L_), 0);
    std::int64_t total = 0;
    for (int k = 0; k < K_; ++k) {
        for (int cell = 0; cell < L_; ++cell) {
            const int v = table[static_cast<std::size_t>(k) * L_ + cell];
            if (v < 0 || v == NA_INTEGER)
                throw std::invalid_argument("'table' must hold counts >= 0");
            if (v > 0 && zero(k, cell))
                throw std::invalid_argument("a structural zero of 'table' holds a count");
            total += v;
            if (total > INT_MAX)
                throw std::length_error("the total of 'table' exceeds " + to_string(INT_MAX));
            rowSums_[static_cast<std::size_t>(k) * I_ + cell % I_] += v;
            colSums_[static_cast<std::size_t>(k) * J_ + cell / I_] += v;
            margin_[cell] += v;
        }
    }
    total_ = static_cast<int>(total);
    logFact_.resize(static_cast<std::size_t>(total) + 1);
    for (std::int64_t k = 0; k <= total; ++k) logFact_[k] = quorvex::logFactorial(k);
    memo_.resize(static_cast<std::size_t>(K_) + 1);
}

Layers::Below Layers::below(int k, const std::vector<int>& rem) {
    if (terminal(k)) {
        if (!shared_) return Below{1.0, 0.0};
        // the last layer takes the remainder whole
        double lw = 0;
        for (int cell = 0; cell < L_; ++cell) {
            if (rem[cell] > 0 && zero(k, cell)) return Below{0.0, -INFINITY};
            lw -= logFact_[rem[cell]];
        }
        return Below{1.0, lw};
    }
    auto& memo = memo_[k];
    auto found = memo.find(rem);
    if (found != memo.end()) return found->second;
    if (overBudget()) return Below{0.0, -INFINITY};
    double count = 0;
    LogSum weight;
    std::vector<int> child;
    forFills(k, rem, [&](const std::vector<int>& x, double lw) {
        ++countWork_;
        if ((countWork_ & (kPollWork - 1)) == 0) pollInterrupt();
        childOf(rem, x, child);
        const Below b = below(k + 1, child);
        if (b.count == 0) return !overBudget();
        count += b.count;
        weight.add(lw + b.logW);
        return !overBudget();
    });
    const Below result{count, count > 0 ? weight.value() : -INFINITY};
    // a node left half-counted is not kept
    if (!overBudget()) {
        memo.emplace(rem, result);
        ++nodes_;
    }
    return result;
}

namespace {

// The law of what the layers from the middle on add, given a node of the
// middle (and the count and weight below the node): its values ascending,
// and in `tail` the sums of its probabilities from each value up (a
// statistic that grows with the sum) or below each value (one that falls),
// summed from the far end so that small tails keep their digits.
struct Meet {
    Layers::Below below;
    std::vector<Value> law;
    std::vector<double> tail;
};

// The laws of the statistic along the network: the terms of every cell at
// every count it can take, the backward laws of the nodes, and the work
// they took, bounded by `limit` (units of Layers: the nodes and values
// held, the steps taken).
class LawWalk {
public:
    LawWalk(Layers& net, const CellTerms& terms, const Rcpp::NumericVector& expected, double delta,
            double limit)
        : net_(net), rising_(terms.rising()), delta_(delta), limit_(limit) {
        const int K = net.layers(), L = net.layerCells(), I = net.rows();
        offset_.resize(static_cast<std::size_t>(K) * L + 1);
        std::size_t at = 0;
        for (int k = 0; k < K; ++k) {
            for (int cell = 0; cell < L; ++cell) {
                offset_[static_cast<std::size_t>(k) * L + cell] = at;
                const int top = net.zero(k, cell)
                                    ? 0
                                    : std::min(net.rowSum(k, cell % I), net.colSum(k, cell / I));
                const double e =
                    terms.reads() ? expected[static_cast<std::size_t>(k) * L + cell] : 0.0;
                for (int x = 0; x <= top; ++x) termOf_.push_back(terms.term(x, e));
                at += static_cast<std::size_t>(top) + 1;
            }
        }
        memo_.resize(static_cast<std::size_t>(K) + 1);
    }

    // The count's nodes are held to the end and its fills are steps: they
    // are read from it as it goes (it may count nodes as the walk reaches
    // them).
    double held() const {
        return held_ + static_cast<double>(net_.countNodes()) * net_.nodeUnits();
    }
    double stepsTaken() const { return steps_ + static_cast<double>(net_.countWork()); }
    bool over() const {
        return net_.overBudget() || held() > limit_ ||
               stepsTaken() > Layers::kStepsPerUnit * limit_;
    }
    // The work in units of the limit: over it exactly when over().
    double work() const { return std::max(held(), stepsTaken() / Layers::kStepsPerUnit); }
    void hold(double units) { held_ += units; }
    void exceed() { held_ = std::max(held_, limit_ + 1); }
    Layers& net() { return net_; }

    // The past values of a node of the forward half, merged and taken from
    // it: held (with the node) while the next depth is formed, their units
    // added to `held`.
    std::vector<Value> take(ValueList& list, double delta, double& held) {
        mergeOnGrid(list.values, delta);
        std::vector<Value> past = std::move(list.values);
        const double units = static_cast<double>(past.size()) + net_.nodeUnits();
        hold(units);
        held += units;
        return past;
    }
    void step(std::size_t n) {
        steps_ += static_cast<double>(n);
        polled_ += static_cast<std::int64_t>(n);
        if (polled_ >= kPollWork) {
            polled_ = 0;
            pollInterrupt();
        }
    }

    // The sum of the terms of a fill of layer k, in ascending cell order.
    double layerSum(int k, const std::vector<int>& x) const {
        const std::size_t* off = offset_.data() + static_cast<std::size_t>(k) * x.size();
        double s = +0.0;
        for (std::size_t cell = 0; cell < x.size(); ++cell) s = s + termOf_[off[cell] + x[cell]];
        return s;
    }

    // The law of what the layers from k on add, given the node: sums of
    // terms ascending, with their probabilities given the node. Empty when
    // the work passed the limit.
    std::vector<Value> build(int k, const std::vector<int>& rem) {
        ValueList out;
        if (net_.terminal(k)) {
            out.values.push_back(Value{net_.shared() ? layerSum(k, rem) : +0.0, 1.0});
        } else if (!over()) {
            steps(k, rem, [&](const std::vector<int>& child, double t, double q) {
                const std::vector<Value>& rest = future(k + 1, child);
                if (over()) return false;
                step(rest.size());
                for (const Value& v : rest) out.add(t + v.s, q * v.p, delta_);
                return !over();
            });
            mergeOnGrid(out.values, delta_);
        }
        if (over()) out.values.clear();
        return std::move(out.values);
    }

    // build(), memoised for the nodes that several paths reach; a
    // terminal node's one value is formed anew (valid until the next call).
    const std::vector<Value>& future(int k, const std::vector<int>& rem) {
        if (net_.terminal(k)) {
            single_.assign(1, Value{net_.shared() ? layerSum(k, rem) : +0.0, 1.0});
            return single_;
        }
        auto& memo = memo_[k];
        auto found = memo.find(rem);
        if (found != memo.end()) return found->second;
        std::vector<Value> law = build(k, rem);
        hold(static_cast<double>(law.size()) + net_.nodeUnits());
        return memo.emplace(rem, std::move(law)).first->second;
    }

    // The law below a node of the middle with its tail sums and the count
    // and weight below it, memoised (every path into the node meets it
    // there, and looks it up once); a terminal node's is formed anew
    // (valid until the next call). A node with no completion has no law.
    const Meet& meet(int k, const std::vector<int>& rem) {
        if (!net_.terminal(k)) {
            auto found = meets_.find(rem);
            if (found != meets_.end()) return found->second;
        }
        Meet m;
        m.below = net_.below(k, rem);
        if (m.below.count > 0) m.law = net_.terminal(k) ? future(k, rem) : build(k, rem);
        const std::size_t n = m.law.size();
        m.tail.assign(n + 1, 0.0);
        if (rising_) {
            for (std::size_t a = n; a-- > 0;) m.tail[a] = m.tail[a + 1] + m.law[a].p;
        } else {
            for (std::size_t a = 0; a < n; ++a) m.tail[a + 1] = m.tail[a] + m.law[a].p;
        }
        if (net_.terminal(k)) {
            single_meet_ = std::move(m);
            return single_meet_;
        }
        // the law and its tails (a value and a half each), and the node
        hold(1.5 * static_cast<double>(n) + net_.nodeUnits());
        return meets_.emplace(rem, std::move(m)).first->second;
    }

    // Every step from node (k, rem) to a node of depth k + 1 with a
    // completion: f(child, t, q), t the sum of the terms of the layer and q
    // the step's probability; false when f asks to stop. With the layers
    // independent the steps are the values of the layer's own law (its
    // fills merged by value), all to the one node of the next depth.
    template <class F>
    void steps(int k, const std::vector<int>& rem, F&& f) {
        steps(
            k, rem, [&](const std::vector<int>& child) { return net_.below(k + 1, child); }, f);
    }

    // The same, with the count and weight below each child from `weigh`
    // (a caller that keeps its own index of the children looks them up
    // once).
    template <class B, class F>
    void steps(int k, const std::vector<int>& rem, B&& weigh, F&& f) {
        const double logW = net_.below(k, rem).logW;
        std::vector<int> child;
        if (!net_.shared()) {
            if (laws_.empty()) laws_.resize(static_cast<std::size_t>(net_.layers()));
            std::vector<Value>& law = laws_[k];
            if (law.empty()) {
                const double rest = net_.below(k + 1, child).logW;
                ValueList fills;
                net_.forFills(k, rem, [&](const std::vector<int>& x, double lw) {
                    step(1);
                    fills.add(layerSum(k, x), std::exp(lw + rest - logW), delta_);
                    return !over();
                });
                mergeOnGrid(fills.values, delta_);
                law = std::move(fills.values);
                hold(static_cast<double>(law.size()));
                if (over()) return;
            }
            // the one node of the next depth, weighed once for its steps
            if (weigh(child).count == 0) return;
            for (const Value& v : law) {
                if (!f(child, v.s, v.p)) return;
            }
            return;
        }
        net_.forFills(k, rem, [&](const std::vector<int>& x, double lw) {
            step(1);
            net_.childOf(rem, x, child);
            const Layers::Below b = weigh(child);
            if (b.count == 0) return !over();
            return f(child, layerSum(k, x), std::exp(lw + b.logW - logW));
        });
    }

    // The share of the completions in `rest` that take a past value s
    // (a sum of terms) to the observed value: hit(s + a value of rest) is
    // monotone along the law, so the first value that reaches (rising) or
    // the first that does not (falling) is found by a binary search.
    template <class H>
    double share(double s, const Meet& rest, H&& hit) const {
        std::size_t lo = 0, hi = rest.law.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (hit(s + rest.law[mid].s) == rising_) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return rest.tail[lo];
    }

private:
    Layers& net_;
    bool rising_;
    double delta_;
    double limit_;
    double held_ = 0;
    double steps_ = 0;
    std::int64_t polled_ = 0;
    std::vector<std::size_t> offset_;
    std::vector<double> termOf_;
    std::vector<std::unordered_map<std::vector<int>, std::vector<Value>, KeyHash>> memo_;
    std::unordered_map<std::vector<int>, Meet, KeyHash> meets_;
    std::vector<std::vector<Value>> laws_;  // of each layer, when they are independent
    std::vector<Value> single_;
    Meet single_meet_;
};

struct Node {
    std::vector<int> rem;
    ValueList past;
    Layers::Below below;
};

// A node of the forward half of a network whose layers share a margin,
// reached without counting what lies before the middle: its past values
// with their weights (the weights 1 / prod x! of their paths) relative to
// exp(scale), and the number of paths into it.
struct Reached {
    std::vector<int> rem;
    ValueList past;
    double scale = 0;
    double paths = 0;
};

// A sum of weights w exp(a) over the terms added, scaled by the largest a
// so far, beside the sum of the same terms times a share of each.
struct ScaledShares {
    double top = -INFINITY;
    double all = 0, hit = 0;
    void rescale(double a) {
        if (a > top) {
            const double f = std::exp(top - a);
            all *= f;
            hit *= f;
            top = a;
        }
    }
};

// The p-value of a network whose layers share a margin: the paths carried
// forward from the start with their weights, unnormalised, to the nodes
// before the middle m; along the last step into the middle each past value
// meets the law below the node it steps to, weighted by the weight below
// that node; the p-value is the weight that reaches the observed value
// over the weight of every path, and the tables are the paths into each
// node of the middle times the tables below it. Only the nodes from the
// middle on are counted (the count of the rest would take the same steps
// as the walk that reaches them). NaN when the work passed the limit.
template <class H>
double sharedShares(LawWalk& walk, int m, double delta, H&& hit, double& size) {
    Layers& net = walk.net();
    std::vector<Reached> current(1);
    current[0].rem = net.start();
    current[0].past.values.push_back(Value{+0.0, 1.0});
    current[0].paths = 1;
    std::vector<int> child;
    // What the nodes of a depth hold, from the moment they are reached
    // (the node and its key in the index, and its list as it grows) until
    // the depth after them is formed.
    double heldHere = 0;
    for (int k = 0; k + 1 < m && !walk.over(); ++k) {
        std::vector<Reached> next;
        std::unordered_map<std::vector<int>, std::size_t, KeyHash> index;
        double heldNext = 0;
        auto holdNext = [&](double units) {
            walk.hold(units);
            heldNext += units;
        };
        for (Reached& node : current) {
            const double before = static_cast<double>(node.past.values.size());
            mergeOnGrid(node.past.values, delta);
            walk.hold(static_cast<double>(node.past.values.size()) - before);
            heldHere += static_cast<double>(node.past.values.size()) - before;
            const std::vector<Value> past = std::move(node.past.values);
            if (walk.over()) break;
            net.forFills(k, node.rem, [&](const std::vector<int>& x, double lw) {
                walk.step(1 + past.size());
                net.childOf(node.rem, x, child);
                auto at = index.find(child);
                std::size_t to = next.size();
                const double a = node.scale + lw;
                if (at == index.end()) {
                    index.emplace(child, to);
                    next.push_back(Reached{child, {}, a, 0});
                    holdNext(2 * net.nodeUnits());
                } else {
                    to = at->second;
                }
                Reached& dest = next[to];
                // weights far above the node's scale move it up
                if (a > dest.scale + 512) {
                    const double f = std::exp(dest.scale - a);
                    for (Value& v : dest.past.values) v.p *= f;
                    dest.scale = a;
                }
                const double f = std::exp(a - dest.scale);
                const double t = walk.layerSum(k, x);
                const std::size_t had = dest.past.values.size();
                for (const Value& v : past) dest.past.add(v.s + t, v.p * f, delta);
                holdNext(static_cast<double>(dest.past.values.size()) - static_cast<double>(had));
                dest.paths += node.paths;
                return !walk.over();
            });
            // the node's list is gone with `past`
            walk.hold(-static_cast<double>(past.size()));
            heldHere -= static_cast<double>(past.size());
        }
        current.swap(next);
        walk.hold(-heldHere);
        heldHere = heldNext;
    }
    ScaledShares sum;
    size = 0;
    for (Reached& node : current) {
        if (walk.over()) break;
        mergeOnGrid(node.past.values, delta);
        const std::vector<Value> past = std::move(node.past.values);
        net.forFills(m - 1, node.rem, [&](const std::vector<int>& x, double lw) {
            walk.step(1 + past.size());
            net.childOf(node.rem, x, child);
            const Meet& rest = walk.meet(m, child);
            if (walk.over()) return false;
            if (rest.below.count == 0) return true;
            size += node.paths * rest.below.count;
            const double a = node.scale + lw + rest.below.logW;
            sum.rescale(a);
            const double f = std::exp(a - sum.top);
            const double t = walk.layerSum(m - 1, x);
            for (const Value& v : past) {
                const double w = v.p * f;
                sum.all += w;
                sum.hit += w * walk.share(v.s + t, rest, hit);
            }
            return !walk.over();
        });
    }
    if (walk.over()) return NAN;
    return sum.hit / sum.all;
}

}  // namespace

}  // namespace exact
}  // namespace quorvex

using quorvex::exact::Layers;

Rcpp::NumericVector countLayersCpp(Rcpp::IntegerVector table, Rcpp::IntegerVector zeros, int shared,
                                   double work) {
    if (!(work >= 0)) throw std::invalid_argument("'work' must be a number >= 0");
    double size = 0, ending = 1, nodes = 0;
    {
        Layers net(table, zeros, shared);
        net.setCountBudget(work);
        const Layers::Below b = net.below(0, net.start());
        size = b.count;
        if (net.overBudget()) ending = 2;
        nodes = static_cast<double>(net.countNodes());
    }
    return quorvex::exact::countResult(size, ending, nodes);
}

Rcpp::NumericVector networkLayersCpp(Rcpp::IntegerVector table, Rcpp::NumericVector expected,
                                     Rcpp::IntegerVector zeros, int shared, int statistic,
                                     double lambda, double observed, double tieWidth, double limit,
                                     int law) {
    using namespace quorvex::exact;
    const CellTerms terms = checkedTerms(statistic, lambda, observed, tieWidth, limit);
    if (terms.reads() && expected.size() != table.size())
        throw std::invalid_argument("'expected' must have one value per cell of 'table' (" +
                                    std::to_string(table.size()) + "), not " +
                                    std::to_string(expected.size()));
    double pvalue = 0, ending = 0, work = 0, size = 0;
    std::vector<double> values, probs;
    {
        Layers net(table, zeros, shared);
        const int K = net.layers();
        // the count is part of the network's work, within the same limit;
        // with a shared margin and two halves, only the nodes from the
        // middle on are counted (sharedShares())
        net.setCountBudget(limit);
        const int m = law ? 0 : K / 2;
        const bool forward = net.shared() && m > 0;
        const Layers::Below root = forward ? Layers::Below{0, 0} : net.below(0, net.start());
        size = root.count;
        const double threshold = observed - tieWidth;
        // Past values merge on a grid fine enough that the drift of all the
        // merges a path meets (at most two a layer, and the law's) stays within
        // half the tie tolerance.
        const double scale = statistic == 1 ? 2.0 : statistic == 3 ? std::fabs(terms.factor) : 1.0;
        const double delta = tieWidth / scale / (2.0 * (2 * K + 2));
        auto hit = [&](double s) { return terms.finish(s) >= threshold; };
        LawWalk walk(net, terms, expected, delta, limit);
        if (net.overBudget()) walk.exceed();
        // The depth where the two halves meet (the start for the full law).
        // The paths are carried forward as lists of past values at the
        // nodes before it; along the last step into it each past value
        // meets the law below the node it steps to at once, so that the
        // values that reach the middle are never held.
        if (forward) pvalue = sharedShares(walk, m, delta, hit, size);
        std::vector<Node> current(forward ? 0 : 1);
        if (!forward) {
            current[0].rem = net.start();
            current[0].past.values.push_back(Value{+0.0, 1.0});
            current[0].below = root;
        }
        // the values of a depth's lists, held until the next depth is formed
        double heldHere = 0;
        for (int k = 0; !forward && k + 1 < m && !walk.over(); ++k) {
            std::vector<Node> next;
            std::unordered_map<std::vector<int>, std::size_t, KeyHash> index;
            double heldNext = 0;
            for (Node& node : current) {
                // a node with no completion was indexed, but no path goes on
                if (node.past.values.empty()) continue;
                const std::vector<Value> past = walk.take(node.past, delta, heldNext);
                if (walk.over()) break;
                // each child looked up once: its node, and the weight below it
                std::size_t to = 0;
                auto weigh = [&](const std::vector<int>& child) {
                    auto at = index.find(child);
                    if (at != index.end()) {
                        to = at->second;
                        return next[to].below;
                    }
                    const Layers::Below b = net.below(k + 1, child);
                    to = next.size();
                    index.emplace(child, to);
                    next.push_back(Node{child, {}, b});
                    return b;
                };
                walk.steps(k, node.rem, weigh, [&](const std::vector<int>&, double t, double q) {
                    ValueList& dest = next[to].past;
                    walk.step(past.size());
                    for (const Value& v : past) dest.add(v.s + t, v.p * q, delta);
                    return !walk.over();
                });
            }
            current.swap(next);
            // the lists of depth k are gone; those of depth k + 1 are held
            walk.hold(-heldHere);
            heldHere = heldNext;
        }
        // Where the halves meet: each past value against the sorted law of
        // the rest, through its tail sums.
        auto meet = [&](const std::vector<Value>& past, double t, double q, const Meet& rest) {
            walk.step(past.size());
            for (const Value& v : past) pvalue += v.p * q * walk.share(v.s + t, rest, hit);
        };
        if (m == 0 && !walk.over()) {
            const Meet& rest = walk.meet(0, current[0].rem);
            if (!walk.over()) {
                meet(current[0].past.values, +0.0, 1.0, rest);
                if (law) {
                    for (const Value& v : rest.law) {
                        values.push_back(terms.finish(v.s));
                        probs.push_back(v.p);
                    }
                }
            }
        }
        for (Node& node : current) {
            if (m == 0 || walk.over()) break;
            if (node.past.values.empty()) continue;
            mergeOnGrid(node.past.values, delta);
            const std::vector<Value> past = std::move(node.past.values);
            // the node stepped to, and the law below it, looked up once
            const Meet* rest = nullptr;
            auto weigh = [&](const std::vector<int>& child) {
                rest = &walk.meet(m, child);
                return rest->below;
            };
            walk.steps(m - 1, node.rem, weigh, [&](const std::vector<int>&, double t, double q) {
                if (walk.over()) return false;
                meet(past, t, q, *rest);
                return !walk.over();
            });
        }
        if (walk.over()) {
            ending = 1;
            pvalue = 0;
            values.clear();
            probs.clear();
        }
        work = walk.work();
    }
    // p-value, ending (0 done, 1 over the limit), work, the number of
    // tables, the number of values of the law, then its values and their
    // probabilities
    const std::size_t n = values.size();
    std::optional<Rcpp::NumericVector> result;
    quorvex::holdIn(result, quorvex::newVector(REALSXP, static_cast<R_xlen_t>(5 + 2 * n)));
    double* out = result->begin();
    out[0] = pvalue;
    out[1] = ending;
    out[2] = work;
    out[3] = size;
    out[4] = static_cast<double>(n);
    std::copy(values.begin(), values.end(), out + 5);
    std::copy(probs.begin(), probs.end(), out + 5 + n);
    return quorvex::handBack(result);
}
