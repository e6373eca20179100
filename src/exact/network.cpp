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
    auto& memo = memo_[j];
    auto found = memo.find(rem);
    if (found != memo.end()) return found->second;
    if (j == c_ - 2 && !anyZero_) {
        // two columns left: a table for every fill of the first, counted
        // by the rows (ln W in closed form, read by logWeight())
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
        const Below result{ways[need], 0.0};
        memo.emplace(rem, result);
        return result;
    }
    if (overBudget()) return Below{0.0, -INFINITY};
    double count = 0;
    double top = -INFINITY;  // the largest log term so far, and the sum scaled by it
    double scaled = 0;
    std::vector<int> x, child(static_cast<std::size_t>(r_));
    forFills(rem, j, x, [&](const std::vector<int>& fill) {
        ++countWork_;
        if ((countWork_ & (kPollWork - 1)) == 0) pollInterrupt();
        for (int i = 0; i < r_; ++i) child[i] = rem[i] - fill[i];
        canonical(child, j + 1, false);
        const Below b = below(j + 1, child);
        if (b.count == 0) return !overBudget();
        count += b.count;
        // without structural zeros ln W is in closed form (logWeight())
        if (!anyZero_) return !overBudget();
        double lw = 0;
        for (int i = 0; i < r_; ++i) lw -= logFact(fill[i]);
        const double t = lw + b.logW;
        if (t > top) {
            scaled = scaled * std::exp(top - t) + 1;
            top = t;
        } else {
            scaled += std::exp(t - top);
        }
        return !overBudget();
    });
    const Below result{count, count > 0 && anyZero_ ? top + std::log(scaled) : -INFINITY};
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

// The most bytes the walk holds at once: its table of terms, the nodes of
// two columns with their values, the laws of completions, the bounds of
// the nodes and the law it forms. With what R holds for a test beside it,
// an exact test stays under 200 megabytes whatever its fiber.
constexpr double kHeldBytes = 160e6;

// What a node costs beside its values: its key twice (the node's and its
// index's, or a memo's), the node, the index's entry and the allocator's
// headers.
double nodeBytes(int r) { return 192.0 + 8.0 * r; }

// The bytes the walk holds, counted as they are allocated and freed.
class Held {
public:
    // Counts `bytes` more, or false (nothing counted) when that passes
    // kHeldBytes.
    bool take(double bytes) {
        if (bytes_ + bytes > kHeldBytes) return false;
        bytes_ += bytes;
        return true;
    }
    void give(double bytes) { bytes_ -= bytes; }
    double bytes() const { return bytes_; }

private:
    double bytes_ = 0;
};
// The work of the walk: every fill of a column tried and every value
// formed (a past value moved on by a fill, or met with a completion), in
// the walk, the laws of completions, the bounds and the count of nodes
// with structural zeros, against the limit; interrupts are polled as it
// grows.
class Work {
public:
    Work(const TwoWay& net, double limit) : net_(net), limit_(limit) {}
    void add(double units) {
        done_ += units;
        if (done_ >= poll_) {
            poll_ = done_ + static_cast<double>(kPollWork);
            pollInterrupt();
        }
    }
    double done() const { return done_ + static_cast<double>(net_.countWork()); }
    bool over() const { return done() > limit_; }

private:
    const TwoWay& net_;
    double limit_;
    double done_ = 0;
    double poll_ = static_cast<double>(kPollWork);
};

// Items whose bytes are counted on a Held for as long as they live;
// they are reserved before they are added, so that no allocation passes
// the cap.
template <class T>
class Counted {
public:
    explicit Counted(Held* held = nullptr) : held_(held) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    Counted(Counted&& o) noexcept : held_(o.held_), v_(std::move(o.v_)), counted_(o.counted_) {
        o.v_ = std::vector<T>();
        o.counted_ = 0;
    }
    Counted& operator=(Counted&& o) noexcept {
        std::swap(held_, o.held_);
        v_.swap(o.v_);
        std::swap(counted_, o.counted_);
        return *this;
    }
    ~Counted() { release(); }

    // Room for n more items, or false (nothing allocated) when it would
    // pass the cap: twice the capacity where that fits, else just enough.
    // While a buffer grows the old and the new one are both held.
    bool reserve(std::size_t n) {
        const std::size_t need = v_.size() + n;
        if (need <= v_.capacity()) return true;
        return grow(std::max({need, 2 * v_.capacity(), std::size_t{16}})) || grow(need);
    }

    // Frees the items and their bytes.
    void release() {
        if (held_ != nullptr) held_->give(counted_);
        counted_ = 0;
        v_ = std::vector<T>();
    }

    std::vector<T>& v() { return v_; }
    const std::vector<T>& v() const { return v_; }
    std::size_t size() const { return v_.size(); }

private:
    bool grow(std::size_t cap) {
        const double bytes = static_cast<double>(cap) * sizeof(T);
        if (held_ == nullptr || !held_->take(bytes)) return false;
        v_.reserve(cap);
        held_->give(counted_);
        counted_ = bytes;
        return true;
    }

    Held* held_;
    std::vector<T> v_;
    double counted_ = 0;
};

using Buffer = Counted<Entry>;

// Values merged as they arrive: the values within one cell of a grid of
// width `delta` are one (the smallest of them, their probabilities
// summed); with delta 0 only equal values are. A value finds the value of
// its cell by an index of open addressing over the cells (the paths that
// meet at a node share many values: each is merged at once, and the
// values are sorted once, when taken).
class Merged {
public:
    Merged(double delta, Held* held)
        : delta_(delta), per_(delta > 0 ? 1 / delta : 0), held_(held), buf_(held), slots_(held) {}

    // Adds a value; false (nothing added) when it passes the memory cap.
    bool add(double s, double p) {
        const double cell = cellOf(s);
        std::vector<std::uint32_t>& slots = slots_.v();
        if (2 * (buf_.size() + 1) > slots.size() && !rehash()) return false;
        const std::size_t mask = slots.size() - 1;
        std::vector<Entry>& buf = buf_.v();
        for (std::size_t h = hashOf(cell, shift_);; h = (h + 1) & mask) {
            const std::uint32_t k = slots[h];
            if (k == 0) {
                if (!buf_.reserve(1)) return false;
                buf.push_back(Entry{s, p});
                slots[h] = static_cast<std::uint32_t>(buf.size());
                return true;
            }
            Entry& en = buf[k - 1];
            if (cellOf(en.s) == cell) {
                en.p += p;
                if (s < en.s) en.s = s;
                return true;
            }
        }
    }

    // The number of cells that hold values.
    std::size_t size() const { return buf_.size(); }

    // The merged values, sorted, into `out`; the accumulator is then
    // empty.
    void take(Buffer& out) {
        slots_.release();
        std::sort(buf_.v().begin(), buf_.v().end(),
                  [](const Entry& a, const Entry& b) { return a.s < b.s; });
        out = std::move(buf_);
        buf_ = Buffer(held_);
    }

private:
    // the cell of width delta (to its rounding) that holds s; -0 is +0
    double cellOf(double s) const { return (delta_ > 0 ? std::floor(s * per_) : s) + 0.0; }

    // the slot of a cell among 2^(64 - shift), by the high bits of its
    // bits times a large odd number (the low bits of an integral cell are
    // zeros)
    static std::size_t hashOf(double cell, int shift) {
        std::uint64_t bits;
        std::memcpy(&bits, &cell, sizeof bits);
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift);
    }

    // An index twice as large (at least 16 slots, at most half full).
    bool rehash() {
        const std::size_t n = std::max<std::size_t>(16, 2 * slots_.size());
        const int shift = slots_.size() == 0 ? 60 : shift_ - 1;
        Counted<std::uint32_t> fresh(held_);
        if (!fresh.reserve(n)) return false;
        fresh.v().assign(n, 0);
        const std::vector<Entry>& buf = buf_.v();
        for (std::size_t k = 0; k < buf.size(); ++k) {
            std::size_t h = hashOf(cellOf(buf[k].s), shift);
            while (fresh.v()[h] != 0) h = (h + 1) & (n - 1);
            fresh.v()[h] = static_cast<std::uint32_t>(k + 1);
        }
        slots_ = std::move(fresh);
        shift_ = shift;
        return true;
    }

    double delta_, per_;
    Held* held_;
    Buffer buf_;
    Counted<std::uint32_t> slots_;
    int shift_ = 64;  // 64 less the log2 of the slots
};

// Bounds on what the columns from a node on add to a path's sum: see
// PathBounds.
struct Span {
    double lo, hi, mag;
};

struct Node {
    std::vector<int> rem;
    Merged values;
    double fills;        // at the last-but-one column: the fills of that column
    Span span{0, 0, 0};  // without the law: the bounds its values are settled by
};

// The number of fills of column j that the remaining sums allow.
double fillCount(const TwoWay& net, const std::vector<int>& rem, int j) {
    const int need = net.colSum(j);
    std::vector<double> ways(static_cast<std::size_t>(need) + 1, 0.0), next;
    ways[0] = 1;
    for (int i = 0; i < net.rows(); ++i) {
        const int cap = net.zero(i, j) ? 0 : std::min(rem[i], need);
        next.assign(ways.size(), 0.0);
        for (int t = 0; t <= need; ++t) {
            if (ways[t] == 0) continue;
            for (int v = 0; v <= cap && t + v <= need; ++v) next[t + v] += ways[t];
        }
        ways.swap(next);
    }
    return ways[need];
}

// The term of cell (i, k) at count x, from the table of every cell's
// terms (a row of `width` counts a cell, the cells in column order).
struct TermTable {
    const std::vector<double>& table;
    std::size_t width;
    int rows;
    double operator()(int i, int k, int x) const {
        return table[(static_cast<std::size_t>(k) * rows + i) * width + x];
    }
};

// The tails of the probabilities of `law` (sorted by value): tail[k] is
// the probability of the values from k on (rising) or before k (falling),
// summed from the small end.
void tailsOf(const std::vector<Entry>& law, bool rising, std::vector<double>& tail) {
    const std::size_t n = law.size();
    tail.assign(n + 1, 0.0);
    if (rising) {
        for (std::size_t k = n; k-- > 0;) tail[k] = tail[k + 1] + law[k].p;
    } else {
        for (std::size_t k = 0; k < n; ++k) tail[k + 1] = tail[k] + law[k].p;
    }
}

// The first k < `end` at which reaches(k) turns (to true when `rising`,
// to false otherwise), or `end`: reaches(k) says whether the path of the
// k-th value of a law sorted by value reaches the observed value, which
// is monotone in k (rising or falling with the sum, and every floating
// addition is monotone), so that tail[k] of tailsOf() is then the
// probability of the values whose paths reach it.
template <class Reaches>
std::size_t firstTurn(std::size_t end, bool rising, Reaches&& reaches) {
    std::size_t lo = 0, hi = end;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (reaches(mid) == rising) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// Bounds on the sum of the terms of the columns from j on over every
// completion of the remaining row sums: the larger of two relaxations
// for the lower bound and the smaller for the upper, one dropping the row
// sums (each column at its own extremes) and one dropping the column sums.
class Bounds {
public:
    Bounds(const TwoWay& net, const TermTable& terms) : net_(net), term(terms) {}

    // What of() costs at node (j, rem): the steps of its knapsacks.
    double cost(int j, const std::vector<int>& rem) const {
        const int r = net_.rows(), c = net_.cols();
        double steps = 0;
        for (int k = j; k < c; ++k) {
            const double cs = net_.colSum(k);
            steps += r * cs * cs;
        }
        for (int i = 0; i < r; ++i) {
            double caps = 0;
            for (int k = j; k < c; ++k) caps += std::min(rem[i], net_.colSum(k));
            steps += caps * rem[i];
        }
        return steps;
    }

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
    TermTable term;
    std::vector<double> mn_, mx_, nmn_, nmx_;
};

// The exact bounds of a node are tried with a budget of fills of this
// share of the steps of its relaxations' knapsacks (a fill of the
// programme costs about 30 times a step): a try that fails then costs
// little beside them, and the nodes above small sub-networks, and those
// whose sub-networks earlier tries have found, take exact bounds.
// (Measured on the bench's tables: a larger share of exact bounds made
// the job-satisfaction table's X^2 16 % slower and no table faster by
// more than 5 %.)
constexpr double kFillSteps = 256;
// The relaxations' steps count against the limit as a fill does every
// kStepsPerUnit of them.
constexpr double kStepsPerUnit = 32;

// The least and the most that the columns from j on add to a path's sum
// over every completion of the remaining row sums: the shortest and the
// longest path from the node to the end, by a dynamic programme over the
// nodes below it, memoised per node (rem canonical for the statistic);
// with the most of the sum of the terms' magnitudes, which bounds the
// rounding of a path's sum formed in its own order (a Span). A node with
// no completion has lo > hi.

class PathBounds {
public:
    PathBounds(TwoWay& net, const TermTable& terms, Held* held, Work* work)
        : net_(net),
          term(terms),
          held_(held),
          work_(work),
          memo_(static_cast<std::size_t>(net.cols()) + 1) {}

    // Over the limit or the memory cap: the spans given since are open.
    bool failed() const { return failed_; }

    // The span of node (j, rem) when the nodes below it not yet known take
    // at most `budget` fills to find; false (the nodes finished kept for
    // later tries) when they take more.
    bool tryOf(int j, const std::vector<int>& rem, double budget, Span& out) {
        spent_ = 0;
        budget_ = budget;
        aborted_ = false;
        out = of(j, rem);
        return !aborted_ && !failed_;
    }

    Span of(int j, const std::vector<int>& rem) {
        const int r = net_.rows(), c = net_.cols();
        const double inf = std::numeric_limits<double>::infinity();
        if (j == c) return Span{0, 0, 0};
        if (j == c - 1) {
            // the last column takes what the rows still need
            double s = 0, m = 0;
            for (int i = 0; i < r; ++i) {
                if (rem[i] > 0 && net_.zero(i, j)) return Span{inf, -inf, 0};
                const double t = term(i, j, rem[i]);
                s += t;
                m += std::fabs(t);
            }
            return Span{s, s, m};
        }
        auto& memo = memo_[j];
        auto found = memo.find(rem);
        if (found != memo.end()) return found->second;
        const Span open{-inf, inf, inf};
        if (failed_ || aborted_) return open;
        Span out{inf, -inf, 0};
        std::vector<int> x, child(static_cast<std::size_t>(r));
        net_.forFills(rem, j, x, [&](const std::vector<int>& fill) {
            work_->add(1);
            if (work_->over()) {
                failed_ = true;
                return false;
            }
            if (++spent_ > budget_) {
                aborted_ = true;
                return false;
            }
            double t = 0, m = 0;
            for (int i = 0; i < r; ++i) {
                child[i] = rem[i] - fill[i];
                const double v = term(i, j, fill[i]);
                t += v;
                m += std::fabs(v);
            }
            net_.canonical(child, j + 1, true);
            const Span below = of(j + 1, child);
            if (failed_ || aborted_) return false;
            if (below.lo > below.hi) return true;
            out.lo = std::min(out.lo, t + below.lo);
            out.hi = std::max(out.hi, t + below.hi);
            out.mag = std::max(out.mag, m + below.mag);
            return true;
        });
        if (aborted_) return open;
        if (failed_ || !held_->take(nodeBytes(r))) {
            failed_ = true;
            return open;
        }
        memo.emplace(rem, out);
        return out;
    }

private:
    TwoWay& net_;
    TermTable term;
    Held* held_;
    Work* work_;
    bool failed_ = false, aborted_ = false;
    double spent_ = 0, budget_ = std::numeric_limits<double>::infinity();
    std::vector<std::unordered_map<std::vector<int>, Span, KeyHash>> memo_;
};

// The law of what the last two columns add to a path's sum from a node
// (c - 2, rem): a value for each fill of the first of them (the last
// takes what the rows still need) with its conditional probability,
// merged on the grid of the past values and sorted, with the tails of its
// probabilities; memoised per node (rem canonical for the statistic).
// The past values that reach such a node are judged against it as they
// arrive, so that they are not held.
struct EndLaw {
    Buffer law;
    std::vector<double> tail;  // tailsOf()
};

class EndLaws {
public:
    EndLaws(TwoWay& net, const TermTable& terms, double delta, bool rising, Held* held, Work* work)
        : net_(net), term(terms), delta_(delta), rising_(rising), held_(held), work_(work) {}

    // The law from (cols() - 2, rem), or nullptr past the memory cap or
    // the limit.
    const EndLaw* of(const std::vector<int>& rem) {
        auto found = memo_.find(rem);
        if (found != memo_.end()) return &found->second;
        const int r = net_.rows(), j = net_.cols() - 2;
        Merged law(delta_, held_);
        std::vector<int> x, child(static_cast<std::size_t>(r)), key;
        const double logW = net_.logWeight(j, rem);
        const bool ok = net_.forFills(rem, j, x, [&](const std::vector<int>& fill) {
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
            double u = 0;
            for (int i = 0; i < r; ++i) u += term(i, j + 1, child[i]);
            work_->add(2);
            return !work_->over() && law.add(t + u, std::exp(lw));
        });
        if (!ok) return nullptr;
        EndLaw end;
        law.take(end.law);
        if (!held_->take(nodeBytes(r) + 8.0 * static_cast<double>(end.law.size() + 1)))
            return nullptr;
        tailsOf(end.law.v(), rising_, end.tail);
        return &memo_.emplace(rem, std::move(end)).first->second;
    }

private:
    TwoWay& net_;
    TermTable term;
    double delta_;
    bool rising_;
    Held* held_;
    Work* work_;
    std::unordered_map<std::vector<int>, EndLaw, KeyHash> memo_;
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
    return quorvex::exact::countResult(size, ending, nodes);
}

Rcpp::NumericVector networkTwoWayCpp(Rcpp::IntegerMatrix table, Rcpp::NumericVector expected,
                                     Rcpp::IntegerVector zeros, int statistic, double lambda,
                                     double observed, double tieWidth, double limit, int law) {
    using namespace quorvex::exact;
    const Terms terms = checkedTerms(statistic, lambda, observed, tieWidth, limit);
    double pvalue = 0, ending = 0, workDone = 0;
    std::vector<double> values, probs;
    {
        TwoWay net(table, zeros, expected, terms.reads());
        // declared before everything it counts, so that it outlives them
        Held held;
        Work work(net, limit);
        const int r = net.rows(), c = net.cols();
        int total = 0;
        for (int v : net.rowSums()) total += v;
        const std::size_t width = static_cast<std::size_t>(total) + 1;
        // the term of every cell at every count it can take; a table too
        // large for that is over the memory the network may hold
        const double termBytes = static_cast<double>(r) * c * static_cast<double>(width) * 8;
        bool overMemory = !held.take(termBytes);
        bool over = overMemory;
        std::vector<double> termOf(over ? 0 : static_cast<std::size_t>(r) * c * width, 0.0);
        for (int j = 0; j < c && !over; ++j) {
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
        Merged ends(delta, &held);
        const TermTable termTable{termOf, width, r};
        PathBounds bounds(net, termTable, &held, &work);
        Bounds relaxed(net, termTable);
        // Settles a past value s (probability p) at a node whose
        // completions all reach the observed value, drops it when none of
        // them does, and keeps it (true) otherwise, by the bounds `span` on
        // what the completions add.
        auto keep = [&](double s, double p, const Span& span) {
            // a margin for the rounding of the path's own sum, formed in
            // another order than the bounds'
            const double m = 1e-9 * (std::fabs(s) + span.mag);
            const double least = terms.rising() ? s + span.lo - m : s + span.hi + m;
            const double most = terms.rising() ? s + span.hi + m : s + span.lo - m;
            if (hit(least)) {
                pvalue += p;
                return false;
            }
            return hit(most);
        };
        // The bounds of node (j, rem): the exact span where the nodes below
        // it take few fills to find beside the relaxations' steps
        // (kFillSteps), else the relaxations; false (the walk stopped) over
        // the limit or the memory cap.
        auto spanOf = [&](int j, const std::vector<int>& rem, Span& span) {
            const double steps = relaxed.cost(j, rem);
            if (bounds.tryOf(j, rem, steps / kFillSteps, span)) return true;
            if (bounds.failed()) {
                over = true;
                overMemory = !work.over();
                return false;
            }
            double rlo, rhi;
            relaxed.of(j, rem, rlo, rhi);
            work.add(steps / kStepsPerUnit);
            span = Span{rlo, rhi, std::fabs(rlo) + std::fabs(rhi)};
            return true;
        };
        EndLaws endLaws(net, termTable, delta, terms.rising(), &held, &work);
        // The probability of the past values `lv` (sorted), each moved on
        // by the terms of `fill` in column j, whose completions from the
        // law `end` reach the observed value. The values rise along lv, so
        // the first completion that reaches it moves one way only.
        auto meetRun = [&](const std::vector<Entry>& lv, const double* col,
                           const std::vector<int>& fill, const EndLaw& end) {
            const std::vector<Entry>& completions = end.law.v();
            const bool rising = terms.rising();
            std::size_t hi = completions.size();
            double p = 0;
            for (const Entry& en : lv) {
                double s = en.s;
                for (int i = 0; i < r; ++i)
                    s = s + col[static_cast<std::size_t>(i) * width + fill[i]];
                // the first completion at which hit() turns, at or before
                // the last value's: a larger sum turns it sooner, whether
                // the statistic rises or falls with the sum
                hi =
                    firstTurn(hi, rising, [&](std::size_t k) { return hit(s + completions[k].s); });
                p += en.p * end.tail[hi];
            }
            return p;
        };
        // the nodes with structural zeros the count keeps, counted as held
        double memoNodes = 0;
        auto chargeMemo = [&]() {
            const double now = static_cast<double>(net.countNodes());
            if (now > memoNodes && !held.take((now - memoNodes) * nodeBytes(r))) return false;
            memoNodes = std::max(memoNodes, now);
            return true;
        };

        std::vector<Node> current;
        if (!over && held.take(nodeBytes(r))) {
            std::vector<int> root = net.rowSums();
            net.canonical(root, 0, true);
            current.push_back(Node{root, Merged(delta, &held), 0});
            if (!current[0].values.add(+0.0, 1.0)) {
                over = overMemory = true;
            }
        } else {
            over = overMemory = true;
        }
        std::vector<int> x, child(static_cast<std::size_t>(r));
        std::vector<double> tail;
        // the terms a fill adds, in the order a path adds them
        std::vector<double> added(2 * static_cast<std::size_t>(r));
        for (int j = 0; j < c && !over; ++j) {
            std::vector<Node> next;
            std::unordered_map<std::vector<int>, std::size_t, KeyHash> index;
            const double* col = termOf.data() + static_cast<std::size_t>(j) * r * width;
            for (std::size_t k = 0; k < current.size() && !over; ++k) {
                Node& node = current[k];
                // the node's past values, merged and sorted
                Buffer live;
                node.values.take(live);
                std::vector<Entry>& lv = live.v();
                if (j == c - 1) {
                    // the last column takes what the rows still need: each
                    // path's value is final, and judged as it is
                    work.add(static_cast<double>(lv.size()));
                    if (work.over()) {
                        over = true;
                        break;
                    }
                    for (const Entry& en : lv) {
                        double s = en.s;
                        for (int i = 0; i < r; ++i)
                            s = s + col[static_cast<std::size_t>(i) * width + node.rem[i]];
                        if (hit(s)) pvalue += en.p;
                        if (law && !ends.add(s, en.p)) {
                            over = overMemory = true;
                            break;
                        }
                    }
                    continue;
                }
                if (!law && j == 0) {
                    // the root's value; every other node's values were
                    // settled by its bounds as they came
                    if (!spanOf(j, node.rem, node.span)) break;
                    std::size_t kept = 0;
                    for (const Entry& en : lv)
                        if (keep(en.s, en.p, node.span)) lv[kept++] = en;
                    lv.resize(kept);
                }
                work.add(static_cast<double>(lv.size()));
                if (work.over()) {
                    over = true;
                    break;
                }
                if (lv.empty()) continue;
                // At the last two columns without the law, the node's values
                // whose paths reach the observed value are a tail of them
                // for each fill (they are sorted), found by bisection.
                const bool bisect = !law && j + 2 == c;
                if (bisect) tailsOf(lv, terms.rising(), tail);
                const double logW = net.logWeight(j, node.rem);
                const double moved = 1 + (bisect ? std::log2(1 + static_cast<double>(lv.size()))
                                                 : static_cast<double>(lv.size()));
                net.forFills(node.rem, j, x, [&](const std::vector<int>& fill) {
                    work.add(moved);
                    if (work.over()) {
                        over = true;
                        return false;
                    }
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
                    if (bisect) {
                        // a path's value adds this column's terms and the
                        // last's one at a time, as the law's walk does
                        const double* last = col + static_cast<std::size_t>(r) * width;
                        for (int i = 0; i < r; ++i) {
                            added[i] = col[static_cast<std::size_t>(i) * width + fill[i]];
                            added[r + i] = last[static_cast<std::size_t>(i) * width + child[i]];
                        }
                        auto reaches = [&](std::size_t at) {
                            double s = lv[at].s;
                            for (int i = 0; i < 2 * r; ++i) s = s + added[i];
                            return hit(s);
                        };
                        pvalue += w * tail[firstTurn(lv.size(), terms.rising(), reaches)];
                        return true;
                    }
                    if (j + 2 == c) {
                        // the last column takes what the rows still need:
                        // each path's value is final, judged as it is formed
                        const double* last = col + static_cast<std::size_t>(r) * width;
                        for (const Entry& en : lv) {
                            double s = en.s;
                            for (int i = 0; i < r; ++i)
                                s = s + col[static_cast<std::size_t>(i) * width + fill[i]];
                            for (int i = 0; i < r; ++i)
                                s = s + last[static_cast<std::size_t>(i) * width + child[i]];
                            if (hit(s)) pvalue += en.p * w;
                            if (law && !ends.add(s, en.p * w)) {
                                over = overMemory = true;
                                return false;
                            }
                        }
                        return true;
                    }
                    net.canonical(child, j + 1, true);
                    auto at = index.find(child);
                    std::size_t to;
                    if (at == index.end()) {
                        if (!held.take(nodeBytes(r))) {
                            over = overMemory = true;
                            return false;
                        }
                        Span span{0, 0, 0};
                        if (!law && !spanOf(j + 1, child, span)) return false;
                        to = next.size();
                        index.emplace(child, to);
                        next.push_back(Node{child, Merged(delta, &held),
                                            !law && j + 3 == c ? fillCount(net, child, j + 1) : 0,
                                            span});
                    } else {
                        to = at->second;
                    }
                    Merged& dest = next[to].values;
                    if (!law && j + 3 == c &&
                        static_cast<double>(dest.size() + lv.size()) > next[to].fills) {
                        // The child's past values would be judged against the
                        // law of its last two columns, and would outnumber
                        // the fills that form it: judge them now, holding
                        // the law rather than the values.
                        const EndLaw* end = endLaws.of(child);
                        if (end == nullptr) {
                            over = true;
                            overMemory = !work.over();
                            return false;
                        }
                        pvalue += w * meetRun(lv, col, fill, *end);
                        return true;
                    }
                    for (int i = 0; i < r; ++i)
                        added[i] = col[static_cast<std::size_t>(i) * width + fill[i]];
                    const Span& span = next[to].span;
                    for (const Entry& en : lv) {
                        double s = en.s;
                        for (int i = 0; i < r; ++i) s = s + added[i];
                        if (!law && !keep(s, en.p * w, span)) continue;
                        if (!dest.add(s, en.p * w)) {
                            over = overMemory = true;
                            return false;
                        }
                    }
                    return true;
                });
                if (!over && !chargeMemo()) over = overMemory = true;
            }
            held.give(static_cast<double>(current.size()) * nodeBytes(r));
            current.swap(next);
        }
        if (over) ending = overMemory ? 2 : 1;
        workDone = work.done();
        Buffer lawValues;
        if (!over) ends.take(lawValues);
        for (const Entry& en : lawValues.v()) {
            values.push_back(terms.finish(en.s));
            probs.push_back(en.p);
        }
        held.give(static_cast<double>(current.size()) * nodeBytes(r));
    }
    // p-value, ending (0 done, 1 over the limit, 2 over the memory the
    // network may hold), work, the number of values of the law, then its
    // values and their probabilities
    const std::size_t n = values.size();
    std::optional<Rcpp::NumericVector> result;
    quorvex::holdIn(result, quorvex::newVector(REALSXP, static_cast<R_xlen_t>(4 + 2 * n)));
    double* out = result->begin();
    out[0] = pvalue;
    out[1] = ending;
    out[2] = workDone;
    out[3] = static_cast<double>(n);
    std::copy(values.begin(), values.end(), out + 4);
    std::copy(probs.begin(), probs.end(), out + 4 + n);
    return quorvex::handBack(result);
}
