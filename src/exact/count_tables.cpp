// count_tables.cpp: the number of tables that share a table's margins,
// counted up to a limit.
//
// The cells are filled in ascending order as in next_tables.cpp, but a
// table is not formed: the count of the tables below a partial table is
// the sum over the values of its next cell. That count depends only on the
// position and on what the margins on the border still need (the margins
// with cells before the position and from it on: the others need nothing
// or everything), so counts are kept by that key and a partial table met
// again with the same key costs one look-up. The count stops as soon as
// more than `limit` tables are found, or when the bounds have done more
// than `work` units of work (fiber.h): the caller learns only that there
// are more, or that the tables cannot be counted with that work. Every
// position the count visits is visited by an enumeration too, so an
// enumeration of the same tables would do at least as much work.
#include "exact/fiber.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quorvex::exact::Fiber;

// Counts by key, in bounded memory: an open-addressed table that stops
// taking keys when half full or when its store of keys is full. Every key
// kept costs the count at least one unit of work, so a count of `work`
// units keeps at most that many: the table has room for twice as many
// (a power of two from 2^6 to 2^20 slots), and a small count allocates
// little.
class Memo {
public:
    Memo(bool enabled, std::size_t longestKey, double work) : enabled_(enabled) {
        if (!enabled_) return;
        while (slotCount_ < kSlots && static_cast<double>(slotCount_) < 2 * work) slotCount_ *= 2;
        slots_.assign(slotCount_, Slot{});
        store_.reserve(std::min<std::size_t>(kMaxStore, 64 * (longestKey + 1)));
    }

    bool find(const std::vector<std::int64_t>& key, double& count) const {
        if (!enabled_) return false;
        const std::uint64_t h = hash(key);
        for (std::size_t at = h & (slotCount_ - 1);; at = (at + 1) & (slotCount_ - 1)) {
            const Slot& s = slots_[at];
            if (s.length < 0) return false;
            if (s.hash == h && same(s, key)) {
                count = s.count;
                return true;
            }
        }
    }

    void keep(const std::vector<std::int64_t>& key, double count) {
        if (!enabled_ || 2 * (used_ + 1) > slotCount_ || store_.size() + key.size() > kMaxStore)
            return;
        const std::uint64_t h = hash(key);
        std::size_t at = h & (slotCount_ - 1);
        while (slots_[at].length >= 0) at = (at + 1) & (slotCount_ - 1);
        slots_[at] = Slot{h, store_.size(), static_cast<std::int64_t>(key.size()), count};
        store_.insert(store_.end(), key.begin(), key.end());
        ++used_;
    }

private:
    static constexpr std::size_t kSlots = std::size_t{1} << 20;
    static constexpr std::size_t kMaxStore = std::size_t{1} << 22;  // 32 MiB of keys

    struct Slot {
        std::uint64_t hash = 0;
        std::size_t offset = 0;
        std::int64_t length = -1;
        double count = 0;
    };

    static std::uint64_t hash(const std::vector<std::int64_t>& key) {
        std::uint64_t h = 0x9E3779B97F4A7C15ull;
        for (std::int64_t v : key) {
            h ^= static_cast<std::uint64_t>(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
            h *= 0xBF58476D1CE4E5B9ull;
        }
        return h ^ (h >> 31);
    }

    bool same(const Slot& s, const std::vector<std::int64_t>& key) const {
        return s.length == static_cast<std::int64_t>(key.size()) &&
               std::memcmp(store_.data() + s.offset, key.data(),
                           key.size() * sizeof(std::int64_t)) == 0;
    }

    bool enabled_;
    std::size_t slotCount_ = 64;
    std::vector<Slot> slots_;
    std::vector<std::int64_t> store_;
    std::size_t used_ = 0;
};

// The border margins of every position, when their lists are small
// enough to keep (at most kMaxBorder entries in all); none otherwise.
constexpr std::int64_t kMaxBorder = std::int64_t{1} << 24;

bool borders(const Fiber& fiber, std::vector<std::vector<int>>& border, std::size_t& longest) {
    std::int64_t entries = 0;
    for (int k = 0; k < fiber.margins(); ++k) {
        if (fiber.holdsCells(k)) entries += fiber.lastCell(k) - fiber.firstCell(k);
        if (entries > kMaxBorder) return false;
    }
    border.assign(static_cast<std::size_t>(fiber.cells()), {});
    for (int k = 0; k < fiber.margins(); ++k) {
        if (!fiber.holdsCells(k)) continue;
        for (int c = fiber.firstCell(k) + 1; c <= fiber.lastCell(k); ++c) border[c].push_back(k);
    }
    longest = 0;
    for (const auto& b : border) longest = std::max(longest, b.size());
    return true;
}

}  // namespace

Rcpp::NumericVector countTablesCpp(Rcpp::IntegerVector table, Rcpp::IntegerMatrix config,
                                   double limit, double work) {
    // NaN prints as "NaN" whatever its sign bit.
    auto shown = [](double v) { return std::isnan(v) ? std::string("NaN") : std::to_string(v); };
    if (!(limit >= 0))
        throw std::invalid_argument("'limit' must be a number >= 0, not " + shown(limit));
    if (!(work >= 0))
        throw std::invalid_argument("'work' must be a number >= 0, not " + shown(work));
    double total = 0;
    double ending = 1;  // 1 counted, 0 more than `limit`, 2 more work than `work`
    {
        Fiber fiber(table, config);
        const int n = fiber.cells();
        std::vector<std::vector<int>> border;
        std::size_t longest = 0;
        const bool keyed = borders(fiber, border, longest);
        Memo memo(keyed, longest, work);
        std::vector<std::int64_t> key;
        auto keyAt = [&](int c) {
            key.clear();
            key.push_back(c);
            for (int k : border[c]) key.push_back(fiber.remainder(k));
        };

        std::vector<std::int64_t> hi(static_cast<std::size_t>(n), 0);
        std::vector<double> below(static_cast<std::size_t>(n), 0.0);
        double found = 0;  // tables found so far
        std::int64_t sincePoll = 0;
        std::int64_t steps = 0;
        int c = 0;
        double counted = 0;  // the count of the position just left
        bool entering = true;
        for (;;) {
            if (entering) {
                // polled by the work of the bounds, which grows with the
                // margins of a cell: a few milliseconds between polls
                ++steps;
                if (fiber.work() + steps - sincePoll >= quorvex::exact::kPollWork) {
                    sincePoll = fiber.work() + steps;
                    quorvex::exact::pollInterrupt();
                }
                std::int64_t lo, top;
                if (c == n) {
                    counted = 1;
                    found += 1;
                } else if (keyed && (keyAt(c), memo.find(key, counted))) {
                    found += counted;
                } else if (!fiber.bounds(c, lo, top)) {
                    counted = 0;
                } else {
                    hi[c] = top;
                    below[c] = 0;
                    fiber.set(c, lo);
                    ++c;
                    continue;
                }
                entering = false;
            }
            // Back from position c with its count.
            if (c == 0) {
                total = counted;
                break;
            }
            const int p = c - 1;
            below[p] += counted;
            if (found > limit) {
                total = found;
                ending = 0;
                break;
            }
            if (static_cast<double>(fiber.work()) > work) {
                total = found;
                ending = 2;
                break;
            }
            if (fiber.value(p) < hi[p]) {
                fiber.set(p, fiber.value(p) + 1);
                entering = true;
                continue;
            }
            fiber.set(p, 0);
            counted = below[p];
            if (keyed) {
                keyAt(p);
                memo.keep(key, counted);
            }
            c = p;
        }
    }
    std::optional<Rcpp::NumericVector> result;
    quorvex::holdIn(result, quorvex::newVector(REALSXP, 2));
    (*result)[0] = total;
    (*result)[1] = ending;
    return quorvex::handBack(result);
}
