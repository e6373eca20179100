// protect.cpp: unwind protection of R API calls.
#include "entry/protect.h"

#include <csetjmp>

namespace quorvex {

namespace {
// The continuation token of the innermost running frame; restored when the
// frame ends, so it holds nothing between calls.
SEXP activeToken = nullptr;
}  // namespace

SEXP swapActiveToken(SEXP token) {
    SEXP previous = activeToken;
    activeToken = token;
    return previous;
}

void returnToJumpBuffer(void* data, Rboolean jump) {
    if (jump) std::longjmp(*static_cast<std::jmp_buf*>(data), 1);
}

SEXP protectedCallImpl(SEXP (*fun)(void*), void* data) {
    SEXP token = activeToken;
    if (token == nullptr) return fun(data);  // not inside a frame
    std::jmp_buf buffer;
    if (setjmp(buffer) != 0) throw HostUnwind{token};
    return R_UnwindProtect(fun, data, returnToJumpBuffer, &buffer, token);
}

SEXP newVector(SEXPTYPE type, R_xlen_t n) {
    return protectedCall([&] { return Rf_allocVector(type, n); });
}

std::string conditionClass(const std::exception& e) {
    if (const auto* reported = dynamic_cast<const ReportedError*>(&e)) {
        return reported->reportedClass();
    }
    return ::demangle(typeid(e).name());
}

}  // namespace quorvex
