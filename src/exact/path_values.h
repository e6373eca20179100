// path_values.h: the values of a statistic along the paths of a network
// over a fiber: the term of a cell and how a table's value is finished
// from the sum of its terms, exactly as the statistics' own routines form
// them; lists of (value, probability) merged on a grid within the tie
// tolerance; and a sum of weights kept on the log scale.
#ifndef QUORVEX_EXACT_PATH_VALUES_H
#define QUORVEX_EXACT_PATH_VALUES_H

#include "exact/network.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace exact {

// The term of a cell with count x and expected count e, and how a table's
// value is finished from the sum of its terms, as the statistics' own
// routines form them.
struct CellTerms {
    int statistic;
    double lambda;
    double factor;

    bool reads() const { return statistic != 4; }

    double term(double x, double e) const {
        switch (statistic) {
            case 0: {
                if (!(e > 0)) return 0.0;
                const double d = x - e;
                return d * d / e;
            }
            case 1:
                return x > 0 && e > 0 ? std::log(x / e) * x : 0.0;
            case 2: {
                if (!(x > 0)) return 0.0;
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
        if (statistic == 1) return s + s;
        if (statistic == 3) return factor * s;
        return s;
    }

    // The finished value grows with the sum (false: it falls).
    bool rising() const { return statistic != 3 || factor > 0; }
};

// The terms of a network's statistic, from arguments checked as both
// networks take them: a statistic code from 0 to 4, a finite observed
// value, a width of ties and a limit that are not negative, and a
// Cressie-Read exponent whose factor 2 / (lambda (lambda + 1)) is finite
// and not 0.
inline CellTerms checkedTerms(int statistic, double lambda, double observed, double tieWidth,
                              double limit) {
    if (statistic < 0 || statistic > 4)
        throw std::invalid_argument("'statistic' must be a code from 0 to 4, not " +
                                    std::to_string(statistic));
    if (!std::isfinite(observed))
        throw std::invalid_argument("'observed' must be finite for the network");
    if (!(tieWidth >= 0)) throw std::invalid_argument("'width' must be a number >= 0");
    if (!(limit >= 0)) throw std::invalid_argument("'limit' must be a number >= 0");
    const CellTerms terms{statistic, lambda, 2 / ((lambda + 1) * lambda)};
    if (statistic == 3 && !(std::isfinite(terms.factor) && terms.factor != 0))
        throw std::invalid_argument(
            "'lambda' must give the Cressie-Read statistic a finite factor");
    return terms;
}

struct Value {
    double s;  // a sum of terms
    double p;  // the probability of the paths that have it
};

// Values within one cell of a grid of width `delta` become one, the
// smallest of them; with delta 0 only equal values do. Sorted ascending.
inline void mergeOnGrid(std::vector<Value>& v, double delta) {
    if (v.size() < 2) return;
    std::sort(v.begin(), v.end(), [](const Value& a, const Value& b) { return a.s < b.s; });
    auto cellOf = [delta](double s) { return delta > 0 ? std::floor(s / delta) : s; };
    std::size_t out = 0;
    double at = cellOf(v[0].s);
    for (std::size_t k = 1; k < v.size(); ++k) {
        const double here = cellOf(v[k].s);
        if (here == at) {
            v[out].p += v[k].p;
        } else {
            v[++out] = v[k];
            at = here;
        }
    }
    v.resize(out + 1);
}

// Adds to a list of values, merging it when it has doubled since its last
// merge, so that it never holds many more values than its distinct ones
// (a list of a few hundred values is merged as it grows: the lists of
// thousands of nodes are held at once).
struct ValueList {
    std::vector<Value> values;
    std::size_t merged = 0;

    void add(double s, double p, double delta) {
        values.push_back(Value{s, p});
        if (values.size() > 2 * merged + 256) {
            mergeOnGrid(values, delta);
            merged = values.size();
        }
    }
};

// The result of a network's count for R: the fiber's size, how the count
// ended (1 done, 2 over its work) and the nodes it kept.
inline Rcpp::NumericVector countResult(double size, double ending, double nodes) {
    std::optional<Rcpp::NumericVector> result;
    quorvex::holdIn(result, quorvex::newVector(REALSXP, 3));
    (*result)[0] = size;
    (*result)[1] = ending;
    (*result)[2] = nodes;
    return quorvex::handBack(result);
}

// ln of a sum of exp(t) over the terms t added, scaled by the largest so
// far so that no term overflows or vanishes.
class LogSum {
public:
    void add(double t) {
        if (t > top_) {
            scaled_ = scaled_ * std::exp(top_ - t) + 1;
            top_ = t;
        } else {
            scaled_ += std::exp(t - top_);
        }
    }
    double value() const { return top_ + std::log(scaled_); }

private:
    double top_ = -INFINITY;
    double scaled_ = 0;
};

}  // namespace exact
}  // namespace quorvex

#endif
