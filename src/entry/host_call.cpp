// host_call.cpp: calling an R function from a worker.
//
// The function runs under a small R closure that records what happens into
// an environment (the "box"): the value, the text of every warning, or the
// error condition. The closure runs inside R_ToplevelExec, so the user's
// handlers are out of sight and any jump out of it (an interrupt) ends at
// our own top-level context instead of crossing C++ frames. Only once it is
// back does C++ act on what the box holds.
#include "entry/host_call.h"

#include <R_ext/Parse.h>

#include <optional>
#include <string>

namespace quorvex {

namespace {

// Evaluated in the base environment, so the names it uses are base's own
// whatever the user has defined in the global environment. Warnings are
// muffled once recorded; an error ends the call and is recorded.
constexpr const char* kRunnerSource = R"(function(box) {
    withCallingHandlers(
        tryCatch(assign("value", eval(box$call, globalenv()), envir = box),
                 error = function(e) assign("error", e, envir = box)),
        warning = function(w) {
            assign("warnings", c(box$warnings, as.character(conditionMessage(w))),
                   envir = box)
            tryInvokeRestart("muffleWarning")
        })
    NULL
})";

struct Box {
    SEXP env = R_NilValue;
    SEXP invocation = R_NilValue;  // runner(env)
};

// The box for calling `name` with `args`; R API only, for a protected call.
SEXP makeBox(const char* name, std::initializer_list<int> args, Box& box) {
    SEXP env = Rf_protect(R_NewEnv(R_EmptyEnv, FALSE, 0));
    SEXP fun = Rf_protect(Rf_findFun(Rf_install(name), R_GlobalEnv));
    SEXP call = Rf_protect(Rf_allocList(static_cast<int>(args.size()) + 1));
    SET_TYPEOF(call, LANGSXP);
    SETCAR(call, fun);
    SEXP cell = CDR(call);
    for (int arg : args) {
        SETCAR(cell, Rf_ScalarInteger(arg));
        cell = CDR(cell);
    }
    Rf_defineVar(Rf_install("call"), call, env);

    ParseStatus status;
    SEXP text = Rf_protect(Rf_mkString(kRunnerSource));
    SEXP parsed = Rf_protect(R_ParseVector(text, -1, &status, R_NilValue));
    if (status != PARSE_OK || XLENGTH(parsed) != 1) {
        Rf_error("%s", "cannot parse the host-call runner");
    }
    SEXP runner = Rf_protect(Rf_eval(VECTOR_ELT(parsed, 0), R_BaseEnv));
    SEXP invocation = Rf_protect(Rf_lang2(runner, env));
    Rf_defineVar(Rf_install("invocation"), invocation, env);

    box.env = env;
    box.invocation = invocation;
    Rf_unprotect(7);
    return env;
}

// The body of the fresh top-level context: R API only, nothing thrown.
void runInBox(void* invocation) { Rf_eval(static_cast<SEXP>(invocation), R_BaseEnv); }

// What the box holds under `name`, or R_UnboundValue.
SEXP boxEntry(const Box& box, const char* name) {
    return protectedCall([&] { return Rf_findVarInFrame(box.env, Rf_install(name)); });
}

}  // namespace

SEXP callHostFunction(const char* name, std::initializer_list<int> args) {
    Box box;
    std::optional<Rcpp::RObject> held;  // keeps the box from the collector
    holdIn(held, protectedCall([&] { return makeBox(name, args, box); }));

    const bool completed = R_ToplevelExec(runInBox, box.invocation) == TRUE;

    SEXP warnings = boxEntry(box, "warnings");
    if (TYPEOF(warnings) == STRSXP) {
        for (R_xlen_t i = 0; i < XLENGTH(warnings); ++i) {
            protectedCall([&] {
                Rf_warning("%s", Rf_translateChar(STRING_ELT(warnings, i)));
                return R_NilValue;
            });
        }
    }

    if (!completed) throw Rcpp::internal::InterruptedException();

    SEXP error = boxEntry(box, "error");
    if (error != R_UnboundValue) {
        SEXP text = protectedCall([&] {
            SEXP expr = Rf_protect(Rf_lang2(Rf_install("conditionMessage"), error));
            SEXP message = Rf_protect(Rf_eval(expr, R_GlobalEnv));
            SEXP first = TYPEOF(message) == STRSXP && XLENGTH(message) > 0 ? STRING_ELT(message, 0)
                                                                           : Rf_asChar(message);
            SEXP native = Rf_mkChar(Rf_translateChar(first));
            Rf_unprotect(2);
            return native;
        });
        throw Raised<Rcpp::eval_error>(CHAR(text));
    }

    SEXP value = boxEntry(box, "value");
    return value == R_UnboundValue ? R_NilValue : value;
}

}  // namespace quorvex
