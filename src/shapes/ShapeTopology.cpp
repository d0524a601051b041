/*
 * Implements landmark parts and the topology that groups them, each keeping its data in a
 * privately owned details struct, plus a loader for a line-based text format and an XML writer.
 * The topology owns its parts in a map keyed by part number, each freed through destroy(), and
 * keeps one PointLinks entry per landmark in a vector sized by setNumPoints. Building follows a
 * fixed order: size the topology, add a part, add its points, set its type, then link it.
 * LoadShapeTopology repeats that order for every part in the file.
 */
#include "shapes/ShapeTopology.h"

#include "core/XMLElement.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {
void require(bool condition, const char* message)
{
    if (!condition) throw std::invalid_argument(message);
}
const char* kPartRange = "ShapeTopology - part index out of range";
const char* kPointRange = "ShapeTopology - point index out of range";
}  // namespace

// ---------------------------------------------------------------- ShapePart

struct ShapePart::CLASS_details {
    std::string name;
    bool open = true;
    std::vector<uint32_t> indexes;
};

ShapePart::ShapePart() : details(new CLASS_details()) {}
ShapePart::ShapePart(const ShapePart& other) : ICloneable(), details(new CLASS_details(*other.details)) {}
ShapePart& ShapePart::operator=(const ShapePart& other)
{
    *details = *other.details;
    return *this;
}
ShapePart::~ShapePart() { delete details; }
ShapePart* ShapePart::create() { return new ShapePart(); }
void ShapePart::destroy() { delete this; }
ShapePart* ShapePart::clone() const { return new ShapePart(*this); }
const char* ShapePart::getName() const { return details->name.c_str(); }
// A null name is stored as the empty string, so getName never returns null.
void ShapePart::setName(const char* name) { details->name = name ? name : ""; }
bool ShapePart::getType() const { return details->open; }
void ShapePart::setType(bool open) { details->open = open; }
uint32_t ShapePart::getIndexNumber() const { return uint32_t(details->indexes.size()); }
uint32_t ShapePart::getIndex(uint32_t k) const { return details->indexes[k]; }
void ShapePart::addIndex(uint32_t index) { details->indexes.push_back(index); }

// ---------------------------------------------------------------- ShapeTopology

struct ShapeTopology::CLASS_details {
    uint32_t numPoints = 0;
    // The deleter is a plain function pointer, so every unique_ptr here must be given destroyPart
    // when it is constructed; parts are then freed through destroy().
    std::map<int32_t, std::unique_ptr<ShapePart, void (*)(ShapePart*)>> parts;
    std::vector<PointLinks> links;

    ShapePart* find(int32_t part) const
    {
        auto it = parts.find(part);
        return it == parts.end() ? nullptr : it->second.get();
    }
};

namespace {
void destroyPart(ShapePart* part) { part->destroy(); }
}

ShapeTopology::ShapeTopology() : details(new CLASS_details()) {}
ShapeTopology::~ShapeTopology() { delete details; }
ShapeTopology* ShapeTopology::create() { return new ShapeTopology(); }
void ShapeTopology::destroy() { delete this; }

// The copy is built completely in a fresh details struct before the old one is deleted, so a throw
// while cloning parts leaves this topology as it was.
ShapeTopology& ShapeTopology::operator=(const ShapeTopology& other)
{
    if (this == &other) return *this;
    std::unique_ptr<CLASS_details> fresh(new CLASS_details());
    fresh->numPoints = other.details->numPoints;
    fresh->links = other.details->links;
    for (const auto& entry : other.details->parts)
        fresh->parts.emplace(entry.first,
                             std::unique_ptr<ShapePart, void (*)(ShapePart*)>(entry.second->clone(), destroyPart));
    delete details;
    details = fresh.release();
    return *this;
}

// The copy constructor is deleted, so clone creates an empty topology and fills it by assignment.
ShapeTopology* ShapeTopology::clone() const
{
    AutoIObjectPtr<ShapeTopology> copy(ShapeTopology::create());
    *copy = *this;
    return copy.release();
}

uint32_t ShapeTopology::getNumPoints() const { return details->numPoints; }
void ShapeTopology::setNumPoints(uint32_t n)
{
    details->links.resize(n, PointLinks());
    details->numPoints = n;
}

// emplace does not overwrite an existing key, so the old part is erased first; erasing an absent
// key does nothing.
void ShapeTopology::addPart(int32_t part, const char* name)
{
    std::unique_ptr<ShapePart, void (*)(ShapePart*)> fresh(ShapePart::create(), destroyPart);
    fresh->setName(name);
    details->parts.erase(part);
    details->parts.emplace(part, std::move(fresh));
}

uint32_t ShapeTopology::getPartCount() const { return uint32_t(details->parts.size()); }

ShapePart& ShapeTopology::getPart(int32_t part) const
{
    ShapePart* p = details->find(part);
    require(p != nullptr, kPartRange);
    return *p;
}

// Parts are searched in ascending part number, so with duplicate names the lowest number wins; a
// null name matches nothing and ends in the throw.
ShapePart& ShapeTopology::getPart(const char* name) const
{
    for (const auto& entry : details->parts)
        if (name && std::strcmp(entry.second->getName(), name) == 0) return *entry.second;
    throw std::invalid_argument(kPartRange);
}

int32_t ShapeTopology::getPartIndex(const char* name) const
{
    for (const auto& entry : details->parts)
        if (name && std::strcmp(entry.second->getName(), name) == 0) return entry.first;
    return -1;
}

const char* ShapeTopology::getPartName(int32_t part) const
{
    ShapePart* p = details->find(part);
    return p ? p->getName() : nullptr;
}

bool ShapeTopology::getPartType(int32_t part) const { return getPart(part).getType(); }
void ShapeTopology::setPartType(int32_t part, bool open) { getPart(part).setType(open); }

// Here the index is only checked to be non-negative; its bound against the number of points is
// enforced when the part is linked.
void ShapeTopology::addPoint(int32_t part, int32_t index)
{
    require(index >= 0, "ShapeTopology - negative point index");
    getPart(part).addIndex(uint32_t(index));
}

const PointLinks& ShapeTopology::getPointLinks(int32_t index) const
{
    require(index >= 0 && size_t(index) < details->links.size(), kPointRange);
    return details->links[size_t(index)];
}

void ShapeTopology::setPointLinks(const PointLinks& links)
{
    require(links.index >= 0 && size_t(links.index) < details->links.size(), kPointRange);
    details->links[size_t(links.index)] = links;
}

void ShapeTopology::setPointLinks(int32_t index, int32_t previous, int32_t next)
{
    PointLinks links;
    links.index = index;
    links.previous = previous;
    links.next = next;
    setPointLinks(links);
}

// Example with indexes 4, 5, 6 in an open part: 4 gets previous -1 and next 5, 5 gets 4 and 6, 6
// gets 5 and -1; in a closed part 4 gets previous 6 and 6 gets next 4. Every index is
// range-checked before any link is written, so a failure leaves the links unchanged.
void ShapeTopology::linkPart(int32_t part)
{
    const ShapePart& p = getPart(part);
    const uint32_t m = p.getIndexNumber();
    for (uint32_t j = 0; j < m; ++j) require(p.getIndex(j) < details->links.size(), kPointRange);
    if (m == 0) return;
    auto q = [&](uint32_t j) { return int32_t(p.getIndex(j)); };
    if (m == 1) {
        // A single point has no neighbours, even in a closed part.
        setPointLinks(q(0), -1, -1);
        return;
    }
    const bool open = p.getType();
    // With two points in a closed part, each point's two neighbours are both the other point: a, b
    // give a the links (b, b) and b the links (a, a).
    setPointLinks(q(0), open ? -1 : q(m - 1), q(1));
    setPointLinks(q(m - 1), q(m - 2), open ? -1 : q(0));
    for (uint32_t j = 1; j + 1 < m; ++j) setPointLinks(q(j), q(j - 1), q(j + 1));
}

// ---------------------------------------------------------------- files

namespace {
struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f) std::fclose(f);
    }
};

// fgets keeps the newline and stops after size - 1 characters, so a line of 255 or more characters
// before its newline arrives in pieces.
bool readLine(FILE* f, char* buffer, size_t size) { return std::fgets(buffer, int(size), f) != nullptr; }
}  // namespace

// Each part in the file is a name line, an index line, a type line and then three more lines;
// parts are numbered 0, 1, 2 in file order.
bool LoadShapeTopology(const char* path, ShapeTopology& topology)
{
    std::unique_ptr<FILE, FileCloser> file(path ? std::fopen(path, "rt") : nullptr);
    if (!file) return false;
    char line[256];
    int32_t part = 0;
    // Kept across parts, so an empty first value in a part repeats the last index of the previous
    // part, or gives 0 in the first part.
    long lastIndex = 0;
    for (;;) {
        // A name line, after any empty lines; a last line without a newline is not used.
        bool haveName = false;
        while (readLine(file.get(), line, sizeof line)) {
            // Only a line that is exactly a newline is skipped as empty.
            if (std::strcmp(line, "\n") == 0) continue;
            haveName = std::strchr(line, '\n') != nullptr;
            break;
        }
        if (!haveName) break;
        const char* open = std::strchr(line, '"');
        const char* close = open ? std::strchr(open + 1, '"') : nullptr;
        require(close != nullptr, "LoadShapeTopology - part name line without a quoted name");
        // The name is the text between the first two double quotes on the line.
        topology.addPart(part, std::string(open + 1, close).c_str());

        require(readLine(file.get(), line, sizeof line), "LoadShapeTopology - missing index line");
        const char* p = std::strchr(line, '(');
        require(p != nullptr, "LoadShapeTopology - index line without '('");
        // p steps from the opening parenthesis to each comma and parses the number just after it;
        // strtol skips leading spaces. Example: "(3, 7,,9)" adds 3, 7, 7, 9.
        while (p) {
            char* end = nullptr;
            const long value = std::strtol(p + 1, &end, 10);
            if (end != p + 1) lastIndex = value;  // where nothing is read the last index repeats
            require(lastIndex >= 0, "ShapeTopology - negative point index");
            require(lastIndex <= 0x7FFFFFFFL, "ShapeTopology - point index out of range");
            topology.addPoint(part, int32_t(lastIndex));
            p = std::strchr(p + 1, ',');
        }

        require(readLine(file.get(), line, sizeof line), "LoadShapeTopology - missing type line");
        // The part is open when the type line contains open_boundary anywhere, and closed
        // otherwise.
        topology.setPartType(part, std::strstr(line, "open_boundary") != nullptr);
        // linkPart throws for any index not below the topology's number of points, so setNumPoints
        // must run before loading.
        topology.linkPart(part);
        ++part;
        bool more = true;
        // When any of the three separator lines is missing, loading ends with success.
        for (int i = 0; i < 3 && more; ++i) more = readLine(file.get(), line, sizeof line);
        if (!more) break;
    }
    return true;
}

AutoIObjectPtr<XMLElement> ShapeTopologyToXmlElement(const ShapeTopology& topology)
{
    AutoIObjectPtr<XMLElement> element = CreateXMLElement("ShapeTopology");
    element->setAttribute("num_points", topology.getNumPoints());
    const uint32_t parts = topology.getPartCount();
    element->setAttribute("num_parts", parts);
    for (uint32_t p = 0; p < parts; ++p) {
        // Parts are looked up by number 0 to count - 1, so a topology whose part numbers are not
        // exactly those throws std::invalid_argument here.
        const ShapePart& part = topology.getPart(int32_t(p));
        AutoIObjectPtr<XMLElement> child = CreateXMLElement("Part");
        child->setAttribute("index", int(p));
        child->setAttribute("name", part.getName());
        child->setAttribute("type", part.getType() ? "open" : "closed");
        std::string text;
        // Indexes are written as decimal text, each followed by a space: 4, 5, 6 become "4 5 6 ".
        for (uint32_t k = 0; k < part.getIndexNumber(); ++k) text += std::to_string(part.getIndex(k)) + " ";
        child->insertText(text.c_str());
        element->insertChild(child);
    }
    return element;
}
