/*
 * Tests the bag returned by CreateBag, which stores integral, floating, string and object values
 * under string names and returns its names in sorted order. Counted and Plain count each call of
 * destroy in g_destroyed, so the tests can follow which objects the bag destroys: when a name is
 * given another kind of value or another object, when it is removed or cleared, and when the bag
 * is destroyed. They also check that clone copies only the objects that implement ICloneable.
 */
#include "core/Bag.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Reset at the start of the object test, then compared after each step that should destroy
// something.
int g_destroyed = 0;

class Counted : public ICloneable {
public:
    explicit Counted(int v) : value(v) {}
    void destroy() override
    {
        ++g_destroyed;
        delete this;
    }
    // The copy's value is the original's plus 100, so the clone can be told apart: 4 becomes 104.
    Counted* clone() const override { return new Counted(value + 100); }
    int value;
};

class Plain : public IObject {
public:
    void destroy() override
    {
        ++g_destroyed;
        delete this;
    }
};

TEST(BagTest, KindsAndLastValues)
{
    ScopedIObjectPtr<IBag> bag(CreateBag());
    EXPECT_EQ(0u, bag->count());
    EXPECT_EQ(nullptr, bag->getName(0));
    EXPECT_FALSE(bag->has("x"));
    EXPECT_EQ(nullptr, bag->getString("x"));
    EXPECT_EQ(0, bag->getIntegral("x"));

    // After an integral and then a floating value under one name, each getter returns its own
    // value and the count stays 1.
    bag->setIntegral("k", 5);
    bag->setFloating("k", 2.5);
    EXPECT_EQ(2.5, bag->getFloating("k"));
    EXPECT_EQ(5, bag->getIntegral("k"));
    EXPECT_STREQ("", bag->getString("k"));
    EXPECT_EQ(nullptr, bag->getObject("k"));
    EXPECT_EQ(1u, bag->count());
    bag->setString("k", "text");
    bag->setIntegral("k", 1);
    EXPECT_STREQ("", bag->getString("k"));  // the text was dropped with the kind change

    // getName returns names in byte order: "a" < "ab" < "b" < "k".
    for (const char* key : {"b", "a", "ab"}) bag->setIntegral(key, 0);
    const char* expected[] = {"a", "ab", "b", "k"};
    ASSERT_EQ(4u, bag->count());
    for (uint32_t i = 0; i < 4; ++i) EXPECT_STREQ(expected[i], bag->getName(i));
    bag->remove("nothing");
    bag->remove("ab");
    EXPECT_EQ(3u, bag->count());

    // An absent name gives an empty std::string but a null const char*.
    EXPECT_EQ(std::string(), BagGetSet::get<std::string>(*bag, "absent"));
    EXPECT_EQ(nullptr, BagGetSet::get<const char*>(*bag, "absent"));
    BagGetSet::set(*bag, "f", 1.5f);
    EXPECT_EQ(1.5f, BagGetSet::get<float>(*bag, "f"));
    BagGetSet::set(*bag, "s", std::string("str"));
    EXPECT_EQ("str", BagGetSet::get<std::string>(*bag, "s"));
    BagGetSet::set(*bag, "i", 7);
    EXPECT_EQ(7, BagGetSet::get<int>(*bag, "i"));
}

TEST(BagTest, ObjectsAreDestroyedExactlyOnce)
{
    g_destroyed = 0;
    IBag* bag = CreateBag();
    Counted* first = new Counted(1);
    bag->setObject("o", first);
    bag->setObject("o", first);  // the same object stays
    EXPECT_EQ(0, g_destroyed);
    bag->setString("o", "now text");
    // Replacing the object with a string destroys it, and getObject then answers null.
    EXPECT_EQ(1, g_destroyed);
    EXPECT_EQ(nullptr, bag->getObject("o"));

    bag->setObject("a", new Counted(2));
    bag->setObject("b", new Counted(3));
    bag->setObject("p", new Plain());
    bag->remove("a");
    EXPECT_EQ(2, g_destroyed);
    // Replacing b's object destroys the old Counted(3), for three destructions so far.
    bag->setObject("b", new Counted(4));
    EXPECT_EQ(3, g_destroyed);

    IBag* copy = bag->clone();
    EXPECT_EQ(104, static_cast<Counted*>(copy->getObject("b"))->value);
    EXPECT_EQ(nullptr, copy->getObject("p"));  // not cloneable: not copied
    EXPECT_TRUE(copy->has("p"));
    EXPECT_STREQ("now text", copy->getString("o"));
    bag->destroy();
    EXPECT_EQ(5, g_destroyed);  // b (4) and p
    copy->clear();
    EXPECT_EQ(6, g_destroyed);
    EXPECT_EQ(0u, copy->count());
    copy->destroy();
    // Destroying the copy after clear destroys nothing more.
    EXPECT_EQ(6, g_destroyed);
}

}  // namespace
