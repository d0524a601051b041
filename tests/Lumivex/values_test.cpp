// Queue-guarded values: QxAtomic, QxAtomicArray and QxCounter.
#include "Lumivex/QxAtomic.h"
#include "Lumivex/QxCounter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace Lumivex;

// A default-constructed array holds no vector. The test expects get() still to have no value after
// an append and a removeFirst, and last() to be empty.
TEST(LumivexValues, AtomicArrayAbsentAndFront)
{
    QxAtomicArray<std::string> absent;
    absent.append("a");
    absent.removeFirst();
    EXPECT_FALSE(absent.get().has_value());
    EXPECT_FALSE(absent.last());

    QxAtomicArray<std::string> array(std::vector<std::string>{});
    array.removeFirst();
    EXPECT_TRUE(array.get()->empty());
    for (const char* s : {"a", "b", "c"}) array.append(s);
    // last() yields the front element: "a" after appending a, b, c, and "b" once removeFirst drops
    // "a".
    EXPECT_EQ(array.last(), "a");
    array.removeFirst();
    EXPECT_EQ(*array.get(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(array.last(), "b");
}

TEST(LumivexValues, CounterConditionalForms)
{
    QxCounter fresh;
    EXPECT_EQ(fresh.getValue(), 0);
    EXPECT_EQ(fresh.incrementAndGet(), 1);
    EXPECT_EQ(fresh.decrementAndGet(), 0);

    // Brings a fresh counter to 5, so every case starts from the same value.
    auto at5 = [](QxCounter& c) {
        while (c.getValue() < 5) c.increment();
    };
    // op points at one of the conditional members. Each row gives its argument, whether the call
    // must report a change, and the value afterwards, all starting from 5.
    struct Case {
        const char* name;
        bool (QxCounter::*op)(int64_t);
        int64_t compare;
        bool changed;
        int64_t after;
    } cases[] = {
        {"incrementIfGreater 5", &QxCounter::incrementIfGreater, 5, true, 6},
        {"incrementIfGreater 4", &QxCounter::incrementIfGreater, 4, false, 5},
        {"incrementIfLess 5", &QxCounter::incrementIfLess, 5, true, 6},
        {"incrementIfLess 6", &QxCounter::incrementIfLess, 6, false, 5},
        {"incrementIfEqual 5", &QxCounter::incrementIfEqual, 5, true, 6},
        {"incrementIfEqual 4", &QxCounter::incrementIfEqual, 4, false, 5},
        {"decrementIfGreater 5", &QxCounter::decrementIfGreater, 5, true, 4},
        {"decrementIfGreater 4", &QxCounter::decrementIfGreater, 4, false, 5},
        {"decrementIfLess 4", &QxCounter::decrementIfLess, 4, true, 4},
        {"decrementIfLess 6", &QxCounter::decrementIfLess, 6, false, 5},
        {"decrementIfEqual 5", &QxCounter::decrementIfEqual, 5, true, 4},
    };
    for (const Case& c : cases) {
        QxCounter counter;
        at5(counter);
        EXPECT_EQ((counter.*c.op)(c.compare), c.changed) << c.name;
        EXPECT_EQ(counter.getValue(), c.after) << c.name;
    }
}

TEST(LumivexValues, ConcurrentChangesAreNotLost)
{
    QxCounter counter;
    QxAtomicArray<int> array(std::vector<int>{});
    QxAtomic<int64_t> total(0);
    // Two threads each run 1000 rounds. Totals of 2000, 2000 and 4000 hold only if no increment,
    // append or mutate from either thread is lost.
    auto work = [&] {
        for (int i = 0; i < 1000; ++i) {
            counter.increment();
            array.append(i);
            total.mutate([](int64_t& v) { v += 2; });
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter.getValue(), 2000);
    EXPECT_EQ(array.get()->size(), 2000u);
    EXPECT_EQ(total.get(), 4000);
}
