// scan_counts.cpp: one pass over a batch of counts that tells the R layer
// what, if anything, is wrong with them.
//
// The result holds five positions (1-based, 0 when there is none), in this
// order: the first NA or NaN, the first infinite value, the first negative
// value, and, when whole counts are asked for, the first value that is not
// a whole number and the first whole number beyond the integer range. The
// R layer turns them into its named errors; nothing is raised here.
//
// Valid counts are the common case, so the matrix is read in blocks with a
// cheap test per cell that only says whether the block is clean; a block
// with a doubtful cell is read again and each of its cells classified.
#include "entry/protect.h"
#include "quorvex.h"
#include "shared.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#if defined(__SSE2__) && defined(__x86_64__)
#define QUORVEX_SCAN_SSE2 1
#include <emmintrin.h>
#endif

namespace {

enum Fact { kMissing, kInfinite, kNegative, kFraction, kBeyond, kFacts };

// The largest whole count, INT_MAX, as a double.
constexpr double kLargestCount = static_cast<double>(quorvex::kIntMax);
constexpr double kLargest = std::numeric_limits<double>::max();

// Whether every cell of [x, x + n) is a finite value >= 0 (-0.0 counts),
// and with `whole` a whole number up to INT_MAX as well. A NaN fails every
// comparison, so it makes the block doubtful too.
bool cleanBlock(const double* x, R_xlen_t n, bool whole) {
    R_xlen_t i = 0;
#if defined(QUORVEX_SCAN_SSE2)
    const __m128d zero = _mm_setzero_pd();
    __m128d ok = _mm_castsi128_pd(_mm_set1_epi32(-1));
    if (whole) {
        const __m128d top = _mm_set1_pd(kLargestCount);
        for (; i + 4 <= n; i += 4) {
            const __m128d a = _mm_loadu_pd(x + i);
            const __m128d b = _mm_loadu_pd(x + i + 2);
            // In range first; only a value in range converts exactly, and
            // the clamp keeps every conversion defined.
            const __m128d ca = _mm_min_pd(_mm_max_pd(a, zero), top);
            const __m128d cb = _mm_min_pd(_mm_max_pd(b, zero), top);
            const __m128d ra = _mm_cvtepi32_pd(_mm_cvttpd_epi32(ca));
            const __m128d rb = _mm_cvtepi32_pd(_mm_cvttpd_epi32(cb));
            ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmpeq_pd(ra, a), _mm_cmpeq_pd(rb, b)));
        }
    } else {
        const __m128d top = _mm_set1_pd(kLargest);
        for (; i + 4 <= n; i += 4) {
            const __m128d a = _mm_loadu_pd(x + i);
            const __m128d b = _mm_loadu_pd(x + i + 2);
            const __m128d oka = _mm_and_pd(_mm_cmpge_pd(a, zero), _mm_cmple_pd(a, top));
            const __m128d okb = _mm_and_pd(_mm_cmpge_pd(b, zero), _mm_cmple_pd(b, top));
            ok = _mm_and_pd(ok, _mm_and_pd(oka, okb));
        }
    }
    if (_mm_movemask_pd(ok) != 3) return false;
#endif
    bool clean = true;
    for (; i < n; ++i) {
        const double v = x[i];
        if (whole) {
            clean &=
                v >= 0.0 && v <= kLargestCount && static_cast<double>(static_cast<int>(v)) == v;
        } else {
            clean &= v >= 0.0 && v <= kLargest;
        }
    }
    return clean;
}

// Records the facts of the cells [from, from + n) of x; `first` holds
// 1-based positions, 0 for none yet.
void classify(const double* x, R_xlen_t from, R_xlen_t n, bool whole, double* first) {
    for (R_xlen_t i = from; i < from + n; ++i) {
        const double v = x[i];
        int fact = kFacts;
        if (std::isnan(v)) {
            fact = kMissing;
        } else if (std::isinf(v)) {
            fact = kInfinite;
        } else if (v < 0.0) {
            fact = kNegative;
        } else if (whole && std::floor(v) != v) {
            fact = kFraction;
        } else if (whole && v > kLargestCount) {
            fact = kBeyond;
        }
        if (fact != kFacts && (first[fact] == 0 || first[fact] > i + 1)) {
            first[fact] = static_cast<double>(i + 1);
        }
    }
}

}  // namespace

Rcpp::NumericVector scanCountsCpp(Rcpp::NumericVector tables, int whole) {
    std::optional<Rcpp::NumericVector> result;
    quorvex::holdIn(result, quorvex::newVector(REALSXP, kFacts));
    double* first = result->begin();
    std::memset(first, 0, kFacts * sizeof(double));
    const double* x = tables.begin();
    const R_xlen_t n = tables.size();
    // A block of 2 KiB stays in the first-level cache for its second read.
    constexpr R_xlen_t kBlock = 256;
    // The cells after the first kLead are read first and the first kLead
    // last, so the statistic that reads the matrix next, from its start,
    // finds them still in the cache. Each block of a doubtful cell is
    // classified in order, and the earliest position of a kind is kept.
    constexpr R_xlen_t kLead = R_xlen_t{1} << 20;  // 8 MiB of doubles
    const R_xlen_t lead = n < kLead ? n : kLead;
    auto scan = [&](R_xlen_t begin, R_xlen_t end) {
        for (R_xlen_t from = begin; from < end; from += kBlock) {
            const R_xlen_t len = end - from < kBlock ? end - from : kBlock;
            if (!cleanBlock(x + from, len, whole != 0)) classify(x, from, len, whole != 0, first);
        }
    };
    scan(lead, n);
    scan(0, lead);
    return quorvex::handBack(result);
}
