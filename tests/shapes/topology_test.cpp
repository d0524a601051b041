/*
 * Checks ShapeTopology: how point links grow with the point count, how linkPart chains the points
 * of open and closed parts, the errors on bad indexes, cloning, and the XML and text-file forms.
 * links returns a point's index, previous and next as one vector for compact comparison.
 */
#include "core/XMLElement.h"
#include "core/XMLIterator.h"
#include "shapes/ShapeTopology.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace {
std::vector<int> links(const ShapeTopology& t, int i)
{
    const PointLinks& l = t.getPointLinks(i);
    return {l.index, l.previous, l.next};
}
}  // namespace

TEST(TopologyTest, PartsAndLinkRule)
{
    AutoIObjectPtr<ShapeTopology> t(ShapeTopology::create());
    t->setNumPoints(3);
    t->setPointLinks(2, 7, 8);
    // Growing from 3 to 5 points keeps point 2's links, while new points start as {0, 0, 0}.
    t->setNumPoints(5);
    EXPECT_EQ(links(*t, 2), (std::vector<int>{2, 7, 8}));
    EXPECT_EQ(links(*t, 4), (std::vector<int>{0, 0, 0}));
    t->setNumPoints(6);
    EXPECT_EQ(t->getPartIndex("nothing"), -1);
    EXPECT_EQ(t->getPartName(3), nullptr);

    t->addPart(0, "ring");
    for (int i : {3, 4, 5}) t->addPoint(0, i);
    // false marks the part closed, so its ends join: 3 follows 5 and 5 precedes 3.
    t->setPartType(0, false);
    t->linkPart(0);
    EXPECT_EQ(links(*t, 3), (std::vector<int>{3, 5, 4}));
    EXPECT_EQ(links(*t, 4), (std::vector<int>{4, 3, 5}));
    EXPECT_EQ(links(*t, 5), (std::vector<int>{5, 4, 3}));
    // true makes the part open, so the first point has no previous and the last no next.
    t->setPartType(0, true);
    t->linkPart(0);
    EXPECT_EQ(links(*t, 3), (std::vector<int>{3, -1, 4}));
    EXPECT_EQ(links(*t, 5), (std::vector<int>{5, 4, -1}));
    t->addPart(1, "dot");
    t->addPoint(1, 0);
    // A single-point part gives -1 on both sides.
    t->linkPart(1);
    EXPECT_EQ(links(*t, 0), (std::vector<int>{0, -1, -1}));

    // A negative point index, or a part index beyond those present, throws.
    EXPECT_THROW(t->addPoint(0, -1), std::invalid_argument);
    EXPECT_THROW(t->addPoint(9, 1), std::invalid_argument);
    EXPECT_THROW(t->getPointLinks(6), std::invalid_argument);
    EXPECT_EQ(&t->getPart("dot"), &t->getPart(1));

    AutoIObjectPtr<ShapeTopology> copy(t->clone());
    // addPart on an existing index replaces that part, while the clone keeps its own copy.
    t->addPart(0, "replaced");
    EXPECT_STREQ(copy->getPartName(0), "ring");
}

TEST(TopologyTest, XmlForm)
{
    AutoIObjectPtr<ShapeTopology> t(ShapeTopology::create());
    t->setNumPoints(10);
    t->addPart(0, "eye");
    for (int i : {7, 8, 9}) t->addPoint(0, i);
    t->setPartType(0, false);
    AutoIObjectPtr<XMLElement> e = ShapeTopologyToXmlElement(*t);
    AutoIObjectPtr<IXMLIterator> it = e->getXMLIterator();
    EXPECT_STREQ(it->getRequiredStringAttribute("num_parts"), "1");
    ASSERT_TRUE(it->enter());
    EXPECT_STREQ(it->getRequiredStringAttribute("type"), "closed");
    // Indexes are written space-separated with a trailing space.
    EXPECT_STREQ(it->getText(), "7 8 9 ");
    // Adding part 2 leaves part 1 missing, so writing throws.
    t->addPart(2, "gap");
    EXPECT_THROW(ShapeTopologyToXmlElement(*t), std::invalid_argument);
}

TEST(TopologyTest, TextFile)
{
    const std::string path = std::string(LUMIVEX_BINARY_DIR) + "/shapes_topology.txt";
    // Each part is a quoted name, a parenthesised index list with free spacing around commas, and
    // a boundary type; the first two parts are followed by three lines of x before the next name.
    std::ofstream(path) << "\n\"RightEye\"\n(0 , 1,2 ,3)\nclosed_boundary\nx\nx\nx\n"
                           "\"Nose\"\n( 4,5 )\nopen_boundary\nx\nx\nx\n"
                           "\"Empty\"\n()\nopen_boundary\n";
    AutoIObjectPtr<ShapeTopology> t(ShapeTopology::create());
    t->setNumPoints(6);
    ASSERT_TRUE(LoadShapeTopology(path.c_str(), *t));
    EXPECT_EQ(t->getPartCount(), 3u);
    EXPECT_STREQ(t->getPartName(1), "Nose");
    EXPECT_FALSE(t->getPartType(0));
    // closed_boundary reads as type false and closes the ring, so point 0 follows 3.
    EXPECT_EQ(links(*t, 0), (std::vector<int>{0, 3, 1}));
    // open_boundary leaves point 4 with no previous point.
    EXPECT_EQ(links(*t, 4), (std::vector<int>{4, -1, 5}));
    // "()" repeats the index read last.
    EXPECT_EQ(t->getPart(2).getIndex(0), 5u);
    EXPECT_FALSE(LoadShapeTopology("/nonexistent.txt", *t));

    std::ofstream(path) << "\"Far\"\n(0, 9)\nopen_boundary\n";
    AutoIObjectPtr<ShapeTopology> small(ShapeTopology::create());
    small->setNumPoints(3);
    // Index 9 is beyond the three points, so loading throws instead of returning false.
    EXPECT_THROW(LoadShapeTopology(path.c_str(), *small), std::invalid_argument);
}
