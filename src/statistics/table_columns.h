// table_columns.h: the column loop shared by every per-table statistic.
//
// A table matrix holds one table per column, its cells flattened in the
// caller's order; column i, cell j lies at j + i * nrow. Every statistic
// walks the columns in order, starts each column's sum at +0.0 and adds
// the terms of the passing cells one at a time in ascending cell order:
// the value is defined as the outcome of exactly that sequence of double
// operations, so no sum is reordered, split or compensated.
//
// Two things make the loop fast without changing a bit of any value:
// - Several columns are walked side by side, so their sums, which do not
//   depend on each other, overlap in the processor; each column still adds
//   its own cells in ascending order.
// - A term is a pure function of the cell value and the cell position's
//   expected count, and whole counts repeat a great deal. A small table of
//   the terms of the counts 0, 1, 2, ... per cell position (one shared
//   table when the term ignores the expected count) is formed with the
//   very operations the direct path uses, and a whole count within it
//   reads its term there. Every other value (fractional, negative, huge,
//   infinite, NA, NaN) takes the direct path. A cell that fails the
//   statistic's test has the table entry +0.0: a running sum that starts
//   at +0.0 is never -0.0, so adding +0.0 leaves it exactly as it is.
#ifndef QUORVEX_STATISTICS_TABLE_COLUMNS_H
#define QUORVEX_STATISTICS_TABLE_COLUMNS_H

#include "entry/protect.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#if defined(__SSE2__) && defined(__x86_64__)
#define QUORVEX_PAIR_SSE2 1
#include <emmintrin.h>
#endif

namespace quorvex {

// Refuses an expected vector with fewer values than a table has cells,
// before any cell is read.
void requireExpected(const Rcpp::NumericMatrix& tables, const Rcpp::NumericVector& expected);
void requireExpected(int nrow, const Rcpp::NumericVector& expected);

// Each statistic of a matrix of counts, its cells checked in the same pass
// (checkedStatistic() below); defined beside the statistic's own worker.
Rcpp::NumericVector checkedX2s(const CountMatrix& tables, const double* expected, bool& clean);
Rcpp::NumericVector checkedG2s(const CountMatrix& tables, const double* expected, bool& clean);
Rcpp::NumericVector checkedNMs(const CountMatrix& tables, const double* expected, bool& clean);
Rcpp::NumericVector checkedCRs(const CountMatrix& tables, const double* expected, double lambda,
                               bool& clean);
Rcpp::NumericVector checkedUProbs(const CountMatrix& tables, bool& clean);
// The statistic of code `statistic` (0 X^2, 1 G^2, 2 Neyman, 3
// Cressie-Read at `lambda`, 4 the log unnormalised probability) of every
// column, checked as above.
Rcpp::NumericVector checkedStatisticByCode(const CountMatrix& tables, const double* expected,
                                           int statistic, double lambda, bool& clean);

// Two doubles handled at once. +, -, * and / on them are the IEEE
// operations of each lane, exactly as on two separate doubles; a
// comparison gives a PairMask, all ones in a lane where it holds and all
// zeros where it does not.
using Pair = double __attribute__((vector_size(16)));
using PairMask = long long __attribute__((vector_size(16)));

// The defaults of a statistic measured against expected counts: each term
// joins the running sum as s + t, the column value is the sum itself, and
// test and term are written for doubles only (kLanewise false). A
// statistic overrides what differs.
struct PlainSum {
    static constexpr bool kTakesExpected = true;
    static constexpr bool kLanewise = false;
    double add(double s, double t) const { return s + t; }
    double finish(double s) const { return s; }
};

namespace columns {

inline Pair loadPair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The cells of a table matrix as doubles: a double as it is, an integer
// as R converts it, exactly, and its NA (the most negative int) as the
// double NA.
inline double cellValue(double x) { return x; }
inline double cellValue(int x) { return x == NA_INTEGER ? NA_REAL : static_cast<double>(x); }

inline Pair loadPair(const int* p) {
    const Pair v = {cellValue(p[0]), cellValue(p[1])};
    return v;
}

// Whether a cell is a count the R functions take: finite and not negative
// (-0.0 counts, NaN and NA fail).
inline bool validCell(double x) { return x >= 0.0 && x <= std::numeric_limits<double>::max(); }

// Whether x is a whole count 0 .. top (-0.0 counts as 0); its count in k.
inline bool countOf(double x, double top, unsigned& k) {
    if (!(x >= 0.0 && x <= top)) return false;  // NaN fails here
    k = static_cast<unsigned>(x);
    return static_cast<double>(k) == x;
}

// The test on two adjacent integer cells: a negative one (NA too) wraps
// to a count beyond any table.
inline bool countInts(const int* p, double top, unsigned& k0, unsigned& k1) {
    k0 = static_cast<unsigned>(p[0]);
    k1 = static_cast<unsigned>(p[1]);
    return k0 <= top && k1 <= top;
}

// The same test on two adjacent cells at once.
inline bool countPair(Pair v, double top, unsigned& k0, unsigned& k1) {
#if defined(QUORVEX_PAIR_SSE2)
    const __m128d x = (__m128d)v;
    // max returns its second operand 0 for a NaN; the clamped value
    // converts safely, and only a value that was already that whole
    // number compares equal to its conversion back.
    const __m128d c = _mm_min_pd(_mm_max_pd(x, _mm_setzero_pd()), _mm_set1_pd(top));
    const __m128i k = _mm_cvttpd_epi32(c);
    if (_mm_movemask_pd(_mm_cmpeq_pd(_mm_cvtepi32_pd(k), x)) != 3) return false;
    const unsigned long long both = static_cast<unsigned long long>(_mm_cvtsi128_si64(k));
    k0 = static_cast<unsigned>(both);
    k1 = static_cast<unsigned>(both >> 32);
    return true;
#else
    const bool first = countOf(v[0], top, k0);
    return countOf(v[1], top, k1) && first;
#endif
}

// The value of an expected count where a statistic reads one; 0.0 for a
// statistic that takes none (its terms ignore it).
template <class Stat>
inline double expectedAt(const double* expected, int j) {
    if constexpr (Stat::kTakesExpected) {
        return expected[j];
    } else {
        return 0.0;
    }
}

// The table of the terms of whole counts. Its memory is bounded (at most
// kMaxEntries doubles, whatever the matrix), and forming it costs at most
// one term per sixteen cells of the matrix. Statistics whose term is plain
// arithmetic fill it at once; the others extend it on demand, the first
// time a whole count beyond it turns up, so counts that never occur cost
// nothing.
template <class Stat>
class TermTable {
public:
    // 2^15 doubles are 256 KiB, a table that stays in a core's L2 cache
    // while the matrix streams past it.
    static constexpr int kMaxEntries = 1 << 15;
    // Counts of 0 ... 255 per cell position cover nearly every cell of the
    // tables an exact test walks over; a larger count takes the direct
    // path, which gives the same value.
    static constexpr int kMaxPerPosition = 256;
    // A term that ignores the expected count has one row for all
    // positions: 1024 doubles (8 KiB) stay in the L1 cache.
    static constexpr int kMaxShared = 1024;

    TermTable(const Stat& stat, const double* expected, int nrow, int ncol)
        : stat_(stat), expected_(expected) {
        positions_ = Stat::kTakesExpected ? nrow : 1;
        const double cells = static_cast<double>(nrow) * ncol;
        double counts = Stat::kTakesExpected
                            ? std::min(kMaxPerPosition, kMaxEntries / std::max(positions_, 1))
                            : kMaxShared;
        counts = std::min(counts, cells / 16 / std::max(positions_, 1));
        limit_ = static_cast<int>(counts);
        if (limit_ < 2 || nrow == 0) {
            limit_ = 0;
            return;
        }
        stride_ = Stat::kTakesExpected ? limit_ : 0;
        entries_.assign(static_cast<std::size_t>(positions_) * limit_, 0.0);
        extend(Stat::kLanewise ? limit_ : 1);
    }

    bool enabled() const { return limit_ > 0; }
    // The largest count the table holds now.
    double top() const { return filled_ - 1; }
    int stride() const { return stride_; }
    const double* position(int j) const {
        return entries_.data() + static_cast<std::size_t>(stride_) * j;
    }

    // Whether x is a whole count the table holds or can be extended to
    // hold; extends it when needed. Its count in k.
    bool reach(double x, unsigned& k) {
        if (!countOf(x, limit_ - 1, k)) return false;
        if (k >= static_cast<unsigned>(filled_)) {
            extend(std::min(limit_, std::max(2 * filled_, static_cast<int>(k) + 1)));
        }
        return true;
    }

private:
    void extend(int upto) {
        for (int j = 0; j < positions_; ++j) {
            const double e = expectedAt<Stat>(expected_, j);
            double* row = entries_.data() + static_cast<std::size_t>(stride_) * j;
            for (int c = filled_; c < upto; ++c) {
                const double x = c;
                row[c] = stat_.passes(x, e) ? static_cast<double>(stat_.term(x, e)) : 0.0;
            }
        }
        filled_ = upto;
    }

    const Stat& stat_;
    const double* expected_;
    int positions_ = 0;
    int limit_ = 0;
    int stride_ = 0;
    int filled_ = 0;
    std::vector<double> entries_;
};

// One cell by the table when it holds the count, else by the direct path.
template <bool UseTable, bool Check, class Stat>
inline double addCell(const Stat& stat, TermTable<Stat>& table, double s, double x, double e, int j,
                      bool& clean) {
    if (Check && !validCell(x)) clean = false;
    if (UseTable) {
        unsigned k;
        if (table.reach(x, k)) return stat.add(s, table.position(j)[k]);
    }
    if (stat.passes(x, e)) s = stat.add(s, stat.term(x, e));
    return s;
}

// Two cells of one column by addCell, kept out of the fast loop so that
// the loop holds its sums in registers.
template <bool UseTable, bool Check, class Stat>
__attribute__((noinline, cold)) double addCells(const Stat& stat, TermTable<Stat>& table, double s,
                                                Pair v, double e0, double e1, int j, bool& clean) {
    s = addCell<UseTable, Check>(stat, table, s, v[0], e0, j, clean);
    return addCell<UseTable, Check>(stat, table, s, v[1], e1, j + 1, clean);
}

// W columns from `column` on, their values into out. The cells are taken
// two rows at a time, the W columns side by side. Returns how many pairs
// of cells the table did not hold.
//
// With Check, `clean` is cleared when a cell is not a valid count
// (validCell); a cell the table holds is one.
template <int W, bool UseTable, bool Check, class T, class Stat>
inline R_xlen_t columnBlock(const Stat& stat, TermTable<Stat>& table, const T* column, int nrow,
                            const double* expected, double* out, bool& clean) {
    if constexpr (!UseTable && !Stat::kLanewise) {
        // A library call per cell: the plain loop, one column at a time.
        bool ok = true;
        for (int w = 0; w < W; ++w) {
            const T* c = column + static_cast<R_xlen_t>(w) * nrow;
            double s = +0.0;
            for (int j = 0; j < nrow; ++j) {
                const double x = cellValue(c[j]);
                const double e = expectedAt<Stat>(expected, j);
                if (Check) ok &= validCell(x);
                if (stat.passes(x, e)) s = stat.add(s, stat.term(x, e));
            }
            out[w] = stat.finish(s);
        }
        if (!ok) clean = false;
        return 0;
    }
    bool ok = true;
    R_xlen_t misses = 0;
    double s[W];
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) s[w] = +0.0;
    int j = 0;
    // j + 1 < nrow rather than j + 2 <= nrow: the latter overflows at the
    // last pair of a column of 2^31 - 1 cells.
    for (; j + 1 < nrow; j += 2) {
        const double e0 = expectedAt<Stat>(expected, j);
        const double e1 = expectedAt<Stat>(expected, j + 1);
        const double* t0 = table.position(j);
        const double* t1 = t0 + table.stride();
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w) {
            const T* cell = column + static_cast<R_xlen_t>(w) * nrow + j;
            unsigned k0, k1;
            // Plain arithmetic keeps the divider busy while the table
            // reads keep the rest of the processor busy: with a table,
            // every other column of a block still takes the arithmetic.
            // Integer cells convert to doubles at a cost of their own, so
            // they all take the table.
            const bool lookup =
                UseTable && (std::is_same_v<T, int> || !(Stat::kLanewise && (w & 1)));
            if constexpr (std::is_same_v<T, int>) {
                if (lookup && countInts(cell, table.top(), k0, k1)) {
                    s[w] = stat.add(s[w], t0[k0]);
                    s[w] = stat.add(s[w], t1[k1]);
                    continue;
                }
            }
            const Pair v = loadPair(cell);
            if constexpr (!std::is_same_v<T, int>) {
                if (lookup && countPair(v, table.top(), k0, k1)) {
                    s[w] = stat.add(s[w], t0[k0]);
                    s[w] = stat.add(s[w], t1[k1]);
                    continue;
                }
            }
            if (lookup) ++misses;
            if constexpr (Stat::kLanewise) {
                // Both terms at once; a failing cell's term becomes +0.0.
                const Pair ev = {e0, e1};
                if constexpr (Check) {
                    const Pair zero = {0.0, 0.0};
                    const Pair most = {std::numeric_limits<double>::max(),
                                       std::numeric_limits<double>::max()};
                    const PairMask valid = (PairMask)(v >= zero) & (PairMask)(v <= most);
                    ok &= (valid[0] & valid[1]) != 0;
                }
                const PairMask pass = (PairMask)stat.passes(v, ev);
                const Pair t = (Pair)((PairMask)stat.term(v, ev) & pass);
                s[w] = stat.add(s[w], t[0]);
                s[w] = stat.add(s[w], t[1]);
            } else {
                s[w] = addCells<UseTable, Check>(stat, table, s[w], v, e0, e1, j, ok);
            }
        }
    }
    if (j < nrow) {
        const double e = expectedAt<Stat>(expected, j);
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w) {
            const double x = cellValue(column[static_cast<R_xlen_t>(w) * nrow + j]);
            s[w] = addCell<UseTable, Check>(stat, table, s[w], x, e, j, ok);
        }
    }
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) out[w] = stat.finish(s[w]);
    if (!ok) clean = false;
    return misses;
}

// Every column in order, kWidth at a time. When the table misses most
// cells of a block (fractional data), the next blocks skip it and take
// the direct path, trying the table again every kProbe blocks: the values
// are the same either way, only the time differs. Trying one block in 256
// adds at most one block's extra work in 256 to fractional data, and data
// that turn to whole counts find the table again within 1024 columns.
template <bool UseTable, bool Check, class T, class Stat>
void allColumns(const Stat& stat, TermTable<Stat>& table, const T* cells, int nrow, int ncol,
                const double* expected, double* out, bool& clean) {
    constexpr int kWidth = 4;
    constexpr int kProbe = 256;
    // Sizes and positions are 64-bit: a block of kWidth columns of up to
    // 2^31 - 1 cells each holds more cells than an int counts, and column
    // numbers near 2^31 - 1 plus a few blocks pass the int range.
    // The pairs of cells of a block that are looked up in the table.
    const R_xlen_t pairs = R_xlen_t{Stat::kLanewise ? kWidth / 2 : kWidth} * (nrow / 2);
    // Blocks are read one after the other; asking for the memory a few
    // kilobytes ahead keeps more of it on its way at once.
    const R_xlen_t block = R_xlen_t{kWidth} * nrow;
    const R_xlen_t ahead = std::max<R_xlen_t>(1, 4096 / (8 * std::max<R_xlen_t>(block, 1)));
    int direct = 0;
    R_xlen_t i = 0;
    for (; i + kWidth <= ncol; i += kWidth) {
        const T* column = cells + i * nrow;
        if (i + (ahead + 1) * kWidth <= ncol) {
            const T* next = column + ahead * block;
            constexpr R_xlen_t line = 64 / sizeof(T);
            for (R_xlen_t c = 0; c < block; c += line) __builtin_prefetch(next + c);
        }
        if (UseTable && direct == 0) {
            const R_xlen_t misses = columnBlock<kWidth, UseTable, Check>(stat, table, column, nrow,
                                                                         expected, out + i, clean);
            if (2 * misses > pairs) direct = kProbe - 1;
        } else {
            columnBlock<kWidth, false, Check>(stat, table, column, nrow, expected, out + i, clean);
            if (direct > 0) --direct;
        }
    }
    for (; i < ncol; ++i) {
        columnBlock<1, UseTable, Check>(stat, table, cells + i * nrow, nrow, expected, out + i,
                                        clean);
    }
}

}  // namespace columns

// A statistic is a small class (see pearson.cpp) with
//   passes(x, e)                     the cell test,
//   term(x, e)                       the term of a passing cell,
//   double add(double s, double t)   how a term joins the running sum,
//   double finish(double s)          the column factor,
//   kTakesExpected                   whether it reads expected counts; when
//                                    false, `expected` is null and every e
//                                    is 0.0,
//   kLanewise                        whether test and term may run on
//                                    Pairs (below).
// PlainSum gives the defaults of a statistic against expected counts. A
// statistic may carry values formed once per call (a column factor that
// depends only on a parameter).
//
// kLanewise = true requires test and term to be templates that compile
// for T = double and T = Pair and use only +, -, *, / and comparisons: on
// Pairs the test gives a PairMask and each lane of the term must be
// exactly the double term of that lane's cell. Nothing else may differ
// between the two, and no library function may be called (it would see
// a Pair, or need calling lane by lane). Then two cells are scored at
// once, and the table is filled in full up front.
//
// To add a statistic: write its class and its worker in a new file of
// this folder, the worker returning againstExpected(...) or
// columnStatistic(...); declare the worker in quorvex.h; add its entry
// point to entry/entry_points.cpp and its object to OBJECTS in Makevars;
// add its .Call wrapper to R/native.R; and give it a plain-R reference in
// the tests (tests/testthat/helper-reference.R) that the fast paths are
// compared with bit for bit (tests/testthat/test-fast-paths.R).
//
// The loop reads cells of type T (double or int) where they lie; an int
// cell enters every operation as the double it converts to exactly, so a
// matrix of integers gives the values of the same counts stored as
// doubles, bit for bit. With Check, `clean` tells whether every cell was a
// valid count (validCell), found in the same pass.
template <class T, bool Check, class Stat>
Rcpp::NumericVector columnStatisticOf(const T* cells, int nrow, int ncol, const double* expected,
                                      const Stat& stat, bool& clean) {
    std::optional<Rcpp::NumericVector> result;
    holdIn(result, newVector(REALSXP, ncol));
    {
        columns::TermTable<Stat> table(stat, expected, nrow, ncol);
        double* out = result->begin();
        if (table.enabled()) {
            columns::allColumns<true, Check>(stat, table, cells, nrow, ncol, expected, out, clean);
        } else {
            columns::allColumns<false, Check>(stat, table, cells, nrow, ncol, expected, out, clean);
        }
    }
    return handBack(result);
}

template <class Stat>
Rcpp::NumericVector columnStatistic(const Rcpp::NumericMatrix& tables, const double* expected,
                                    const Stat& stat) {
    bool clean = true;
    return columnStatisticOf<double, false>(tables.begin(), tables.nrow(), tables.ncol(), expected,
                                            stat, clean);
}

// The statistic of a matrix of counts of either storage, the cells
// checked in the same pass.
template <class Stat>
Rcpp::NumericVector checkedStatistic(const CountMatrix& tables, const double* expected,
                                     const Stat& stat, bool& clean) {
    if (tables.integer) {
        return columnStatisticOf<int, true>(static_cast<const int*>(tables.cells), tables.nrow,
                                            tables.ncol, expected, stat, clean);
    }
    return columnStatisticOf<double, true>(static_cast<const double*>(tables.cells), tables.nrow,
                                           tables.ncol, expected, stat, clean);
}

// The column loop of a statistic measured against expected counts: the
// expected vector is checked to hold a value for every cell first.
template <class Stat>
Rcpp::NumericVector againstExpected(const Rcpp::NumericMatrix& tables,
                                    const Rcpp::NumericVector& expected, const Stat& stat) {
    requireExpected(tables, expected);
    return columnStatistic(tables, expected.begin(), stat);
}

}  // namespace quorvex

#endif
