// numeric_checks.cpp: refuses to build where the library's results could
// not be the fixed IEEE double sequences they are defined as.
#include "quorvex.h"

#include <cfloat>
#include <limits>

static_assert(std::numeric_limits<double>::is_iec559, "quorvex needs IEEE 754 binary64 doubles");
// Intermediate results must be rounded to double after every operation:
// evaluation in a wider format (x87) would change the last bits of sums.
static_assert(FLT_EVAL_METHOD == 0,
              "quorvex needs double expressions evaluated in double precision");
