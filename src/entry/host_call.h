// host_call.h: how a worker calls an R function.
#ifndef QUORVEX_ENTRY_HOST_CALL_H
#define QUORVEX_ENTRY_HOST_CALL_H

#include "entry/protect.h"

#include <initializer_list>

namespace quorvex {

// Calls the R function `name` with `args`, each as an integer vector of
// length 1, passed by position without names.
//
// - The function is the first function of that name visible from the
//   global environment, so a user's definition there (or in a package
//   attached ahead of base) is the one called. A missing one is R's own
//   error.
// - The call runs in a fresh top-level context: handlers the user set up
//   around the entry point do not see the function's own conditions.
// - Afterwards, in this order: every warning the function raised is raised
//   again with its text verbatim, in the order raised (under
//   options(warn = 2) that is an R error, which unwinds C++ like any
//   other); if the call was left by a jump to top level (a user interrupt)
//   Rcpp::internal::InterruptedException is thrown; if the function raised
//   an error, an exception of class Rcpp::eval_error carrying exactly that
//   error's conditionMessage() is thrown.
// - Otherwise the function's value is returned unconverted. Like the result
//   of newVector it stays reachable until the next protected call; the
//   caller holds it in a wrapper before then.
SEXP callHostFunction(const char* name, std::initializer_list<int> args);

}  // namespace quorvex

#endif
