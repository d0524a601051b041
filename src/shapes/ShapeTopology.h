// How the landmarks of a shape model hang together: named parts, each an open or
// closed chain of landmark indexes, and for every landmark its previous and next
// neighbour along its chain (-1 for none).
#pragma once

#include "core/IObject.h"

#include <cstdint>
#include <string>

class XMLElement;

struct PointLinks {
    int32_t index = 0;
    int32_t previous = 0;
    int32_t next = 0;
};

class ShapePart : public ICloneable {
public:
    static ShapePart* create();
    void destroy() override;
    ShapePart* clone() const override;
    ~ShapePart() override;
    ShapePart();
    ShapePart(const ShapePart& other);
    ShapePart& operator=(const ShapePart& other);

    const char* getName() const;
    void setName(const char* name);
    // true: open chain; false: closed chain.
    bool getType() const;
    void setType(bool open);
    uint32_t getIndexNumber() const;
    uint32_t getIndex(uint32_t k) const;
    void addIndex(uint32_t index);

    struct CLASS_details;

private:
    CLASS_details* details;
};

class ShapeTopology : public ICloneable {
public:
    static ShapeTopology* create();
    void destroy() override;
    ShapeTopology* clone() const override;
    ~ShapeTopology() override;
    ShapeTopology();
    ShapeTopology(const ShapeTopology&) = delete;
    ShapeTopology& operator=(const ShapeTopology& other);

    uint32_t getNumPoints() const;
    // Resizes the links; new entries are zero, kept entries keep their values.
    void setNumPoints(uint32_t n);
    // A new open part without indexes under `part`, replacing any part there.
    void addPart(int32_t part, const char* name);
    uint32_t getPartCount() const;
    ShapePart& getPart(int32_t part) const;
    ShapePart& getPart(const char* name) const;
    int32_t getPartIndex(const char* name) const;
    // Null when there is no such part.
    const char* getPartName(int32_t part) const;
    bool getPartType(int32_t part) const;
    void setPartType(int32_t part, bool open);
    void addPoint(int32_t part, int32_t index);
    const PointLinks& getPointLinks(int32_t index) const;
    void setPointLinks(const PointLinks& links);
    void setPointLinks(int32_t index, int32_t previous, int32_t next);
    // Sets the links of every landmark of the part from its chain.
    void linkPart(int32_t part);

    struct CLASS_details;

private:
    CLASS_details* details;
};

// Reads the topology text file into a topology that already has its number of
// points. False only when the file cannot be opened; malformed content throws
// std::invalid_argument.
bool LoadShapeTopology(const char* path, ShapeTopology& topology);
AutoIObjectPtr<XMLElement> ShapeTopologyToXmlElement(const ShapeTopology& topology);
