// direct_tables.cpp: independent draws of tables with given row and
// column sums, from the law of independence given the margins,
//
//   P(x) = prod_i r_i! prod_j c_j! / (N! prod_ij x_ij!),
//
// by Patefield's algorithm (Applied Statistics algorithm AS 159, 1981).
// The table is filled row by row. Given the rows already drawn, row i is
// r_i balls taken without replacement from an urn that holds the column
// totals still left, so within the row the cells are drawn one after the
// other, each from a hypergeometric law: cell (i, j) takes x of the m
// draws still left in the row from the c'_j balls of column j among the
// P balls of columns j, j + 1, ... still left,
//
//   P(x) = C(c'_j, x) C(P - c'_j, m - x) / C(P, m).
//
// The last cell of a row and the whole last row follow from the sums.
// Each cell whose law has more than one value takes one uniform from R's
// generator (unif_rand; the call frame has loaded its state) and inverts
// the law by a search that starts at the mode and steps outwards, up then
// down, adding each value's probability (from its neighbour's by the
// ratio of consecutive terms) until the sum passes the uniform.
//
// Strata are drawn one after the other within each table, tables one
// after the other, so a run repeats exactly under set.seed().
#include "entry/protect.h"
#include "quorvex.h"
#include "shared.h"
#include "statistics/table_columns.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using std::to_string;

// ln k! for k = 0, 1, ... (quorvex::logFactorial()): read from a table up
// to a bound that keeps the working memory small (8 MiB), formed directly
// beyond it.
class LogFactorials {
public:
    explicit LogFactorials(std::int64_t top) {
        const std::int64_t n = std::min<std::int64_t>(top, kMaxTable) + 1;
        table_.resize(static_cast<std::size_t>(n));
        for (std::int64_t k = 0; k < n; ++k) table_[k] = quorvex::logFactorial(k);
    }
    double operator()(std::int64_t k) const {
        if (k < static_cast<std::int64_t>(table_.size())) return table_[k];
        return quorvex::logFactorial(k);
    }

private:
    static constexpr std::int64_t kMaxTable = 1 << 20;
    std::vector<double> table_;
};

// The uniforms of a draw. HostUniform is R's generator (unif_rand; the
// call frame has loaded its state). StreamUniform is L'Ecuyer's combined
// multiple recursive generator as R's "L'Ecuyer-CMRG" kind runs it: the
// same integer recursion on the same six words of state (.Random.seed
// without its kind code) and the same map to (0, 1), so that it gives R's
// very uniforms, without a call and a switch on the kind per uniform.
struct HostUniform {
    double operator()() const { return unif_rand(); }
};

class StreamUniform {
public:
    // The six words as .Random.seed holds them (ints, read as unsigned).
    explicit StreamUniform(const int* state) {
        for (int i = 0; i < 6; ++i) s_[i] = static_cast<std::uint32_t>(state[i]);
    }

    // Whether R would take the words as they are: the first three below m1,
    // the last three below m2, neither three all zero (R reseeds otherwise).
    static bool valid(const int* state) {
        bool first = false, second = false;
        for (int i = 0; i < 6; ++i) {
            const std::uint32_t v = static_cast<std::uint32_t>(state[i]);
            if (v >= static_cast<std::uint64_t>(i < 3 ? kM1 : kM2)) return false;
            (i < 3 ? first : second) |= v != 0;
        }
        return first && second;
    }

    double operator()() {
        std::int64_t p1 = kA12 * std::int64_t{s_[1]} - kA13n * std::int64_t{s_[0]};
        p1 -= (p1 / kM1) * kM1;
        if (p1 < 0) p1 += kM1;
        s_[0] = s_[1];
        s_[1] = s_[2];
        s_[2] = static_cast<std::uint32_t>(p1);
        std::int64_t p2 = kA21 * std::int64_t{s_[5]} - kA23n * std::int64_t{s_[3]};
        p2 -= (p2 / kM2) * kM2;
        if (p2 < 0) p2 += kM2;
        s_[3] = s_[4];
        s_[4] = s_[5];
        s_[5] = static_cast<std::uint32_t>(p2);
        return static_cast<double>(p1 > p2 ? p1 - p2 : p1 - p2 + kM1) * kNorm;
    }

    // The state back in .Random.seed's words (the same bits as ints).
    void store(int* state) const {
        for (int i = 0; i < 6; ++i) std::memcpy(state + i, &s_[i], sizeof(int));
    }

private:
    static constexpr std::int64_t kM1 = 4294967087, kM2 = 4294944443;
    static constexpr std::int64_t kA12 = 1403580, kA13n = 810728;
    static constexpr std::int64_t kA21 = 527612, kA23n = 1370589;
    static constexpr double kNorm = 2.328306549295727688e-10;
    std::uint32_t s_[6];
};

// R's "Mersenne-Twister" kind run in place: the 624 words of its state and
// the position in them (.Random.seed without its kind: the position first),
// the same tempering, the same map to [0, 1) and the same step away from 0
// and 1, so that it gives R's very uniforms without a call per uniform.
// Only a position R itself leaves (1 to 624) is taken (valid()); the
// session's generator serves any other state.
class TwisterUniform {
public:
    static constexpr int kWords = 625;

    explicit TwisterUniform(const int* state) : at_(state[0]) {
        for (int i = 0; i < kN; ++i) mt_[i] = static_cast<std::uint32_t>(state[i + 1]);
    }

    static bool valid(const int* state) {
        if (state[0] < 1 || state[0] > kN) return false;
        for (int i = 1; i <= kN; ++i) {
            if (state[i] != 0) return true;
        }
        return false;
    }

    inline double operator()() {
        if (__builtin_expect(at_ >= kN, 0)) refill();
        std::uint32_t y = mt_[at_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        const double u = static_cast<double>(y) * 2.3283064365386963e-10;
        // never 0 or 1
        constexpr double kHalfStep = 0.5 * 2.328306437080797e-10;
        if (u <= 0.0) return kHalfStep;
        if (1.0 - u <= 0.0) return 1.0 - kHalfStep;
        return u;
    }

    void store(int* state) const {
        state[0] = at_;
        for (int i = 0; i < kN; ++i) std::memcpy(state + i + 1, &mt_[i], sizeof(int));
    }

private:
    static constexpr int kN = 624, kM = 397;

    __attribute__((noinline)) void refill() {
        auto twist = [](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
            const std::uint32_t y = (a & 0x80000000u) | (b & 0x7fffffffu);
            return c ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
        };
        int k = 0;
        for (; k < kN - kM; ++k) mt_[k] = twist(mt_[k], mt_[k + 1], mt_[k + kM]);
        for (; k < kN - 1; ++k) mt_[k] = twist(mt_[k], mt_[k + 1], mt_[k + (kM - kN)]);
        mt_[kN - 1] = twist(mt_[kN - 1], mt_[0], mt_[kM - 1]);
        at_ = 0;
    }

    int at_;
    std::uint32_t mt_[kN];
};

// The hypergeometric law of one cell: x successes in `draws` draws
// without replacement from `population` balls of which `successes` are
// successes, x from lo to hi. A uniform u is inverted by visiting the
// values in a fixed order, the mode first and then one step up and one
// step down in turn (the rest of the longer side once the shorter one is
// used up), adding each value's probability to a running sum and taking
// the first value at which u <= sum. Rounding may leave the probabilities
// summing to a little less than one; when u is beyond their total T, u T
// is inverted in the same way instead (the law scaled to sum to one), so
// every u gives a value.
class Hypergeometric {
public:
    Hypergeometric(std::int64_t draws, std::int64_t successes, std::int64_t population)
        : n_(draws), k_(successes), f_(population - successes) {
        lo_ = std::max<std::int64_t>(0, n_ - f_);
        hi_ = std::min(n_, k_);
    }

    // Forms the mode, which everything below needs: a 64-bit division,
    // left out of the cells that are fixed or whose law is cached.
    void findMode() {
        const std::int64_t population = k_ + f_;
        mode_ = std::min(std::max((n_ + 1) * (k_ + 1) / (population + 2), lo_), hi_);
    }

    bool fixed() const { return lo_ == hi_; }
    std::int64_t low() const { return lo_; }
    std::int64_t mode() const { return mode_; }
    std::int64_t ups() const { return hi_ - mode_; }
    std::int64_t downs() const { return mode_ - lo_; }
    std::int64_t support() const { return hi_ - lo_ + 1; }

    // The nine log-factorials are of order N log N, so for totals near
    // 2^31 their sum, and with it the law, carries a relative error of
    // about 10^-5; for a total of 10^6, about 10^-8.
    double modeProbability(const LogFactorials& lf) const {
        const std::int64_t population = k_ + f_;
        const std::int64_t m = mode_;
        return std::exp(lf(k_) - lf(m) - lf(k_ - m) + lf(f_) - lf(n_ - m) - lf(f_ - n_ + m) -
                        lf(population) + lf(n_) + lf(population - n_));
    }

    // Visits the values in the inversion order, calling visit(value, sum)
    // with the running sum after each, until visit returns true; returns
    // the number of values visited.
    template <class Visit>
    std::int64_t walk(double pMode, Visit&& visit) const {
        double sum = pMode;
        if (visit(mode_, sum)) return 1;
        std::int64_t up = mode_, down = mode_, visited = 1;
        double pUp = pMode, pDown = pMode;
        while (up < hi_ || down > lo_) {
            if (up < hi_) {
                pUp *= static_cast<double>((k_ - up) * (n_ - up)) /
                       static_cast<double>((up + 1) * (f_ - n_ + up + 1));
                ++up;
                sum += pUp;
                ++visited;
                if (visit(up, sum)) return visited;
            }
            if (down > lo_) {
                pDown *= static_cast<double>(down * (f_ - n_ + down)) /
                         static_cast<double>((k_ - down + 1) * (n_ - down + 1));
                --down;
                sum += pDown;
                ++visited;
                if (visit(down, sum)) return visited;
            }
        }
        return visited;
    }

    // The value for u, computed afresh; `work` grows by the values visited.
    // Needs findMode() first.
    std::int64_t draw(const LogFactorials& lf, double u, std::int64_t& work) const {
        const double pMode = modeProbability(lf);
        std::int64_t x = mode_;
        double total = 0.0;
        bool found = false;
        work += walk(pMode, [&](std::int64_t v, double sum) {
            total = sum;
            if (u <= sum) {
                x = v;
                found = true;
            }
            return found;
        });
        if (found) return x;
        const double scaled = u * total;
        work += walk(pMode, [&](std::int64_t v, double sum) {
            x = v;
            return scaled <= sum;
        });
        return x;
    }

private:
    std::int64_t n_, k_, f_;
    std::int64_t lo_, hi_, mode_ = 0;
};

// Whether draws go through the cache of laws below: never, always, or
// as long as it is measured to pay.
enum class CacheUse { Off, On, Measured };

// The laws met so far, each kept as its running sums in inversion order,
// so that a law met again costs a few comparisons instead of an exp() and
// a division per value. The sums are formed by the very walk the direct
// draw makes, so a cached and a fresh draw give the same value for the
// same u. An open-addressed table with bounded memory: a law with a wide
// support is never kept, and when the table is half full or its store of
// sums is full it starts afresh.
class LawCache {
public:
    // Room for about `draws` laws (a power of two from 64 to kMaxSlots
    // slots), so that a small call does not pay for a large table.
    explicit LawCache(std::int64_t draws, CacheUse use) : use_(use) {
        enabled_ = use != CacheUse::Off;
        std::size_t slots = 64;
        while (slots < kMaxSlots && static_cast<std::int64_t>(slots) < 2 * draws) slots *= 2;
        slots_.assign(slots, -1);
    }

    // The value for u under `law`, from the cache when it holds the law.
    std::int64_t draw(Hypergeometric& law, std::int64_t n, std::int64_t k, std::int64_t population,
                      const LogFactorials& lf, double u, std::int64_t& work) {
        if (!enabled_ || law.support() > kMaxSupport) {
            law.findMode();
            return law.draw(lf, u, work);
        }
        ++lookups_;
        const std::uint64_t h = (static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull) ^
                                (static_cast<std::uint64_t>(k) * 0xC2B2AE3D27D4EB4Full) ^
                                (static_cast<std::uint64_t>(population) * 0x165667B19E3779F9ull);
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = (h >> 40) & mask;
        Law head;
        for (;; at = (at + 1) & mask) {
            if (slots_[at] < 0) {
                at = store(law, n, k, population, lf, h, work);
                std::memcpy(&head, records_.data() + slots_[at], sizeof head);
                break;
            }
            std::memcpy(&head, records_.data() + slots_[at], sizeof head);
            if (head.n == n && head.k == k && head.population == population) break;
        }
        if (lookups_ == kWindow) judge();
        const double* sums = records_.data() + slots_[at] + kHead;
        const int length = head.length;
        int t = firstAtOrAbove(sums, length, u);
        if (t == length) t = firstAtOrAbove(sums, length, u * sums[length - 1]);
        work += t + 1;
        return valueAt(head, t);
    }

private:
    static constexpr std::int64_t kMaxSupport = 64;
    // The laws are judged a window of lookups at a time.
    static constexpr std::int64_t kWindow = 4096;

    // Under CacheUse::Measured, the cache is given up for the rest of the
    // call once a window of lookups met too many laws for the first time:
    // a law stored costs a walk over its whole support, and it pays only
    // when it is met again often enough. The tables of a call are drawn
    // from one law, so a window tells how the rest would go. The values
    // are the same either way.
    void judge() {
        if (use_ == CacheUse::Measured && kMissShare * misses_ > lookups_) enabled_ = false;
        lookups_ = 0;
        misses_ = 0;
    }
    static constexpr std::int64_t kMissShare = 4;
    static constexpr std::size_t kMaxSlots = 1 << 13;
    static constexpr std::size_t kMaxRecords = 1 << 18;

    // A law's description; every count of a call is at most INT_MAX, so 32
    // bits hold them all. A record is the description (kHead doubles)
    // followed by the law's running sums, so one read from memory brings
    // the key and the first sums together.
    struct Law {
        std::int32_t n, k, population;
        std::int32_t mode, ups, downs;
        std::int32_t length, unused;
    };
    static constexpr std::size_t kHead = sizeof(Law) / sizeof(double);
    static_assert(sizeof(Law) % sizeof(double) == 0, "a record's head fills whole doubles");

    // Adds the record of `law`, starting afresh when the table is half full
    // or the records would pass their bound; returns its slot.
    std::size_t store(Hypergeometric& law, std::int64_t n, std::int64_t k, std::int64_t population,
                      const LogFactorials& lf, std::uint64_t h, std::int64_t& work) {
        const std::size_t mask = slots_.size() - 1;
        if (used_ + 1 > slots_.size() / 2 ||
            records_.size() + kHead + static_cast<std::size_t>(law.support()) > kMaxRecords) {
            std::fill(slots_.begin(), slots_.end(), -1);
            records_.clear();
            used_ = 0;
        }
        std::size_t at = (h >> 40) & mask;
        while (slots_[at] >= 0) at = (at + 1) & mask;
        ++used_;
        ++misses_;
        law.findMode();
        const Law head{static_cast<std::int32_t>(n),
                       static_cast<std::int32_t>(k),
                       static_cast<std::int32_t>(population),
                       static_cast<std::int32_t>(law.mode()),
                       static_cast<std::int32_t>(law.ups()),
                       static_cast<std::int32_t>(law.downs()),
                       static_cast<std::int32_t>(law.support()),
                       0};
        slots_[at] = static_cast<std::int32_t>(records_.size());
        records_.resize(records_.size() + kHead);
        std::memcpy(records_.data() + slots_[at], &head, sizeof head);
        work += law.walk(law.modeProbability(lf), [&](std::int64_t, double sum) {
            records_.push_back(sum);
            return false;
        });
        return at;
    }

    // The first of the running sums that is at least u, or `length`. The
    // sums never decrease, so among the first few it is at the number of
    // them below u, counted without a branch per value; the mode comes
    // first, so the search rarely goes beyond them.
    static int firstAtOrAbove(const double* sums, int length, double u) {
        const int head = std::min(length, 8);
        int t = 0;
        for (int i = 0; i < head; ++i) t += u > sums[i];
        if (t == head) {
            while (t < length && u > sums[t]) ++t;
        }
        return t;
    }

    // The t-th value of the inversion order (t < length = ups + downs + 1).
    static std::int64_t valueAt(const Law& law, std::int64_t t) {
        const std::int64_t both = std::min(law.ups, law.downs);
        if (t <= 2 * both) {
            // Odd t steps (t + 1) / 2 up, even t as far down; without a
            // branch, since either comes as often.
            const std::int64_t half = (t + 1) >> 1;
            const std::int64_t even = (t & 1) - 1;  // 0 for odd t, -1 for even
            return law.mode + ((half ^ even) - even);
        }
        return law.ups > law.downs ? law.mode + (t - both) : law.mode - (t - both);
    }

    std::vector<std::int32_t> slots_;  // offsets of records, -1 for none
    std::vector<double> records_;
    std::size_t used_ = 0;
    CacheUse use_;
    bool enabled_ = true;
    std::int64_t lookups_ = 0, misses_ = 0;
};

using quorvex::pollInterrupt;

struct Margins {
    int rows = 0, cols = 0, strata = 0;
    std::int64_t largestTotal = 0;
};

// The total of stratum s of one margin, whose counts must not be negative
// or missing.
std::int64_t marginTotal(const Rcpp::IntegerMatrix& sums, int s, const char* arg,
                         const char* what) {
    std::int64_t total = 0;
    for (int i = 0; i < sums.nrow(); ++i) {
        const int v = sums(i, s);
        if (v < 0) {
            throw std::invalid_argument(std::string(arg) + " must hold counts >= 0; stratum " +
                                        to_string(s + 1) + ", " + what + " " + to_string(i + 1) +
                                        (v == NA_INTEGER ? " is missing" : " is " + to_string(v)));
        }
        total += v;
    }
    return total;
}

Margins checkMargins(const Rcpp::IntegerMatrix& rowSums, const Rcpp::IntegerMatrix& colSums,
                     int B) {
    Margins m;
    m.rows = rowSums.nrow();
    m.cols = colSums.nrow();
    m.strata = rowSums.ncol();
    if (colSums.ncol() != m.strata) {
        throw std::invalid_argument("'rowSums' has " + to_string(m.strata) +
                                    " strata (columns) but 'colSums' has " +
                                    to_string(colSums.ncol()));
    }
    if (B < 0) throw std::invalid_argument("'B' must not be negative, but is " + to_string(B));
    const std::int64_t cells = std::int64_t{m.rows} * m.cols * m.strata;
    if (cells > INT_MAX) {
        throw std::length_error("a draw of " + to_string(m.strata) + " strata of " +
                                to_string(m.rows) + " x " + to_string(m.cols) + " tables has " +
                                to_string(cells) + " cells, more than " + to_string(INT_MAX));
    }
    for (int s = 0; s < m.strata; ++s) {
        const std::int64_t byRows = marginTotal(rowSums, s, "'rowSums'", "row");
        const std::int64_t byCols = marginTotal(colSums, s, "'colSums'", "column");
        if (byRows != byCols) {
            throw std::invalid_argument("stratum " + to_string(s + 1) +
                                        ": the row sums add up to " + to_string(byRows) +
                                        " but the column sums to " + to_string(byCols));
        }
        if (byRows > INT_MAX) {
            throw std::length_error("stratum " + to_string(s + 1) + " has a total of " +
                                    to_string(byRows) + ", more than " + to_string(INT_MAX));
        }
        m.largestTotal = std::max(m.largestTotal, byRows);
    }
    return m;
}

// One table of one stratum into `out` (cell (i, j) at i + rows * j).
template <class Uniform>
void drawTable(const int* r, const int* c, int rows, int cols, std::int64_t total,
               const LogFactorials& lf, LawCache& cache, std::vector<std::int64_t>& colLeft,
               double* out, std::int64_t& work, Uniform& uniform) {
    if (rows == 0 || cols == 0) return;
    for (int j = 0; j < cols; ++j) colLeft[j] = c[j];
    std::int64_t left = total;  // the balls of all rows from i on
    for (int i = 0; i + 1 < rows; ++i) {
        std::int64_t rowLeft = r[i];
        std::int64_t pool = left;  // the balls of columns j, j + 1, ... still left
        for (int j = 0; j + 1 < cols; ++j) {
            const std::int64_t inColumn = colLeft[j];
            std::int64_t x = 0;
            if (rowLeft > 0) {
                Hypergeometric law(rowLeft, inColumn, pool);
                x = law.fixed() ? law.low()
                                : cache.draw(law, rowLeft, inColumn, pool, lf, uniform(), work);
            }
            out[i + static_cast<R_xlen_t>(rows) * j] = static_cast<double>(x);
            rowLeft -= x;
            colLeft[j] = inColumn - x;
            pool -= inColumn;
        }
        out[i + static_cast<R_xlen_t>(rows) * (cols - 1)] = static_cast<double>(rowLeft);
        colLeft[cols - 1] -= rowLeft;
        left -= r[i];
    }
    for (int j = 0; j < cols; ++j) {
        out[rows - 1 + static_cast<R_xlen_t>(rows) * j] = static_cast<double>(colLeft[j]);
    }
}

// A new double matrix of `height` rows and B columns, held by `held`.
SEXP newBatch(std::optional<Rcpp::NumericVector>& held, int height, int B) {
    SEXP storage = quorvex::newVector(REALSXP, static_cast<R_xlen_t>(height) * B);
    quorvex::holdIn(held, storage);
    quorvex::protectedCall([&] {
        SEXP dim = Rf_protect(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = height;
        INTEGER(dim)[1] = B;
        Rf_setAttrib(storage, R_DimSymbol, dim);
        Rf_unprotect(1);
        return R_NilValue;
    });
    return storage;
}

// Draws the B tables of a batch into `out`, table after table and within
// each the strata in order, by drawStratum(s, stratum's cells, work).
// Polled after kPollWork units of work (a cell written, a value of a law
// visited, an observation placed).
template <class DrawStratum>
void fillBatch(double* out, const Margins& m, int B, DrawStratum&& drawStratum) {
    const int cells = m.rows * m.cols;
    const int height = cells * m.strata;
    using quorvex::kPollWork;
    std::int64_t work = 0;
    for (int b = 0; b < B; ++b) {
        double* table = out + static_cast<R_xlen_t>(height) * b;
        for (int s = 0; s < m.strata; ++s)
            drawStratum(s, table + static_cast<R_xlen_t>(cells) * s, work);
        work += height + 1;
        if (work >= kPollWork) {
            work = 0;
            pollInterrupt();
        }
    }
}

// The batch as the result; nothing of the draw is alive when the result's
// wrapper is made.
Rcpp::NumericMatrix handBackBatch(std::optional<Rcpp::NumericVector>& held, SEXP storage) {
    quorvex::protectedCall([&] { return static_cast<SEXP>(*held); });
    held.reset();
    return Rcpp::NumericMatrix(storage);
}

// The draw by the margins, set up once for a batch of B tables: one table
// of every stratum at each call of draw(), one uniform per cell whose law
// has more than one value.
class MarginDraw {
public:
    MarginDraw(const Rcpp::IntegerMatrix& rowSums, const Rcpp::IntegerMatrix& colSums,
               const Margins& m, int B, int useCache)
        : m_(m),
          lf_(m.largestTotal),
          cache_(std::int64_t{B} * std::max(m.rows - 1, 0) * std::max(m.cols - 1, 0) * m.strata,
                 useCache == 0   ? CacheUse::Off
                 : useCache == 1 ? CacheUse::On
                                 : CacheUse::Measured),
          colLeft_(static_cast<std::size_t>(m.cols)),
          totals_(static_cast<std::size_t>(m.strata)),
          r_(rowSums.begin()),
          c_(colSums.begin()) {
        for (int s = 0; s < m.strata; ++s) {
            for (int i = 0; i < m.rows; ++i) totals_[s] += rowSums(i, s);
        }
    }

    // Stratum s of one table into `out` (every cell written).
    template <class Uniform>
    void operator()(int s, double* out, std::int64_t& work, Uniform& uniform) {
        drawTable(r_ + static_cast<R_xlen_t>(m_.rows) * s, c_ + static_cast<R_xlen_t>(m_.cols) * s,
                  m_.rows, m_.cols, totals_[s], lf_, cache_, colLeft_, out, work, uniform);
    }

    static constexpr bool kZeroFirst = false;

private:
    Margins m_;
    LogFactorials lf_;
    LawCache cache_;
    std::vector<std::int64_t> colLeft_;
    std::vector<std::int64_t> totals_;
    const int* r_;
    const int* c_;
};

// The batch of sampleTablesCpp(), drawn from `uniform`.
template <class Uniform>
SEXP sampleTables(const Rcpp::IntegerMatrix& rowSums, const Rcpp::IntegerMatrix& colSums, int B,
                  int useCache, Uniform& uniform, std::optional<Rcpp::NumericVector>& held) {
    const Margins m = checkMargins(rowSums, colSums, B);
    SEXP storage = newBatch(held, m.rows * m.cols * m.strata, B);
    MarginDraw draw(rowSums, colSums, m, B, useCache);
    fillBatch(REAL(storage), m, B,
              [&](int s, double* stratum, std::int64_t& work) { draw(s, stratum, work, uniform); });
    return storage;
}

// The state of a stream, checked: six words R takes as they are.
StreamUniform streamOf(const Rcpp::IntegerVector& state) {
    if (state.size() != 6 || !StreamUniform::valid(state.begin())) {
        throw std::invalid_argument(
            "'state' must be the six words of a valid L'Ecuyer-CMRG state (.Random.seed "
            "without its kind)");
    }
    return StreamUniform(state.begin());
}

// list(tables, state): the batch and the stream's state after it, as the
// result; nothing of the draw is alive when the result's wrapper is made.
Rcpp::List handBackStream(std::optional<Rcpp::NumericVector>& held, SEXP storage,
                          const StreamUniform& uniform) {
    std::optional<Rcpp::List> result;
    SEXP pair = quorvex::protectedCall([&] {
        SEXP words = Rf_protect(Rf_allocVector(INTSXP, 6));
        uniform.store(INTEGER(words));
        SEXP both = Rf_protect(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(both, 0, storage);
        SET_VECTOR_ELT(both, 1, words);
        Rf_unprotect(2);
        return both;
    });
    quorvex::holdIn(result, pair);
    held.reset();
    return quorvex::handBack(result);
}

}  // namespace

Rcpp::NumericMatrix sampleTablesCpp(Rcpp::IntegerMatrix rowSums, Rcpp::IntegerMatrix colSums, int B,
                                    int useCache) {
    std::optional<Rcpp::NumericVector> held;
    HostUniform uniform;
    SEXP storage = sampleTables(rowSums, colSums, B, useCache, uniform, held);
    return handBackBatch(held, storage);
}

Rcpp::List sampleTablesStreamCpp(Rcpp::IntegerMatrix rowSums, Rcpp::IntegerMatrix colSums, int B,
                                 int useCache, Rcpp::IntegerVector state) {
    StreamUniform uniform = streamOf(state);
    std::optional<Rcpp::NumericVector> held;
    SEXP storage = sampleTables(rowSums, colSums, B, useCache, uniform, held);
    return handBackStream(held, storage, uniform);
}

// The urn: the N observations of a stratum carry their row labels in a
// fixed order (row 1's first, then row 2's, ...) and the column labels,
// r_1 of them for row 1, and so on, are the first N - r_last of a
// uniformly random arrangement of the multiset of column labels (c_j
// copies of j). Every arrangement is equally likely, so the table they
// form has the law of independence given both margins, the law above. The
// arrangement is drawn by Fisher and Yates's shuffle, position k taking
// the label at a uniform position among k, ..., N - 1 (uniformBelow()),
// and the shuffle goes only as far as the last row needs: its cells are
// what the columns still hold. Every table starts from the same sorted
// arrangement, so a call of B tables draws what B calls of one draw. The
// longest block of labels is the one left undrawn, the largest row (or,
// with the roles of rows and columns exchanged, the largest column), so a
// table takes N - max(r_max, c_max) uniform positions and O(r c) to
// write, against (r - 1)(c - 1) inversions of hypergeometric laws.
namespace {

// A uniform whole number in [0, n), 1 <= n <= 2^32, from R's generator. R
// takes 16 uniform bits from each of its uniforms (floor(65536 u), as its
// own exact sampling does); one such draw (two for n > 2^16) is mapped to
// [0, n) by a multiplication, rejecting the few values that would make
// the map uneven (Lemire 2019), so every value has the same chance.
template <class Uniform>
inline std::uint32_t uniformBelow(std::uint64_t n, Uniform& uniform) {
    auto bits16 = [&] { return static_cast<std::uint64_t>(uniform() * 65536.0); };
    const int width = n <= 65536 ? 16 : 32;
    const std::uint64_t range = std::uint64_t{1} << width;
    for (;;) {
        std::uint64_t v = bits16();
        if (width == 32) v = (v << 16) | bits16();  // the first uniform gives the high bits
        const std::uint64_t m = v * n;
        const std::uint64_t low = m & (range - 1);
        if (low >= n || low >= (range - n) % n) return static_cast<std::uint32_t>(m >> width);
    }
}

class Urn {
public:
    // One stratum's margins; `byRows` keeps rows as the fixed labels.
    Urn(const int* r, const int* c, int rows, int cols, bool byRows)
        : rows_(rows), byRows_(byRows) {
        const int* fixed = byRows ? r : c;
        const int* drawn = byRows ? c : r;
        const int nFixed = byRows ? rows : cols;
        const int nDrawn = byRows ? cols : rows;
        for (int i = 0; i < nFixed; ++i) {
            if (fixed[i] > fixed[last_]) last_ = i;
        }
        for (int i = 0; i < nFixed; ++i) {
            if (i == last_) continue;
            for (int t = 0; t < fixed[i]; ++t) owners_.push_back(i);
        }
        for (int j = 0; j < nDrawn; ++j) {
            for (int t = 0; t < drawn[j]; ++t) sorted_.push_back(j);
            totals_.push_back(drawn[j]);
        }
        left_.resize(totals_.size());
        labels_ = sorted_;
        nFixed_ = nFixed;
    }

    // One table into `out` (cell (i, j) at i + rows * j, zeroed first).
    template <class Uniform>
    void draw(double* out, std::int64_t& work, Uniform& uniform) {
        const std::size_t n = labels_.size();
        std::copy(totals_.begin(), totals_.end(), left_.begin());
        std::copy(sorted_.begin(), sorted_.end(), labels_.begin());
        for (std::size_t k = 0; k < owners_.size(); ++k) {
            const std::size_t at = k + uniformBelow(n - k, uniform);
            std::swap(labels_[k], labels_[at]);
            const int j = labels_[k];
            --left_[j];
            ++out[cell(owners_[k], j)];
        }
        for (std::size_t j = 0; j < left_.size(); ++j) {
            out[cell(last_, static_cast<int>(j))] = static_cast<double>(left_[j]);
        }
        work += static_cast<std::int64_t>(owners_.size());
    }

private:
    R_xlen_t cell(int fixed, int drawn) const {
        return byRows_ ? fixed + static_cast<R_xlen_t>(rows_) * drawn
                       : drawn + static_cast<R_xlen_t>(rows_) * fixed;
    }

    int rows_, nFixed_ = 0, last_ = 0;
    bool byRows_;
    std::vector<int> owners_;  // the fixed label of every drawn position
    std::vector<int> sorted_;  // the other labels, sorted
    std::vector<int> labels_;  // their arrangement
    std::vector<int> totals_, left_;
};

// The urn's draw, set up once for a batch: one urn per stratum. A stratum
// of `out` must be zeroed before its draw.
class UrnDraw {
public:
    UrnDraw(const Rcpp::IntegerMatrix& rowSums, const Rcpp::IntegerMatrix& colSums,
            const Margins& m)
        : m_(m) {
        // an urn holds one int per observation of its stratum
        if (m.largestTotal > (std::int64_t{1} << 28)) {
            throw std::length_error("a stratum of total " + to_string(m.largestTotal) +
                                    " is too large for the urn's draw; draw it by the margins");
        }
        for (int s = 0; s < m.strata; ++s) {
            const int* r = rowSums.begin() + static_cast<R_xlen_t>(m.rows) * s;
            const int* c = colSums.begin() + static_cast<R_xlen_t>(m.cols) * s;
            const int rMax = m.rows ? *std::max_element(r, r + m.rows) : 0;
            const int cMax = m.cols ? *std::max_element(c, c + m.cols) : 0;
            urns_.emplace_back(r, c, m.rows, m.cols, rMax >= cMax);
        }
    }

    template <class Uniform>
    void operator()(int s, double* out, std::int64_t& work, Uniform& uniform) {
        if (m_.rows > 0 && m_.cols > 0) urns_[s].draw(out, work, uniform);
    }

    static constexpr bool kZeroFirst = true;

private:
    Margins m_;
    std::vector<Urn> urns_;
};

// The batch of urnTablesCpp(), drawn from `uniform`.
template <class Uniform>
SEXP urnTables(const Rcpp::IntegerMatrix& rowSums, const Rcpp::IntegerMatrix& colSums, int B,
               Uniform& uniform, std::optional<Rcpp::NumericVector>& held) {
    const Margins m = checkMargins(rowSums, colSums, B);
    UrnDraw draw(rowSums, colSums, m);
    const int height = m.rows * m.cols * m.strata;
    SEXP storage = newBatch(held, height, B);
    double* out = REAL(storage);
    std::fill(out, out + static_cast<R_xlen_t>(height) * B, 0.0);
    fillBatch(out, m, B,
              [&](int s, double* stratum, std::int64_t& work) { draw(s, stratum, work, uniform); });
    return storage;
}

}  // namespace

Rcpp::NumericMatrix urnTablesCpp(Rcpp::IntegerMatrix rowSums, Rcpp::IntegerMatrix colSums, int B) {
    std::optional<Rcpp::NumericVector> held;
    HostUniform uniform;
    SEXP storage = urnTables(rowSums, colSums, B, uniform, held);
    return handBackBatch(held, storage);
}

Rcpp::List urnTablesStreamCpp(Rcpp::IntegerMatrix rowSums, Rcpp::IntegerMatrix colSums, int B,
                              Rcpp::IntegerVector state) {
    StreamUniform uniform = streamOf(state);
    std::optional<Rcpp::NumericVector> held;
    SEXP storage = urnTables(rowSums, colSums, B, uniform, held);
    return handBackStream(held, storage, uniform);
}

// The draw scored as it is made: the tables are drawn a chunk at a time
// into one buffer, and of each only its statistic and its two keys are
// kept. The tables, their values and their keys are bit for bit those of
// the whole batch drawn at once, scored by tableStatsCpp() and keyed by
// crossprod(weights, tables): the same uniforms in the same order, the
// same column loop of the statistic, and each key summed from +0.0 over
// the cells in order, as the reference matrix product does.
namespace {

// About 256 KB of doubles a chunk, so the buffer stays in cache.
constexpr int kChunkCells = 1 << 15;

template <class Draw, class Uniform>
void drawScoredInto(Draw& draw, const Margins& m, int B, const double* expected, int statistic,
                    double lambda, const double* weights, double* values, double* keys, bool& clean,
                    Uniform& uniform) {
    const int height = m.rows * m.cols * m.strata;
    const int cells = m.rows * m.cols;
    const int chunk = std::max(1, std::min(B, kChunkCells / std::max(height, 1)));
    std::vector<double> buffer(static_cast<std::size_t>(height) * chunk);
    std::int64_t work = 0;
    for (int done = 0; done < B;) {
        const int k = std::min(chunk, B - done);
        if (Draw::kZeroFirst) std::fill(buffer.begin(), buffer.end(), 0.0);
        for (int b = 0; b < k; ++b) {
            double* table = buffer.data() + static_cast<std::size_t>(height) * b;
            for (int s = 0; s < m.strata; ++s)
                draw(s, table + static_cast<std::size_t>(cells) * s, work, uniform);
            work += height + 1;
            if (work >= quorvex::kPollWork) {
                work = 0;
                pollInterrupt();
            }
        }
        const quorvex::CountMatrix drawn{buffer.data(), false, height, k};
        const Rcpp::NumericVector v =
            quorvex::checkedStatisticByCode(drawn, expected, statistic, lambda, clean);
        std::copy(v.begin(), v.end(), values + done);
        for (int b = 0; b < k; ++b) {
            const double* table = buffer.data() + static_cast<std::size_t>(height) * b;
            double first = 0.0, second = 0.0;
            for (int l = 0; l < height; ++l) first += weights[l] * table[l];
            for (int l = 0; l < height; ++l) second += weights[height + l] * table[l];
            keys[2 * static_cast<R_xlen_t>(done + b)] = first;
            keys[2 * static_cast<R_xlen_t>(done + b) + 1] = second;
        }
        done += k;
    }
}

}  // namespace

Rcpp::List drawScoredCpp(Rcpp::IntegerMatrix rowSums, Rcpp::IntegerMatrix colSums, int B,
                         int useCache, int urn, Rcpp::IntegerVector state,
                         Rcpp::NumericVector expected, int statistic, double lambda,
                         Rcpp::NumericMatrix keyWeights) {
    const Margins m = checkMargins(rowSums, colSums, B);
    const int height = m.rows * m.cols * m.strata;
    if (statistic < 0 || statistic > 4)
        throw std::invalid_argument("'statistic' must be 0 to 4, not " + to_string(statistic));
    if (statistic != 4) quorvex::requireExpected(height, expected);
    if (keyWeights.nrow() != height || keyWeights.ncol() != 2) {
        throw std::invalid_argument("'keyWeights' must have one row per cell (" +
                                    to_string(height) + ") and 2 columns");
    }
    std::optional<StreamUniform> stream;
    std::optional<TwisterUniform> twister;
    if (state.size() == TwisterUniform::kWords) {
        if (!TwisterUniform::valid(state.begin())) {
            throw std::invalid_argument(
                "'state' of 625 words must be a Mersenne-Twister state R leaves (.Random.seed "
                "without its kind, its position 1 to 624, not every word 0)");
        }
        twister.emplace(state.begin());
    } else if (state.size() > 0) {
        stream.emplace(streamOf(state));
    }
    std::optional<Rcpp::NumericVector> values, keys;
    quorvex::holdIn(values, quorvex::newVector(REALSXP, B));
    newBatch(keys, 2, B);
    bool clean = true;
    auto run = [&](auto& uniform) {
        const double* e = expected.begin();
        if (urn) {
            UrnDraw draw(rowSums, colSums, m);
            drawScoredInto(draw, m, B, e, statistic, lambda, keyWeights.begin(), values->begin(),
                           keys->begin(), clean, uniform);
        } else {
            MarginDraw draw(rowSums, colSums, m, B, useCache);
            drawScoredInto(draw, m, B, e, statistic, lambda, keyWeights.begin(), values->begin(),
                           keys->begin(), clean, uniform);
        }
    };
    if (stream) {
        run(*stream);
    } else if (twister) {
        run(*twister);
    } else {
        HostUniform uniform;
        run(uniform);
    }
    std::optional<Rcpp::List> result;
    SEXP list = quorvex::protectedCall([&] {
        SEXP out = Rf_protect(Rf_allocVector(VECSXP, 4));
        SET_VECTOR_ELT(out, 0, *values);
        SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(clean ? TRUE : FALSE));
        SET_VECTOR_ELT(out, 2, *keys);
        if (stream || twister) {
            SEXP words = Rf_protect(Rf_allocVector(INTSXP, state.size()));
            if (stream) stream->store(INTEGER(words));
            if (twister) twister->store(INTEGER(words));
            SET_VECTOR_ELT(out, 3, words);
            Rf_unprotect(1);
        }
        Rf_unprotect(1);
        return out;
    });
    quorvex::holdIn(result, list);
    values.reset();
    keys.reset();
    return quorvex::handBack(result);
}
