// protect.h: running R API calls so that R's own errors unwind C++ first,
// and the exceptions the library throws with R's classes and our texts.
#ifndef QUORVEX_ENTRY_PROTECT_H
#define QUORVEX_ENTRY_PROTECT_H

#include "quorvex.h"

#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

namespace quorvex {

// R left a protected call by a jump (an error, an interrupt, a restart).
// It travels up as a C++ exception so every destructor runs; the frame
// resumes the jump with `token` once nothing of ours is alive.
struct HostUnwind {
    SEXP token;
};

// Runs `fun(data)` under R's unwind protection and returns its value.
// `fun` must make R API calls only and must not throw. Its value stays
// reachable from the frame's continuation token until the next protected
// call; callers hold it in a wrapper or PROTECT it before then.
SEXP protectedCallImpl(SEXP (*fun)(void*), void* data);

template <class F>
SEXP protectedCall(F&& f) {
    using Fn = std::remove_reference_t<F>;
    void* data = const_cast<void*>(static_cast<const void*>(&f));
    return protectedCallImpl([](void* d) -> SEXP { return (*static_cast<Fn*>(d))(); }, data);
}

// Makes `slot` hold `x`, protected from the collector while the wrapper
// lives. Taking the hold allocates, so it runs protected; `x` must stay
// reachable until then (the result of the latest protected call does).
template <class Wrapper>
void holdIn(std::optional<Wrapper>& slot, SEXP x) {
    protectedCall([&] {
        slot.emplace(x);
        return R_NilValue;
    });
}

// Hands the object `held` holds back as a new wrapper, the worker's
// result. Making a wrapper preserves its object, an allocation that may
// raise an R error where no protected call can surround it (the
// construction of a returned value); so the hold is released first, and
// the object stays reachable from the frame's continuation token
// meanwhile. A worker ends with `return handBack(result);` with nothing
// else of its own alive, so such an error skips no destructor of its.
template <class Wrapper>
Wrapper handBack(std::optional<Wrapper>& held) {
    SEXP value = protectedCall([&] { return static_cast<SEXP>(*held); });
    held.reset();
    return Wrapper(value);
}

// Installs `token` as the continuation of protected calls and returns the
// one it replaces (frames nest when a host function calls back into us).
SEXP swapActiveToken(SEXP token);

// A cleanup for R_UnwindProtect: on a jump it returns to the jump buffer
// that `data` points at.
void returnToJumpBuffer(void* data, Rboolean jump);

// A new R vector of `n` elements of `type`, allocated so that an
// allocation failure unwinds C++ before it reaches R.
SEXP newVector(SEXPTYPE type, R_xlen_t n);

// Exceptions raised with the class of an Rcpp exception but a message of
// our own: several Rcpp releases fix or decorate the texts of their
// classes ("Not a matrix.", "Evaluation error: ...").
class ReportedError {
public:
    virtual ~ReportedError() = default;
    virtual std::string reportedClass() const = 0;
};

template <class Base>
class Raised : public Base, public ReportedError {
public:
    explicit Raised(std::string text) : message_(std::move(text)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    std::string reportedClass() const override { return ::demangle(typeid(Base).name()); }

private:
    std::string message_;
};

// The class name an R condition reports for `e`.
std::string conditionClass(const std::exception& e);

}  // namespace quorvex

#endif
