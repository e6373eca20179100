// frame.cpp: the parts of the call frame that do not depend on the worker.
#include "entry/frame.h"

#include <csetjmp>

extern "C" void Rf_onintr(void);

namespace quorvex {

void recordFailure(const std::exception& e, Outcome& outcome) noexcept {
    try {
        const std::string cls = conditionClass(e);
        const char* message = e.what();
        SEXP failure = protectedCall([&] {
            SEXP pair = Rf_protect(Rf_allocVector(STRSXP, 2));
            SET_STRING_ELT(pair, 0, Rf_mkChar(cls.c_str()));
            SET_STRING_ELT(pair, 1, Rf_mkChar(message));
            Rf_unprotect(1);
            return pair;
        });
        outcome.ending = Ending::Failed;
        outcome.value = Rf_protect(failure);
        outcome.protects = 1;
    } catch (const HostUnwind& jump) {
        outcome.ending = Ending::HostJump;
        outcome.value = jump.token;
    } catch (...) {
        outcome.ending = Ending::Unknown;
    }
}

namespace {

struct FrameJob {
    void (*body)(void* data, Outcome& outcome);
    void* data;
    Outcome outcome;
};

SEXP runJob(void* data) {
    auto* job = static_cast<FrameJob*>(data);
    job->body(job->data, job->outcome);
    return R_NilValue;
}

// The innermost call on R's stack: the last element of sys.calls(),
// evaluated in the global environment; NULL when there is none.
SEXP lastCall() {
    SEXP expr = Rf_protect(Rf_lang1(Rf_install("sys.calls")));
    SEXP calls = Rf_protect(Rf_eval(expr, R_GlobalEnv));
    SEXP last = R_NilValue;
    if (TYPEOF(calls) == LISTSXP || TYPEOF(calls) == LANGSXP) {
        for (SEXP cell = calls; cell != R_NilValue; cell = CDR(cell)) last = CAR(cell);
    } else if (TYPEOF(calls) == VECSXP && XLENGTH(calls) > 0) {
        last = VECTOR_ELT(calls, XLENGTH(calls) - 1);
    }
    Rf_unprotect(2);
    return last;
}

// The R condition for a failure recorded as (class, message).
SEXP buildCondition(SEXP failure) {
    SEXP call = Rf_protect(lastCall());
    SEXP cppstack = Rf_protect(rcpp_get_stack_trace());
    SEXP classes = Rf_protect(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(classes, 0, STRING_ELT(failure, 0));
    SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
    SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));

    SEXP condition = Rf_protect(Rf_allocVector(VECSXP, 3));
    SEXP message = Rf_protect(Rf_ScalarString(STRING_ELT(failure, 1)));
    SET_VECTOR_ELT(condition, 0, message);
    SET_VECTOR_ELT(condition, 1, call);
    SET_VECTOR_ELT(condition, 2, cppstack);
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
    Rf_setAttrib(condition, R_NamesSymbol, names);
    Rf_setAttrib(condition, R_ClassSymbol, classes);
    rcpp_set_stack_trace(R_NilValue);
    Rf_unprotect(6);
    return condition;
}

// Rcpp fetches each of its run-time routines from its own package
// library on first use, in the initialiser of a function-local static.
// Without Rcpp's namespace loaded (the shared object loaded by dyn.load
// alone) that fetch raises an R error, whose jump leaves the initialiser's
// guard taken: the next use of the routine then throws outside any
// handler and the process aborts. So before anything of Rcpp's is touched
// the frame asks, loading nothing, whether the namespace is loaded, and
// stops with an R error while nothing is entered or held.
void requireRcpp() {
    SEXP call = Rf_protect(Rf_lang2(Rf_install("isNamespaceLoaded"), Rf_mkString("Rcpp")));
    const bool loaded = Rf_asLogical(Rf_eval(call, R_BaseEnv)) == TRUE;
    Rf_unprotect(1);
    if (!loaded) {
        Rf_error("%s",
                 "quorvex's native routines need the Rcpp package, whose namespace is "
                 "not loaded: call library(quorvex) (or loadNamespace(\"Rcpp\")) first");
    }
}

}  // namespace

// Everything after the body runs with no C++ object alive, so R's own
// errors and jumps from here on skip no destructor.
SEXP runFrame(void (*body)(void* data, Outcome& outcome), void (*release)(void* data), void* data,
              bool generator) {
    requireRcpp();
    SEXP inner = Rf_protect(R_MakeUnwindCont());
    SEXP outer = Rf_protect(R_MakeUnwindCont());
    if (generator) Rcpp::internal::enterRNGScope();
    SEXP previous = swapActiveToken(inner);

    // Protected calls inside the body turn R's jumps into C++ unwinding.
    // The outer protection is a backstop for a jump from an R API call made
    // without it: the scope is still left before the jump goes on.
    FrameJob job{body, data, Outcome{}};
    std::jmp_buf buffer;
    volatile bool escaped = false;
    if (setjmp(buffer) != 0) {
        escaped = true;
    } else {
        R_UnwindProtect(runJob, &job, returnToJumpBuffer, &buffer, outer);
    }

    if (escaped) release(data);
    swapActiveToken(previous);
    if (generator) Rcpp::internal::exitRNGScope();
    if (escaped) R_ContinueUnwind(outer);

    const Outcome& outcome = job.outcome;
    switch (outcome.ending) {
        case Ending::Returned:
            Rf_unprotect(2 + outcome.protects);
            return outcome.value;
        case Ending::HostJump:
            R_ContinueUnwind(outcome.value);
            break;
        case Ending::Interrupted:
            Rf_unprotect(2);
            Rf_onintr();
            return R_NilValue;
        case Ending::Failed: {
            SEXP condition = Rf_protect(buildCondition(outcome.value));
            SEXP stop = Rf_protect(Rf_lang2(Rf_install("stop"), condition));
            Rf_eval(stop, R_GlobalEnv);
            // A "stop" defined by the user may return. The failure must not
            // come back as a value, so base's own stop raises it then.
            SEXP baseStop = Rf_findVarInFrame(R_BaseNamespace, Rf_install("stop"));
            SEXP again = Rf_protect(Rf_lang2(baseStop, condition));
            Rf_eval(again, R_GlobalEnv);
            Rf_unprotect(5 + outcome.protects);
            return R_NilValue;
        }
        case Ending::Unknown:
            Rf_unprotect(2 + outcome.protects);
            Rf_error("%s", "c++ exception (unknown reason)");
    }
    return R_NilValue;
}

}  // namespace quorvex
