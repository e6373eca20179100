// frame.h: the call frame every entry point runs around its worker.
//
//  1. enter Rcpp's random-number scope (R's generator state is loaded);
//  2. convert the arguments from the last to the first;
//  3. call the worker with them in R's order;
//  4. release the arguments, protect the result, drop its wrapper;
//  5. leave the random-number scope (the state is stored back);
//  6. return the result, or report what left the worker: an interrupt,
//     an R error condition for a std::exception, or a plain R error.
#ifndef QUORVEX_ENTRY_FRAME_H
#define QUORVEX_ENTRY_FRAME_H

#include "entry/convert.h"
#include "entry/protect.h"

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

namespace quorvex {

enum class Ending { Returned, Interrupted, Failed, Unknown, HostJump };

// How the body of a frame ended. `value` is the protected result
// (Returned), the protected class and message of the failure (Failed) or
// the continuation token of R's pending jump (HostJump).
struct Outcome {
    Ending ending = Ending::Unknown;
    SEXP value = R_NilValue;
    int protects = 0;
};

// Runs `body` inside the frame and ends the call as `Outcome` says.
// `body` must not throw. Should an R error jump out of the body past every
// protected call, `release` frees what the body holds before the jump goes
// on.
// With `generator` false the frame leaves R's generator alone (neither
// loaded nor stored): for workers that draw no random numbers, called
// often on small inputs.
SEXP runFrame(void (*body)(void* data, Outcome& outcome), void (*release)(void* data), void* data,
              bool generator = true);

// Records a std::exception that left the worker.
void recordFailure(const std::exception& e, Outcome& outcome) noexcept;

template <class Result, class... Params>
struct Call {
    Result (*worker)(Params...);
    const SEXP* args;
    // The converted arguments. They live here rather than on the stack of
    // run(), so that a jump past run() can still release them.
    std::optional<std::tuple<Slot<Params>...>> slots;

    template <std::size_t... I>
    void run(Outcome& outcome, std::index_sequence<I...>) {
        constexpr std::size_t kLast = sizeof...(Params) - 1;
        try {
            SEXP value;
            {
                auto& held = slots.emplace();
                // The last argument is converted first.
                (std::get<kLast - I>(held).fill(args[kLast - I]), ...);
                Result result = worker(std::get<I>(held).get()...);
                value = Rf_protect(result);
                slots.reset();
            }
            outcome.ending = Ending::Returned;
            outcome.value = value;
            outcome.protects = 1;
        } catch (const HostUnwind& jump) {
            outcome.ending = Ending::HostJump;
            outcome.value = jump.token;
        } catch (const Rcpp::internal::InterruptedException&) {
            outcome.ending = Ending::Interrupted;
        } catch (const std::exception& e) {
            recordFailure(e, outcome);
        } catch (...) {
            outcome.ending = Ending::Unknown;
        }
        slots.reset();
    }

    static void body(void* data, Outcome& outcome) {
        static_cast<Call*>(data)->run(outcome, std::index_sequence_for<Params...>{});
    }
    static void release(void* data) { static_cast<Call*>(data)->slots.reset(); }
};

template <bool Generator, class Result, class... Params, class... Args>
SEXP frameOf(Result (*worker)(Params...), Args... args) {
    static_assert(sizeof...(Params) == sizeof...(Args), "one SEXP per parameter");
    const SEXP sexps[] = {args...};
    Call<Result, Params...> call{worker, sexps, std::nullopt};
    return runFrame(&Call<Result, Params...>::body, &Call<Result, Params...>::release, &call,
                    Generator);
}

// The whole of an entry point: `return callFrame(worker, arg1, ...);`
template <class Result, class... Params, class... Args>
SEXP callFrame(Result (*worker)(Params...), Args... args) {
    return frameOf<true>(worker, args...);
}

// The same for a worker that draws no random numbers: R's generator state
// is neither loaded nor stored back.
template <class Result, class... Params, class... Args>
SEXP callFrameWithoutGenerator(Result (*worker)(Params...), Args... args) {
    return frameOf<false>(worker, args...);
}

}  // namespace quorvex

#endif
