/*
 * Implements the locked counter: each operation takes the counter's mutex and changes the value
 * through a wrapping add, so each conditional form tests and moves the value as one step.
 */
#include "Lumivex/QxCounter.h"

namespace Lumivex {
namespace {
int64_t wrappingAdd(int64_t value, int64_t step)
{
    // Unsigned 64-bit addition wraps modulo 2^64 instead of overflowing a signed value: INT64_MAX
    // plus 1 gives INT64_MIN.
    return static_cast<int64_t>(static_cast<uint64_t>(value) + static_cast<uint64_t>(step));
}
}  // namespace

int64_t QxCounter::incrementAndGet()
{
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = wrappingAdd(value_, 1);
    return value_;
}

int64_t QxCounter::decrementAndGet()
{
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = wrappingAdd(value_, -1);
    return value_;
}

int64_t QxCounter::getValue() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
}

template <class Test> bool QxCounter::moveIf(int64_t step, Test test)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Test and step run under one lock, so no other thread changes the value between them.
    if (!test(value_)) return false;
    value_ = wrappingAdd(value_, step);
    return true;
}

bool QxCounter::incrementIfEqual(int64_t c)
{
    return moveIf(1, [c](int64_t v) { return v == c; });
}
bool QxCounter::incrementIfGreater(int64_t c)
{
    // Moves when compareValue is at least the counter: at 5, incrementIfGreater(5) gives 6 and
    // returns true; at 6 it returns false.
    return moveIf(1, [c](int64_t v) { return v <= c; });
}
bool QxCounter::incrementIfLess(int64_t c)
{
    // Moves when compareValue is at most the counter: at 3, incrementIfLess(3) gives 4.
    return moveIf(1, [c](int64_t v) { return v >= c; });
}
bool QxCounter::decrementIfEqual(int64_t c)
{
    return moveIf(-1, [c](int64_t v) { return v == c; });
}
bool QxCounter::decrementIfGreater(int64_t c)
{
    return moveIf(-1, [c](int64_t v) { return v <= c; });
}
bool QxCounter::decrementIfLess(int64_t c)
{
    return moveIf(-1, [c](int64_t v) { return v >= c; });
}

}  // namespace Lumivex
