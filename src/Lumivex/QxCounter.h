// A 64-bit signed counter that any thread may move by one; every engine wrapper
// holds one as its object id. In the conditional forms "Greater" and "Less" name
// the relation of compareValue to the counter, equality included:
// incrementIfGreater(5) increments a counter holding 5 or less.
// The counter wraps at the ends of the 64-bit range (two's complement), which
// no counter of the library comes near.
//
// Thread safety: every operation is one step under the counter's lock.
#pragma once

#include <cstdint>
#include <mutex>

namespace Lumivex {

class QxCounter {
public:
    QxCounter() = default;
    QxCounter(const QxCounter&) = delete;
    QxCounter& operator=(const QxCounter&) = delete;

    void increment() { incrementAndGet(); }
    void decrement() { decrementAndGet(); }
    int64_t incrementAndGet();
    int64_t decrementAndGet();
    int64_t getValue() const;
    bool incrementIfEqual(int64_t compareValue);
    bool incrementIfGreater(int64_t compareValue);
    bool incrementIfLess(int64_t compareValue);
    bool decrementIfEqual(int64_t compareValue);
    bool decrementIfGreater(int64_t compareValue);
    bool decrementIfLess(int64_t compareValue);

private:
    template <class Test> bool moveIf(int64_t step, Test test);

    mutable std::mutex mutex_;
    int64_t value_ = 0;
};

// A point in image pixels.
struct PointF {
    float X = 0;
    float Y = 0;
};

}  // namespace Lumivex
