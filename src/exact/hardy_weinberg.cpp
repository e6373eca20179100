// hardy_weinberg.cpp: the exact test of Hardy-Weinberg equilibrium for
// many biallelic loci at once.
//
// Given n genotypes with allele counts a (the rarer allele) and b, the
// heterozygote count h fixes the table: (a - h) / 2 rare homozygotes,
// (b - h) / 2 common ones, h of the same parity as a. Conditional on the
// allele counts the law of a table is proportional to 2^h / (AA! AB! BB!),
// so with r = (a - h) / 2 and s = (b - h) / 2
//   P(h + 2) / P(h) = 4 r s / ((h + 1) (h + 2)).
// The weights are formed from 1 at a start near the mode, h0 = a b / (2n)
// rounded down to the parity of a, upwards and downwards by that ratio
// (each a product of a few doubles, in the order written), then summed
// from 0.0 in ascending h. The p-value is the sum, in ascending h, of the
// weights at most the observed one times (1 + 1e-7), over the total: the
// tables at most as probable as the observed one, with the relative
// tolerance for ties that fisher.test() uses.
#include "quorvex.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr double kTieFactor = 1.0 + 1e-7;
constexpr std::int64_t kPollWork = std::int64_t{1} << 22;

void checkInterrupt(void*) { R_CheckUserInterrupt(); }

void pollInterrupt() {
    if (R_ToplevelExec(checkInterrupt, nullptr) == FALSE) {
        throw Rcpp::internal::InterruptedException();
    }
}

// The p-value of one locus; `w` is the working buffer.
double locusPValue(int aa, int ab, int bb, std::vector<double>& w) {
    const std::int64_t n = std::int64_t{aa} + ab + bb;
    if (n == 0) return NA_REAL;
    const std::int64_t countA = 2 * std::int64_t{aa} + ab, countB = 2 * std::int64_t{bb} + ab;
    const std::int64_t a = countA < countB ? countA : countB;
    const std::int64_t b = countA < countB ? countB : countA;
    const std::int64_t steps = a / 2;  // h = a - 2 * steps, ..., a
    w.assign(static_cast<std::size_t>(steps) + 1, 0.0);
    // index i holds h = (a % 2) + 2 i
    const std::int64_t low = a % 2;
    std::int64_t h0 = static_cast<std::int64_t>(static_cast<double>(a) * static_cast<double>(b) /
                                                (2.0 * static_cast<double>(n)));
    if ((h0 - low) % 2 != 0) --h0;
    if (h0 < low) h0 = low;
    if (h0 > a) h0 = a;
    const std::int64_t i0 = (h0 - low) / 2;
    w[static_cast<std::size_t>(i0)] = 1.0;
    for (std::int64_t i = i0; i < steps; ++i) {
        const std::int64_t h = low + 2 * i;
        const double r = static_cast<double>((a - h) / 2), s = static_cast<double>((b - h) / 2);
        w[static_cast<std::size_t>(i + 1)] =
            w[static_cast<std::size_t>(i)] * (4.0 * r * s) /
            (static_cast<double>(h + 1) * static_cast<double>(h + 2));
    }
    for (std::int64_t i = i0; i > 0; --i) {
        const std::int64_t h = low + 2 * i;
        const double r = static_cast<double>((a - h) / 2 + 1),
                     s = static_cast<double>((b - h) / 2 + 1);
        w[static_cast<std::size_t>(i - 1)] = w[static_cast<std::size_t>(i)] *
                                             (static_cast<double>(h) * static_cast<double>(h - 1)) /
                                             (4.0 * r * s);
    }
    const double observed = w[static_cast<std::size_t>((ab - low) / 2)] * kTieFactor;
    double total = 0.0, tail = 0.0;
    for (const double v : w) {
        total = total + v;
        if (v <= observed) tail = tail + v;
    }
    const double p = tail / total;
    return p < 1.0 ? p : 1.0;
}

}  // namespace

Rcpp::NumericVector hweBiallelicCpp(Rcpp::IntegerMatrix counts) {
    if (counts.ncol() != 3) {
        throw std::length_error("'counts' must have 3 columns (AA, AB, BB), not " +
                                std::to_string(counts.ncol()));
    }
    const int loci = counts.nrow();
    const int* cells = counts.begin();
    for (R_xlen_t k = 0; k < counts.size(); ++k) {
        if (cells[k] == NA_INTEGER || cells[k] < 0) {
            throw std::invalid_argument("'counts' must hold counts >= 0, but row " +
                                        std::to_string(k % loci + 1) + " does not");
        }
    }
    Rcpp::NumericVector p(loci);
    std::vector<double> w;
    std::int64_t work = 0;
    for (int i = 0; i < loci; ++i) {
        const int aa = cells[i], ab = cells[R_xlen_t{loci} + i], bb = cells[2 * R_xlen_t{loci} + i];
        p[i] = locusPValue(aa, ab, bb, w);
        work += static_cast<std::int64_t>(w.size()) + 1;
        if (work >= kPollWork) {
            work = 0;
            pollInterrupt();
        }
    }
    return p;
}
