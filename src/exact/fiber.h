// fiber.h: the tables that share a table's margins, visited one cell at a
// time.
//
// A model fixes the margins b = A x of a table x, A a matrix of whole
// numbers >= 0 with one row per margin cell and one column per cell (a
// configuration matrix; a row of one 1 fixes that cell, as a structural
// zero does). The tables of the fiber are filled in ascending cell order.
// Given the cells before c, cell c takes every value from lo to hi, where
//   hi = min over the margins k that hold c of floor(rem_k / a_kc),
//   lo = max over those margins of ceil((rem_k - slack_k) / a_kc), slack_k
//        the most the later cells of margin k can still take,
// rem_k being what margin k still needs. The last cell of a margin takes
// exactly what the margin still needs. For two-way tables, taken column
// by column, these bounds leave no dead end: every value of a cell leads
// to at least one table. Other models can meet a dead end, where a cell
// has no value; the visit then goes back.
#ifndef QUORVEX_EXACT_FIBER_H
#define QUORVEX_EXACT_FIBER_H

#include "entry/protect.h"
#include "shared.h"

#include <cstdint>
#include <vector>

namespace quorvex {
namespace exact {

// One margin a cell belongs to: its number, the cell's coefficient there,
// and where the margin's later cells start in its list of cells.
struct Link {
    int margin;
    std::int64_t coef;
    std::size_t later;
};

class Fiber {
public:
    // The margins of `table` under `config`. Throws on a table or a matrix
    // that does not fit (lengths, negative or missing entries, a cell in
    // no margin, a margin beyond the int range).
    Fiber(const Rcpp::IntegerVector& table, const Rcpp::IntegerMatrix& config);

    int cells() const { return cells_; }

    // The range of cell c given the values of the cells before it; false
    // when the cell has none.
    bool bounds(int c, std::int64_t& lo, std::int64_t& hi) const;

    // Sets cell c to v (the margins follow).
    void set(int c, std::int64_t v) {
        const std::int64_t delta = v - x_[c];
        for (const Link& l : links_[c]) rem_[l.margin] -= l.coef * delta;
        x_[c] = v;
    }
    std::int64_t value(int c) const { return x_[c]; }

    // The work of the bounds so far: one unit per margin of a cell read.
    std::int64_t work() const { return work_; }

    // The margins, what each still needs, and the first and last of its
    // cells (a margin of no cells fixes nothing: ask only of the others).
    bool holdsCells(int k) const { return !members_[k].empty(); }
    int margins() const { return static_cast<int>(members_.size()); }
    std::int64_t remainder(int k) const { return rem_[k]; }
    int firstCell(int k) const { return members_[k].front(); }
    int lastCell(int k) const { return members_[k].back(); }

private:
    std::int64_t cap(int c) const;

    int cells_ = 0;
    std::vector<std::vector<Link>> links_;          // per cell
    std::vector<std::vector<int>> members_;         // per margin, its cells ascending
    std::vector<std::vector<std::int64_t>> coefs_;  // per margin, their coefficients
    std::vector<std::int64_t> rem_;
    std::vector<std::int64_t> x_;
    mutable std::int64_t work_ = 0;
};

// Polling for an interrupt, as the samplers poll (shared.h).
using quorvex::kPollWork;
using quorvex::pollInterrupt;

}  // namespace exact
}  // namespace quorvex

#endif
