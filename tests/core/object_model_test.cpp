/*
 * Tests the object-ownership types, counting frees through an ICloneable whose destroy() tallies
 * each id. AutoIObjectPtr hands its object over on copy and on assignment, ScopedIObjectPtr and
 * SharedIObjectPtr free once, and ObjectArray and CloneableObjectArray free or clone their items.
 * The fixture clears the tally before each test. Further tests cover Array growth and copies, exit
 * code 1 on empty access or a null dereference, RUNTIME_ASSERT_DESC messages, and _vscprintf
 * lengths.
 */
#include "core/ObjectModel.h"
#include "core/SharedIObjectPtr.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// An object that records how often each instance is destroyed.
class Tracked : public ICloneable {
public:
    // The function-local static map is made on first use; two destroys of one id would read as 2.
    static std::map<int, int>& destroyed()
    {
        static std::map<int, int> counts;
        return counts;
    }
    // The constructor is private, so instances only come from create or clone on the heap, as
    // destroy()'s delete this needs.
    static Tracked* create(int id) { return new Tracked(id); }
    void destroy() override
    {
        ++destroyed()[id];
        delete this;
    }
    // A clone of object 1 gets 1001, and a clone of that clone gets 2001.
    Tracked* clone() const override { return new Tracked(id + 1000); }
    int id;

private:
    explicit Tracked(int i) : id(i) {}
};

class ObjectModelTest : public ::testing::Test {
protected:
    void SetUp() override { Tracked::destroyed().clear(); }
    // operator[] inserts a missing id with 0, so an id never destroyed reads as 0.
    static int destroyedCount(int id) { return Tracked::destroyed()[id]; }
};

TEST_F(ObjectModelTest, AutoPointerTransfersAndDestroysOnce)
{
    {
        AutoIObjectPtr<Tracked> a(Tracked::create(1));
        AutoIObjectPtr<Tracked> b(Tracked::create(2));
        b = a;  // b's old object goes, a is emptied
        EXPECT_EQ(nullptr, a.get());
        EXPECT_EQ(1, b->id);
        EXPECT_EQ(1, destroyedCount(2));
        EXPECT_EQ(0, destroyedCount(1));
        // Copy construction also takes the object: c now owns object 1 and frees it once at the
        // closing brace.
        AutoIObjectPtr<Tracked> c(b);
        EXPECT_FALSE(b);
        AutoIObjectPtr<Tracked> empty;
    }
    EXPECT_EQ(1, destroyedCount(1));
    EXPECT_EQ(1, destroyedCount(2));

    AutoIObjectPtr<Tracked> d(Tracked::create(3));
    // release hands out the pointer without destroying it, so id 3 stays at 0 until base owns it
    // again.
    Tracked* raw = d.release();
    EXPECT_FALSE(d);
    EXPECT_EQ(0, destroyedCount(3));
    AutoIObjectPtr<ICloneable> base{AutoIObjectPtr<Tracked>(raw)};  // derived to base
    base.reset();
    EXPECT_EQ(1, destroyedCount(3));
}

TEST_F(ObjectModelTest, ScopedAndSharedPointersDestroyOnce)
{
    {
        ScopedIObjectPtr<Tracked> s(Tracked::create(4));
        EXPECT_EQ(4, s->id);
    }
    EXPECT_EQ(1, destroyedCount(4));

    SharedIObjectPtr<Tracked> first(Tracked::create(5));
    {
        SharedIObjectPtr<Tracked> second = first;
        boost::shared_ptr<Tracked> third = second;
        first.reset();
        EXPECT_EQ(0, destroyedCount(5));
    }
    EXPECT_EQ(1, destroyedCount(5));
}

TEST_F(ObjectModelTest, ObjectArrayGrowsInStepsOf250AndKeepsOrder)
{
    ScopedIObjectPtr<ObjectArray<Tracked>> array(ObjectArray<Tracked>::create());
    array->add(Tracked::create(0));
    // Capacity grows in steps of 250: the first add gives 250, and the 251st item makes it 500.
    EXPECT_EQ(250u, array->getCapacity());
    for (int i = 1; i < 251; ++i) array->add(AutoIObjectPtr<Tracked>(Tracked::create(i)));
    EXPECT_EQ(251u, array->getCount());
    EXPECT_EQ(500u, array->getCapacity());
    for (uint32_t i = 0; i < 251; ++i) ASSERT_EQ(int(i), (*array)[i]->id);
    EXPECT_EQ(0, array->front()->id);
    EXPECT_EQ(250, array->last()->id);

    // clear destroys every item but keeps capacity 500, which the add at the end leaves unchanged.
    array->clear();
    EXPECT_EQ(0u, array->getCount());
    EXPECT_EQ(500u, array->getCapacity());
    for (int i = 0; i < 251; ++i) ASSERT_EQ(1, destroyedCount(i)) << i;
    array->add(Tracked::create(900));
    EXPECT_EQ(500u, array->getCapacity());
}

TEST_F(ObjectModelTest, CloneableArrayClonesAreIndependent)
{
    CloneableObjectArray<Tracked>* source = CloneableObjectArray<Tracked>::create();
    for (int i = 0; i < 3; ++i) source->add(Tracked::create(i));
    // The clone copies each item through Tracked::clone, so it holds 1000 to 1002 and destroying
    // the source frees only 0 to 2.
    CloneableObjectArray<Tracked>* copy = source->clone();
    source->destroy();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1, destroyedCount(i));
    ASSERT_EQ(3u, copy->getCount());
    EXPECT_EQ(250u, copy->getCapacity());
    EXPECT_EQ(1002, (*copy)[2]->id);

    CloneableObjectArray<Tracked> target;
    target.add(Tracked::create(50));
    // Assignment destroys target's item 50 and clones copy's items, giving 2000 to 2002.
    target = *copy;
    EXPECT_EQ(1, destroyedCount(50));
    EXPECT_EQ(2001, target[1]->id);  // a clone of the clone
    EXPECT_NE(target[1], (*copy)[1]);
    target = target;  // self-assignment keeps the items
    EXPECT_EQ(3u, target.getCount());
    // This frees 1000 to 1002; target's clones are freed when target leaves scope.
    copy->destroy();
    EXPECT_EQ(1, destroyedCount(1001));
}

TEST_F(ObjectModelTest, EmptyObjectArrayAccessEndsTheProcess)
{
    ObjectArray<Tracked> array;
    // EXPECT_EXIT runs the statement in a child process and matches the message against its stderr
    // as a regex.
    EXPECT_EXIT(array.front(), ::testing::ExitedWithCode(1), "ObjectArray::front - the array is empty\n");
    EXPECT_EXIT(array.last(), ::testing::ExitedWithCode(1), "ObjectArray::last - the array is empty\n");
    AutoIObjectPtr<Tracked> empty;
    EXPECT_EXIT(empty->id++, ::testing::ExitedWithCode(1), "Invalid null pointer dereferentiation");
}

TEST(ArrayTest, RecreateAddCloneAndGrowth)
{
    Array<Point2D> points;
    points.add(Point2D{1.5, 2.5});
    points.add(Point2D{3, 4});
    EXPECT_EQ(250u, points.getCapacity());
    // recreate(5) drops the two points and leaves five zeroed ones.
    points.recreate(5);
    ASSERT_EQ(5u, points.getCount());
    for (uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(points[i].x == 0.0 && points[i].y == 0.0);
    points.recreate(0);
    EXPECT_EQ(0u, points.getCount());

    ScopedIObjectPtr<Array<Pair<int>>> pairs(Array<Pair<int>>::create());
    for (int i = 0; i < 251; ++i) pairs->add(Pair<int>{i, -i});
    EXPECT_EQ(500u, pairs->getCapacity());
    // The clone keeps capacity 500 and its own items, so clearing pairs leaves it whole.
    ScopedIObjectPtr<Array<Pair<int>>> copy(pairs->clone());
    pairs->clear();
    EXPECT_EQ(500u, pairs->getCapacity());
    ASSERT_EQ(251u, copy->getCount());
    EXPECT_EQ(500u, copy->getCapacity());
    for (uint32_t i = 0; i < 251; ++i) ASSERT_EQ(-int(i), (*copy)[i].second);

    Array<Pair<int>> assigned;
    assigned.add(Pair<int>{7, 7});
    assigned = *copy;
    ASSERT_EQ(251u, assigned.getCount());
    EXPECT_EQ(250, assigned[250].first);

    Triplet<double> zero;
    EXPECT_EQ(0.0, zero.first + zero.second + zero.third);
}

TEST(RuntimeAssertTest, WritesFormattedMessageAndExitsWithOne)
{
    // The ^ and $ anchors require exactly the formatted text followed by one newline.
    EXPECT_EXIT(RUNTIME_ASSERT_DESC(false, "value %d - bad", 7), ::testing::ExitedWithCode(1), "^value 7 - bad\n$");
    EXPECT_EXIT(RUNTIME_ASSERT_DESC(1 == 2, "Invalid Gradient Type"), ::testing::ExitedWithCode(1),
                "^Invalid Gradient Type\n$");
    // Text from outside goes through "%s": a percent sign is written unchanged.
    const char* name = "100%d";
    EXPECT_EXIT(RUNTIME_ASSERT_DESC(false, "Gradient - %s", name), ::testing::ExitedWithCode(1),
                "^Gradient - 100%d\n$");
    int evaluated = 0;
    // The format arguments are only evaluated when the condition fails, so ++evaluated never runs.
    RUNTIME_ASSERT_DESC(true, "never %d", ++evaluated);
    EXPECT_EQ(0, evaluated);
}

// Wraps a variadic call so that _vscprintf receives a va_list.
int vscprintfHelper(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = _vscprintf(format, args);
    va_end(args);
    return n;
}

TEST(RuntimeAssertTest, VscprintfMeasuresWithoutBuffer)
{
    EXPECT_EQ(0, vscprintfHelper(""));
    // "x=12345, y=ab" is 13 characters; the count leaves out the terminating null.
    EXPECT_EQ(13, vscprintfHelper("x=%d, y=%s", 12345, "ab"));
}

}  // namespace
