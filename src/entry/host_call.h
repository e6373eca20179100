// host_call.h: how a worker calls an R function.
#ifndef QUORVEX_ENTRY_HOST_CALL_H
#define QUORVEX_ENTRY_HOST_CALL_H

#include "entry/protect.h"

#include <initializer_list>

namespace quorvex {

// Calls the R function `name` with `args`, each an integer vector of
// length 1, by position. The function is looked up from the global
// environment, so a user's definition there comes first. It runs in a
// top-level context of its own, away from the caller's handlers, and only
// once it is back does C++ act on what happened: the warnings it raised
// are raised again (under options(warn = 2) that is an R error, which
// unwinds C++ like any other), then an interrupt is thrown as
// InterruptedException and an error as Rcpp::eval_error with the error's
// own message. Otherwise returns the function's value unconverted; it
// stays reachable until the next protected call, so the caller holds it
// in a slot (entry/convert.h) at once.
SEXP callHostFunction(const char* name, std::initializer_list<int> args);

}  // namespace quorvex

#endif
