/*
 * Formats the message in two passes: _vscprintf measures it, then vsnprintf writes it into a
 * buffer of that size. It prints the message and a newline to standard error, flushes, and exits
 * with status 1.
 */
#include "core/RuntimeAssert.h"

#include <cstdio>
#include <cstdlib>
#include <new>

int _vscprintf(const char* format, va_list args)
{
    va_list copy;
    // The copy is what gets measured, so args is still unread for the second vsnprintf in
    // RuntimeAssertFailed.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    return n;
}

namespace Quelix {
namespace detail {

void RuntimeAssertFailed(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = _vscprintf(format, args);
    char* text = length >= 0 ? new (std::nothrow) char[static_cast<size_t>(length) + 1] : nullptr;
    if (text) {
        std::vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
        std::fprintf(stderr, "%s\n", text);
        delete[] text;
    } else {
        // No room to format: still say what failed.
        std::fprintf(stderr, "%s\n", format);
    }
    va_end(args);
    std::fflush(stderr);
    std::exit(1);
}

}
}
