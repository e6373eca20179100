// next_tables.cpp: the tables of a fiber in order, a segment at a time.
//
// The tables are visited in ascending lexicographic order of their cells,
// the first cell most significant (the order of a visit that fills the
// cells one after the other, each from its lowest value up). A call
// returns the B tables that follow `from` in that order (the first B when
// `from` is empty); the caller goes on from the last one it got, so no
// state is kept between calls and the memory of a call is that of its
// result.
#include "exact/fiber.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using quorvex::exact::Fiber;

class Visit {
public:
    explicit Visit(Fiber& fiber) : fiber_(fiber), hi_(static_cast<std::size_t>(fiber.cells()), 0) {}

    // The first table, or false when the fiber has none.
    bool first() { return descend(0); }

    // Takes `table` as the current one; false when it is not in the fiber.
    bool place(const int* table) {
        for (int c = 0; c < fiber_.cells(); ++c) {
            std::int64_t lo, hi;
            if (table[c] < 0 || !fiber_.bounds(c, lo, hi) || table[c] < lo || table[c] > hi) {
                return false;
            }
            fiber_.set(c, table[c]);
            hi_[c] = hi;
        }
        return true;
    }

    // The table after the current one, or false when it was the last.
    bool next() {
        const int c = raise(fiber_.cells() - 1);
        return c >= 0 && descend(c + 1);
    }

    std::int64_t work() const { return work_; }

private:
    // Fills the cells from c on with their lowest values, going back to
    // raise an earlier cell at a dead end; false when none can be raised.
    bool descend(int c) {
        while (c < fiber_.cells()) {
            std::int64_t lo, hi;
            ++work_;
            if (fiber_.bounds(c, lo, hi)) {
                fiber_.set(c, lo);
                hi_[c] = hi;
                ++c;
                continue;
            }
            c = raise(c - 1);
            if (c < 0) return false;
            ++c;
        }
        return true;
    }

    // Raises the last cell at or before c that can be raised, clearing the
    // cells after it; its position, or -1.
    int raise(int c) {
        for (; c >= 0; --c) {
            ++work_;
            if (fiber_.value(c) < hi_[c]) {
                fiber_.set(c, fiber_.value(c) + 1);
                return c;
            }
            fiber_.set(c, 0);
        }
        return -1;
    }

    Fiber& fiber_;
    std::vector<std::int64_t> hi_;
    std::int64_t work_ = 0;
};

}  // namespace

Rcpp::NumericMatrix nextTablesCpp(Rcpp::IntegerVector table, Rcpp::IntegerMatrix config,
                                  Rcpp::IntegerVector from, int B) {
    if (B < 0) throw std::invalid_argument("'B' must not be negative, but is " + std::to_string(B));
    std::vector<double> out;
    int cells = 0;
    int found = 0;
    {
        Fiber fiber(table, config);
        cells = fiber.cells();
        if (from.size() != 0 && from.size() != cells) {
            throw std::invalid_argument(
                "'from' must be empty or have one value per cell of "
                "'table' (" +
                std::to_string(cells) + "), not " + std::to_string(from.size()));
        }
        Visit visit(fiber);
        bool more = B > 0;
        if (more && from.size() == 0) {
            more = visit.first();
        } else if (more) {
            if (!visit.place(from.begin())) {
                throw std::invalid_argument("'from' is not a table with the margins of 'table'");
            }
            more = visit.next();
        }
        out.reserve(static_cast<std::size_t>(cells) * std::min(B, 1024));
        std::int64_t polled = 0;
        while (more) {
            for (int c = 0; c < cells; ++c) out.push_back(static_cast<double>(fiber.value(c)));
            ++found;
            // the work of the visit, of its bounds and of the cells written
            const std::int64_t done = visit.work() + fiber.work() + std::int64_t{found} * cells;
            if (done - polled >= quorvex::exact::kPollWork) {
                polled = done;
                quorvex::exact::pollInterrupt();
            }
            more = found < B && visit.next();
        }
    }
    SEXP storage = quorvex::newVector(REALSXP, static_cast<R_xlen_t>(cells) * found);
    std::optional<Rcpp::NumericMatrix> held;
    quorvex::protectedCall([&] {
        Rf_protect(storage);
        SEXP dim = Rf_protect(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = cells;
        INTEGER(dim)[1] = found;
        Rf_setAttrib(storage, R_DimSymbol, dim);
        Rf_unprotect(2);
        return storage;
    });
    std::copy(out.begin(), out.end(), REAL(storage));
    out = std::vector<double>();
    quorvex::holdIn(held, storage);
    return quorvex::handBack(held);
}
