// fiber.cpp: the margins of a table and the range of each cell.
#include "exact/fiber.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace quorvex {
namespace exact {

using std::to_string;

// The matrix is read once, column by column, filling the lists per cell and per margin together.
// x_ starts at all zeros, so rem_ starts as the full margins, and set() then lowers it by what
// each cell takes.
Fiber::Fiber(const Rcpp::IntegerVector& table, const Rcpp::IntegerMatrix& config) {
    const R_xlen_t n = table.size();
    const int margins = config.nrow();
    if (n > INT_MAX)
        throw std::length_error("'table' has more than " + to_string(INT_MAX) + " cells");
    if (config.ncol() != n) {
        throw std::invalid_argument("'config' must have one column per cell of 'table' (" +
                                    to_string(n) + "), not " + to_string(config.ncol()));
    }
    cells_ = static_cast<int>(n);
    for (int c = 0; c < cells_; ++c) {
        const int v = table[c];
        // NA_INTEGER is the smallest int, so this one test catches missing entries too.
        if (v < 0) {
            throw std::invalid_argument("'table' must hold counts >= 0; cell " + to_string(c + 1) +
                                        (v == NA_INTEGER ? " is missing" : " is " + to_string(v)));
        }
    }
    links_.resize(static_cast<std::size_t>(cells_));
    members_.resize(static_cast<std::size_t>(margins));
    coefs_.resize(static_cast<std::size_t>(margins));
    rem_.assign(static_cast<std::size_t>(margins), 0);
    x_.assign(static_cast<std::size_t>(cells_), 0);
    const int* a = config.begin();
    for (int c = 0; c < cells_; ++c) {
        const int* column = a + static_cast<R_xlen_t>(margins) * c;
        for (int k = 0; k < margins; ++k) {
            const int coef = column[k];
            if (coef == 0) continue;
            if (coef < 0) {
                throw std::invalid_argument(
                    "'config' must hold whole numbers >= 0; row " + to_string(k + 1) + ", column " +
                    to_string(c + 1) +
                    (coef == NA_INTEGER ? " is missing" : " is " + to_string(coef)));
            }
            rem_[k] += std::int64_t{coef} * table[c];
            // Tested after every addition: the sum so far is at most INT_MAX and a product of two
            // ints is below 2^62, so the 64-bit sum cannot overflow first.
            if (rem_[k] > INT_MAX) {
                throw std::length_error("margin " + to_string(k + 1) + " of 'table' exceeds " +
                                        to_string(INT_MAX));
            }
            links_[c].push_back(Link{k, coef, 0});
            // Cells arrive in ascending order, which firstCell() and lastCell() rely on; coefs_[k]
            // stays parallel to members_[k].
            members_[k].push_back(c);
            coefs_[k].push_back(coef);
        }
        if (links_[c].empty()) {
            throw std::invalid_argument("cell " + to_string(c + 1) +
                                        " of 'table' is in no margin: infinitely many tables "
                                        "share the margins");
        }
    }
    // Each cell's position in its margins: `later` is the index after it.
    for (int k = 0; k < margins; ++k) {
        const std::vector<int>& m = members_[k];
        for (std::size_t i = 0; i < m.size(); ++i) {
            for (Link& l : links_[m[i]]) {
                if (l.margin == k) l.later = i + 1;
            }
        }
    }
}

// The most cell c can hold without overdrawing a margin: needs of 7 at coefficient 2 and 5 at
// coefficient 1 give min(3, 5) = 3. Each call adds to work_, which the table count polls and stops
// by.
std::int64_t Fiber::cap(int c) const {
    std::int64_t top = INT64_MAX;
    work_ += static_cast<std::int64_t>(links_[c].size());
    for (const Link& l : links_[c]) top = std::min(top, rem_[l.margin] / l.coef);
    return top;
}

// Cells from c on must be 0 in x_, or rem_ would already be short of their share; a caller going
// back resets them first.
bool Fiber::bounds(int c, std::int64_t& lo, std::int64_t& hi) const {
    lo = 0;
    hi = cap(c);
    for (const Link& l : links_[c]) {
        const std::int64_t rem = rem_[l.margin];
        const std::vector<int>& m = members_[l.margin];
        if (l.later == m.size()) {
            // the margin's last cell takes what it still needs
            if (rem % l.coef != 0) return false;
            // Both ends are pinned to one value, so two margins ending here with different needs
            // leave lo > hi.
            lo = std::max(lo, rem / l.coef);
            hi = std::min(hi, rem / l.coef);
            continue;
        }
        // What the later cells can take, summed until it covers the need.
        const std::vector<std::int64_t>& coef = coefs_[l.margin];
        std::int64_t slack = 0;
        // Each term is at most rem, because cap() also divides this margin's need, so slack stays
        // below 2 * rem.
        for (std::size_t i = l.later; i < m.size() && slack < rem; ++i) {
            slack += coef[i] * cap(m[i]);
        }
        // Rounds up: rem 7, slack 4, coefficient 2 give (3 + 1) / 2 = 2.
        if (slack < rem) lo = std::max(lo, (rem - slack + l.coef - 1) / l.coef);
    }
    return lo <= hi;
}

}  // namespace exact
}  // namespace quorvex
