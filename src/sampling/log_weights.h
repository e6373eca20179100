// log_weights.h: the log base measure the weighted walks take, one finite
// value per cell of the table, checked before anything is created or
// drawn.
#ifndef QUORVEX_SAMPLING_LOG_WEIGHTS_H
#define QUORVEX_SAMPLING_LOG_WEIGHTS_H

#include "quorvex.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace quorvex {

inline void checkLogWeights(const Rcpp::NumericVector& logWeights, R_xlen_t cells) {
    if (logWeights.size() != cells) {
        throw std::length_error("'log_weights' has " + std::to_string(logWeights.size()) +
                                " values but 'current' has " + std::to_string(cells) +
                                " cells: one per cell is needed");
    }
    for (R_xlen_t k = 0; k < logWeights.size(); ++k) {
        if (!std::isfinite(logWeights[k])) {
            throw std::invalid_argument("'log_weights' must be finite, but cell " +
                                        std::to_string(k + 1) + " is not");
        }
    }
}

}  // namespace quorvex

#endif
