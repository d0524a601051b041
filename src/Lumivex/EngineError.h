// The thrown form of an engine failure: one error type per engine
// (DrevantError, VideoError, ScoringError), each carrying the engine's code as
// its mirrored error enumeration. The raw code is kept even when the mirror has
// no case for it; what() is the case name ("QX_VIDEO_E_PREVIEW_NOT_STARTED"), or
// "<prefix>?" and the number for a code without a case.
//
// attempt() is the non-throwing form of any binding call: it returns the result,
// or none and the error in the out-parameter.
#pragma once

#include "Lumivex/Mirror.h"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace Lumivex {

template <class Code> class EngineError : public std::exception {
public:
    explicit EngineError(Code code) : code_(code), text_(describe(code)) {}
    // Any engine number, known to the mirror or not.
    static EngineError fromRaw(int32_t raw) { return EngineError(static_cast<Code>(raw)); }

    Code code() const noexcept { return code_; }
    int32_t rawValue() const noexcept { return static_cast<int32_t>(code_); }
    bool isKnown() const { return isKnownCase(code_); }
    // The case name: the error's description.
    const std::string& description() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    static std::string describe(Code code)
    {
        std::optional<std::string> name = caseName(code);
        if (name) return *name;
        return "unknown engine error " + std::to_string(static_cast<int32_t>(code));
    }

private:
    Code code_;
    std::string text_;
};

// Runs `call`; returns its result (or true for a call without one), or none with
// the engine error stored in `error`. Other exceptions pass through.
template <class Error, class Call> auto attempt(std::optional<Error>& error, Call&& call)
{
    using Result = decltype(call());
    error.reset();
    if constexpr (std::is_void_v<Result>) {
        try {
            call();
            return true;
        } catch (const Error& e) {
            error = e;
            return false;
        }
    } else {
        try {
            return std::optional<Result>(call());
        } catch (const Error& e) {
            error = e;
            return std::optional<Result>();
        }
    }
}

}  // namespace Lumivex
