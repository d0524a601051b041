// The one precondition check of the whole library.
//
// RUNTIME_ASSERT_DESC(condition, format, ...) returns at once when the condition
// holds. Otherwise it formats the message printf-style, writes it and a newline to
// standard error and ends the process with exit status 1 (std::exit, so exit
// handlers and static destructors run).
//
// It guards contracts between callers and callees only. A check that data read by
// the system (configuration text, an image, a model, a caller's buffer) can make
// false must report an error instead. Text taken from outside is passed as the
// argument of a "%s" conversion, never as the format itself.
#pragma once

#include <cstdarg>

// Number of characters (without the terminating zero) that formatting `format`
// with `args` would produce. `args` is not consumed.
int _vscprintf(const char* format, va_list args);

namespace Quelix {
namespace detail {
[[noreturn]] void RuntimeAssertFailed(const char* format, ...) __attribute__((format(printf, 1, 2)));
}
}

#define RUNTIME_ASSERT_DESC(condition, ...)                                   \
    do {                                                                      \
        if (!(condition)) ::Quelix::detail::RuntimeAssertFailed(__VA_ARGS__); \
    } while (0)
